// A load's state belongs to its id whatever the mapping does: the nerisko
// program against velsard's stand-in, on the simulated board sped up, is
// given random sequences of mapping changes (loads removed, added, moved to
// other CTs or the other voltage set, ids swapped or repeated, entries made
// inactive, PT ratios changed) and is killed and started again with another
// mapping in between. After every step, on every whole read of the result
// node, each load id's registers, demand and peak must be its own, and the
// pulse output must follow its load's register. The seed is printed;
// LOAD_STATE_SEED=N runs that sequence again, LOAD_STATE_STEPS=N makes it
// longer.

#include "arvent.h"
#include "board_clock.h"
#include "ex_port.h"
#include "load_node.h"
#include "temp_root.h"
#include "test_bus.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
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

using board_clock::kTicks;
using velsard_testing::Control;
using velsard_testing::TestBus;
using namespace std::chrono_literals;

constexpr double kScale = 20.0;         // simulated seconds per real second
constexpr uint32_t kPulseLoad = 0;      // the load id that drives the pulse output
constexpr uint32_t kDemandMinutes = 2;  // the demand window
// Time stamps of a run that may pass without a whole minute of results
// beyond the minutes they span: seconds a busy machine left without
// samples, and the second a demand takes to reach the record.
constexpr double kMinuteSlack = 15.0;
constexpr double kWhPerPulse = 100.0;  // some 14 s of the scenario's largest load

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned env_number(const char *name, unsigned fallback) {
    const char *v = std::getenv(name);
    if (v == nullptr) {
        return fallback;
    }
    // Any unsigned, as the seeds are printed; strtoull would take a sign.
    if (!std::isdigit(static_cast<unsigned char>(v[0]))) {
        return fallback;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v, &end, 10);
    return *end == '\0' && errno == 0 && n <= std::numeric_limits<unsigned>::max() ? static_cast<unsigned>(n)
                                                                                   : fallback;
}

// ---- the mapping as the test draws it ----

// The first of three CT channels: the scenario feeds a load on 6, 9, 12 and
// 15 (inductive, capacitive, inductive, exporting); 18 and 21 carry nothing.
constexpr uint32_t kGroups[] = {6, 9, 12, 15, 18, 21};
bool draws_power(uint32_t group) {
    return group < 18;
}

struct Entry {
    uint32_t id;
    uint32_t set;
    uint32_t group;
    bool active;
};

struct Model {
    std::vector<Entry> entries;  // the mapping's load list, in order
    double pt[2] = {1.0, 1.0};
    bool other_sets = false;  // loads may go to voltage set 1

    // The entry that measures load id: the first active one that holds it.
    const Entry *of(uint32_t id) const {
        for (const Entry &e : entries) {
            if (e.active && e.id == id) {
                return &e;
            }
        }
        return nullptr;
    }
    std::set<uint32_t> measured_ids() const {
        std::set<uint32_t> ids;
        for (const Entry &e : entries) {
            if (e.active) {
                ids.insert(e.id);
            }
        }
        return ids;
    }
    bool group_free(uint32_t group) const {
        return std::none_of(entries.begin(), entries.end(),
                            [&](const Entry &e) { return e.active && e.group == group; });
    }
};

mapping to_mapping(const Model &model) {
    mapping m{};
    m.version = 2;
    for (uint32_t s = 0; s < 2; ++s) {
        m.sets_u[s].id = s;
        m.sets_u[s].active = true;
        m.sets_u[s].extra_1 = 230;
        m.sets_u[s].extra_2 = 1;
        m.sets_u[s].pt_ratio = model.pt[s];
        for (uint32_t k = 0; k < 3; ++k) {
            m.sets_u[s].u[k].channel = 3 * s + k;
            m.sets_u[s].u[k].active = true;
        }
    }
    for (size_t l = 0; l < model.entries.size() && l < MAPPING_I_SET_MAX; ++l) {
        const Entry &e = model.entries[l];
        mapping_i_set &load = m.sets_i[l];
        load.id = e.id;
        load.u_set_id = e.set;
        load.active = e.active;
        std::snprintf(load.name, sizeof load.name, "Load %u", e.id + 1);
        for (uint32_t j = 0; j < 3; ++j) {
            mapping_i_channel &ct = load.i[j];
            ct.channel = e.group + j;
            ct.active = true;
            ct.ct_type = 9;
            ct.rated_current = 100.0;
            ct.rated_mv = 333.0;
            ct.factor = 1.0;
        }
    }
    return m;
}

