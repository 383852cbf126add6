// Demand, peak demand, the billing-cycle reset in the meter's time zone and
// the demand file, with the settings and requests from the velsard stand-in.

#include "nerisko/program.h"
#include "nerisko/load_slots.h"
#include "nerisko/stats.h"
#include "nerisko/tzfile.h"
#include "nerisko/writer.h"
#include "meter/sysio.h"
#include "temp_root.h"
#include "test_seed.h"
#include "test_bus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <random>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using velsard_testing::Control;
using velsard_testing::TestBus;
using namespace std::chrono_literals;

template <typename Pred>
bool wait_until(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Seconds since the epoch of a UTC date.
time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

uint32_t get_u32(const std::string &b, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

float get_float(const std::string &b, size_t offset) {
    float f = 0;
    std::memcpy(&f, b.data() + offset, 4);
    return f;
}

class Demand : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!TestBus::get().velsard_running()) {
            TestBus::get().start_velsard();
        }
    }
    void SetUp() override {
        setlogmask(LOG_UPTO(LOG_DEBUG));
        std::filesystem::create_directories(root.host("/data"));
        // The board's time-zone database, as far as the tests need it.
        std::filesystem::create_directories(root.host("/usr/share/zoneinfo/Europe"));
        std::filesystem::copy_file("/usr/share/zoneinfo/Europe/Berlin", root.host("/usr/share/zoneinfo/Europe/Berlin"));
        std::filesystem::create_directories(root.host("/usr/share/zoneinfo/America"));
        std::filesystem::copy_file("/usr/share/zoneinfo/America/New_York",
                                   root.host("/usr/share/zoneinfo/America/New_York"));
        ASSERT_EQ(arvent_init(handle_config_change, nullptr), 1);
        setlogmask(LOG_UPTO(LOG_DEBUG));
        meter::host::clock_set(utc(2026, 6, 15, 8, 0, 0));
        device(15, 1, 0);
        ASSERT_EQ(stats_update_config(), 1);
        stats_init();
    }
    void TearDown() override {
        arvent_cleanup();
        meter::host::clock_release();
    }
    void device(uint32_t window, uint32_t day, uint32_t seconds) {
        control.store("device_config", g_variant_new("(uuuuuuuuuuuuuuu)", 0u, 0u, 0u, window, 0u, day, seconds, 0u,
                                                      0u, 0u, 0u, 0u, 0u, 0u, 0u));
    }
    // One minute result of set s whose CT j of slot 2 has w = base * (j + 1).
    void minute(uint32_t s, float base) {
        static data_set_t r;
        std::memset(&r, 0, sizeof r);
        r.set = s;
        for (uint32_t j = 0; j < 3; ++j) {
            r.sets_i[2].i[j].w.value = base * static_cast<float>(j + 1);
        }
        event_data_t ev{nullptr, &r};
        stats_collect_demand(&ev);
    }
    // A start without demand files.
    void fresh_start() {
        std::filesystem::remove(root.host("/data/stats_set_0"));
        std::filesystem::remove(root.host("/data/stats_set_1"));
        stats_init();
    }
    meter::host::TempRoot root;
    Control control;
};

// A window of 15: fourteen minutes of 0, then the mean of fifteen; a window
// changed by the stand-in takes effect at the next minute with the minutes
// already held; windows below 1 are refused and above 60 not taken.
TEST_F(Demand, WindowAndItsChanges) {
    for (int n = 1; n <= 14; ++n) {
        minute(0, static_cast<float>(n));
        ASSERT_EQ(stats_get_demand(0, 2, 0), 0.0f) << "minute " << n;
    }
    minute(0, 15.0f);
    EXPECT_FLOAT_EQ(stats_get_demand(0, 2, 0), 8.0f);  // mean of 1..15
    EXPECT_FLOAT_EQ(stats_get_demand(0, 2, 2), 24.0f);
    EXPECT_FLOAT_EQ(stats_get_demand(0, 2, -1), 48.0f) << "the load is the sum of its CTs";
    EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, -1), 48.0f);
    EXPECT_EQ(stats_get_demand(1, 2, 0), 0.0f) << "the other set has no minutes";

    device(5, 1, 0);
    control.emit("NewDeviceConfig");
    ASSERT_TRUE(wait_until([] { return stats_get_window() == 5; }));
    minute(0, 1.0f);  // the window: 12, 13, 14, 15, 1
    EXPECT_FLOAT_EQ(stats_get_demand(0, 2, 0), 11.0f);
    EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, 0), 11.0f);
    minute(0, 0.0f);  // 13, 14, 15, 1, 0: the demand falls, the peak stays
    EXPECT_FLOAT_EQ(stats_get_demand(0, 2, 0), 8.6f);
    EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, 0), 11.0f);

    struct Case {
        int32_t value;
        int32_t in_force;
        bool refused_line;
    } const cases[] = {{0, 5, true}, {-3, 5, true}, {61, 5, false}, {60, 60, false}, {1, 1, false}};
    for (const Case &c : cases) {
        meter::host::log_clear();
        device(static_cast<uint32_t>(c.value), 1, 0);
        ASSERT_EQ(stats_update_config(), 1);
        EXPECT_EQ(stats_get_window(), c.in_force) << c.value;
        EXPECT_EQ(meter::host::log_count("Setting peak demand window to " + std::to_string(c.in_force) + " minutes"),
                  1u);
        if (c.refused_line) {
            EXPECT_TRUE(meter::host::log_has(LOG_ERR, "Invalid peak demand window " + std::to_string(c.value) +
                                                          ", keeping 5 minutes"));
        }
        minute(0, 2.0f);  // a window of 0 would divide by zero
        EXPECT_TRUE(std::isfinite(stats_get_demand(0, 2, 0)));
    }
}

// The next billing reset by day, time and zone.
TEST_F(Demand, NextResetTime) {
    struct Case {
        const char *name;
        time_t now;
        uint32_t day, seconds;
        const char *zone;  // content of /config/timezone; nullptr: no file
        time_t want;
        uint32_t day_in_force, time_in_force;
    } const cases[] = {
        {"on the 10th at 12:00:00 exactly", utc(2026, 6, 10, 12, 0, 0), 10, 43200, nullptr,
         utc(2026, 6, 10, 12, 0, 0), 10, 43200},
        {"one second later", utc(2026, 6, 10, 12, 0, 1), 10, 43200, nullptr, utc(2026, 7, 10, 12, 0, 0), 10, 43200},
        {"day 28 in December", utc(2026, 12, 29, 0, 0, 0), 28, 0, nullptr, utc(2027, 1, 28, 0, 0, 0), 28, 0},
        {"day 31 becomes 1", utc(2026, 6, 15, 0, 0, 0), 31, 0, nullptr, utc(2026, 7, 1, 0, 0, 0), 1, 0},
        {"a day past 24 hours becomes midnight", utc(2026, 6, 15, 0, 0, 0), 1, 86400, nullptr,
         utc(2026, 7, 1, 0, 0, 0), 1, 0},
        {"zone with a newline", utc(2026, 6, 15, 0, 0, 0), 1, 0, "Europe/Berlin\n", utc(2026, 6, 30, 22, 0, 0), 1,
         0},
        {"empty zone file", utc(2026, 6, 15, 0, 0, 0), 1, 0, "", utc(2026, 7, 1, 0, 0, 0), 1, 0},
        // Now in winter time, the reset in summer time: midnight of the
        // reset date in its own daylight saving.
        {"across daylight saving", utc(2026, 3, 20, 12, 0, 0), 1, 0, "Europe/Berlin", utc(2026, 3, 31, 22, 0, 0), 1,
         0},
        {"back to winter time", utc(2026, 10, 20, 12, 0, 0), 1, 3600, "Europe/Berlin", utc(2026, 11, 1, 0, 0, 0), 1,
         3600},
        // A zone written as a POSIX rule has no file: the C library converts it.
        {"POSIX rule", utc(2026, 3, 20, 12, 0, 0), 1, 0, "CET-1CEST,M3.5.0,M10.5.0/3\n", utc(2026, 3, 31, 22, 0, 0), 1,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root.host(STATS_TIMEZONE_PATH));
        if (c.zone != nullptr) {
            root.put(STATS_TIMEZONE_PATH, c.zone);
        }
        meter::host::clock_set(c.now);
        device(15, c.day, c.seconds);
        ASSERT_EQ(stats_update_config(), 1);
        EXPECT_EQ(stats_get_billing_day(), c.day_in_force);
        EXPECT_EQ(stats_get_billing_time(), c.time_in_force);
        time_t t = 0;
        ASSERT_EQ(stats_next_reset(c.day_in_force, c.time_in_force, &t), 1);
        EXPECT_EQ(t, c.want) << "got " << t;
        EXPECT_EQ(getenv("TZ"), nullptr) << "the environment is as it was";
    }
}

// At the billing time the next minute resets the peaks of both sets; a
// changed time-zone file moves the billing time at the next minute.
TEST_F(Demand, BillingResetAndZoneChange) {
    device(1, 10, 43200);
    meter::host::clock_set(utc(2026, 6, 10, 11, 59, 0));
    ASSERT_EQ(stats_update_config(), 1);
    minute(0, 100.0f);
    minute(1, 50.0f);
    ASSERT_FLOAT_EQ(stats_get_peak_demand(0, 2, 0), 100.0f);
    meter::host::clock_set(utc(2026, 6, 10, 12, 0, 0));
    minute(0, 10.0f);
    EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, 0), 10.0f) << "reset, then this minute's demand";
    EXPECT_EQ(stats_get_peak_demand(1, 2, 0), 0.0f) << "both sets";
    time_t t = 0;
    ASSERT_TRUE(stats_get_reset_time(&t));
    EXPECT_EQ(t, utc(2026, 7, 10, 12, 0, 0));
    meter::host::clock_set(utc(2026, 6, 10, 12, 1, 0));
    minute(0, 5.0f);
    EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, 0), 10.0f) << "one reset per billing time";

    root.put(STATS_TIMEZONE_PATH, "Europe/Berlin");
    minute(0, 10.0f);
    ASSERT_TRUE(stats_get_reset_time(&t));
    EXPECT_EQ(t, utc(2026, 7, 10, 10, 0, 0)) << "12:00 of Berlin's summer time";
    std::filesystem::remove(root.host(STATS_TIMEZONE_PATH));
    minute(0, 10.0f);
    ASSERT_TRUE(stats_get_reset_time(&t));
    EXPECT_EQ(t, utc(2026, 7, 10, 12, 0, 0)) << "back to UTC once the file is gone";
}

