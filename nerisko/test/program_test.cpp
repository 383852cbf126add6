// The program's start-up, restarts and signal handling in-process, on the
// simulated board in real time, against the velsard stand-in on a private bus.

#include "nerisko/agg.h"
#include "nerisko/agg_internal.h"
#include "nerisko/alarm.h"
#include "nerisko/cal.h"
#include "nerisko/dev.h"
#include "nerisko/pulse.h"
#include "nerisko/stats.h"
#include "nerisko/event.h"
#include "nerisko/frontend.h"
#include "nerisko/processing.h"
#include "nerisko/program.h"
#include "nerisko/watchdog.h"
#include "meter/sysio.h"
#include "prusim/prusim.h"
#include "ex_port.h"
#include "temp_root.h"
#include "test_bus.h"
#include "test_seed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using velsard_testing::Control;
using velsard_testing::TestBus;
using namespace std::chrono_literals;

std::atomic<int> one_second_results{0};
void count_result(event_data_t *) { ++one_second_results; }

// The limit only keeps a broken program from hanging the run: on a machine
// busy with parallel builds, or under an emulator, eight restarts take far
// longer than alone.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 300s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class Program : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!TestBus::get().velsard_running()) {
            TestBus::get().start_velsard();
        }
    }
    void SetUp() override {
        if (!TestBus::get().velsard_running()) {
            TestBus::get().start_velsard();
        }
        control.clear_calls();
        setlogmask(LOG_UPTO(LOG_DEBUG));
        ASSERT_TRUE(sys_platform_start());
        one_second_results = 0;
        agg_set_pf_sign_value(0);
        pulse_period_ms = 20;
    }
    void TearDown() override {
        if (started) {
            main_cleanup();
        }
        // The stand-in serves the whole process: what a test stored goes
        // back to what the test found.
        control.store("num_channels", g_variant_new_uint32(48));
        control.store("pulse_config", g_variant_ref(default_pulse_config.get()));
        control.store("mapping", g_variant_ref(default_mapping.get()));
        control.store("device_config", g_variant_ref(default_device_config.get()));
        pulse_period_ms = 1000;
    }
    // The simulated front end of this many CT channels, then start-up.
    int start(uint32_t channels, bool chan_given = false, uint32_t channel = 0) {
        control.store("num_channels", g_variant_new_uint32(channels));
        prusim::Config c = prusim::configuration();
        c.num_adcs = channels == 3 ? 1 : channels == 12 ? 3 : 9;
        prusim::configure(c);
        event_register(count_result, EVENT_ONE_SECOND);
        const int status = main_init(false, 0, 1538500, channel, false, chan_given);
        started = status == 0;
        if (!started) {
            event_cleanup();  // the counter's registration, when start-up ended without clean-up
        }
        return status;
    }
    bool results_flow(int more = 2) {
        const int now = one_second_results.load();
        return wait_until([&] { return one_second_results.load() >= now + more; });
    }

    std::vector<std::string> reports_of(int channel) {
        std::vector<std::string> out;
        for (const auto &c : control.calls_of("UpdatePulseCount")) {
            const std::string text = velsard_testing::print(c.args.get());
            if (text.rfind("(" + std::to_string(channel) + ",", 0) == 0) {
                out.push_back(text);
            }
        }
        return out;
    }

    // velsard's mapping from now on: the one it gives, with voltage set 1
    // and the loads on it switched off.
    void store_mapping_without_set_1() {
        mapping m{};
        ASSERT_EQ(arvent_get(&m), 1);
        m.sets_u[1].active = false;
        for (mapping_i_set &l : m.sets_i) {
            l.active = l.active && l.u_set_id == 0;
        }
        control.store("mapping", mapping_serialize(&m));
    }

    meter::host::TempRoot root;
    ex_testing::PtyPort ex_port{root.path()};  // the EX station's port
    Control control;
    velsard_testing::Variant default_pulse_config{control.fetch("pulse_config")};
    velsard_testing::Variant default_mapping{control.fetch("mapping")};
    velsard_testing::Variant default_device_config{control.fetch("device_config")};
    bool started = false;
};

struct StartCase {
    const char *name;
    uint32_t channels;
    bool chan_given;
    uint32_t channel;
    int status;
    const char *line;  // logged at error level; nullptr for none
};

