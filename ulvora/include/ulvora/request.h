#pragma once
// One Modbus TCP client's request, gathered as its bytes arrive. The bytes
// are taken the way libmodbus takes a request (the header with the function
// code, then the fields that give the length, then the rest), so the server
// cuts a client's stream into the same requests as modbus_receive does, but
// never waits for a client: each connection keeps its own partial request,
// and one that sends slowly holds only itself.

#include <modbus/modbus.h>

#include <array>
#include <cstddef>
#include <cstdint>

// Bytes still missing from the request that starts with `have` bytes at
// `bytes`: 0 when it is whole, -1 when it cannot fit in a Modbus TCP frame.
// The count may grow as the bytes that give the length arrive. A function
// whose fields libmodbus does not know takes the length its header gives.
int mbTcpRequestMissing(const uint8_t *bytes, size_t have);

// The exception code (01 or 03) that the server answers itself to the
// request whose PDU (function code and data, `length` bytes) is given; 0
// when libmodbus's reply answers it. libmodbus answers a refused count or
// an unknown function only after resting its response time-out and dropping
// whatever the peer sent behind it (and Read Exception Status not at all);
// every function but the register and coil accesses is refused as unknown,
// Report Server ID too, which would give libmodbus's identity, not the meter's.
int mbRefusal(const uint8_t *pdu, size_t length);

class MbTcpRequest {
  public:
    enum class Read {
        Partial, // more is to come; nothing waits in the socket now
        Whole,   // data() holds one request, until clear()
        Closed,  // the peer closed the connection, or reading failed
        TooLong, // the request claims more than a Modbus TCP frame holds
    };

    // Takes what the request lacks from the socket, without waiting.
    Read readFrom(int fd);
    const uint8_t *data() const { return bytes_.data(); }
    size_t size() const { return have_; }
    // Makes room for the next request once this one is answered.
    void clear() { have_ = 0; }

  private:
    std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> bytes_{};
    size_t have_ = 0;
};
