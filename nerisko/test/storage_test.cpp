// Trend files with the test clock: names by start time and by local
// midnight, header and record layout read at fixed offsets, companions,
// clean-up by age and count, bad load ids, files left torn by crashes and
// power cuts at every step of an append.

#include "nerisko/storage.h"
#include "nerisko/storage_io.h"
#include "meter/sysio.h"
#include "irregulars.h"
#include "temp_root.h"
#include "test_seed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using meter::host::Mode;

constexpr time_t kStart = 1773154800;      // 2026-03-10 15:00:00 UTC
constexpr time_t kMidnight = 1773187200;   // 2026-03-11 00:00:00 UTC
constexpr size_t kHeader = 11112;
constexpr size_t kRecord = 1408;

template <typename T>
T get(const std::string &b, size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

class Storage : public ::testing::Test {
protected:
    void SetUp() override {
        setlogmask(LOG_UPTO(LOG_DEBUG));
        meter::host::clock_set(kStart);
        map = std::make_unique<mapping>();
        std::memset(map.get(), 0, sizeof *map);
        map->version = 7;
        for (size_t k = 0; k < sizeof map->sets_i[0].name; ++k) {
            map->sets_i[3].name[k] = static_cast<char>('a' + k % 26);
        }
        map->tail_values[47] = 0x5a5a;
        result = std::make_unique<data_set_t>();
        std::memset(result.get(), 0, sizeof *result);
        std::memset(&ps, 0, sizeof ps);
    }
    void TearDown() override {
        meter::host::fault_disarm();
        meter::host::clock_release();
    }
    // Loads in slots 0.. of voltage set `set`, with values that tell them apart.
    void loads(uint32_t set, std::vector<uint32_t> ids) {
        result->set = set;
        result->ts_begin = 0x1122334455667788ull;
        result->ts_end = 0x99aabbccddeeff00ull;
        result->flags = 0x103;
        result->samples = 300.0f;
        result->frequency = {50.01f, 0.5f};
        result->set_u.u[1].rms_ln = {230.5f, 0.1f};
        result->set_u.thd = {2.5f, 0.25f};
        for (size_t k = 0; k < ids.size(); ++k) {
            data_i_set &l = result->sets_i[k];
            l.load_id = ids[k];
            l.i[2].rms = {10.0f + k, 0.01f};
            l.p.wh = {1000.0 + k, 0.5f, 0};
            l.thd = {3.0f, 0.125f};
            ps.isets[k] = &map->sets_i[k];
        }
    }
    void store() {
        event_data_t ev{&ps, result.get()};
        storage_store_five_minutes(&ev);
    }
    std::string file(uint32_t set, uint32_t load, time_t t) const {
        return "/data/set_" + std::to_string(set) + "/" + std::to_string(load) + "/" + std::to_string(t);
    }
    bool exists(const std::string &board) const { return fs::exists(root.host(board)); }
    std::string header() const { return std::string(reinterpret_cast<const char *>(map.get()), sizeof *map); }
    // The machine's zone file under the root; false when the machine has no time-zone database.
    bool zone_from_machine(const std::string &name) {
        const fs::path zone = "/usr/share/zoneinfo/" + name;
        if (!fs::exists(zone)) {
            return false;
        }
        fs::create_directories(fs::path(root.host(zone.string())).parent_path());
        fs::copy_file(zone, root.host(zone.string()));
        return true;
    }

    meter::host::TempRoot root;
    std::unique_ptr<mapping> map;
    std::unique_ptr<data_set_t> result;
    processing_set_t ps{};
};

TEST_F(Storage, RecordsGoToTheStartFileThenToTheMidnightFile) {
    ASSERT_TRUE(storage_init(map.get()));
    loads(1, {5, 12});
    meter::host::clock_set(kStart + 300);
    store();
    meter::host::clock_set(kStart + 600);
    store();
    for (uint32_t id : {5u, 12u}) {
        SCOPED_TRACE("load " + std::to_string(id));
        const std::string p = file(1, id, kStart);
        const std::string b = root.get(p);
        ASSERT_EQ(b.size(), kHeader + 2 * kRecord);
        EXPECT_TRUE(b.substr(0, kHeader) == header());
        EXPECT_TRUE(exists(p + "_flag"));
        EXPECT_FALSE(exists(p + "_bu"));
        const size_t slot = id == 5 ? 0 : 1;
        for (size_t n = 0; n < 2; ++n) {
            const size_t r = kHeader + n * kRecord;
            EXPECT_EQ(get<uint32_t>(b, r + 0), static_cast<uint32_t>(kStart + 300 * (n + 1)));
            EXPECT_EQ(get<uint32_t>(b, r + 4), 0u);
            EXPECT_EQ(get<uint32_t>(b, r + 8), 1u);
            EXPECT_EQ(get<uint32_t>(b, r + 12), 0u);
            EXPECT_EQ(get<uint64_t>(b, r + 16), 0x1122334455667788ull);
            EXPECT_EQ(get<uint64_t>(b, r + 24), 0x99aabbccddeeff00ull);
            EXPECT_EQ(get<uint32_t>(b, r + 32), 0x03u) << "the low byte of the flags, then zero padding";
            EXPECT_EQ(get<float>(b, r + 36), 300.0f);
            EXPECT_EQ(get<float>(b, r + 40), 50.01f);
            EXPECT_EQ(get<float>(b, r + 44), 0.5f);
            EXPECT_EQ(std::memcmp(b.data() + r + 48, &result->set_u, 188), 0);
            EXPECT_EQ(get<float>(b, r + 48 + 60 + 12), 230.5f);  // u[1].rms_ln
            EXPECT_EQ(get<uint32_t>(b, r + 236), 0u);
            EXPECT_EQ(get<uint32_t>(b, r + 240), id);
            EXPECT_EQ(get<float>(b, r + 240 + 8 + 2 * 304 + 20), 10.0f + slot);  // i[2].rms
            EXPECT_EQ(get<double>(b, r + 240 + 920 + 24), 1000.0 + slot);      // p.wh
            EXPECT_EQ(std::memcmp(b.data() + r + 240, &result->sets_i[slot], 1168), 0);
        }
    }
    EXPECT_FALSE(exists(file(0, 5, kStart))) << "set 0 has no result";
    // The first result after midnight starts a file named by that midnight.
    meter::host::clock_set(kMidnight - 1);
    store();
    meter::host::clock_set(kMidnight + 60);
    store();
    EXPECT_EQ(root.get(file(1, 5, kStart)).size(), kHeader + 3 * kRecord);
    const std::string b = root.get(file(1, 5, kMidnight));
    ASSERT_EQ(b.size(), kHeader + kRecord);
    EXPECT_EQ(get<uint32_t>(b, kHeader), static_cast<uint32_t>(kMidnight + 60));
    EXPECT_EQ(storage_current_path(1, 12), file(1, 12, kMidnight));
}

// A record goes to the file of its own day, also when the clock is set: a
// board that started with a lost clock (2000) and had it set writes the
// records after the setting into the file of the set day, and the clean-ups
// after it (a measurement restart, the next midnight) keep every file that
// took records in this run, however old its name.
TEST_F(Storage, SetClockStartsTheFileOfTheNewDay) {
    constexpr time_t kLost = 946728000;    // 2000-01-01 12:00:00 UTC
    constexpr time_t kToday = 1798972200;  // 2027-01-03 10:30:00 UTC
    constexpr time_t kTodayMidnight = 1798934400;
    struct Case {
        const char *name;
        time_t from, to, file_after;
    } const cases[] = {
        {"lost clock set to today", kLost, kToday, kTodayMidnight},
        {"set back three days", kToday, kToday - 3 * 86400, kTodayMidnight - 3 * 86400},
        {"set on within the day", kTodayMidnight + 60, kToday, kTodayMidnight + 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.host("/data"));
        meter::host::clock_set(c.from);
        ASSERT_TRUE(storage_init(map.get()));
        loads(0, {4});
        meter::host::clock_advance(300);
        store();
        meter::host::clock_set(c.to);
        store();
        meter::host::clock_advance(300);
        store();
        EXPECT_EQ(root.get(file(0, 4, c.from)).size(), kHeader + (c.file_after == c.from ? 3 : 1) * kRecord);
        const std::string b = root.get(file(0, 4, c.file_after));
        ASSERT_EQ(b.size(), kHeader + (c.file_after == c.from ? 3 : 2) * kRecord);
        EXPECT_EQ(get<uint32_t>(b, b.size() - kRecord), static_cast<uint32_t>(c.to + 300));
        EXPECT_EQ(storage_current_path(0, 4), file(0, 4, c.file_after));

        // A measurement restart and the next midnight clean up.
        ASSERT_TRUE(storage_init(map.get()));
        loads(0, {4});
        meter::host::clock_set(c.to - c.to % 86400 + 86400 + 30);
        store();
        EXPECT_TRUE(exists(file(0, 4, c.from))) << "took records in this run";
        EXPECT_TRUE(exists(file(0, 4, c.file_after)));
        EXPECT_TRUE(exists(file(0, 4, c.to - c.to % 86400 + 86400)));
    }
}

// Times past 2038 and past the record's u32 (February 2106): the file is
// named by the whole time, the record's time stays at the field's last
// second instead of wrapping, and records stamped alike still follow each
// other (by their end tick) when the file is checked again.
TEST_F(Storage, TimesPast2038And2106) {
    struct Case {
        const char *name;
        time_t start;
        uint32_t first, second;  // the two records' time fields
    } const cases[] = {
        {"2038, the signed 32-bit end", 2147483647 - 300, 2147483647, 2147483647u + 300},
        {"2100", 4102444800, 4102445100u, 4102445400u},
        {"last second of the field, 2106", 4294967295 - 600, 4294967295u - 300, 4294967295u},
        {"past 2106", 4294967295 - 300, 4294967295u, 4294967295u},
        {"2200", 7258118400, 4294967295u, 4294967295u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.host("/data"));
        meter::host::clock_set(c.start);
        ASSERT_TRUE(storage_init(map.get()));
        loads(0, {3});
        meter::host::clock_set(c.start + 300);
        store();
        result->ts_end += 1000;
        meter::host::clock_set(c.start + 600);
        store();
        const std::string p = file(0, 3, c.start);
        EXPECT_EQ(storage_current_path(0, 3), p);
        ASSERT_TRUE(storage_repair(p));
        const std::string b = root.get(p);
        ASSERT_EQ(b.size(), kHeader + 2 * kRecord) << "both records kept";
        EXPECT_EQ(get<uint32_t>(b, kHeader), c.first);
        EXPECT_EQ(get<uint32_t>(b, kHeader + kRecord), c.second);
    }
    EXPECT_EQ(sys_time_u32(-5), 0u) << "before the epoch";
}

// Local midnight in the zone of /config/timezone, across both changes of
// daylight saving, converted from the zone's own file.
TEST_F(Storage, NextDayIsLocalMidnightOfTheMetersZone) {
    if (!zone_from_machine("Europe/Berlin")) {
        GTEST_SKIP() << "no time-zone database on this machine";
    }
    struct Case {
        const char *zone_text;
        time_t now;
        time_t next;
    } const cases[] = {
        {nullptr, kStart, kMidnight},                      // no file: UTC
        {"Europe/Berlin\n", kStart, 1773183600},           // 2026-03-10 23:00 UTC
        {"Europe/Berlin", 1774785600, 1774821600},         // DST begins on the 29th: 22:00 UTC
        {"Europe/Berlin", 1792929600, 1792969200},         // DST ends on the 25th: 23:00 UTC
        {"  UTC  ", kMidnight - 1, kMidnight},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone_text ? c.zone_text : "(none)") + " at " + std::to_string(c.now));
        fs::remove(root.host("/config/timezone"));
        if (c.zone_text != nullptr) {
            root.put("/config/timezone", c.zone_text);
        }
        time_t next = 0;
        ASSERT_TRUE(storage_next_day(c.now, &next));
        EXPECT_EQ(next, c.next);
    }
}

