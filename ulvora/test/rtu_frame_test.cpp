// The RTU line cut into frames from bytes and the times they were read, and
// what the meter answers to each frame; no line, no clock, no waiting.
#include "modbus_client.h"
#include "rtu_line.h"
#include "ulvora/rtu_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ulvora_testing;
using Frames = std::vector<LineBytes>;

const auto kGap = mbRtuFrameGap(19200);
const MbRtuClock::time_point kEpoch{std::chrono::seconds(1000)};

MbRtuClock::time_point at(double gaps) {
    return kEpoch + std::chrono::duration_cast<MbRtuClock::duration>(kGap * gaps);
}

// One read of the line: when, in frame gaps from the start, and what it
// gave; a late read also when its first bytes came (else they came then).
struct Read {
    double at;
    LineBytes bytes;
    double first = -1;
};

// The reader's waits: each that saw the line quiet for the frame gap before
// the next bytes came calls `quiet`; the last one after the last read.
void read_line(MbRtuFramer &framer, const std::vector<Read> &reads, const std::function<void()> &quiet) {
    for (const Read &r : reads) {
        if (framer.held() != 0 && at(r.first < 0 ? r.at : r.first) >= framer.quietAt()) {
            quiet();
        }
        framer.take(r.bytes.data(), r.bytes.size(), at(r.at));
    }
    quiet();
}

// Each wait that saw the line quiet gives the frames held.
Frames frame_reads(MbRtuFramer &framer, const std::vector<Read> &reads) {
    Frames out;
    read_line(framer, reads, [&] {
        for (LineBytes &f : framer.frames(framer.quietAt())) {
            out.push_back(std::move(f));
        }
    });
    return out;
}

LineBytes part(const LineBytes &b, size_t from, size_t to) {
    return LineBytes(b.begin() + long(from), b.begin() + long(std::min(to, b.size())));
}

// Another slave's write of 100 registers whose bytes hold, at `at`, the CRC
// of the frame's first `at` bytes: a CRC fits inside it by chance.
LineBytes with_fit_inside(size_t at) {
    LineBytes pdu = {16, 0, 0, 0, 100, 200};
    for (int i = 0; i < 200; ++i) {
        pdu.push_back(uint8_t(i * 7));
    }
    LineBytes f = rtu_frame(18, pdu);
    const uint16_t crc = rtu_crc(f.data(), at);
    f[at] = uint8_t(crc);
    f[at + 1] = uint8_t(crc >> 8);
    return rtu_frame(18, part(f, 1, f.size() - 2));
}

