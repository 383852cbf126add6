// A shared Modbus RTU line as the meter hears it, for the tests and the
// line benchmark: frames built by the test itself (its own CRC), and random
// traffic of a master and other slaves with the meter's requests among it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace ulvora_testing {

using LineBytes = std::vector<uint8_t>;

inline uint16_t rtu_crc(const uint8_t *data, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

inline LineBytes cat(LineBytes a, const LineBytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame to or from `slave` with its CRC; a spoiled one has a wrong CRC.
inline LineBytes rtu_frame(uint8_t slave, const LineBytes &pdu, bool spoil = false) {
    LineBytes f = {slave};
    f.insert(f.end(), pdu.begin(), pdu.end());
    uint16_t crc = rtu_crc(f.data(), f.size());
    if (spoil) {
        crc ^= 0x0101;
    }
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
    return f;
}

// A frame of `head`, `filler` and then `request` whole, its CRC and all,
// whose own CRC fits too: two filler bytes (the last two; it needs two) are
// chosen for it. Another slave's write or reply whose last bytes read as
// `request` with a fitting CRC, or junk joined to `request` by a chance fit.
inline LineBytes ending_in(const LineBytes &head, LineBytes filler, const LineBytes &request) {
    // The frame's CRC, run over what precedes the two chosen bytes once,
    // then for each of their 65536 values over them and the request's body.
    LineBytes before = head;
    before.insert(before.end(), filler.begin(), filler.end() - 2);
    const uint16_t want = uint16_t(request[request.size() - 2] | (request[request.size() - 1] << 8));
    const uint16_t start = rtu_crc(before.data(), before.size());
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(256);
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t crc = uint16_t(i);
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
            }
            t[i] = crc;
        }
        return t;
    }();
    auto step = [](uint16_t crc, uint8_t byte) { return uint16_t((crc >> 8) ^ table[(crc ^ byte) & 0xFF]); };
    for (uint32_t v = 0; v < 0x10000; ++v) {
        uint16_t crc = step(step(start, uint8_t(v >> 8)), uint8_t(v));
        for (size_t i = 0; i + 2 < request.size(); ++i) {
            crc = step(crc, request[i]);
        }
        if (crc == want) {
            filler[filler.size() - 2] = uint8_t(v >> 8);
            filler[filler.size() - 1] = uint8_t(v);
            break;
        }
    }
    LineBytes f = before;
    f.push_back(filler[filler.size() - 2]);
    f.push_back(filler[filler.size() - 1]);
    f.insert(f.end(), request.begin(), request.end());
    return f;
}

// One thing said on the line, in the pieces a serial port delivers it in.
struct LinePiece {
    double gap_before; // silence before the piece, in frame gaps (3.5 characters)
    LineBytes bytes;
};

struct LineItem {
    // Disguised: another slave's write or reply whose last bytes read as a
    // request to the meter, CRC and all; it starts at a silence.
    enum Kind { Other, Noise, Spoiled, Meter, Disguised } kind;
    LineBytes bytes; // the whole frame or noise burst
    std::vector<LinePiece> pieces;
    // For the meter's requests: the head of the answer (address, function,
    // then a byte count or an exception code) and its whole length.
    LineBytes answer_head;
    size_t answer_length = 0;
    // Whether it is found after junk without a silence between them: a
    // request of a function the meter serves.
    bool found_after_noise = false;
};

// Random traffic of a master with other slaves, their replies and exception
// replies, noise bursts and spoiled frames, frames cut into pieces with gaps
// shorter than a frame gap (now and then, when `late_pieces`, longer ones
// in frames other than the meter's, as a port delivering a long frame from
// its FIFO does),
// and `meter_requests` requests to the meter at `meter`, each after at least
// a frame gap of silence and followed by one (the master waits for the
// answer). `served_only`: only requests of the functions the meter serves.
// `disguised`: now and then, instead of another frame, a Disguised one.
class LineTraffic {
  public:
    LineTraffic(uint32_t seed, uint8_t meter) : rng_(seed), meter_(meter) {}