TEST_F(Storage, ChangedTimeZoneFileStartsNewFiles) {
    root.put("/config/timezone", "UTC\n");
    ASSERT_TRUE(storage_init(map.get()));
    loads(0, {1, 2});
    meter::host::clock_set(kStart + 300);
    store();
    fs::last_write_time(root.host("/config/timezone"), fs::file_time_type::clock::now() + std::chrono::hours(1));
    meter::host::clock_set(kStart + 600);
    store();
    for (uint32_t id : {1u, 2u}) {
        EXPECT_EQ(root.get(file(0, id, kStart)).size(), kHeader + kRecord);
        EXPECT_EQ(root.get(file(0, id, kStart + 600)).size(), kHeader + kRecord);
    }
    // Removing the file is a change too.
    fs::remove(root.host("/config/timezone"));
    meter::host::clock_set(kStart + 900);
    store();
    EXPECT_EQ(root.get(file(0, 1, kStart + 900)).size(), kHeader + kRecord);
}

// While the meter's zone file cannot be read (another writer's thing at its
// name), no day is named: records go on in the current file rather than
// into one named by a midnight of a guessed zone (UTC's), and the first
// batch that reads the zone starts the file of the day (or of the change of
// zone file). A start meanwhile names its files by its moment and the day
// once the zone is read. Files are never named by UTC midnight.
TEST_F(Storage, TrendDaysAreNamedOnlyInTheMetersZone) {
    if (!zone_from_machine("Australia/Brisbane")) {
        GTEST_SKIP() << "no time-zone database on this machine";
    }
    const std::string name = root.host("/config/timezone");
    struct Kind {
        const char *what;
        bool (*make)(const std::string &name);
    } const kinds[] = {
        {"a FIFO", [](const std::string &n) { return ::mkfifo(n.c_str(), 0600) == 0; }},
        {"a directory", [](const std::string &n) { return fs::create_directory(n); }},
        {"a link to a zone file",
         [](const std::string &n) {
             meter::testing::put(n + ".zone", "Australia/Brisbane\n");
             return ::symlink((n + ".zone").c_str(), n.c_str()) == 0;
         }},
    };
    // 00:00 of 12 March 2026 in Brisbane (UTC+10), 14 hours after UTC midnight.
    const time_t local_midnight = kMidnight + 14 * 3600;
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.what);
        fs::remove_all(root.host("/data"));
        // Each write a time of its own, as one a second later would have.
        auto written = fs::file_time_type::clock::now();
        const auto readable = [&] {
            fs::remove_all(name);
            root.put("/config/timezone", "Australia/Brisbane\n");
            written += std::chrono::seconds(10);
            fs::last_write_time(name, written);
        };
        const auto unreadable = [&] {
            fs::remove_all(name);
            ASSERT_TRUE(kind.make(name));
        };
        readable();
        meter::host::clock_set(kStart);
        ASSERT_TRUE(storage_init(map.get()));
        loads(1, {5});
        // Each step: the zone's state, the batch's time, the file its record goes to.
        struct Step {
            bool zone_readable;
            time_t at;
            time_t file;
            bool start = false;  // a start (storage_init) before the batch
        } const steps[] = {
            {true, kStart + 300, kStart},
            {false, kMidnight - 300, kStart},
            {false, kMidnight, kStart},  // UTC midnight: no day of this zone
            {false, kMidnight + 300, kStart},
            {true, kMidnight + 600, kMidnight + 600},  // a new zone file: named by its moment
            {true, local_midnight - 300, kMidnight + 600},
            {false, local_midnight, kMidnight + 600},  // the day cannot be named
            {false, local_midnight + 300, kMidnight + 600},
            {true, local_midnight + 600, local_midnight},  // named once the zone is read
            {true, local_midnight + 900, local_midnight},
            {false, local_midnight + 1500, local_midnight + 1200, true},
            {false, kMidnight + 86400 + 60, local_midnight + 1200},
            {true, local_midnight + 86400 - 60, local_midnight + 86400 - 60},
            {true, local_midnight + 86400 + 60, local_midnight + 86400},
        };
        bool was_readable = true;
        for (const Step &step : steps) {
            SCOPED_TRACE("at " + std::to_string(step.at));
            if (step.zone_readable != was_readable) {
                step.zone_readable ? readable() : unreadable();
                was_readable = step.zone_readable;
            }
            if (step.start) {
                meter::host::clock_set(step.at - 300);
                ASSERT_TRUE(storage_init(map.get()));
            }
            meter::host::clock_set(step.at);
            store();
            ASSERT_EQ(storage_current_path(1, 5), file(1, 5, step.file));
            const std::string b = root.get(file(1, 5, step.file));
            ASSERT_GE(b.size(), kHeader + kRecord);
            EXPECT_EQ(get<uint32_t>(b, b.size() - kRecord), static_cast<uint32_t>(step.at)) << "its last record";
        }
        for (const auto &e : fs::directory_iterator(root.host("/data/set_1/5"))) {
            const long long t = std::strtoll(e.path().filename().c_str(), nullptr, 10);
            EXPECT_NE(t % 86400, 0) << e.path().filename() << " is named by a UTC midnight";
        }
    }

    // A start whose read of the zone fails (the file staying as it is) names
    // its files by its moment, and the first batch that reads the zone
    // names their day: UTC midnight passes, the zone's midnight starts a file.
    fs::remove_all(root.host("/data"));
    fs::remove_all(name);
    root.put("/config/timezone", "Australia/Brisbane\n");
    meter::host::clock_set(local_midnight + 1200);
    meter::host::log_clear();
    meter::host::fault_arm(0, Mode::once);
    ASSERT_TRUE(storage_init(map.get()));
    EXPECT_TRUE(meter::host::fault_fired());
    meter::host::fault_disarm();
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "The time zone cannot be read (/config/timezone: Input/output error): "
                                              "billing instants and trend days wait until it can"));
    for (const auto &[at, named] : {std::pair{local_midnight + 1500, local_midnight + 1200},
                                    std::pair{kMidnight + 86400 + 60, local_midnight + 1200},
                                    std::pair{local_midnight + 86400 + 60, local_midnight + 86400}}) {
        meter::host::clock_set(at);
        store();
        EXPECT_EQ(storage_current_path(1, 5), file(1, 5, named)) << "at " << at;
    }
}