TEST(RtuFramer, CutsTheLineByItsSilencesAndWhereCrcsFit) {
    const LineBytes ours = rtu_frame(17, read_pdu(0, 2));
    const LineBytes ours2 = rtu_frame(17, read_pdu(42, 4));
    const LineBytes other = rtu_frame(18, read_pdu(0, 2));
    const LineBytes reply = rtu_frame(18, {4, 4, 1, 2, 3, 4});
    const LineBytes exception = rtu_frame(18, {0x84, 2});
    const LineBytes ident = rtu_frame(18, {43, 14, 1, 0});
    const LineBytes ident_reply = rtu_frame(18, cat({43, 14, 1, 1, 0, 0, 1, 0, 5}, {'M', 'a', 'k', 'e', 'r'}));
    const LineBytes ours_ident = rtu_frame(17, {43, 14, 1, 0});
    const LineBytes long_write = rtu_frame(17, cat({16, 0, 0, 0, 124, 248}, LineBytes(248, 0xA5)));
    const LineBytes chance = with_fit_inside(40);
    ASSERT_EQ(rtu_crc(chance.data(), 40), chance[40] | (chance[41] << 8));
    const LineBytes noise = {0x55};
    // Another slave's write and another slave's reply whose last bytes are
    // ours, CRC and all; and junk joined to ours by a chance fit.
    const LineBytes write_ending_ours = ending_in({9, 16, 0, 0, 0, 8, 16}, LineBytes(10, 0x21), ours);
    const LineBytes reply_ending_ours = ending_in({2, 3, 10}, LineBytes(4, 0x42), ours);
    const LineBytes junk_joined = ending_in({}, {0x55, 0x13, 0, 0}, ours);
    ASSERT_EQ(rtu_crc(write_ending_ours.data(), write_ending_ours.size() - 2),
              ours[6] | (ours[7] << 8));
    LineBytes long_noise;
    for (int i = 0; i < 1100; ++i) {
        long_noise.push_back(uint8_t(i * 13 + 5));
    }
    const struct {
        const char *what;
        std::vector<Read> reads;
        Frames frames;
    } cases[] = {
        {"one frame", {{0, ours}}, {ours}},
        {"a frame in pieces with gaps shorter than the silence", {{0, part(ours, 0, 3)}, {0.5, part(ours, 3, 5)}, {1.4, part(ours, 5, 8)}}, {ours}},
        {"a frame in a FIFO's pieces, gaps longer than the silence", {{0, part(ours, 0, 3)}, {1.5, part(ours, 3, 6)}, {3, part(ours, 6, 8)}}, {ours}},
        {"frames back to back in one read", {{0, cat(cat(other, reply), ours)}}, {other, reply, ours}},
        {"frames back to back in pieces", {{0, part(cat(other, reply), 0, 11)}, {0.3, part(cat(other, reply), 11, 99)}, {3, ours}}, {other, reply, ours}},
        {"another slave's device identification and its reply", {{0, ident}, {0.8, ident_reply}, {3, ours}}, {ident, ident_reply, ours}},
        {"an exception reply, then ours", {{0, exception}, {2, ours}}, {exception, ours}},
        {"a noise byte, a silence, ours", {{0, noise}, {2, ours}}, {ours}},
        {"a noise byte glued to a reply, a silence, ours", {{0, cat(reply, noise)}, {2, ours}}, {ours}},
        {"a noise byte glued ahead of a reply, a silence, ours", {{0, cat(noise, reply)}, {2, ours}}, {ours}},
        {"a bad CRC, a silence, ours", {{0, rtu_frame(17, read_pdu(0, 2), true)}, {2, ours2}}, {ours2}},
        {"noise and ours in one read: the silence was missed", {{0, cat({0x55, 0x11, 0x04}, ours)}}, {ours}},
        {"a long noise burst, a silence, ours", {{0, part(long_noise, 0, 300)}, {2, ours}}, {ours}},
        {"more noise than is held, and ours, in one read", {{0, cat(long_noise, ours)}}, {ours}},
        {"a CRC fitting by chance inside a frame, ours behind it", {{0, cat(chance, ours)}}, {chance, ours}},
        {"a CRC fitting by chance inside a frame, a silence, ours", {{0, chance}, {2, ours}}, {chance, ours}},
        {"a request of a function without known fields behind a frame", {{0, cat(other, ours_ident)}}, {other, ours_ident}},
        {"such a request in a FIFO's pieces, after noise", {{0, noise}, {2, part(ours_ident, 0, 3)}, {3.5, part(ours_ident, 3, 7)}}, {ours_ident}},
        {"two requests to the meter back to back", {{0, cat(ours, ours2)}}, {ours, ours2}},
        {"a stub of a frame after a silence, then ours", {{0, noise}, {2, {17, 4}}, {4, ours}}, {ours}},
        {"another slave's write ending in ours, after a silence", {{0, other}, {2, write_ending_ours}}, {other, write_ending_ours}},
        {"another slave's reply ending in ours, from a silence", {{0, reply_ending_ours}}, {reply_ending_ours}},
        {"junk joined to ours by a chance fit, behind a frame", {{0, cat(other, junk_joined)}}, {other, ours}},
        {"a request longer than 256 bytes", {{0, part(long_write, 0, 100)}, {0.5, part(long_write, 100, 300)}}, {long_write}},
    };
    for (const auto &c : cases) {
        MbRtuFramer framer(17, kGap);
        EXPECT_EQ(frame_reads(framer, c.reads), c.frames) << c.what;
        EXPECT_EQ(framer.held(), 0u) << c.what;
    }
}

