#include "ulvora/request.h"

#include <sys/socket.h>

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
    const size_t fixed = head + static_cast<size_t>(fixedFields(bytes[kHeader]));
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