const StartCase kStartCases[] = {
    {"no_front_end", 0, false, 0, 1, "Failed to detect frontend"},
    {"three", 3, false, 0, 0, nullptr},
    {"six", 6, false, 0, 1, "Failed to detect frontend"},
    {"twelve", 12, false, 0, 0, nullptr},
    {"twentyfour", 24, false, 0, 1, "Failed to detect frontend"},
    {"fortyeight", 48, false, 0, 0, nullptr},
    {"chan_without_channel", 48, true, 0, 1,
     "Requested channel 0 is a voltage channel. Please select a current channel (6 or higer)"},
    {"chan_6_of_three", 3, true, 6, 0, nullptr},
    {"chan_9_of_three", 3, true, 9, 1, "Requested channel 9 is out of range"},
    {"chan_53_of_fortyeight", 48, true, 53, 0, nullptr},
    {"chan_54_of_fortyeight", 48, true, 54, 1, "Requested channel 54 is out of range"},
};

class StartUp : public Program, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUp, FrontEndsAndChannels) {
    const StartCase &c = GetParam();
    EXPECT_EQ(start(c.channels, c.chan_given, c.channel), c.status);
    if (c.line != nullptr) {
        EXPECT_TRUE(meter::host::log_has(LOG_ERR, c.line));
    }
    if (c.status == 0) {
        EXPECT_TRUE(meter::host::log_has("Initialization completed"));
        EXPECT_EQ(num_buf, c.channels == 3 ? 9u : c.channels == 12 ? 18u : 54u);
        EXPECT_TRUE(results_flow()) << "measuring";
    } else {
        EXPECT_FALSE(meter::host::log_has("Initialization completed"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StartUp, ::testing::ValuesIn(kStartCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Program, VelsardMissing) {
    control.release_name();
    EXPECT_EQ(main_init(false, 0, 1538500, 0, false, false), 1);
    control.take_name();
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "failed to get number of channels from IPC"));
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "Failed to detect frontend"));
}

TEST_F(Program, ChanWithoutChannelSelectsChannelZero) {
    struct Case {
        std::vector<const char *> argv;
        bool chan_given;
        uint32_t channel;
        bool five_cycle;
        uint32_t frequency;
    } const cases[] = {
        {{"nerisko"}, false, 0, false, 1538500},
        {{"nerisko", "--chan"}, true, 0, false, 1538500},
        {{"nerisko", "-c12", "-q"}, true, 12, true, 1538500},
        {{"nerisko", "--chan=7", "--five_cycle", "--frequency=3077000"}, true, 7, true, 3077000},
        {{"nerisko", "-f"}, false, 0, false, 1538500},
        {{"nerisko", "-c", "6"}, true, 0, false, 1538500},  // an optional argument must be attached
    };
    for (const Case &c : cases) {
        arguments a;
        std::vector<char *> argv;
        for (const char *s : c.argv) {
            argv.push_back(const_cast<char *>(s));
        }
        ASSERT_EQ(parse_arguments(static_cast<int>(argv.size()), argv.data(), &a), 0);
        EXPECT_EQ(a.chan_given, c.chan_given) << c.argv.size();
        EXPECT_EQ(a.channel, c.channel) << c.argv.size();
        EXPECT_EQ(a.five_cycle, c.five_cycle) << c.argv.size();
        EXPECT_EQ(a.frequency, c.frequency) << c.argv.size();
    }
}

// Each wake that reads a raised data-ready byte restarts the chain once and
// reports it to velsard; a wake without it does nothing.
TEST_F(Program, DataReadyFaultRestartsOncePerWake) {
    ASSERT_EQ(start(48), 0);
    ASSERT_TRUE(results_flow(1));
    for (uint32_t n = 1; n <= 3; ++n) {
        meter::host::drdy_raise(1);
        main_watch_drdy();
        EXPECT_EQ(main_restart_count(), n);
        EXPECT_EQ(meter::host::drdy_value(), 0) << "reset by the restart";
        EXPECT_EQ(meter::host::log_count("Resetting daisychain"), n);
    }
    main_watch_drdy();
    EXPECT_EQ(main_restart_count(), 3u);
    const auto errors = control.calls_of("CreateError");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(velsard_testing::print(errors[0].args.get()), "(uint32 0, 'Resetting daisy chain')");
    EXPECT_TRUE(results_flow()) << "measuring again";
}

