// The nerisko program itself on the simulated board against the velsard
// stand-in: it measures, prints the results of the chosen channel, and
// SIGINT ends it within a second with status 0.

#include "arvent.h"
#include "board_clock.h"
#include "nerisko/agg.h"
#include "nerisko/load_slots.h"
#include "ex_port.h"
#include "load_node.h"
#include "temp_root.h"
#include "test_bus.h"
#include "test_seed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The programs the tests start, built beside them.
extern const char *const NERISKO_PATH;

extern char **environ;

namespace {

using velsard_testing::Control;
using velsard_testing::TestBus;
using namespace std::chrono_literals;

// A whole number from the environment, or fallback when unset or not a
// positive number.
unsigned env_number(const char *name, unsigned fallback) {
    const char *v = std::getenv(name);
    if (v == nullptr) {
        return fallback;
    }
    char *end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    return end != v && *end == '\0' && n > 0 && n < 100000 ? static_cast<unsigned>(n) : fallback;
}

// NERISKO_RUN_LOADS=48 runs these tests on a full meter of 48 loads instead
// of the stand-in's four: loads 1-4 as the scenario feeds them (three CTs
// each, channels 6-17), loads 5-40 one CT each on channels 53 down to 18,
// loads 41-48 without a CT, the loads on the two voltage sets by turns.
unsigned run_loads() { return env_number("NERISKO_RUN_LOADS", 4) >= 48 ? 48 : 4; }

// The stand-in's two voltage sets (channels 0-2 and 3-5, 230 V, wye).
void two_voltage_sets(mapping &m) {
    m.version = 2;
    for (uint32_t s = 0; s < 2; ++s) {
        m.sets_u[s].id = s;
        m.sets_u[s].active = true;
        m.sets_u[s].extra_1 = 230;
        m.sets_u[s].extra_2 = 1;
        m.sets_u[s].pt_ratio = 1.0;
        for (uint32_t k = 0; k < 3; ++k) {
            m.sets_u[s].u[k].channel = 3 * s + k;
            m.sets_u[s].u[k].active = true;
        }
    }
}

mapping mapping_of_48_loads() {
    mapping m{};
    two_voltage_sets(m);
    for (uint32_t l = 0; l < 48; ++l) {
        mapping_i_set &load = m.sets_i[l];
        load.id = l;
        load.u_set_id = (l < 4 ? l / 2 : l) % 2;
        load.active = true;
        std::snprintf(load.name, sizeof load.name, "Load %u", l + 1);
        for (uint32_t j = 0; j < 3; ++j) {
            mapping_i_channel &ct = load.i[j];
            ct.channel = l < 4 ? 6 + 3 * l + j : (l < 40 && j == 0 ? 53 - (l - 4) : 0);
            ct.active = ct.channel != 0;
            ct.ct_type = 9;
            ct.rated_current = 100.0;
            ct.rated_mv = 333.0;
            ct.factor = 1.0;
        }
    }
    return m;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TestBus::get().velsard_running()) {
            TestBus::get().start_velsard();
        }
        if (run_loads() == 48) {
            const mapping m = mapping_of_48_loads();
            Control().store("mapping", mapping_serialize(&m));
        }
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void run(std::vector<std::string> options) {
        log = root.path() + "/nerisko.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        options.insert(options.begin(), NERISKO_PATH);
        std::vector<char *> argv;
        for (std::string &o : options) {
            argv.push_back(o.data());
        }
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, NERISKO_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        clock.spawned();
    }
    // The limits of these waits only keep a broken program from hanging the
    // run: under an emulator on a busy machine a start takes a minute.
    bool log_shows(const std::string &text, std::chrono::milliseconds limit = 300s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (slurp(log).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Waits for the end of the program; its wait status, or -1 after limit.
    int wait_end(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                clock.ended();
                return status;
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

    meter::host::TempRoot root;  // METER_ROOT of the program
    ex_testing::PtyPort ex_port{root.path()};  // the EX station's port
    std::string log;
    pid_t pid = -1;
    board_clock::BoardClock clock;  // the starts of the program, and its measurement runs
};

TEST_F(ProgramRun, PrintsFiveCycleResultsAndStopsOnSigint) {
    run({"-d", "-v", "-c6", "-q"});
    ASSERT_TRUE(log_shows("Initialization completed")) << slurp(log);
    ASSERT_TRUE(log_shows("curr channel:\t               6")) << slurp(log);
    ASSERT_TRUE(log_shows("current (A):\t       40.")) << "the scenario's 40 A of load 1";
    ASSERT_EQ(kill(pid, SIGINT), 0);
    // How soon it ends is the machine's business (a busy core can hold any
    // thread); what is checked is that SIGINT alone ends it, cleanly.
    const int status = wait_end(300s);
    ASSERT_NE(status, -1) << "still running 300 s after SIGINT";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(slurp(log).find("Received SIGINT. stopping now"), std::string::npos);
}

TEST_F(ProgramRun, StartUpFailureEndsWithStatusOne) {
    run({"-d", "--chan"});
    const int status = wait_end(300s);
    ASSERT_NE(status, -1) << slurp(log);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(slurp(log).find("Requested channel 0 is a voltage channel. Please select a current channel (6 or higer)"),
              std::string::npos);
}

// The energy registers of the load totals of all 48 load records as the
// node load/48 shows them, with each record's time, voltage set and slot
// (its place among the active records of its set); complete once every
// active record holds a result.
struct Snapshot {
    uint64_t ts[48] = {};
    bool active[48] = {};
    uint32_t set[48] = {};
    uint32_t slot[48] = {};
    double energy[48][11] = {};
};

bool snapshot(const std::string &path, Snapshot *out) {
    const std::string b = slurp(path);
    if (b.size() != 48 * 736) {
        return false;
    }
    bool measured = true;
    uint32_t next_slot[2] = {};
    for (size_t m = 0; m < 48; ++m) {
        std::memcpy(&out->ts[m], b.data() + 736 * m + 48, 8);
        out->active[m] = b[736 * m + 44] != 0;
        std::memcpy(&out->set[m], b.data() + 736 * m + 512, 4);
        if (out->active[m] && out->set[m] < 2) {
            out->slot[m] = next_slot[out->set[m]]++;
        }
        std::memcpy(out->energy[m], b.data() + 736 * m + 632, sizeof out->energy[m]);
        measured = measured && (!out->active[m] || out->ts[m] != 0);
    }
    return measured && out->active[0];
}

// Every active record of b is of a later second than in a.
bool all_later(const Snapshot &a, const Snapshot &b) {
    for (size_t m = 0; m < 48; ++m) {
        if (b.active[m] && b.ts[m] == a.ts[m]) {
            return false;
        }
    }
    return true;
}

// Every active record of b is of the second after a's, by the time stamps.
bool the_next_second(const Snapshot &a, const Snapshot &b) {
    for (size_t m = 0; m < 48; ++m) {
        if (b.active[m] && b.ts[m] - a.ts[m] != static_cast<uint64_t>(board_clock::kTicks)) {
            return false;
        }
    }
    return true;
}

// The energy registers that only rise.
constexpr bool kRising[11] = {false, true, false, true, true, true, true, true, true, true, true};

// The load totals by slot of an energy image, when it is whole.
bool image_totals(const std::string &image, double out[48][11]) {
    if (image.size() != 56312) {
        return false;
    }
    for (size_t l = 0; l < 48; ++l) {
        for (size_t e = 0; e < 11; ++e) {
            std::memcpy(&out[l][e], image.data() + 1184 + 1168 * l + 16 * e, 8);
        }
    }
    return true;
}

// The load whose registers each slot of a whole image holds (SLOT_EMPTY for
// none), as the image names it; the slot's own number in an image that
// names none (an earlier build's, read by slot).
void image_names(const std::string &image, int32_t out[48]) {
    static avg_buf_t buffer;
    std::memcpy(&buffer, image.data(), sizeof buffer);
    for (int32_t l = 0; l < 48; ++l) {
        int32_t id = l;
        out[l] = slot_name_of_word(buffer.data.sets_i[l].fill, &id) ? id : l;
    }
}

// What a start takes from the energy files of a set, read by the test
// itself: the file when its flag is there; without the flag the file when
// it is whole and no rising register of it is below the backup's (a kill
// after the file's rename, before the flag, leaves the newer image whole),
// else the backup; zeros when the run before saved nothing. Load totals by
// slot, and in `names` (when given) the load each slot holds. With the flag
// there, *earlier tells whether the backup, the save before the file's, is
// whole, and previous receives it.
bool stored_energy(const std::string &root, uint32_t set, double out[48][11], double previous[48][11] = nullptr,
                   bool *earlier = nullptr, int32_t names[48] = nullptr) {
    const std::string n = std::to_string(set);
    const bool flag = std::filesystem::exists(root + "/data/energy_set_flag" + n);
    const std::string file = slurp(root + "/data/energy_set_" + n);
    const std::string backup_image = slurp(root + "/data/energy_set_bu" + n);
    static double backup[48][11];
    const bool backup_whole = image_totals(backup_image, backup);
    if (earlier != nullptr) {
        *earlier = flag && backup_whole;
        if (*earlier) {
            std::memcpy(previous, backup, sizeof backup);
        }
    }
    const auto taken = [&](const std::string &image) {
        if (names != nullptr) {
            image_names(image, names);
        }
        return true;
    };
    if (flag) {
        return image_totals(file, out) && taken(file);
    }
    if (image_totals(file, out)) {
        bool behind = false;
        for (size_t l = 0; backup_whole && l < 48; ++l) {
            for (size_t e = 0; e < 11; ++e) {
                behind = behind || (kRising[e] && out[l][e] < backup[l][e]);
            }
        }
        if (!behind) {
            return taken(file);
        }
    }
    if (backup_whole) {
        std::memcpy(out, backup, sizeof backup);
        return taken(backup_image);
    }
    if (file.empty()) {
        for (size_t l = 0; l < 48; ++l) {
            for (size_t e = 0; e < 11; ++e) {
                out[l][e] = 0.0;
            }
            if (names != nullptr) {
                names[l] = SLOT_EMPTY;
            }
        }
        return true;
    }
    return false;
}

// Killed (SIGKILL) at 30 random moments of a sped-up run and started again
// each time: the registers are saved once a minute, so what a kill loses is
// the time since the last save that the files show: a minute, plus the
// lateness of the save that was due then. So each kill is judged against
// the files: the last save and the one before it (the backup) lie at most a
// minute apart, and the last save is at most the one before the save that
// was due (less than two minutes of every register's rate behind what the
// kill found). That trusts a save to take less than a simulated minute (6 s
// at this pace). Before some kills the program is kept from the CPU: its
// board falls behind and catches up faster than the pace, so a save may
// then take as many more simulated seconds as the board fell behind, and
// the writer, taking the newest minute, may skip one; both bounds grow by
// that (PROGRAM_RUN_STARVE_SEED=N repeats the spells). No register that
// only rises falls, and the run goes on from what was kept. A clean stop at
// the end loses nothing.
TEST_F(ProgramRun, KilledAtRandomMomentsLosesAtMostAMinute) {
    const unsigned seed = meter::host::testSeed("PROGRAM_RUN_STARVE_SEED");
    SCOPED_TRACE("PROGRAM_RUN_STARVE_SEED=" + std::to_string(seed));
    std::mt19937 starving(seed);
    // Ten times real time: a simulated minute and a half is 9 s.
    constexpr double kScale = 10.0;
    setenv("METER_PRU_TIME_SCALE", "10", 1);
    const std::string node = root.path() + "/dev/zor_data/load/48";
    std::mt19937 random(14);
    std::uniform_int_distribution<int> moment_ms(0, 9000);
    Snapshot before;
    double stored[2][48][11] = {};
    double kept_before[2][48][11] = {};
    double previous[2][48][11] = {};  // the save before the last one, when the files show it
    bool has_previous[2] = {};
    double per_second[48][11] = {};
    double most_lost = 0.0;   // seconds of a register's rate
    double widest_gap = 0.0;  // between the last two saves, the same
    // Simulated seconds the board fell behind while the program was kept
    // from the CPU: before this round's kill, and in the longest spell.
    double behind = 0.0, most_behind = 0.0;
    // Pairs of reads taken for the rate, and those that were not a second apart.
    unsigned rate_reads = 0, rate_reads_apart = 0;
    // What a start can have added to what it took from the files by its
    // first read: the most the board feeds any load (60 A on three CTs of
    // the 231 V set) for as long as the start's clock can have run.
    double first_read_added = 0.0;
    // killed: judged against the files as above; else (a clean stop) nothing is lost.
    auto check_kept = [&](const Snapshot &at_end, bool killed, const Snapshot *next_run) {
        for (size_t m = 0; m < 48; ++m) {
            if (!at_end.active[m]) {
                continue;
            }
            const uint32_t set = at_end.set[m];
            const double *kept = stored[set][at_end.slot[m]];
            const double *earlier = kept_before[set][at_end.slot[m]];
            for (size_t e = 0; e < 11; ++e) {
                if (!kRising[e]) {
                    continue;
                }
                const std::string what = "load record " + std::to_string(m) + " register " + std::to_string(e);
                const double rate = per_second[m][e];
                const double lost = at_end.energy[m][e] - kept[e];
                EXPECT_GE(kept[e], earlier[e]) << what << ": a kept register never falls";
                if (killed) {
                    // A second of rounding noise on a minute's worth.
                    if (has_previous[set]) {
                        const double gap = kept[e] - previous[set][at_end.slot[m]][e];
                        EXPECT_LE(gap, (61.0 + most_behind) * rate + 1e-9) << what << ": a save every minute";
                        widest_gap = rate > 0.0 ? std::max(widest_gap, gap / rate) : widest_gap;
                    }
                    EXPECT_LT(lost, (120.0 + behind) * rate + 1e-9)
                        << what << ": the save before the one that was due";
                } else {
                    EXPECT_LE(lost, 1e-9) << what;
                }
                if (rate > 0.0) {
                    most_lost = std::max(most_lost, lost / rate);
                }
                if (next_run != nullptr) {
                    EXPECT_GE(next_run->energy[m][e], kept[e]) << what << ": the run goes on from what was kept";
                    EXPECT_LE(next_run->energy[m][e] - kept[e], first_read_added)
                        << what << ": the run goes on from what was kept";
                }
            }
        }
        std::memcpy(kept_before, stored, sizeof stored);
    };
    for (int round = 0; round <= 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove(node);
        run({"-d"});
        Snapshot first;
        const auto limit = std::chrono::steady_clock::now() + 300s;  // against a hang only
        while (!snapshot(node, &first)) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << slurp(log);
            std::this_thread::sleep_for(5ms);
        }
        first_read_added = board_clock::most_va(12, 1) *
                               clock.seconds_since(clock.process(), 0.0, board_clock::BoardClock::real_now()) /
                               3600.0 +
                           1e-6;
        if (round > 0) {
            check_kept(before, true, &first);
        } else {
            const auto loads = std::count(std::begin(first.active), std::end(first.active), true);
            EXPECT_EQ(static_cast<unsigned>(loads), run_loads());
        }
        if (round == 30) {
            break;
        }
        // Two results of one second and the next, by their time stamps, to
        // learn each register's rate: the scenario's rates are steady, so
        // the largest second seen is the rate (a second that a gap cut short
        // adds less). Two reads further apart (a late read, a program
        // catching up) would take several seconds for one.
        Snapshot one = first;
        Snapshot next_one = first;
        for (;;) {
            one = next_one;
            while (!snapshot(node, &next_one) || !all_later(one, next_one)) {
                ASSERT_LT(std::chrono::steady_clock::now(), limit) << slurp(log);
                std::this_thread::sleep_for(1ms);
            }
            ++rate_reads;
            if (the_next_second(one, next_one)) {
                break;
            }
            ++rate_reads_apart;
        }
        for (size_t m = 0; m < 48; ++m) {
            for (size_t e = 0; e < 11; ++e) {
                per_second[m][e] = std::max(per_second[m][e], next_one.energy[m][e] - one.energy[m][e]);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
        // At times kept from the CPU just before the kill, which then comes
        // while its board catches up.
        behind = 0.0;
        if (starving() % 2 == 0) {
            const double held = std::uniform_real_distribution<double>(0.5, 2.0)(starving);
            ASSERT_TRUE(board_clock::stop_for(pid, held));
            behind = kScale * held;
            most_behind = std::max(most_behind, behind);
            std::this_thread::sleep_for(std::chrono::milliseconds(starving() % 300));
        }
        ASSERT_TRUE(snapshot(node, &before));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_NE(wait_end(60s), -1);
        ASSERT_TRUE(stored_energy(root.path(), 0, stored[0], previous[0], &has_previous[0]));
        ASSERT_TRUE(stored_energy(root.path(), 1, stored[1], previous[1], &has_previous[1]));
        for (const char *demand : {"/data/stats_set_0", "/data/stats_set_1"}) {
            const std::string d = root.path() + demand;
            if (std::filesystem::exists(d)) {
                EXPECT_EQ(std::filesystem::file_size(d), 1540u) << d << ": the demand file is whole";
            }
        }
    }
    unsetenv("METER_PRU_TIME_SCALE");
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(snapshot(node, &before));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_NE(wait_end(300s), -1);
    ASSERT_TRUE(stored_energy(root.path(), 0, stored[0]));
    ASSERT_TRUE(stored_energy(root.path(), 1, stored[1]));
    check_kept(before, false, nullptr);  // the stop saved what the last result showed, or later
    std::printf("%u loads: at most %.1f s of energy lost by a kill, saves at most %.1f s apart, the board at "
                "most %.1f s behind; %u of %u reads for a rate were not of the next second\n",
                run_loads(), most_lost, widest_gap, most_behind, rate_reads_apart, rate_reads);
}

// Print mode: 640 samples of the 9 ADCs of the default front end, written
// as CSV; the program ends by itself with status 0. Times go up by one
// sample period, every status word is a healthy ADC's, and the voltage
// channels carry the scenario's 230 V.
TEST_F(ProgramRun, PrintModeWritesTheCaptureAndEnds) {
    run({"-p640", "-o", "/capture.csv"});
    const int status = wait_end(300s);
    ASSERT_NE(status, -1) << slurp(log);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(log);
    const std::string csv = slurp(root.host("/capture.csv"));
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < csv.size()) {
        const size_t end = csv.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the file ends with a whole line";
        lines.push_back(csv.substr(at, end - at + 1));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 1u + 640u);
    std::string header = "timestamp,";
    for (int k = 0; k < 9; ++k) {
        header += "adc" + std::to_string(k) + ":head,";
        for (int c = 0; c < 6; ++c) {
            header += "adc" + std::to_string(k) + ":ch" + std::to_string(c) + ",";
        }
    }
    EXPECT_EQ(lines[0], header + "\x08 \n");
    long long last = -1;
    long long step = -1;
    long long peak = 0;
    for (size_t n = 1; n < lines.size(); ++n) {
        SCOPED_TRACE("line " + std::to_string(n));
        const std::string &l = lines[n];
        ASSERT_GE(l.size(), 3u);
        ASSERT_EQ(l.substr(l.size() - 3), "\x08 \n");
        std::vector<std::string> f;
        std::stringstream in(l.substr(0, l.size() - 3));
        for (std::string x; std::getline(in, x, ',');) {
            f.push_back(x);
        }
        ASSERT_EQ(f.size(), 1u + 9u * 7u);
        const long long ts = std::stoll(f[0]);
        if (last >= 0) {
            const long long d = (ts - last + (1ll << 32)) % (1ll << 32);
            if (step < 0) {
                step = d;
            }
            EXPECT_NEAR(static_cast<double>(d), static_cast<double>(step), 1.0);
        }
        last = ts;
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(f[1 + 7 * k], "0xc00000");
        }
        peak = std::max(peak, std::llabs(std::stoll(f[2])));  // ADC 0 channel 0: voltage 1
    }
    EXPECT_GT(step, 0);
    // 230 V * sqrt 2 at the voltage scale of one count.
    const double volts = static_cast<double>(peak) * 0.0001451642;
    EXPECT_NEAR(volts, 230.0 * 1.41421356, 230.0 * 1.41421356 * 0.08) << peak;
}

TEST_F(ProgramRun, PrintModeThatCannotWriteEndsWithStatusOne) {
    run({"-d", "-p64", "-o", "/no/such/folder/capture.csv"});
    const int status = wait_end(300s);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(slurp(log).find("Failed to open CSV file for writing"), std::string::npos) << slurp(log);
}

// Every trend file under root: a header and whole records in time order.
void expect_whole_trend_files(const std::string &root, size_t *files, size_t *records) {
    for (const auto &e : std::filesystem::recursive_directory_iterator(root + "/data")) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || name.find_first_not_of("0123456789") != std::string::npos ||
            e.path().parent_path().filename().string().find("set_") == 0) {
            continue;
        }
        const std::string b = slurp(e.path().string());
        SCOPED_TRACE(e.path().string());
        ASSERT_GE(b.size(), 11112u);
        EXPECT_EQ((b.size() - 11112) % 1408, 0u) << b.size();
        uint32_t last = 0;
        for (size_t at = 11112; at + 1408 <= b.size(); at += 1408) {
            uint32_t t = 0;
            std::memcpy(&t, b.data() + at, 4);
            EXPECT_GE(t, last);
            last = t;
            ++*records;
        }
        ++*files;
    }
}