TEST_F(Storage, CleanUpByAgeAndByCount) {
    // By age: a file named 1000000000 goes once the clock is 61 days past it.
    // Files with a whole header: one without could be removed by recovery.
    const std::string hdr = header();
    const time_t old = 1000000000;
    root.put(file(0, 3, old), hdr);
    root.put(file(0, 3, old) + "_flag", "");
    root.put(file(1, 3, old + 10), hdr);
    meter::host::clock_set(old + STORAGE_MAX_AGE);
    ASSERT_TRUE(storage_init(map.get()));
    EXPECT_TRUE(exists(file(0, 3, old))) << "exactly 61 days old stays";
    meter::host::clock_set(old + STORAGE_MAX_AGE + 1);
    ASSERT_TRUE(storage_init(map.get()));
    EXPECT_FALSE(exists(file(0, 3, old)));
    EXPECT_FALSE(exists(file(0, 3, old) + "_flag"));
    EXPECT_TRUE(exists(file(1, 3, old + 10)));

    // By count: 1100 trend files lose the 100 oldest (with their
    // companions); companions of the others do not count.
    const time_t base = 1600000000;
    for (time_t k = 0; k < 1100; ++k) {
        root.put(file(0, 7, base + k * 300), hdr);
        if (k < 10 || k >= 1000) {
            root.put(file(0, 7, base + k * 300) + "_flag", "");
        }
    }
    meter::host::clock_set(base + 1100 * 300);
    ASSERT_TRUE(storage_init(map.get()));
    size_t trend = 0;
    size_t flags = 0;
    for (const auto &e : fs::directory_iterator(root.host("/data/set_0/7"))) {
        const std::string name = e.path().filename().string();
        (name.find('_') == std::string::npos ? trend : flags) += 1;
    }
    EXPECT_EQ(trend, 1000u);
    // Those without their flag were checked at the start, found whole and
    // flagged: every file left has one, and no removed file's stays.
    EXPECT_EQ(flags, 1000u) << "the companions of the removed files go with them";
    EXPECT_FALSE(exists(file(0, 7, base) + "_flag"));
    EXPECT_FALSE(exists(file(0, 7, base + 99 * 300)));
    EXPECT_TRUE(exists(file(0, 7, base + 100 * 300)));
    EXPECT_TRUE(meter::host::log_has(LOG_INFO, "Too many files in data folder /data/set_0/7. Cleanup"));
}

TEST_F(Storage, FoldersAreSearchable) {
    ASSERT_TRUE(storage_init(map.get()));
    for (const char *f : {"/data/set_0", "/data/set_1/47"}) {
        const auto perms = fs::status(root.host(f)).permissions();
        EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none) << f;
    }
}

// A bad load id is refused and a load whose file cannot be written does not
// keep the loads after it from theirs.
// Half an hour of a full, then of a read-only /data: each failure is told
// when it starts and when it ends, the records of that time are missing and
// the files stay whole.
TEST_F(Storage, FullAndReadOnlyDataAreToldOnce) {
    ASSERT_TRUE(storage_init(map.get()));
    loads(1, {2, 3, 4});
    time_t t = kStart + 300;
    meter::host::clock_set(t);
    store();  // ends whatever failure an earlier test left
    meter::host::log_capture(true);
    size_t written = 1;
    for (const meter::host::Storage state : {meter::host::Storage::full, meter::host::Storage::read_only}) {
        SCOPED_TRACE(state == meter::host::Storage::full ? "full" : "read-only");
        meter::host::log_clear();
        meter::host::storage_set("/data", state);
        for (int n = 0; n < 6; ++n) {
            t += 300;
            meter::host::clock_set(t);
            store();
        }
        meter::host::storage_set("/data", meter::host::Storage::normal);
        t += 300;
        meter::host::clock_set(t);
        store();
        ++written;
        size_t errors = 0;
        for (const meter::host::LogLine &line : meter::host::log_lines()) {
            errors += line.priority <= LOG_ERR ? 1 : 0;
        }
        EXPECT_LE(errors, 6u) << "four lines of the first failure, the count of the rest, the start";
        EXPECT_EQ(meter::host::log_count(
                      "Saving trend records of /data/set_1 failed; retrying, told again when it works"),
                  1u);
        EXPECT_EQ(
            meter::host::log_count("Saving trend records of /data/set_1 works again after 6 failed saves"),
            1u);
        for (uint32_t id : {2u, 3u, 4u}) {
            EXPECT_EQ(root.get(file(1, id, kStart)).size(), kHeader + written * kRecord);
        }
    }
    meter::host::log_capture(false);
}