// A restart at a moment when velsard cannot give the mapping (busy, late,
// restarting) goes on measuring by the mapping in force: the loads' energy
// must not stop counting until some later change happens to come.
TEST_F(Program, AMappingVelsardCannotGiveLeavesTheMappingInForce) {
    ASSERT_EQ(start(48), 0);
    ASSERT_TRUE(results_flow(1));
    ASSERT_TRUE(processing_channel_used(17));

    // A data-ready fault: the chain restarts, on the mapping it had.
    control.fail_next("GetMapping");
    meter::host::drdy_raise(1);
    main_watch_drdy();
    ASSERT_EQ(main_restart_count(), 1u);
    EXPECT_NE(processing_get_set(1)->uset, nullptr);
    EXPECT_TRUE(processing_channel_used(17));
    EXPECT_TRUE(results_flow());

    // A new mapping (set 1 off) that velsard fails to give when asked.
    ASSERT_NO_FATAL_FAILURE(store_mapping_without_set_1());
    const size_t asked = control.calls_of("GetMapping").size();
    control.fail_next("GetMapping");
    control.emit("NewMapping");
    ASSERT_TRUE(wait_until([&] { return control.calls_of("GetMapping").size() > asked; }));
    // The signal's handler has run once the chain lock is free again.
    ASSERT_TRUE(main_chain_locked([](void *) { return true; }, nullptr));
    EXPECT_NE(processing_get_set(1)->uset, nullptr) << "the mapping in force";
    EXPECT_TRUE(processing_channel_used(17));
    EXPECT_TRUE(results_flow());
    EXPECT_EQ(main_restart_count(), 1u) << "nothing to restart for";

    // The main loop asks again; while velsard still fails, nothing changes.
    control.fail_next("GetMapping");
    const size_t again = control.calls_of("GetMapping").size();
    ASSERT_TRUE(wait_until([&] {
        main_ask_owed_mapping();
        return control.calls_of("GetMapping").size() > again;
    }));
    EXPECT_EQ(main_restart_count(), 1u);
    EXPECT_NE(processing_get_set(1)->uset, nullptr);
    // Then it answers: the new mapping is measured, once.
    ASSERT_TRUE(wait_until([] { return main_ask_owed_mapping(); }));
    EXPECT_EQ(main_restart_count(), 2u);
    EXPECT_EQ(processing_get_set(1)->uset, nullptr);
    EXPECT_TRUE(processing_channel_used(11));
    EXPECT_TRUE(results_flow());
    const size_t settled = control.calls_of("GetMapping").size();
    for (int n = 0; n < 3; ++n) {
        EXPECT_FALSE(main_ask_owed_mapping());
    }
    EXPECT_EQ(control.calls_of("GetMapping").size(), settled) << "nothing owed any more";

    // A mapping owed, then given by a later signal: nothing is owed after it.
    control.fail_next("GetMapping");
    control.emit("NewMapping");
    control.emit("NewMapping");
    ASSERT_TRUE(wait_until([&] { return main_restart_count() == 3; }));
    ASSERT_TRUE(main_chain_locked([](void *) { return true; }, nullptr));
    const size_t given = control.calls_of("GetMapping").size();
    for (int n = 0; n < 3; ++n) {
        EXPECT_FALSE(main_ask_owed_mapping());
    }
    EXPECT_EQ(control.calls_of("GetMapping").size(), given);
}

// A read of the node that gives no byte must not repeat the last fault.
TEST_F(Program, ReadWithoutAByteIsNoFault) {
    ASSERT_EQ(start(48), 0);
    meter::host::drdy_raise(1);
    main_watch_drdy();
    ASSERT_EQ(main_restart_count(), 1u);
    root.put("/data/empty", "");
    const int saved = drdy_fd;
    drdy_fd = sys_open("/data/empty", O_RDWR);
    ASSERT_GE(drdy_fd, 0);
    for (int n = 0; n < 3; ++n) {
        main_watch_drdy();
    }
    sys_close(drdy_fd);
    drdy_fd = saved;
    EXPECT_EQ(main_restart_count(), 1u);
}