    std::vector<LineItem> draw(int meter_requests, bool late_pieces, bool served_only, bool disguised = false) {
        std::vector<LineItem> items;
        bool after_meter = true;
        for (int left = meter_requests; left > 0;) {
            LineItem item;
            const int kind = pick(0, 9);
            if (kind < 5 && disguised && pick(0, 9) == 0) {
                item.kind = LineItem::Disguised;
                item.bytes = disguised_frame();
            } else if (kind < 5) {
                item.kind = LineItem::Other;
                item.bytes = other_frame();
            } else if (kind < 7) {
                item.kind = LineItem::Noise;
                item.bytes.resize(size_t(pick(1, 16)));
                for (uint8_t &b : item.bytes) {
                    b = uint8_t(pick(0, 255));
                }
            } else if (kind < 8) {
                item.kind = LineItem::Spoiled;
                item.bytes = rtu_frame(pick(0, 1) ? meter_ : other_address(), read(4), true);
            } else {
                item.kind = LineItem::Meter;
                meter_request(item, served_only);
                --left;
            }
            // The meter's requests, and whatever follows one, come after a
            // silence; anything else may follow the last thing at once.
            const bool silence =
                after_meter || item.kind == LineItem::Meter || item.kind == LineItem::Disguised || pick(0, 2) != 0;
            cut(item, silence ? 1.0 + pick(0, 400) / 100.0 : pick(0, 90) / 100.0, late_pieces);
            after_meter = item.kind == LineItem::Meter;
            items.push_back(std::move(item));
        }
        return items;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  private:
    std::mt19937 rng_;
    uint8_t meter_;

    uint8_t other_address() {
        for (;;) {
            const uint8_t a = uint8_t(pick(1, 247));
            if (a != meter_) {
                return a;
            }
        }
    }

    LineBytes random_bytes(int n) {
        LineBytes b(size_t(std::max(n, 0)));
        for (uint8_t &x : b) {
            x = uint8_t(pick(0, 255));
        }
        return b;
    }

    LineBytes read(uint8_t function) {
        const int at = pick(0, 27000);
        const int count = pick(1, 125);
        return {function, uint8_t(at >> 8), uint8_t(at), uint8_t(count >> 8), uint8_t(count)};
    }

    // A byte count and that many bytes.
    LineBytes counted(int n) {
        LineBytes b = {uint8_t(n)};
        const LineBytes data = random_bytes(n);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }

    // A request of any function to another slave (now and then to every
    // slave), or a slave's reply, normal or exception.
    LineBytes other_frame() {
        static const uint8_t functions[] = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 15, 16, 17, 20, 21, 22, 23, 24, 43, 0x41};
        const uint8_t f = functions[pick(0, int(sizeof functions) - 1)];
        const int form = pick(0, 4); // 0-1 request, 2-3 reply, 4 exception reply
        if (form == 4) {
            return rtu_frame(other_address(), {uint8_t(f | 0x80), uint8_t(pick(1, 11))});
        }
        const bool request = form < 2;
        const uint8_t address = request && pick(0, 9) == 0 ? 0 : other_address();
        LineBytes pdu = {f};
        switch (f) {
        case 1: case 2: case 3: case 4:
            pdu = request ? read(f) : cat(pdu, counted(f <= 2 ? pick(1, 250) : 2 * pick(1, 125)));
            break;
        case 5: case 6: case 8: pdu = cat(pdu, random_bytes(4)); break;
        case 7: pdu = request ? pdu : cat(pdu, random_bytes(1)); break;
        case 11: pdu = request ? pdu : cat(pdu, random_bytes(4)); break;
        case 12: case 17: pdu = request ? pdu : cat(pdu, counted(pick(1, 200))); break;
        case 15: case 16:
            pdu = request ? cat(cat(pdu, random_bytes(4)), counted(2 * pick(1, 123))) : cat(pdu, random_bytes(4));
            break;
        case 20: case 21: pdu = cat(pdu, counted(7 * pick(1, 30))); break;
        case 22: pdu = cat(pdu, random_bytes(6)); break;
        case 23:
            pdu = request ? cat(cat(pdu, random_bytes(8)), counted(2 * pick(1, 121))) : cat(pdu, counted(2 * pick(1, 125)));
            break;
        case 24: {
            const int n = pick(0, 31);
            pdu = request ? cat(pdu, random_bytes(2))
                          : cat(pdu, cat({uint8_t(0), uint8_t(2 + 2 * n), 0, uint8_t(n)}, random_bytes(2 * n)));
            break;
        }
        case 43:
            pdu = request ? LineBytes{f, 14, uint8_t(pick(1, 4)), uint8_t(pick(0, 6))}
                          : cat({f, 14, 1, 1, 0, 0, 3}, random_bytes(pick(6, 200)));
            break;
        default: pdu = cat(pdu, random_bytes(pick(0, 30))); break;
        }
        return rtu_frame(address, pdu);
    }