// An append on a full flash wrote part of a record (its last free blocks)
// and every append after it tries to cut that torn tail first, which a full
// flash refuses too: six hours of saves are told as one failure, the cut
// that could not be made is not told, and the cut is told once it is made:
// by the appends that continue the files, or, when a measurement restart
// started new files, by the saves after it.
TEST_F(Storage, ATornTailOnAFullFlashIsToldInItsSpell) {
    const std::string what = "trend records of /data/set_1";
    const auto texts = [] {
        std::vector<std::string> out;
        for (const meter::host::LogLine &line : meter::host::log_lines()) {
            out.push_back(line.text);
        }
        return out;
    };
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "a restart while full" : "no restart");
        fs::remove_all(root.host("/data"));
        meter::host::clock_set(kStart);
        ASSERT_TRUE(storage_init(map.get()));
        loads(1, {2, 3, 4});
        time_t t = kStart + 300;
        meter::host::clock_set(t);
        store();  // ends whatever failure came before
        meter::host::log_capture(true);
        meter::host::log_clear();
        meter::host::storage_set("/data", meter::host::Storage::full);
        for (uint32_t id : {2u, 3u, 4u}) {
            const std::string p = file(1, id, kStart);
            root.put(p, root.get(p) + std::string(700, 'z'));
        }
        int saves = 0;
        const auto save_for = [&](int n) {
            for (int k = 0; k < n; ++k, ++saves) {
                t += 300;
                meter::host::clock_set(t);
                store();
            }
        };
        save_for(6 * 12);
        const std::vector<std::string> spell = {
            "failed to write data",
            "failed to write data to data storage file " + file(1, 2, kStart),
            "failed to write data",
            "failed to write data to data storage file " + file(1, 3, kStart),
            "... and 2 lines more of the same save",
            "Saving " + what + " failed; retrying, told again when it works",
        };
        EXPECT_EQ(texts(), spell);

        const time_t restarted = t;
        if (restart) {
            // The checks at the start fail, each said once, no cut told.
            meter::host::log_clear();
            ASSERT_TRUE(storage_init(map.get()));
            for (uint32_t id : {2u, 3u, 4u}) {
                EXPECT_EQ(meter::host::log_count("Failed to repair " + file(1, id, kStart)), 1u);
            }
            for (const std::string &l : texts()) {
                EXPECT_EQ(l.find("torn record"), std::string::npos) << l;
            }
            meter::host::log_clear();
            save_for(12);
            EXPECT_EQ(texts(), std::vector<std::string>{});
        }

        meter::host::log_clear();
        meter::host::storage_set("/data", meter::host::Storage::normal);
        const int failed = saves;
        save_for(2);
        std::vector<std::string> after;
        for (uint32_t id : {2u, 3u, 4u}) {
            after.push_back("Trend file " + file(1, id, kStart) + " ends in a torn record, cut to " +
                            std::to_string(kHeader + kRecord) + " bytes");
        }
        after.push_back("Saving " + what + " works again after " + std::to_string(failed) + " failed saves");
        EXPECT_EQ(texts(), after);
        for (uint32_t id : {2u, 3u, 4u}) {
            SCOPED_TRACE("load " + std::to_string(id));
            const std::string b = root.get(file(1, id, kStart));
            const std::string c = restart ? root.get(file(1, id, restarted)) : b;
            if (restart) {
                EXPECT_EQ(b.size(), kHeader + kRecord) << "the record before";
                ASSERT_EQ(c.size(), kHeader + 2 * kRecord) << "the two after, in the restart's file";
            } else {
                ASSERT_EQ(b.size(), kHeader + 3 * kRecord) << "the record before, and the two after";
            }
            EXPECT_EQ(get<uint32_t>(c, c.size() - 2 * kRecord), static_cast<uint32_t>(t - 300));
            EXPECT_EQ(get<uint32_t>(c, c.size() - kRecord), static_cast<uint32_t>(t));
        }
        meter::host::log_capture(false);
    }
}

// Property: whatever a failing flash does to the saves (full or read-only
// spells, appends that tore the end of some files as the flash failed,
// changes of zone and measurement restarts that start new files, files old
// enough to be cleaned up),
// each spell is told by the lines of its first failed save and that the
// saves are retried, then nothing until the first save that works, which
// tells its own lines and the count of the failed ones; a torn end is told
// as cut only when it was, to the length of the file's good part; after
// every save that works no file is left torn, and the loads' files are a
// header and whole records, the last the save's. Seed from
// STORAGE_SPELL_SEED, printed.
TEST_F(Storage, SavesOnAFailingFlashAreToldInTheirSpell) {
    const char *env = std::getenv("STORAGE_SPELL_SEED");
    const unsigned seed =
        env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
    std::printf("STORAGE_SPELL_SEED=%u\n", seed);
    SCOPED_TRACE("STORAGE_SPELL_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    root.put("/config/timezone", "UTC\n");
    const std::vector<uint32_t> ids = {2, 3, 4};
    ASSERT_TRUE(storage_init(map.get()));
    loads(1, ids);
    time_t t = kStart + 300;
    meter::host::clock_set(t);
    store();  // ends whatever failure an earlier test left
    meter::host::log_capture(true);
    const std::string what = "trend records of /data/set_1";
    const std::string retrying = "Saving " + what + " failed; retrying, told again when it works";
    const std::string again = "Saving " + what + " works again after ";
    const std::string cut = " ends in a torn record, cut to ";
    auto state = meter::host::Storage::normal;
    uint32_t failed = 0;
    std::map<std::string, size_t> torn;  // file: its good part, while its end is torn
    auto zone_time = fs::file_time_type::clock::now();
    // The cuts told since the log was cleared: each of a torn file, to its
    // good part, and none while the flash fails.
    const auto told_cuts = [&](bool may) {
        for (const meter::host::LogLine &line : meter::host::log_lines()) {
            const std::string &l = line.text;
            if (const size_t at = l.find(cut); at != std::string::npos) {
                EXPECT_TRUE(may) << "a cut told on a failing flash: " << l;
                const std::string p = l.substr(std::strlen("Trend file "), at - std::strlen("Trend file "));
                const auto it = torn.find(p);
                ASSERT_NE(it, torn.end()) << "a cut of a file whose end was whole: " << l;
                EXPECT_EQ(l, "Trend file " + p + cut + std::to_string(it->second) + " bytes");
                EXPECT_GE(root.get(p).size(), it->second);
                torn.erase(it);
            }
        }
    };
    // 100 saves of five minutes: from 15:05 to 23:25, no day change.
    for (int step = 0; step < 100; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        switch (pick(0, 8)) {
            case 0:
            case 1: {  // the flash fails; the append under way tore some files' ends
                const auto next = pick(0, 1) == 0 ? meter::host::Storage::full : meter::host::Storage::read_only;
                if (state == meter::host::Storage::normal) {
                    for (uint32_t id : ids) {
                        const std::string p = storage_current_path(1, id);
                        if (pick(0, 1) == 0 && exists(p)) {
                            const std::string b = root.get(p);
                            torn.emplace(p, b.size());
                            root.put(p, b + std::string(static_cast<size_t>(pick(1, kRecord - 1)), 'z'));
                        }
                    }
                }
                state = next;
                meter::host::storage_set("/data", state);
                break;
            }
            case 2:
                state = meter::host::Storage::normal;
                meter::host::storage_set("/data", state);
                break;
            case 3:  // a change of zone: new files
                zone_time += std::chrono::minutes(1);
                fs::last_write_time(root.host("/config/timezone"), zone_time);
                break;
            case 4:  // files grown old enough: a new file's clean-up removes them
                for (uint32_t id : ids) {
                    root.put(file(1, id, t - 70 * 86400), header());
                }
                break;
            case 5:  // a measurement restart: new files, the newest of each folder checked
                meter::host::log_clear();
                ASSERT_TRUE(storage_init(map.get()));
                told_cuts(state == meter::host::Storage::normal);
                break;
            default:
                break;
        }
        meter::host::log_clear();
        t += 300;
        meter::host::clock_set(t);
        store();
        std::vector<std::string> lines;
        for (const meter::host::LogLine &l : meter::host::log_lines()) {
            lines.push_back(l.text);
        }
        if (state != meter::host::Storage::normal) {
            if (failed++ == 0) {
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.back(), retrying);
                EXPECT_LE(lines.size(), 6u);
                for (const std::string &l : lines) {
                    EXPECT_EQ(l.find(cut), std::string::npos) << l;
                }
            } else {
                EXPECT_TRUE(lines.empty()) << lines.front();
            }
            continue;
        }
        if (failed > 0) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), again + std::to_string(failed) + " failed saves");
            lines.pop_back();
            failed = 0;
        }
        told_cuts(true);
        EXPECT_TRUE(torn.empty()) << torn.begin()->first << " is left torn";
        for (uint32_t id : ids) {
            const std::string p = storage_current_path(1, id);
            SCOPED_TRACE(p);
            EXPECT_EQ(torn.count(p), 0u) << "the current file's torn end is not told as cut";
            const std::string b = root.get(p);
            ASSERT_GE(b.size(), kHeader + kRecord);
            EXPECT_EQ((b.size() - kHeader) % kRecord, 0u);
            EXPECT_TRUE(b.substr(0, kHeader) == header());
            EXPECT_EQ(get<uint32_t>(b, b.size() - kRecord), static_cast<uint32_t>(t));
        }
    }
    meter::host::storage_set("/data", meter::host::Storage::normal);
    meter::host::log_capture(false);
}