// A new mapping from velsard restarts the chain with it; the other kinds of
// change restart nothing.
TEST_F(Program, ConfigurationChanges) {
    ASSERT_EQ(start(48), 0);
    ASSERT_TRUE(results_flow(1));
    ASSERT_NE(processing_get_set(1)->uset, nullptr);
    ASSERT_TRUE(processing_channel_used(17));

    for (const char *signal : {"NewModbusConfig", "NewBacnetConfig", "NewTestConfig", "NewEthernetConfig",
                               "RequestSetLed", "NewPulseConfig", "RequestPeakDemandReset", "NewAlarmState",
                               "FactoryReset", "NewIpAddress"}) {
        control.emit(signal);
    }
    // Signals arrive in order: once the device setting is in force, all the others were handled.
    control.store("device_config", g_variant_new("(uuuuuuuuuuuuuuu)", 0u, 1u, 0u, 15u, 0u, 1u, 0u, 0u, 0u, 0u, 0u,
                                                  0u, 0u, 0u, 0u));
    control.emit("NewDeviceConfig");
    ASSERT_TRUE(wait_until([] { return agg_get_pf_sign() == 1; }));
    EXPECT_EQ(main_restart_count(), 0u);
    EXPECT_NE(processing_get_set(1)->uset, nullptr);

    ASSERT_NO_FATAL_FAILURE(store_mapping_without_set_1());
    control.emit("NewMapping");
    ASSERT_TRUE(wait_until([] { return main_restart_count() == 1; }));
    EXPECT_EQ(processing_get_set(1)->uset, nullptr);
    EXPECT_FALSE(processing_channel_used(17));
    EXPECT_TRUE(processing_channel_used(11));
    EXPECT_TRUE(results_flow());
}

// Restarts asked for by the IPC thread and the main thread at once run one
// after the other, and the chain measures afterwards.
TEST_F(Program, RestartsFromBothThreadsAreSerialised) {
    ASSERT_EQ(start(48), 0);
    std::thread ipc([this] {
        for (int n = 0; n < 4; ++n) {
            control.emit("NewMapping");
        }
    });
    // A restart on the IPC thread resets the data-ready node: a raise it
    // clears before the main thread reads it asks for no restart, and is
    // raised again.
    while (meter::host::log_count("Resetting daisychain") < 4) {
        meter::host::drdy_raise(1);
        main_watch_drdy();
    }
    ipc.join();
    ASSERT_TRUE(wait_until([] { return main_restart_count() == 8; }, 900s));
    EXPECT_FALSE(meter::host::log_has("Processing is already running"));
    EXPECT_TRUE(results_flow());
}

// A new mapping that arrives while start-up is still under way is not lost
// and does not touch a chain that is not started yet: the chain starts with
// the newest mapping.
TEST_F(Program, NewMappingDuringStartUp) {
    std::thread ipc([&] {
        // One signal once start-up has its mapping, one while the chain is
        // being set up, before it starts.
        const auto wait_log = [](const char *line) { wait_until([&] { return meter::host::log_has(line); }); };
        wait_log("Setting power factor sign to 0");
        mapping m{};
        arvent_get(&m);
        m.sets_u[1].active = false;
        for (mapping_i_set &l : m.sets_i) {
            l.active = l.active && l.u_set_id == 0;
        }
        control.store("mapping", mapping_serialize(&m));
        control.emit("NewMapping");
        wait_log("Initialize circular buffers");
        control.emit("NewMapping");
    });
    const int status = start(48);
    ipc.join();
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(wait_until([] { return processing_get_set(1)->uset == nullptr; })) << "the newest mapping";
    EXPECT_FALSE(meter::host::log_has("Processing is not initialised"));
    EXPECT_FALSE(meter::host::log_has("Processing is already running"));
    EXPECT_TRUE(results_flow());
}

// The handler only records the signal: measurement goes on until the main
// thread acts on it.
TEST_F(Program, SignalHandlerOnlyRecords) {
    ASSERT_EQ(start(48), 0);
    handle_signal(SIGINT);
    EXPECT_EQ(running, 0);
    EXPECT_FALSE(meter::host::log_has("Received SIGINT. stopping now"));
    EXPECT_TRUE(results_flow(1)) << "the chain is still running";
    main_handle_signals();
    EXPECT_TRUE(meter::host::log_has("Signal received: 2."));
    EXPECT_TRUE(meter::host::log_has("Received SIGINT. stopping now"));
    handle_signal(SIGHUP);
    main_handle_signals();
    EXPECT_TRUE(meter::host::log_has("Received SIGHUP. restarting serial connection"));
}