// Nothing is cut before the line has been quiet for the frame gap: a CRC
// that fits early is no end of the frame on its own.
TEST(RtuFramer, NothingIsCutBeforeTheSilence) {
    const LineBytes ours = rtu_frame(17, read_pdu(0, 2));
    MbRtuFramer framer(17, kGap);
    EXPECT_EQ(framer.quietAt(), MbRtuClock::time_point::max());
    framer.take(ours.data(), ours.size(), at(0));
    EXPECT_EQ(framer.quietAt(), at(1));
    EXPECT_TRUE(framer.frames(at(0.99)).empty());
    EXPECT_EQ(framer.frames(at(1)), Frames{ours});
    EXPECT_EQ(framer.quietAt(), MbRtuClock::time_point::max());
}

// Only the last frame before a silence may be answered: a master that sent
// anything after a request has given up on it. Each case is what one read
// gave, the line quiet after it.
TEST(RtuFramer, OnlyTheLastFrameBeforeASilenceIsAnswered) {
    const LineBytes ours = rtu_frame(17, read_pdu(0, 2));
    const LineBytes ours2 = rtu_frame(17, read_pdu(42, 2));
    const LineBytes to_slave3 = rtu_frame(3, read_pdu(0, 2));
    const LineBytes write_ending_ours = ending_in({9, 16, 0, 0, 0, 8, 16}, LineBytes(10, 0x21), ours);
    const LineBytes reply_ending_ours = ending_in({2, 4, 10}, LineBytes(4, 0x42), ours);
    const struct {
        const char *what;
        LineBytes read;
        LineBytes answered; // empty: none
    } cases[] = {
        {"a request", ours, ours},
        {"a request and its retry", cat(ours, ours), ours},
        {"polls piled up", cat(cat(ours, ours2), ours), ours},
        {"a request and another master's request to slave 3", cat(ours, to_slave3), {}},
        {"a request and another slave's reply", cat(ours, rtu_frame(18, {4, 2, 0, 7})), {}},
        {"a request and noise", cat(ours, {0x55, 0x13}), {}},
        {"another slave's write ending in a request", write_ending_ours, {}},
        {"another slave's reply ending in a request", reply_ending_ours, {}},
    };
    for (const auto &c : cases) {
        MbRtuFramer framer(17, kGap);
        framer.take(c.read.data(), c.read.size(), at(0));
        const LineBytes last = framer.lastFrame(framer.quietAt());
        const LineBytes answered = mbRtuAnswer(last.data(), last.size(), 17) >= 0 ? last : LineBytes();
        EXPECT_EQ(answered, c.answered) << c.what;
    }
}

// A reply goes out within the bound of the request's end as far as the
// reader knows it: from the earliest time its last bytes may have come.
TEST(RtuFramer, AReplyIsInTimeOnlyWithinTheBoundOfTheRequestsEarliestEnd) {
    using std::chrono::milliseconds;
    const LineBytes ours = rtu_frame(17, read_pdu(0, 2));
    const auto within = milliseconds(50);
    const struct {
        const char *what;
        milliseconds unseen; // how long the bytes may have waited for the read
        milliseconds ready;  // when the reply is ready, after the read
        bool in_time;
    } cases[] = {
        {"read on time, replied after the silence", milliseconds(0), milliseconds(3), true},
        {"read on time, replied at the bound", milliseconds(0), milliseconds(50), true},
        {"read on time, replied late", milliseconds(0), milliseconds(51), false},
        {"read a little late", milliseconds(20), milliseconds(3), true},
        {"read late", milliseconds(48), milliseconds(3), false},
        {"read 300 ms late", milliseconds(300), milliseconds(3), false},
    };
    for (const auto &c : cases) {
        MbRtuFramer framer(17, kGap);
        framer.take(ours.data(), ours.size(), at(0), c.unseen);
        ASSERT_EQ(framer.lastFrame(framer.quietAt()), ours) << c.what;
        EXPECT_EQ(framer.inTime(at(0) + c.ready, within), c.in_time) << c.what;
    }
    // What counts is the read that brought the request's last bytes.
    MbRtuFramer framer(17, kGap);
    framer.take(ours.data(), 4, at(0), milliseconds(300));
    framer.take(ours.data() + 4, 4, at(0.5));
    ASSERT_EQ(framer.lastFrame(framer.quietAt()), ours);
    EXPECT_TRUE(framer.inTime(at(0.5) + milliseconds(3), within));
}

