// The energy pulse output against the velsard stand-in.

#include "nerisko/agg.h"
#include "nerisko/agg_internal.h"
#include "temp_root.h"
#include "test_bus.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using velsard_testing::Control;
using velsard_testing::TestBus;

class PulseOut : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!TestBus::get().velsard_running()) {
            TestBus::get().start_velsard();
        }
    }
    void SetUp() override {
        setlogmask(LOG_UPTO(LOG_DEBUG));
        std::filesystem::create_directories(root.host("/data"));
        ASSERT_EQ(arvent_init(nullptr, nullptr), 1);
        setlogmask(LOG_UPTO(LOG_DEBUG));
        // Load id 7 in mapping entry 3, on voltage set 1.
        std::memset(&map, 0, sizeof map);
        map.sets_u[0].id = 0;
        map.sets_u[0].active = true;
        map.sets_u[1].id = 1;
        map.sets_u[1].active = true;
        map.sets_i[3].id = 7;
        map.sets_i[3].u_set_id = 1;
        map.sets_i[3].active = true;
        map.sets_i[4].id = 8;
        map.sets_i[4].u_set_id = 1;
        map.sets_i[4].active = true;
        control.store("mapping", mapping_serialize(&map));
        configure(true, true, 19, 0.5, 150, 7);
        // The stand-in serves every test of the program: a refusal armed by
        // an earlier one that no report took would refuse this one's first.
        control.clear_faults();
        control.clear_calls();
        agg_forget_failed_saves();
        agg_pulse_out_off();
    }
    void TearDown() override {
        agg_pulse_out_off();
        arvent_cleanup();
    }
    void configure(bool f1, bool f2, int32_t param, double scaler, int32_t width, int32_t load) {
        pulse_config pc{};
        for (pulse_config_entry &e : pc.entries) {
            e.flag_1 = f1;
            e.flag_2 = f2;
            e.param = param;
            e.scaler = scaler;
            e.pulse_width = width;
            e.load_id = load;
        }
        control.store("pulse_config", pulse_config_serialize(&pc));
    }
    // One closed second of desc's set: fill gives the registers of the
    // result before the second (false) and at its end (true).
    template <typename Fill>
    void closed(Fill fill) {
        static avg_buf_t a;
        std::memset(&a, 0, sizeof a);
        fill(a.data, false);
        agg_pulse_out_seed(&desc, &a);
        fill(a.data, true);
        agg_pulse_out_step(&desc, &a);
    }
    // The set's slot 1 holds load 7 (slot 0 load 8), as processing would
    // order them; one closed second with load 7's wh_in at v, after it was at before.
    void second(double before, double v) {
        closed([&](data_set_t &d, bool end) { d.sets_i[1].p.wh_in.value = end ? v : before; });
    }
    // The pulses reported so far.
    long pulses() {
        long n = 0;
        for (const std::string &r : reports()) {
            n += std::strtol(r.c_str() + 4, nullptr, 10);  // "(2, n)"
        }
        return n;
    }
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        for (const auto &c : control.calls_of("UpdatePulseCount")) {
            out.push_back(velsard_testing::print(c.args.get()));
        }
        return out;
    }

    meter::host::TempRoot root;
    Control control;
    mapping map{};
    processing_set_t desc{&map.sets_u[1], {&map.sets_i[4], &map.sets_i[3]}};
};

TEST_F(PulseOut, CountsPulsesAndCarriesTheRest) {
    ASSERT_EQ(agg_set_pulse_out(), 1);
    EXPECT_EQ(meter::host::pulse_widths(), std::vector<int32_t>{150});
    EXPECT_TRUE(meter::host::log_has("Setting pulse width to: 150"));
    const agg_pulse_out_settings s = agg_pulse_out_get();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.load_id, 7);
    EXPECT_EQ(s.u_set_id, 1u);

    second(1000.0, 2700.0);  // baseline 1000, then +1700 Wh at 0.5 kWh per pulse
    EXPECT_EQ(reports(), std::vector<std::string>{"(2, 3)"});
    bool seeded = false;
    EXPECT_DOUBLE_EQ(agg_pulse_out_baseline(&seeded), 2500.0);
    EXPECT_TRUE(seeded);
    second(2700.0, 2999.0);  // 499 Wh owed: not a pulse yet
    EXPECT_EQ(reports().size(), 1u);
    second(2999.0, 2000.0);  // below the baseline: nothing
    EXPECT_EQ(reports().size(), 1u);
    second(2000.0, 3000.0);
    EXPECT_EQ(reports().back(), "(2, 1)");

    // The other voltage set's seconds do not count.
    processing_set_t other{&map.sets_u[0], {&map.sets_i[3]}};
    static avg_buf_t a;
    a.data.sets_i[0].p.wh_in.value = 90000.0;
    agg_pulse_out_step(&other, &a);
    EXPECT_EQ(reports().size(), 2u);
}