// The pulse-input thread takes the counters as they stand as its baseline
// (a program restart does not clear them), then reports each increase once,
// also across a wrap of the counter; still counters cause no call, and a
// refused report is made again.
TEST_F(Program, PulseInputs) {
    ASSERT_EQ(start(48), 0);
    ASSERT_TRUE(wait_until([] { return pulse_passes() >= 1; }));
    const uint32_t base0 = prusim::pulse_count(0);
    prusim::add_pulses(0, 4294967290u - base0);
    prusim::add_pulses(1, 3);
    ASSERT_TRUE(wait_until([] { return pulse_last_reported(0) == 4294967290u; }));
    ASSERT_TRUE(wait_until([] { return pulse_last_reported(1) == prusim::pulse_count(1); }));
    control.clear_calls();
    prusim::add_pulses(0, 11);
    ASSERT_TRUE(wait_until([&] { return !reports_of(0).empty(); }));
    EXPECT_EQ(reports_of(0), std::vector<std::string>{"(0, 11)"});
    EXPECT_EQ(prusim::pulse_count(0), 5u);

    const uint64_t passes = pulse_passes();
    ASSERT_TRUE(wait_until([&] { return pulse_passes() >= passes + 3; }));
    EXPECT_EQ(control.calls_of("UpdatePulseCount").size(), 1u) << "still counters: no call";

    control.fail_next("UpdatePulseCount");
    prusim::add_pulses(1, 4);
    ASSERT_TRUE(wait_until([&] { return reports_of(1).size() >= 2; }));
    EXPECT_EQ(reports_of(1), (std::vector<std::string>{"(1, 4)", "(1, 4)"})) << "refused, then reported again";
    EXPECT_TRUE(alarm_set(1));
    EXPECT_TRUE(alarm_set(0));
    EXPECT_EQ(meter::host::alarm_out_bytes(), (std::vector<uint8_t>{1, 0}));
}

// Pulses arrive at hundreds a second while the meter is kept from the CPU in
// random spells: the host starved (the counter words stand still while the
// pulses go on arriving), the pulse thread's passes late by up to half a
// second, the PRU threads late by some halves, bursts of pulses between two
// passes. Once the pulses are held still, velsard has been given every pulse
// the words counted since the thread's baseline, none twice, and the words
// every pulse that arrived.
TEST_F(Program, PulseInputsLoseNoPulseWhenTheMeterIsStarved) {
    const unsigned seed = meter::host::testSeed("NERISKO_PULSE_STARVE_SEED");
    std::mt19937 rng(seed);
    prusim::Config c = prusim::configuration();
    c.pulse_rate_hz = {173.0, 41.5};
    ASSERT_EQ(prusim::configure(c), 0);
    auto velsard_count = [&](int k) {
        const velsard_testing::Variant counts = control.fetch("pulse_counts");
        guint32 extra = 0;
        gint32 count = 0;
        g_variant_get_child(counts.get(), static_cast<gsize>(k), "(ui)", &extra, &count);
        return static_cast<uint32_t>(count);
    };
    const uint32_t reported0[] = {velsard_count(0), velsard_count(1)};
    prusim::starve(true);  // the words stand still under the thread's baseline
    const uint32_t word0[] = {prusim::pulse_count(0), prusim::pulse_count(1)};
    ASSERT_EQ(start(48), 0);
    ASSERT_TRUE(wait_until([] { return pulse_passes() >= 1; }));
    ASSERT_EQ(pulse_last_reported(0), word0[0]);
    ASSERT_EQ(pulse_last_reported(1), word0[1]);
    prusim::starve(false);
    for (int spell = 0; spell < 24; ++spell) {
        switch (rng() % 4) {
        case 0:
            prusim::starve(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
            prusim::starve(false);
            break;
        case 1: pulse_period_ms = static_cast<int>(5 + rng() % 500); break;
        case 2: prusim::hold_consumer(0, 1 + rng() % 4, rng() % 2 == 0); break;
        default: prusim::add_pulses(rng() % 2, rng() % 5000); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    }
    pulse_period_ms = 20;
    prusim::starve(true);  // no more pulses reach the words
    const uint32_t word1[] = {prusim::pulse_count(0), prusim::pulse_count(1)};
    ASSERT_TRUE(wait_until([&] { return pulse_last_reported(0) == word1[0] && pulse_last_reported(1) == word1[1]; }));
    prusim::starve(false);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(velsard_count(k) - reported0[k], word1[k] - word0[k]) << "velsard was not given what the word counted";
        EXPECT_GT(word1[k] - word0[k], 0u);
    }
    prusim::clear_faults();
    main_cleanup();
    started = false;
    c.pulse_rate_hz = {};
    ASSERT_EQ(prusim::configure(c), 0);  // the pulses stop, counted until now
    for (unsigned k = 0; k < 2; ++k) {
        EXPECT_EQ(prusim::pulse_count(k), static_cast<uint32_t>(prusim::pulses_sent(k))) << k;
    }
}

// A pulse-output configuration that cannot run switches the output off and
// the meter measures on; the configuration handler applies a new one, and
// the device-configuration and peak-reset kinds reach the demand.
TEST_F(Program, OutputConfigurationAtStartAndChanges) {
    pulse_config pc{};
    pc.entries[2].flag_1 = true;
    pc.entries[2].flag_2 = true;
    pc.entries[2].param = 19;
    pc.entries[2].scaler = 0.0;  // no pulse can be that small
    pc.entries[2].load_id = 1;
    control.store("pulse_config", pulse_config_serialize(&pc));
    ASSERT_EQ(start(48), 0);
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "Pulse out scaler invalid"));
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "Pulse output switched off"));
    EXPECT_FALSE(agg_pulse_out_enabled());
    EXPECT_TRUE(results_flow());

    pc.entries[2].scaler = 0.001;
    pc.entries[2].pulse_width = 120;
    control.store("pulse_config", pulse_config_serialize(&pc));
    control.emit("NewPulseConfig");
    ASSERT_TRUE(wait_until([] { return agg_pulse_out_enabled(); }));
    EXPECT_EQ(meter::host::pulse_widths().back(), 120);
    // Load 1 draws some 9 kW: a 1 Wh pulse is due every second or so.
    ASSERT_TRUE(wait_until([&] { return !reports_of(2).empty(); }));

    control.store("device_config", g_variant_new("(uuuuuuuuuuuuuuu)", 0u, 0u, 0u, 3u, 0u, 5u, 0u, 0u, 0u, 0u, 0u,
                                                  0u, 0u, 0u, 0u));
    control.emit("NewDeviceConfig");
    ASSERT_TRUE(wait_until([] { return stats_get_window() == 3 && stats_get_billing_day() == 5; }));
    control.emit("RequestPeakDemandReset");
    ASSERT_TRUE(wait_until([] { return meter::host::log_has("Resetting peak demand"); }));
}