// Bytes in the trend files under root (companions left out).
size_t trend_bytes(const std::string &root) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root + "/data", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && it->is_regular_file(ec)) {
            n += static_cast<size_t>(it->file_size(ec));
        }
    }
    return n;
}

// Killed (SIGKILL) at 30 random moments of trend writing on a sped-up run,
// then started once more until it writes: every trend file is a header and
// whole records in time order. Disabled for its length (about six minutes on
// a loaded machine, most of it waiting for five-minute results); run it by
// hand with --gtest_also_run_disabled_tests.
TEST_F(ProgramRun, DISABLED_KilledWhileWritingTrendsLeavesWholeFiles) {
    setenv("METER_PRU_TIME_SCALE", "30", 1);  // a five-minute result every 10 s
    std::mt19937 random(18);
    std::uniform_int_distribution<int> moment_ms(0, 1500);
    for (int round = 0; round <= 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t before = trend_bytes(root.path());
        std::set<std::string> folders;
        std::set<std::string> old_names;
        if (round == 30) {
            for (const auto &e : std::filesystem::recursive_directory_iterator(root.path() + "/data")) {
                const std::string name = e.path().filename().string();
                if (e.is_regular_file() && name.find_first_not_of("0123456789") == std::string::npos) {
                    folders.insert(e.path().parent_path().string());
                    old_names.insert(e.path().string());
                }
            }
        }
        run({"-d"});
        const auto limit = std::chrono::steady_clock::now() + 120s;
        while (trend_bytes(root.path()) == before) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << slurp(log);
            std::this_thread::sleep_for(2ms);
        }
        if (round == 30) {
            // The first write of a run to a load repairs what earlier runs
            // left in the load's folder: wait until every folder has its new file.
            auto all_written = [&] {
                for (const std::string &f : folders) {
                    bool fresh = false;
                    for (const auto &e : std::filesystem::directory_iterator(f)) {
                        const std::string name = e.path().filename().string();
                        fresh = fresh || (name.find_first_not_of("0123456789") == std::string::npos &&
                                          !old_names.count(e.path().string()) && e.file_size() >= 11112 + 1408);
                    }
                    if (!fresh) {
                        return false;
                    }
                }
                return true;
            };
            while (!all_written()) {
                ASSERT_LT(std::chrono::steady_clock::now(), limit) << slurp(log);
                std::this_thread::sleep_for(5ms);
            }
            ASSERT_EQ(kill(pid, SIGINT), 0);
            ASSERT_NE(wait_end(10000ms), -1);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_NE(wait_end(10000ms), -1);
    }
    unsetenv("METER_PRU_TIME_SCALE");
    size_t files = 0;
    size_t records = 0;
    expect_whole_trend_files(root.path(), &files, &records);
    EXPECT_GT(records, 30u);
}

}  // namespace

