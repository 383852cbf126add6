/*
 * Exercises the watchdog: how WATCHDOG_USEC becomes a kick interval and a log line, how one-second
 * results passed through event_exec turn into "WATCHDOG=1" datagrams on the socket named by
 * NOTIFY_SOCKET, and how kicking a disabled watchdog dies on an assertion. The fixture clears
 * watchdog and event state and both environment variables before and after each test, and raises
 * the log mask to debug so debug lines can be checked. Each case resets both states again before
 * start(), so handlers registered by earlier cases do not stack up. NotifySocket, bound inside a
 * temporary root, collects whatever was sent.
 */
#include "nerisko/watchdog.h"
#include "meter/host.h"
#include "meter/sysio.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    // The zeroed sockaddr_un and the copy limit of sun_path less one keep the path terminated. A
    // failed socket or bind is only recorded, so the test goes on and later checks fail on their
    // own.
    explicit NotifySocket(const std::string &path) : path_(path) {
        // Non-blocking, so take() returns once the queue is empty instead of waiting for a
        // datagram.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "cannot bind " << path;
        }
    }
    // Unlinking the socket file lets a later test bind the same path again.
    ~NotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Every datagram received so far.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        char buf[256];
        ssize_t n;
        // On an empty queue recv fails with EAGAIN and ends the loop; a datagram longer than buf
        // is cut to 256 bytes.
        while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) {
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    std::string path_;
    int fd_ = -1;
};

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        watchdog_reset();
        event_cleanup();
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("NOTIFY_SOCKET");
        // The mask is saved here and restored in TearDown, so debug lines reach the log only
        // during the test.
        old_mask_ = setlogmask(LOG_UPTO(LOG_DEBUG));
    }
    void TearDown() override {
        setlogmask(old_mask_);
        watchdog_reset();
        event_cleanup();
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("NOTIFY_SOCKET");
    }
    void set_usec(const char *value) {
        if (value == nullptr) {
            ::unsetenv("WATCHDOG_USEC");
        } else {
            ::setenv("WATCHDOG_USEC", value, 1);
        }
    }
    // The start-up decision: register the kick only when enabled.
    void start() {
        watchdog_init();
        if (watchdog_get_enabled()) {
            event_register(kick_watchdog, EVENT_ONE_SECOND);
        }
    }
    // Builds a result whose set field carries the voltage-set slot and whose ts_begin carries the
    // timestamp, then fires every handler registered for EVENT_ONE_SECOND.
    void one_second(uint32_t slot, uint64_t ts) {
        data_set_t result{};
        result.set = slot;
        result.ts_begin = ts;
        event_data_t ev{nullptr, &result};
        event_exec(&ev, EVENT_ONE_SECOND);
    }
    meter::host::TempRoot root;
    int old_mask_ = 0;
};

// The interval is the timeout halved and truncated: "3999999" µs gives 1.999999 s and so 1 s,
// while "1999999" gives 0 and counts as invalid like "0", "-5" and "junk".
TEST_F(Watchdog, IntervalIsHalfTheTimeoutInWholeSeconds) {
    struct Case {
        const char *usec;  // nullptr: unset
        uint32_t interval;
        const char *line;
    } const cases[] = {
        {nullptr, 0, "No watchdog timeout configured"},
        {"0", 0, "Invalid watchdog timeout"},
        {"-5", 0, "Invalid watchdog timeout"},
        {"junk", 0, "Invalid watchdog timeout"},
        {"1999999", 0, "Invalid watchdog timeout"},
        {"2000000", 1, "Watchdog enabled with interval 1s"},
        {"3999999", 1, "Watchdog enabled with interval 1s"},
        {"20000000", 10, "Watchdog enabled with interval 10s"},
        {"180000000", 90, "Watchdog enabled with interval 90s"},
    };
    for (const Case &c : cases) {
        // Clearing the log each round makes log_has see only the line written by this case.
        watchdog_reset();
        meter::host::log_clear();
        set_usec(c.usec);
        watchdog_init();
        const std::string name = c.usec ? c.usec : "(unset)";
        EXPECT_EQ(watchdog_get_kick_interval_sec(), c.interval) << name;
        EXPECT_EQ(watchdog_get_enabled(), c.interval != 0) << name;
        EXPECT_TRUE(meter::host::log_has(c.line)) << name;
    }
}

TEST_F(Watchdog, KicksReachTheNotifySocketEveryInterval) {
    NotifySocket sock(root.path() + "/notify");
    ::setenv("NOTIFY_SOCKET", (root.path() + "/notify").c_str(), 1);
    struct Case {
        const char *usec;
        uint32_t interval;
    } const cases[] = {{"2000000", 1}, {"6000000", 3}, {"20000000", 10}};
    for (const Case &c : cases) {
        watchdog_reset();
        event_cleanup();
        set_usec(c.usec);
        start();
        ASSERT_EQ(watchdog_get_kick_interval_sec(), c.interval);
        std::vector<uint32_t> kicked_at;
        // In each second, slot 1 is delivered first and must send nothing, then slot 0 is
        // delivered. With an interval of 3 the kicks must fall at seconds 0, 3, 6, up to 24.
        for (uint32_t second = 0; second < 25; ++second) {
            one_second(1, second);  // the second voltage set never counts
            EXPECT_TRUE(sock.take().empty()) << c.usec << " second " << second;
            one_second(0, second);
            for (const std::string &msg : sock.take()) {
                EXPECT_EQ(msg, "WATCHDOG=1");
                kicked_at.push_back(second);
            }
        }
        std::vector<uint32_t> want;
        for (uint32_t s = 0; s < 25; s += c.interval) {
            want.push_back(s);
        }
        EXPECT_EQ(kicked_at, want) << c.usec;
    }
    // This line comes from the 20000000 case, whose second kick happens at ts 10.
    EXPECT_TRUE(meter::host::log_has(LOG_DEBUG, "kicking watchdog at ts=10, seconds=10"));
}