// The wall clock set while the meter runs (by the station, TQR or the
// network's time): the next reset is computed again from the new time. A
// step back never resets and the instant it passed back over comes again; a
// step forward over the instant that begins the new time's cycle resets
// once, there; a lost clock set forward fires no instant of its own time.
// The minutes after the step come as time passes.
TEST_F(Demand, ClockStepsAcrossABillingInstant) {
    struct Case {
        const char *name;
        time_t from, to;
        std::vector<time_t> resets;  // the clock's reading at each minute that reset
        time_t next;
    } const cases[] = {
        {"set back a month", utc(2026, 12, 31, 23, 0, 0), utc(2026, 11, 30, 23, 0, 0), {utc(2026, 12, 1, 0, 0, 0)},
         utc(2027, 1, 1, 0, 0, 0)},
        {"lost clock set", utc(2000, 1, 1, 0, 0, 0), utc(2026, 6, 15, 8, 0, 0), {}, utc(2026, 7, 1, 0, 0, 0)},
        {"set forward over the instant", utc(2026, 5, 31, 23, 58, 0), utc(2026, 6, 1, 0, 5, 0),
         {utc(2026, 6, 1, 0, 5, 0)}, utc(2026, 7, 1, 0, 0, 0)},
        {"set forward within the cycle", utc(2026, 6, 10, 8, 0, 0), utc(2026, 6, 20, 8, 0, 0), {},
         utc(2026, 7, 1, 0, 0, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        meter::host::clock_set(c.from);
        device(1, 1, 0);
        ASSERT_EQ(stats_update_config(), 1);
        minute(0, 100.0f);
        ASSERT_FLOAT_EQ(stats_get_peak_demand(0, 2, 0), 100.0f);
        meter::host::clock_set(c.to);
        std::vector<time_t> resets;
        for (int m = 0; m <= 90; ++m) {
            if (m > 0) {
                meter::host::clock_advance(60);
            }
            const size_t before = meter::host::log_count("Resetting peak demand");
            minute(0, 10.0f);
            if (meter::host::log_count("Resetting peak demand") > before) {
                resets.push_back(c.to + 60 * m);
            }
        }
        EXPECT_EQ(resets, c.resets);
        EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, 0), c.resets.empty() ? 100.0f : 10.0f);
        time_t t = 0;
        ASSERT_TRUE(stats_get_reset_time(&t));
        EXPECT_EQ(t, c.next) << "got " << t;
    }
}

// A billing time that a change of the clock repeats is its first
// occurrence; one that it skips is the instant the clock jumps to. Computed
// at every minute around the change, the next reset is never before now and
// the last never after it.
struct ChangeDay {
    const char *name;
    const char *zone;
    uint32_t day, seconds;
    time_t instant;  // the billing instant of that day
    time_t change;   // when the clock changes
    time_t after;    // the billing instant of the next month
};
const ChangeDay kChangeDays[] = {
    {"Berlin, 02:30 repeated", "Europe/Berlin", 25, 9000, utc(2026, 10, 25, 0, 30, 0),
     utc(2026, 10, 25, 1, 0, 0), utc(2026, 11, 25, 1, 30, 0)},
    {"Berlin, 02:30 skipped", "Europe/Berlin", 28, 9000, utc(2027, 3, 28, 1, 0, 0), utc(2027, 3, 28, 1, 0, 0),
     utc(2027, 4, 28, 0, 30, 0)},
    {"New York, 01:30 repeated", "America/New_York", 1, 5400, utc(2026, 11, 1, 5, 30, 0),
     utc(2026, 11, 1, 6, 0, 0), utc(2026, 12, 1, 6, 30, 0)},
    {"New York, 02:30 skipped", "America/New_York", 8, 9000, utc(2026, 3, 8, 7, 0, 0),
     utc(2026, 3, 8, 7, 0, 0), utc(2026, 4, 8, 6, 30, 0)},
};

TEST_F(Demand, BillingInstantsOnChangeDays) {
    for (const ChangeDay &c : kChangeDays) {
        SCOPED_TRACE(c.name);
        root.put(STATS_TIMEZONE_PATH, c.zone);
        for (time_t now = c.change - 3 * 3600; now <= c.change + 3 * 3600; now += 60) {
            meter::host::clock_set(now);
            time_t next = 0;
            time_t last = 0;
            ASSERT_EQ(stats_next_reset(c.day, c.seconds, &next), 1);
            ASSERT_EQ(stats_last_reset(c.day, c.seconds, &last), 1);
            EXPECT_EQ(next, now <= c.instant ? c.instant : c.after) << "at " << now;
            EXPECT_TRUE(last <= now && (now < c.instant || last == c.instant))
                << "at " << now << ": " << last;
        }
    }
}

// Whatever recomputes the next reset at whatever minute around a change of
// the clock (new settings, a new zone file, a restart, a set clock), the
// peaks reset once per cycle, at the first minute at or after the instant,
// and the next reset is never before now.
TEST_F(Demand, OneResetPerCycleWhateverRecomputesWhen) {
    enum Kind { kSettings, kZone, kRestart, kClockSet };
    const char *const kind_names[] = {"new settings", "new zone file", "restart", "clock set 10 s on"};
    // The demand file's writes wait in the writer (each would sync the
    // host's disk); a restart lets the newest one through.
    writer_start();
    writer_hold(true);
    for (const ChangeDay &c : kChangeDays) {
        root.put(STATS_TIMEZONE_PATH, c.zone);
        device(1, c.day, c.seconds);
        ASSERT_EQ(stats_update_config(), 1);
        for (int kind = kSettings; kind <= kClockSet; ++kind) {
            for (time_t at = c.change - 3600; at <= c.change + 3600; at += 60) {
                SCOPED_TRACE(std::string(c.name) + ", " + kind_names[kind] + " at " + std::to_string(at));
                const time_t start = at - 300;
                std::filesystem::remove(root.host("/data/stats_set_0"));
                std::filesystem::remove(root.host("/data/stats_set_1"));
                meter::host::clock_set(start);
                stats_init();
                meter::host::log_clear();
                std::vector<time_t> resets;
                const time_t end = std::max(at, c.instant) + 90 * 60;
                for (time_t t = start; t <= end; t += 60) {
                    if (t > start) {
                        meter::host::clock_advance(60);
                    }
                    const size_t before = meter::host::log_count("Resetting peak demand");
                    if (t == at) {
                        switch (kind) {
                            case kSettings:
                                ASSERT_EQ(stats_update_config(), 1);
                                break;
                            case kZone: {
                                const auto mtime =
                                    std::filesystem::last_write_time(root.host(STATS_TIMEZONE_PATH));
                                std::filesystem::last_write_time(root.host(STATS_TIMEZONE_PATH), mtime + 1s);
                                break;
                            }
                            case kRestart:
                                writer_hold(false);
                                writer_flush();
                                writer_hold(true);
                                std::filesystem::last_write_time(
                                    root.host("/data/stats_set_0"),
                                    std::chrono::file_clock::from_sys(
                                        std::chrono::system_clock::from_time_t(t - 60)));
                                stats_init();
                                break;
                            case kClockSet:
                                meter::host::clock_set(t + 10);
                                break;
                        }
                    }
                    const time_t now = sys_time();
                    minute(0, now < c.instant ? 100.0f : 1.0f);
                    if (meter::host::log_count("Resetting peak demand") > before) {
                        resets.push_back(now);
                    }
                    time_t next = 0;
                    ASSERT_TRUE(stats_get_reset_time(&next));
                    ASSERT_GE(next, now) << "the next reset in the past";
                }
                if (start < c.instant) {
                    ASSERT_EQ(resets.size(), 1u);
                    EXPECT_GE(resets[0], c.instant);
                    EXPECT_LT(resets[0], c.instant + 60 + 10);
                    EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, -1), 6.0f) << "the old cycle's peak is gone";
                } else {
                    EXPECT_TRUE(resets.empty());
                }
            }
        }
    }
    writer_hold(false);
    writer_stop();
}

// The stand-in's request resets every peak; the demands stay.
TEST_F(Demand, PeakResetFromTheStandIn) {
    device(1, 1, 0);
    ASSERT_EQ(stats_update_config(), 1);
    minute(0, 40.0f);
    minute(1, 30.0f);
    control.emit("RequestPeakDemandReset");
    ASSERT_TRUE(wait_until([] { return stats_get_peak_demand(0, 2, 0) == 0.0f; }));
    EXPECT_EQ(stats_get_peak_demand(1, 2, -1), 0.0f);
    EXPECT_FLOAT_EQ(stats_get_demand(0, 2, 0), 40.0f);
    EXPECT_TRUE(meter::host::log_has("Resetting peak demand"));
}

