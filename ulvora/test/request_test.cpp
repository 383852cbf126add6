// What each request is answered, decided from its PDU for both Modbus TCP
// and Modbus RTU, and where a Modbus TCP request ends: the protocol's
// limits at their edges, as its function descriptions give them.
#include "ulvora/request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A function code and two 16-bit fields (address and count or value).
Bytes two_words(uint8_t function, uint16_t first, uint16_t second) {
    return {function, uint8_t(first >> 8), uint8_t(first), uint8_t(second >> 8), uint8_t(second)};
}

// A write of `count` coils or registers with `bytes` in its byte count and
// `data` bytes of values.
Bytes multiple(uint8_t function, uint16_t count, size_t bytes, size_t data) {
    Bytes p = two_words(function, 0, count);
    p.push_back(uint8_t(bytes));
    p.resize(p.size() + data, 0x5A);
    return p;
}

// Write and Read Registers: `read` registers read, `written` written.
Bytes write_read(uint16_t read, uint16_t written, size_t bytes, size_t data) {
    Bytes p = two_words(23, 0, read);
    const Bytes w = two_words(0, 0, written);
    p.insert(p.end(), w.begin() + 1, w.end());
    p.push_back(uint8_t(bytes));
    p.resize(p.size() + data, 0x5A);
    return p;
}

TEST(UlvoraRequest, EachRequestGetsTheProtocolsAnswer) {
    constexpr int served = 0;
    const struct {
        const char *what;
        Bytes pdu;
        int answer;
    } cases[] = {
        {"no function code", {}, kMbNoReply},
        {"function 0", {0}, 1},
        {"function 0 with read fields", two_words(0, 0, 1), 1},
        {"function 128", {0x80}, kMbNoReply},
        {"function 0x84, a read's exception code", two_words(0x84, 0, 1), kMbNoReply},
        {"function 255", {0xFF, 1, 2}, kMbNoReply},
        {"read exception status", {7}, 1},
        {"diagnostics", {8, 0, 0, 0x12, 0x34}, 1},
        {"report server id", {17}, 1},
        {"device identification", {0x2B, 0x0E, 1, 0}, 1},
        {"function 127", {0x7F}, 1},
        // Reads: counts at both ends and one past them.
        {"coils, 1", two_words(1, 0, 1), served},
        {"coils, 2000", two_words(1, 0, 2000), served},
        {"coils, 0", two_words(1, 0, 0), 3},
        {"coils, 2001", two_words(1, 0, 2001), 3},
        {"discrete inputs, 2000", two_words(2, 0, 2000), served},
        {"discrete inputs, 2001", two_words(2, 0, 2001), 3},
        {"holding registers, 125", two_words(3, 0, 125), served},
        {"holding registers, 126", two_words(3, 0, 126), 3},
        {"input registers, 1", two_words(4, 0, 1), served},
        {"input registers, 125", two_words(4, 0, 125), served},
        {"input registers, 0", two_words(4, 0, 0), 3},
        {"input registers, 126", two_words(4, 0, 126), 3},
        {"input registers, 65535", two_words(4, 0, 65535), 3},
        {"read cut short", {4, 0, 0, 0}, 3},
        {"read with a byte too many", {4, 0, 0, 0, 1, 0}, 3},
        // Single writes: a coil is off or on.
        {"coil on", two_words(5, 0, 0xFF00), served},
        {"coil off", two_words(5, 0, 0), served},
        {"coil 0x0001", two_words(5, 0, 1), 3},
        {"coil 0x00FF", two_words(5, 0, 0xFF), 3},
        {"one register", two_words(6, 0, 0xFFFF), served},
        {"one register cut short", {6, 0, 0, 0}, 3},
        // Multiple writes: the count, the byte count it makes, the data.
        {"coils written, 1", multiple(15, 1, 1, 1), served},
        {"coils written, 9", multiple(15, 9, 2, 2), served},
        {"coils written, 1968", multiple(15, 1968, 246, 246), served},
        {"coils written, 1969", multiple(15, 1969, 247, 247), 3},
        {"coils written, 0", multiple(15, 0, 0, 0), 3},
        {"coils written, a byte count too large", multiple(15, 9, 3, 3), 3},
        {"coils written, a byte count too small", multiple(15, 9, 1, 1), 3},
        {"coils written, data cut short", multiple(15, 9, 2, 1), 3},
        {"registers written, 1", multiple(16, 1, 2, 2), served},
        {"registers written, 123", multiple(16, 123, 246, 246), served},
        {"registers written, 124", multiple(16, 124, 248, 248), 3},
        {"registers written, 127", multiple(16, 127, 254, 254), 3},
        {"registers written, 0", multiple(16, 0, 0, 0), 3},
        {"registers written, an odd byte count", multiple(16, 2, 3, 3), 3},
        {"registers written, data cut short", multiple(16, 2, 4, 3), 3},
        {"registers written, data running on", multiple(16, 2, 4, 5), 3},
        {"registers written, no byte count", two_words(16, 0, 2), 3},
        {"mask write", {22, 0, 0, 0xFF, 0x00, 0x00, 0x0F}, served},
        {"mask write cut short", {22, 0, 0, 0xFF, 0x00, 0x00}, 3},
        {"write and read, 125 and 121", write_read(125, 121, 242, 242), served},
        {"write and read, 1 and 1", write_read(1, 1, 2, 2), served},
        {"write and read, 126 read", write_read(126, 1, 2, 2), 3},
        {"write and read, 0 read", write_read(0, 1, 2, 2), 3},
        {"write and read, 122 written", write_read(1, 122, 244, 244), 3},
        {"write and read, 0 written", write_read(1, 0, 0, 0), 3},
        {"write and read, a byte count that is not the count's", write_read(1, 2, 2, 2), 3},
        {"write and read, data cut short", write_read(1, 2, 4, 2), 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mbRefusal(c.pdu.data(), c.pdu.size()), c.answer) << c.what;
    }
}

// Where a request ends: its header's length, from 2 (unit and function
// code) up to the longest request a function's fields can describe, which
// is more than a well-formed frame holds.
TEST(UlvoraRequest, ATcpRequestEndsWhereItsHeaderSays) {
    const struct {
        const char *what;
        size_t have;
        uint16_t length;
        int missing;
    } cases[] = {
        {"nothing yet", 0, 0, 6},
        {"no length yet", 5, 6, 1},
        {"a read, its length known", 6, 6, 6},
        {"a read, whole", 12, 6, 0},
        {"a function code alone", 6, 2, 2},
        {"no function code", 6, 1, -1},
        {"nothing behind the header", 6, 0, -1},
        {"a write of 124 registers", 6, 255, 255},
        {"a write of 124 registers, whole", 261, 255, 0},
        {"the longest request", 200, 266, 72},
        {"one byte longer", 6, 267, -1},
        {"the largest length", 6, 0xFFFF, -1},
    };
    for (const auto &c : cases) {
        Bytes bytes(std::max<size_t>(c.have, 6), 0);
        bytes[4] = uint8_t(c.length >> 8);
        bytes[5] = uint8_t(c.length);
        EXPECT_EQ(mbTcpRequestMissing(bytes.data(), c.have), c.missing) << c.what;
    }
}

} // namespace