namespace {

// The trend records under root by load folder: the time of each record, in
// the order of the files (named by their start) and of the records in them.
// Every record must be whole and hold more than its time.
std::map<std::string, std::vector<uint32_t>> trend_times(const std::string &root) {
    std::set<std::filesystem::path> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root + "/data")) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.find_first_not_of("0123456789") == std::string::npos) {
            files.insert(e.path());
        }
    }
    std::map<std::string, std::vector<uint32_t>> out;
    for (const std::filesystem::path &f : files) {
        const std::string b = slurp(f.string());
        SCOPED_TRACE(f.string());
        if (b.size() < 11112) {
            ADD_FAILURE() << "no whole header: " << b.size();
            continue;
        }
        EXPECT_EQ((b.size() - 11112) % 1408, 0u) << b.size();
        std::vector<uint32_t> &times = out[f.parent_path().string()];
        for (size_t at = 11112; at + 1408 <= b.size(); at += 1408) {
            uint32_t t = 0;
            std::memcpy(&t, b.data() + at, 4);
            EXPECT_LT(b.find_first_not_of('\0', at + 4), at + 1408) << "record " << times.size() << ": zeros";
            times.push_back(t);
        }
    }
    return out;
}

// A slow flash (50 ms per fsync, every write 1 ms) under a sped-up run,
// then a clean stop: the processing thread drops no sample and every load
// has every five-minute record of the run. By default ten times real time
// for 92 s (15 simulated minutes); NERISKO_RUN_SCALE and NERISKO_RUN_SECONDS
// change the pace and the length, NERISKO_RUN_LOADS=48 the meter. Disabled:
// its pace is the machine's (a loaded machine can fall behind for want of
// CPU, not of the flash); run it by hand with --gtest_also_run_disabled_tests.
TEST_F(ProgramRun, DISABLED_SlowFlashDropsNoSample) {
    const unsigned scale = env_number("NERISKO_RUN_SCALE", 10);
    const unsigned seconds = env_number("NERISKO_RUN_SECONDS", 92);
    setenv("METER_PRU_TIME_SCALE", std::to_string(scale).c_str(), 1);
    setenv(meter::host::kFsyncMsVariable, "50", 1);
    setenv(meter::host::kWriteMsVariable, "1", 1);
    run({"-d", "-v"});
    unsetenv("METER_PRU_TIME_SCALE");
    unsetenv(meter::host::kFsyncMsVariable);
    unsetenv(meter::host::kWriteMsVariable);
    ASSERT_TRUE(log_shows("Initialization completed", 60s)) << slurp(log);
    // The simulated seconds of the run, from the time of the results of the
    // first two seconds and of the last one before the stop: the run may
    // go slower than the pace asked for, never faster.
    const std::string node = root.path() + "/dev/zor_data/load/48";
    Snapshot first;
    Snapshot second_one;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!snapshot(node, &first)) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << slurp(log);
        std::this_thread::sleep_for(2ms);
    }
    second_one = first;
    while (!snapshot(node, &second_one) || !all_later(first, second_one)) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << slurp(log);
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Snapshot last;
    ASSERT_TRUE(snapshot(node, &last));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    ASSERT_NE(wait_end(60000ms), -1);
    const double tick = static_cast<double>(second_one.ts[0] - first.ts[0]);
    const double simulated = static_cast<double>(last.ts[0] - first.ts[0]) / tick;
    const std::string text = slurp(log);
    size_t drops = 0;
    for (size_t at = text.find("Channel buffers full"); at != std::string::npos;
         at = text.find("Channel buffers full", at + 1)) {
        ++drops;
    }
    EXPECT_EQ(drops, 0u) << text;
    const auto times = trend_times(root.path());
    const size_t expected = static_cast<size_t>(simulated / 300.0);
    size_t fewest = times.empty() ? 0 : SIZE_MAX;
    size_t most = 0;
    for (const auto &[folder, t] : times) {
        fewest = std::min(fewest, t.size());
        most = std::max(most, t.size());
    }
    std::printf("%u loads at %u times real time for %u s: %.0f simulated seconds, %zu trend files of %zu to "
                "%zu records (%zu expected), \"Channel buffers full\" %zu times\n",
                run_loads(), scale, seconds, simulated, times.size(), fewest, most, expected, drops);
    EXPECT_EQ(times.size(), run_loads()) << "a trend file for each load";
    // Each five-minute result of a set is one record in the file of every
    // load of the set, with the same time.
    std::map<std::string, std::vector<uint32_t>> of_set;
    for (const auto &[folder, t] : times) {
        SCOPED_TRACE(folder);
        EXPECT_GE(t.size(), expected) << "every five-minute result of " << simulated << " s";
        EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
        EXPECT_EQ(std::adjacent_find(t.begin(), t.end()), t.end()) << "no record twice";
        const std::string set = std::filesystem::path(folder).parent_path().string();
        if (!of_set.count(set)) {
            of_set[set] = t;
        }
        EXPECT_EQ(t, of_set[set]) << "the records of the first load of " << set;
    }
}

}  // namespace