TEST_F(Storage, BadLoadIdAndFailingLoadLeaveTheOthersWritten) {
    ASSERT_TRUE(storage_init(map.get()));
    loads(0, {48, 2, 3, 4});
    fs::remove_all(root.host("/data/set_0/3"));
    root.put("/data/set_0/3", "a file where the folder should be");
    meter::host::clock_set(kStart + 300);
    store();
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "Invalid load id 48 in slot 0, no trend record"));
    EXPECT_EQ(root.get(file(0, 2, kStart)).size(), kHeader + kRecord);
    EXPECT_EQ(root.get(file(0, 4, kStart)).size(), kHeader + kRecord);
    EXPECT_FALSE(fs::exists(root.host("/data/set_0/48")));
}

// Files as a crash or power cut may leave them: the file being continued
// (the current one) and another file of the folder (the newest at start-up,
// or swept when a new file starts). Each ends as a header and good records,
// nothing good lost: a torn or zero-filled tail, or a record that does not
// come after the one before it, is cut off.
TEST_F(Storage, TornAndHalfAppendedFilesAreRepaired) {
    const std::string hdr = header();
    auto records = [&](int n) {
        std::string r;
        for (int k = 0; k < n; ++k) {
            std::string one(kRecord, static_cast<char>('A' + k));
            r += one;
        }
        return r;
    };
    struct Case {
        const char *name;
        std::string file;
        std::string backup;  // "" for none
        bool flag;
        size_t keep;  // whole records that must remain
    } const cases[] = {
        {"torn header", hdr.substr(0, 5000), "", false, 0},
        {"empty file", "", "", false, 0},
        {"flag beside a torn header", hdr.substr(0, 5000), "", true, 0},
        {"torn record", hdr + records(2) + std::string(700, 'z'), "", true, 2},
        {"backup without flag", hdr + records(2) + std::string(700, 'z'), hdr + records(2), false, 2},
        {"flag beside a torn file", hdr + records(1) + std::string(100, 'z'), "", true, 1},
        {"backup longer than its file", hdr + records(1), hdr + records(3) + "tail", false, 3},
        {"backup with a torn header", hdr + records(1), hdr.substr(0, 10), false, 1},
        {"zero-filled first record", hdr + std::string(kRecord, '\0'), "", true, 0},
        {"zero-filled tail", hdr + records(2) + std::string(2 * kRecord, '\0'), "", true, 2},
        {"zero-filled torn tail", hdr + records(2) + std::string(kRecord + 500, '\0'), "", true, 2},
        {"record older than the one before", hdr + records(3) + records(1), "", true, 3},
        {"backup with a zero-filled tail", hdr + records(1), hdr + records(2) + std::string(kRecord, '\0'), false,
         2},
    };
    for (const Case &c : cases) {
        for (bool continued : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (continued ? ", continued file" : ", other file of the folder"));
            fs::remove_all(root.host("/data"));
            meter::host::log_clear();
            const time_t name_time = continued ? kStart : kStart - 86400;
            const std::string p = file(0, 6, name_time);
            root.put(p, c.file);
            if (!c.backup.empty()) {
                root.put(p + "_bu", c.backup);
            }
            if (c.flag) {
                root.put(p + "_flag", "");
            }
            meter::host::clock_set(kStart);
            ASSERT_TRUE(storage_init(map.get()));
            loads(0, {6});
            meter::host::clock_set(kStart + 300);
            store();
            const std::string b = root.get(p);
            const size_t own = continued ? 1 : 0;
            if (!continued && c.keep == 0) {
                if (c.file.size() < kHeader) {
                    EXPECT_FALSE(exists(p)) << "a file without a whole header is removed";
                    EXPECT_FALSE(exists(p + "_flag"));
                } else {
                    EXPECT_TRUE(b == hdr) << "no record, and the header kept";
                }
                continue;
            }
            ASSERT_EQ(b.size(), kHeader + (c.keep + own) * kRecord);
            if (c.keep > 0) {
                EXPECT_TRUE(b.substr(0, kHeader + c.keep * kRecord) == hdr + records(static_cast<int>(c.keep)));
            } else {
                EXPECT_TRUE(b.substr(0, kHeader) == hdr);
            }
            if (continued) {
                EXPECT_EQ(get<uint32_t>(b, kHeader + c.keep * kRecord), static_cast<uint32_t>(kStart + 300));
            } else {
                EXPECT_EQ(root.get(file(0, 6, kStart)).size(), kHeader + kRecord);
            }
            EXPECT_TRUE(exists(p + "_flag"));
            EXPECT_FALSE(exists(p + "_bu"));
        }
    }
}

// Another file's flag is left alone when a new file starts.
TEST_F(Storage, RecoveryTouchesOnlyTheFileConcerned) {
    const std::string other = file(0, 6, kStart - 86400);
    const std::string whole = header() + std::string(kRecord, 'r');
    root.put(other, whole);
    root.put(other + "_flag", "");
    ASSERT_TRUE(storage_init(map.get()));
    loads(0, {6});
    meter::host::clock_set(kStart + 300);
    store();
    EXPECT_TRUE(exists(other + "_flag"));
    EXPECT_TRUE(root.get(other) == whole);
}