// A refused report leaves the pulses due: the next second reports them again.
TEST_F(PulseOut, RefusedReportIsDueAgain) {
    ASSERT_EQ(agg_set_pulse_out(), 1);
    second(0.0, 0.0);
    control.fail_next("UpdatePulseCount");
    second(0.0, 1100.0);
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "Failed to generate 2 pulses"));
    EXPECT_DOUBLE_EQ(agg_pulse_out_baseline(nullptr), 0.0);
    second(1100.0, 1100.0);
    EXPECT_EQ(reports(), (std::vector<std::string>{"(2, 2)", "(2, 2)"}));
    EXPECT_DOUBLE_EQ(agg_pulse_out_baseline(nullptr), 1000.0);
}

// Configurations: a flag cleared switches the output off; a bad code or
// energy per pulse for the same load changes nothing of what is in force,
// and the pulse width is not sent.
TEST_F(PulseOut, Configurations) {
    ASSERT_EQ(agg_set_pulse_out(), 1);
    struct Case {
        const char *name;
        bool f1, f2;
        int32_t param;
        double scaler;
        int32_t load;
        int result;
        const char *line;
    } const cases[] = {
        {"scaler 0", true, true, 19, 0.0, 7, 0, "Pulse out scaler invalid"},
        {"scaler negative", true, true, 19, -1.0, 7, 0, "Pulse out scaler invalid"},
        {"scaler infinite", true, true, 19, HUGE_VAL, 7, 0, "Pulse out scaler invalid"},
        {"unknown param", true, true, 20, 1.0, 7, 0, "Pulse out param invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.f1, c.f2, c.param, c.scaler, 80, c.load);
        EXPECT_EQ(agg_set_pulse_out(), c.result);
        EXPECT_TRUE(meter::host::log_has(LOG_ERR, c.line));
        const agg_pulse_out_settings s = agg_pulse_out_get();
        EXPECT_TRUE(s.enabled);
        EXPECT_EQ(s.load_id, 7);
        EXPECT_EQ(s.u_set_id, 1u);
        EXPECT_DOUBLE_EQ(s.scaler, 0.5);
        EXPECT_EQ(s.param, 19);
    }
    EXPECT_EQ(meter::host::pulse_widths(), std::vector<int32_t>{150});
    configure(true, false, 19, 0.5, 150, 7);
    EXPECT_EQ(agg_set_pulse_out(), 1);
    EXPECT_FALSE(agg_pulse_out_enabled());
    second(0.0, 5000.0);
    second(0.0, 9000.0);
    EXPECT_TRUE(reports().empty());

    control.fail_next("GetPulseConfiguration");
    EXPECT_EQ(agg_set_pulse_out(), -1);
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "Failed to get pulse config"));
}

// After a restart the baseline comes from the driving load's own restored
// register: no burst of pulses, whatever the other slots hold.
TEST_F(PulseOut, NoBurstAfterARestart) {
    ASSERT_EQ(agg_set_pulse_out(), 1);
    avg_buf_t saved{};
    saved.data.sets_i[1].p.wh_in.value = 123500.0;  // load 7's slot
    ASSERT_TRUE(agg_save_energy(&saved, 0));
    agg_init();
    // The first closed second after the restart: the restored register plus 100 Wh.
    second(123500.0, 123600.0);
    EXPECT_TRUE(reports().empty());
    bool seeded = false;
    EXPECT_DOUBLE_EQ(agg_pulse_out_baseline(&seeded), 123500.0);
    second(123600.0, 124000.0);
    EXPECT_EQ(reports(), std::vector<std::string>{"(2, 1)"});
}