// The file holds the peaks at their offsets and no demands; after a restart
// the peaks go on and the demands start again from 0. A file written before
// a billing time that passed while the meter was off starts without peaks.
TEST_F(Demand, FileKeepsPeaksAcrossRestarts) {
    device(1, 1, 0);
    ASSERT_EQ(stats_update_config(), 1);
    minute(1, 7.0f);
    const std::string f = root.get("/data/stats_set_1");
    ASSERT_EQ(f.size(), 1540u);
    EXPECT_FLOAT_EQ(get_float(f, 4 + 32 * 2), 42.0f) << "load peak";
    EXPECT_EQ(get_float(f, 8 + 32 * 2), 0.0f) << "no demand";
    for (uint32_t j = 0; j < 3; ++j) {
        EXPECT_FLOAT_EQ(get_float(f, 12 + 32 * 2 + 8 * j), 7.0f * (j + 1));
        EXPECT_EQ(get_float(f, 16 + 32 * 2 + 8 * j), 0.0f);
    }
    stats_init();
    EXPECT_FLOAT_EQ(stats_get_peak_demand(1, 2, -1), 42.0f);
    EXPECT_EQ(stats_get_demand(1, 2, -1), 0.0f);

    EXPECT_EQ(get_u32(f, 0), static_cast<uint32_t>(utc(2026, 6, 15, 8, 0, 0))) << "the peaks' reading";

    // Off across the first of July: the peaks were checked last in June,
    // whatever time the file system gives the file.
    std::filesystem::last_write_time(root.host("/data/stats_set_1"),
                                     std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(
                                         utc(2026, 7, 2, 0, 0, 0))));
    meter::host::clock_set(utc(2026, 7, 2, 0, 0, 0));
    ASSERT_EQ(stats_update_config(), 1);
    stats_init();
    EXPECT_EQ(stats_get_peak_demand(1, 2, -1), 0.0f);
    EXPECT_EQ(get_u32(root.get("/data/stats_set_1"), 0), static_cast<uint32_t>(utc(2026, 7, 2, 0, 0, 0)))
        << "the reset is kept at once";
    meter::host::clock_set(utc(2026, 6, 15, 8, 0, 0));
    ASSERT_EQ(stats_update_config(), 1);
    // July's file would show that these peaks' cycle has ended.
    std::filesystem::remove(root.host("/data/stats_set_1"));

    // A file that is not whole, holds no numbers or holds demands (a file
    // this program did not write) is not taken.
    std::string named = f;  // its load demand fields name the loads
    std::string earlier = f;
    for (size_t l = 0; l < 48; ++l) {
        const uint32_t word = slot_name_word(l < 5 ? static_cast<int32_t>(l + 10) : SLOT_EMPTY);
        std::memcpy(named.data() + 8 + 32 * l, &word, 4);
        std::memset(earlier.data() + 8 + 32 * l, 0, 4);
    }
    std::memset(earlier.data(), 0, 4);  // no reading either
    std::string no_reading = named;     // a first word before any known time
    const uint32_t seven = 7;
    std::memcpy(no_reading.data(), &seven, 4);
    std::string random = f;
    std::srand(53);
    for (size_t k = 4; k + 4 <= random.size(); k += 4) {
        const float v = static_cast<float>(std::rand() % 100000) / 3.0f;
        std::memcpy(random.data() + k, &v, 4);
    }
    std::string ct_demand = earlier;
    const float w = 5.0f;
    std::memcpy(ct_demand.data() + 16 + 32 * 3 + 8, &w, 4);
    std::string half_named = named;
    std::memset(half_named.data() + 8 + 32 * 47, 0, 4);
    struct Case {
        const char *name;
        std::string bytes;
        const char *line;  // nullptr: taken
    } const cases[] = {
        {"whole, named loads", named, nullptr},
        {"an earlier build's", earlier, nullptr},
        {"a first word that is no reading", no_reading, nullptr},
        {"cut short", f.substr(0, 1000), "failed load to demand values"},
        {"random numbers", random,
         "Demand file /data/stats_set_0 holds demands where none are kept: refused"},
        {"a CT's demand", ct_demand,
         "Demand file /data/stats_set_0 holds demands where none are kept: refused"},
        {"names and zeros", half_named,
         "Demand file /data/stats_set_0 holds demands where none are kept: refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        meter::host::log_clear();
        root.put("/data/stats_set_0", c.bytes);
        stats_init();
        if (c.line == nullptr) {
            EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, -1), 42.0f);
        } else {
            EXPECT_TRUE(meter::host::log_has(LOG_ERR, c.line));
            EXPECT_EQ(stats_get_peak_demand(0, 2, -1), 0.0f);
        }
    }
}

// Random runs of minutes, gaps, new settings, touched zone files, restarts
// and clocks set a little on, over months of two zones with billing times
// that change days repeat or skip: a minute or a restart resets the peaks
// exactly when the last billing instant moved since the last one, and the
// next reset is never before now. METER_SEED=n repeats a run.
TEST_F(Demand, RandomRunsResetOncePerInstant) {
    const char *env = std::getenv("METER_SEED");
    const unsigned seed =
        env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
    std::printf("METER_SEED=%u\n", seed);
    SCOPED_TRACE("METER_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    writer_start();
    writer_hold(true);
    struct Setting {
        const char *zone;
        uint32_t day, seconds;
    } const settings[] = {{"Europe/Berlin", 25, 9000},
                          {"Europe/Berlin", 28, 9000},
                          {"America/New_York", 1, 5400},
                          {"America/New_York", 8, 9000},
                          {"Europe/Berlin", 1, 0}};
    for (int run = 0; run < 4; ++run) {
        const Setting &set = settings[rng() % std::size(settings)];
        SCOPED_TRACE(std::string(set.zone) + " day " + std::to_string(set.day) + " at " +
                     std::to_string(set.seconds));
        root.put(STATS_TIMEZONE_PATH, set.zone);
        // A demand file from a later time would be a clock lost at start.
        std::filesystem::remove(root.host("/data/stats_set_0"));
        time_t now = utc(2026, 1, 1, 0, 0, 0) + static_cast<time_t>(rng() % (365 * 86400));
        meter::host::clock_set(now);
        device(1, set.day, set.seconds);
        ASSERT_EQ(stats_update_config(), 1);
        stats_init();
        time_t seen = 0;  // the last instant at the last minute or restart
        ASSERT_EQ(stats_last_reset(set.day, set.seconds, &seen), 1);
        for (int event = 0; event < 3000; ++event) {
            const unsigned kind = rng() % 100;
            meter::host::log_clear();
            const size_t before = meter::host::log_count("Resetting peak demand");
            bool checked = false;
            if (kind < 70) {
                // Minutes, or a gap of up to a day and a half before one.
                const time_t gap = rng() % 4 == 0 ? 60 + static_cast<time_t>(rng() % 129600) : 60;
                meter::host::clock_advance(gap);
                minute(0, 1.0f);
                checked = true;
            } else if (kind < 78) {
                ASSERT_EQ(stats_update_config(), 1);
            } else if (kind < 86) {
                const auto mtime = std::filesystem::last_write_time(root.host(STATS_TIMEZONE_PATH));
                std::filesystem::last_write_time(root.host(STATS_TIMEZONE_PATH), mtime + 1s);
            } else if (kind < 93) {
                writer_hold(false);
                writer_flush();
                writer_hold(true);
                if (std::filesystem::exists(root.host("/data/stats_set_0"))) {
                    std::filesystem::last_write_time(root.host("/data/stats_set_0"),
                                                     std::chrono::file_clock::from_sys(
                                                         std::chrono::system_clock::from_time_t(sys_time())));
                }
                meter::host::clock_advance(30);
                ASSERT_EQ(stats_update_config(), 1);
                stats_init();
                checked = true;
            } else {
                meter::host::clock_set(sys_time() + 6 + static_cast<time_t>(rng() % 45));
            }
            now = sys_time();
            const bool reset = meter::host::log_count("Resetting peak demand") > before;
            if (checked) {
                time_t last = 0;
                ASSERT_EQ(stats_last_reset(set.day, set.seconds, &last), 1);
                ASSERT_EQ(reset, last != seen)
                    << "event " << event << " at " << now << ": last instant " << last << ", before " << seen;
                seen = last;
            } else {
                ASSERT_FALSE(reset) << "event " << event << " at " << now;
            }
            time_t next = 0;
            ASSERT_TRUE(stats_get_reset_time(&next));
            ASSERT_GE(next, now) << "event " << event;
        }
    }
    writer_hold(false);
    writer_stop();
}

// A meter off across a billing instant that starts with a lost clock keeps
// its peaks while the clock is lost; once the clock is set, they reset once
// when the demand file's time lies before the last instant, as the same
// start with a right clock does.
TEST_F(Demand, LostClockAtStartThenSet) {
    struct Case {
        const char *name;
        time_t set_to;
        bool reset;
    } const cases[] = {
        {"set within the file's cycle", utc(2026, 10, 29, 9, 0, 0), false},
        {"set past the next instant", utc(2026, 11, 3, 9, 0, 0), true},
        {"set past two instants", utc(2026, 12, 5, 9, 0, 0), true},
    };
    device(1, 1, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        meter::host::clock_set(utc(2026, 10, 28, 12, 0, 0));
        ASSERT_EQ(stats_update_config(), 1);
        stats_init();
        minute(0, 100.0f);
        std::filesystem::last_write_time(
            root.host("/data/stats_set_0"),
            std::chrono::file_clock::from_sys(
                std::chrono::system_clock::from_time_t(utc(2026, 10, 28, 12, 0, 0))));
        meter::host::clock_set(utc(2000, 1, 1, 0, 0, 0));
        ASSERT_EQ(stats_update_config(), 1);
        stats_init();
        ASSERT_FLOAT_EQ(stats_get_peak_demand(0, 2, -1), 600.0f);
        meter::host::log_clear();
        for (int m = 0; m < 10; ++m) {
            meter::host::clock_advance(60);
            minute(0, 1.0f);
        }
        meter::host::clock_set(c.set_to);
        for (int m = 0; m < 10; ++m) {
            meter::host::clock_advance(60);
            minute(0, 1.0f);
        }
        EXPECT_EQ(meter::host::log_count("Resetting peak demand"), c.reset ? 1u : 0u);
        EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, -1), c.reset ? 6.0f : 600.0f);
        time_t next = 0;
        ASSERT_TRUE(stats_get_reset_time(&next));
        EXPECT_GT(next, sys_time());
    }
}

// Sets the demand files' times as the board's kernel stamps them: with
// whatever the clock says, lost or ahead.
void stamp_demand_files(const meter::host::TempRoot &root, time_t t) {
    for (const char *f : {"/data/stats_set_0", "/data/stats_set_1"}) {
        if (std::filesystem::exists(root.host(f))) {
            std::filesystem::last_write_time(
                root.host(f), std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t)));
        }
    }
}