// A new device configuration (billing day, demand window, power factor
// sign) that velsard fails to give when asked is asked for again: a change
// of the billing instants is not lost until the next change.
TEST_F(Program, ADeviceConfigurationVelsardCannotGiveIsAskedForAgain) {
    ASSERT_EQ(start(48), 0);
    ASSERT_EQ(agg_get_pf_sign(), 0u);
    control.store("device_config", g_variant_new("(uuuuuuuuuuuuuuu)", 0u, 1u, 0u, 15u, 0u, 5u, 0u, 0u, 0u, 0u, 0u,
                                                  0u, 0u, 0u, 0u));
    const size_t asked = control.calls_of("GetDeviceConfig").size();
    control.fail_next("GetDeviceConfig");
    control.emit("NewDeviceConfig");
    ASSERT_TRUE(wait_until([&] { return control.calls_of("GetDeviceConfig").size() >= asked + 2; }));
    ASSERT_TRUE(wait_until([] {
        main_watch_drdy();
        main_ask_owed_device_config();
        return agg_get_pf_sign() == 1 && stats_get_billing_day() == 5;
    }, 30s)) << "the main loop's wakes for 30 s";
    const size_t settled = control.calls_of("GetDeviceConfig").size();
    for (int n = 0; n < 3; ++n) {
        EXPECT_FALSE(main_ask_owed_device_config());
    }
    EXPECT_EQ(control.calls_of("GetDeviceConfig").size(), settled) << "nothing owed any more";
}

// A device configuration announced while the start-up's own request for it
// is still under way (velsard slow to answer) stays in force: that older
// answer does not undo it.
TEST_F(Program, ADeviceConfigurationAnnouncedDuringTheStartUpsRequestStays) {
    control.delay_next("GetDeviceConfig", 2000);
    std::thread announcer([this] {
        wait_until([&] { return !control.calls_of("GetDeviceConfig").empty(); }, 60s);
        control.store("device_config", g_variant_new("(uuuuuuuuuuuuuuu)", 0u, 1u, 0u, 15u, 0u, 5u, 0u, 0u, 0u, 0u,
                                                      0u, 0u, 0u, 0u, 0u));
        control.emit("NewDeviceConfig");
    });
    const int status = start(48);
    announcer.join();
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(wait_until([] { return agg_get_pf_sign() == 1 && stats_get_billing_day() == 5; }, 30s))
        << "power factor sign " << agg_get_pf_sign() << ", billing day " << stats_get_billing_day();
}