std::string describe(const Model &model) {
    std::string out = "PT " + std::to_string(model.pt[0]) + "/" + std::to_string(model.pt[1]) + ":";
    for (const Entry &e : model.entries) {
        out += " [id " + std::to_string(e.id) + " set " + std::to_string(e.set) + " CT " +
               std::to_string(e.group) + (e.active ? "" : " inactive") + "]";
    }
    return out;
}

// The most VA an entry can measure: what the board feeds its CTs, on its
// set's voltage scaled by the set's PT ratio. A register is bounded by
// this, not by the powers a read happened to see.
double most_va(const Model &m, const Entry *e) {
    return e == nullptr ? 0.0 : board_clock::most_va(e->group, e->set, m.pt[e->set]);
}

// ---- the events ----

using Random = std::mt19937;
size_t pick(Random &r, size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(r);
}

std::vector<size_t> active_entries(const Model &m) {
    std::vector<size_t> out;
    for (size_t k = 0; k < m.entries.size(); ++k) {
        if (m.entries[k].active) {
            out.push_back(k);
        }
    }
    return out;
}

uint32_t free_group(const Model &m, Random &r) {
    std::vector<uint32_t> free;
    for (uint32_t g : kGroups) {
        if (m.group_free(g)) {
            free.push_back(g);
        }
    }
    return free.empty() ? 0 : free[pick(r, free.size())];
}

bool remove_load(Model &m, Random &r) {
    const auto on = active_entries(m);
    if (on.size() < 2) {
        return false;
    }
    m.entries.erase(m.entries.begin() + static_cast<std::ptrdiff_t>(on[pick(r, on.size())]));
    return true;
}

// A new id or one that was measured before; at any place in the list.
bool add_load(Model &m, Random &r) {
    const uint32_t group = free_group(m, r);
    if (group == 0) {
        return false;
    }
    std::vector<uint32_t> ids;
    for (uint32_t id = 0; id < 8; ++id) {
        if (m.of(id) == nullptr) {
            ids.push_back(id);
        }
    }
    const Entry e{ids[pick(r, ids.size())], m.other_sets ? static_cast<uint32_t>(pick(r, 2)) : 0u, group,
                  true};
    m.entries.insert(m.entries.begin() + static_cast<std::ptrdiff_t>(pick(r, m.entries.size() + 1)), e);
    return true;
}

bool move_to_other_cts(Model &m, Random &r) {
    const auto on = active_entries(m);
    const uint32_t group = free_group(m, r);
    if (on.empty() || group == 0) {
        return false;
    }
    m.entries[on[pick(r, on.size())]].group = group;
    return true;
}

// Two active entries of different ids trade them. Two entries of one id (a
// repeated id) would trade into the same mapping, which is no change.
bool swap_ids(Model &m, Random &r) {
    const auto on = active_entries(m);
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i < on.size(); ++i) {
        for (size_t j = i + 1; j < on.size(); ++j) {
            if (m.entries[on[i]].id != m.entries[on[j]].id) {
                pairs.emplace_back(on[i], on[j]);
            }
        }
    }
    if (pairs.empty()) {
        return false;
    }
    const auto [a, b] = pairs[pick(r, pairs.size())];
    std::swap(m.entries[a].id, m.entries[b].id);
    return true;
}

bool make_inactive(Model &m, Random &r) {
    const auto on = active_entries(m);
    if (on.size() < 2) {
        return false;
    }
    m.entries[on[pick(r, on.size())]].active = false;
    return true;
}

bool change_pt_ratio(Model &m, Random &r) {
    static constexpr double kRatios[] = {0.5, 1.0, 2.0, 3.5};
    const size_t s = m.other_sets ? pick(r, 2) : 0;
    const double was = m.pt[s];
    while (m.pt[s] == was) {
        m.pt[s] = kRatios[pick(r, std::size(kRatios))];
    }
    return true;
}