// The peaks' cycle is kept with them, whatever the clock did while the
// meter was off and whatever times the files carry: a clock that ran ahead
// and was put right while the meter was off resets at the instants that
// come; restarts while the clock is lost (each rewriting the files every
// minute, stamped with the lost time) keep the reset owed until the clock
// is set, then make it once.
TEST_F(Demand, CycleKeptThroughClocksPutRightAndRestartsWhileLost) {
    const time_t lost = utc(2000, 1, 1, 0, 0, 0);
    struct Case {
        const char *name;
        time_t written;        // the clock when the peaks were taken
        int lost_starts;       // starts with the clock lost, then set to `then`
        time_t then;           // the clock at the next start (0 lost starts) or as set
        time_t until;          // minutes every 6 hours from `then` to here
        std::vector<time_t> resets;
        time_t lost_at = 0;  // what a lost clock reads at start; 0: 2000-01-01
    } const cases[] = {
        {"ran ahead, put right while off", utc(2027, 3, 10, 12, 0, 0), 0, utc(2026, 10, 28, 12, 0, 0),
         utc(2026, 12, 1, 1, 0, 0), {utc(2026, 11, 1, 0, 0, 0), utc(2026, 12, 1, 0, 0, 0)}},
        {"off across an instant", utc(2026, 10, 28, 12, 0, 0), 0, utc(2026, 11, 3, 9, 0, 0),
         utc(2026, 11, 4, 9, 0, 0), {utc(2026, 11, 3, 9, 0, 0)}},
        {"lost at start, set past the instant", utc(2026, 10, 28, 12, 0, 0), 1, utc(2026, 11, 3, 9, 0, 0),
         utc(2026, 11, 4, 9, 0, 0), {utc(2026, 11, 3, 9, 0, 0)}},
        {"one restart while lost, set past the instant", utc(2026, 10, 28, 12, 0, 0), 2,
         utc(2026, 11, 3, 9, 0, 0), utc(2026, 11, 4, 9, 0, 0), {utc(2026, 11, 3, 9, 0, 0)}},
        {"two restarts while lost, set past the instant", utc(2026, 10, 28, 12, 0, 0), 3,
         utc(2026, 11, 3, 9, 0, 0), utc(2026, 11, 4, 9, 0, 0), {utc(2026, 11, 3, 9, 0, 0)}},
        {"one restart while lost, set past two instants", utc(2026, 10, 28, 12, 0, 0), 2,
         utc(2026, 12, 5, 9, 0, 0), utc(2026, 12, 6, 9, 0, 0), {utc(2026, 12, 5, 9, 0, 0)}},
        {"two restarts while lost, set within the cycle", utc(2026, 10, 28, 12, 0, 0), 3,
         utc(2026, 10, 29, 9, 0, 0), utc(2026, 10, 31, 23, 30, 0), {}},
        {"ran ahead, lost at start, set right", utc(2027, 3, 10, 12, 0, 0), 1, utc(2026, 10, 28, 12, 0, 0),
         utc(2026, 11, 1, 1, 0, 0), {utc(2026, 11, 1, 0, 0, 0)}},
        // A clock lost to a time it cannot tell from a real one is a clock
        // set back: set right, it resets once, on the safe side, whether or
        // not an instant passed.
        {"lost to 2021, set within the cycle", utc(2026, 10, 28, 12, 0, 0), 1, utc(2026, 10, 29, 9, 0, 0),
         utc(2026, 10, 31, 23, 30, 0), {utc(2026, 10, 29, 9, 0, 0)}, utc(2021, 1, 1, 0, 0, 0)},
    };
    device(1, 1, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        meter::host::clock_set(c.written);
        ASSERT_EQ(stats_update_config(), 1);
        fresh_start();
        minute(0, 100.0f);
        minute(1, 50.0f);
        stamp_demand_files(root, c.written);
        meter::host::log_clear();
        for (int start = 0; start < c.lost_starts; ++start) {
            meter::host::clock_set((c.lost_at != 0 ? c.lost_at : lost) + 3600 * start);
            ASSERT_EQ(stats_update_config(), 1);
            stats_init();
            for (int m = 0; m < 10; ++m) {
                meter::host::clock_advance(60);
                minute(0, 1.0f);
                minute(1, 1.0f);
            }
            stamp_demand_files(root, sys_time());
            EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, -1), 600.0f) << "start " << start;
            EXPECT_FLOAT_EQ(stats_get_peak_demand(1, 2, -1), 300.0f) << "start " << start;
        }
        EXPECT_EQ(meter::host::log_count("Resetting peak demand"), 0u) << "none while the clock is lost";
        meter::host::clock_set(c.then);
        if (c.lost_starts == 0) {
            ASSERT_EQ(stats_update_config(), 1);
            stats_init();
        }
        std::vector<time_t> resets;
        bool first = true;
        for (time_t t = c.then; t <= c.until; t += 21600) {
            if (t > c.then) {
                meter::host::clock_advance(21600);
            }
            const size_t before = meter::host::log_count("Resetting peak demand");
            minute(0, 1.0f);
            if (meter::host::log_count("Resetting peak demand") > before || (first && before > 0)) {
                resets.push_back(t);
            }
            first = false;
        }
        EXPECT_EQ(resets, c.resets);
        EXPECT_EQ(meter::host::log_count("Resetting peak demand"), c.resets.size());
        EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, -1), c.resets.empty() ? 600.0f : 6.0f);
        EXPECT_FLOAT_EQ(stats_get_peak_demand(1, 2, -1), c.resets.empty() ? 300.0f : 0.0f);
    }
}

// Past February 2106 the demand file's first word stays at its last second
// (a wrapped one would read as 1970, no known time, and drop the reset owed):
// a start past the first billing instant after it resets once, the minutes
// after it do not again until the next instant, and a start within that
// second's cycle keeps the peaks; with the clock lost at the start, the
// reset is made once it is set.
TEST_F(Demand, FirstWordPast2106) {
    constexpr uint32_t kLast = 0xFFFFFFFFu;  // 2106-02-07 06:28:15
    struct Case {
        const char *name;
        const char *zone;  // nullptr: UTC
        time_t written;    // the clock when the peaks were taken
        bool lost_start;   // a start with the clock lost, then the clock set to `then`
        time_t then;       // the clock at the start, or as set
        time_t until;      // minutes every 6 hours from `then` to here
        std::vector<time_t> resets;
    } const cases[] = {
        {"off across an instant", nullptr, utc(2106, 2, 20, 12, 0, 0), false, utc(2106, 3, 5, 9, 0, 0),
         utc(2106, 4, 1, 9, 0, 0), {utc(2106, 3, 5, 9, 0, 0), utc(2106, 4, 1, 3, 0, 0)}},
        // April's midnight in summer time, 22:00 UTC: a minute then resets.
        {"off across an instant, Berlin", "Europe/Berlin", utc(2106, 2, 20, 12, 0, 0), false,
         utc(2106, 3, 5, 10, 0, 0), utc(2106, 4, 1, 10, 0, 0),
         {utc(2106, 3, 5, 10, 0, 0), utc(2106, 3, 31, 22, 0, 0)}},
        {"started within the cycle", nullptr, utc(2106, 2, 20, 12, 0, 0), false, utc(2106, 2, 25, 9, 0, 0),
         utc(2106, 2, 28, 21, 0, 0), {}},
        {"taken before the word's end, off across it and an instant", nullptr, utc(2106, 2, 7, 6, 0, 0),
         false, utc(2106, 3, 5, 9, 0, 0), utc(2106, 3, 6, 9, 0, 0), {utc(2106, 3, 5, 9, 0, 0)}},
        {"lost at start, set past the instant", nullptr, utc(2106, 2, 20, 12, 0, 0), true,
         utc(2106, 3, 5, 9, 0, 0), utc(2106, 3, 6, 9, 0, 0), {utc(2106, 3, 5, 9, 0, 0)}},
        {"lost at start, set within the cycle", nullptr, utc(2106, 2, 20, 12, 0, 0), true,
         utc(2106, 2, 25, 9, 0, 0), utc(2106, 2, 28, 21, 0, 0), {}},
        // Past the first instant after the word's end every reading is that
        // word: a start cannot tell whether an instant passed since, and
        // resets on the safe side, as with a clock lost to a plausible time.
        {"taken past the first instant after the word's end", nullptr, utc(2106, 3, 10, 12, 0, 0), false,
         utc(2106, 3, 20, 9, 0, 0), utc(2106, 3, 21, 9, 0, 0), {utc(2106, 3, 20, 9, 0, 0)}},
    };
    device(1, 1, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root.host(STATS_TIMEZONE_PATH));
        if (c.zone != nullptr) {
            root.put(STATS_TIMEZONE_PATH, c.zone);
        }
        meter::host::clock_set(c.written);
        ASSERT_EQ(stats_update_config(), 1);
        fresh_start();
        minute(0, 100.0f);
        minute(1, 50.0f);
        const uint32_t word = c.written >= kLast ? kLast : static_cast<uint32_t>(c.written);
        EXPECT_EQ(get_u32(root.get("/data/stats_set_0"), 0), word);
        meter::host::log_clear();
        if (c.lost_start) {
            meter::host::clock_set(utc(2000, 1, 1, 0, 0, 0));
            ASSERT_EQ(stats_update_config(), 1);
            stats_init();
            ASSERT_FLOAT_EQ(stats_get_peak_demand(0, 2, -1), 600.0f);
            meter::host::clock_set(c.then);
        } else {
            meter::host::clock_set(c.then);
            ASSERT_EQ(stats_update_config(), 1);
            stats_init();
        }
        std::vector<time_t> resets;
        const size_t at_start = meter::host::log_count("Resetting peak demand");
        if (at_start > 0) {
            resets.push_back(c.then);
        }
        for (time_t t = c.then; t <= c.until; t += 21600) {
            meter::host::clock_set(t);
            const size_t before = meter::host::log_count("Resetting peak demand");
            minute(0, 1.0f);
            if (meter::host::log_count("Resetting peak demand") > before) {
                resets.push_back(t);
            }
            time_t next = 0;
            ASSERT_TRUE(stats_get_reset_time(&next));
            ASSERT_GE(next, t);
        }
        EXPECT_EQ(resets, c.resets);
        EXPECT_EQ(meter::host::log_count("Resetting peak demand"), c.resets.size());
        EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, -1), c.resets.empty() ? 600.0f : 6.0f);
        EXPECT_FLOAT_EQ(stats_get_peak_demand(1, 2, -1), c.resets.empty() ? 300.0f : 0.0f);
        EXPECT_EQ(get_u32(root.get("/data/stats_set_0"), 0), kLast);
    }
}

