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
    // The set's slot 1 holds load 7 (slot 0 load 8), as processing would
    // order them; one closed second with the register at v, after it was at before.
    void second(double before, double v) {
        static avg_buf_t a;
        std::memset(&a, 0, sizeof a);
        a.data.sets_i[1].p.wh_in.value = before;
        agg_pulse_out_seed(&desc, &a);
        a.data.sets_i[1].p.wh_in.value = v;
        agg_pulse_out_step(&desc, &a);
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

// Configurations: a flag cleared switches the output off; a bad one
// changes nothing of what is in force.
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
        {"unknown param", true, true, 20, 1.0, 7, 0, "Pulse out param invalid"},
        {"unknown load", true, true, 19, 1.0, 99, 0, "Faild to find pulse out load"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.f1, c.f2, c.param, c.scaler, 80, c.load);
        EXPECT_EQ(agg_set_pulse_out(), c.result);
        EXPECT_TRUE(meter::host::log_has(LOG_ERR, c.line));
        const agg_pulse_out_settings s = agg_pulse_out_get();
        EXPECT_TRUE(s.enabled);
        EXPECT_EQ(s.load_id, 7);
        EXPECT_DOUBLE_EQ(s.scaler, 0.5);
        EXPECT_EQ(s.param, 19);
    }
    configure(true, false, 19, 0.5, 150, 7);
    EXPECT_EQ(agg_set_pulse_out(), 1);
    EXPECT_FALSE(agg_pulse_out_enabled());
    second(0.0, 5000.0);
    second(0.0, 9000.0);
    EXPECT_TRUE(reports().empty());

    control.fail_next("GetPulseConfiguration");
    EXPECT_EQ(agg_set_pulse_out(), 0);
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

// Property: whatever comes between the seconds (restarts, the same settings
// applied again, the load moved to the other voltage set and back, reports
// refused, the program started anew), the pulses reported are the multiples
// of the energy per pulse that the driving register passed since it was
// first seen. Seed from PULSE_OUT_SEED, printed.
TEST_F(PulseOut, PulsesFollowTheRegisterThroughRandomEvents) {
    const char *env = std::getenv("PULSE_OUT_SEED");
    const unsigned seed =
        env != nullptr ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : std::random_device{}();
    std::printf("PULSE_OUT_SEED=%u\n", seed);
    SCOPED_TRACE("PULSE_OUT_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const double per_pulse = 500.0;
    ASSERT_EQ(agg_set_pulse_out(), 1);
    double v = 1000.0 * std::uniform_int_distribution<int>(0, 5000)(rng);  // Wh
    const double first = v;
    const auto refusals = [] {
        size_t n = 0;
        for (const meter::host::LogLine &l : meter::host::log_lines()) {
            n += l.text.rfind("Failed to generate", 0) == 0 ? 1 : 0;
        }
        return n;
    };
    long given = 0;     // pulses velsard took
    bool owed = false;  // the last report was refused: its pulses are due again
    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
            case 0:  // a measurement restart
                ASSERT_EQ(agg_set_pulse_out(), 1);
                agg_init();
                break;
            case 1:  // the same settings again, another pulse width
                configure(true, true, 19, 0.5, 100 + step, 7);
                ASSERT_EQ(agg_set_pulse_out(), 1);
                break;
            case 2: {  // the load to the other voltage set (its registers follow its id)
                const uint32_t to = 1 - map.sets_i[3].u_set_id;
                map.sets_i[3].u_set_id = to;
                control.store("mapping", mapping_serialize(&map));
                ASSERT_EQ(agg_set_pulse_out(), 1);
                agg_init();
                desc = processing_set_t{&map.sets_u[to], {&map.sets_i[4], &map.sets_i[3]}};
                break;
            }
            case 3:           // the program started anew: nothing held but the registers
                if (!owed) {  // a refused report is lost with the process
                    agg_pulse_out_off();
                    ASSERT_EQ(agg_set_pulse_out(), 1);
                }
                break;
            case 4:
                control.fail_next("UpdatePulseCount");
                break;
            default:
                break;
        }
        const size_t calls = reports().size();
        const size_t refused = refusals();
        const double grown = std::uniform_int_distribution<int>(0, 3)(rng) == 0
                                 ? 0.0
                                 : std::uniform_int_distribution<int>(1, 1300)(rng);
        second(v, v + grown);
        v += grown;
        if (reports().size() > calls) {
            owed = refusals() > refused;
            if (!owed) {
                given += std::strtol(reports().back().c_str() + 4, nullptr, 10);
            }
        }
        if (!owed) {
            const long due = static_cast<long>(std::floor(v / per_pulse) - std::floor(first / per_pulse));
            ASSERT_EQ(given, due) << "register at " << v << " Wh, first seen at " << first << " Wh";
        }
    }
}

}  // namespace