TEST(RtuFramer, FrameGapIsThreeAndAHalfCharactersOr1750Microseconds) {
    using std::chrono::microseconds;
    EXPECT_EQ(std::chrono::duration_cast<microseconds>(mbRtuFrameGap(9600)), microseconds(4010));
    EXPECT_EQ(std::chrono::duration_cast<microseconds>(mbRtuFrameGap(14400)), microseconds(2673));
    EXPECT_EQ(std::chrono::duration_cast<microseconds>(mbRtuFrameGap(19200)), microseconds(2005));
    EXPECT_EQ(mbRtuFrameGap(38400), microseconds(1750));
    EXPECT_EQ(mbRtuFrameGap(115200), microseconds(1750));
}

TEST(RtuAnswer, EachFrameGetsWhatTheProtocolGivesIt) {
    const struct {
        const char *what;
        LineBytes frame;
        int answer; // -1 none, 0 the reply, else the exception code
    } cases[] = {
        {"read of input registers", rtu_frame(17, read_pdu(0, 125)), 0},
        {"read of holding registers (libmodbus refuses the address)", rtu_frame(17, read_pdu(0, 1, 3)), 0},
        {"write of a register (libmodbus refuses the address)", rtu_frame(17, {6, 0, 1, 0, 2}), 0},
        {"another slave's read", rtu_frame(18, read_pdu(0, 2)), -1},
        {"a read sent to every slave", rtu_frame(0, read_pdu(0, 2)), -1},
        {"function 0", rtu_frame(17, {0}), 1},
        {"function 0 with four bytes of fields", rtu_frame(17, {0, 0, 1, 0, 2}), 1},
        {"read of 0 registers", rtu_frame(17, read_pdu(0, 0)), 3},
        {"read of 126 registers", rtu_frame(17, read_pdu(0, 126)), 3},
        {"write of 124 registers", rtu_frame(17, cat({16, 0, 0, 0, 124, 248}, LineBytes(248, 1))), 3},
        {"read/write with a write count of 122", rtu_frame(17, cat({23, 0, 0, 0, 1, 0, 0, 0, 122, 244}, LineBytes(244, 1))), 3},
        {"a read one byte too long", rtu_frame(17, cat(read_pdu(0, 2), {0})), -1},
        {"a reply's form: one register read", rtu_frame(17, {4, 2, 0, 5}), -1},
        {"a write whose byte count is not its frame's", rtu_frame(17, {16, 0, 0, 0, 1, 4, 0, 1}), -1},
        {"device identification", rtu_frame(17, {43, 14, 1, 0}), 1},
        {"diagnostics", rtu_frame(17, {8, 0, 0, 0x12, 0x34}), 1},
        {"report server id", rtu_frame(17, {17}), 1},
        {"function 128", rtu_frame(17, {0x80, 1}), -1},
        {"an exception reply's form, function 0x84", rtu_frame(17, {0x84, 2}), -1},
        {"function 255", rtu_frame(17, {0xFF, 0, 0, 0, 1}), -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mbRtuAnswer(c.frame.data(), c.frame.size(), 17), c.answer) << c.what;
    }
}