bool move_to_other_set(Model &m, Random &r) {
    const auto on = active_entries(m);
    if (on.empty()) {
        return false;
    }
    m.other_sets = true;
    Entry &e = m.entries[on[pick(r, on.size())]];
    e.set = 1 - e.set;
    return true;
}

// A later entry takes the id of an earlier active one: the earlier keeps
// the load, the later is refused.
bool repeat_id(Model &m, Random &r) {
    const auto on = active_entries(m);
    const uint32_t group = free_group(m, r);
    if (on.empty() || group == 0) {
        return false;
    }
    const Entry &first = m.entries[on[pick(r, on.size())]];
    const Entry e{first.id, first.set, group, true};
    m.entries.push_back(e);
    return true;
}

struct EventKind {
    const char *name;
    bool (*apply)(Model &, Random &);
    bool kill;  // the program is killed, and started again with the mapping of another event's change
};

const EventKind kEvents[] = {
    {"load removed", remove_load, false},
    {"load added", add_load, false},
    {"load moved to other CTs", move_to_other_cts, false},
    {"ids swapped", swap_ids, false},
    {"entry made inactive", make_inactive, false},
    {"PT ratio changed", change_pt_ratio, false},
    {"killed and restarted with another mapping", nullptr, true},
    {"load moved to the other voltage set", move_to_other_set, false},
    {"active id repeated", repeat_id, false},
};

// ---- the invariants ----

enum class Invariant {
    registers_by_own_power,  // each register moves by no more than the load's own power times the time
    registers_go_on,         // a load that draws power adds energy while it is measured
    demand_is_own_mean,      // demand: the mean of the window's minutes, the load's own or zeros
    peak_holds,              // the peak never falls within a run, and is one of the load's own powers
    records_whole,           // no published record of a load that draws power reads zero
    pulses_follow_register,  // the pulse output gives the pulses its load's register grew by
};

const Invariant kInvariants[] = {
    Invariant::registers_by_own_power, Invariant::registers_go_on,
    Invariant::demand_is_own_mean,     Invariant::peak_holds,
    Invariant::records_whole,          Invariant::pulses_follow_register,
};

// ---- the result node ----

constexpr bool kRising[11] = {false, true, false, true, true, true, true, true, true, true, true};
constexpr int kWhIn = 3;

using Seen = LoadSeen;

// What the test knows of a load id across the steps.
struct History {
    Seen last;
    bool seen = false;
    bool across_kill = false;             // `last` is from before a kill
    size_t process = 0;                   // the program's start `last` was read in
    double floor = 0.0;                   // `last`'s simulated time in that start, at least
    double va = 0.0;                      // the most its entries could measure at `last`
    double most_power = 0.0;              // |W|, of every record of the id
    float lowest = 0.0f, highest = 0.0f;  // W since it was last measured throughout
    double first = -1.0;                  // measured seconds of its first result since then
    Seen run_start;                       // its first view of the measurement run
    bool demand_shown = false;            // a demand published since the program started
    unsigned stretch = 0;                 // the measurement run `last` belongs to
    // Whole minutes of its own since it was last measured throughout, at
    // least: of the runs before this one, and in all at the last read.
    unsigned minutes_before = 0, minutes = 0;
    unsigned minutes_in_demand = 0;  // at least, in the window of the demand shown
    bool any_power = false;          // `least`, `most`: W since the program started
    float least = 0.0f, most = 0.0f;
};

// How many times the log shows text.
size_t occurrences(const std::string &log, const std::string &text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++n;
    }
    return n;
}
// Logged by every start of measurement once the new mapping's records are
// in place: a record with a time stamp read after it is of that mapping.
constexpr const char *kStarted = "Starting processing thread";