// A crash or power cut at every step of an append, then either the same
// run going on with the same file or a restart with a new file: every
// earlier record intact, the interrupted one whole or absent, the records
// after it aligned.
TEST_F(Storage, CrashAndPowerCutAtEveryStepOfAnAppend) {
    for (Mode mode : {Mode::crash, Mode::power_cut}) {
        for (bool restart : {false, true}) {
            bool completed = false;
            for (uint64_t step = 0; !completed && step < 200; ++step) {
                SCOPED_TRACE(std::string(mode == Mode::crash ? "crash" : "power cut") +
                             (restart ? ", restart" : ", same run") + " at step " + std::to_string(step));
                fs::remove_all(root.host("/data"));
                meter::host::clock_set(kStart);
                ASSERT_TRUE(storage_init(map.get()));
                loads(0, {6, 9});
                meter::host::clock_set(kStart + 300);
                store();
                meter::host::clock_set(kStart + 600);
                store();
                const std::string p = file(0, 9, kStart);
                const std::string before = root.get(p);
                ASSERT_EQ(before.size(), kHeader + 2 * kRecord);
                meter::host::reset();  // all of it is durable now
                meter::host::fault_arm(step, mode);
                meter::host::clock_set(kStart + 900);
                store();
                completed = !meter::host::fault_fired();
                meter::host::fault_disarm();
                if (restart) {
                    meter::host::clock_set(kStart + 1000);
                    ASSERT_TRUE(storage_init(map.get()));
                }
                meter::host::clock_set(kStart + 1200);
                store();
                for (uint32_t id : {6u, 9u}) {
                    SCOPED_TRACE("load " + std::to_string(id));
                    const std::string b = root.get(file(0, id, kStart));
                    ASSERT_GE(b.size(), kHeader + 2 * kRecord);
                    ASSERT_EQ((b.size() - kHeader) % kRecord, 0u) << b.size();
                    EXPECT_TRUE(b.substr(0, kHeader) == header());
                    std::vector<uint32_t> times;
                    for (size_t at = kHeader; at < b.size(); at += kRecord) {
                        times.push_back(get<uint32_t>(b, at));
                        EXPECT_EQ(get<uint32_t>(b, at + 240), id);
                    }
                    std::vector<uint32_t> want{uint32_t(kStart + 300), uint32_t(kStart + 600)};
                    const bool has_900 = times.size() > 2 && times[2] == kStart + 900;
                    if (has_900 || completed) {
                        want.push_back(kStart + 900);
                    }
                    if (!restart) {
                        want.push_back(kStart + 1200);
                    }
                    EXPECT_EQ(times, want);
                    if (id == 9) {
                        EXPECT_TRUE(b.substr(0, before.size()) == before);
                    }
                    const std::string p_id = file(0, id, kStart);
                    EXPECT_TRUE(exists(p_id + "_flag"));
                    EXPECT_FALSE(exists(p_id + "_bu"));
                    if (restart) {
                        EXPECT_EQ(root.get(file(0, id, kStart + 1000)).size(), kHeader + kRecord);
                    }
                }
            }
            EXPECT_TRUE(completed) << "an append ends within 200 steps";
        }
    }
}

// A run that starts in the second the last one started continues its files;
// one whose mapping changed puts its records in a new file under its own
// header, so no file mixes two mappings.
TEST_F(Storage, ContinuedFileKeepsOneMapping) {
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "mapping changed" : "same mapping");
        fs::remove_all(root.host("/data"));
        map->version = 7;
        meter::host::clock_set(kStart);
        ASSERT_TRUE(storage_init(map.get()));
        loads(0, {4});
        meter::host::clock_set(kStart + 300);
        store();
        const std::string first_header = header();
        if (changed) {
            map->version = 8;
        }
        meter::host::clock_set(kStart);
        ASSERT_TRUE(storage_init(map.get()));
        meter::host::clock_set(kStart + 600);
        store();
        const std::string b = root.get(file(0, 4, kStart));
        EXPECT_TRUE(b.substr(0, kHeader) == first_header);
        if (!changed) {
            ASSERT_EQ(b.size(), kHeader + 2 * kRecord);
            EXPECT_FALSE(exists(file(0, 4, kStart + 600)));
            continue;
        }
        ASSERT_EQ(b.size(), kHeader + kRecord);
        const std::string n = root.get(file(0, 4, kStart + 600));
        ASSERT_EQ(n.size(), kHeader + kRecord);
        EXPECT_TRUE(n.substr(0, kHeader) == header());
        EXPECT_EQ(get<uint32_t>(n, kHeader), static_cast<uint32_t>(kStart + 600));
        EXPECT_TRUE(exists(file(0, 4, kStart + 600) + "_flag"));
        meter::host::clock_set(kStart + 900);
        store();
        EXPECT_EQ(root.get(file(0, 4, kStart + 600)).size(), kHeader + 2 * kRecord) << "the new file is continued";
    }
}

// An append costs the record and one fsync of its file; only a new file
// costs its header, its flag and a fsync of its folder. Nothing is copied.
TEST_F(Storage, AnAppendWritesOnlyItsRecord) {
    ASSERT_TRUE(storage_init(map.get()));
    loads(0, {2, 3});
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        meter::host::io_clear();
        meter::host::clock_set(kStart + 300 * n);
        store();
        const auto io = meter::host::io_counts();
        uint64_t bytes = 0;
        uint64_t syncs = 0;
        for (const auto &[path, counts] : io) {
            bytes += counts.bytes;
            syncs += counts.syncs;
        }
        const bool fresh = n == 1;
        EXPECT_EQ(bytes, 2 * (kRecord + (fresh ? kHeader : 0)));
        EXPECT_EQ(syncs, fresh ? 4u : 2u);
    }
}


// The trend files of /data as the clean-up must leave them: helpers that
// read the folders whole.
class TrendClean : public Storage {
protected:
    // The header and whole records of the given times, in order.
    std::string trend_of(const std::vector<time_t> &times) const {
        std::string b = header();
        uint64_t end = 0;
        for (const time_t t : times) {
            storage_record_t r{};
            r.time = static_cast<uint32_t>(t);
            r.ts_end = ++end;
            b.append(reinterpret_cast<const char *>(&r), sizeof r);
        }
        return b;
    }
    // Every name of /data/set_*/* as a board path, with what it is.
    std::map<std::string, fs::file_status> names() const {
        std::map<std::string, fs::file_status> out;
        for (const auto &set : fs::directory_iterator(root.host("/data"))) {
            if (!set.is_directory() || set.path().filename().string().rfind("set_", 0) != 0) {
                continue;
            }
            for (const auto &load : fs::directory_iterator(set.path())) {
                if (!load.is_directory()) {
                    continue;
                }
                for (const auto &e : fs::directory_iterator(load.path())) {
                    out.emplace(e.path().string().substr(root.path().size()), e.symlink_status());
                }
            }
        }
        return out;
    }
    // The regular companions (flags, backups, temporary copies) whose trend
    // file is not there.
    std::vector<std::string> companions_of_no_file() const {
        const auto all = names();
        std::vector<std::string> out;
        for (const auto &[path, st] : all) {
            for (const char *suffix : STORAGE_COMPANIONS) {
                const size_t n = std::strlen(suffix);
                const std::string base = path.size() > n ? path.substr(0, path.size() - n) : "";
                if (fs::is_regular_file(st) && path.compare(path.size() - std::min(n, path.size()), n, suffix) == 0 &&
                    storage_is_trend_name(base.substr(base.rfind('/') + 1))) {
                    const auto it = all.find(base);
                    if (it == all.end() || !fs::is_regular_file(it->second)) {
                        out.push_back(path);
                    }
                }
            }
        }
        return out;
    }
    // The trend files without their flag.
    std::vector<std::string> unflagged() const {
        const auto all = names();
        std::vector<std::string> out;
        for (const auto &[path, st] : all) {
            if (fs::is_regular_file(st) && storage_is_trend_name(path.substr(path.rfind('/') + 1))) {
                const auto it = all.find(path + "_flag");
                if (it == all.end() || !fs::is_regular_file(it->second)) {
                    out.push_back(path);
                }
            }
        }
        return out;
    }
    // The times of a trend file's whole records.
    std::vector<time_t> times_of(const std::string &path) const {
        const std::string b = root.get(path);
        std::vector<time_t> out;
        for (size_t at = kHeader; at + kRecord <= b.size(); at += kRecord) {
            out.push_back(get<uint32_t>(b, at));
        }
        return out;
    }
    void new_process() {
        storage_forget_run();
        ASSERT_TRUE(storage_init(map.get()));
    }
    // The meter's zone cannot be read (another's tree where it lives), or
    // can again.
    void zone_readable(bool readable) {
        fs::remove_all(root.host("/config/timezone"));
        if (readable) {
            root.put("/config/timezone", "UTC\n");
        } else {
            root.put("/config/timezone/inner", "kept");
        }
    }
};