// Random runs of minutes of either set or both, clean stops and kills (the
// writes of the last step lost, or some of them), time off, clocks set while
// running and while stopped (forward and back, within a cycle and across one
// or several instants), starts with a lost clock (2000), and changes of the
// zone, billing day and billing time. The clock's readings, while it is
// known, are the meter's time: a billing instant lies between two known
// readings when the last instant at or before the later one comes after the
// earlier one, and such a step is one reset, however many instants it spans
// (several passed while off or lost are one: nothing was billed between
// them); a reading of a lost clock is none. After each step the count of
// resets is that, and every peak read is one of a minute of the current
// cycle, or 0. A kill takes back what it lost: the cycle the files keep.
// METER_SEED=n repeats a run.
TEST_F(Demand, RandomStartsKillsAndClocksResetOncePerCycle) {
    const char *env = std::getenv("METER_SEED");
    const unsigned seed =
        env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
    std::printf("METER_SEED=%u\n", seed);
    SCOPED_TRACE("METER_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    // Starts that cannot read the zone draw from a stream of their own: a
    // seed keeps the steps it drew before.
    std::mt19937 zone_rng(seed ^ 0x7a6f6e65u);
    const time_t lost_base = utc(2000, 1, 1, 0, 0, 0);
    const char *const zones[] = {nullptr, "Europe/Berlin", "America/New_York"};
    const uint32_t days[] = {1, 10, 25, 28};
    const uint32_t times[] = {0, 5400, 9000, 43200, 86399};
    writer_start();
    writer_hold(true);
    auto zone_stamp = std::filesystem::file_time_type::clock::now();
    for (int run = 0; run < 4 && !HasFailure(); ++run) {
        uint32_t day = days[pick(4)];
        uint32_t seconds = times[pick(5)];
        device(1, day, seconds);
        std::filesystem::remove(root.host(STATS_TIMEZONE_PATH));
        if (const char *z = zones[pick(3)]) {
            root.put(STATS_TIMEZONE_PATH, z);
        }
        // True time; the clock reads true time + offset, or a lost time.
        time_t truth = utc(2026, 1, 1, 0, 0, 0) + static_cast<time_t>(pick(365 * 86400));
        time_t offset = 0;
        bool lost = false;
        time_t lost_reading = 0;
        auto reading = [&] { return lost ? lost_reading : truth + offset; };
        meter::host::clock_set(reading());
        writer_hold(false);
        writer_flush();
        writer_hold(true);
        std::filesystem::remove(root.host("/data/stats_set_0"));
        std::filesystem::remove(root.host("/data/stats_set_1"));
        ASSERT_EQ(stats_update_config(), 1);
        stats_init();

        // The cycle as the known readings give it: its count, the last known
        // reading, and the count each fed peak was taken in.
        int epoch = 0;
        time_t last_known = reading();
        std::map<float, int> epoch_of;
        // The files as last written: each one's reading word and the count
        // of the cycle it was written in.
        std::string disk[2];
        int disk_epoch[2] = {0, 0};
        auto file_of = [&](uint32_t s) {
            const std::string f = "/data/stats_set_" + std::to_string(s);
            return std::filesystem::exists(root.host(f)) ? root.get(f) : std::string();
        };
        auto log_tail = [] {
            std::string t;
            const auto lines = meter::host::log_lines();
            for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) {
                t += lines[i].text + "\n";
            }
            return t;
        };
        auto word_of = [](const std::string &f) {
            uint32_t at = 0;
            if (f.size() >= 4) {
                std::memcpy(&at, f.data(), 4);
            }
            return at;
        };
        auto note_files = [&] {
            for (uint32_t s = 0; s < 2; ++s) {
                const std::string now_on_disk = file_of(s);
                if (now_on_disk != disk[s]) {
                    disk[s] = now_on_disk;
                    disk_epoch[s] = epoch;
                }
            }
        };
        // A known reading after the last one: a new cycle when an instant lies between.
        auto known_reading = [&]() -> int {
            if (lost) {
                return 0;
            }
            const time_t now = reading();
            time_t last = 0;
            EXPECT_EQ(stats_last_reset(day, seconds, &last), 1);
            const int crossed = last_known != 0 && last > last_known ? 1 : 0;
            epoch += crossed;
            last_known = now;
            return crossed;
        };
        auto start = [&] {
            meter::host::clock_set(reading());
            ASSERT_EQ(stats_update_config(), 1);
            stats_init();
        };
        float prev[2] = {0.0f, 0.0f};  // the peaks read after the last step
        std::deque<std::string> history;
        for (int step = 0; step < 500 && !HasFailure(); ++step) {
            const uint32_t kind = pick(100);
            std::string what;
            const size_t before = meter::host::log_count("Resetting peak demand");
            const time_t known_before = last_known;
            int want_resets = 0;
            const bool checked = kind < 50 || (kind >= 62 && kind < 90);  // a minute or a start
            if (kind >= 84 && kind < 90) {
                // A kill: the writes of the last step are lost, or some of them.
                what = "kill";
                const std::string was[2] = {file_of(0), file_of(1)};
                meter::host::fault_arm(pick(2) == 0 ? 0 : pick(12), meter::host::Mode::crash);
                writer_hold(false);
                writer_flush();
                writer_hold(true);
                meter::host::fault_disarm();
                for (uint32_t s = 0; s < 2; ++s) {
                    ASSERT_TRUE(file_of(s) == was[s] || file_of(s).size() == 1540u) << "set " << s;
                }
                note_files();
            } else {
                // The writes of the last step are made (a kill loses only
                // them), each with the last known reading, never a lost one.
                writer_hold(false);
                writer_flush();
                writer_hold(true);
                const std::string was[2] = {disk[0], disk[1]};
                note_files();
                for (uint32_t s = 0; s < 2; ++s) {
                    if (disk[s] != was[s]) {
                        ASSERT_EQ(disk[s].size(), 1540u);
                        ASSERT_EQ(word_of(disk[s]), static_cast<uint32_t>(last_known)) << "set " << s;
                    }
                }
            }
            if (kind < 50) {
                // Minutes of one set or both, now and then after a gap.
                const time_t gap = pick(8) == 0 ? 60 + static_cast<time_t>(pick(3 * 86400)) : 60;
                truth += gap;
                lost_reading += gap;
                meter::host::clock_advance(gap);
                want_resets = known_reading();
                const uint32_t sets = pick(3);
                what = "minute of " + std::to_string(sets) + " after " + std::to_string(gap) + " s";
                for (uint32_t s = 0; s < 2; ++s) {
                    if (sets == s || sets == 2) {
                        float demand = 0.0f;
                        do {
                            demand = 6.0f * static_cast<float>(1 + pick(1000000));
                        } while (epoch_of.count(demand) != 0);
                        epoch_of[demand] = epoch;
                        minute(s, demand / 6.0f);
                        EXPECT_EQ(stats_get_peak_demand(s, 2, -1),
                                  want_resets ? demand : std::max(prev[s], demand))
                            << "set " << s;
                    }
                }
                for (uint32_t s = 0; s < 2; ++s) {
                    if (want_resets && sets != s && sets != 2) {
                        EXPECT_EQ(stats_get_peak_demand(s, 2, -1), 0.0f) << "set " << s << " without a minute";
                    }
                }
            } else if (kind < 62) {
                // The clock set while running: put right, ahead, back, a little.
                const uint32_t how = pick(4);
                offset = how == 0   ? 0
                         : how == 1 ? static_cast<time_t>(pick(200 * 86400))
                         : how == 2 ? -static_cast<time_t>(pick(200 * 86400))
                                    : offset + static_cast<time_t>(pick(6000)) - 3000;
                lost = false;
                meter::host::clock_set(reading());
                what = "clock set by " + std::to_string(offset) + " s";
            } else if (kind < 90) {
                // A clean stop (or the kill above), time off, a start with the
                // clock kept, set, or lost.
                const bool killed = kind >= 84;
                if (!killed) {
                    what = "stop";
                }
                const time_t off = pick(3) == 0 ? static_cast<time_t>(pick(120 * 86400)) : pick(7200);
                truth += off;
                const uint32_t how = pick(6);
                if (how == 0) {
                    lost = true;
                    lost_reading = lost_base + static_cast<time_t>(pick(86400));
                } else if (how == 1) {
                    offset = 0;
                    lost = false;
                } else if (how == 2) {
                    offset = static_cast<time_t>(pick(200 * 86400)) - 100 * 86400;
                    lost = false;
                } else if (lost) {
                    lost_reading += off;  // a lost clock runs on while there is power
                }
                what += ", off " + std::to_string(off) + " s, start at " + std::to_string(reading()) +
                        (lost ? " (lost)" : "");
                // The meter goes on from what its files keep: the newest
                // reading among them (none without one), and the cycle of
                // that. A kill took back the writes it lost.
                last_known = 0;
                for (uint32_t s = 0; s < 2; ++s) {
                    const time_t at = word_of(disk[s]);
                    if (disk[s].size() == 1540u && at >= utc(2020, 1, 1, 0, 0, 0) && at >= last_known) {
                        last_known = at;
                        epoch = disk_epoch[s];
                    }
                }
                meter::host::clock_set(reading());
                want_resets = known_reading();
                // Now and then the start cannot read the zone (something else
                // at its name): no reset then, and the first minute that reads
                // it again makes what the start would have (the files'
                // peaks of an ended cycle go).
                const bool unreadable = !lost && zone_rng() % 4 == 0;
                std::string zone_text;
                if (unreadable) {
                    if (std::filesystem::exists(root.host(STATS_TIMEZONE_PATH))) {
                        zone_text = root.get(STATS_TIMEZONE_PATH);
                    }
                    std::filesystem::remove(root.host(STATS_TIMEZONE_PATH));
                    std::filesystem::create_directories(root.host("/config"));
                    ASSERT_TRUE(zone_rng() % 2 == 0 ? ::mkfifo(root.host(STATS_TIMEZONE_PATH).c_str(), 0600) == 0
                                                    : std::filesystem::create_directory(root.host(STATS_TIMEZONE_PATH)));
                }
                start();
                if (unreadable) {
                    ASSERT_EQ(meter::host::log_count("Resetting peak demand"), before)
                        << "a reset at a start that cannot read the zone";
                    std::filesystem::remove(root.host(STATS_TIMEZONE_PATH));
                    if (!zone_text.empty()) {
                        root.put(STATS_TIMEZONE_PATH, zone_text);
                        zone_stamp += 10s;
                        std::filesystem::last_write_time(root.host(STATS_TIMEZONE_PATH), zone_stamp);
                    }
                    const uint32_t s = zone_rng() % 2;
                    float demand = 0.0f;
                    do {
                        demand = 6.0f * static_cast<float>(1 + zone_rng() % 1000000);
                    } while (epoch_of.count(demand) != 0);
                    epoch_of[demand] = epoch;
                    minute(s, demand / 6.0f);
                    what += ", the zone unreadable at the start, then a minute of set " + std::to_string(s);
                }
            } else if (kind < 95) {
                day = days[pick(4)];
                seconds = times[pick(5)];
                device(1, day, seconds);
                ASSERT_EQ(stats_update_config(), 1);
                what = "billing day " + std::to_string(day) + " at " + std::to_string(seconds);
            } else {
                const char *z = zones[pick(3)];
                std::filesystem::remove(root.host(STATS_TIMEZONE_PATH));
                if (z != nullptr) {
                    // Each change at a time of its own: the meter notices a
                    // change by the file's time.
                    root.put(STATS_TIMEZONE_PATH, z);
                    zone_stamp += 10s;
                    std::filesystem::last_write_time(root.host(STATS_TIMEZONE_PATH), zone_stamp);
                }
                what = std::string("zone ") + (z != nullptr ? z : "UTC");
            }
            SCOPED_TRACE("run " + std::to_string(run) + ", step " + std::to_string(step) + ": " + what +
                         ", reading " + std::to_string(reading()));
            // The last steps, for a failure's message.
            history.push_back(std::to_string(step) + ": " + what + ", reading " + std::to_string(reading()) +
                              ", last known " + std::to_string(last_known) + ", files' readings " +
                              std::to_string(word_of(file_of(0))) + " " + std::to_string(word_of(file_of(1))));
            if (history.size() > 12) {
                history.pop_front();
            }
            std::string hist;
            for (const std::string &h : history) {
                hist += h + "\n";
            }
            ASSERT_EQ(meter::host::log_count("Resetting peak demand") - before, static_cast<size_t>(want_resets))
                << "last known " << known_before << ", files' readings " << word_of(file_of(0)) << " "
                << word_of(file_of(1)) << " day " << day << " at " << seconds << "\n" << hist << log_tail();
            for (uint32_t s = 0; s < 2; ++s) {
                const float peak = stats_get_peak_demand(s, 2, -1);
                if (peak != 0.0f) {
                    ASSERT_EQ(epoch_of.count(peak), 1u) << "set " << s << ": " << peak;
                    ASSERT_EQ(epoch_of[peak], epoch)
                        << "set " << s << ": a peak of an earlier cycle\n"
                        << hist << log_tail();
                }
                prev[s] = peak;
            }
            if (checked && !lost) {
                time_t next = 0;
                ASSERT_TRUE(stats_get_reset_time(&next));
                ASSERT_GE(next, reading());
            }
        }
    }
    writer_hold(false);
    writer_stop();
}