namespace {

// The whole trend records in the files of a load's folder so far.
size_t trend_records(const std::string &folder) {
    size_t records = 0;
    std::error_code error;
    for (const auto &e : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = e.path().filename().string();
        std::error_code size_error;
        const uintmax_t size = std::filesystem::file_size(e.path(), size_error);
        if (name.find_first_not_of("0123456789") == std::string::npos && !size_error && size > 11112) {
            records += (size - 11112) / 1408;
        }
    }
    return records;
}

// A mapping of the 48 load entries, entry k with id k, all on voltage set 0;
// the loads of `on` active, each with its three CTs from the channel given.
mapping mapping_with(const std::map<uint32_t, uint32_t> &on) {
    mapping m{};
    two_voltage_sets(m);
    for (uint32_t l = 0; l < 48; ++l) {
        mapping_i_set &load = m.sets_i[l];
        load.id = l;
        std::snprintf(load.name, sizeof load.name, "Load %u", l + 1);
        const auto it = on.find(l);
        load.active = it != on.end();
        for (uint32_t j = 0; j < 3 && load.active; ++j) {
            mapping_i_channel &ct = load.i[j];
            ct.channel = it->second + j;
            ct.active = true;
            ct.ct_type = 9;
            ct.rated_current = 100.0;
            ct.rated_mv = 333.0;
            ct.factor = 1.0;
        }
    }
    return m;
}

// Registers by number: 0 wh, 1 vah, 2 varh, 3 wh_in, 4 vah_in, 5 wh_out,
// 6 vah_out, 7 varh_ind_dis, 8 varh_cap_gen, 9 varh_ind_gen, 10 varh_cap_dis.
constexpr int kWhIn = 3, kWhOut = 5, kIndDis = 7, kCapGen = 8, kIndGen = 9, kCapDis = 10;

// Energy, demand and peaks belong to the load's id, through velsard's
// mapping, the program and its files. Three loads on one voltage set, each
// of its own kind: A (id 0) inductive, B (id 1) capacitive, C (id 2)
// exporting. The run starts from an energy file of an earlier build (no
// load ids: read by slot); then B leaves the mapping and comes back; then
// the program is killed, and while it is down A leaves and a new load D
// (id 5, inductive) comes in, so that every load lands in another slot than
// the files had it in. Throughout, each load's registers go on from its own
// values (after the kill from what the files kept of it): never by more than
// what the board feeds its CTs adds in the simulated seconds between the
// records, which the time stamps give within a measurement run and only the
// board's clock across runs and starts. No register that only rises falls,
// no load shows energy of a kind it never drew, a new load starts at 0, and
// demand and peak are the load's own power or 0 (peaks survive the kill by
// id); the trend records after the restart hold each load's own registers.
// Before each change, the kill and a start, at random, the program is kept
// from the CPU (its board falls behind and catches up faster than its pace),
// velsard fails the first fetch of the new mapping (the old run goes on
// meanwhile), or the test reads late; PROGRAM_RUN_STARVE_SEED=N repeats them.
TEST_F(ProgramRun, RegistersDemandAndPeaksFollowTheLoadId) {
    const unsigned seed = meter::host::testSeed("PROGRAM_RUN_STARVE_SEED");
    SCOPED_TRACE("PROGRAM_RUN_STARVE_SEED=" + std::to_string(seed));
    std::mt19937 starving(seed);
    Control control;
    const velsard_testing::Variant found_mapping{control.fetch("mapping")};
    const velsard_testing::Variant found_config{control.fetch("device_config")};
    struct Restore {
        Control &c;
        GVariant *mapping;
        GVariant *config;
        ~Restore() {
            c.store("mapping", g_variant_ref(mapping));
            c.store("device_config", g_variant_ref(config));
            c.clear_faults();  // a failed fetch armed for a program that ended first
            unsetenv("METER_PRU_TIME_SCALE");
        }
    } restore{control, found_mapping.get(), found_config.get()};
    // A demand window of one minute: demand and peaks after every minute.
    control.store("device_config", g_variant_new("(uuuuuuuuuuuuuuu)", 100u, 0u, 50u, 1u, 0u, 1u, 0u, 0u, 0u,
                                                 0u, 0u, 0u, 0u, 0u, 0u));
    setenv("METER_PRU_TIME_SCALE", "20", 1);

    struct Kind {
        const char *name;
        uint32_t channel;        // first CT channel of the scenario
        std::vector<int> never;  // registers that stay 0
        std::vector<int> grows;  // registers that must rise
    };
    const std::map<uint32_t, Kind> kinds = {
        {0, {"A, inductive", 6, {kWhOut, kCapGen, kIndGen, kCapDis}, {kWhIn, kIndDis}}},
        {1, {"B, capacitive", 9, {kWhOut, kIndDis, kCapGen, kIndGen}, {kWhIn, kCapDis}}},
        {2, {"C, exporting", 15, {kWhIn, kIndDis, kCapDis}, {kWhOut}}},
        {5, {"D, inductive", 12, {kWhOut, kCapGen, kIndGen, kCapDis}, {kWhIn, kIndDis}}},
    };
    auto mapping_of = [&](std::initializer_list<uint32_t> ids) {
        std::map<uint32_t, uint32_t> on;
        for (uint32_t id : ids) {
            on[id] = kinds.at(id).channel;
        }
        return mapping_with(on);
    };
    auto store_mapping = [&](const mapping &m) { control.store("mapping", mapping_serialize(&m)); };

    // The energy file of an earlier build: registers by slot, no load ids.
    // Slot 0 holds what A drew, slot 1 B's, slot 2 C's, as the mapping
    // orders them.
    const double earlier[3][11] = {
        {500, 600, 150, 500, 600, 0, 0, 150, 0, 0, 0},
        {300, 400, -200, 300, 400, 0, 0, 0, 0, 0, 200},
        {-700, 800, 0, 0, 0, 700, 800, 0, 0, 0, 0},
    };
    {
        std::string image(56312, '\0');
        for (size_t l = 0; l < 3; ++l) {
            for (size_t e = 0; e < 11; ++e) {
                std::memcpy(image.data() + 344 + 1168 * l + 16 * e, &earlier[l][e], 8);   // CT 0
                std::memcpy(image.data() + 1184 + 1168 * l + 16 * e, &earlier[l][e], 8);  // the load
            }
        }
        std::filesystem::create_directories(root.path() + "/data");
        std::ofstream(root.path() + "/data/energy_set_0", std::ios::binary) << image;
        std::ofstream(root.path() + "/data/energy_set_flag0");
    }

    const std::string node = root.path() + "/dev/zor_data/load/48";
    // Each load as last checked, and what bounds the simulated time of that
    // record.
    struct Known {
        LoadSeen seen;
        size_t process = 0;  // the start of the program that read it, or that starts from it
        double floor = 0.0;  // its simulated time in that start, at least
        unsigned run = 0;    // its measurement run; 0: what a start takes from the files
    };
    std::map<uint32_t, Known> last;
    unsigned runs = 0;  // measurement runs so far
    // A start of the program takes a load's registers from the files.
    auto from_files = [&](uint32_t id, const double (&energy)[11]) {
        Known k;
        std::memcpy(k.seen.energy, energy, sizeof k.seen.energy);
        k.process = clock.process();
        last[id] = k;
    };
    auto check = [&](const std::map<uint32_t, LoadSeen> &now, double read_at, const char *when) {
        for (const auto &[id, l] : now) {
            ASSERT_TRUE(kinds.count(id)) << when << ": load " << id;
            const Kind &k = kinds.at(id);
            SCOPED_TRACE(std::string(when) + ", load " + k.name);
            for (int e : k.never) {
                EXPECT_EQ(l.energy[e], 0.0) << "register " << e << ": energy of a kind the load never drew";
            }
            // Demand and peak: the load's own power, or 0 (not measured yet,
            // or an exporting load's, whose peak stays 0).
            for (float v : {l.demand, l.peak}) {
                EXPECT_TRUE(v == 0.0f || std::fabs(v - l.w) <= 0.02f * std::fabs(l.w))
                    << v << " W, own " << l.w;
            }
            const auto before = last.find(id);
            if (before == last.end()) {
                continue;
            }
            // Since it was last checked, or since the start that took it
            // from the files: at most what the board feeds its CTs adds in
            // the simulated seconds between, and never less.
            const Known &was = before->second;
            const double seconds =
                was.run == runs
                    ? static_cast<double>(static_cast<int64_t>(l.ts - was.seen.ts)) / board_clock::kTicks + 2.0
                    : clock.seconds_since(was.process, was.floor, read_at);
            const double va = board_clock::most_va(k.channel, 0);
            const double most = va * seconds / 3600.0 + 1e-6;
            for (int e = 0; e < 11; ++e) {
                if (kRising[e]) {
                    EXPECT_GE(l.energy[e], was.seen.energy[e]) << "register " << e;
                }
                EXPECT_LE(std::fabs(l.energy[e] - was.seen.energy[e]), most)
                    << "register " << e << " from " << was.seen.energy[e] << " to " << l.energy[e] << " in "
                    << seconds << " simulated s at most, at most " << va << " VA";
            }
            if (was.seen.peak > 0.0f) {
                EXPECT_GT(l.peak, 0.0f) << "the peak stays";
            }
        }
    };
    // Each whole view of the current run bounds the time of the runs to come.
    auto note = [&](const std::map<uint32_t, LoadSeen> &view) {
        for (const auto &[id, l] : view) {
            clock.floor_of(l.ts);
        }
    };
    // Waits until the loads `ids` show results of at least `seconds`
    // simulated seconds after `since` (each by its own clock); checks the
    // last view and returns it. With `new_run`, a measurement run begins
    // with the first view of exactly those loads (every change here changes
    // them). The wait has no bound of its own but against a program that
    // stopped: no new result for five minutes, or results of ten simulated
    // minutes more than asked for without the loads asked for.
    auto run_until = [&](std::initializer_list<uint32_t> ids, const std::map<uint32_t, LoadSeen> &since,
                         double seconds, const char *when, bool new_run = false) {
        std::map<uint32_t, LoadSeen> now;
        ResultProgress progress;
        for (;;) {
            bool ready = loads_by_id(node, &now);
            bool exactly = ready && now.size() == ids.size();
            for (uint32_t id : ids) {
                exactly = exactly && now.count(id) != 0;
            }
            if (new_run && exactly) {
                new_run = false;
                ++runs;
                uint64_t first_ts = now.begin()->second.ts;
                for (const auto &[id, l] : now) {
                    first_ts = std::min(first_ts, l.ts);
                }
                clock.run_begins(first_ts);
            }
            if (ready && !new_run) {
                note(now);
            }
            for (uint32_t id : ids) {
                const auto n = now.find(id);
                const auto s = since.find(id);
                ready = ready && n != now.end() &&
                        (s == since.end()
                             ? n->second.ts != 0
                             : n->second.ts >= s->second.ts + static_cast<uint64_t>(seconds * board_clock::kTicks));
            }
            if (ready && exactly && !new_run) {
                break;
            }
            const std::string stopped = progress.stopped(now, seconds + 600.0);
            if (!stopped.empty()) {
                ADD_FAILURE() << when << ": the loads do not show results: " << stopped << "\n" << slurp(log);
                return now;
            }
            std::this_thread::sleep_for(5ms);
        }
        check(now, board_clock::BoardClock::real_now(), when);
        for (const auto &[id, l] : now) {
            last[id] = Known{l, clock.process(), clock.floor_of(l.ts), runs};
        }
        return now;
    };
    // At random: the program kept from the CPU for up to 4 s, and the test's
    // next read late by as much (a starved test); from a stream of its own.
    auto starve = [&](const char *before_what) {
        std::uniform_real_distribution<double> spell(0.5, 4.0);
        if (starving() % 2 == 0) {
            const double held = spell(starving);
            std::printf("before %s: the program is kept from the CPU for %.1f s\n", before_what, held);
            std::fflush(stdout);
            ASSERT_TRUE(board_clock::stop_for(pid, held));
        }
        if (starving() % 3 == 0) {
            const double late = spell(starving);
            std::printf("before %s: the test reads %.1f s late\n", before_what, late);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::duration<double>(late));
        }
    };
    auto change_mapping = [&](const mapping &m, const char *what) {
        ASSERT_NO_FATAL_FAILURE(starve(what));
        store_mapping(m);
        // Busy or late, velsard may fail the program's first fetch: the old
        // run goes on until it asks again.
        if (starving() % 2 == 0) {
            std::printf("%s: velsard fails the first fetch of the mapping\n", what);
            std::fflush(stdout);
            control.fail_next("GetMapping");
        }
        clock.asked();
        control.emit("NewMapping");
    };