// A pulse configuration that velsard fails to give at start-up is asked for
// again: the output does not stay off until some change happens to come.
TEST_F(Program, APulseConfigurationVelsardCannotGiveIsAskedForAgain) {
    pulse_config pc{};
    pc.entries[2].flag_1 = true;
    pc.entries[2].flag_2 = true;
    pc.entries[2].param = 19;
    pc.entries[2].scaler = 0.001;
    pc.entries[2].pulse_width = 50;
    pc.entries[2].load_id = 1;
    control.store("pulse_config", pulse_config_serialize(&pc));
    control.fail_next("GetPulseConfiguration");
    ASSERT_EQ(start(48), 0);
    EXPECT_FALSE(agg_pulse_out_enabled());
    EXPECT_FALSE(meter::host::log_has(LOG_ERR, "Pulse output switched off")) << "only not had yet";
    ASSERT_TRUE(wait_until([] {
        main_watch_drdy();
        main_ask_owed_pulse_output();
        return agg_pulse_out_enabled();
    }));
    // Load 1 draws some 9 kW: a 1 Wh pulse is due every second or so.
    ASSERT_TRUE(wait_until([&] { return !reports_of(2).empty(); }));

    // A change whose configuration cannot be had keeps the settings in force,
    // and is asked for again.
    pc.entries[2].pulse_width = 120;
    control.store("pulse_config", pulse_config_serialize(&pc));
    control.fail_next("GetPulseConfiguration");
    const size_t asked = control.calls_of("GetPulseConfiguration").size();
    control.emit("NewPulseConfig");
    ASSERT_TRUE(wait_until([&] { return control.calls_of("GetPulseConfiguration").size() > asked; }));
    EXPECT_TRUE(agg_pulse_out_enabled());
    ASSERT_TRUE(wait_until([] {
        main_ask_owed_pulse_output();
        return !meter::host::pulse_widths().empty() && meter::host::pulse_widths().back() == 120;
    }));
    const size_t settled = control.calls_of("GetPulseConfiguration").size();
    for (int n = 0; n < 3; ++n) {
        EXPECT_FALSE(main_ask_owed_pulse_output());
    }
    EXPECT_EQ(control.calls_of("GetPulseConfiguration").size(), settled) << "nothing owed any more";
}

// The pulse output through the whole chain and ten mapping changes (the
// other voltage set's PT ratio): the pulses are the multiples of the energy
// per pulse that its load's register passed, the part of a pulse owed going
// on across every restart. The load's id is also held by an entry switched
// off earlier in the list (a removed load on the other set): the measured
// entry drives the output.
TEST_F(Program, PulseOutputFollowsItsLoadAcrossRestarts) {
    velsard_testing::Variant stored = control.fetch("mapping");
    static mapping m;
    std::memset(&m, 0, sizeof m);
    mapping_deserialize(stored.get(), &m);
    m.sets_i[0].id = 1;  // switched off, on set 1
    m.sets_i[0].u_set_id = 1;
    m.sets_i[0].active = false;
    ASSERT_EQ(m.sets_i[1].id, 1u);  // the only load of set 0 then: its slot 0
    ASSERT_TRUE(m.sets_i[1].active);
    control.store("mapping", mapping_serialize(&m));
    pulse_config pc{};
    pc.entries[2].flag_1 = true;
    pc.entries[2].flag_2 = true;
    pc.entries[2].param = 19;
    pc.entries[2].scaler = 0.005;  // 5 Wh a pulse: about two seconds of the load
    pc.entries[2].pulse_width = 100;
    pc.entries[2].load_id = 1;
    control.store("pulse_config", pulse_config_serialize(&pc));
    // The register starts at 1000 Wh, on the grid of pulses.
    agg_forget_failed_saves();
    std::filesystem::create_directories(root.host("/data"));
    static avg_buf_t image;
    std::memset(&image, 0, sizeof image);
    image.data.sets_i[0].p.wh_in.value = 1000.0;
    ASSERT_TRUE(agg_save_energy(&image, 0));

    ASSERT_EQ(start(48), 0);
    ASSERT_TRUE(agg_pulse_out_enabled());
    EXPECT_EQ(agg_pulse_out_get().u_set_id, 0u);
    ASSERT_TRUE(results_flow(4));
    for (int i = 0; i < 10; ++i) {
        m.sets_u[1].pt_ratio = i % 2 == 0 ? 2.0 : 1.0;
        control.store("mapping", mapping_serialize(&m));
        const uint32_t restarts = main_restart_count();
        control.emit("NewMapping");
        ASSERT_TRUE(wait_until([&] { return main_restart_count() > restarts; }));
        ASSERT_TRUE(results_flow(4));  // about two seconds of each set
    }
    processing_stop();  // the register and the pulses as they stand
    double wh_in = -1.0;
    for (const data_i_set &l : five_cycle_avg_buf[0].data.sets_i) {
        if (l.load_id == 1) {
            wh_in = l.p.wh_in.value;
        }
    }
    long pulses = 0;
    for (const std::string &r : reports_of(2)) {
        pulses += std::strtol(r.c_str() + 4, nullptr, 10);  // "(2, n)"
    }
    EXPECT_GT(wh_in, 1000.0 + 40.0);
    EXPECT_EQ(pulses, static_cast<long>(std::floor((wh_in - 1000.0) / 5.0)))
        << "register at " << wh_in << " Wh";
    EXPECT_FALSE(meter::host::log_has("Invalid load id for pulse out (1)"));
}

