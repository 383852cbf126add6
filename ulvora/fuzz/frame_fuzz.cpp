// Any bytes a Modbus master may send, cut the way the servers cut them into
// requests, and the requests answered from the image as the servers answer.
//
// The input: a mode byte, then chunks of a length byte and that many bytes.
// Mode bit 0 clear, Modbus TCP: each chunk is what one read of the socket
// finds, so requests arrive in pieces; the TCP server's request reader must
// cut the stream into requests where their MBAP headers' lengths say,
// whatever the function and its fields, and give up on it at the first
// header whose length no request has; every request is answered or refused
// as the server does.
// Mode bit 0 set, Modbus RTU: the chunks are what reads of the line give,
// bits 2 and 3 the gap between them (none, half, one or one and a half
// frame gaps), cut into frames by the RTU server's framer and answered;
// every frame it gives must have a fitting CRC and a length a frame can
// have. With bit 1 set each chunk gets its right CRC appended, so that
// changed requests still reach the reply. The seeds are real requests of a
// libmodbus master. Nothing may crash, leak or disagree.
#include "ulvora/records.h"
#include "ulvora/request.h"
#include "ulvora/rtu_frame.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Pair {
    int fds[2] = {-1, -1};
    Pair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            std::abort();
        }
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
    }
    ~Pair() {
        close(fds[0]);
        close(fds[1]);
    }
    void drain() const {
        uint8_t buf[4096];
        while (read(fds[1], buf, sizeof buf) > 0) {
        }
    }
};

modbus_mapping_t *image() {
    static modbus_mapping_t *map = [] {
        MbRecords r{};
        mbCopyText("fuzz", r.header.site_name, 80);
        for (int k = 0; k < MB_LOAD_MAX; ++k) {
            r.loads[k].active = k % 2;
            r.loads[k].cts[k % 3].en = 1;
        }
        modbus_mapping_t *m = modbus_mapping_new(0, 0, 0, MB_INPUT_REGISTERS);
        mbBuildImage(r, m->tab_input_registers);
        return m;
    }();
    return map;
}

// A context that never waits long: replies and refusals go out at once.
modbus_t *quick(modbus_t *ctx, int fd) {
    modbus_set_response_timeout(ctx, 0, 1);
    modbus_set_byte_timeout(ctx, 0, 1000);
    modbus_set_socket(ctx, fd);
    return ctx;
}

uint16_t crc16(const uint8_t *data, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

struct Outcome {
    std::vector<Bytes> requests;
    bool broken = false; // else the stream ended
    bool operator==(const Outcome &) const = default;
};

// The stream cut by the protocol's own rule, read off the whole of it: each
// request is its 6 header bytes and as many as their length field says,
// which must hold a unit and a function code and no more than the longest
// request any function's fields describe (272 bytes).
Outcome header_cuts(const Bytes &stream) {
    Outcome out;
    size_t at = 0;
    while (stream.size() - at >= 6) {
        const size_t whole = 6 + size_t((stream[at + 4] << 8) | stream[at + 5]);
        if (whole < 8 || whole > 272) {
            out.broken = true;
            break;
        }
        if (stream.size() - at < whole) {
            break;
        }
        out.requests.emplace_back(stream.begin() + long(at), stream.begin() + long(at + whole));
        at += whole;
    }
    return out;
}

// The TCP server's reader, the chunks arriving one by one; every whole
// request answered as the server answers it.
Outcome ulvora_cuts(const std::vector<Bytes> &chunks) {
    Pair in;
    Pair out_pair;
    modbus_t *ctx = quick(modbus_new_tcp("127.0.0.1", 502), out_pair.fds[0]);
    MbTcpRequest request;
    Outcome out;
    bool ended = false;
    auto take = [&] {
        while (!ended) {
            const MbTcpRequest::Read got = request.readFrom(in.fds[0]);
            if (got == MbTcpRequest::Read::Partial) {
                return;
            }
            if (got != MbTcpRequest::Read::Whole) {
                out.broken = got == MbTcpRequest::Read::Broken;
                ended = true;
                return;
            }
            out.requests.emplace_back(request.data(), request.data() + request.size());
            const int refusal = mbRefusal(request.data() + 7, request.size() - 7);
            if (refusal > 0) {
                modbus_reply_exception(ctx, request.data(), unsigned(refusal));
            } else if (refusal == 0) {
                modbus_reply(ctx, request.data(), int(request.size()), image());
            }
            out_pair.drain();
            request.clear();
        }
    };
    for (const Bytes &chunk : chunks) {
        if (!chunk.empty() && write(in.fds[1], chunk.data(), chunk.size()) != ssize_t(chunk.size())) {
            std::abort();
        }
        take();
    }
    shutdown(in.fds[1], SHUT_WR);
    take();
    if (!ended) {
        std::abort(); // the end of the stream went unnoticed
    }
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
    return out;
}

// The RTU server's framer over the line's reads, every frame answered as
// the server answers it.
void rtu_serve(const std::vector<Bytes> &chunks, int gap_halves) {
    Pair line;
    modbus_t *ctx = quick(modbus_new_rtu("/dev/null", 9600, 'N', 8, 1), line.fds[0]);
    modbus_set_slave(ctx, 1);
    const auto gap = mbRtuFrameGap(9600);
    MbRtuFramer framer(1, gap);
    MbRtuClock::time_point at{};
    auto serve = [&](MbRtuClock::time_point now) {
        for (const Bytes &frame : framer.frames(now)) {
            const uint16_t crc = crc16(frame.data(), frame.size() - 2);
            if (frame.size() < 4 || frame.size() > kMbRtuLongestFrame ||
                crc != (frame[frame.size() - 2] | (frame[frame.size() - 1] << 8))) {
                std::abort();
            }
            const int answer = mbRtuAnswer(frame.data(), frame.size(), 1);
            if (answer > 0) {
                modbus_reply_exception(ctx, frame.data(), unsigned(answer));
            } else if (answer == 0) {
                modbus_reply(ctx, frame.data(), int(frame.size()), image());
            }
            line.drain();
        }
        if (framer.held() > 1024) {
            std::abort();
        }
    };
    for (const Bytes &chunk : chunks) {
        at += gap * gap_halves / 2;
        serve(at);
        framer.take(chunk.data(), chunk.size(), at);
    }
    serve(framer.quietAt());
    if (framer.held() != 0 && !framer.frames(framer.quietAt()).empty()) {
        std::abort(); // what the line said was not all given at its silence
    }
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096) {
        return 0;
    }
    const uint8_t mode = data[0];
    const bool rtu = (mode & 1) != 0;
    const bool with_crc = rtu && (mode & 2) != 0;
    std::vector<Bytes> chunks;
    Bytes stream;
    for (size_t at = 1; at < size;) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        Bytes chunk(data + at + 1, data + at + 1 + length);
        at += 1 + length;
        if (with_crc) {
            const uint16_t crc = crc16(chunk.data(), chunk.size());
            chunk.push_back(uint8_t(crc));
            chunk.push_back(uint8_t(crc >> 8));
        }
        stream.insert(stream.end(), chunk.begin(), chunk.end());
        chunks.push_back(std::move(chunk));
    }
    if (rtu) {
        rtu_serve(chunks, (mode >> 2) & 3);
    } else if (!(ulvora_cuts(chunks) == header_cuts(stream))) {
        std::abort();
    }
    return 0;
}