// Whether the frames answered are the requests wanted, in order, but for
// some of those that may be lost.
bool only_the_requests(const Frames &answered, const Frames &wanted, const std::vector<bool> &may_be_lost) {
    // fits[i][j]: answered from i on are wanted from j on
    std::vector<std::vector<bool>> fits(answered.size() + 1, std::vector<bool>(wanted.size() + 1, false));
    for (size_t j = wanted.size() + 1; j-- > 0;) {
        for (size_t i = answered.size() + 1; i-- > 0;) {
            if (j == wanted.size()) {
                fits[i][j] = i == answered.size();
                continue;
            }
            fits[i][j] = (may_be_lost[j] && fits[i][j + 1]) ||
                         (i < answered.size() && answered[i] == wanted[j] && fits[i + 1][j + 1]);
        }
    }
    return fits[0][0];
}

uint32_t seed_from_env(const char *name) {
    const char *text = std::getenv(name);
    const uint32_t seed = text != nullptr ? uint32_t(std::strtoul(text, nullptr, 0)) : std::random_device{}();
    std::printf("%s=%u\n", name, seed);
    return seed;
}

// The frames answered: at each wait that saw the line quiet, the last
// frame, when it is a request to the meter.
Frames answered_reads(MbRtuFramer &framer, const std::vector<Read> &reads) {
    Frames out;
    read_line(framer, reads, [&] {
        LineBytes f = framer.lastFrame(framer.quietAt());
        if (mbRtuAnswer(f.data(), f.size(), 17) >= 0) {
            out.push_back(std::move(f));
        }
    });
    return out;
}