// Each removal of a trend file with its companions (by age, of one without
// a whole header: the count cut and the room-making remove through the same
// code) with an I/O error, a crash or a power cut at
// each of its steps: no flag or backup is ever left without its file, and a
// file left without its flag is judged again: by the same run's next batch
// after an I/O error, by the next start after a crash or a power cut.
TEST_F(TrendClean, EveryStepOfARemovalLeavesNoCompanionWithoutItsFile) {
    const time_t now = kStart;
    const std::string aged = file(0, 6, now - STORAGE_MAX_AGE - 86400);
    const std::string headless = file(0, 8, now - 3600);
    struct Case {
        const char *what;
        std::function<void()> plant;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"by age",
         [&] {
             root.put(aged, trend_of({now - STORAGE_MAX_AGE - 86400 + 300}));
             root.put(aged + "_bu", trend_of({now - STORAGE_MAX_AGE - 86400 + 300}));
             root.put(aged + "_flag", "");
         },
         [] { storage_remove_old("/data/set_0/6"); }},
        {"without a whole header",
         [&] {
             root.put(headless, header().substr(0, 5000));
             root.put(headless + "_bu", header().substr(0, 10));
             root.put(headless + "_flag", "");
         },
         [] { storage_recover(); }},
    };
    for (const Case &c : cases) {
        for (const Mode mode : {Mode::once, Mode::crash, Mode::power_cut}) {
            fs::remove_all(root.host("/data"));
            bool fired = true;
            uint64_t step = 0;
            for (; fired && step < 400; ++step) {
                SCOPED_TRACE(std::string(c.what) + (mode == Mode::once ? ": an I/O error" : mode == Mode::crash ? ": a crash" : ": a power cut") +
                             " at step " + std::to_string(step));
                meter::host::reset();
                meter::host::clock_set(now);
                new_process();
                c.plant();
                meter::host::reset();  // everything durable
                meter::host::clock_set(now);
                meter::host::fault_arm(step, mode);
                c.act();
                fired = meter::host::fault_fired();
                meter::host::fault_disarm();
                EXPECT_EQ(companions_of_no_file(), std::vector<std::string>{}) << "as the failure leaves them";
                if (mode == Mode::once) {
                    loads(0, {6, 7, 8});
                    meter::host::clock_set(now + 300);
                    store();
                } else {
                    new_process();
                }
                EXPECT_EQ(unflagged(), std::vector<std::string>{}) << "each judged again";
                EXPECT_EQ(companions_of_no_file(), std::vector<std::string>{});
            }
            EXPECT_FALSE(fired) << "a removal ends within 400 steps";
            EXPECT_GT(step, 3u);
        }
    }
}

// Companions left without their file (a flag, a backup, a temporary copy)
// at an old day's name, at the name a start gives a load's file, or at its
// next day's: each goes at the clean-up of a start or of a day change, and
// before a file is made at its name, so that a new file holds only its own
// records and is vouched for by its own flag alone: with a crash or a power
// cut at each step of its first append, a flag stands only beside a whole
// file.
TEST_F(TrendClean, CompanionsOfNoFileNeverOutliveTheNextCleanUp) {
    enum class At { old_day, start, next_day };
    for (const char *suffix : STORAGE_COMPANIONS) {
        for (const At at : {At::old_day, At::start, At::next_day}) {
            const std::string p = at == At::old_day ? file(0, 4, kStart - 10 * 86400)
                                  : at == At::start ? file(0, 4, kStart)
                                                    : file(0, 4, kMidnight);
            SCOPED_TRACE(p + suffix);
            // A backup holds records of another file that stood there.
            const std::string content = trend_of({kStart - 30 * 86400, kStart - 30 * 86400 + 300});
            fs::remove_all(root.host("/data"));
            meter::host::clock_set(kStart);
            if (at != At::next_day) {
                root.put(p + suffix, content);
            }
            new_process();
            loads(0, {4});
            meter::host::clock_set(kStart + 300);
            store();
            if (at == At::next_day) {
                root.put(p + suffix, content);
                meter::host::clock_set(kMidnight);
                store();
                EXPECT_EQ(storage_current_path(0, 4), p);
            }
            if (at != At::old_day) {
                EXPECT_EQ(times_of(p), std::vector<time_t>{at == At::start ? kStart + 300 : kMidnight})
                    << "the new file holds its own records only";
            }
            EXPECT_EQ(companions_of_no_file(), std::vector<std::string>{});
        }
    }
    // A crash or a power cut at each step of the batch that makes the next
    // day's file where a flag of no file stood.
    for (const Mode mode : {Mode::crash, Mode::power_cut}) {
        bool fired = true;
        for (uint64_t step = 0; fired && step < 200; ++step) {
            SCOPED_TRACE(std::string(mode == Mode::crash ? "a crash" : "a power cut") + " at step " +
                         std::to_string(step));
            fs::remove_all(root.host("/data"));
            meter::host::reset();
            meter::host::clock_set(kStart);
            new_process();
            loads(0, {4});
            meter::host::clock_set(kStart + 300);
            store();
            const std::string p = file(0, 4, kMidnight);
            root.put(p + "_flag", "");
            meter::host::reset();
            meter::host::clock_set(kMidnight);
            meter::host::fault_arm(step, mode);
            store();
            fired = meter::host::fault_fired();
            meter::host::fault_disarm();
            if (exists(p) && exists(p + "_flag")) {
                const size_t size = root.get(p).size();
                EXPECT_TRUE(size >= kHeader && (size - kHeader) % kRecord == 0)
                    << "a flag beside a file of " << size << " bytes";
            }
        }
        EXPECT_FALSE(fired);
    }
}

// The clean-up by age removes a file once its newest record and its name
// are past the age: a file named older than its records (the zone unread at
// midnight, a clock set back) is kept for them, whichever record is the
// newest, one named after them for its name, one without records goes by its
// name. Then the whole story: the
// zone cannot be read over two midnights, so a file takes two more days of
// records; the clean-up keeps it until its last record is past the age.
TEST_F(TrendClean, FilesGoByAgeOnlyWhenTheirNewestRecordDoes) {
    const time_t day = 86400;
    const time_t oldest = kStart - STORAGE_MAX_AGE;  // a record older than this goes
    struct Case {
        const char *what;
        time_t name;
        std::vector<time_t> records;
        bool kept;
    } const cases[] = {
        {"name and records past the age", oldest - 9 * day, {oldest - 9 * day, oldest - 1}, false},
        {"the last record within the age", oldest - 2 * day, {oldest - 2 * day, oldest - day, oldest}, true},
        {"records newer than the name by far (a clock set back)", oldest - 30 * day, {kStart - day}, true},
        {"named after its records: its name counts", kStart - day, {oldest - day}, true},
        {"a newer record before older ones (a clock set back within the day)", oldest - 5 * day,
         {oldest + 3600, oldest - 5 * day + 60, oldest - 5 * day + 120}, true},
        {"no record, named past the age", oldest - 1, {}, false},
        {"no record, named within the age", oldest, {}, true},
    };
    fs::remove_all(root.host("/data"));
    for (size_t k = 0; k < std::size(cases); ++k) {
        const std::string p = file(1, static_cast<uint32_t>(k), cases[k].name);
        root.put(p, trend_of(cases[k].records));
        root.put(p + "_flag", "");
    }
    meter::host::clock_set(kStart);
    new_process();
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].what);
        const std::string p = file(1, static_cast<uint32_t>(k), cases[k].name);
        EXPECT_EQ(exists(p), cases[k].kept);
        EXPECT_EQ(exists(p + "_flag"), cases[k].kept);
    }

    fs::remove_all(root.host("/data"));
    zone_readable(true);
    meter::host::clock_set(kStart);
    new_process();
    loads(0, {3});
    meter::host::clock_set(kStart + 300);
    store();
    zone_readable(false);
    const time_t last = kMidnight + day + 3600;
    for (const time_t t : {kMidnight + 300, kMidnight + day, last}) {
        meter::host::clock_set(t);
        store();
    }
    const std::string p = file(0, 3, kStart);
    EXPECT_EQ(storage_current_path(0, 3), p) << "no day is named while the zone cannot be read";
    EXPECT_EQ(times_of(p).back(), last);
    zone_readable(true);
    meter::host::clock_set(last + 300);
    store();
    EXPECT_NE(storage_current_path(0, 3), p);
    // A restart and a day change of the load, its name long past the age.
    for (const time_t t : {kStart + STORAGE_MAX_AGE + day, last + STORAGE_MAX_AGE - day}) {
        meter::host::clock_set(t);
        new_process();
        store();
        meter::host::clock_set(t - t % day + day);
        store();
        EXPECT_TRUE(exists(p)) << "its records of " << last << " kept at " << t;
    }
    meter::host::clock_set(last + STORAGE_MAX_AGE + 1);
    new_process();
    EXPECT_FALSE(exists(p));
    EXPECT_FALSE(exists(p + "_flag"));
}