// A voltage set's active loads with these ids, in this order, as processing
// hands them on.
struct SetLoads {
    explicit SetLoads(std::initializer_list<uint32_t> ids) : SetLoads(std::vector<uint32_t>(ids)) {}
    explicit SetLoads(const std::vector<uint32_t> &ids) {
        for (uint32_t id : ids) {
            entries[n].id = id;
            entries[n].active = true;
            set.isets[n] = &entries[n];
            ++n;
        }
    }
    mapping_i_set entries[48] = {};
    processing_set_t set{};
    uint32_t n = 0;
};

// One minute result of set s: each active load draws its power from watts
// (by id), a third on each CT; the slots after them draw nothing.
void minute_of(uint32_t s, const SetLoads &loads, const std::map<uint32_t, float> &watts) {
    static data_set_t r;
    std::memset(&r, 0, sizeof r);
    r.set = s;
    for (uint32_t k = 0; k < loads.n; ++k) {
        r.sets_i[k].load_id = loads.entries[k].id;
        for (uint32_t j = 0; j < 3; ++j) {
            r.sets_i[k].i[j].w.value = watts.at(loads.entries[k].id) / 3.0f;
        }
    }
    processing_set_t set = loads.set;
    event_data_t ev{&set, &r};
    stats_collect_demand(&ev);
}

// A load moves to the other voltage set for part of the window and back,
// the sets taking their new mapping in either order; its demand stays its
// own mean power (a steady 37.4 kW load, an exporting one of -10.1 kW, one
// that draws more while on the other set), and its peak never falls below
// a demand it had since the last reset, nor below the other set's copy.
TEST_F(Demand, ALoadThatChangesSetsKeepsItsDemandAndPeak) {
    struct Case {
        const char *what;
        float before;     // the load's power on set 0, W
        float away;       // on set 1
        bool set0_first;  // set 0 takes the new mapping first
        uint32_t minutes_away;
    } const cases[] = {
        {"importing, set 0 first", 37400.0f, 37400.0f, true, 6},
        {"importing, set 1 first", 37400.0f, 37400.0f, false, 6},
        {"exporting", -10100.0f, -10100.0f, true, 6},
        {"exporting, set 1 first, away longer than the window", -10100.0f, -10100.0f, false, 20},
        {"drawing more while away", 20000.0f, 45000.0f, true, 9},
        {"drawing less while away", 45000.0f, 20000.0f, false, 9},
    };
    constexpr uint32_t kLoad = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_start();
        const SetLoads home0{kLoad, 1}, home1{2};
        const SetLoads away0{1}, away1{2, kLoad};
        std::map<uint32_t, float> watts{{1, 5000.0f}, {2, 7000.0f}, {kLoad, c.before}};
        auto arrange = [&](const SetLoads &on0, const SetLoads &on1) {
            if (c.set0_first) {
                stats_follow_loads(0, &on0.set);
                stats_follow_loads(1, &on1.set);
            } else {
                stats_follow_loads(1, &on1.set);
                stats_follow_loads(0, &on0.set);
            }
        };
        float highest = -1e9f;     // the highest demand of the load so far
        std::deque<float> powers;  // its power of the last minutes, newest last
        auto run = [&](const SetLoads &on0, const SetLoads &on1, uint32_t n, uint32_t set_of_load,
                       uint32_t slot) {
            for (uint32_t m = 0; m < n; ++m) {
                minute_of(0, on0, watts);
                minute_of(1, on1, watts);
                powers.push_back(watts[kLoad]);
                if (powers.size() > 15) {
                    powers.pop_front();
                }
                if (powers.size() < 15) {
                    continue;  // no window yet
                }
                float mean = 0.0f;
                for (float p : powers) {
                    mean += p / 15.0f;
                }
                const float demand = stats_get_demand(set_of_load, slot, -1);
                EXPECT_NEAR(demand, mean, std::fabs(mean) * 0.01f) << "minute " << m;
                highest = std::max(highest, demand);
                const float peak = stats_get_peak_demand(set_of_load, slot, -1);
                EXPECT_GE(peak, highest * (highest > 0 ? 0.9999f : 1.0f)) << "minute " << m;
                for (uint32_t j = 0; j < 3; ++j) {
                    EXPECT_NEAR(stats_get_demand(set_of_load, slot, static_cast<int32_t>(j)), mean / 3.0f,
                                std::fabs(mean) * 0.01f / 3.0f)
                        << "CT " << j << ", minute " << m;
                }
            }
        };
        arrange(home0, home1);
        run(home0, home1, 20, 0, 0);
        watts[kLoad] = c.away;
        arrange(away0, away1);
        run(away0, away1, c.minutes_away, 1, 1);
        watts[kLoad] = c.before;
        arrange(home0, home1);
        run(home0, home1, 20, 0, 0);
        EXPECT_NEAR(stats_get_demand(0, 1, -1), 5000.0f, 0.5f) << "the load beside it keeps its own";
        EXPECT_NEAR(stats_get_demand(1, 0, -1), 7000.0f, 0.7f);
    }
}