// Seconds go missing when the processing falls behind and windows are
// skipped: the results of slot 0 then come further apart than a second, and
// a kick every interval of results would come later than systemd's timeout
// while results still flow; systemd would then kill a measurement that runs,
// with the energy of the seconds not yet saved. Random spacings of the
// results (the monotonic clock moved on between them, none more than the
// timeout less the interval, less a second) and steps of the wall clock:
// consecutive kicks are never further apart than the timeout, and results of
// the second voltage set never kick. The seed is printed; WATCHDOG_SEED
// repeats a run.
TEST_F(Watchdog, KicksComeWithinTheTimeoutWhileResultsFlowLate) {
    NotifySocket sock(root.path() + "/notify");
    ::setenv("NOTIFY_SOCKET", (root.path() + "/notify").c_str(), 1);
    const char *given = std::getenv("WATCHDOG_SEED");
    // A given seed is parsed as decimal; without one a fresh seed is drawn and printed so a
    // failing run can be repeated.
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : static_cast<unsigned>(std::random_device{}());
    std::printf("WATCHDOG_SEED=%u\n", seed);
    SCOPED_TRACE("WATCHDOG_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const time_t wall = ::time(nullptr);
    for (const uint32_t interval : {2u, 5u, 10u, 90u}) {
        SCOPED_TRACE("interval " + std::to_string(interval));
        watchdog_reset();
        event_cleanup();
        set_usec(std::to_string(uint64_t{interval} * 2000000).c_str());
        start();
        ASSERT_EQ(watchdog_get_kick_interval_sec(), interval);
        // The timeout is twice the interval; for interval 5 it is 10 s in nanoseconds.
        const int64_t timeout_ns = int64_t{interval} * 2'000'000'000;
        int64_t last_kick = -1;
        int64_t widest = 0;
        for (uint32_t n = 0; n < 400; ++n) {
            // Between results the monotonic clock moves on by 0 to interval-1 whole seconds.
            meter::host::clock_advance(static_cast<time_t>(rng() % interval));
            if (rng() % 8 == 0) {
                // About one result in eight jumps the wall clock to within a million seconds
                // either side of its start, which must not change when kicks happen.
                meter::host::clock_set(wall + static_cast<time_t>(rng() % 2000001) - 1000000);
            }
            if (rng() % 4 == 0) {
                one_second(1, n);
                ASSERT_TRUE(sock.take().empty()) << "the second voltage set kicked at result " << n;
            }
            one_second(0, n);
            // Read after the slot-0 result. With no kick, the first result must already have
            // kicked and the time since the last kick must stay within the timeout.
            const int64_t now = sys_monotonic_ns();
            if (sock.take().empty()) {
                ASSERT_GE(last_kick, 0) << "the first result did not kick";
                ASSERT_LE(now - last_kick, timeout_ns) << "no kick for longer than the timeout at result " << n;
            } else {
                // The first kick has no predecessor and counts as a gap of 0.
                widest = std::max(widest, last_kick < 0 ? 0 : now - last_kick);
                last_kick = now;
            }
        }
        EXPECT_LE(widest, timeout_ns);
    }
    meter::host::clock_release();
}

TEST_F(Watchdog, NothingKicksWithoutATimeout) {
    NotifySocket sock(root.path() + "/notify");
    ::setenv("NOTIFY_SOCKET", (root.path() + "/notify").c_str(), 1);
    // Unset, zero and one second, whose half truncates to 0, all leave the watchdog disabled, so
    // start() registers no kick.
    for (const char *usec : {static_cast<const char *>(nullptr), "0", "1000000"}) {
        watchdog_reset();
        event_cleanup();
        set_usec(usec);
        start();
        for (uint32_t second = 0; second < 5; ++second) {
            one_second(0, second);
        }
        EXPECT_TRUE(sock.take().empty()) << (usec ? usec : "(unset)");
    }
}

TEST_F(Watchdog, KickingADisabledWatchdogStopsTheProgram) {
    data_set_t result{};
    event_data_t ev{nullptr, &result};
    // Both the event handler and the direct kick must abort with an assertion whose text names
    // watchdog_get_enabled().
    EXPECT_DEATH(kick_watchdog(&ev), "watchdog_get_enabled\\(\\)");
    EXPECT_DEATH(watchdog_kick(), "watchdog_get_enabled\\(\\)");
}

}  // namespace