class LoadStateProperty : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TestBus::get().velsard_running()) {
            TestBus::get().start_velsard();
        }
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void start() {
        std::filesystem::remove(node);
        clock.spawned();
        log = root.path() + "/nerisko.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::string path = NERISKO_PATH;
        std::string d = "-d";
        std::string v = "-v";  // the start of measurement is an information line
        char *argv[] = {path.data(), d.data(), v.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, NERISKO_PATH, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    void stop(int signal) {
        ASSERT_EQ(kill(pid, signal), 0);
        // Against a hang only: under an emulator on a busy machine a clean
        // stop takes its time.
        const auto end = std::chrono::steady_clock::now() + 300s;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                clock.ended();
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
        FAIL() << "the program still runs 300 s after signal " << signal;
    }
    // Pulses the program has asked velsard for on the output (channel 2).
    uint64_t pulses() {
        uint64_t n = 0;
        for (const auto &c : control.calls_of("UpdatePulseCount")) {
            unsigned channel = 0;
            unsigned long count = 0;
            if (std::sscanf(velsard_testing::print(c.args.get()).c_str(), "(%u, %lu)", &channel, &count) ==
                    2 &&
                channel == 2) {
                n += count;
            }
        }
        return n;
    }

    meter::host::TempRoot root;
    ex_testing::PtyPort ex_port{root.path()};
    std::string node = root.path() + "/dev/zor_data/load/48";
    std::string log;
    pid_t pid = -1;
    Control control;
    // The starts of the program and their measurement runs: bounds of each
    // record's simulated time.
    board_clock::BoardClock clock;
};

TEST_F(LoadStateProperty, StateFollowsTheLoadIdThroughRandomMappingChanges) {
    const unsigned seed = env_number("LOAD_STATE_SEED", std::random_device{}());
    const unsigned steps = env_number("LOAD_STATE_STEPS", 10);
    std::printf("LOAD_STATE_SEED=%u (%u steps)\n", seed, steps);
    std::fflush(stdout);
    SCOPED_TRACE("LOAD_STATE_SEED=" + std::to_string(seed));
    Random random(seed);
    // Draws of their own, so that a seed's mapping changes stay what they were.
    Random starving(seed ^ 0x9e3779b9u);

    std::vector<EventKind> events(std::begin(kEvents), std::end(kEvents));
    std::set<Invariant> checks(std::begin(kInvariants), std::end(kInvariants));
    auto on = [&](Invariant i) { return checks.count(i) != 0; };

    const velsard_testing::Variant found_mapping{control.fetch("mapping")};
    const velsard_testing::Variant found_config{control.fetch("device_config")};
    const velsard_testing::Variant found_pulses{control.fetch("pulse_config")};
    struct Restore {
        Control &c;
        GVariant *mapping, *config, *pulses;
        ~Restore() {
            c.store("mapping", g_variant_ref(mapping));
            c.store("device_config", g_variant_ref(config));
            c.store("pulse_config", g_variant_ref(pulses));
            unsetenv("METER_PRU_TIME_SCALE");
        }
    } restore{control, found_mapping.get(), found_config.get(), found_pulses.get()};
    control.store("device_config", g_variant_new("(uuuuuuuuuuuuuuu)", 100u, 0u, 50u, kDemandMinutes, 0u, 1u,
                                                 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u));
    pulse_config pc{};
    for (pulse_config_entry &e : pc.entries) {
        e.flag_1 = true;
        e.flag_2 = true;
        e.param = 19;  // wh_in
        e.scaler = kWhPerPulse / 1000.0;
        e.pulse_width = 50;
        e.load_id = kPulseLoad;
    }
    control.store("pulse_config", pulse_config_serialize(&pc));
    setenv("METER_PRU_TIME_SCALE", std::to_string(static_cast<int>(kScale)).c_str(), 1);

    Model model;
    model.entries = {{0, 0, 6, true}, {1, 0, 9, true}, {2, 0, 15, true}, {3, 0, 18, true}};
    auto store_mapping = [&] {
        const mapping m = to_mapping(model);
        control.store("mapping", mapping_serialize(&m));
    };
    store_mapping();
    control.clear_calls();
    start();

    std::map<uint32_t, History> history;
    // The pulse output over one run of the program: its load's wh_in at a
    // view soon after the start, and the pulses counted just before and just
    // after that view was read.
    bool pulse_base_set = false;
    uint64_t pulses_before_base = 0, pulses_after_base = 0;
    double wh_in_at_base = 0.0;
    size_t views = 0;
    size_t demands = 0;        // reads whose demand was checked
    size_t whole_demands = 0;  // of them, over a whole window of the load's own minutes
    // The measured seconds (see `check`).
    double measured_offset = 0.0, newest_measured = 0.0;
    unsigned stretch = 0;  // measurement runs so far: every mapping change and start is one

    // One whole read of the node against what came before; `before`: the
    // mapping before the last change (a load must draw power by both).
    auto check = [&](const std::map<uint32_t, Seen> &now, const Model &before, const char *when) {
        ++views;
        const double read_at = board_clock::BoardClock::real_now();
        const size_t process = clock.process();
        for (const auto &[id, l] : now) {
            SCOPED_TRACE(std::string(when) + ", load id " + std::to_string(id) + ", " + describe(model));
            const Entry *entry = model.of(id);
            const Entry *earlier = before.of(id);
            ASSERT_TRUE(entry != nullptr || earlier != nullptr) << "a record of a load id the mapping lacks";
            History &h = history[id];
            h.most_power = std::max(h.most_power, std::fabs(static_cast<double>(l.w)));
            for (double e : l.energy) {
                ASSERT_TRUE(std::isfinite(e));
            }
            const bool draws = entry != nullptr && earlier != nullptr && draws_power(entry->group) &&
                               draws_power(earlier->group) && entry->group == earlier->group;
            if (on(Invariant::records_whole) && draws) {
                EXPECT_GT(l.va, 0.0f) << "a record of a load that draws power reads no power";
                EXPECT_GT(l.energy[1], 0.0) << "a record of a load that draws power reads no vah";
            }
            const bool same_run = h.seen && !h.across_kill && h.stretch == stretch;
            // Time stamps start again with every measurement run: the
            // measured seconds leave the time between runs out.
            const double m = measured_offset + static_cast<double>(l.ts) / kTicks;
            newest_measured = std::max(newest_measured, m);
            const double floor = clock.floor_of(l.ts);
            if (h.first < 0.0) {
                h.first = m;
                h.lowest = h.highest = l.w;
                h.minutes_before = h.minutes = h.minutes_in_demand = 0;
            }
            h.lowest = std::min(h.lowest, l.w);
            h.highest = std::max(h.highest, l.w);
            if (!h.any_power) {
                h.any_power = true;
                h.least = h.most = l.w;
            }
            h.least = std::min(h.least, l.w);
            h.most = std::max(h.most, l.w);
            // A run's minutes are counted from its first second, which lies
            // before the load's first view; the minute a restart cuts is lost.
            if (!same_run) {
                h.minutes_before = h.minutes;
            }
            const double in_run = same_run ? static_cast<double>(l.ts - h.run_start.ts) / kTicks : 0.0;
            // A demand that changed since the last read was computed with the
            // minutes of the load known then, at least.
            if (l.demand != h.last.demand) {
                h.minutes_in_demand = h.minutes;
            }
            h.minutes = h.minutes_before + static_cast<unsigned>(std::max(0.0, in_run - kMinuteSlack) / 60.0);
            if (h.seen) {
                const Seen &was = h.last;
                // Whatever the load measured meanwhile, by the mapping of the
                // last read (its last seconds before it left), the one before
                // this change or this one: what the board feeds its CTs, for
                // the simulated seconds between the records. Those come from the
                // time stamps within a run; across runs and starts, only the
                // board's clock bounds them (a late read, a starved program
                // catching up). A kill costs at most the minute since the
                // last save and a late save.
                const double va = std::max({h.va, most_va(model, entry), most_va(before, earlier)});
                const double seconds =
                    same_run ? static_cast<double>(static_cast<int64_t>(l.ts - was.ts)) / kTicks + 2.0
                             : clock.seconds_since(h.process, h.floor, read_at);
                const double lost = h.across_kill ? va * 150.0 / 3600.0 : 0.0;
                const double most = va * seconds / 3600.0 + lost + 1e-6;
                for (int e = 0; e < 11; ++e) {
                    if (on(Invariant::registers_by_own_power)) {
                        EXPECT_LE(std::fabs(l.energy[e] - was.energy[e]), most)
                            << "register " << e << " from " << was.energy[e] << " to " << l.energy[e]
                            << " in " << seconds << " simulated s at most, at most " << va << " VA";
                        if (kRising[e]) {
                            EXPECT_GE(l.energy[e], was.energy[e] - lost - 1e-6 * std::fabs(was.energy[e]))
                                << "register " << e << " fell";
                        }
                    }
                }
                const Seen &from = h.run_start;
                // And over the whole run by its time stamps: the slack of a
                // second either end would hide a second counted twice now
                // and then between two reads, not over a run.
                if (on(Invariant::registers_by_own_power) && same_run) {
                    const double run_seconds =
                        static_cast<double>(static_cast<int64_t>(l.ts - from.ts)) / kTicks + 2.0;
                    for (int e = 0; e < 11; ++e) {
                        EXPECT_LE(std::fabs(l.energy[e] - from.energy[e]), va * run_seconds / 3600.0 + 1e-6)
                            << "register " << e << " from " << from.energy[e] << " to " << l.energy[e]
                            << " in the " << run_seconds << " s of the run at most " << va << " VA";
                    }
                }
                // Within one measurement run, over half a minute: a machine
                // too busy for every sample still measures some.
                if (on(Invariant::registers_go_on) && same_run &&
                    l.ts >= from.ts + static_cast<uint64_t>(30 * kTicks) && from.va > 100.0f &&
                    l.va > 100.0f) {
                    EXPECT_GT(l.energy[1], from.energy[1])
                        << "vah stood still for " << static_cast<double>(l.ts - from.ts) / kTicks << " s";
                }
                if (on(Invariant::peak_holds)) {
                    if (!h.across_kill) {
                        EXPECT_GE(l.peak, was.peak) << "the peak fell";
                    } else if (was.peak > 0.0f) {
                        EXPECT_GT(l.peak, 0.0f) << "the peak did not survive the kill";
                    }
                }
            }
            if (on(Invariant::peak_holds)) {
                EXPECT_LE(std::fabs(l.peak), h.most_power * 1.02 + 1.0)
                    << "a peak above any power of the load";
            }
            // The demand: the mean of the window's newest whole minutes of
            // the set, each of them the load's own mean power of that minute
            // or, for minutes before it was last measured throughout, 0 (it
            // was not measured) or its power of then (it was parked with its
            // state). So once it was measured for a whole window of minutes,
            // its demand lies between its lowest and highest power since;
            // before that, it ramps from those minutes. A restart cuts the
            // minute it falls in, so the window's minutes may lie several
            // restarts back. A started program shows 0 until it has measured
            // a whole window; once it showed a demand, it keeps one.
            h.demand_shown = h.demand_shown || l.demand != 0.0f;
            if (on(Invariant::demand_is_own_mean) && h.demand_shown) {
                ++demands;
                const double window = kDemandMinutes;
                const double own = std::min<double>(h.minutes_in_demand, window);
                whole_demands += own == window ? 1 : 0;
                const double lo = (own * h.lowest + (window - own) * std::min(0.0f, h.least)) / window;
                const double hi = (own * h.highest + (window - own) * std::max(0.0f, h.most)) / window;
                const double slack = 0.02 * std::max(std::fabs(lo), std::fabs(hi)) + 5.0;
                std::ostringstream why;
                why << "demand against " << h.minutes_in_demand << " whole minutes of powers " << h.lowest
                    << " .. " << h.highest << " W, " << h.least << " .. " << h.most << " W since the start";
                EXPECT_GE(l.demand, lo - slack) << why.str();
                EXPECT_LE(l.demand, hi + slack) << why.str();
            }
            if (!same_run) {
                h.run_start = l;
            }
            h.last = l;
            h.seen = true;
            h.across_kill = false;
            h.process = process;
            h.floor = floor;
            h.va = std::max(most_va(model, entry), most_va(before, earlier));
            h.stretch = stretch;
        }
        const auto p = now.find(kPulseLoad);
        if (on(Invariant::pulses_follow_register) && p != now.end()) {
            if (!pulse_base_set) {
                // A count read after a view may hold pulses of seconds the
                // view does not show (the program went on while the test
                // read): no record would owe them, and the pulses due later
                // would seem short by them for the whole run. So the base
                // view is read between two counts: the pulses since the one
                // before it are owed by the energy since the view, those
                // since the one after it never exceed that energy.
                const uint64_t before_view = pulses();
                std::map<uint32_t, Seen> base;
                const auto limit = std::chrono::steady_clock::now() + 60s;  // against a hang only
                while (!loads_by_id(node, &base) || base.count(kPulseLoad) == 0) {
                    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the pulse load's record went";
                    std::this_thread::sleep_for(1ms);
                }
                pulse_base_set = true;
                pulses_before_base = before_view;
                pulses_after_base = pulses();
                wh_in_at_base = base.at(kPulseLoad).energy[kWhIn];
            } else {
                const uint64_t n = pulses();
                // The output pulses as the register passes a multiple of the
                // energy per pulse, so between two views it gives the pulses
                // of the energy within one. Its reports follow the record
                // when the program gets to them: late under load, in a burst
                // once a starved program catches up. So the pulses counted
                // now are of energy that a record read after them shows, and
                // a record's pulses come, in time. Pulses of energy from
                // before the first view may still come after it: those of a
                // few seconds of the load's most power.
                const double va =
                    std::max(most_va(model, model.of(kPulseLoad)), most_va(before, before.of(kPulseLoad)));
                const double late = 3.0 * va / 3600.0 / kWhPerPulse;
                const auto due_of = [&](const Seen &l) {
                    return (l.energy[kWhIn] - wh_in_at_base) / kWhPerPulse;
                };
                double given = static_cast<double>(n - pulses_after_base);
                double due = due_of(p->second);
                // Against a program that stopped reporting only.
                const auto limit = std::chrono::steady_clock::now() + 60s;
                std::map<uint32_t, Seen> after;
                while (given > due + 1.0 + late && std::chrono::steady_clock::now() < limit) {
                    if (loads_by_id(node, &after) && after.count(kPulseLoad) != 0) {
                        due = due_of(after.at(kPulseLoad));
                        break;
                    }
                    std::this_thread::sleep_for(1ms);
                }
                EXPECT_LE(given, due + 1.0 + late) << "pulses of load " << kPulseLoad << " against its wh_in";
                const double owed = due_of(p->second) - 1.0 - late;
                given = static_cast<double>(n - pulses_before_base);
                while (given < owed && std::chrono::steady_clock::now() < limit) {
                    std::this_thread::sleep_for(10ms);
                    given = static_cast<double>(pulses() - pulses_before_base);
                }
                EXPECT_GE(given, owed) << "pulses of load " << kPulseLoad << " against its wh_in";
            }
        }
    };

    // Once measurement started more than `starts` times, reads the node
    // until the loads of the model show results (all of them, and no
    // other), then on for `dwell` simulated seconds, checking every read.
    // Bounded only against a program that stopped (see ResultProgress), at
    // any pace of the machine.
    auto run_for = [&](const Model &before, size_t starts, double dwell, const char *when) {
        const std::set<uint32_t> ids = model.measured_ids();
        const auto limit = std::chrono::steady_clock::now() + 300s;
        while (occurrences(slurp(log), kStarted) <= starts) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << when << ": measurement does not start\n"
                                                               << slurp(log);
            std::this_thread::sleep_for(5ms);
        }
        ++stretch;
        std::map<uint32_t, Seen> now;
        uint64_t ready_ts = 0;
        ResultProgress shown;
        for (;;) {
            const std::string stopped = shown.stopped(now, 600.0);
            ASSERT_TRUE(stopped.empty()) << when << ": the loads " << describe(model)
                                         << " do not show results: " << stopped << "\n"
                                         << slurp(log);
            if (loads_by_id(node, &now)) {
                bool ready = now.size() == ids.size();
                for (const auto &[id, l] : now) {
                    ready = ready && ids.count(id);
                }
                if (ready) {
                    ready_ts = now.begin()->second.ts;
                    for (const auto &[id, l] : now) {
                        ready_ts = std::min(ready_ts, l.ts);
                    }
                    measured_offset = newest_measured - static_cast<double>(ready_ts) / kTicks;
                    clock.run_begins(ready_ts);
                    break;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        check(now, before, when);
        if (HasFatalFailure()) {
            return;
        }
        ResultProgress going_on;
        for (;;) {
            const std::string stopped = going_on.stopped(now, dwell + 600.0);
            ASSERT_TRUE(stopped.empty()) << when << ": the run does not go on: " << stopped << "\n"
                                         << slurp(log);
            std::this_thread::sleep_for(20ms);
            if (!loads_by_id(node, &now) || now.empty()) {
                continue;
            }
            check(now, model, when);
            if (HasFatalFailure()) {
                return;
            }
            if (now.begin()->second.ts >= ready_ts + static_cast<uint64_t>(dwell * kTicks)) {
                return;
            }
        }
    };

    // Long enough for a whole window of demand, and the minute around it.
    ASSERT_NO_FATAL_FAILURE(run_for(model, 0, (kDemandMinutes + 1) * 60.0 + 40.0, "first run"));
    for (unsigned step = 0; step < steps; ++step) {
        const EventKind &kind = events[pick(random, events.size())];
        const EventKind *change = &kind;
        while (change->kill) {
            change = &events[pick(random, events.size())];
        }
        // At times the program was kept from the CPU just before a change:
        // its board's clock fell behind and catches up faster than the
        // simulation's pace, and the last record read before the change is
        // the one from before the stop.
        if (!kind.kill && pick(starving, 2) == 0) {
            const double held = std::uniform_real_distribution<double>(0.5, 2.5)(starving);
            std::printf("step %u: the program is kept from the CPU for %.1f s, read at once\n", step, held);
            std::fflush(stdout);
            ASSERT_TRUE(board_clock::stop_for(pid, held));
            std::map<uint32_t, Seen> now;
            while (!loads_by_id(node, &now) || now.empty()) {
                std::this_thread::sleep_for(1ms);
            }
            check(now, model, "a read at once after the program was kept from the CPU");
            if (HasFatalFailure()) {
                return;
            }
        }
        const Model before = model;
        if (!change->apply(model, random)) {
            continue;
        }
        const std::string what = kind.kill ? std::string(kind.name) + ": " + change->name : kind.name;
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        std::printf("step %u: %s: %s\n", step, what.c_str(), describe(model).c_str());
        std::fflush(stdout);
        // A load the mapping drops is checked when it comes back, against
        // what it showed when it left; its demand window starts anew.
        for (auto &[id, h] : history) {
            if (model.of(id) == nullptr) {
                h.first = -1.0;
            }
        }
        const size_t starts = occurrences(slurp(log), kStarted);
        const double dwell = std::uniform_real_distribution<double>(20.0, 100.0)(random);
        if (kind.kill) {
            ASSERT_NO_FATAL_FAILURE(stop(SIGKILL));
            store_mapping();
            for (auto &[id, h] : history) {
                h.across_kill = h.seen;
                h.demand_shown = false;
                h.any_power = false;
                h.first = -1.0;
            }
            pulse_base_set = false;
            start();
            ASSERT_NO_FATAL_FAILURE(run_for(before, starts, dwell, what.c_str()));
        } else {
            store_mapping();
            // At times velsard cannot give the mapping it announced when the
            // program first asks (busy, late): the program goes on by the
            // mapping it had and takes the new one when it asks again.
            if (pick(random, 3) == 0) {
                std::printf("step %u: velsard fails the first fetch of the mapping\n", step);
                std::fflush(stdout);
                control.fail_next("GetMapping");
            }
            clock.asked();
            control.emit("NewMapping");
            ASSERT_NO_FATAL_FAILURE(run_for(before, starts, dwell, what.c_str()));
        }
    }
    ASSERT_NO_FATAL_FAILURE(stop(SIGINT));
    std::printf(
        "%zu reads of the result node checked, %zu with a load's demand, %zu of them over a whole "
        "window of its own minutes\n",
        views, demands, whole_demands);
}

}  // namespace