// Random sequences of mapping changes (loads added, removed, moved between
// the sets and within them, their power changed, importing or exporting),
// each set taking its new mapping first at random, with minutes between:
// after every minute each measured load's demand is the mean of its own
// power over the window (0 for the minutes it was measured nowhere), and
// its peak the highest of its demands while it was measured. The seed is
// printed; NERISKO_SEED=<seed> runs that sequence again.
TEST_F(Demand, RandomMappingChangesKeepEachLoadsDemandAndPeak) {
    uint64_t seed = std::random_device{}();
    if (const char *given = std::getenv("NERISKO_SEED")) {
        seed = std::strtoull(given, nullptr, 10);
    }
    std::printf("seed %llu (NERISKO_SEED repeats it)\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    constexpr uint32_t kIds = 8;
    constexpr size_t kWindow = 15;
    for (int sequence = 0; sequence < 10 && !HasFailure(); ++sequence) {
        fresh_start();
        std::map<uint32_t, float> watts;
        std::vector<std::vector<float>> history(kIds);  // by id: its power each minute, 0 where not measured
        std::vector<float> peak(kIds, 0.0f);
        size_t minutes = 0;
        for (uint32_t id = 0; id < kIds; ++id) {
            watts[id] = static_cast<float>(uniform(-20000, 40000));
        }
        for (int change = 0; change < 12 && !HasFailure(); ++change) {
            std::vector<uint32_t> on[2];
            std::string what =
                "sequence " + std::to_string(sequence) + ", mapping " + std::to_string(change) + ":";
            for (uint32_t id = 0; id < kIds; ++id) {
                const int where = uniform(0, 9);
                if (where >= 2) {
                    on[where < 6 ? 0 : 1].push_back(id);
                }
                if (uniform(0, 9) < 4) {
                    watts[id] = static_cast<float>(uniform(-20000, 40000));
                }
            }
            std::shuffle(on[0].begin(), on[0].end(), rng);
            std::shuffle(on[1].begin(), on[1].end(), rng);
            for (uint32_t s = 0; s < 2; ++s) {
                what += " set " + std::to_string(s) + " {";
                for (uint32_t id : on[s]) {
                    what += " " + std::to_string(id) + "@" + std::to_string(static_cast<int>(watts[id]));
                }
                what += " }";
            }
            SCOPED_TRACE(what);
            const SetLoads loads[2] = {SetLoads(on[0]), SetLoads(on[1])};
            const uint32_t first = static_cast<uint32_t>(uniform(0, 1));
            stats_follow_loads(first, &loads[first].set);
            stats_follow_loads(1 - first, &loads[1 - first].set);
            const int run = uniform(1, 20);
            for (int m = 0; m < run && !HasFailure(); ++m) {
                minute_of(0, loads[0], watts);
                minute_of(1, loads[1], watts);
                ++minutes;
                for (uint32_t id = 0; id < kIds; ++id) {
                    const bool measured = std::count(on[0].begin(), on[0].end(), id) +
                                              std::count(on[1].begin(), on[1].end(), id) >
                                          0;
                    history[id].push_back(measured ? watts[id] : 0.0f);
                }
                if (minutes < kWindow) {
                    continue;
                }
                for (uint32_t s = 0; s < 2; ++s) {
                    for (uint32_t k = 0; k < on[s].size(); ++k) {
                        const uint32_t id = on[s][k];
                        double mean = 0.0;
                        for (size_t n = history[id].size() - kWindow; n < history[id].size(); ++n) {
                            mean += history[id][n] / static_cast<double>(kWindow);
                        }
                        peak[id] = std::max(peak[id], static_cast<float>(mean));
                        EXPECT_NEAR(stats_get_demand(s, k, -1), mean, std::fabs(mean) * 0.01 + 0.5)
                            << "load " << id << ", minute " << m;
                        EXPECT_NEAR(stats_get_peak_demand(s, k, -1), peak[id], peak[id] * 0.01 + 0.5)
                            << "load " << id << ", minute " << m;
                    }
                }
            }
        }
    }
}

// A crash or power cut at every step of the minute's write leaves the old
// peaks or the new ones.
TEST_F(Demand, CrashAndPowerCutDuringTheWrite) {
    device(1, 1, 0);
    ASSERT_EQ(stats_update_config(), 1);
    for (meter::host::Mode mode : {meter::host::Mode::crash, meter::host::Mode::power_cut}) {
        bool completed = false;
        for (uint64_t step = 0; !completed && step < 50; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            stats_init();
            minute(0, 10.0f);  // peak 60
            meter::host::reset();
            meter::host::clock_set(utc(2026, 6, 15, 8, 0, 0));
            stats_reset_peak_demand();
            meter::host::fault_arm(step, mode);
            minute(0, 20.0f);  // peak 120
            completed = !meter::host::fault_fired();
            meter::host::fault_disarm();
            stats_init();
            const float peak = stats_get_peak_demand(0, 2, -1);
            EXPECT_TRUE(peak == 60.0f || peak == 120.0f) << peak;
            if (completed) {
                EXPECT_EQ(peak, 120.0f);
            }
        }
        EXPECT_TRUE(completed);
    }
}

// Ways the meter's zone file cannot be read: the host's faults on its open
// or read (armed for each minute: the minute's first step is the file's
// stat, then its open and reads), or another writer's thing at the name.
struct Unreadable {
    const char *what;
    uint64_t step;  // the faults'
    meter::host::Mode mode;
    // Puts something else than a regular file at the name (nullptr: a fault).
    bool (*make)(const std::string &host_path);
};

const Unreadable kUnreadables[] = {
    {"the open fails", 1, meter::host::Mode::once, nullptr},
    {"the read fails", 2, meter::host::Mode::once, nullptr},
    {"the power goes in the read", 2, meter::host::Mode::power_cut, nullptr},
    {"a FIFO", 0, meter::host::Mode::once,
     [](const std::string &p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
    {"a directory", 0, meter::host::Mode::once,
     [](const std::string &p) { return std::filesystem::create_directory(p); }},
    {"a link to a zone file", 0, meter::host::Mode::once,
     [](const std::string &p) {
         const std::string beside = p + ".zone";
         std::ofstream(beside) << "Australia/Brisbane\n";
         return ::symlink(beside.c_str(), p.c_str()) == 0;
     }},
};

// The file writer held for a test (its saves wait), stopped however it ends.
struct HeldWriter {
    HeldWriter() {
        writer_start();
        writer_hold(true);
    }
    ~HeldWriter() {
        writer_hold(false);
        writer_stop();
    }
};

// A zone file with a time of its own after every write, as a write a
// second later would leave: the minutes see the change by it.
class ZoneFile {
public:
    explicit ZoneFile(const meter::host::TempRoot &root) : root_(root) {
        std::filesystem::create_directories(root.host("/config"));
    }
    void put(const std::string &zone) {
        remove();
        if (!zone.empty()) {
            root_.put(STATS_TIMEZONE_PATH, zone + "\n");
            stamp();
        }
    }
    void remove() {
        std::filesystem::remove_all(root_.host(STATS_TIMEZONE_PATH));
        std::filesystem::remove(root_.host(STATS_TIMEZONE_PATH) + ".zone");
    }
    void stamp() {
        at_ += 10s;
        std::filesystem::last_write_time(root_.host(STATS_TIMEZONE_PATH), at_);
    }

private:
    const meter::host::TempRoot &root_;
    std::filesystem::file_time_type at_ = std::filesystem::file_time_type::clock::now();
};

// The last billing instant at or before t in zone ("": UTC), from the
// zone's database file, whatever the meter's zone file holds.
time_t last_billing(const std::string &zone, time_t t, uint32_t day, uint32_t seconds) {
    TzFile tz;
    const bool utc = zone.empty();
    EXPECT_TRUE(utc || tz.load(zone));
    struct tm local {};
    EXPECT_TRUE(utc ? gmtime_r(&t, &local) != nullptr : tz.to_local(t, &local));
    for (int back = 0; back < 2; ++back) {
        struct tm at {};
        at.tm_year = local.tm_year;
        at.tm_mon = local.tm_mon - back;
        at.tm_mday = static_cast<int>(day);
        at.tm_sec = static_cast<int>(seconds);
        const time_t instant = utc ? timegm(&at) : tz.from_local(at);
        if (instant <= t) {
            return instant;
        }
    }
    ADD_FAILURE() << "no billing instant before " << t;
    return 0;
}

void copy_zone(const meter::host::TempRoot &root, const std::string &zone) {
    const std::filesystem::path to = root.host(std::string("/usr/share/zoneinfo/") + zone);
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file("/usr/share/zoneinfo/" + zone, to, std::filesystem::copy_options::skip_existing);
}

// A reset owed at local midnight of a zone far from UTC while the zone file
// cannot be read: never made at UTC midnight (a guessed zone's), made at the
// first minute that reads the zone again, or at local midnight when the
// zone could be read then. The told next reset is unknown meanwhile.
TEST_F(Demand, AResetOwedWhileTheZoneCannotBeReadWaitsForIt) {
    HeldWriter writer;
    ZoneFile zone_file(root);
    struct Zone {
        const char *name;
        time_t midnight;  // local midnight that begins 1 July 2026
    } const zones[] = {{"Australia/Brisbane", utc(2026, 6, 30, 14, 0, 0)},
                       {"America/Los_Angeles", utc(2026, 7, 1, 7, 0, 0)}};
    const time_t utc_midnight = utc(2026, 7, 1, 0, 0, 0);
    for (const Zone &z : zones) {
        copy_zone(root, z.name);
        for (const Unreadable &kind : kUnreadables) {
            for (const bool across_both : {true, false}) {
                SCOPED_TRACE(std::string(z.name) + ", " + kind.what +
                             (across_both ? ", across both midnights" : ", across UTC midnight"));
                meter::host::log_clear();
                zone_file.put(z.name);
                // Minutes around both midnights; unreadable around UTC midnight,
                // or from before the first to after the last.
                std::vector<time_t> minutes;
                for (const time_t mid : {z.midnight, utc_midnight}) {
                    for (int k = -3; k <= 3; ++k) {
                        minutes.push_back(mid + 60 * k);
                    }
                }
                std::sort(minutes.begin(), minutes.end());
                minutes.push_back(minutes.back() + 120);
                const time_t from = across_both ? std::min(z.midnight, utc_midnight) - 120 : utc_midnight - 120;
                const time_t to = across_both ? std::max(z.midnight, utc_midnight) + 120 : utc_midnight + 120;
                time_t owed_at = 0;  // the minute that must reset
                for (const time_t m : minutes) {
                    if (m >= z.midnight && (m < from || m > to)) {
                        owed_at = m;
                        break;
                    }
                }
                ASSERT_NE(owed_at, 0);
                meter::host::clock_set(minutes.front() - 3600);
                device(1, 1, 0);
                ASSERT_EQ(stats_update_config(), 1);
                fresh_start();
                minute(0, 100.0f);
                bool unreadable = false;
                for (const time_t m : minutes) {
                    meter::host::clock_advance(m - sys_time());
                    const bool in_spell = m >= from && m <= to;
                    if (in_spell && !unreadable) {
                        if (kind.make != nullptr) {
                            zone_file.remove();
                            ASSERT_TRUE(kind.make(root.host(STATS_TIMEZONE_PATH)));
                        } else {
                            zone_file.stamp();  // rewritten: the minute reads it
                        }
                    } else if (!in_spell && unreadable && kind.make != nullptr) {
                        zone_file.put(z.name);
                    }
                    unreadable = in_spell;
                    const size_t before = meter::host::log_count("Resetting peak demand");
                    if (in_spell && kind.make == nullptr) {
                        meter::host::fault_arm(kind.step, kind.mode);
                    }
                    minute(0, 1.0f);
                    if (in_spell && kind.make == nullptr) {
                        EXPECT_TRUE(meter::host::fault_fired()) << "the minute read the zone";
                        meter::host::fault_disarm();
                    }
                    const bool reset = meter::host::log_count("Resetting peak demand") > before;
                    ASSERT_EQ(reset, m == owed_at) << "minute " << m;
                    EXPECT_FLOAT_EQ(stats_get_peak_demand(0, 2, 0), m >= owed_at ? 1.0f : 100.0f) << "minute " << m;
                    time_t next = 0;
                    if (in_spell && m >= z.midnight) {
                        EXPECT_FALSE(stats_get_reset_time(&next)) << "minute " << m << ": " << next;
                    } else if (!in_spell) {
                        ASSERT_TRUE(stats_get_reset_time(&next)) << "minute " << m;
                        EXPECT_EQ(next, m >= owed_at ? z.midnight + 31 * 86400 : z.midnight);
                    }
                }
                EXPECT_LE(meter::host::log_count("The time zone can be read again"), 1u);
            }
        }
    }
}

// A power cut lost one set's write of a reset (its file still holds the
// ended cycle's peaks) and the next start cannot read the zone: the first
// minute that can drops that set's old peaks, as a start that reads the zone
// does at once, and keeps the other set's.
TEST_F(Demand, AnEndedCyclesPeaksKeptByOneFileGoOnceTheZoneCanBeRead) {
    ZoneFile zone_file(root);
    copy_zone(root, "Australia/Brisbane");
    const time_t midnight = utc(2026, 6, 30, 14, 0, 0);  // 1 July in Brisbane
    struct Case {
        const char *what;
        bool (*make)(const std::string &host_path);  // nullptr: readable at the start
    };
    std::vector<Case> cases = {{"the zone read at the start", nullptr}};
    for (const Unreadable &kind : kUnreadables) {
        if (kind.make != nullptr) {
            cases.push_back({kind.what, kind.make});
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zone_file.put("Australia/Brisbane");
        meter::host::clock_set(midnight - 3600);
        device(1, 1, 0);
        ASSERT_EQ(stats_update_config(), 1);
        fresh_start();
        minute(0, 100.0f);  // June's peak 600 on set 0
        minute(1, 50.0f);   // and 300 on set 1
        const std::string june = root.get("/data/stats_set_0");
        ASSERT_EQ(june.size(), 1540u);
        meter::host::clock_advance(2 * 3600);
        minute(1, 1.0f);  // July resets both sets
        ASSERT_EQ(stats_get_peak_demand(1, 2, -1), 6.0f);
        root.put("/data/stats_set_0", june);  // set 0's write of it lost
        meter::host::clock_advance(60);
        if (c.make != nullptr) {
            zone_file.remove();
            ASSERT_TRUE(c.make(root.host(STATS_TIMEZONE_PATH)));
        }
        stats_init();
        if (c.make != nullptr) {
            minute(1, 2.0f);  // still unreadable: nothing judged
            zone_file.put("Australia/Brisbane");
            meter::host::clock_advance(60);
        }
        minute(1, 1.0f);
        EXPECT_EQ(stats_get_peak_demand(0, 2, -1), 0.0f) << "June's peak of set 0";
        EXPECT_EQ(stats_get_peak_demand(1, 2, -1), c.make != nullptr ? 12.0f : 6.0f) << "July's of set 1";
        minute(0, 3.0f);
        EXPECT_EQ(stats_get_peak_demand(0, 2, -1), 18.0f);
    }
}

// Random spells in which the zone file cannot be read (each way), zone
// files written, touched and removed, new settings, restarts, and minutes
// with gaps, over local midnights and billing days of zones on both sides
// of UTC: a reset is made only when a billing instant of the real zone (UTC
// while no file is there) lies after the peaks' reading and at or before
// now, and at every minute that reads the zone exactly then: late while the
// zone cannot be read, never early or at another zone's instant.
// TZ_READ_SEED=n repeats a run.
TEST_F(Demand, RandomZoneReadFailuresResetOnlyAtTheRealZonesInstants) {
    const unsigned seed = meter::host::testSeed("TZ_READ_SEED");
    SCOPED_TRACE("TZ_READ_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    HeldWriter writer;
    ZoneFile zone_file(root);
    const char *const zones[] = {"Australia/Brisbane", "America/Los_Angeles", ""};
    for (const char *z : zones) {
        if (*z != '\0') {
            copy_zone(root, z);
        }
    }
    const uint32_t days[] = {1, 15, 28};
    const uint32_t times[] = {0, 0, 30600, 86340};
    const uint32_t day = days[pick(3)];
    const uint32_t seconds = times[pick(4)];
    std::string zone = zones[pick(3)];
    zone_file.put(zone);
    meter::host::clock_set(utc(2026, 1, 1, 0, 0, 0) + static_cast<time_t>(pick(365 * 86400)));
    device(1, day, seconds);
    ASSERT_EQ(stats_update_config(), 1);
    fresh_start();
    time_t reading = sys_time();  // the peaks' reading, as far as the instants go
    const Unreadable *spell = nullptr;
    size_t spells = 0;
    size_t deferred = 0;  // minutes that kept a reset owed
    for (int event = 0; event < 2500; ++event) {
        const uint32_t kind = pick(100);
        const size_t before = meter::host::log_count("Resetting peak demand");
        std::string what;
        bool minute_now = false;
        bool restart = false;
        if (kind < 62) {
            minute_now = true;
            time_t gap = 60;
            if (pick(5) == 0) {
                gap += static_cast<time_t>(pick(129600));
            } else if (pick(8) == 0) {
                // Up to just past the next local midnight.
                const time_t now = sys_time();
                gap = std::max<time_t>(60, (86400 - (now + 36000) % 86400) + 60 * static_cast<time_t>(pick(3)));
            }
            meter::host::clock_advance(gap);
            what = "minute after " + std::to_string(gap) + " s";
        } else if (kind < 72) {
            if (spell == nullptr) {
                spell = &kUnreadables[pick(std::size(kUnreadables))];
                ++spells;
                if (spell->make != nullptr) {
                    zone_file.remove();
                    ASSERT_TRUE(spell->make(root.host(STATS_TIMEZONE_PATH)));
                } else if (!zone.empty()) {
                    zone_file.stamp();
                } else {
                    spell = nullptr;  // no file to fail on
                }
                what = spell != nullptr ? std::string("spell: ") + spell->what : "no spell";
            } else {
                if (spell->make != nullptr) {
                    zone_file.put(zone);
                }
                spell = nullptr;
                what = "spell ends";
            }
        } else if (kind < 80) {
            if (spell == nullptr || spell->make == nullptr) {
                zone = zones[pick(3)];
                zone_file.put(zone);
                what = "zone " + zone;
            }
        } else if (kind < 86) {
            if (spell == nullptr || spell->make == nullptr) {
                if (!zone.empty()) {
                    zone_file.stamp();
                }
                what = "zone file touched";
            }
        } else if (kind < 92) {
            ASSERT_EQ(stats_update_config(), 1);
            what = "settings";
        } else {
            writer_hold(false);
            writer_flush();
            writer_hold(true);
            meter::host::clock_advance(30);
            ASSERT_EQ(stats_update_config(), 1);
            stats_init();
            restart = true;
            what = "restart";
        }
        // A fault hits a minute that reads the zone: one whose instants are
        // not known, whose zone file changed, or that resets.
        const bool faults = spell != nullptr && spell->make == nullptr && minute_now;
        bool fired = false;
        if (minute_now) {
            if (faults) {
                meter::host::fault_arm(spell->step, spell->mode);
            }
            minute(0, 1.0f);
            fired = faults && meter::host::fault_fired();
            meter::host::fault_disarm();
        }
        const time_t now = sys_time();
        const bool reset = meter::host::log_count("Resetting peak demand") > before;
        const std::string at = "event " + std::to_string(event) + " (" + what + ") at " + std::to_string(now) +
                               " in zone '" + zone + "', day " + std::to_string(day) + " at " + std::to_string(seconds) +
                               (spell != nullptr ? std::string(", spell: ") + spell->what : "");
        if (!minute_now && !restart) {
            ASSERT_FALSE(reset) << at;
            continue;
        }
        const bool readable = spell == nullptr || (spell->make == nullptr && !fired);
        const time_t last = last_billing(zone, now, day, seconds);
        const bool owed = last != last_billing(zone, reading, day, seconds);
        if (readable) {
            ASSERT_EQ(reset, owed) << at << ": last instant " << last << ", reading " << reading;
            reading = now;
        } else {
            // The reading stays unless the minute reset with instants known before.
            ASSERT_TRUE(!reset || owed) << at << ": a reset without an instant of the zone";
            if (reset) {
                reading = now;
            } else if (owed) {
                ++deferred;
            }
        }
    }
    std::printf("%zu spells, %zu minutes kept a reset owed\n", spells, deferred);
}

}  // namespace
