#pragma once
// One Modbus TCP client's request, gathered as its bytes arrive. A request
// ends where its MBAP header's length says, whatever its function and
// fields, so a request the server refuses never swallows the start of the
// one behind it. The server never waits for a client: each connection keeps
// its own partial request, and one that sends slowly holds only itself.

#include <modbus/modbus.h>

#include <array>
#include <cstddef>
#include <cstdint>

// The longest request a function's fields can describe: Write and Read
// Registers (nine bytes of fields) with a byte count of 255, in its MBAP
// frame. Longer than a well-formed frame (260 bytes), so that a request
// whose count is too large is still taken whole and answered.
constexpr size_t kMbTcpLongestRequest = 7 + 1 + 9 + 255;

// Bytes still missing from the request that starts with `have` bytes at
// `bytes`: 0 when it is whole, -1 when its header gives a length that no
// request has (no function code, or longer than kMbTcpLongestRequest).
int mbTcpRequestMissing(const uint8_t *bytes, size_t have);

// mbRefusal's answer to a request that must get none.
constexpr int kMbNoReply = -1;

// What the server answers to a request, by its PDU alone (function code and
// data, `length` bytes); Modbus TCP and RTU both ask it:
// - 0: libmodbus's reply (the function is served and its fields are whole
//   and within the protocol's limits);
// - an exception code the server answers itself at once: 01 for a function
//   it does not serve (function 0, Report Server ID, which would give
//   libmodbus's identity, not the meter's, and every function but the
//   register and coil accesses), 03 for a count, byte count or value the
//   protocol does not allow or a PDU of another length than its fields make;
//   libmodbus would answer some of these only after resting its response
//   time-out, and others not at all;
// - kMbNoReply for a function code of 128 or more (an exception reply sets
//   that bit, so it cannot carry one) and for a PDU without a function code.
int mbRefusal(const uint8_t *pdu, size_t length);

class MbTcpRequest {
  public:
    enum class Read {
        Partial, // more is to come; nothing waits in the socket now
        Whole,   // data() holds one request, until clear()
        Closed,  // the peer closed the connection, or reading failed
        Broken,  // its header gives a length that no request has
    };

    // Takes what the request lacks from the socket, without waiting. The
    // server reads through the board edge (`read` on a socket that does not
    // block); by default a receive that does not wait.
    using Reader = ssize_t (*)(int fd, void *buf, size_t count);
    Read readFrom(int fd, Reader read = nullptr);
    const uint8_t *data() const { return bytes_.data(); }
    size_t size() const { return have_; }
    // Makes room for the next request once this one is answered.
    void clear() { have_ = 0; }

  private:
    std::array<uint8_t, kMbTcpLongestRequest> bytes_{};
    size_t have_ = 0;
};
