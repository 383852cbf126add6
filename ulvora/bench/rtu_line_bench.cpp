// The meter on a shared RS-485 line: a master polls it among other slaves'
// traffic (requests and replies of every function, exception replies),
// noise bursts, spoiled frames and frames arriving in pieces; the master
// gives each request to the meter 200 ms for its answer, then moves on.
// Two ways the port delivers the line at 19200 baud: pieces with the gaps
// drawn (shorter than 3.5 characters within a frame), or each piece once
// its last byte has crossed the line (a gap within a frame then grows by
// the piece's own time, as a port delivering from a FIFO does). The
// counters: the share of the meter's requests answered as they should be,
// of all and of those of the functions the meter serves (reads and writes;
// the rest are refused), and answers out of turn (replies that came when
// the master was not waiting for them, and their share of the requests).
// The third argument holds the server's RTU thread 300 ms before every
// tenth read of the line (the host model's line pause), as a busy board
// does: the master's requests pile up meanwhile.
// Run by hand from the release build (a run takes about two minutes):
//   build/release/ulvora/ulvora_rtu_line_bench
// ULVORA_RTU_BENCH_SEED repeats a line (1 by default); ULVORA_RTU_BENCH_TRACE
// names each request that went unanswered on standard error.
#include "../test/pty_pair.h"
#include "../test/rtu_line.h"
#include "meter/host.h"
#include "ulvora/records.h"
#include "ulvora/server.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace ulvora_testing;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBaud = 19200;
constexpr auto kCharacter = std::chrono::nanoseconds(11'000'000'000LL / kBaud);
constexpr auto kFrameGap = kCharacter * 7 / 2;
constexpr auto kAnswerTimeout = std::chrono::milliseconds(200);
constexpr auto kHold = std::chrono::milliseconds(300);
constexpr int kHeldRead = 10;

// The line: the server's end and the master's.
class Line {
  public:
    Line() {
        if (!pair_.ok()) {
            std::abort();
        }
        master_ = open(pair_.client().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
    }
    ~Line() { close(master_); }
    std::string server() const { return pair_.server(); }

    void send(const LineBytes &bytes) const {
        if (write(master_, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
            std::abort();
        }
    }

    // `length` bytes within the master's time-out; false when they did not come.
    bool answer(LineBytes &got, size_t length) const {
        got.clear();
        const auto end = Clock::now() + kAnswerTimeout;
        uint8_t buf[512];
        while (got.size() < length) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{master_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, int(left)) <= 0) {
                return false;
            }
            const ssize_t n = read(master_, buf, std::min(sizeof buf, length - got.size()));
            if (n <= 0) {
                return false;
            }
            got.insert(got.end(), buf, buf + n);
        }
        return true;
    }

    // Whatever came that nobody waited for.
    size_t drain() const {
        size_t n = 0;
        uint8_t buf[512];
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            const ssize_t r = read(master_, buf, sizeof buf);
            if (r <= 0) {
                break;
            }
            n += size_t(r);
        }
        return n;
    }

  private:
    PtyPair pair_;
    int master_ = -1;
};

// The server on the line's far end, station 17 at the bench's rate, on a
// thread of its own until ulvora_stop.
std::thread serve(Line &line) {
    modbus_config c{};
    c.active = true;
    c.backend = 2;
    std::snprintf(c.device, sizeof c.device, "%s", line.server().c_str());
    c.baud = kBaud;
    c.address = 17;
    c.parity = 'N';
    c.databits = 8;
    c.stopbits = 1;
    ulvora_stop_reset();
    return std::thread([c] {
        if (ulvora_setup(c)) {
            ulvora_run();
            ulvora_cleanup();
        }
    });
}

void BM_SharedLine(benchmark::State &state) {
    const char *text = std::getenv("ULVORA_RTU_BENCH_SEED");
    const uint32_t seed = text != nullptr ? uint32_t(std::strtoul(text, nullptr, 0)) : 1;
    MbRecords records{};
    mbCopyText("bench", records.header.site_name, 80);
    mbRecordsCommit(records);
    Line line;
    std::thread server = serve(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the port opened
    double requests = 0;
    double answered = 0;
    double served = 0; // requests of the functions the meter serves
    double served_answered = 0;
    double out_of_turn = 0;
    const bool line_speed = state.range(1) != 0;
    std::atomic<int> reads{0};
    if (state.range(2) != 0) {
        meter::host::set_line_pause([&reads](meter::host::LineCall call, int) {
            if (call == meter::host::LineCall::read && ++reads % kHeldRead == 0) {
                std::this_thread::sleep_for(kHold);
            }
        });
    }
    for (auto _ : state) {
        LineTraffic traffic(seed, 17);
        for (const LineItem &item : traffic.draw(int(state.range(0)), true, false)) {
            for (const LinePiece &piece : item.pieces) {
                std::this_thread::sleep_for(kFrameGap * piece.gap_before +
                                            kCharacter * (line_speed ? long(piece.bytes.size()) : 0L));
                line.send(piece.bytes);
            }
            if (item.kind != LineItem::Meter) {
                continue;
            }
            ++requests;
            served += item.found_after_noise ? 1 : 0;
            out_of_turn += line.drain() > 0 ? 1 : 0;
            LineBytes got;
            if (line.answer(got, item.answer_length) && LineBytes(got.begin(), got.begin() + 3) == item.answer_head &&
                rtu_crc(got.data(), got.size() - 2) == (got[got.size() - 2] | (got[got.size() - 1] << 8))) {
                ++answered;
                served_answered += item.found_after_noise ? 1 : 0;
            } else if (std::getenv("ULVORA_RTU_BENCH_TRACE") != nullptr) {
                std::fprintf(stderr, "unanswered: address %u, function %u, %zu bytes; %zu bytes came\n", item.bytes[0],
                             item.bytes[1], item.bytes.size(), got.size());
            }
            std::this_thread::sleep_for(kAnswerTimeout / 4);
            out_of_turn += line.drain() > 0 ? 1 : 0;
        }
    }
    ulvora_stop();
    server.join();
    meter::host::set_line_pause(nullptr);
    state.counters["requests"] = requests;
    state.counters["answered_share"] = requests > 0 ? answered / requests : 0;
    state.counters["served_answered_share"] = served > 0 ? served_answered / served : 0;
    state.counters["out_of_turn"] = out_of_turn;
    state.counters["out_of_turn_share"] = requests > 0 ? out_of_turn / requests : 0;
}
BENCHMARK(BM_SharedLine)
    ->ArgNames({"requests", "line_speed", "held"})
    ->Args({100, 0, 0})
    ->Args({100, 1, 0})
    ->Args({100, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The server's processor time on a quiet line: the RTU thread wakes on its
// own to see whether it ran late. The process's time over 10 s of silence,
// in milliseconds a second (nothing else of the process runs meanwhile).
void BM_IdleLine(benchmark::State &state) {
    mbRecordsCommit(MbRecords{});
    Line line;
    std::thread server = serve(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the port opened
    const auto cpu = [] {
        rusage use{};
        getrusage(RUSAGE_SELF, &use);
        return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
               double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
    };
    double used = 0;
    double seconds = 0;
    const uint64_t waits = ulvora_rtu_waits();
    for (auto _ : state) {
        const double before = cpu();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        used += cpu() - before;
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    ulvora_stop();
    server.join();
    state.counters["cpu_ms_per_s"] = seconds > 0 ? used / seconds : 0;
    state.counters["waits_per_s"] = seconds > 0 ? double(ulvora_rtu_waits() - waits) / seconds : 0;
}
BENCHMARK(BM_IdleLine)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
