#include "ulvora/request.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The MBAP header's transaction, protocol and length fields; the unit and
// the PDU follow, as many bytes as the length gives.
constexpr size_t kLengthEnd = 6;

} // namespace

int mbTcpRequestMissing(const uint8_t *bytes, size_t have) {
    if (have < kLengthEnd) {
        return static_cast<int>(kLengthEnd - have);
    }
    const size_t whole = kLengthEnd + ((bytes[4] << 8) | bytes[5]);
    // The unit and a function code at least; a longer request than any
    // function's fields describe is no request, and where the next one
    // would start is not known.
    if (whole < kLengthEnd + 2 || whole > kMbTcpLongestRequest) {
        return -1;
    }
    return have < whole ? static_cast<int>(whole - have) : 0;
}

MbTcpRequest::Read MbTcpRequest::readFrom(int fd, Reader read) {
    for (;;) {
        const int missing = mbTcpRequestMissing(bytes_.data(), have_);
        if (missing == 0) {
            return Read::Whole;
        }
        if (missing < 0) {
            return Read::Broken;
        }
        // No more than the request lacks: what follows it stays in the
        // socket for the next wake-up, so that a client with many requests
        // waiting is served one at a time beside the others.
        const ssize_t n = read != nullptr ? read(fd, bytes_.data() + have_, static_cast<size_t>(missing))
                                          : recv(fd, bytes_.data() + have_, static_cast<size_t>(missing), MSG_DONTWAIT);
        if (n > 0) {
            have_ += static_cast<size_t>(n);
        } else if (n == 0) {
            return Read::Closed;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Read::Partial;
        } else if (errno != EINTR) {
            return Read::Closed;
        }
    }
}

int mbRefusal(const uint8_t *pdu, size_t length) {
    if (length == 0 || pdu[0] >= 0x80) {
        return kMbNoReply;
    }
    auto word = [&](size_t at) { return at + 1 < length ? (pdu[at] << 8) | pdu[at + 1] : 0; };
    auto byte = [&](size_t at) { return at < length ? int(pdu[at]) : 0; };
    const int count = word(3);
    size_t fields = 0; // the PDU's length, as its fields give it
    bool refused = false;
    switch (pdu[0]) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            fields = 5;
            refused = count < 1 || count > MODBUS_MAX_READ_BITS;
            break;
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
            fields = 5;
            refused = count < 1 || count > MODBUS_MAX_READ_REGISTERS;
            break;
        case MODBUS_FC_WRITE_SINGLE_COIL:
            fields = 5;
            refused = count != 0 && count != 0xFF00; // off or on, nothing else
            break;
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            fields = 5;
            break;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            fields = 6 + static_cast<size_t>(byte(5));
            refused = count < 1 || count > MODBUS_MAX_WRITE_BITS || byte(5) != (count + 7) / 8;
            break;
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            fields = 6 + static_cast<size_t>(byte(5));
            refused = count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || byte(5) != count * 2;
            break;
        case MODBUS_FC_MASK_WRITE_REGISTER:
            fields = 7;
            break;
        case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
            const int written = word(7);
            fields = 10 + static_cast<size_t>(byte(9));
            refused = written < 1 || written > MODBUS_MAX_WR_WRITE_REGISTERS || count < 1 ||
                      count > MODBUS_MAX_WR_READ_REGISTERS || byte(9) != written * 2;
            break;
        }
        default:
            return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
    // A PDU cut short or running on: libmodbus would take fields from
    // beyond the request (and echo a write of one whole).
    return refused || length != fields ? MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE : 0;
}