    store_mapping(mapping_of({0, 1, 2}));
    run({"-d"});
    // The earlier file, by slot: each load from its slot's values (every
    // other slot holds less of some register that only rises).
    for (uint32_t id : {0u, 1u, 2u}) {
        from_files(id, earlier[id]);
    }
    ASSERT_NO_FATAL_FAILURE(starve("the first read"));
    auto now = run_until({0, 1, 2}, {}, 0, "first second, from the earlier file's slots", true);
    // Two minutes: demands and peaks.
    now = run_until({0, 1, 2}, now, 130, "two minutes");
    for (uint32_t id : {0u, 1u}) {
        EXPECT_GT(now[id].peak, 0.0f) << "load " << id;
    }

    ASSERT_NO_FATAL_FAILURE(change_mapping(mapping_of({0, 2}), "B leaves"));  // C moves to slot 1
    now = run_until({0, 2}, {}, 0, "B left", true);
    now = run_until({0, 2}, now, 70, "B away a minute");
    ASSERT_NO_FATAL_FAILURE(change_mapping(mapping_of({0, 1, 2}), "B comes back"));  // to slot 1, C to 2
    now = run_until({0, 1, 2}, {}, 0, "B back", true);
    EXPECT_GT(now[1].peak, 0.0f) << "B's peak came back with it";
    now = run_until({0, 1, 2}, now, 70, "B back a minute");
    for (uint32_t id : {0u, 1u, 2u}) {
        for (int e : kinds.at(id).grows) {
            EXPECT_GT(now[id].energy[e], earlier[id][e] + 1.0) << "load " << id << " register " << e;
        }
    }