// While measuring, every second rewrites the result nodes with the time of
// its result, and the energy file is saved from the registers.
TEST_F(Program, NodesAndEnergyFileWhileMeasuring) {
    ASSERT_EQ(start(48), 0);
    const auto ts_of = [] {
        const std::string b = meter::host::node_content("/dev/zor_data/load/0");
        uint64_t ts = 0;
        if (b.size() == 736) {
            std::memcpy(&ts, b.data() + 48, 8);
        }
        return ts;
    };
    ASSERT_TRUE(wait_until([&] { return ts_of() != 0; }));
    const uint64_t first = ts_of();
    ASSERT_TRUE(wait_until([&] { return ts_of() != first; }));
    const std::string load = meter::host::node_content("/dev/zor_data/load/0");
    uint32_t id = 0;
    std::memcpy(&id, load.data(), 4);
    EXPECT_EQ(id, 0u); // the velsard stand-in's first load
    double wh_in = 0;
    std::memcpy(&wh_in, load.data() + 632 + 8 * 3, 8);
    EXPECT_GT(wh_in, 0.0);
    // The first save comes after a minute of results; each takes the flag
    // away while it writes: wait for a save's end, while the results show
    // less than five minutes (five saves due), at any pace of the machine.
    const auto saved = [&] {
        return root.get("/data/energy_set_0").size() == 56312 &&
               std::filesystem::exists(root.host("/data/energy_set_flag0"));
    };
    const auto results_seconds = [&] {
        const uint64_t ts = ts_of();
        return ts > first ? static_cast<double>(ts - first) / 2e8 : 0.0;
    };
    EXPECT_TRUE(wait_until([&] { return saved() || results_seconds() > 300.0; }, 900s));
    EXPECT_TRUE(saved()) << "no save after " << results_seconds() << " s of results";
}

// A start on a healthy board, under the watchdog that systemd gives it: no
// warning or error about the board (the EEPROMs and their calibration, the
// temperature sensor, the watchdog), and all three in use.
TEST_F(Program, AHealthyBoardStartsWithoutABoardWarning) {
    setenv("WATCHDOG_USEC", "20000000", 1);
    const int status = start(48);
    unsetenv("WATCHDOG_USEC");
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(results_flow());
    EXPECT_TRUE(cal_valid()) << "measuring with the EEPROM's calibration";
    EXPECT_TRUE(meter::host::log_has(LOG_INFO, "Watchdog enabled with interval 10s"));
    const char *const board_words[] = {"eeprom", "alibration", "serials", "emperature", "atchdog"};
    bool temperature = false;
    for (const meter::host::LogLine &line : meter::host::log_lines()) {
        temperature = temperature || line.text.rfind("Temperature: 35.0", 0) == 0;
        if (line.priority > LOG_WARNING) {
            continue;
        }
        for (const char *word : board_words) {
            EXPECT_EQ(line.text.find(word), std::string::npos) << line.text;
        }
    }
    EXPECT_TRUE(temperature) << "the board's temperature is read";
    // The watchdog stays on until the program ends.
    main_cleanup();
    started = false;
    watchdog_reset();
}

}  // namespace