// The baseline is the driving load's own register when a mapping change
// moved the load to another slot than the energy file has it in.
TEST_F(PulseOut, BaselineFollowsTheDrivingLoadToItsNewSlot) {
    ASSERT_EQ(agg_set_pulse_out(), 1);
    agg_init();
    processing_set_t saved_under{&map.sets_u[1], {&map.sets_i[3], &map.sets_i[4]}};  // load 7 first
    agg_energy_follow_loads(1, &saved_under);
    five_cycle_avg_buf[1].data.sets_i[0].p.wh_in.value = 123500.0;  // load 7
    five_cycle_avg_buf[1].data.sets_i[1].p.wh_in.value = 999999.0;  // load 8
    agg_energy_save_soon();
    agg_energy_second_closed(&five_cycle_avg_buf[1], 1);
    agg_forget_failed_saves();
    agg_init();
    agg_energy_follow_loads(1, &desc);  // load 8 first now, load 7 second
    agg_pulse_out_seed(&desc, &five_cycle_avg_buf[1]);
    bool seeded = false;
    EXPECT_DOUBLE_EQ(agg_pulse_out_baseline(&seeded), 123500.0);
    EXPECT_TRUE(seeded);
}

// A driving load switched off in the mapping is reported once while it is
// away, not every second, and again only after it came back and left again.
TEST_F(PulseOut, AMissingLoadIsReportedOncePerAbsence) {
    ASSERT_EQ(agg_set_pulse_out(), 1);
    const char *line = "Invalid load id for pulse out (7)";
    processing_set_t without{&map.sets_u[1], {&map.sets_i[4]}};
    static avg_buf_t a;
    std::memset(&a, 0, sizeof a);
    for (int i = 0; i < 5; ++i) {
        agg_pulse_out_step(&without, &a);
    }
    EXPECT_EQ(meter::host::log_count(line), 1u);
    second(1000.0, 1000.0);
    for (int i = 0; i < 5; ++i) {
        agg_pulse_out_step(&without, &a);
    }
    EXPECT_EQ(meter::host::log_count(line), 2u);
    second(1000.0, 2000.0);  // back: counts on from its own register
    EXPECT_EQ(reports(), std::vector<std::string>{"(2, 2)"});
}

// A measurement restart (mapping or PT ratio change, daisy-chain reset)
// applies the pulse settings again and reloads the registers: the part of a
// pulse owed goes on. Ten restarts, each after 300 Wh at 500 Wh a pulse,
// give the six pulses of the 3000 Wh; a start (nothing held) takes the
// baseline on the register's grid, so it owes what the run before owed.
TEST_F(PulseOut, ThePartOfAPulseOwedSurvivesRestarts) {
    ASSERT_EQ(agg_set_pulse_out(), 1);
    double v = 1300.0;
    second(v, v);
    bool seeded = false;
    EXPECT_DOUBLE_EQ(agg_pulse_out_baseline(&seeded), 1000.0) << "the register's grid";
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(agg_set_pulse_out(), 1);
        agg_init();
        second(v, v + 300.0);
        v += 300.0;
    }
    EXPECT_EQ(pulses(), 6) << "3300 Wh above the grid's 1000 Wh";
    EXPECT_DOUBLE_EQ(agg_pulse_out_baseline(nullptr), 4000.0);

    // Another energy per pulse is another count: taken anew on its own grid.
    configure(true, true, 19, 0.2, 150, 7);
    ASSERT_EQ(agg_set_pulse_out(), 1);
    second(v, v + 100.0);
    EXPECT_DOUBLE_EQ(agg_pulse_out_baseline(nullptr), 4400.0) << "4200 on its grid, and a pulse";
    EXPECT_EQ(pulses(), 6 + 1);
}

// A register below the baseline after a restart began anew (its load's
// registers were not kept): counted from there, not silent until it passes
// the old baseline. Without a restart a fall reports nothing (above).
TEST_F(PulseOut, ARegisterBegunAnewIsCountedFromItsNewValue) {
    ASSERT_EQ(agg_set_pulse_out(), 1);
    second(20000.0, 20000.0);
    agg_init();
    second(100.0, 700.0);
    EXPECT_EQ(reports(), std::vector<std::string>{"(2, 1)"});
    EXPECT_DOUBLE_EQ(agg_pulse_out_baseline(nullptr), 500.0);
}

