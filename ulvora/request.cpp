#include "ulvora/request.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The MBAP header; the function code follows it.
constexpr size_t kHeader = 7;

// Bytes after the function code that a request of that function always has.
int fixedFields(int function) {
    if (function <= MODBUS_FC_WRITE_SINGLE_REGISTER) {
        return 4; // address and count, or address and value
    }
    switch (function) {
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: return 5;
    case MODBUS_FC_MASK_WRITE_REGISTER: return 6;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: return 9;
    default: return 0; // no fields, or none libmodbus knows of
    }
}

// Bytes after the fixed fields: the byte count that the fixed fields end with.
int countedBytes(const uint8_t *bytes) {
    switch (bytes[kHeader]) {
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: return bytes[kHeader + 5];
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: return bytes[kHeader + 9];
    default: return 0;
    }
}

} // namespace

int mbTcpRequestMissing(const uint8_t *bytes, size_t have) {
    const size_t head = kHeader + 1;
    if (have < head) {
        return static_cast<int>(head - have);
    }
    const int fields = fixedFields(bytes[kHeader]);
    if (fields == 0) {
        // A function whose fields libmodbus does not know (Read Device
        // Identification, Diagnostics, ...) ends where its header says:
        // what follows it is the next request, not the rest of this one.
        const size_t length = static_cast<size_t>((bytes[4] << 8) | bytes[5]);
        const size_t declared = 6 + length;
        const size_t whole = declared >= head && declared <= MODBUS_TCP_MAX_ADU_LENGTH ? declared : head;
        return have < whole ? static_cast<int>(whole - have) : 0;
    }
    const size_t fixed = head + static_cast<size_t>(fields);
    if (have < fixed) {
        return static_cast<int>(fixed - have);
    }
    const size_t whole = fixed + static_cast<size_t>(countedBytes(bytes));
    if (whole > MODBUS_TCP_MAX_ADU_LENGTH) {
        return -1;
    }
    return static_cast<int>(whole - have);
}

MbTcpRequest::Read MbTcpRequest::readFrom(int fd) {
    for (;;) {
        const int missing = mbTcpRequestMissing(bytes_.data(), have_);
        if (missing == 0) {
            return Read::Whole;
        }
        if (missing < 0) {
            return Read::TooLong;
        }
        // No more than the request lacks: what follows it stays in the
        // socket, where libmodbus's flush after a refused request finds it.
        const ssize_t n = recv(fd, bytes_.data() + have_, static_cast<size_t>(missing), MSG_DONTWAIT);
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
    if (length == 0) {
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
    auto word = [&](size_t at) { return at + 1 < length ? (pdu[at] << 8) | pdu[at + 1] : 0; };
    auto byte = [&](size_t at) { return at < length ? int(pdu[at]) : 0; };
    const int count = word(3);
    bool refused = false;
    switch (pdu[0]) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            refused = count < 1 || count > MODBUS_MAX_READ_BITS;
            break;
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
            refused = count < 1 || count > MODBUS_MAX_READ_REGISTERS;
            break;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            refused = count < 1 || count > MODBUS_MAX_WRITE_BITS || byte(5) * 8 < count;
            break;
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            refused = count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || byte(5) != count * 2;
            break;
        case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
            const int written = word(7);
            refused = written < 1 || written > MODBUS_MAX_WR_WRITE_REGISTERS || count < 1 ||
                      count > MODBUS_MAX_WR_READ_REGISTERS || byte(9) != written * 2;
            break;
        }
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
        case MODBUS_FC_MASK_WRITE_REGISTER:
            return 0;
        default:
            return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    }
    return refused ? MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE : 0;
}
