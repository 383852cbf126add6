// EX in-process: the strict number parsing, the answers when the simulated
// PRU stalls, and EX commands running while velsard sends new mappings
// (also in the ThreadSanitizer build).

#include "arvent.h"
#include "nerisko/agg.h"
#include "nerisko/event.h"
#include "nerisko/frontend.h"
#include "nerisko/ex.h"
#include "nerisko/program.h"
#include "nerisko/pulse.h"
#include "meter/host.h"
#include "meter/sysio.h"
#include "prusim/prusim.h"
#include "ex_answers.h"
#include "ex_port.h"
#include "temp_root.h"
#include "test_bus.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// GLib and GIO are not built with ThreadSanitizer; what happens inside them
// is not this test's to judge (glib.tsan.supp says why, line by line).
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "race:libglib-2.0.so.0\n"
           "race:libgio-2.0.so.0\n"
           "race:libgobject-2.0.so.0\n"
           "mutex:_get_type_once\n"
           "mutex:libglib-2.0.so.0\n"
           "mutex:libgobject-2.0.so.0\n"
           "deadlock:libglib-2.0.so.0\n";
}
#endif

namespace {

using velsard_testing::Control;
using velsard_testing::TestBus;
using namespace std::chrono_literals;

TEST(ExParse, WholeDecimalNumbersOnly) {
    struct Case {
        const char *text;
        bool ok;
        long long value;
    } const longs[] = {
        {"0", true, 0},        {"48", true, 48},   {"-1", true, -1},   {"+7", true, 7},
        {"", false, 0},        {"abc", false, 0},  {"1x", false, 0},   {"x1", false, 0},
        {" 1", false, 0},      {"1 ", false, 0},   {"0x10", false, 0}, {"-", false, 0},
        {"99999999999999999999", false, 0},        {"1.0", false, 0},
    };
    for (const Case &c : longs) {
        long long v = 12345;
        EXPECT_EQ(ex_parse_long(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text << ": a refused text leaves the value alone";
    }
    struct FloatCase {
        const char *text;
        bool ok;
        double value;
    } const floats[] = {
        {"230", true, 230.0}, {"0.5", true, 0.5},  {"1e2", true, 100.0}, {"-2.5", true, -2.5},
        {"nan", false, 0},    {"NaN", false, 0},   {"inf", false, 0},    {"-inf", false, 0},
        {"1e999", false, 0},  {"0x1p3", false, 0}, {"", false, 0},       {"2.5V", false, 0},
        {"abc", false, 0},
    };
    for (const FloatCase &c : floats) {
        double v = -1;
        EXPECT_EQ(ex_parse_float(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
}

// Refused before anything is touched: no chain is needed for these.
TEST(ExParse, ChannelsBeyondTheFrontEndAreRefused) {
    meter::host::TempRoot root;
    static std::string out;
    out.clear();
    ex_set_output([](const char *data, size_t n) { out.append(data, n); });
    const uint32_t chan = num_chan;
    const uint32_t buf = num_buf;
    num_chan = 3;  // rings 0..8: CT channels 0..2
    num_buf = 9;
    for (const char *line : {"EX 1001 9\r", "EX 1000 54\r", "EX 1010 0 3\r", "EX 1011 5 47\r", "EX 3002 3\r",
                             "EX 3003 3 1.0\r"}) {
        out.clear();
        ex_receive(line, std::strlen(line));
        EXPECT_EQ(out, "SYNTAX_ERROR\r\n") << line;
        EXPECT_TRUE(meter::host::log_has(LOG_ERR, "EX: requested channel out of range") ||
                    meter::host::log_has(LOG_ERR, "EX: requested current channel out of range"))
            << line;
    }
    num_chan = chan;
    num_buf = buf;
    ex_set_output(nullptr);
}

// A serial number is kept for the meter's life and echoed in the answer:
// one that would break the answer or be read back cut is refused before
// velsard is asked (no bus here, so a call would answer FAIL).
TEST(ExParse, SerialNumbersThatCannotBeKeptOrEchoedAreRefused) {
    meter::host::TempRoot root;
    static std::string out;
    out.clear();
    ex_set_output([](const char *data, size_t n) { out.append(data, n); });
    const std::string fifty(50, 'Z');
    for (const std::string &serial : {std::string("ZM\r\n47"), std::string("ZM\n47"), std::string("ZM\t47"),
                                     std::string("ZM\x1b[2J"), std::string("ZM\x7f"), fifty}) {
        SCOPED_TRACE(serial);
        const std::string line = "EX 2001 " + serial + "\r";
        out.clear();
        ex_receive(line.data(), line.size());
        EXPECT_EQ(out, "SYNTAX_ERROR\r\n");
        EXPECT_TRUE(meter::host::log_has(LOG_ERR, "EX: serial number must be at most 49 characters, none of them a control character"));
    }
    ex_set_output(nullptr);
}

// The velsard stand-in on the test's private bus, started once for the
// program's suites.
void start_velsard() {
#if defined(__SANITIZE_THREAD__)
    // The stand-in, a GLib program of its own, gets the same suppressions.
    static bool suppressed = false;
    if (const char *src = std::getenv("METER_SOURCE_DIR"); src != nullptr && !suppressed) {
        const char *old = std::getenv("TSAN_OPTIONS");
        const std::string options = std::string(old != nullptr ? old : "") + ":suppressions=" + src +
                                    "/nerisko/test/glib.tsan.supp";
        setenv("TSAN_OPTIONS", options.c_str(), 1);
        suppressed = true;
    }
#endif
    if (!TestBus::get().velsard_running()) {
        TestBus::get().start_velsard();
    }
}

// The station reads an answer as value lines, each ended by CR alone, and
// one status line ended by CR LF; it sends the next command only then. For
// any commands, arguments and texts velsard holds, cut into reads of any
// size, each read that ends a line gets exactly one such answer. The seed
// is printed; EX_FRAMING_SEED repeats a run.
class ExLines : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_velsard(); }
    void SetUp() override {
        ASSERT_EQ(arvent_init(nullptr, nullptr), 1);
        out().clear();
        ex_set_output([](const char *data, size_t n) { out().append(data, n); });
        ex_reset_line();
    }
    void TearDown() override {
        ex_set_output(nullptr);
        ex_reset_line();
        control.store("serials", g_variant_new("(sss)", "ZM-000001", "ZM-000001", "ZM-000001"));
        arvent_cleanup();
    }
    static std::string &out() {
        static std::string text;
        return text;
    }
    meter::host::TempRoot root;
    Control control;
};

TEST_F(ExLines, EveryLineGetsValueLinesAndOneStatusLine) {
    const char *given = std::getenv("EX_FRAMING_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : std::random_device{}();
    std::printf("EX_FRAMING_SEED=%u\n", seed);
    std::fflush(stdout);
    SCOPED_TRACE("EX_FRAMING_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    // Only commands that touch no measurement, keys or clock.
    const char *const commands[] = {"ID",      "IDENTIFY", "EX",      "EX 2000", "EX 2001", "EX 2002", "EX 2003",
                                    "EX 2004", "EX 2005",  "EX 2006", "EX 2013", "EX 1101", "EX 1234", "HELLO",
                                    ""};
    const char *const words[] = {"ZM-4711", "1", "2", "-1", "0", "abc", "9999999999", "ZM\r\n47"};
    const char junk[] = {'\r', '\n', '\t', ',', ' ', '\x7f', '\x1b', 'A', '\0'};
    const char *const serials[] = {"ZM-000001", "ZM-000001\r\nPASS", "ZM\n1", "ZM\r2"};

    for (int i = 0; i < 500; ++i) {
        if (pick(10) == 0) {
            // velsard's stored serial changes between commands.
            control.store("serials", g_variant_new("(sss)", serials[pick(4)], "ZM-000001", "ZM-000001"));
        }
        std::string line = commands[pick(std::size(commands))];
        for (size_t k = pick(3); k > 0; --k) {
            line += pick(2) == 0 ? ' ' : ',';
            line += words[pick(std::size(words))];
        }
        for (size_t k = pick(3); k > 0 && !line.empty(); --k) {
            line.insert(pick(line.size() + 1), 1, junk[pick(std::size(junk))]);
        }
        line += '\r';
        // Cut into reads of 1..40 bytes. The lines are far shorter than the
        // meter's line buffer, so none overflows.
        long expected = 0;
        out().clear();
        for (size_t at = 0; at < line.size();) {
            const size_t n = std::min(line.size() - at, 1 + pick(40));
            size_t done = 0;
            while (done < n) {
                done += ex_receive(line.data() + at + done, n - done);
            }
            expected += line[at + n - 1] == '\r' ? 1 : 0;
            at += n;
        }
        EXPECT_EQ(ex_testing::whole_answers(out()), expected)
            << testing::PrintToString(out()) << " to " << testing::PrintToString(line);
        if (HasFailure()) {
            break;
        }
    }
}

// The program started in-process on the simulated board, its EX port a
// pseudo-terminal whose master is the station.
class ExProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_velsard(); }
    void SetUp() override {
        start_velsard();
        setlogmask(LOG_UPTO(LOG_DEBUG));
        ASSERT_TRUE(sys_platform_start());
        agg_set_pf_sign_value(0);
        pulse_period_ms = 20;
        ASSERT_EQ(main_init(false, 0, 1538500, 0, false, false), 0);
        started = true;
    }
    void TearDown() override {
        ex_set_chain(nullptr);
        if (started) {
            main_cleanup();
        }
        pulse_period_ms = 1000;
    }
    std::string command(const std::string &line) {
        const std::string out = line + "\r";
        EXPECT_EQ(::write(port.master(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (answer.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{port.master(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = ::read(port.master(), buf, sizeof buf);
                if (n > 0) {
                    answer.append(buf, static_cast<size_t>(n));
                }
            }
        }
        return answer;
    }
    // The status line of an answer.
    static std::string status(const std::string &answer) {
        const size_t end = answer.rfind("\r\n");
        if (end == std::string::npos) {
            return "<none>";
        }
        const size_t begin = answer.rfind('\r', end == 0 ? 0 : end - 1);
        return answer.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
    }

    meter::host::TempRoot root;
    ex_testing::PtyPort port{root.path()};
    Control control;
    bool started = false;
};

// The PRU stalls right after EX starts its synthetic mapping.
bool start_then_stall(const mapping *m) {
    const bool ok = ex_chain_start_locked(m);
    prusim::inject(prusim::Fault::stall, 0);
    return ok;
}
const ex_chain_t kStallingChain{ex_chain_stop_locked, start_then_stall};

TEST_F(ExProgram, StalledPruAnswersFail) {
    bool measuring = false;
    for (int tries = 0; tries < 10 && !measuring; ++tries) {
        measuring = status(command("EX 1100 1")) == "PASS";
    }
    ASSERT_TRUE(measuring) << "results before the stall";
    ex_set_chain(&kStallingChain);
    for (const char *line : {"EX 1001 6", "EX 1002 0", "EX 1011 0 0", "EX 1103 0", "EX 3001 0 230"}) {
        EXPECT_EQ(status(command(line)), "FAIL") << line;
    }
    // Back on velsard's mapping, then the PRU stalls under the running measurement.
    ex_set_chain(nullptr);
    ASSERT_EQ(status(command("EX 9010")), "PASS");
    measuring = false;
    for (int tries = 0; tries < 10 && !measuring; ++tries) {
        measuring = status(command("EX 1100 1")) == "PASS";
    }
    ASSERT_TRUE(measuring);
    prusim::inject(prusim::Fault::stall, 0);
    EXPECT_EQ(status(command("EX 1100 1")), "FAIL") << "a timeout is no pass";
}

// The wait for a result is bounded by the monotonic clock, not by a count of
// its sleeps: a processor too busy to wake the EX thread on time, or a step
// of the wall clock, neither stretches nor shortens it. The PRU stalls, so no
// result comes; the test moves the monotonic clock on in random steps while
// EX waits (time that passed while the thread did not run) and sets the wall
// clock anywhere between them. The FAIL must come only once the monotonic
// clock has passed the bound since the command was sent, and soon after the
// steps have carried it past the bound: the bound is ten minutes, which a
// count of sleeps takes in real time. The seed is printed; EX_WAIT_SEED
// repeats a run.
TEST_F(ExProgram, ResultWaitFollowsTheMonotonicClock) {
    const char *given = std::getenv("EX_WAIT_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : static_cast<unsigned>(std::random_device{}());
    std::printf("EX_WAIT_SEED=%u\n", seed);
    SCOPED_TRACE("EX_WAIT_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    bool measuring = false;
    for (int tries = 0; tries < 10 && !measuring; ++tries) {
        measuring = status(command("EX 1100 1")) == "PASS";
    }
    ASSERT_TRUE(measuring) << "results before the stall";
    prusim::inject(prusim::Fault::stall, 0);
    constexpr int kBoundS = 600;
    struct Bound {
        int kept = ex_result_wait_ms;
        Bound() { ex_result_wait_ms = kBoundS * 1000; }
        ~Bound() { ex_result_wait_ms = kept; }
    } bound;
    // A wait that outlives the test ends with the results it waits for.
    struct Resume {
        std::function<void()> run;
        ~Resume() { run(); }
    } resume{[this] {
        meter::host::clock_release();
        prusim::resume();
        command("EX 9010");
    }};
    const time_t wall = ::time(nullptr);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int64_t sent = sys_monotonic_ns();
        const std::string out = "EX 1100 1\r";
        ASSERT_EQ(::write(port.master(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
        std::string answer;
        int64_t passed_at = -1;  // the host's steady time when the steps carried the clock past the bound
        time_t advanced = 0;
        while (answer.find("\r\n") == std::string::npos) {
            if (passed_at < 0 && sys_monotonic_ns() - sent >= int64_t{kBoundS} * 1'000'000'000) {
                passed_at = std::chrono::steady_clock::now().time_since_epoch().count();
            }
            if (passed_at >= 0 &&
                std::chrono::steady_clock::now().time_since_epoch().count() - passed_at > int64_t{20'000'000'000}) {
                break;
            }
            if (rng() % 3 == 0) {
                meter::host::clock_set(wall + static_cast<time_t>(rng() % 200001) - 100000);
            }
            // On until the answer: the thread may begin its wait after
            // any of the steps.
            const auto step = static_cast<time_t>(rng() % 120);
            meter::host::clock_advance(step);
            advanced += step;
            pollfd p{port.master(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(rng() % 20)) > 0) {
                char buf[4096];
                const ssize_t n = ::read(port.master(), buf, sizeof buf);
                if (n > 0) {
                    answer.append(buf, static_cast<size_t>(n));
                }
            }
        }
        const int64_t waited = sys_monotonic_ns() - sent;
        meter::host::clock_release();
        ASSERT_NE(answer.find("\r\n"), std::string::npos)
            << "no answer 20 s after the clock passed the bound (moved on by " << advanced << " s)";
        EXPECT_EQ(status(answer), "FAIL");
        EXPECT_GE(waited, int64_t{kBoundS} * 1'000'000'000) << "the wait ended before its bound";
    }
}

// Every EX stop makes the rings anew and forgets the sample rate: the run
// after it measures the rate again, once, and its value is the chain's. The
// log tells the steps of each stop and start in the order they happen.
TEST_F(ExProgram, StopEstimatesTheSampleRateAgain) {
    const std::string rings = "Creating " + std::to_string(num_buf) + " full length buffers";
    const auto rates = [] {
        std::vector<double> found;
        for (const meter::host::LogLine &l : meter::host::log_lines()) {
            if (l.text.rfind("sample frequency: ", 0) == 0) {
                found.push_back(std::strtod(l.text.c_str() + 18, nullptr));
            }
        }
        return found;
    };
    // The start-up run has measured its rate before the first stop.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (rates().empty() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(rates().size(), 1u);
    ASSERT_EQ(meter::host::log_count(rings), 1u);
    // A busy machine must not turn a late result into a FAIL.
    struct LongWait {
        int kept = ex_result_wait_ms;
        LongWait() { ex_result_wait_ms = 25000; }
        ~LongWait() { ex_result_wait_ms = kept; }
    } long_wait;
    const std::vector<std::string> steps = {"EX: Stopping acquisition", "EX: Flushing old data", rings,
                                            "EX: Creating measurement set", "EX: Starting acquisition"};
    for (size_t stop = 1; stop <= 3; ++stop) {
        meter::host::log_clear();
        // Its answer needs a five-cycle result, which needs the rate known.
        ASSERT_EQ(status(command("EX 1001 6")), "PASS") << "stop " << stop;
        ASSERT_EQ(rates().size(), 1u) << "stop " << stop;
        EXPECT_NEAR(rates()[0], prusim::configured_sample_rate(), 1.0) << "stop " << stop;
        std::vector<std::string> seen;
        for (const meter::host::LogLine &l : meter::host::log_lines()) {
            if (std::find(steps.begin(), steps.end(), l.text) != steps.end()) {
                seen.push_back(l.text);
            }
        }
        EXPECT_EQ(seen, steps) << "stop " << stop;
    }
    // Back on the configured mapping, as the tests after this one start.
    EXPECT_EQ(status(command("EX 9010")), "PASS");
}

// EX commands that stop and start the chain while velsard sends new
// mappings on the IPC thread: every answer is a whole answer, the restarts
// and EX's stops never interleave, and the program stops cleanly.
TEST_F(ExProgram, CommandsWhileNewMappingsArrive) {
    std::atomic<bool> done{false};
    std::thread mappings([&] {
        while (!done.load()) {
            control.emit("NewMapping");
            std::this_thread::sleep_for(150ms);
        }
    });
    int answered = 0;
    for (int round = 0; round < 4; ++round) {
        for (const char *line : {"EX 1001 6", "EX 1102 0", "EX 1100 1", "EX 1105 1", "EX 3005 7", "EX 9011",
                                 "EX 9010", "EX 2005"}) {
            const std::string s = status(command(line));
            // A restart may take the chain from under a measurement: FAIL is
            // a sound answer then, a missing or torn one is not.
            EXPECT_TRUE(s == "PASS" || s == "FAIL") << line << ": " << s;
            answered += s == "PASS" ? 1 : 0;
        }
    }
    done = true;
    mappings.join();
    EXPECT_GT(answered, 0);
    EXPECT_GT(main_restart_count(), 0u);
    EXPECT_EQ(status(command("EX 2005")), "PASS");
}

// A mapping entry that repeats an active entry's load id is not measured:
// the first entry's load goes on in its result record, the repeat's record
// reads as an inactive entry's, and the station's CT search does not take
// the repeat's CTs for the load's.
TEST_F(ExProgram, ARepeatedLoadIdIsTheFirstEntrysLoad) {
    struct Restore {
        Control control;
        velsard_testing::Variant kept{control.fetch("mapping")};
        ~Restore() { control.store("mapping", g_variant_ref(kept.get())); }
    } restore;
    mapping m{};
    ASSERT_EQ(arvent_get(&m), 1);
    mapping_i_set &again = m.sets_i[4];  // its CTs on channels 18 to 20: CTs 13 to 15
    again.id = m.sets_i[0].id;
    again.u_set_id = m.sets_i[0].u_set_id;
    again.active = true;
    for (mapping_i_channel &ct : again.i) {
        ct.active = true;
    }
    control.store("mapping", mapping_serialize(&m));
    const uint32_t restarts = main_restart_count();
    control.emit("NewMapping");
    const auto limit = std::chrono::steady_clock::now() + 60s;
    auto record_of = [](int n) {
        return meter::host::node_content("/dev/zor_data/load/" + std::to_string(n));
    };
    auto measured = [&] {
        const std::string r = record_of(0);
        uint64_t ts = 0;
        float w = 0;
        if (r.size() == 736) {
            std::memcpy(&ts, r.data() + 48, 8);
            std::memcpy(&w, r.data() + 616, 4);
        }
        return main_restart_count() > restarts && ts != 0 && w > 0.0f;
    };
    while (!measured() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(measured()) << "the first entry's load measured after the new mapping";
    EXPECT_EQ(meter::host::log_count("Mapping entry 4 repeats load id 0 of entry 0: refused"), 1u);
    const std::string repeat = record_of(4);
    ASSERT_EQ(repeat.size(), 736u);
    uint32_t id = 99;
    std::memcpy(&id, repeat.data(), 4);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(repeat.substr(4), std::string(732, '\0')) << "as an inactive entry's record";

    struct LongWait {
        int kept = ex_result_wait_ms;
        LongWait() { ex_result_wait_ms = 25000; }
        ~LongWait() { ex_result_wait_ms = kept; }
    } long_wait;
    EXPECT_EQ(status(command("EX 1100 13")), "FAIL");
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "EX: CT 13 is in no load of the mapping"));
    EXPECT_EQ(status(command("EX 1100 1")), "PASS");
    EXPECT_EQ(meter::host::log_count("Mapping entry 4 repeats load id 0 of entry 0: refused"), 1u)
        << "once per mapping taken";
}

}  // namespace