// Random traffic of other slaves, noise, spoiled frames and pieces, the
// meter's requests after a silence among it, and now and then another
// slave's write or reply whose last bytes read as a request to the meter:
// every request to the meter whose master still waits is answered, in
// order, and nothing else. A late reader now and then takes a piece in the
// same read as the one before, missing the silence between them: a request
// of a function the meter does not serve may then be lost behind junk (it
// would only be refused), the others never; a request that the next piece
// joined is followed by it, its master gone, and is not answered.
//
// What a late reader joins may also hold, from a silence it saw or a frame's
// start to a silence it saw later, bytes of several things said on the line
// whose CRC fits by chance (one such span in 65536; a frame and zero bytes
// after it, always).
// The reader then has byte for byte what one sender's frame gives, read as
// it came or from a FIFO in pieces, and no framer can tell the two apart:
// such a span that reads as a request to the meter may be answered (a
// request of a function it does not serve has no length to check), and a
// request to the meter at the end of such a span without a silence inside
// may be lost in it, as in another slave's frame that ends in one.
TEST(RtuFramer, EveryRequestToTheMeterAndNothingElseIsAnswered) {
    const uint32_t seed = seed_from_env("ULVORA_RTU_SEED");
    for (uint32_t round = 0; round < 400; ++round) {
        const bool late_pieces = round % 2 == 1;
        const bool late_reader = round % 4 >= 2;
        LineTraffic traffic(seed + round, 17);
        const std::vector<LineItem> items = traffic.draw(40, late_pieces, false, true);
        std::vector<Read> reads;
        struct Request {
            LineBytes bytes;
            bool may_be_lost;
            size_t end;            // in all the bytes said
            bool followed = false; // the next piece came in the same read
        };
        std::vector<Request> requests;
        LineBytes said;
        std::set<std::pair<size_t, size_t>> frames_said; // where each frame said begins and ends
        double t = 0;
        bool after_meter = false;
        bool after_served = false; // the request before was of a function the meter serves
        for (const LineItem &item : items) {
            bool first = true;
            for (const LinePiece &p : item.pieces) {
                t += p.gap_before;
                // A disguised frame is one that starts at a silence the reader
                // saw. A request of a function the meter does not serve has no
                // length of its own, and any frame's CRC fits again one zero
                // byte later: that request joined by a zero byte is a request
                // too, one in 256 of them ending so, and it is answered.
                const bool merged = late_reader && !reads.empty() &&
                                    !(first && item.kind == LineItem::Disguised) &&
                                    !(first && after_meter && !after_served && p.bytes[0] == 0) &&
                                    traffic.pick(0, 3) == 0;
                if (merged) {
                    if (reads.back().first < 0) {
                        reads.back().first = reads.back().at;
                    }
                    reads.back().at = t;
                    reads.back().bytes = cat(reads.back().bytes, p.bytes);
                } else {
                    reads.push_back({t, p.bytes});
                }
                if (first && after_meter && merged) {
                    requests.back().followed = true;
                }
                if (first && item.kind == LineItem::Meter) {
                    requests.push_back({item.bytes, merged && !item.found_after_noise, said.size() + item.bytes.size()});
                }
                first = false;
                after_meter = false;
            }
            if (item.kind == LineItem::Other || item.kind == LineItem::Meter || item.kind == LineItem::Disguised) {
                frames_said.insert({said.size(), said.size() + item.bytes.size()});
            }
            said.insert(said.end(), item.bytes.begin(), item.bytes.end());
            after_meter = item.kind == LineItem::Meter;
            after_served = item.found_after_noise;
        }
        // The silences the reader sees, as read_line finds them.
        std::vector<size_t> silences;
        for (size_t i = 0, from = 0; i < reads.size(); from += reads[i++].bytes.size()) {
            const Read &r = reads[i];
            if (i == 0 || at(r.first < 0 ? r.at : r.first) >= at(reads[i - 1].at) + kGap) {
                silences.push_back(from);
            }
        }
        std::vector<size_t> run_ends(silences.begin() + 1, silences.end());
        run_ends.push_back(said.size());
        struct Wanted {
            size_t end;
            bool by_chance; // a span whose CRC fits by chance, after the requests that end with it
            LineBytes bytes;
            bool may_be_lost;
        };
        std::vector<Wanted> in_order;
        for (const Request &r : requests) {
            if (!r.followed) {
                in_order.push_back({r.end, false, r.bytes, r.may_be_lost});
            }
        }
        // Such a span starts at a silence the reader saw, or where a frame
        // said starts: the frames before it in the run cut whole.
        std::set<size_t> span_starts(silences.begin(), silences.end());
        for (const auto &f : frames_said) {
            span_starts.insert(f.first);
        }
        for (size_t from : span_starts) {
            const bool at_silence = std::binary_search(silences.begin(), silences.end(), from);
            for (auto e = std::upper_bound(run_ends.begin(), run_ends.end(), from);
                 e != run_ends.end() && *e - from <= kMbRtuLongestFrame; ++e) {
                const size_t end = *e;
                if (end < from + 4 || frames_said.count({from, end}) != 0 ||
                    rtu_crc(said.data() + from, end - from - 2) != (said[end - 2] | (said[end - 1] << 8))) {
                    continue;
                }
                // Only a frame from a silence, of one run, swallows the
                // request at its end: behind a frame, or across a silence,
                // that request reads as a frame of its own.
                const bool one_run = e == std::upper_bound(run_ends.begin(), run_ends.end(), from);
                for (Wanted &w : in_order) {
                    w.may_be_lost = w.may_be_lost || (at_silence && one_run && w.end == end);
                }
                const LineBytes span = part(said, from, end);
                if (mbRtuAnswer(span.data(), span.size(), 17) >= 0) {
                    in_order.push_back({end, true, span, true});
                }
            }
        }
        std::stable_sort(in_order.begin(), in_order.end(), [](const Wanted &a, const Wanted &b) {
            return a.end != b.end ? a.end < b.end : a.by_chance < b.by_chance;
        });
        Frames wanted;
        std::vector<bool> may_be_lost;
        for (const Wanted &w : in_order) {
            wanted.push_back(w.bytes);
            may_be_lost.push_back(w.may_be_lost);
        }
        MbRtuFramer framer(17, kGap);
        const Frames answered = answered_reads(framer, reads);
        EXPECT_TRUE(only_the_requests(answered, wanted, may_be_lost))
            << "seed " << seed + round << ": " << answered.size() << " answered of " << wanted.size()
            << " (spans whose CRC fits by chance included)";
    }
}

} // namespace
