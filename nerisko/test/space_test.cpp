// A full /data costs history, never billing: the energy and demand saves on
// a /data of a given size (the host model's) that the meter's own trend
// files, a file that is not the meter's, another writer taking every block
// freed or 64 KB/s fill, or that runs out of inodes with bytes free, with
// kills and power cuts at random steps, restarts, day, zone and mapping
// changes; what the room-making trusts, tested false; a week of 48 loads on
// a small /data.

#include "nerisko/agg.h"
#include "nerisko/agg_internal.h"
#include "nerisko/fault_log.h"
#include "nerisko/space.h"
#include "nerisko/stats.h"
#include "nerisko/storage.h"
#include "nerisko/storage_io.h"
#include "meter/sysio.h"
#include "irregulars.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using meter::host::Mode;

constexpr time_t kSpaceStart = 1773183600;  // 2026-03-10 23:00:00 UTC
constexpr uint64_t kData = 2u << 20;   // a /data of 2 MB
constexpr size_t kSpaceHeader = 11112;
constexpr size_t kSpaceRecord = 1408;
constexpr size_t kImage = 56312;
const std::string kFull = "/data is full: ";
const std::string kRoomAgain = "/data has room again: ";

template <typename T>
T getAt(const std::string &b, size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

unsigned seed_of(const char *variable) {
    const char *env = std::getenv(variable);
    const unsigned seed =
        env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
    std::printf("%s=%u\n", variable, seed);
    return seed;
}

size_t lines_starting(const std::string &prefix) {
    size_t n = 0;
    for (const meter::host::LogLine &l : meter::host::log_lines()) {
        n += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

// The fixture's mark in the log where a new process starts: the lines
// between two marks are one process's.
constexpr const char *kNewProcess = "(test) a new process starts";

// How many lines starting with prefix each process said, in the order the
// processes ran (the first: the one running when the log was last cleared).
std::vector<size_t> said_by_each_process(const std::string &prefix) {
    std::vector<size_t> said(1, 0);
    for (const meter::host::LogLine &l : meter::host::log_lines()) {
        if (l.text == kNewProcess) {
            said.push_back(0);
        } else {
            said.back() += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
        }
    }
    return said;
}

// A trend file's size with a whole header and whole records (or none: gone).
bool whole(size_t size) {
    return size == 0 || (size >= kSpaceHeader && (size - kSpaceHeader) % kSpaceRecord == 0);
}

// What fills /data: the meter's history, another's file (and then another
// writer taking every block freed, or 64 KB/s), or the inodes.
enum class Filler { trends, foreign, taken, taken_slowly, inodes };

const char *name_of(Filler f) {
    switch (f) {
        case Filler::trends: return "trend files";
        case Filler::foreign: return "another's file";
        case Filler::taken: return "another writer taking every block freed";
        case Filler::taken_slowly: return "another writer taking 64 KB/s";
        case Filler::inodes: return "no inode left";
    }
    return "";
}

using Registers = std::vector<std::vector<double>>;  // slot, register (CT 0, then the totals)

// One voltage set of loads in slots 0.., the program's calls of each closed
// second made here: the registers rise in memory, the saves go through the
// components as the program makes them (the file writer runs them at once).
class FullData : public ::testing::Test {
  protected:
    void SetUp() override {
        setlogmask(LOG_UPTO(LOG_DEBUG));
        root.put("/config/timezone", "UTC\n");
        fs::create_directories(root.host("/data"));  // the board's mount point
        map = std::make_unique<mapping>();
        std::memset(map.get(), 0, sizeof *map);
        map->version = 3;
        result = std::make_unique<data_set_t>();
        use_loads({2, 3, 4, 5});
        meter::host::clock_set(t);
        space_forget();
        space_set_reserve_bytes(0);
        meter::host::storage_size("/data", kData);
        start();
    }
    void TearDown() override {
        meter::host::fault_disarm();
        meter::host::storage_size("/data", 0);
        space_set_reserve_bytes(0);
        space_forget();
        agg_forget_failed_saves();
        storage_forget_run();
        meter::host::clock_release();
    }
    void use_loads(const std::vector<uint32_t> &ids) {
        std::memset(result.get(), 0, sizeof *result);
        std::memset(&ps, 0, sizeof ps);
        loads = ids.size();
        for (size_t k = 0; k < ids.size(); ++k) {
            result->sets_i[k].load_id = ids[k];
            result->sets_i[k].i[0].w.value = 1000.0f * static_cast<float>(k + 1);  // its peak demand
            ps.isets[k] = &map->sets_i[k];
        }
    }
    // The program's start: a new process.
    void start() {
        meter::host::fault_disarm();
        ASSERT_TRUE(begin_process());
    }
    // Slot k draws 1 kW more than slot k - 1, every register rising.
    void second() {
        ++t;
        meter::host::clock_set(t);
        avg_buf_t &a = five_cycle_avg_buf[0];
        for (size_t k = 0; k < loads; ++k) {
            const double inc = 1000.0 * static_cast<double>(k + 1) / 3600.0;
            for (data_double_t *r : {&a.data.sets_i[k].i[0].wh, &a.data.sets_i[k].p.wh}) {
                for (uint32_t e = 0; e < AGG_ENERGY_REGISTERS; ++e) {
                    r[e].value += inc;
                }
            }
        }
        agg_energy_second_closed(&a, 0);
        result->ts_begin = static_cast<uint64_t>(t - 1) * 200000000ull;
        result->ts_end = static_cast<uint64_t>(t) * 200000000ull;
        event_data_t ev{&ps, result.get()};
        if (t % 60 == 0) {
            peaks_before = peaks();
            stats_collect_demand(&ev);
        }
        if (t % 300 == 0) {
            if (before_batch) {
                before_batch();
            }
            storage_store_five_minutes(&ev);
        }
    }
    std::function<void()> before_batch;  // a test's fault armed for the trend records' steps alone
    // Runs n seconds, or until the armed fault fired (the kill): true then.
    bool run(int n) {
        for (int k = 0; k < n; ++k) {
            second();
            if (meter::host::fault_fired()) {
                return true;
            }
        }
        return false;
    }
    // Each load's peak demand (CT 0's and the total's).
    std::vector<float> peaks() const {
        std::vector<float> out;
        for (size_t k = 0; k < loads; ++k) {
            out.push_back(stats_get_peak_demand(0, static_cast<uint32_t>(k), 0));
            out.push_back(stats_get_peak_demand(0, static_cast<uint32_t>(k), -1));
        }
        return out;
    }
    Registers registers() const {
        Registers out(loads);
        const avg_buf_t &a = five_cycle_avg_buf[0];
        for (size_t k = 0; k < loads; ++k) {
            for (const data_double_t *r : {&a.data.sets_i[k].i[0].wh, &a.data.sets_i[k].p.wh}) {
                for (uint32_t e = 0; e < AGG_ENERGY_REGISTERS; ++e) {
                    out[k].push_back(r[e].value);
                }
            }
        }
        return out;
    }
    // A new process's start with the armed fault left armed: a kill may fall
    // in any of its steps. billing_steps: the steps until the billing files
    // were read (the energy and demand files, their flags, the time-zone
    // file); the trend files' come after.
    bool begin_process(uint64_t *billing_steps = nullptr) {
        // Nothing of the process before: a new one knows only the files.
        sys_log(LOG_INFO, "%s", kNewProcess);
        agg_forget_failed_saves();
        storage_forget_run();
        space_forget();
        fault_log_forget_spells();
        agg_init();
        stats_init();
        if (billing_steps != nullptr) {
            *billing_steps = meter::host::fault_steps();
        }
        return storage_init(map.get());
    }
    // Steps of a start (every file it reads or makes durable), as the host
    // model counts them; with billing_only, those of the billing files.
    uint64_t start_steps(bool billing_only = false) {
        meter::host::fault_arm(UINT64_MAX, Mode::once);
        uint64_t billing = 0;
        begin_process(&billing);
        const uint64_t steps = meter::host::fault_steps();
        meter::host::fault_disarm();
        return billing_only ? billing : steps;
    }
    // A kill drawn by a property: in a new start's steps (up to `start` of
    // them) or in the seconds after, or in the seconds of the run going on
    // (up to `run_steps` steps).
    void random_kill(std::mt19937 &rng, Mode mode, uint64_t start, uint64_t run_steps) {
        const bool restarting = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        const uint64_t step =
            std::uniform_int_distribution<uint64_t>(0, restarting ? start + run_steps : run_steps)(rng);
        SCOPED_TRACE(std::string(mode == Mode::crash ? "a crash" : "a power cut") + " at step " +
                     std::to_string(step) + (restarting ? " of a start" : ""));
        kill_at(step, mode, restarting);
    }
    // A kill (crash or power cut) at `step` of what the next seconds do
    // (with `restarting`, counted from a new start's first step: the steps
    // of the start first, then the seconds), then the program starts again:
    // no register of any load is more than one minute of its energy below
    // what it was in memory at the kill (before the start), and no peak below
    // what it was a minute before (or at the kill, after a reset of the peaks
    // in that minute).
    void kill_at(uint64_t step, Mode mode, bool restarting = false) {
        meter::host::fault_arm(step, mode);
        Registers before = registers();
        std::vector<float> peaks_at_kill = peaks();
        std::vector<float> peaks_a_minute_before = peaks_before;
        bool fired = false;
        if (restarting) {
            begin_process();
            fired = meter::host::fault_fired();
        }
        if (!fired) {
            fired = run(600);
            before = registers();
            peaks_at_kill = peaks();
            peaks_a_minute_before = peaks_before;
        }
        start();
        if (!fired) {
            return;
        }
        const std::vector<float> peaks_after = peaks();
        for (size_t k = 0; k < peaks_after.size() && k < peaks_a_minute_before.size(); ++k) {
            EXPECT_GE(peaks_after[k], std::min(peaks_a_minute_before[k], peaks_at_kill[k]) - 1e-3f)
                << "peak " << k << ": a kill at step " << step << " lost more than a minute";
        }
        const Registers after = registers();
        for (size_t k = 0; k < loads; ++k) {
            const double minute = 1000.0 * static_cast<double>(k + 1) / 60.0;
            for (size_t e = 0; e < after[k].size(); ++e) {
                EXPECT_GE(after[k][e], before[k][e] - minute - 1e-6)
                    << "slot " << k << " register " << e << ": a kill at step " << step
                    << " lost more than a minute";
                EXPECT_LE(after[k][e], before[k][e] + 1e-6);
            }
        }
    }
    // Writes through the sys_* calls until /data takes no more.
    static void write_until_full(const std::string &path) {
        const int fd = sys_open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC) << path;
            return;  // full to the last byte already
        }
        static const std::vector<char> zeros(65536, 0);
        for (size_t chunk = zeros.size(); chunk >= 1; chunk /= 2) {
            while (sys_write(fd, zeros.data(), chunk) == static_cast<ssize_t>(chunk)) {
            }
        }
        // Durable: a power cut does not empty /data for the meter.
        sys_fsync(fd);
        sys_close(fd);
        sys_fsync_dir(path.substr(0, path.rfind('/')).c_str());
    }
    // /data filled by a file that is not the meter's.
    void fill_foreign() { write_until_full("/data/other"); }
    void fill(Filler f) {
        switch (f) {
            case Filler::trends: fill_trends(); break;
            case Filler::foreign: fill_foreign(); break;
            case Filler::taken: fill_taken(meter::host::kEveryByte); break;
            case Filler::taken_slowly: fill_taken(64 * 1024); break;
            case Filler::inodes: fill_inodes(); break;
        }
    }
    // /data filled by the meter's history: trend files of days long past,
    // whole, each of one load's day.
    void fill_trends() {
        storage_record_t r{};
        for (time_t day = t - 30 * 86400;; day += 86400) {
            for (size_t k = 0; k < loads; ++k) {
                char p[STORAGE_PATH_SIZE];
                storage_path(0, result->sets_i[k].load_id, day - day % 86400, p);
                const int fd = sys_open(p, O_WRONLY | O_CREAT | O_APPEND, 0644);
                if (fd < 0) {
                    return;
                }
                bool room = sys_write_all(fd, map.get(), kSpaceHeader) == static_cast<ssize_t>(kSpaceHeader);
                for (uint32_t n = 0; room && n < 288; ++n) {
                    storage_make_record(&r, static_cast<uint32_t>(day + 300 * (n + 1)), result.get(),
                                        &result->sets_i[k]);
                    r.ts_end = n + 1;
                    room = sys_write_all(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
                }
                sys_fsync(fd);
                sys_close(fd);
                sys_fsync_dir(storage_folder_of(p).c_str());
                if (!room) {
                    if (storage_file_size_of(p) < static_cast<off_t>(kSpaceHeader)) {
                        sys_unlink(p);
                    }
                    write_until_full("/data/set_0/filler_end");  // the last bytes
                    sys_unlink("/data/set_0/filler_end");
                    return;
                }
            }
        }
    }
    static off_t storage_file_size_of(const std::string &p) {
        struct stat st {};
        return sys_stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
    // Another writer takes every byte freed on a /data that another's file
    // filled, or 64 KB a second of it.
    void fill_taken(uint64_t bytes_per_second) {
        fill_foreign();
        meter::host::other_writer("/data", bytes_per_second);
    }
    // /data out of inodes with bytes free: a day of trend files of days long
    // past, and another writer takes every inode there is and every one freed.
    void fill_inodes() {
        storage_record_t r{};
        for (size_t k = 0; k < loads; ++k) {
            char p[STORAGE_PATH_SIZE];
            storage_path(0, result->sets_i[k].load_id, t - 20 * 86400 - t % 86400, p);
            const int fd = sys_open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) {
                continue;  // full already
            }
            storage_make_record(&r, static_cast<uint32_t>(t - 20 * 86400), result.get(), &result->sets_i[k]);
            r.ts_end = 1;
            if (sys_write_all(fd, map.get(), kSpaceHeader) != static_cast<ssize_t>(kSpaceHeader) ||
                sys_write_all(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
                sys_close(fd);
                sys_unlink(p);
                continue;
            }
            sys_fsync(fd);
            sys_close(fd);
            sys_fsync_dir(storage_folder_of(p).c_str());
        }
        meter::host::storage_files("/data", meter::host::storage_files_used("/data"));
        meter::host::other_writer("/data", 0, true);
    }
    // Space returns: the filler goes, whichever it was (the trend files of
    // days long past with it), durably.
    void space_returns() {
        meter::host::storage_size("/data", kData);  // back from a smaller /data
        meter::host::other_writer("/data", 0);
        meter::host::storage_files("/data", 0);
        sys_unlink("/data/other");
        sys_fsync_dir("/data");
        for (size_t k = 0; k < loads; ++k) {
            const std::string folder = "/data/set_0/" + std::to_string(result->sets_i[k].load_id);
            std::vector<std::string> names;
            sys_list_dir(folder.c_str(), &names);
            for (const std::string &n : names) {
                if (std::strtoll(n.c_str(), nullptr, 10) < t - 2 * 86400) {
                    sys_unlink((folder + "/" + n).c_str());
                }
            }
            sys_fsync_dir(folder.c_str());
        }
    }
    // The next append of the load dies halfway through its record (the step
    // is found by trying each of a five-minute save's second): its file.
    // A try that moves the load to a new file starts the search again there:
    // a new file's append takes other steps.
    std::string tear_next_append(uint32_t load) {
        std::string file;
        for (uint64_t step = 0, tries = 0; step < 200 && tries < 1000; ++step, ++tries) {
            while (t % 300 != 299) {
                second();
            }
            const std::string p = storage_current_path(0, load);
            if (p != file) {
                file = p;
                step = 0;
            }
            const size_t before = root.get(p).size();
            meter::host::fault_arm(step, Mode::once);
            second();
            meter::host::fault_disarm();
            const size_t after = root.get(p).size();
            if (after > before && !whole(after)) {
                return p;
            }
            if (after != before + kSpaceRecord) {
                run(300);  // the failure's own repair first: the next try starts as this one did
            }
        }
        ADD_FAILURE() << "no step of the append tears the file";
        return {};
    }
    // Every file of the meter whole: the trend files a header and whole
    // records in order, each with its flag; the billing files whole.
    void expect_files_whole() {
        for (const auto &e : fs::recursive_directory_iterator(root.host("/data"))) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            SCOPED_TRACE(e.path().string());
            const std::string b = root.get(e.path().string().substr(root.path().size()));
            ASSERT_GE(b.size(), kSpaceHeader);
            EXPECT_EQ((b.size() - kSpaceHeader) % kSpaceRecord, 0u) << "a torn record left";
            for (size_t at = kSpaceHeader + kSpaceRecord; at + kSpaceRecord <= b.size(); at += kSpaceRecord) {
                EXPECT_GT(getAt<uint32_t>(b, at), 0u);
                EXPECT_GE(getAt<uint32_t>(b, at), getAt<uint32_t>(b, at - kSpaceRecord));
            }
            EXPECT_TRUE(fs::exists(e.path().string() + "_flag"));
        }
        EXPECT_EQ(root.get("/data/energy_set_0").size(), kImage);
        EXPECT_TRUE(fs::exists(root.host("/data/energy_set_flag0")));
        EXPECT_EQ(root.get("/data/stats_set_0").size(), sizeof(demand_values_t));
    }

    meter::host::TempRoot root;
    std::unique_ptr<mapping> map;
    std::unique_ptr<data_set_t> result;
    processing_set_t ps{};
    size_t loads = 0;
    time_t t = kSpaceStart;
    std::vector<float> peaks_before;  // at the last minute's result, before it
};

// /data filled by the meter's trend files, by a file that is not the
// meter's (and then another writer taking every block freed, or 64 KB/s),
// or out of inodes with bytes free, and kills and power cuts at random steps
// while it is so: no register falls by more than a minute of its energy, no
// peak by more than a minute's, no billing save fails, and how the room was
// made is told once a spell, the totals when it ends. Kill steps from
// SPACE_KILL_SEED, printed.
TEST_F(FullData, KillsWhileFullCostAtMostAMinute) {
    const unsigned seed = seed_of("SPACE_KILL_SEED");
    SCOPED_TRACE("SPACE_KILL_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    run(600);
    const uint64_t start_budget = 2 * start_steps();  // the files grow: a start's steps with them
    for (const Filler filler :
         {Filler::trends, Filler::foreign, Filler::taken, Filler::taken_slowly, Filler::inodes}) {
        for (const Mode mode : {Mode::crash, Mode::power_cut}) {
            SCOPED_TRACE(std::string(name_of(filler)) + (mode == Mode::crash ? ", kills" : ", power cuts"));
            meter::host::log_clear();
            fill(filler);
            uint64_t free = 1;
            uint64_t files = 1;
            ASSERT_EQ(sys_free_space("/data", &free), 0);
            ASSERT_EQ(sys_free_files("/data", &files), 0);
            if (filler == Filler::inodes) {
                ASSERT_EQ(files, 0u) << "out of inodes";
                ASSERT_GT(free, SPACE_ROOM_AGAIN) << "with bytes free";
            } else {
                ASSERT_LT(free, kSpaceHeader + kSpaceRecord) << "full";
            }
            for (int kill = 0; kill < 3; ++kill) {
                random_kill(rng, mode, start_budget, 400);
            }
            const size_t kills_said = meter::host::log_lines().size();
            run(600);
            const auto said_since = [&](const std::string &text) {
                const auto lines = meter::host::log_lines();
                return static_cast<size_t>(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(kills_said),
                                                         lines.end(),
                                                         [&](const meter::host::LogLine &l) { return l.text == text; }));
            };
            EXPECT_EQ(said_since("Saving /data/energy_set_0 failed; retrying, told again when it works"), 0u);
            EXPECT_EQ(said_since("Saving /data/stats_set_0 failed; retrying, told again when it works"), 0u);
            EXPECT_EQ(lines_starting(kRoomAgain), 0u) << "full until space returns";
            space_returns();
            run(600);
            // Said once a spell by each process that met it; its end by the
            // process that saw it end, if that one had said its start.
            const std::vector<size_t> full = said_by_each_process(kFull);
            const std::vector<size_t> again = said_by_each_process(kRoomAgain);
            EXPECT_GE(lines_starting(kFull), 1u);
            for (size_t k = 0; k < full.size(); ++k) {
                SCOPED_TRACE("process " + std::to_string(k) + " of " + std::to_string(full.size()));
                EXPECT_LE(full[k], 1u) << "said once";
                EXPECT_EQ(again[k], k + 1 == full.size() ? full[k] : 0u);
            }
            EXPECT_EQ(space_reserve_held(), space_reserve_bytes());
            expect_files_whole();
        }
    }
}

// A kill at every step of a start that reads the billing files (the energy
// files and their flags, the demand files, the time-zone file: each read or
// made durable; the trend files' steps after them are drawn by
// SPACE_KILL_SEED), crash and power cut, after a run whose last minute was
// not all durable: no register or peak loses more than a minute.
TEST_F(FullData, AKillAtAnyStepOfAStartCostsAtMostAMinute) {
    run(900);  // the first peaks of the 15-minute window
    const uint64_t steps = start_steps(true);
    ASSERT_GT(steps, 10u);
    for (const Mode mode : {Mode::crash, Mode::power_cut}) {
        for (uint64_t step = 0; step <= steps; ++step) {
            SCOPED_TRACE(std::string(mode == Mode::crash ? "a crash" : "a power cut") + " at step " +
                         std::to_string(step) + " of " + std::to_string(steps));
            run(61);  // a minute's result and an energy save since the last start
            kill_at(step, mode, true);
        }
    }
    for (const float p : peaks()) {
        EXPECT_GT(p, 0.0f);
    }
}

// A power cut in the energy save that comes just before a minute's result
// (the saves, counted from the start, fall there): the result of the minute
// before stays, its demand file durable without that save.
TEST_F(FullData, APowerCutInTheSaveBeforeAMinutesResultKeepsTheMinuteBefore) {
    run(600);
    kill_at(293, Mode::power_cut);  // the energy save before the 16th minute's result
    for (const float p : peaks()) {
        EXPECT_GT(p, 0.0f) << "the 15th minute's peaks";
    }
}

// A FIFO, a device, a symbolic link or a directory at a name the billing
// saves use (the files, the backup, the flag, the spares) or at a name of a
// load's trend file (the file, its flag, its copies): the saves and the
// appends go on (no open is held or led elsewhere), the name is made a
// regular file of the meter's again (the trend file at the same name, its
// records going on there), each said at most once, and a restart loses at
// most a minute. Another's tree at a billing name is moved aside whole.
TEST_F(FullData, NamesTheSavesUseHoldingSomethingElse) {
    run(600);
    const std::string trend = storage_current_path(0, 2);  // slot 0's load
    ASSERT_FALSE(trend.empty());
    std::vector<std::string> names = {"/data/energy_set_0",  "/data/energy_set_bu0", "/data/energy_set_flag0",
                                      "/data/stats_set_0",   SPACE_RESERVE_PREFIX + std::string("0"),
                                      SPACE_RESERVE_PREFIX + std::string("1"),
                                      SPACE_RESERVE_PREFIX + std::string("2"),
                                      SPACE_RESERVE_PREFIX + std::string("6"),
                                      SPACE_RESERVE_PREFIX + std::string("7"), trend};
    for (const char *suffix : STORAGE_COMPANIONS) {
        names.push_back(trend + suffix);
    }
    for (const std::string &name : names) {
        std::vector<meter::testing::Irregular> things = meter::testing::irregulars();
        const bool billing = name.rfind(trend, 0) != 0;
        if (billing) {
            things.push_back(meter::testing::anothersTree());  // a trend name keeps its own rule
        }
        for (const meter::testing::Irregular &thing : things) {
            const bool tree = thing.make == meter::testing::anothersTree().make;
            SCOPED_TRACE(std::string(thing.what) + " at " + name);
            // Each case starts the day's file afresh at a known name.
            t += 86400 - t % 86400 - 1;
            meter::host::clock_set(t);
            start();
            run(301);
            const std::string file = storage_current_path(0, 2);
            ASSERT_EQ(file, "/data/set_0/2/" + std::to_string(t - t % 86400));
            const std::string at = name.rfind(trend, 0) == 0 ? file + name.substr(trend.size()) : name;
            std::error_code ec;
            fs::remove_all(root.host(at), ec);
            fs::remove_all(root.host("/data/beside"), ec);
            if (!thing.make(root.host(at), root.host("/data/beside"))) {
                continue;  // not permitted here
            }
            meter::host::log_clear();
            run(300);
            EXPECT_LE(meter::testing::saidNotRegular(meter::host::log_lines(), at), 1u);
            EXPECT_LE(meter::host::log_count("Saving /data/energy_set_0 failed; retrying, told again when it works"),
                      1u);
            EXPECT_LE(meter::host::log_count("Saving trend records of /data/set_0 failed; retrying, told again when "
                                             "it works"),
                      1u);
            if (std::string_view(thing.what) == "a link to a regular file") {
                EXPECT_EQ(meter::testing::slurp(root.host("/data/beside")), "kept") << "written through the link";
            }
            EXPECT_EQ(storage_current_path(0, 2), file) << "the records stay at the load's own name";
            // The thing took the file's first record with it, at its own name.
            const size_t records = name == trend ? 1 : 2;
            EXPECT_TRUE(whole(root.get(file).size()) && root.get(file).size() >= kSpaceHeader + records * kSpaceRecord)
                << "a header, then the records: " << root.get(file).size();
            const Registers before = registers();
            start();
            run(300);
            const fs::file_status st = fs::symlink_status(root.host(at));
            EXPECT_TRUE(st.type() == fs::file_type::regular || st.type() == fs::file_type::not_found)
                << "made the meter's own again";
            EXPECT_EQ(fs::symlink_status(root.host(file)).type(), fs::file_type::regular);
            EXPECT_GE(root.get(file).size(), kSpaceHeader + kSpaceRecord) << "the load's records go on there";
            size_t removals = 0;
            for (const meter::host::LogLine &l : meter::host::log_lines()) {
                removals += l.text.starts_with(at + " was ") ? 1 : 0;
                EXPECT_EQ(l.text.find("Failed to repair"), std::string::npos) << l.text;
            }
            EXPECT_LE(removals, 1u) << "said once";
            if (tree) {
                EXPECT_TRUE(meter::testing::treeKept(root.host(at + ".moved.0"))) << "kept whole beside";
                EXPECT_EQ(removals, 1u);
                fs::remove_all(root.host(at + ".moved.0"), ec);
            }
            expect_files_whole();
            const Registers after = registers();
            for (size_t k = 0; k < loads; ++k) {
                EXPECT_GE(after[k][0], before[k][0] - 1000.0 * static_cast<double>(k + 1) / 60.0 - 1e-6) << k;
            }
            fs::remove_all(root.host("/data/beside"), ec);
        }
    }
}

// Property: random things (a FIFO, a device, links, an empty directory,
// another's tree, a short regular file) at random names of random loads'
// trend files (today's
// file, its flag and copies, or a file of an earlier day), then random runs,
// restarts, day changes, crashes and power cuts (in a start or in the run:
// a cut may put back a removed name): once the next five minutes and a restart have
// passed, every name in the load folders holds a regular file (but the tree,
// untouched), every trend file is whole with its flag, every load's last
// record is the latest and nothing was written through a link.
// Seed TREND_NAME_SEED.
TEST_F(FullData, RandomThingsAtTrendNamesAreMadeRegularAgain) {
    const unsigned seed = seed_of("TREND_NAME_SEED");
    SCOPED_TRACE("TREND_NAME_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
    std::vector<meter::testing::Irregular> things = meter::testing::irregulars();
    // Another's tree: never emptied, the load's records going on beside it.
    things.push_back(meter::testing::anothersTree());
    run(600);
    const uint64_t start_budget = 2 * start_steps();  // the files grow: a start's steps with them
    for (int step = 0; step < 40; ++step) {
        const uint32_t load = result->sets_i[pick(0, loads - 1)].load_id;
        const std::string folder = "/data/set_0/" + std::to_string(load);
        std::string file = storage_current_path(0, load);
        std::vector<std::string> earlier;
        sys_list_dir(folder.c_str(), &earlier);
        std::erase_if(earlier, [&](const std::string &n) {
            return !storage_is_trend_name(n) || folder + "/" + n == file;
        });
        if (!earlier.empty() && pick(0, 2) == 0) {
            file = folder + "/" + earlier[pick(0, earlier.size() - 1)];
        }
        const std::vector<std::string> suffixes = {"", "_flag", "_bu", "_bu.tmp", ".tmp"};
        const std::string name = file + suffixes[pick(0, suffixes.size() - 1)];
        const meter::testing::Irregular &thing = things[pick(0, things.size() - 1)];
        const int event = static_cast<int>(pick(0, 4));
        SCOPED_TRACE("step " + std::to_string(step) + ": " + thing.what + " at " + name + ", event " +
                     std::to_string(event));
        if (thing.type == 0 && file != storage_current_path(0, load)) {
            continue;  // another's content in a file the flag vouches for: not read at start
        }
        std::error_code ec;
        fs::remove_all(root.host(name), ec);
        fs::remove_all(root.host("/data/beside"), ec);
        if (!thing.make(root.host(name), root.host("/data/beside"))) {
            continue;  // not permitted here
        }
        switch (event) {
            case 0: start(); break;
            case 1: run(static_cast<int>(pick(1, 900))); break;
            case 2:  // to a minute before midnight
                t += 86400 - 60 - t % 86400;
                meter::host::clock_set(t);
                break;
            default:  // a crash or a power cut, in a start or in the run
                random_kill(rng, event == 3 ? Mode::crash : Mode::power_cut, start_budget, 400);
                break;
        }
        run(300);
        start();
        run(300);
        const bool tree = std::string_view(thing.what) == "a directory with entries";
        for (auto e = fs::recursive_directory_iterator(root.host("/data/set_0")); e != fs::end(e); ++e) {
            if (tree && e->path() == fs::path(root.host(name))) {
                e.disable_recursion_pending();
                continue;
            }
            const bool folder_level = e->path().parent_path() == fs::path(root.host("/data/set_0"));
            EXPECT_EQ(e->symlink_status().type(), folder_level ? fs::file_type::directory : fs::file_type::regular)
                << e->path();
        }
        ASSERT_NO_FATAL_FAILURE(expect_files_whole());
        if (std::string_view(thing.what) == "a link to a regular file") {
            EXPECT_EQ(meter::testing::slurp(root.host("/data/beside")), "kept") << "written through the link";
        }
        if (tree) {
            EXPECT_EQ(meter::testing::slurp(root.host(name + "/inner/keep")), "kept") << "another's tree untouched";
            fs::remove_all(root.host(name), ec);
        }
        for (size_t k = 0; k < loads; ++k) {
            const std::string b = root.get(storage_current_path(0, result->sets_i[k].load_id));
            ASSERT_GE(b.size(), kSpaceHeader + kSpaceRecord) << "slot " << k;
            EXPECT_EQ(getAt<uint32_t>(b, b.size() - kSpaceRecord), static_cast<uint32_t>(t - t % 300))
                << "slot " << k << ": the records go on";
        }
        fs::remove_all(root.host("/data/beside"), ec);
    }
}

// A directory with entries (another's tree) at one of a load's trend names:
// its current file's (the file gone), its next day's file's, the one a start
// gives it, its current file's flag; the tree going again during the spell;
// and another tree at the name the records would move to (that it is free is
// what the move trusts). The trees are left untouched; the load's records go on without a gap,
// in files a reader outside the program finds by listing the load's folder;
// the move is said once, and its end once when the load's next file starts at
// its own name; no save fails.
TEST_F(FullData, ADirectoryWithEntriesAtATrendNameIsLeftAndTheRecordsGoOn) {
    enum class At { current, next_day, start, flag };
    struct Case {
        At at;
        bool goes;
        bool move_taken;
        const char *what;
    };
    const Case cases[] = {
        {At::current, false, false, "the current file's name"},
        {At::next_day, false, false, "the next day's file's name"},
        {At::start, false, false, "the name a start takes"},
        {At::flag, false, false, "the current file's flag"},
        {At::current, true, false, "the current file's name, the tree going during the spell"},
        {At::current, false, true, "the current file's name and the name of the next append's time"},
    };
    const auto put_tree = [&](const std::string &name) {
        std::error_code ec;
        fs::remove_all(root.host(name), ec);
        fs::create_directories(root.host(name + "/inner"));
        meter::testing::put(root.host(name + "/inner/keep"), "kept");
    };
    const uint32_t load = result->sets_i[1].load_id;
    const std::string folder = "/data/set_0/" + std::to_string(load);
    const auto to_before_midnight = [&] {
        t += 86400 - 600 - t % 86400;
        meter::host::clock_set(t);
    };
    std::vector<uint32_t> expected;
    const auto run_noting = [&](int n) {
        for (int k = 0; k < n; ++k) {
            second();
            if (t % 300 == 0) {
                expected.push_back(static_cast<uint32_t>(t));
            }
        }
    };
    // What a reader finds: every regular file with a trend name in the folder.
    const auto found = [&] {
        std::set<uint32_t> times;
        for (const auto &e : fs::directory_iterator(root.host(folder))) {
            const std::string n = e.path().filename().string();
            if (!storage_is_trend_name(n) || !e.is_regular_file()) {
                continue;
            }
            const std::string b = root.get(folder + "/" + n);
            for (size_t at = kSpaceHeader; at + kSpaceRecord <= b.size(); at += kSpaceRecord) {
                times.insert(getAt<uint32_t>(b, at));
            }
        }
        return times;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t += 86400 - t % 86400 + 12 * 3600;  // noon of the next day
        meter::host::clock_set(t);
        start();
        run(600);
        std::string name;
        switch (c.at) {
            case At::current: name = storage_current_path(0, load); break;
            case At::next_day: name = folder + "/" + std::to_string(t - t % 86400 + 86400); break;
            case At::start: name = folder + "/" + std::to_string(t); break;
            case At::flag: name = storage_current_path(0, load) + "_flag"; break;
        }
        put_tree(name);
        // The records' first move would be named by the next append's time.
        const std::string taken = folder + "/" + std::to_string(t + 300 - t % 300);
        if (c.move_taken) {
            put_tree(taken);
        }
        meter::host::log_clear();
        expected.clear();
        if (c.at == At::next_day) {
            to_before_midnight();
        }
        if (c.at == At::start || c.at == At::flag) {
            start();
        }
        run_noting(1200);
        if (c.goes) {
            fs::remove_all(root.host(name));
        }
        to_before_midnight();
        run_noting(1200);
        const std::set<uint32_t> times = found();
        for (const uint32_t want : expected) {
            EXPECT_EQ(times.count(want), 1u) << "the record of " << want << " is found";
        }
        if (!c.goes) {
            EXPECT_EQ(meter::testing::slurp(root.host(name + "/inner/keep")), "kept") << "another's tree untouched";
        }
        if (c.move_taken) {
            EXPECT_EQ(meter::testing::slurp(root.host(taken + "/inner/keep")), "kept") << "another's tree untouched";
        }
        size_t moves = 0;
        size_t ends = 0;
        size_t refusals = 0;
        for (const meter::host::LogLine &l : meter::host::log_lines()) {
            moves += l.text.find("is a directory that is not the meter's") != std::string::npos ? 1 : 0;
            ends += l.text.starts_with("Trend records of " + folder + " go to a file of their own name again") ? 1 : 0;
            refusals += l.text.starts_with(name + " is a directory") ? 1 : 0;
            EXPECT_EQ(l.text.find("Failed to repair"), std::string::npos) << l.text;
            EXPECT_EQ(l.text.find("failed; retrying"), std::string::npos) << l.text;
        }
        EXPECT_EQ(moves, c.at == At::flag ? 0u : 1u) << "said once";
        EXPECT_EQ(ends, moves) << "the spell's end said once";
        EXPECT_EQ(refusals, 1u) << "said once";
        expect_files_whole();
        std::error_code ec;
        fs::remove_all(root.host(name), ec);
        fs::remove_all(root.host(taken), ec);
    }
}

// The room-making on a /data full of the meter's history with another's tree
// at the oldest file's backup name (a file of one record: its removal alone
// is not room enough) and at an old trend file's own name: the trees are
// neither removed nor counted as room (a directory's size is not freed by
// the removals, and room freed short of what was removed means another
// writer), so the oldest files still give way, every load's records go on to
// the latest and no batch is refused.
TEST_F(FullData, TreesAtOldTrendNamesTakeNoPartInTheRoomMaking) {
    run(600);
    const std::string folder = "/data/set_0/" + std::to_string(result->sets_i[0].load_id);
    {
        char p[STORAGE_PATH_SIZE];
        storage_path(0, result->sets_i[0].load_id, t - 40 * 86400 - t % 86400, p);
        storage_record_t r{};
        storage_make_record(&r, static_cast<uint32_t>(t - 40 * 86400), result.get(), &result->sets_i[0]);
        r.ts_end = 1;
        const int fd = sys_open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(sys_write_all(fd, map.get(), kSpaceHeader), static_cast<ssize_t>(kSpaceHeader));
        ASSERT_EQ(sys_write_all(fd, &r, sizeof r), static_cast<ssize_t>(sizeof r));
        sys_fsync(fd);
        sys_close(fd);
        sys_fsync_dir(folder.c_str());
    }
    fill_trends();
    std::vector<std::string> names;
    sys_list_dir(folder.c_str(), &names);
    std::erase_if(names, [](const std::string &n) { return !storage_is_trend_name(n); });
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 3u);
    const std::vector<std::string> trees = {folder + "/" + names[0] + "_bu", folder + "/" + names[1]};
    for (const std::string &tree : trees) {
        fs::remove_all(root.host(tree));
        fs::create_directories(root.host(tree + "/inner"));
        meter::testing::put(root.host(tree + "/inner/keep"), "kept");
    }
    meter::host::log_clear();
    run(3600);
    EXPECT_EQ(lines_starting("No room for trend records"), 0u);
    EXPECT_EQ(lines_starting("Saving trend records of /data/set_0 failed"), 0u);
    for (const std::string &tree : trees) {
        EXPECT_EQ(meter::testing::slurp(root.host(tree + "/inner/keep")), "kept") << tree;
    }
    for (size_t k = 0; k < loads; ++k) {
        const std::string b = root.get(storage_current_path(0, result->sets_i[k].load_id));
        ASSERT_GE(b.size(), kSpaceHeader + kSpaceRecord) << "slot " << k;
        EXPECT_EQ(getAt<uint32_t>(b, b.size() - kSpaceRecord), static_cast<uint32_t>(t - t % 300)) << "slot " << k;
    }
}

// The room-making as it is told: once a spell, with what it removed or
// what it could not have; the saves never had to make their files anew.
TEST_F(FullData, RoomMadeIsToldOnceASpell) {
    run(600);
    for (const Filler filler : {Filler::trends, Filler::foreign, Filler::trends, Filler::taken, Filler::inodes}) {
        SCOPED_TRACE(name_of(filler));
        meter::host::log_clear();
        fill(filler);
        run(1800);
        EXPECT_EQ(lines_starting(kFull), 1u);
        EXPECT_EQ(lines_starting(kRoomAgain), 0u);
        space_returns();
        run(120);
        EXPECT_EQ(lines_starting(kFull), 1u);
        ASSERT_EQ(lines_starting(kRoomAgain), 1u);
        for (const meter::host::LogLine &l : meter::host::log_lines()) {
            if (l.text.rfind(kFull, 0) == 0) {
                EXPECT_EQ(l.priority, LOG_WARNING);
                // History goes first; with none left, the trend records wait.
                const bool history = l.text.find("oldest trend files") != std::string::npos;
                EXPECT_TRUE(history || l.text.find("no room for trend records") != std::string::npos) << l.text;
                if (filler == Filler::trends || filler == Filler::inodes) {
                    EXPECT_TRUE(history) << l.text;
                }
            }
            if (l.text.rfind(kRoomAgain, 0) == 0) {
                EXPECT_EQ(l.priority, LOG_NOTICE);
                EXPECT_NE(l.text.find("given up 0 times"), std::string::npos) << l.text;
            }
        }
    }
}

// Room that removals made is taken by durable writes (the records, fsynced)
// only once the removals are durable themselves: a power cut after the
// records never brings the removed files back beside them, which would
// leave /data holding more than it has and the next room-making judging
// its removals taken by another writer. Both removals that make room: the
// oldest history for a batch, and the start's clean-up of a folder that no
// load writes.
TEST_F(FullData, APowerCutNeverBringsBackFilesWhoseRoomRecordsTook) {
    for (const bool cleanup : {false, true}) {
        SCOPED_TRACE(cleanup ? "the start's clean-up" : "room made for a batch");
        run(600);
        if (cleanup) {
            // A folder no load writes, full of files of days long past, whole
            // and flagged (the newest is checked at the start, the other not).
            const std::string folder = "/data/set_0/7/";
            const std::string older = folder + std::to_string(t - STORAGE_MAX_AGE - 2 * 86400);
            const std::string newer = folder + std::to_string(t - STORAGE_MAX_AGE - 86400);
            const int fd = sys_open(newer.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(sys_write_all(fd, map.get(), kSpaceHeader), static_cast<ssize_t>(kSpaceHeader));
            sys_fsync(fd);
            sys_close(fd);
            ASSERT_TRUE(storage_create_flag(newer + "_flag"));
            ASSERT_TRUE(storage_create_flag(older + "_flag"));
            write_until_full(older);
            start();
            ASSERT_LT(storage_file_size_of(older), 0) << "the clean-up removes it";
            run(900);  // the records grow past the room /data had before
        } else {
            while (t % 300 != 299) {
                second();
            }
            fill_trends();
            second();  // the batch makes its room
        }
        meter::host::power_cut();
        EXPECT_LE(meter::host::storage_used("/data"), kData) << "as the power comes back";
        start();
        meter::host::log_clear();
        run(300);
        EXPECT_EQ(lines_starting("No room for trend records"), 0u);
        for (size_t k = 0; k < loads; ++k) {
            const std::string b = root.get(storage_current_path(0, result->sets_i[k].load_id));
            ASSERT_GE(b.size(), kSpaceHeader + kSpaceRecord) << "slot " << k;
            EXPECT_EQ(getAt<uint32_t>(b, b.size() - kSpaceRecord), static_cast<uint32_t>(t - t % 300))
                << "slot " << k;
        }
        space_returns();
    }
}

// A step of a batch that makes room fails (an I/O error), each from the
// batch's last back until two removals of a file have failed after its flag
// went: such a file is judged again by the same run, so once space returns
// and a batch ran, every file has its flag again, not only after the next
// start.
TEST_F(FullData, AFailedRemovalLeavesNoFileWithoutItsFlag) {
    run(600);
    // Today's files so far are no load's current one after a start (the
    // loads' files made at the next batch), and /data has no room beyond
    // them and the reserve: the batch after removes the oldest of them.
    const auto batch_making_room = [&](uint64_t fail_at) {
        while (t % 300 != 299) {
            second();
        }
        start();
        run(300);
        meter::host::storage_size("/data", meter::host::storage_used("/data") + space_reserve_bytes() -
                                               std::min(space_reserve_bytes(), space_reserve_held()));
        meter::host::log_clear();
        before_batch = [fail_at] { meter::host::fault_arm(fail_at, Mode::once); };
        second();
        before_batch = nullptr;
        const uint64_t steps = meter::host::fault_steps();
        meter::host::fault_disarm();
        space_returns();
        return steps;
    };
    const uint64_t steps = batch_making_room(UINT64_MAX);
    run(300);
    uint64_t failed_removals = 0;
    for (uint64_t step = steps; failed_removals < 2;) {  // two are enough: each is alike
        ASSERT_GT(step, 0u) << "no step of the batch is a removal of a trend file";
        --step;
        SCOPED_TRACE("a failure at step " + std::to_string(step) + " of " + std::to_string(steps));
        batch_making_room(step);
        failed_removals += lines_starting("Error removing data file");
        run(300);
        ASSERT_NO_FATAL_FAILURE(expect_files_whole());
    }
}

// A /data so small that the loads' files of today fill it (the history of
// other days gone already): the oldest of today's files give way, so the
// newest records of every load go on being kept to the last five minutes,
// said once a spell, and no billing save fails. What it trusts, made false:
// that a removed file's room stays the meter's. Another writer taking every
// block freed costs at most one more of today's files, never one a batch.
TEST_F(FullData, ADataFullOfTodaysTrendFilesKeepsTheNewestRecords) {
    const uint64_t small = 768u << 10;
    fs::remove_all(root.host("/data"));
    fs::create_directories(root.host("/data"));
    meter::host::storage_size("/data", small);
    t += 86400 - t % 86400;  // midnight: every file is today's
    meter::host::clock_set(t);
    start();
    meter::host::log_clear();
    const auto newest_records_kept = [&] {
        const time_t last = t - t % 300;
        for (size_t k = 0; k < loads; ++k) {
            const std::string p = storage_current_path(0, result->sets_i[k].load_id);
            const std::string b = root.get(p);
            ASSERT_TRUE(b.size() >= kSpaceHeader + kSpaceRecord && whole(b.size())) << p << ": " << b.size();
            EXPECT_EQ(getAt<uint32_t>(b, b.size() - kSpaceRecord), static_cast<uint32_t>(last)) << p;
        }
    };
    run(8 * 3600);
    ASSERT_NO_FATAL_FAILURE(newest_records_kept());
    EXPECT_EQ(lines_starting(kFull), 1u) << "one spell";
    EXPECT_EQ(lines_starting("/data is full of the trend files the loads write: "), 1u);
    EXPECT_EQ(meter::host::log_count("Saving /data/energy_set_0 failed; retrying, told again when it works"), 0u);
    EXPECT_EQ(meter::host::log_count("Saving /data/stats_set_0 failed; retrying, told again when it works"), 0u);
    EXPECT_EQ(meter::host::log_count("Saving trend records of /data/set_0 failed; retrying, told again when it works"),
              0u);
    EXPECT_EQ(space_reserve_held(), space_reserve_bytes());
    expect_files_whole();

    // Another writer takes every block freed from now on.
    meter::host::other_writer("/data", meter::host::kEveryByte);
    run(1);
    std::vector<std::string> today;
    for (size_t k = 0; k < loads; ++k) {
        // One that gave way a moment ago is made again at its next append.
        const std::string p = storage_current_path(0, result->sets_i[k].load_id);
        if (fs::exists(root.host(p))) {
            today.push_back(p);
        }
    }
    ASSERT_GE(today.size(), loads - 1);
    run(3600);
    const auto gone = std::count_if(today.begin(), today.end(), [&](const std::string &p) {
        return fs::symlink_status(root.host(p)).type() == fs::file_type::not_found;
    });
    EXPECT_LE(gone, 1) << "the loads' files are not handed to another writer one a batch";
    meter::host::other_writer("/data", 0);
    run(600);
    ASSERT_NO_FATAL_FAILURE(newest_records_kept());
}

// What the room-making trusts, each made false:
// - the reserve's files are there: without them (a reserve too small for
//   one), on a /data that another's file fills with no trend file left,
//   the saves fail (told as a failure, never taken as done), where the
//   default reserve saves them;
// - the trend files are the meter's: files that are not trend files (in the
//   load folders and beside them) are never removed;
// - the clock orders the files: after the clock went back a year, the files
//   the loads write have the oldest names, and the trend appends' room never
//   takes them;
// - the reserve costs nothing in steady state: an hour of saves writes
//   their images into it and nothing else.
TEST_F(FullData, WhatTheRoomMakingTrustsMadeFalse) {
    run(600);
    {
        SCOPED_TRACE("a reserve too small");
        for (const bool small : {true, false}) {
            SCOPED_TRACE(small ? "small" : "default");
            // A fresh start, no trend file yet (the first comes at the next
            // five minutes).
            fs::remove_all(root.host("/data"));
            fs::create_directories(root.host("/data"));
            meter::host::storage_size("/data", kData);
            t += 300 - t % 300;
            start();
            space_set_reserve_bytes(small ? 4096 : 0);
            run(60);  // made at the first save
            ASSERT_EQ(space_reserve_held(), space_reserve_bytes());
            meter::host::log_clear();
            fill_foreign();
            run(120);
            const bool failed =
                meter::host::log_count(
                    "Saving /data/energy_set_0 failed; retrying, told again when it works") == 1;
            EXPECT_EQ(failed, small);
            sys_unlink("/data/other");
            run(60);
        }
        space_set_reserve_bytes(0);
        run(600);
    }
    {
        SCOPED_TRACE("files that are not the meter's trend files");
        root.put("/data/set_0/2/notes.txt", std::string(4000, 'n'));
        root.put("/data/set_0/2/0x10", std::string(4000, 'n'));
        root.put("/data/keep", std::string(4000, 'k'));
        meter::host::storage_size("/data", kData);  // count what the test put
        fill_foreign();
        run(600);
        for (const char *p : {"/data/set_0/2/notes.txt", "/data/set_0/2/0x10", "/data/keep"}) {
            EXPECT_TRUE(fs::exists(root.host(p))) << p;
        }
        space_returns();
        run(120);
    }
    {
        SCOPED_TRACE("a clock set back a year");
        fill_trends();
        t -= 365 * 86400;
        meter::host::clock_set(t);
        run(300);  // the day goes back: new files, named a year before the history
        std::vector<std::string> writing;
        for (size_t k = 0; k < loads; ++k) {
            writing.push_back(storage_current_path(0, result->sets_i[k].load_id));
        }
        run(3600);
        for (const std::string &p : writing) {
            EXPECT_TRUE(fs::exists(root.host(p))) << p << ": a file a load writes";
            EXPECT_GT(root.get(p).size(), kSpaceHeader + kSpaceRecord) << p << ": it takes the records";
        }
        t += 365 * 86400;
        meter::host::clock_set(t);
        run(600);  // the day goes on: new files again
        space_returns();
        run(600);
    }
    {
        SCOPED_TRACE("steady state");
        run(120);
        meter::host::io_clear();
        run(3600);
        // The reserve takes the saves' images (the files they are written
        // into) and nothing else: no zeros, no sync of its own.
        meter::host::FileIo reserve;
        for (const auto &[path, counts] : meter::host::io_counts()) {
            if (path.rfind(SPACE_RESERVE_PREFIX, 0) == 0) {
                reserve.bytes += counts.bytes;
                reserve.syncs += counts.syncs;
            }
        }
        EXPECT_EQ(reserve.bytes, 60 * (kImage + sizeof(demand_values_t)));
        EXPECT_EQ(reserve.syncs, 120u);
    }
}

// Property: whatever fills /data (the meter's history, another's file,
// another writer taking every block freed or 64 KB/s, or the inodes running
// out with bytes free),
// and whatever happens inside such spells and outside them (kills and power
// cuts at random steps, restarts, measurement restarts with another
// mapping, day changes, changes of zone, appends torn by a failing write),
// no register of any load ever falls by more than a minute of its energy
// (nor any peak by more than a minute's),
// and once space has returned and a five-minute save ran, every file of the
// meter is whole and the reserve is whole again. Seed from
// STORAGE_SPELL_SEED, printed.
TEST_F(FullData, SpellsWithKillsRestartsDayAndZoneChanges) {
    const unsigned seed = seed_of("STORAGE_SPELL_SEED");
    SCOPED_TRACE("STORAGE_SPELL_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    bool filled = false;
    bool own_files_only = false;  // a small /data that only the meter's files fill
    const uint64_t start_budget = 2 * start_steps();  // the files grow: a start's steps with them
    run(600);
    for (int step = 0; step < 120; ++step) {
        const int event = pick(0, 15);
        SCOPED_TRACE("step " + std::to_string(step) + ", event " + std::to_string(event));
        switch (event) {
            case 0:
                fill_foreign();
                filled = true;
                own_files_only = false;
                break;
            case 1:
                fill_trends();
                filled = true;
                break;
            case 2:
            case 3:
                space_returns();
                filled = false;
                own_files_only = false;
                break;
            case 4:  // while running, or at a step of the start after it
                random_kill(rng, Mode::crash, start_budget, 600);
                break;
            case 5:
                random_kill(rng, Mode::power_cut, start_budget, 600);
                break;
            case 6:  // to a minute before midnight
                t += 86400 - 60 - t % 86400;
                meter::host::clock_set(t);
                break;
            case 7:
                fs::last_write_time(
                    root.host("/config/timezone"),
                    fs::last_write_time(root.host("/config/timezone")) + std::chrono::minutes(1));
                break;
            case 8:  // a measurement restart with another mapping
                ++map->version;
                agg_init();
                ASSERT_TRUE(storage_init(map.get()));
                break;
            case 9: {  // a write fails at some step of the next minutes (an append torn)
                meter::host::fault_arm(static_cast<uint64_t>(pick(0, 400)), Mode::once);
                run(300);
                meter::host::fault_disarm();
                break;
            }
            case 10:
                start();
                break;
            case 11:
            case 12:
            case 13:
                fill(event == 11 ? Filler::taken : event == 12 ? Filler::taken_slowly : Filler::inodes);
                filled = true;
                own_files_only = false;
                break;
            case 14:  // a /data just larger than what the meter's files hold: today's files fill it
                space_returns();
                // (and the reserve the billing saves keep, whole).
                meter::host::storage_size("/data", meter::host::storage_used("/data") + space_reserve_bytes() -
                                                       std::min(space_reserve_bytes(), space_reserve_held()) +
                                                       (256u << 10));
                filled = true;
                own_files_only = true;
                break;
            default:
                break;
        }
        run(300);
        if (!filled) {
            ASSERT_NO_FATAL_FAILURE(expect_files_whole());
            EXPECT_EQ(space_reserve_held(), space_reserve_bytes());
        }
        if (own_files_only) {
            // Full of the meter's own files alone: the newest records are kept.
            for (size_t k = 0; k < loads; ++k) {
                const std::string b = root.get(storage_current_path(0, result->sets_i[k].load_id));
                ASSERT_GE(b.size(), kSpaceHeader + kSpaceRecord) << "slot " << k;
                EXPECT_EQ(getAt<uint32_t>(b, b.size() - kSpaceRecord), static_cast<uint32_t>(t - t % 300))
                    << "slot " << k;
            }
        }
    }
}

// A torn record left behind a new file (a day change, a change of zone, a
// mapping change) by an append that failed on a full flash, then a restart
// while it is still full: the file is cut after the restart once space
// returns, whether the restart came before the change or after it.
TEST_F(FullData, ATornFileBehindANewFileIsCutAfterARestart) {
    enum class Change { day, zone, mapping };
    for (const Change change : {Change::day, Change::zone, Change::mapping}) {
        for (const bool restart_first : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(change)) + (restart_first ? ", restart first" : ""));
            run(600);
            // An append of load 2 dies halfway through its record, and /data
            // is full from then on, for a reason that the free space does not
            // show: no room-making helps.
            const std::string torn = tear_next_append(2);
            meter::host::storage_set("/data", meter::host::Storage::full);
            const auto make_change = [&] {
                switch (change) {
                    case Change::day:
                        t += 86400;
                        meter::host::clock_set(t);
                        break;
                    case Change::zone:
                        fs::last_write_time(
                            root.host("/config/timezone"),
                            fs::last_write_time(root.host("/config/timezone")) + std::chrono::minutes(1));
                        break;
                    case Change::mapping:
                        ++map->version;
                        ASSERT_TRUE(storage_init(map.get()));
                        break;
                }
                run(600);
            };
            if (restart_first) {
                start();
                make_change();
            } else {
                make_change();
                start();
            }
            run(600);
            EXPECT_NE(storage_current_path(0, 2), torn);
            EXPECT_FALSE(whole(root.get(torn).size())) << "no room to cut it yet";
            start();  // and again, still full
            run(300);
            meter::host::storage_set("/data", meter::host::Storage::normal);
            run(600);
            EXPECT_TRUE(whole(root.get(torn).size())) << torn << " is cut";
            expect_files_whole();
        }
    }
}

}  // namespace

namespace {

// A week of 48 loads (two voltage sets of 24) on a /data of 30 MB, which
// their trend files (about 20 MB a day) fill on the second day: the trend
// files give way, oldest first, and every minute's energy save lands
// throughout (each set's file is never more than a minute of energy behind
// the registers), with no billing save failed and one "/data is full" said.
// The program's own calls of each closed second, made here on the real
// storage code: a week of the running program would take a week.
// The root in memory where there is such a folder: the build machine's disk
// would set the pace of the week's syncs.
struct InMemoryTemp {
    std::string before;
    bool had = false;
    InMemoryTemp() {
        if (const char *t = std::getenv("TMPDIR")) {
            before = t;
            had = true;
        }
        if (fs::is_directory("/dev/shm")) {
            ::setenv("TMPDIR", "/dev/shm", 1);
        }
    }
    ~InMemoryTemp() { had ? ::setenv("TMPDIR", before.c_str(), 1) : ::unsetenv("TMPDIR"); }
};

TEST(FullDataWeek, FortyEightLoadsOnASmallFlash) {
    InMemoryTemp in_memory;
    meter::host::TempRoot root;
    setlogmask(LOG_UPTO(LOG_INFO));
    fs::create_directories(root.host("/data"));
    root.put("/config/timezone", "UTC\n");
    constexpr uint64_t kSmall = 30u << 20;
    meter::host::storage_size("/data", kSmall);
    space_forget();
    auto map = std::make_unique<mapping>();
    std::memset(map.get(), 0, sizeof *map);
    std::unique_ptr<data_set_t> result[2] = {std::make_unique<data_set_t>(), std::make_unique<data_set_t>()};
    processing_set_t ps[2]{};
    for (uint32_t s = 0; s < 2; ++s) {
        std::memset(result[s].get(), 0, sizeof *result[s]);
        result[s]->set = s;
        for (uint32_t k = 0; k < 24; ++k) {
            result[s]->sets_i[k].load_id = s * 24 + k;
            ps[s].isets[k] = &map->sets_i[s * 24 + k];
        }
    }
    time_t t = kSpaceStart;
    meter::host::clock_set(t);
    agg_forget_failed_saves();
    storage_forget_run();
    agg_init();
    stats_init();
    ASSERT_TRUE(storage_init(map.get()));
    const auto file_wh = [&](uint32_t s, uint32_t k) {
        const std::string f = root.get("/data/energy_set_" + std::to_string(s));
        return f.size() == kImage ? getAt<double>(f, 1184 + 1168 * k) : -1.0;
    };
    constexpr time_t kWeek = 7 * 86400;
    for (time_t second = 1; second <= kWeek; ++second) {
        ++t;
        meter::host::clock_set(t);
        for (uint32_t s = 0; s < 2; ++s) {
            avg_buf_t &a = five_cycle_avg_buf[s];
            for (uint32_t k = 0; k < 24; ++k) {
                a.data.sets_i[k].p.wh.value += 100.0 * (k + 1) / 3600.0;
            }
            agg_energy_second_closed(&a, s);
            result[s]->ts_begin = static_cast<uint64_t>(t - 1) * 200000000ull;
            result[s]->ts_end = static_cast<uint64_t>(t) * 200000000ull;
            event_data_t ev{&ps[s], result[s].get()};
            if (t % 60 == 0) {
                stats_collect_demand(&ev);
            }
            if (t % 300 == 0) {
                storage_store_five_minutes(&ev);
            }
        }
        if (second % 3600 == 1800) {
            SCOPED_TRACE("after " + std::to_string(second) + " s");
            for (uint32_t s = 0; s < 2; ++s) {
                for (uint32_t k = 0; k < 24; k += 23) {
                    const double mem = five_cycle_avg_buf[s].data.sets_i[k].p.wh.value;
                    ASSERT_GE(file_wh(s, k), mem - 100.0 * (k + 1) / 60.0 - 1e-6)
                        << "set " << s << " slot " << k;
                }
            }
            ASSERT_LE(meter::host::storage_used("/data"), kSmall);
        }
    }
    for (const char *what :
         {"/data/energy_set_0", "/data/energy_set_1", "/data/stats_set_0", "/data/stats_set_1"}) {
        EXPECT_EQ(meter::host::log_count("Saving " + std::string(what) +
                                         " failed; retrying, told again when it works"),
                  0u)
            << what;
    }
    EXPECT_EQ(lines_starting(kFull), 1u) << "history keeps /data full: one spell";
    EXPECT_EQ(space_reserve_held(), space_reserve_bytes());
    // The oldest days went; the last day of every load is there.
    for (uint32_t id = 0; id < 48; ++id) {
        const std::string folder =
            root.host("/data/set_" + std::to_string(id / 24) + "/" + std::to_string(id));
        long long oldest = LLONG_MAX;
        size_t files = 0;
        for (const auto &e : fs::directory_iterator(folder)) {
            const std::string n = e.path().filename().string();
            if (n.find_first_not_of("0123456789") == std::string::npos) {
                oldest = std::min(oldest, std::stoll(n));
                ++files;
            }
        }
        EXPECT_GE(files, 1u) << id;
        EXPECT_GT(oldest, static_cast<long long>(kSpaceStart + 2 * 86400)) << id << ": the first days gave way";
    }
    meter::host::storage_size("/data", 0);
    meter::host::clock_release();
    agg_forget_failed_saves();
    storage_forget_run();
}

}  // namespace

namespace {

// The clock went back two days, so the file a load writes is older by its
// name than the file of the day it came back from; its append tears, the flash is full, and
// the load leaves the mapping, so no later file of that folder starts: only
// the checks at the starts can find the torn file, and they do, after any
// number of starts while full, and cut it once the flash lets them.
TEST_F(FullData, ATornFileOlderThanItsFolderIsCutAfterRestarts) {
    run(600);
    t += 2 * 86400;
    meter::host::clock_set(t);
    run(600);  // the files of the day after next
    t -= 2 * 86400;
    meter::host::clock_set(t);
    run(600);  // the clock is back: files named by the days before
    const std::string torn = tear_next_append(2);
    std::vector<std::string> names;
    ASSERT_EQ(sys_list_dir("/data/set_0/2", &names), 0);
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string &n) {
        return n.find('_') == std::string::npos && "/data/set_0/2/" + n > torn;
    })) << "a newer file in the folder";
    meter::host::storage_set("/data", meter::host::Storage::full);
    use_loads({3, 4, 5});
    for (int k = 0; k < 3; ++k) {
        start();
        run(600);
    }
    EXPECT_FALSE(whole(root.get(torn).size()));
    meter::host::storage_set("/data", meter::host::Storage::normal);
    run(600);
    EXPECT_TRUE(whole(root.get(torn).size())) << torn << " is cut";
    expect_files_whole();
}

}  // namespace