// A removed load's id given to a new load: the entry switched off earlier in
// the list does not capture the output, the measured one drives it.
TEST_F(PulseOut, TheActiveEntryOfTheIdDrivesTheOutput) {
    map.sets_i[0].id = 7;
    map.sets_i[0].u_set_id = 0;
    map.sets_i[0].active = false;
    control.store("mapping", mapping_serialize(&map));
    ASSERT_EQ(agg_set_pulse_out(), 1);
    EXPECT_EQ(agg_pulse_out_get().u_set_id, 1u);
    second(0.0, 0.0);
    second(0.0, 1000.0);
    EXPECT_EQ(reports(), std::vector<std::string>{"(2, 2)"});
    EXPECT_FALSE(meter::host::log_has("Invalid load id for pulse out (7)"));

    // Only switched-off entries hold it: no load to count.
    map.sets_i[3].active = false;
    control.store("mapping", mapping_serialize(&map));
    EXPECT_EQ(agg_set_pulse_out(), 0);
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "Faild to find pulse out load"));
}

// Settings naming an id that no measured entry holds leave the output
// without a load: no pulses, whatever the load it counted before did, and
// said once, not every second. A mapping that gives the id to an entry
// applies the settings again, and the output counts that load from then on.
TEST_F(PulseOut, AnIdNoEntryHoldsGivesNoPulsesUntilAMappingHoldsIt) {
    ASSERT_EQ(agg_set_pulse_out(), 1);
    second(0.0, 0.0);
    configure(true, true, 19, 0.5, 150, 9);
    EXPECT_EQ(agg_set_pulse_out(), 0);
    EXPECT_EQ(agg_pulse_out_get().load_id, -1);
    double v = 0.0;
    for (int i = 0; i < 20; ++i) {
        second(v, v + 700.0);  // load 7, which the output counted
        v += 700.0;
    }
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(meter::host::log_count("Faild to find pulse out load"), 1u);
    for (const meter::host::LogLine &l : meter::host::log_lines()) {
        EXPECT_NE(l.text.rfind("Invalid load id for pulse out", 0), 0u) << l.text;
    }

    // A new mapping: entry 5 holds id 9 on the same set, measured in slot 2.
    map.sets_i[5].id = 9;
    map.sets_i[5].u_set_id = 1;
    map.sets_i[5].active = true;
    control.store("mapping", mapping_serialize(&map));
    desc.isets[2] = &map.sets_i[5];
    ASSERT_EQ(agg_set_pulse_out(), 1);  // as the measurement restart applies it
    agg_init();
    const auto load9 = [&](double before, double after) {
        closed([&](data_set_t &d, bool end) {
            d.sets_i[1].p.wh_in.value = end ? v + 5000.0 : v;  // load 7: not counted
            d.sets_i[2].p.wh_in.value = end ? after : before;
        });
    };
    load9(1200.0, 1200.0);
    load9(1200.0, 2700.0);  // baseline 1000 on the grid: 1700 Wh are 3 pulses
    EXPECT_EQ(reports(), std::vector<std::string>{"(2, 3)"});
    EXPECT_EQ(agg_pulse_out_get().load_id, 9);

    // An id of -1 is no load, whatever an entry's id reads as in 32 bits.
    map.sets_i[6].id = 0xFFFFFFFFu;
    map.sets_i[6].u_set_id = 1;
    map.sets_i[6].active = true;
    control.store("mapping", mapping_serialize(&map));
    configure(true, true, 19, 0.5, 150, -1);
    EXPECT_EQ(agg_set_pulse_out(), 0);
    EXPECT_EQ(meter::host::log_count("Faild to find pulse out load"), 2u);
    EXPECT_EQ(agg_pulse_out_get().load_id, -1);
}