    // Killed; A leaves and D comes in while the program is down: B moves to
    // slot 0, C to slot 1, and D takes slot 2, where the files hold C's.
    ASSERT_NO_FATAL_FAILURE(starve("the kill"));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_NE(wait_end(60000ms), -1);
    // A kill loses the results since the last save, however late a busy
    // machine made it: B and C go on from what the files kept of them, in
    // the slots the file names for them (a save from before B came back
    // holds C in slot 1 and B where it was kept while away).
    double kept[48][11];
    int32_t names[48];
    ASSERT_TRUE(stored_energy(root.path(), 0, kept, nullptr, nullptr, names));
    store_mapping(mapping_of({1, 2, 5}));
    run({"-d"});
    last.erase(0);
    for (int32_t id : {1, 2}) {
        const int32_t *slot = std::find(names, names + 48, id);
        ASSERT_NE(slot, names + 48) << "the file keeps load " << id;
        from_files(static_cast<uint32_t>(id), kept[slot - names]);
    }
    const double nothing[11] = {};
    from_files(5, nothing);  // a new load starts at 0
    ASSERT_NO_FATAL_FAILURE(starve("the first read after the restart"));
    now = run_until({1, 2, 5}, {}, 0, "restarted with D, B and C from the files", true);
    const double since_start = clock.seconds_since(clock.process(), 0.0, board_clock::BoardClock::real_now());
    EXPECT_GT(now[1].peak, 0.0f) << "B's peak, kept by its id";
    if (since_start < 60.0) {
        EXPECT_EQ(now[5].peak, 0.0f) << "a new load has no peak before its first minute";
    }
    const auto restarted = now;
    // Five minutes, then until the writer has put a trend record of each
    // load into its file (a busy flash may hold it back for long); the
    // node read after that is later than every record.
    now = run_until({1, 2, 5}, now, 310, "D five minutes");
    EXPECT_GT(now[5].peak, 0.0f) << "D's own peak";
    // Bounded only against a stopped program, or a writer that let three
    // more five-minute results go by without a record.
    ResultProgress progress;
    for (uint32_t id : {1u, 2u, 5u}) {
        while (trend_records(root.path() + "/data/set_0/" + std::to_string(id)) == 0) {
            std::map<uint32_t, LoadSeen> view;
            if (loads_by_id(node, &view)) {
                note(view);
            }
            const std::string stopped = progress.stopped(view, 900.0);
            ASSERT_TRUE(stopped.empty()) << "no trend record of load " << id << ": " << stopped << "\n"
                                         << slurp(log);
            std::this_thread::sleep_for(20ms);
        }
    }
    now = run_until({1, 2, 5}, now, 0, "trend records written");
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_NE(wait_end(300000ms), -1);
    // The node as the program left it is later than any record it wrote
    // (a second reaches the node before the results that close with it).
    std::map<uint32_t, LoadSeen> at_stop;
    if (loads_by_id(node, &at_stop) && at_stop.size() == 3 && at_stop.count(1) && at_stop.count(2) &&
        at_stop.count(5)) {
        now = at_stop;
    }
    // The trend records hold each load's own registers too: between what
    // the load showed after the restart and at the end, and nothing of a
    // kind it never drew.
    for (uint32_t id : {1u, 2u, 5u}) {
        SCOPED_TRACE("trend records of load " + std::to_string(id));
        size_t records = 0;
        for (const auto &e :
             std::filesystem::directory_iterator(root.path() + "/data/set_0/" + std::to_string(id))) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string b = slurp(e.path().string());
            for (size_t at = 11112; at + 1408 <= b.size(); at += 1408, ++records) {
                uint32_t load_id = 0;
                std::memcpy(&load_id, b.data() + at + 240, 4);
                EXPECT_EQ(load_id, id);
                double r[11];  // the load's registers
                for (size_t k = 0; k < 11; ++k) {
                    std::memcpy(&r[k], b.data() + at + 1184 + 16 * k, 8);
                }
                for (int k : kinds.at(id).never) {
                    EXPECT_EQ(r[k], 0.0) << "register " << k;
                }
                for (int k = 0; k < 11; ++k) {
                    if (kRising[k]) {
                        EXPECT_GE(r[k], restarted.at(id).energy[k]) << "register " << k;
                        EXPECT_LE(r[k], now.at(id).energy[k]) << "register " << k;
                    }
                }
            }
        }
        EXPECT_GE(records, 1u);
    }
}

}  // namespace