    // A write of registers to another slave, or another slave's reply of
    // registers, whose last eight bytes are a read of the meter's registers.
    LineBytes disguised_frame() {
        const LineBytes request = rtu_frame(meter_, read(4));
        const int registers = pick(4, 20);
        const LineBytes filler = random_bytes(2 * registers - 6);
        if (pick(0, 1) == 0) {
            return ending_in({other_address(), 16, 0, uint8_t(pick(0, 255)), 0, uint8_t(registers),
                              uint8_t(2 * registers)},
                             filler, request);
        }
        return ending_in({other_address(), uint8_t(pick(3, 4)), uint8_t(2 * registers)}, filler, request);
    }

    void exception_answer(LineItem &item, uint8_t function, uint8_t code) {
        item.answer_head = {meter_, uint8_t(function | 0x80), code};
        item.answer_length = 5;
    }

    void meter_request(LineItem &item, bool served_only) {
        item.found_after_noise = true;
        switch (pick(0, served_only ? 5 : 9)) {
        case 0: case 1: case 2: { // the registers, the usual poll
            const LineBytes pdu = read(4);
            item.bytes = rtu_frame(meter_, pdu);
            item.answer_head = {meter_, 4, uint8_t(2 * pdu[4])};
            item.answer_length = 5 + 2 * size_t(pdu[4]);
            break;
        }
        case 3: // no holding registers
            item.bytes = rtu_frame(meter_, read(3));
            exception_answer(item, 3, 2);
            break;
        case 4: { // a count beyond the protocol's limit
            const uint8_t count = uint8_t(pick(0, 1) ? 0 : 126);
            item.bytes = rtu_frame(meter_, {4, 0, 0, 0, count});
            exception_answer(item, 4, 3);
            break;
        }
        case 5: // a write count beyond the limit: a frame longer than 256 bytes
            if (pick(0, 1)) {
                item.bytes = rtu_frame(meter_, cat({16, 0, 0, 0, 124}, counted(248)));
                exception_answer(item, 16, 3);
            } else {
                item.bytes = rtu_frame(meter_, cat({23, 0, 0, 0, 1, 0, 0, 0, 122}, counted(244)));
                exception_answer(item, 23, 3);
            }
            break;
        case 6: // function 0
            item.bytes = rtu_frame(meter_, cat({0}, random_bytes(pick(0, 4))));
            exception_answer(item, 0, 1);
            item.found_after_noise = false;
            break;
        case 7: // a discovery tool's device identification
            item.bytes = rtu_frame(meter_, {43, 14, 1, 0});
            exception_answer(item, 43, 1);
            item.found_after_noise = false;
            break;
        case 8: // diagnostics echo
            item.bytes = rtu_frame(meter_, {8, 0, 0, 0x12, 0x34});
            exception_answer(item, 8, 1);
            item.found_after_noise = false;
            break;
        default: // report server id
            item.bytes = rtu_frame(meter_, {17});
            exception_answer(item, 17, 1);
            item.found_after_noise = false;
            break;
        }
    }

    // Pieces of up to four, the gaps between them shorter than a frame gap,
    // or now and then longer.
    void cut(LineItem &item, double gap_before, bool late_pieces) {
        const size_t n = item.bytes.size();
        std::vector<size_t> at = {0, n};
        for (int i = pick(0, 3); i > 0 && n > 1; --i) {
            at.push_back(size_t(pick(1, int(n) - 1)));
        }
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        for (size_t i = 0; i + 1 < at.size(); ++i) {
            double gap = i == 0 ? gap_before : pick(0, 90) / 100.0;
            // Not where the bytes so far form a frame themselves (a frame of
            // function 0 whose one data byte is its CRC's first, say): no
            // reader could tell that from a frame and a silence.
            const bool frame_so_far =
                at[i] >= 4 && rtu_crc(item.bytes.data(), at[i] - 2) ==
                                  (item.bytes[at[i] - 2] | (item.bytes[at[i] - 1] << 8));
            // The meter's requests are short enough for a port's FIFO.
            // So is a disguised frame, which is about what a reader that saw
            // it start makes of it.
            if (i > 0 && late_pieces && item.kind != LineItem::Meter && item.kind != LineItem::Disguised &&
                !frame_so_far && pick(0, 7) == 0) {
                gap = 1.0 + pick(0, 300) / 100.0;
            }
            item.pieces.push_back({gap, LineBytes(item.bytes.begin() + long(at[i]), item.bytes.begin() + long(at[i + 1]))});
        }
    }
};

} // namespace ulvora_testing