// A torn end of a file whose temporary name (and its backup's) another's
// tree holds is cut all the same, the trees untouched; with a crash or a
// power cut at each step of the start that cuts it, the file holds its old
// or its cut content, and after a start that ends, its cut content and its
// flag, with no leftover of the cut beside it.
TEST_F(TrendClean, ATornEndIsCutWhateverHoldsItsTemporaryName) {
    meter::host::clock_set(kStart);
    new_process();
    loads(0, {5});
    for (const time_t t : {kStart + 300, kStart + 600}) {
        meter::host::clock_set(t);
        store();
    }
    const std::string p = file(0, 5, kStart);
    const std::string cut = root.get(p);
    ASSERT_EQ(cut.size(), kHeader + 2 * kRecord);
    const std::string torn = cut + std::string(700, 'z');
    for (const Mode mode : {Mode::crash, Mode::power_cut}) {
        bool fired = true;
        for (uint64_t step = 0; fired && step < 600; ++step) {
            SCOPED_TRACE(std::string(mode == Mode::crash ? "a crash" : "a power cut") + " at step " +
                         std::to_string(step));
            std::error_code ec;
            fs::remove(root.host(p + "_flag"), ec);
            root.put(p, torn);
            for (const char *tmp : {".tmp", "_bu.tmp"}) {
                root.put(p + tmp + "/inner", "kept");
            }
            meter::host::reset();
            meter::host::clock_set(kStart + 900);
            meter::host::fault_arm(step, mode);
            storage_forget_run();
            storage_init(map.get());
            fired = meter::host::fault_fired();
            meter::host::fault_disarm();
            const std::string b = root.get(p);
            EXPECT_TRUE(b == torn || b == cut) << b.size() << " bytes";
            meter::host::clock_set(kStart + 1200);
            new_process();
            EXPECT_TRUE(root.get(p) == cut) << root.get(p).size() << " bytes";
            EXPECT_TRUE(exists(p + "_flag"));
            for (const char *tmp : {".tmp", "_bu.tmp"}) {
                EXPECT_EQ(root.get(p + tmp + "/inner"), "kept");
            }
            EXPECT_EQ(companions_of_no_file(), std::vector<std::string>{});
        }
        EXPECT_FALSE(fired);
    }
}


// Random sequences of batches, restarts, clock steps (on by days, back by
// hours), spells of an unreadable zone, old files whose records are newer
// than their names or not, companions of no file, I/O errors at a step of a
// batch, crashes and power cuts at a step of a start. After each step: no
// file removed while a record in it is within the age, no companion of no
// file that was not put there, every file flagged after a batch that
// worked; after each start that worked, no companion of no file and no
// file whose name and records are all past the age. Seed TREND_CLEAN_SEED,
// printed.
TEST_F(TrendClean, RandomCleanUpsKeepEveryRecordWithinTheAge) {
    const unsigned seed = meter::host::testSeed("TREND_CLEAN_SEED");
    SCOPED_TRACE("TREND_CLEAN_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const time_t day = 86400;
    time_t t = kStart;
    fs::remove_all(root.host("/data"));
    zone_readable(true);
    meter::host::clock_set(t);
    new_process();
    loads(0, {2, 3});
    std::map<std::string, time_t> newest;  // files known to hold records: the newest one's time
    std::set<std::string> put;             // companions of no file put since the last start
    for (int step = 0; step < 60; ++step) {
        const int event = pick(0, 9);
        SCOPED_TRACE("step " + std::to_string(step) + ", event " + std::to_string(event));
        bool started = false;
        bool fault = false;
        switch (event) {
            case 0: t += pick(1, 40) * day; break;
            case 1: t -= pick(1, 48) * 3600; break;
            case 2: zone_readable(pick(0, 1) == 1); break;
            case 3: {  // an old file of a load written or not
                const time_t name = t - pick(40, 90) * day;
                const time_t last = name + pick(0, 40) * day;
                const std::string p = file(0, static_cast<uint32_t>(pick(2, 4)), name);
                if (!exists(p) && !exists(p + "_flag")) {
                    root.put(p, trend_of({name, last}));
                    root.put(p + "_flag", "");
                    newest[p] = last;
                }
                break;
            }
            case 4: {  // a companion of no file, of an old day or of the next
                const time_t name = pick(0, 1) == 0 ? t - pick(0, 90) * day : t - t % day + day;
                const std::string p = file(0, static_cast<uint32_t>(pick(2, 4)), name);
                const std::string c = p + STORAGE_COMPANIONS[pick(0, 3)];
                if (!exists(p)) {
                    root.put(c, pick(0, 1) == 0 ? "" : trend_of({name - 90 * day}));
                    put.insert(c);
                }
                break;
            }
            case 5:
                meter::host::clock_set(t);
                new_process();
                started = true;
                break;
            case 6:  // an I/O error at a step of the next batch
                meter::host::fault_arm(static_cast<uint64_t>(pick(0, 120)), Mode::once);
                fault = true;
                break;
            case 7: {  // a crash or a power cut at a step of a start, then a start
                meter::host::clock_set(t);
                meter::host::fault_arm(static_cast<uint64_t>(pick(0, 400)),
                                       pick(0, 1) == 0 ? Mode::crash : Mode::power_cut);
                storage_forget_run();
                storage_init(map.get());
                meter::host::fault_disarm();
                new_process();
                started = true;
                break;
            }
            default: break;
        }
        if (started) {
            for (const auto &[p, st] : names()) {
                const std::string name = p.substr(p.rfind('/') + 1);
                if (fs::is_regular_file(st) && storage_is_trend_name(name)) {
                    const auto times = times_of(p);
                    const time_t last = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
                    EXPECT_FALSE(std::strtoll(name.c_str(), nullptr, 10) < t - STORAGE_MAX_AGE &&
                                 last < t - STORAGE_MAX_AGE)
                        << p << " outlived the clean-up of a start";
                }
            }
            EXPECT_EQ(companions_of_no_file(), std::vector<std::string>{}) << "after a start";
            put.clear();
        }
        t += 300;
        meter::host::clock_set(t);
        store();
        const bool failed = fault && meter::host::fault_fired();
        meter::host::fault_disarm();
        for (auto it = newest.begin(); it != newest.end();) {
            if (exists(it->first)) {
                ++it;
                continue;
            }
            EXPECT_LT(it->second, t - STORAGE_MAX_AGE) << it->first << " removed with a record within the age";
            it = newest.erase(it);
        }
        for (const std::string &c : companions_of_no_file()) {
            EXPECT_EQ(put.count(c), 1u) << c << ": the meter left a companion of no file";
        }
        if (!failed) {
            EXPECT_EQ(unflagged(), std::vector<std::string>{}) << "each judged again";
            for (const uint32_t l : {2u, 3u}) {
                time_t &n = newest[storage_current_path(0, l)];
                n = std::max(n, t);
            }
        }
    }
}

}  // namespace