// A bad code or energy per pulse keeps the earlier ones with the new load:
// the output counts the load it was given, by the register it counted
// before, and says so once.
TEST_F(PulseOut, ABadCodeKeepsTheEarlierCodeWithTheNewLoad) {
    struct Case {
        const char *name;
        int32_t param;
        double scaler;
        const char *line;
    } const cases[] = {
        {"code 20", 20, 0.25, "Pulse out param invalid"},
        {"energy per pulse 0", 19, 0.0, "Pulse out scaler invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        meter::host::log_clear();
        control.clear_calls();
        configure(true, true, 240, 0.5, 150, 7);  // load 7 by vah_in
        ASSERT_EQ(agg_set_pulse_out(), 1);
        configure(true, true, c.param, c.scaler, 90, 8);
        EXPECT_EQ(agg_set_pulse_out(), 0);
        const agg_pulse_out_settings s = agg_pulse_out_get();
        EXPECT_TRUE(s.enabled);
        EXPECT_EQ(s.load_id, 8);
        EXPECT_EQ(s.param, 240);
        EXPECT_DOUBLE_EQ(s.scaler, 0.5);
        // Load 8 (slot 0) takes 1000 VAh and 5000 Wh a second, load 7
        // (slot 1) 3000 VAh: only load 8's VAh count.
        for (int i = 0; i < 5; ++i) {
            closed([&](data_set_t &d, bool end) {
                const double k = i + (end ? 1 : 0);
                d.sets_i[0].p.vah_in.value = 1000.0 * k;
                d.sets_i[0].p.wh_in.value = 5000.0 * k;
                d.sets_i[1].p.vah_in.value = 3000.0 * k;
            });
        }
        EXPECT_EQ(pulses(), 5 * 2);
        EXPECT_EQ(meter::host::log_count(c.line), 1u);
        EXPECT_FALSE(meter::host::log_has("Wrong pulse_out_param"));
        EXPECT_EQ(meter::host::pulse_widths().back(), 150) << "the refused settings' width is not sent";
    }
}

// Property: whatever comes between the seconds (restarts, the same settings
// applied again, the loads moved to the other voltage set and back, reports
// refused, the program started anew, settings naming another load, an id
// that no measured entry holds, a mapping that gives the id to an entry or
// takes it away, a bad code), the pulses reported are the multiples of the
// energy per pulse that the driving register passed since the output first
// saw it, and none while the output has no load. Each configuration that
// cannot be applied whole is said once. Seed from PULSE_OUT_SEED, printed.
TEST_F(PulseOut, PulsesFollowTheRegisterThroughRandomEvents) {
    const char *env = std::getenv("PULSE_OUT_SEED");
    const unsigned seed =
        env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
    std::printf("PULSE_OUT_SEED=%u\n", seed);
    SCOPED_TRACE("PULSE_OUT_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const double per_pulse = 500.0;
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Entry 5 holds id 9, switched on and off by mapping changes; entries
    // 4, 3 and 5 are slots 0, 1 and 2 of the set they are all on.
    map.sets_i[5].id = 9;
    map.sets_i[5].u_set_id = 1;
    control.store("mapping", mapping_serialize(&map));
    const auto describe = [&] {
        desc = processing_set_t{&map.sets_u[map.sets_i[3].u_set_id], {&map.sets_i[4], &map.sets_i[3]}};
        if (map.sets_i[5].active) {
            desc.isets[2] = &map.sets_i[5];
        }
    };
    std::map<int, double> reg;  // wh_in by load id
    for (const int id : {7, 8, 9}) {
        reg[id] = 1000.0 * pick(0, 5000);
    }
    // What the settings stored and in force are, as the output should take them.
    int configured = 7;      // the id the stored settings name
    bool code_valid = true;  // the stored code is a register's
    bool on = true;          // a valid code and energy per pulse are in force
    int driving = 7;         // the load counted, -1 for none
    bool seen = false;       // the driving register was seen since the output took it
    double first = 0.0;      // ... at this value
    long given = 0;          // pulses velsard took since then
    size_t not_found = 0, bad_code = 0;
    const auto count_of = [](const char *prefix) {
        size_t n = 0;
        for (const meter::host::LogLine &l : meter::host::log_lines()) {
            n += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    };
    // Applies the stored settings (program_start: nothing in force before)
    // and checks the result and what was said against the model.
    const auto apply = [&](bool program_start) {
        const bool was_counting = on && driving >= 0;
        const int was = driving;
        if (program_start) {
            agg_pulse_out_off();
            on = false;
        }
        bool held = false;
        for (const mapping_i_set &l : map.sets_i) {
            held = held || (l.active && static_cast<int>(l.id) == configured);
        }
        driving = held ? configured : -1;
        not_found += held ? 0 : 1;
        bad_code += held && !code_valid ? 1 : 0;
        on = on || (held && code_valid);
        if (!(on && driving >= 0 && was_counting && driving == was)) {
            seen = false;
            given = 0;
        }
        EXPECT_EQ(agg_set_pulse_out(), held && code_valid ? 1 : 0);
        EXPECT_EQ(meter::host::log_count("Faild to find pulse out load"), not_found);
        EXPECT_EQ(meter::host::log_count("Pulse out param invalid"), bad_code);
    };
    apply(false);
    bool owed = false;  // the last report was refused: its pulses are due again
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        switch (pick(0, 13)) {
            case 0:  // a measurement restart
                apply(false);
                agg_init();
                break;
            case 1:  // the same settings again, another pulse width
                configure(true, true, code_valid ? 19 : 20, 0.5, 100 + step, configured);
                apply(false);
                break;
            case 2: {  // the loads to the other voltage set (their registers follow their ids)
                const uint32_t to = 1 - map.sets_i[3].u_set_id;
                for (const int e : {3, 4, 5}) {
                    map.sets_i[e].u_set_id = to;
                }
                control.store("mapping", mapping_serialize(&map));
                apply(false);
                agg_init();
                describe();
                break;
            }
            case 3:           // the program started anew: nothing held but the registers
                if (!owed) {  // a refused report is lost with the process
                    apply(true);
                }
                break;
            case 4:
                control.fail_next("UpdatePulseCount");
                break;
            case 5:  // settings naming a load, which may be held by no entry
                if (!owed) {
                    configured = pick(7, 9);
                    code_valid = true;
                    configure(true, true, 19, 0.5, 150, configured);
                    apply(false);
                }
                break;
            case 6:  // a new mapping gives id 9 to entry 5, or takes it away
                if (!owed) {
                    map.sets_i[5].active = !map.sets_i[5].active;
                    control.store("mapping", mapping_serialize(&map));
                    apply(false);
                    agg_init();
                    describe();
                }
                break;
            case 7:  // a bad code, maybe with another load
                if (!owed) {
                    configured = pick(7, 9);
                    code_valid = false;
                    configure(true, true, 20, 0.5, 150, configured);
                    apply(false);
                }
                break;
            default:
                break;
        }
        const size_t calls = reports().size();
        const size_t refused = count_of("Failed to generate");
        std::map<int, double> before = reg;
        for (auto &[id, r] : reg) {
            r += pick(0, 3) == 0 ? 0.0 : pick(1, 1300);
        }
        closed([&](data_set_t &d, bool end) {
            for (uint32_t k = 0; k < 3 && desc.isets[k] != nullptr; ++k) {
                const int id = static_cast<int>(desc.isets[k]->id);
                d.sets_i[k].p.wh_in.value = end ? reg[id] : before[id];
            }
        });
        const bool counting = on && driving >= 0;
        if (counting && !seen) {
            seen = true;
            first = before[driving];
        }
        if (!counting) {
            ASSERT_EQ(reports().size(), calls) << "pulses without a load";
            continue;
        }
        if (reports().size() > calls) {
            owed = count_of("Failed to generate") > refused;
            if (!owed) {
                given += std::strtol(reports().back().c_str() + 4, nullptr, 10);
            }
        }
        if (!owed) {
            const long due =
                static_cast<long>(std::floor(reg[driving] / per_pulse) - std::floor(first / per_pulse));
            ASSERT_EQ(given, due) << "load " << driving << " at " << reg[driving] << " Wh, first seen at "
                                  << first << " Wh";
        }
    }
    EXPECT_EQ(count_of("Invalid load id for pulse out"), 0u);
    EXPECT_EQ(count_of("Wrong pulse_out_param"), 0u);
}

}  // namespace
