// Talvik's life cycle in the test process: the start-up against the TQR and
// velsard stand-ins, the datalink it chooses, the poller, restarts by
// signal and by velsard's events on a clock the test moves, the factory
// reset, and stops while the start-up waits. Each test is a process of its
// own in a network namespace of its own (TQR's fixed address, eth0). A
// signal is handed to what the signal thread does with it; the signals
// themselves reach the program in the end-to-end test.
#include "runtime/program.h"

#include <gtest/gtest.h>
#include "http_client.h"
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <random>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bacnet/enums.h"
#include "bacnet/stack/apdu.h"
#include "bacnet/stack/app.h"
#include "device/application.h"
#include "device/config.h"
#include "device/object_sets.h"
#include "bacnet/stack/device_control.h"
#include "bacnet/stack/stack.h"
#include "bacnet/stack/tsm.h"
#include "e2e_wire.h"
#include "mstp/emulator.h"
#include "program_support.h"
#include "runtime/log.h"
#include "runtime/tqr/transport.h"
#include "temp_root.h"
#include "test_seed.h"
#include "test_bus.h"
#include "tqr/standin.h"

namespace {

using programtest::eventually;
using programtest::HandClock;
using programtest::StdoutTap;
using std::chrono::milliseconds;
using std::chrono::seconds;
using velsard_testing::Control;
using velsard_testing::TestBus;
using Json = nlohmann::json;

// A property test's seed: the variable's when it is set, else a fresh one;
// said on standard error, since standard output is the tap's.
uint32_t seedFrom(const char *variable) {
    uint32_t seed = std::random_device{}();
    if (const char *given = std::getenv(variable)) {
        seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    }
    std::fprintf(stderr, "seed %u (%s=%u repeats it)\n", seed, variable, seed);
    return seed;
}

const auto *ownNetwork = ::testing::AddGlobalTestEnvironment(new programtest::OwnNetwork);

// TQR's control interface and request log.
class TqrControl {
  public:
    TqrControl() : client_("127.0.0.1", 8160) {}
    void put(const std::string &path, const std::string &body) {
        auto r = client_.Put(path, body, "text/plain");
        ASSERT_TRUE(r) << path;
        ASSERT_EQ(r->status, 200) << path;
    }
    void clear() { client_.Delete("/_stub/endpoints"); }
    std::string get(const std::string &path) {
        auto r = client_.Get(path);
        return r && r->status == 200 ? r->body : std::string();
    }
    // "METHOD target" of every request TQR received, in order.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        auto r = client_.Get("/_stub/log");
        if (!r || r->status != 200) {
            out.push_back("no log: " + (r ? std::to_string(r->status) : r.error()));
            return out;
        }
        const Json log = Json::parse(r->body);
        for (const Json &q : log["requests"]) {
            out.push_back(q["method"].get<std::string>() + " " + q["target"].get<std::string>());
        }
        return out;
    }
    std::vector<Json> requestsWhole() {
        auto r = client_.Get("/_stub/log");
        std::vector<Json> out;
        if (r && r->status == 200) {
            const Json log = Json::parse(r->body);
            for (const Json &q : log["requests"]) {
                out.push_back(q);
            }
        }
        return out;
    }
    size_t countOf(const std::string &request) {
        size_t n = 0;
        for (const std::string &r : requests()) {
            n += r == request ? 1 : 0;
        }
        return n;
    }

  private:
    tqr_testing::HttpClient client_;
};

// One test's surroundings: a board root, velsard on a private bus, TQR on
// its own address, the logger's lines on a tap, the restart requests on a
// clock the test moves.
class Talvik : public ::testing::Test {
  protected:
    void SetUp() override {
        // A stop or restart of an earlier test in this process is no
        // request of this one.
        shuttingDown = false;
        resetRequested = false;
        TestBus::get().start_velsard();
        logSetLevel(6);
        tqrSetLogSink(static_cast<void (*)(int, const std::string &)>(logMessage));
        tqrGlobalInit();
        runtimeUseRestarts(&restarts);
    }
    void TearDown() override {
        // After a failure: nothing may run on when the surroundings go.
        if (loop.valid()) {
            runtimeRequestStop();
            loop.get();
        }
        runtimeSetLoopHooks({});
        if (pollingActive.load()) {
            runtimeCleanup();
            stackShutdown();
        }
        runtimeUseRestarts(nullptr);
        dccResetAll();
        if (tqr_) {
            tqr_->stop();
        }
        // What the process shares goes back as SetUp found it.
        TestBus::get().stop_velsard();
        EXPECT_TRUE(programtest::removeEth0());
        shuttingDown = false;
        resetRequested = false;
    }
    void startTqr(bool notifyVelsard = false) {
        tqr::Options options;
        options.port = 8160;
        options.notifyVelsard = notifyVelsard;
        tqr_ = std::make_unique<tqr::StandIn>(options);
        tqr_->start();
    }
    void setDatalink(const std::string &type) {
        tqrControl.put("/api/v1/config/communication", Json{{"type", type}}.dump());
    }
    // The loop on a thread of its own, as main runs it.
    void runLoop() {
        loop = std::async(std::launch::async, [] { return runtimeRun(); });
    }
    // Ends a running Talvik as main does after the loop.
    void stopAll() {
        if (loop.valid()) {
            runtimeRequestStop();
            EXPECT_EQ(loop.get(), StartResult::Stopped);
        }
        runtimeCleanup();
        stackShutdown();
    }
    // Waits until the loop has run a few more cycles: what was to happen in
    // them has happened.
    void letCyclesPass(uint64_t n = 3) {
        const uint64_t from = runtimeCycles();
        ASSERT_TRUE(eventually([&] { return runtimeCycles() >= from + n; }));
    }

    meter::host::TempRoot root;
    StdoutTap out;
    HandClock clock;
    RestartRequests restarts{resetRequested, clock.now()};
    TqrControl tqrControl;
    std::future<StartResult> loop;

  private:
    std::unique_ptr<tqr::StandIn> tqr_;
};

// The GET targets in the order made, without the query.
std::vector<std::string> gets(const std::vector<std::string> &requests) {
    std::vector<std::string> out;
    for (const std::string &r : requests) {
        if (r.rfind("GET ", 0) == 0) {
            out.push_back(r.substr(4));
        }
    }
    return out;
}

TEST_F(Talvik, StartsUpInOrderOnBacnetIpAndPolls) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    ASSERT_TRUE(eventually([&] { return tqrControl.countOf("GET /api/v1/data/inputs") >= 2; }))
        << testing::PrintToString(tqrControl.requests());

    const std::vector<std::string> expected = {
        "/api/v1/config/communication", "/api/v1/system/time",   "/api/v1/config/static",
        "/api/v1/config/info",          "/api/v1/config/mapping", "/api/v1/config/ethernet",
        "/api/v1/config/pulse",         "/api/v1/config/alarms",  "/api/v1/system/time",
        "/api/v1/data/loads",           "/api/v1/data/inputs",    "/api/v1/system/time",
        "/api/v1/data/loads",           "/api/v1/data/inputs",
    };
    std::vector<std::string> got = gets(tqrControl.requests());
    got.resize(std::min(got.size(), expected.size()));
    EXPECT_EQ(got, expected);

    EXPECT_TRUE(runtimeStackRunning());
    EXPECT_EQ(stackInitiationDisabled.load(), 0);
    const size_t using_ = out.find("emergency Using 192.0.2.10/192.0.2.255 on eth0");
    const size_t started = out.find("emergency Talvik started.");
    EXPECT_NE(using_, std::string::npos);
    EXPECT_NE(started, std::string::npos);
    EXPECT_LT(using_, started);
    for (const char *folder : {"/config/talvik/loads", "/config/talvik/inputs"}) {
        EXPECT_TRUE(std::filesystem::is_directory(root.host(folder))) << folder;
    }

    stopAll();
    ASSERT_TRUE(out.waitFor("notice Cleaning up arvent..."));
    // The clean-up joined the poller: it makes no request after it.
    const size_t after = tqrControl.requests().size();
    const size_t cleanup = out.find("notice Cleaning up load mapping...");
    EXPECT_LT(started, cleanup);
    EXPECT_LT(out.find("notice Cleaning up pulse mapping..."), out.find("notice Cleaning up arvent..."));
    EXPECT_EQ(tqrControl.requests().size(), after);
    EXPECT_EQ(out.count("Poll cycle failed"), 0u);
}

TEST_F(Talvik, WithoutBacnetDatalinkStartsNoPortYetPolls) {
    startTqr();
    // No eth0 either: none of these looks for it.
    for (const char *type : {"none", "mb_tcp", "mb_rtu", "something else"}) {
        setDatalink(type);
        const size_t polls = tqrControl.countOf("GET /api/v1/data/loads");
        const size_t disabled = out.count("emergency BACnet disabled -- only running alarm logic.");
        ASSERT_EQ(runtimeStart(), StartResult::Running) << type;
        EXPECT_TRUE(out.waitFor("emergency BACnet disabled -- only running alarm logic.", disabled + 1)) << type;
        EXPECT_EQ(stackInitiationDisabled.load(), 1) << type;
        EXPECT_FALSE(runtimeStackRunning()) << type;
        EXPECT_TRUE(eventually([&] { return tqrControl.countOf("GET /api/v1/data/loads") > polls; })) << type;
        runtimeCleanup();
        stackShutdown();
    }
    EXPECT_EQ(out.count("Can't get IP settings"), 0u);
}

TEST_F(Talvik, MstpReadiesTheModuleAndTheInterruptThreadThenStartsItsPort) {
    startTqr();
    setDatalink("bac_mstp");
    mstpemu::reset();
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    ASSERT_TRUE(out.waitFor("emergency Talvik started."));
    const size_t raised = out.find("notice MS/TP: Setting 31 to a high priority.");
    EXPECT_NE(raised, std::string::npos);
    EXPECT_LT(raised, out.find("emergency Talvik started."));
    EXPECT_EQ(mstpemu::state().moduleLoads, 1);
    EXPECT_EQ(stackInitiationDisabled.load(), 0);
    runtimeCleanup();
    stackShutdown();
    mstpemu::reset();
}

TEST_F(Talvik, EverySignalAndRestartingEventRestartsOnceAndOtherEventsNone) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr(/*notifyVelsard=*/true);
    Control velsard;
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    ASSERT_TRUE(out.waitFor("Talvik started."));
    runLoop();
    // Each start-up PUTs the alarm list back, and TQR announces it: that
    // announcement answers the PUT and restarts nothing. It shows as no
    // "resetRequested" line (an outside alarm-state change logs one).
    const auto ownAnnouncementsTaken = [] { return eventually([] { return ignoreNextAlarmState.pending() == 0; }); };

    struct Case {
        const char *name;
        std::function<void()> trigger;
    };
    const std::vector<Case> cases = {
        {"SIGHUP", [] { runtimeHandleSignal(SIGHUP); }},
        {"NewMapping", [&] { velsard.emit("NewMapping"); }},
        {"NewBacnetConfig", [&] { velsard.emit("NewBacnetConfig"); }},
        {"NewIpAddress", [&] { velsard.emit("NewIpAddress"); }},
        {"ReinitializeDevice warm start",
         [] {
             CharString *passcode = appNewCharString("1234");
             EXPECT_EQ(appReinitializeDevice(-1, 1, passcode), 0u);
             std::free(passcode);
         }},
    };
    size_t startedBefore = out.count("Talvik started.");
    for (const Case &c : cases) {
        ASSERT_TRUE(ownAnnouncementsTaken()) << c.name;
        // The kinds that restart nothing go first: the restart that follows
        // must be the only one.
        for (const char *other : {"NewModbusConfig", "NewDeviceConfig", "NewTestConfig", "NewEthernetConfig",
                                  "NewPulseConfig", "RequestSetLed", "RequestPeakDemandReset"}) {
            velsard.emit(other);
        }
        c.trigger();
        ASSERT_TRUE(out.waitFor("Talvik started.", startedBefore + 1)) << c.name;
        letCyclesPass();
        EXPECT_EQ(out.count("Talvik started."), startedBefore + 1) << c.name;
        EXPECT_EQ(out.count("critical Restarting..."), startedBefore) << c.name;
        startedBefore = out.count("Talvik started.");
    }
    EXPECT_EQ(out.count("emergency SIGHUP caught, restarting."), 1u);
    EXPECT_EQ(out.count("emergency Talvik stopped."), cases.size());

    // The factory reset restarts nothing, and the alarm-state change that
    // TQR announces for its own PUT is not taken for an outside one.
    ASSERT_TRUE(ownAnnouncementsTaken());
    root.put("/config/alarm.bin", "alarms");
    velsard.emit("FactoryReset");
    ASSERT_TRUE(out.waitFor("notice Portal alarms successfully emptied."));
    ASSERT_TRUE(ownAnnouncementsTaken());
    velsard.emit("NewMapping");
    ASSERT_TRUE(out.waitFor("Talvik started.", startedBefore + 1));
    letCyclesPass();
    EXPECT_EQ(out.count("Talvik started."), startedBefore + 1);
    EXPECT_EQ(out.count("resetRequested"), 0u);
    EXPECT_FALSE(std::filesystem::exists(root.host("/config/alarm.bin")));
    size_t emptied = 0;
    for (const Json &q : tqrControl.requestsWhole()) {
        emptied += q["method"] == "PUT" && q["target"] == "/api/v1/config/alarms" && q["body"] == "[]" ? 1 : 0;
    }
    EXPECT_GE(emptied, 1u);
    startedBefore = out.count("Talvik started.");

    // An outside alarm-state change 10 s after the start restarts at once.
    ASSERT_TRUE(ownAnnouncementsTaken());
    clock.advance(seconds(11));
    velsard.emit("NewAlarmState");
    ASSERT_TRUE(out.waitFor("Talvik started.", startedBefore + 1));
    EXPECT_EQ(out.count("notice resetRequested = True"), 1u);

    // A stop ends the loop; the one after it is logged and ignored.
    runtimeHandleSignal(SIGTERM);
    EXPECT_EQ(loop.get(), StartResult::Stopped);
    runtimeHandleSignal(SIGQUIT);
    EXPECT_TRUE(out.waitFor("emergency SIGQUIT caught, shutting down."));
    runtimeCleanup();
    stackShutdown();
    EXPECT_EQ(out.count("emergency SIGTERM caught, shutting down."), 1u);
    EXPECT_TRUE(out.waitFor("Cleaning up arvent...", cases.size() + 3));
    EXPECT_EQ(out.count("Cleaning up arvent..."), cases.size() + 3);
}

TEST_F(Talvik, ARequestDuringARestartIsKeptForTheNext) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    runLoop();
    // The restart's start-up stops at the static identity until released.
    tqrControl.put("/_stub/delay/api/v1/config/static", "60000");
    const size_t statics = tqrControl.countOf("GET /api/v1/config/static");
    runtimeHandleSignal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return tqrControl.countOf("GET /api/v1/config/static") > statics; }));
    runtimeHandleSignal(SIGHUP);
    ASSERT_TRUE(out.waitFor("SIGHUP caught, restarting.", 2));
    tqrControl.put("/_stub/delay/api/v1/config/static", "0");
    EXPECT_TRUE(out.waitFor("Talvik started.", 3));
    letCyclesPass();
    EXPECT_EQ(out.count("critical Restarting..."), 2u);
    stopAll();
}

TEST_F(Talvik, AlarmStateChangesAndAMissingMappingRestartTenSecondsApartOnTheClock) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    Control velsard;
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    runLoop();
    // The alarm import PUT the list back; TQR's announcements of it come
    // first (this TQR makes none).
    while (const size_t own = ignoreNextAlarmState.pending()) {
        velsard.emit("NewAlarmState");
        ASSERT_TRUE(eventually([&] { return ignoreNextAlarmState.pending() < own; }));
    }

    // Within the first 10 s: put off, not dropped.
    clock.advance(seconds(1));
    velsard.emit("NewAlarmState");
    ASSERT_TRUE(out.waitFor("notice resetRequested = False"));
    letCyclesPass();
    EXPECT_EQ(out.count("Restarting..."), 0u);
    clock.advance(milliseconds(8999));
    letCyclesPass();
    EXPECT_EQ(out.count("Restarting..."), 0u);
    clock.advance(milliseconds(1));
    ASSERT_TRUE(out.waitFor("Talvik started.", 2));
    EXPECT_EQ(out.count("notice resetRequested = True"), 1u);

    // A mapping that does not come: the next start-up is 10 s later, and
    // again, until one comes.
    tqrControl.put("/_stub/status/api/v1/config/mapping", "500");
    restarts.request();
    ASSERT_TRUE(out.waitFor("critical No mapping from TQR; asking again every 10 seconds."));
    ASSERT_TRUE(out.waitFor("Talvik started.", 3));
    clock.advance(milliseconds(9999));
    letCyclesPass();
    EXPECT_EQ(out.count("Talvik started."), 3u);
    clock.advance(milliseconds(1));
    ASSERT_TRUE(out.waitFor("Talvik started.", 4));
    tqrControl.clear();
    clock.advance(seconds(10));
    ASSERT_TRUE(out.waitFor("Talvik started.", 5));
    letCyclesPass();
    clock.advance(seconds(10));
    letCyclesPass();
    EXPECT_EQ(out.count("Talvik started."), 5u);
    // Said once for the two tries, and once when it came.
    EXPECT_EQ(out.count("No mapping from TQR"), 1u);
    EXPECT_EQ(out.count("notice The mapping from TQR came."), 1u);
    EXPECT_FALSE(restarts.dueAt().has_value());
    stopAll();
}

// A socket that holds the BACnet port, so that the stack cannot start on
// it; -1 when it could not take it.
int takeBacnetPort() {
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(47808);
    if (holder >= 0 && bind(holder, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        close(holder);
        return -1;
    }
    return holder;
}

TEST_F(Talvik, AFailedStackStartIsLoggedAndTriedAgainEverySecond) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    const int holder = takeBacnetPort();
    ASSERT_GE(holder, 0);
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    EXPECT_TRUE(out.waitFor("emergency BACnet stack did not start on its datalink; trying again every second."));
    EXPECT_FALSE(runtimeStackRunning());
    // A restriction a client set before counts on while the stack is down.
    dccApply(-1, kDccDisableInitiation, 10'000'000);
    runLoop();
    letCyclesPass();
    const auto down = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(milliseconds(1500));
    close(holder);
    EXPECT_TRUE(out.waitFor("emergency BACnet stack started."));
    EXPECT_TRUE(eventually([] { return runtimeStackRunning(); }));
    const auto up = std::chrono::steady_clock::now();
    letCyclesPass();
    EXPECT_GE(10'000'000 - dccTimeLeftMs(-1),
              std::chrono::duration_cast<milliseconds>(up - down).count() - 1);
    stopAll();
    dccResetAll();
}

// While the stack cannot start, a restriction's time still runs: the
// first tick of the started stack hands it all the time it was down.
TEST_F(Talvik, ARestrictionsTimeRunsWhileTheStackCannotStart) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    const int holder = takeBacnetPort();
    ASSERT_GE(holder, 0);
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    EXPECT_FALSE(runtimeStackRunning());
    runLoop();
    constexpr int64_t duration = 600'000;
    dccApply(-1, kDccDisableInitiation, duration);
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(out.waitFor("emergency BACnet stack did not start on its datalink; trying again every second."));
    std::this_thread::sleep_for(milliseconds(1500));
    close(holder);
    const int64_t downMs =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - from).count();
    ASSERT_TRUE(out.waitFor("emergency BACnet stack started."));
    letCyclesPass();
    // Half of it at least: the cycles' own time is counted, not what lies
    // between them; a stack that got only its last cycle would show ms.
    EXPECT_GE(duration - dccTimeLeftMs(-1), downMs / 2);
    stopAll();
}

// A cycle that blocks for longer than 255 ms reaches the stack's timers
// whole: the timed DeviceCommunicationControl counts it down in full.
TEST_F(Talvik, ALongCycleReachesTheStackTimersWhole) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    runLoop();
    letCyclesPass();
    // Initiation disabled for a long while, as a DeviceCommunicationControl
    // with a duration leaves it.
    dccApply(-1, kDccDisableInitiation, 10'000'000);
    const int64_t before = dccTimeLeftMs(-1);
    int64_t heldMs = 0;
    {
        // The main loop's timer step waits for the stack lock, for as long
        // as the test holds it, counted from when the test has it.
        std::lock_guard<std::mutex> lock(appStackMutex);
        const auto held = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(milliseconds(600));
        heldMs = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - held).count();
    }
    letCyclesPass();
    // Every moment since the disable is counted, the hold whole among them
    // (less than a millisecond's fraction still to come).
    EXPECT_GE(before - dccTimeLeftMs(-1), heldMs - 1);
    stopAll();
    dccResetAll();
}

// The main loop on a clock of the test's own, its cycles of random lengths
// from 0 to 2 s with fractions of a millisecond, spread over the time before
// the cycle starts (the yield, now and then a restart), the timer step and
// the dispatch: at every timer step the stack has been handed exactly the
// clock's time since the loop began, whole milliseconds, as the time a
// long communication restriction has left shows. Seed: TICK_SEED.
TEST_F(Talvik, TheStackIsHandedTheClocksTimeWhateverTheCycles) {
    const uint32_t seed = seedFrom("TICK_SEED");
    SCOPED_TRACE("TICK_SEED=" + std::to_string(seed));
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    ASSERT_TRUE(runtimeStackRunning());
    constexpr int64_t kLong = 1'000'000'000;
    dccApply(-1, kDccDisableInitiation, kLong);

    using Clock = std::chrono::steady_clock;
    using std::chrono::nanoseconds;
    std::mt19937 random(seed);
    auto draw = [&](int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(random); };
    const Clock::time_point origin = Clock::now();
    Clock::time_point clock = origin;
    nanoseconds pending{0};  // the part of a cycle before its start, a restart's when there is one
    nanoseconds parts[2]{};   // the timer step's part and the dispatch's
    constexpr int kCycles = 400;
    int ticks = 0;
    int restartsAsked = 0;
    std::vector<std::string> wrong;
    std::atomic<bool> done{false};
    RuntimeLoopHooks hooks;
    // Main thread of the loop only, until the loop has ended.
    hooks.now = [&] {
        clock += pending;
        pending = nanoseconds{0};
        return clock;
    };
    hooks.at = [&](CyclePoint point, Clock::time_point tick) {
        switch (point) {
            case CyclePoint::Top: {
                // Mostly an idle loop's cycles, often long ones up to 2 s.
                const int64_t length = draw(0, 1) == 0 ? draw(0, 6'000'000) : draw(0, 2'000'000'000);
                const int64_t a = draw(0, length);
                const int64_t b = draw(a, length);
                pending = nanoseconds(a);
                parts[0] = nanoseconds(b - a);
                parts[1] = nanoseconds(length - b);
                if (ticks > 0 && restartsAsked < 2 && draw(0, 150) == 0) {
                    ++restartsAsked;
                    runtimeHandleSignal(SIGHUP);
                }
                break;
            }
            case CyclePoint::Ticked: {
                const int64_t handed = kLong - dccTimeLeftMs(-1);
                const int64_t elapsed = std::chrono::floor<milliseconds>(tick - origin).count();
                if (handed != elapsed && wrong.size() < 5) {
                    wrong.push_back("tick " + std::to_string(ticks) + ": handed " + std::to_string(handed) +
                                    " ms, the clock's time " + std::to_string(elapsed) + " ms");
                }
                clock += parts[0];
                if (++ticks >= kCycles) {
                    done = true;
                }
                break;
            }
            case CyclePoint::End:
                clock += parts[1];
                break;
        }
    };
    runtimeSetLoopHooks(hooks);
    runLoop();
    // Restarts take real time, more on a busy machine: the bound only keeps a
    // broken run from hanging.
    const auto until = std::chrono::steady_clock::now() + seconds(300);
    while (!done.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(done.load());
    runtimeRequestStop();
    EXPECT_EQ(loop.get(), StartResult::Stopped);
    runtimeSetLoopHooks({});
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_EQ(out.count("critical Restarting..."), static_cast<size_t>(restartsAsked));
    runtimeCleanup();
    stackShutdown();
    dccResetAll();
}

// A BACnet client of the test's own on the other end of eth0's veth pair.
class TestClient {
  public:
    TestClient() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_port = htons(47809);
        own.sin_addr.s_addr = htonl(0xC0000214);  // 192.0.2.20
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
    }
    ~TestClient() { close(fd_); }
    void send(const e2e::Bytes &npdu) {
        const e2e::Bytes datagram = e2e::bvll(0x0A, npdu);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(47808);
        to.sin_addr.s_addr = htonl(0xC000020A);  // 192.0.2.10
        EXPECT_EQ(sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
    }
    // The APDU of the next datagram whose APDU starts with `first` (its
    // type), or nothing when none comes within the bound.
    std::optional<e2e::Bytes> receive(uint8_t type, std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            uint8_t buffer[1500];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                continue;
            }
            const e2e::Bytes apdu = e2e::apduOf(e2e::Bytes(buffer, buffer + n));
            if (!apdu.empty() && apdu[0] >> 4 == type) {
                return apdu;
            }
        }
    }

  private:
    int fd_ = -1;
};

// The loop's timer steps (the time each was measured to) and whether a
// duration was running after each. It began after step first - 1's timer
// step and was first seen after step first's, so the stack counted it from
// one of those two times; it was seen ended after step last's. On time
// within one cycle: not ended before its duration had passed since the
// earlier, and not still running once it had passed since the later.
struct Lasted {
    std::vector<std::chrono::steady_clock::time_point> ticks;
    std::vector<bool> on;
};

void expectEndedOnTime(const Lasted &l, milliseconds duration, const std::string &what) {
    SCOPED_TRACE(what);
    size_t first = 0;
    while (first < l.on.size() && !l.on[first]) {
        ++first;
    }
    size_t last = first;
    while (last < l.on.size() && l.on[last]) {
        ++last;
    }
    ASSERT_GT(first, 0u) << "on from the first step";
    ASSERT_LT(last, l.on.size()) << "never ended";
    using std::chrono::duration_cast;
    const auto atLeast = duration_cast<milliseconds>(l.ticks[last] - l.ticks[first - 1]);
    const auto before = duration_cast<milliseconds>(l.ticks[last - 1] - l.ticks[first]);
    EXPECT_GE(atLeast.count(), duration.count() - 1) << "ended early";
    EXPECT_LT(before.count(), duration.count() + 1) << "lasted past its time";
    std::fprintf(stderr, "%s: %zu timer steps, ended %lld ms after the step before it began\n", what.c_str(),
                last - first, static_cast<long long>(atLeast.count()));
}

// Talvik starved: a fault hook holds the loop up to 250 ms before each cycle
// (where the yield is) and up to 250 ms between the timer step and the
// dispatch, unevenly. A client disables a load device's communication for a
// minute and subscribes to another load's values with confirmed
// notifications it never answers: the disable ends, and the notification's
// transaction times out after the APDU timeout and its retries, each on the
// monotonic clock within one cycle.
TEST_F(Talvik, DurationsEndOnTimeWhenTheLoopIsStarved) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    ASSERT_TRUE(runtimeStackRunning());
    ASSERT_GE(loadMapping.size(), 2u);
    // A load's device is served from its first load data on.
    ASSERT_TRUE(eventually([] {
        return std::all_of(loadMapping.begin(), loadMapping.end(),
                           [](const auto &load) { return load.second->valuesHeld(); });
    }));
    const int32_t disabled = std::next(loadMapping.begin(), 0)->second->getVdi();
    const int32_t subscribed = std::next(loadMapping.begin(), 1)->second->getVdi();
    const uint16_t vnet = vdevGetNetwork();
    const DeviceRecord &root = stackDevice();
    const milliseconds transaction(int64_t{root.apduTimeoutMs} * (root.apduRetries + 1));

    std::mutex lock;
    Lasted dcc;
    std::vector<std::bitset<256>> transactions;
    std::mt19937 random(std::random_device{}());
    auto hold = [&] {
        const int ms = std::uniform_int_distribution<int>(0, 3)(random) == 0
                           ? std::uniform_int_distribution<int>(0, 5)(random)
                           : std::uniform_int_distribution<int>(0, 250)(random);
        std::this_thread::sleep_for(milliseconds(ms));
    };
    RuntimeLoopHooks hooks;
    hooks.at = [&](CyclePoint point, std::chrono::steady_clock::time_point tick) {
        if (point == CyclePoint::Top) {
            hold();
        } else if (point == CyclePoint::Ticked) {
            std::bitset<256> active;
            for (int id = 0; id < 256; ++id) {
                active[static_cast<size_t>(id)] = tsmIsActive(id);
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                dcc.ticks.push_back(tick);
                dcc.on.push_back(dccState(disabled) != kDccEnable);
                transactions.push_back(active);
            }
            hold();
        }
    };
    runtimeSetLoopHooks(hooks);
    runLoop();
    letCyclesPass();

    TestClient client;
    using namespace e2e;
    const Bytes password = cat(tagHeader(2, true, 5), Bytes{0x00, '1', '2', '3', '4'});
    client.send(toVirtual(vnet, static_cast<uint32_t>(disabled),
                          cat(cat(confirmedHeader(0, 0x05, 1, kSvcDeviceCommunicationControl),
                                  cat(ctxUnsigned(0, 1), ctxUnsigned(1, kDccDisable))),
                              password)));
    // Bounds against hangs only: the loop is slow on purpose.
    const auto ack = client.receive(kPduSimpleAck, seconds(120));
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(hex(*ack), "20 01 11");
    client.send(toVirtual(vnet, static_cast<uint32_t>(subscribed),
                          cat(cat(confirmedHeader(0, 0x05, 2, kSvcSubscribeCov), ctxUnsigned(0, 7)),
                              cat(ctxObjectId(1, analogInput(8)), Bytes{0x29, 0x01, 0x3A, 0x01, 0x2C}))));
    // The notification comes (before or after the acknowledgement) and is
    // sent again at each retry; the client answers none of it.
    std::optional<Bytes> notification = client.receive(kPduConfirmedRequest, seconds(120));
    ASSERT_TRUE(notification.has_value());
    ASSERT_GE(notification->size(), 4u);
    const uint8_t invokeId = (*notification)[2];
    // The loop reaches the end of both; the bound only keeps a broken run
    // from hanging.
    const auto until = std::chrono::steady_clock::now() + transaction + seconds(120);
    while ((dccState(disabled) != kDccEnable || tsmIsActive(invokeId)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(50));
    }
    letCyclesPass();
    runtimeRequestStop();
    EXPECT_EQ(loop.get(), StartResult::Stopped);
    runtimeSetLoopHooks({});

    expectEndedOnTime(dcc, std::chrono::minutes(1), "the disable of a minute");
    Lasted request;
    request.ticks = dcc.ticks;
    for (const auto &active : transactions) {
        request.on.push_back(active[invokeId]);
    }
    expectEndedOnTime(request, transaction, "the unanswered notification's transaction");
    runtimeCleanup();
    stackShutdown();
    dccResetAll();
}

TEST_F(Talvik, AStopEndsTheWaitForTqr) {
    // No TQR: the communication configuration is asked for once a second.
    auto start = std::async(std::launch::async, [] { return runtimeStart(); });
    ASSERT_TRUE(out.waitFor("emergency Retrying TQR connection in 1 second."));
    runtimeHandleSignal(SIGTERM);
    EXPECT_EQ(start.get(), StartResult::Stopped);
    runtimeCleanup();
    stackShutdown();
    EXPECT_TRUE(out.waitFor("Cleaning up arvent..."));
    EXPECT_EQ(out.count("SIGTERM caught, shutting down."), 1u);
    EXPECT_EQ(out.count("Talvik started."), 0u);
}

TEST_F(Talvik, AStopEndsTheWaitForEth0) {
    startTqr();
    // The namespace has no eth0.
    auto start = std::async(std::launch::async, [] { return runtimeStart(); });
    ASSERT_TRUE(out.waitFor("emergency Can't get IP settings for eth0. Will wait 1 second and try again. Is the "
                            "cable unplugged?"));
    runtimeHandleSignal(SIGINT);
    EXPECT_EQ(start.get(), StartResult::Stopped);
    runtimeCleanup();
    stackShutdown();
    EXPECT_TRUE(out.waitFor("Cleaning up arvent..."));
    EXPECT_EQ(out.count("SIGINT caught, shutting down."), 1u);
    EXPECT_EQ(out.count("Talvik started."), 0u);
}

// A stop while TQR holds up the start-up after the mapping, before the
// saved states are loaded: the clean-up leaves them as they were instead of
// writing the fresh objects' defaults over them.
TEST_F(Talvik, AStopBeforeTheStatesAreLoadedKeepsTheSavedStates) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    ASSERT_FALSE(loadMapping.empty());
    Load &load = *loadMapping.begin()->second;
    const std::string file = "/config/talvik/loads/" + std::to_string(load.getId()) + "/analog-input-1";
    load.analogInput(1)->setCovIncrement(7.25);
    runtimeCleanup();
    stackShutdown();
    const std::string saved = root.get(file);
    ASSERT_NE(saved.find("7.25"), std::string::npos) << saved;

    // The Ethernet settings come right after the mapping.
    tqrControl.put("/_stub/delay/api/v1/config/ethernet", "60000");
    const size_t asked = tqrControl.countOf("GET /api/v1/config/ethernet");
    auto start = std::async(std::launch::async, [] { return runtimeStart(); });
    ASSERT_TRUE(eventually([&] { return tqrControl.countOf("GET /api/v1/config/ethernet") > asked; }));
    runtimeHandleSignal(SIGTERM);
    tqrControl.put("/_stub/delay/api/v1/config/ethernet", "0");
    EXPECT_EQ(start.get(), StartResult::Stopped);
    runtimeCleanup();
    stackShutdown();
    EXPECT_EQ(root.get(file), saved);
    EXPECT_EQ(out.count("Talvik started."), 1u);
}

// A mapping of 2,004 loads: Talvik serves the 48 the meter measures, keeps
// a state folder for each id the mapping's entries hold and for no other,
// and a stop while the mapping comes ends the start-up without building it.
TEST_F(Talvik, ALongMappingGivesTheMetersLoadsAndAStopDuringItsImportEndsTheStartUp) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    Json loads = Json::array();
    for (int k = 0; k < 2004; ++k) {
        Json cts = Json::array();
        for (int c = 0; c < 3; ++c) {
            // One active CT of its own for each of the meter's 48 loads.
            cts.push_back(
                {{"type", 3}, {"channel", 6 + (k + 16 * c) % 48}, {"active", c == 0}, {"inverse", false}});
        }
        // Entry 5 is switched off: its id keeps its folder.
        loads.push_back({{"active", k != 5},
                         {"id", k % 48},
                         {"vdi", 1001 + k},
                         {"name", "Load " + std::to_string(k)},
                         {"input", 0},
                         {"cts", cts}});
    }
    const Json lines = Json::array({{{"active", true}}, {{"active", true}}, {{"active", true}}});
    const Json doc = {
        {"version", "9"},
        {"loads", loads},
        {"inputs",
         Json::array({{{"active", true}, {"id", 0}, {"voltage", 120}, {"service", 1}, {"lines", lines}}})}};
    tqrControl.put("/_stub/body/api/v1/config/mapping", doc.dump());
    // Folders of earlier mappings: refused ids, an id no entry holds any
    // more, the switched-off load's.
    for (const char *f :
         {"/config/talvik/loads/100/analog-input-1", "/config/talvik/loads/4294967291/analog-input-1",
          "/config/talvik/loads/none/binary-value-1", "/config/talvik/loads/5/analog-input-1"}) {
        root.put(f, "{}");
    }

    ASSERT_EQ(runtimeStart(), StartResult::Running);
    EXPECT_EQ(loadMapping.size(), 47u);
    EXPECT_EQ(loadMapping.begin()->first, 1001);
    EXPECT_EQ(loadMapping.rbegin()->first, 1048);
    EXPECT_EQ(out.count("critical Ignoring loads beyond 48 in /data/mapping"), 1u);
    std::vector<std::string> folders;
    for (const auto &e : std::filesystem::directory_iterator(root.host("/config/talvik/loads"))) {
        folders.push_back(e.path().filename().string());
    }
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> ids;
    for (int id = 0; id < 48; ++id) {
        ids.push_back(std::to_string(id));
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(folders, ids);
    EXPECT_EQ(root.get("/config/talvik/loads/5/analog-input-1"), "{}");
    stopAll();
    // What the clean-up saved: the 47 loads' objects, three files each at most.
    uintmax_t bytes = 0;
    size_t files = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root.host("/config/talvik"))) {
        if (e.is_regular_file()) {
            bytes += e.file_size();
            ++files;
        }
    }
    EXPECT_LE(files, 47u * 117u * 3u + 200u);
    EXPECT_LT(bytes, uintmax_t{16} << 20);

    // The stop comes while TQR holds the mapping back; the import that
    // follows builds nothing, and nothing waits for it.
    tqrControl.put("/_stub/delay/api/v1/config/mapping", "60000");
    const size_t asked = tqrControl.countOf("GET /api/v1/config/mapping");
    auto start = std::async(std::launch::async, [] { return runtimeStart(); });
    ASSERT_TRUE(eventually([&] { return tqrControl.countOf("GET /api/v1/config/mapping") > asked; }));
    runtimeHandleSignal(SIGTERM);
    tqrControl.put("/_stub/delay/api/v1/config/mapping", "0");
    EXPECT_EQ(start.get(), StartResult::Stopped);
    EXPECT_TRUE(loadMapping.empty());
    EXPECT_EQ(out.count("Timeout for /api/v1/config/mapping"), 0u);
    EXPECT_EQ(out.count("No mapping from TQR"), 0u);
    EXPECT_EQ(out.count("Talvik started."), 1u);
    runtimeCleanup();
    stackShutdown();
}

// Every state file and folder under a board folder, by path, with its
// content.
std::map<std::string, std::string> filesUnder(const meter::host::TempRoot &root, const std::string &folder) {
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root.host(folder))) {
        const std::string name = e.path().filename().string();
        if (name.ends_with("_flag") || name.ends_with("_bu")) {
            continue;  // a load's own companions, made and consumed by the protocol
        }
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        } else if (e.is_directory()) {
            out[e.path().string() + "/"] = "";
        }
    }
    return out;
}

// The state files and folders of the loads and the inputs.
std::map<std::string, std::string> stateFiles(const meter::host::TempRoot &root) {
    std::map<std::string, std::string> out = filesUnder(root, "/config/talvik/loads");
    out.merge(filesUnder(root, "/config/talvik/inputs"));
    return out;
}

// The paths that one of two sets of files lacks or holds with another content.
std::vector<std::string> differing(const std::map<std::string, std::string> &a,
                                   const std::map<std::string, std::string> &b) {
    std::vector<std::string> out;
    for (const auto &[path, text] : a) {
        if (auto it = b.find(path); it == b.end() || it->second != text) {
            out.push_back(path);
        }
    }
    for (const auto &[path, text] : b) {
        if (a.count(path) == 0) {
            out.push_back(path);
        }
    }
    return out;
}

// Answers of TQR that are no mapping: each is taken for a missing one (said
// once, asked again ten seconds later), nothing is built from it, and no
// state folder or file goes. A value a client wrote reads back once the real
// mapping is back, and a mapping with fewer loads keeps the folders of the
// ids it lacks.
TEST_F(Talvik, AnAnswerThatIsNoMappingKeepsEveryStoredConfiguration) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    const Json real = Json::parse(tqrControl.get("/api/v1/config/mapping"));
    ASSERT_GE(real["loads"].size(), 2u);
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    ASSERT_GE(loadMapping.size(), 2u);
    const int32_t vdi = loadMapping.begin()->second->getVdi();
    const uint32_t ai = objectIdMake(kObjAnalogInput, 1);
    PropertyValue written{};
    written.datatype = kDtReal;
    written.value.f = 7.25f;
    ASSERT_EQ(appWriteProperty(vdi, ai, kPropCovIncrement, kNoArrayIndex, &written), 0u);
    const size_t loads = loadMapping.size();
    runtimeCleanup();
    stackShutdown();
    // A load of an earlier mapping, which TQR's lists no longer hold.
    root.put("/config/talvik/loads/30/analog-input-8", "{\"analog-input-8\":{}}");
    const auto stored = stateFiles(root);
    size_t loadFolders = 0;
    for (const auto &e : std::filesystem::directory_iterator(root.host("/config/talvik/loads"))) {
        loadFolders += e.is_directory() ? 1 : 0;
    }
    ASSERT_EQ(loadFolders, loads + 1);

    ASSERT_EQ(runtimeStart(), StartResult::Running);
    runLoop();
    const struct {
        std::string body;
        std::string why;
    } answers[] = {
        {R"({"version":"9"})", "no loads node"},
        {Json{{"version", "9"}, {"loads", nullptr}, {"inputs", real["inputs"]}}.dump(), "loads is no list"},
        {Json{{"version", "9"}, {"loads", "x"}, {"inputs", real["inputs"]}}.dump(), "loads is no list"},
        {"{}", "no loads node"},
        {"[]", "the answer is no object"},
    };
    // Two start-ups so far; the tap may still be reading the second's lines.
    size_t started = 2;
    ASSERT_TRUE(out.waitFor("Talvik started.", started));
    // Missing from the first of them on, and said once for all of them.
    const size_t noMapping = 1;
    for (const auto &a : answers) {
        SCOPED_TRACE(a.body);
        const std::string line = "critical No mapping in /data/mapping: " + a.why;
        const size_t said = out.count(line);
        tqrControl.put("/_stub/body/api/v1/config/mapping", a.body);
        restarts.request();
        ASSERT_TRUE(out.waitFor("Talvik started.", started + 1));
        started = out.count("Talvik started.");
        EXPECT_EQ(out.count(line), said + 1);
        EXPECT_EQ(out.count("No mapping from TQR; asking again every 10 seconds."), noMapping);
        // Asked again ten seconds later; the parser says why again, the
        // retry nothing more.
        clock.advance(seconds(10));
        ASSERT_TRUE(out.waitFor("Talvik started.", started + 1));
        started = out.count("Talvik started.");
        EXPECT_EQ(out.count(line), said + 2);
        EXPECT_EQ(out.count("No mapping from TQR; asking again every 10 seconds."), noMapping);
        EXPECT_EQ(differing(stateFiles(root), stored), std::vector<std::string>{});
    }
    EXPECT_EQ(out.count("Removed the state folder"), 0u);

    // The real mapping is back: the client's value with it.
    tqrControl.clear();
    clock.advance(seconds(10));
    ASSERT_TRUE(out.waitFor("Talvik started.", started + 1));
    runtimeRequestStop();
    ASSERT_EQ(loop.get(), StartResult::Stopped);
    PropertyValue v{};
    uint32_t cursor = kPropCovIncrement;
    ASSERT_EQ(appReadProperty(vdi, ai, kPropCovIncrement, kNoArrayIndex, &v, &cursor), 0u);
    EXPECT_EQ(v.datatype, kDtReal);
    EXPECT_EQ(v.value.f, 7.25f);
    runtimeCleanup();
    stackShutdown();
    shuttingDown = false;

    // A mapping of the first load only, and one whose entries have no id
    // (a mapping of no loads, each entry said): the other loads' folders
    // and files stay, the client's value among them.
    Json fewer = real;
    fewer["loads"] = Json::array({real["loads"][0]});
    Json withoutIds = real;
    for (Json &entry : withoutIds["loads"]) {
        entry.erase("id");
    }
    const struct {
        Json answer;
        size_t loads;
    } mappings[] = {{fewer, 1}, {withoutIds, 0}};
    for (const auto &m : mappings) {
        tqrControl.put("/_stub/body/api/v1/config/mapping", m.answer.dump());
        ASSERT_EQ(runtimeStart(), StartResult::Running);
        EXPECT_EQ(loadMapping.size(), m.loads);
        runtimeCleanup();
        stackShutdown();
        shuttingDown = false;
        const auto after = stateFiles(root);
        for (const auto &[path, text] : stored) {
            EXPECT_EQ(after.count(path), 1u) << path;
        }
        EXPECT_EQ(root.get("/config/talvik/loads/30/analog-input-8"), "{\"analog-input-8\":{}}");
        EXPECT_EQ(out.count("Removed the state folder"), 0u);
    }
    EXPECT_TRUE(out.waitFor("critical Load 1 in /data/mapping skipped: id node not found"));
    EXPECT_EQ(out.count("No mapping from TQR; asking again every 10 seconds."), noMapping);
}

// A load device's DeviceCommunicationControl outlives start-ups whose
// mapping is missing, slow or no mapping: each serves no load, yet every
// restriction stays, its time running on through the restarts on the
// clock. Only a mapping that comes without the load forgets it; one that
// switches the load off keeps it.
TEST_F(Talvik, ALoadDevicesRestrictionOutlivesStartUpsWithoutAMapping) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    const Json real = Json::parse(tqrControl.get("/api/v1/config/mapping"));
    ASSERT_GE(real["loads"].size(), 2u);
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    runLoop();
    ASSERT_TRUE(out.waitFor("Talvik started."));
    const int32_t quiet = real["loads"][0]["vdi"].get<int32_t>();  // disabled until enabled
    const int32_t timed = real["loads"][1]["vdi"].get<int32_t>();  // disabled for ten minutes
    ASSERT_EQ(loadMapping.count(quiet), 1u);
    ASSERT_EQ(loadMapping.count(timed), 1u);
    constexpr int64_t tenMinutes = 600'000;
    dccApply(quiet, kDccDisable, 0);
    dccApply(timed, kDccDisable, tenMinutes);
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto from = now();
    size_t started = 1;
    // A restart; the lines it must say once more.
    const auto restart = [&](const std::vector<std::string> &lines) {
        std::vector<size_t> said;
        for (const std::string &line : lines) {
            said.push_back(out.count(line));
        }
        restarts.request();
        ASSERT_TRUE(out.waitFor("Talvik started.", ++started));
        for (size_t k = 0; k < lines.size(); ++k) {
            EXPECT_EQ(out.count(lines[k]), said[k] + 1) << lines[k];
        }
        letCyclesPass();
    };
    const std::string noMapping = "No mapping from TQR; asking again every 10 seconds.";
    const std::string timeout = "Timeout for /api/v1/config/mapping";
    // The slow mapping holds its start-up for the transfer's 5 s time-out.
    const struct {
        const char *what;
        std::string stub, body;
        int64_t heldMs;
    } answers[] = {
        {"missing", "/_stub/status/api/v1/config/mapping", "500", 0},
        {"slow", "/_stub/delay/api/v1/config/mapping", "8000", 5000},
        {"no mapping", "/_stub/body/api/v1/config/mapping", R"({"version":"9"})", 0},
    };
    int64_t left = dccTimeLeftMs(timed);
    for (const auto &a : answers) {
        SCOPED_TRACE(a.what);
        tqrControl.put(a.stub, a.body);
        restart({noMapping, timeout});
        EXPECT_TRUE(loadMapping.empty());
        EXPECT_FALSE(dccCommunicates(quiet));
        EXPECT_FALSE(dccCommunicates(timed));
        EXPECT_EQ(dccTimeLeftMs(quiet), 0);
        const int64_t without = dccTimeLeftMs(timed);
        EXPECT_LT(without, left);
        EXPECT_GE(left - without, a.heldMs) << "the start-up's time is counted";
        tqrControl.clear();
        restart({});
        EXPECT_EQ(loadMapping.count(quiet), 1u);
        EXPECT_EQ(dccState(quiet), kDccDisable);
        EXPECT_EQ(dccState(timed), kDccDisable);
        EXPECT_LE(dccTimeLeftMs(timed), without);
        left = dccTimeLeftMs(timed);
    }
    // Counted once: no more passed than the clock shows (but for the cycle
    // under way when the restriction began).
    const int64_t counted = tenMinutes - dccTimeLeftMs(timed);
    EXPECT_LE(counted, std::chrono::duration_cast<milliseconds>(now() - from).count() + 2500);

    // A restriction whose time runs out while a start-up waits for the
    // mapping ends then.
    dccApply(timed, kDccDisable, 3000);
    tqrControl.put("/_stub/delay/api/v1/config/mapping", "8000");
    restart({noMapping, timeout});
    EXPECT_EQ(dccState(timed), kDccEnable);
    tqrControl.clear();
    restart({});

    // A mapping that switches the quiet load off keeps its restriction for
    // when it is back; one without the timed load forgets that one's.
    dccApply(timed, kDccDisable, 0);
    Json changed = real;
    changed["loads"][0]["active"] = false;
    changed["loads"].erase(1);
    tqrControl.put("/_stub/body/api/v1/config/mapping", changed.dump());
    restart({});
    EXPECT_EQ(loadMapping.count(quiet), 0u);
    EXPECT_EQ(dccState(quiet), kDccDisable);
    EXPECT_EQ(dccState(timed), kDccEnable);
    EXPECT_EQ(dccRestrictedCount(), 1u);
    tqrControl.clear();
    restart({});
    EXPECT_EQ(dccState(quiet), kDccDisable);
    EXPECT_EQ(dccState(timed), kDccEnable);
    // An enable lifts it.
    dccApply(quiet, kDccEnable, 0);
    EXPECT_TRUE(dccCommunicates(quiet));
    EXPECT_EQ(dccRestrictedCount(), 0u);
    stopAll();
    dccResetAll();
}

// What a client writes and a restart does not take back: the alarm
// settings TQR's alarms give at every start are refused with
// write-access-denied (those of an object that carries an alarm; the
// limit-enable of every object an alarm can configure; all of them while
// the start's alarms have not come), and every write accepted reads as
// written after the restart. A change of TQR's alarms takes over the
// objects it configures.
TEST_F(Talvik, AClientsAlarmSettingsAreRefusedWhereTqrsAlarmsGiveThem) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    const Json alarms = Json::parse(tqrControl.get("/api/v1/config/alarms"));
    ASSERT_EQ(alarms.size(), 2u);
    ASSERT_EQ(alarms[0]["type"], 0);  // load 0's total real power, high 50, deadband 1, 10 s
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    runLoop();
    ASSERT_TRUE(out.waitFor("Talvik started."));
    const int32_t vdi = 1001;
    ASSERT_EQ(loadMapping.at(vdi)->getId(), 0);
    const uint32_t power = objectIdMake(kObjAnalogInput, kLoadRealPower);  // carries alarm 1
    const uint32_t amps = objectIdMake(kObjAnalogInput, kLoadAmperage);    // alarmable, no alarm of load 0
    const uint32_t volts = objectIdMake(kObjAnalogInput, kLoadVoltageL1N); // no alarm can configure it
    const auto real = [](double x) {
        PropertyValue v{};
        v.datatype = kDtReal;
        v.value.f = static_cast<float>(x);
        return v;
    };
    const auto unsignedValue = [](uint32_t u) {
        PropertyValue v{};
        v.datatype = kDtUnsigned;
        v.value.u = u;
        return v;
    };
    const auto enable = [](bool low, bool high) {
        PropertyValue v{};
        v.datatype = kDtBitString;
        v.length = 2;
        v.value.octets[0] = static_cast<uint8_t>((low ? 0x80 : 0) | (high ? 0x40 : 0));
        return v;
    };
    // What a read shows, as text.
    const auto shown = [&](uint32_t id, uint32_t property) -> std::string {
        PropertyValue v{};
        uint32_t cursor = property;
        const uint32_t e = appReadProperty(vdi, id, property, kNoArrayIndex, &v, &cursor);
        if (e != 0) {
            return "error " + std::to_string(e);
        }
        if (v.datatype == kDtReal) {
            return std::to_string(v.value.f);
        }
        if (v.datatype == kDtBitString) {
            return "bits " + std::to_string(v.value.octets[0]);
        }
        return std::to_string(v.value.u);
    };
    struct Write {
        const char *what;
        uint32_t id, property;
        PropertyValue value;
        bool accepted;
    };
    // Writes; what each accepted one then shows, which a restart keeps.
    const auto writeAll = [&](const std::vector<Write> &writes) {
        std::map<std::pair<uint32_t, uint32_t>, std::string> expected;
        for (const Write &w : writes) {
            PropertyValue v = w.value;
            const std::string before = shown(w.id, w.property);
            const uint32_t e = appWriteProperty(vdi, w.id, w.property, kNoArrayIndex, &v);
            EXPECT_EQ(e, w.accepted ? 0u : kErrWriteAccessDenied) << w.what;
            if (w.accepted) {
                expected[{w.id, w.property}] = shown(w.id, w.property);
            } else {
                EXPECT_EQ(shown(w.id, w.property), before) << w.what;
            }
        }
        return expected;
    };
    const auto restartAndCompare = [&](const std::map<std::pair<uint32_t, uint32_t>, std::string> &expected,
                                       size_t started) {
        runtimeHandleSignal(SIGHUP);
        ASSERT_TRUE(out.waitFor("Talvik started.", started));
        for (const auto &[at, text] : expected) {
            EXPECT_EQ(shown(at.first, at.second), text) << "object " << (at.first & 0x3FFFFF) << " property "
                                                        << at.second;
        }
    };

    const auto written = writeAll({
        {"high-limit of an alarm's object", power, kPropHighLimit, real(40), false},
        {"deadband of an alarm's object", power, kPropDeadband, real(50), false},
        {"limit-enable of an alarm's object", power, kPropLimitEnable, enable(false, false), false},
        {"time-delay of an alarm's object", power, kPropTimeDelay, unsignedValue(3), false},
        {"cov-increment of an alarm's object", power, kPropCovIncrement, real(2.5), true},
        {"high-limit of an alarmable object", amps, kPropHighLimit, real(70), true},
        {"deadband of an alarmable object", amps, kPropDeadband, real(3), true},
        {"time-delay of an alarmable object", amps, kPropTimeDelay, unsignedValue(7), true},
        {"limit-enable of an alarmable object", amps, kPropLimitEnable, enable(false, true), false},
        {"high-limit of another object", volts, kPropHighLimit, real(300), true},
        {"low-limit of another object", volts, kPropLowLimit, real(90), true},
        {"limit-enable of another object", volts, kPropLimitEnable, enable(true, true), true},
        {"time-delay of another object", volts, kPropTimeDelay, unsignedValue(9), true},
    });
    restartAndCompare(written, 2);
    // The alarm's settings, as TQR gives them.
    EXPECT_EQ(shown(power, kPropHighLimit), std::to_string(50.0f));
    EXPECT_EQ(shown(power, kPropDeadband), std::to_string(1.0f));
    EXPECT_EQ(shown(power, kPropLimitEnable), "bits 64");
    EXPECT_EQ(shown(power, kPropTimeDelay), "10");
    EXPECT_EQ(shown(amps, kPropLimitEnable), "bits 0");

    // TQR's alarms change: load 0's alarm moves to 60, and a new one takes
    // over the amperage a client had set.
    Json changed = alarms;
    changed[0]["setPoint"] = 60;
    changed.push_back({{"id", 3}, {"vinLineLoadOrCt", 0}, {"setPoint", 90}, {"deadband", 4}, {"delay", 6},
                       {"led", false}, {"relay", false}, {"type", 10}, {"state", 2}});
    tqrControl.put("/_stub/body/api/v1/config/alarms", changed.dump());
    runtimeHandleSignal(SIGHUP);
    ASSERT_TRUE(out.waitFor("Talvik started.", 3));
    EXPECT_EQ(shown(power, kPropHighLimit), std::to_string(60.0f));
    EXPECT_EQ(shown(amps, kPropHighLimit), std::to_string(90.0f));
    EXPECT_EQ(shown(amps, kPropDeadband), std::to_string(4.0f));
    EXPECT_EQ(shown(amps, kPropTimeDelay), "6");
    PropertyValue v = real(75);
    EXPECT_EQ(appWriteProperty(vdi, amps, kPropHighLimit, kNoArrayIndex, &v), kErrWriteAccessDenied);

    // No alarm left: the limits are off, and what a client writes now stays
    // (but limit-enable, which the next alarms decide).
    tqrControl.put("/_stub/body/api/v1/config/alarms", "[]");
    runtimeHandleSignal(SIGHUP);
    ASSERT_TRUE(out.waitFor("Talvik started.", 4));
    EXPECT_EQ(shown(power, kPropLimitEnable), "bits 0");
    const auto freed = writeAll({
        {"high-limit of a former alarm's object", power, kPropHighLimit, real(45), true},
        {"deadband of a former alarm's object", power, kPropDeadband, real(2), true},
        {"limit-enable of a former alarm's object", power, kPropLimitEnable, enable(false, true), false},
    });
    restartAndCompare(freed, 5);

    // Alarms that do not come: which objects carry one is not known, and
    // every alarmable object refuses its alarm settings until they come.
    tqrControl.put("/_stub/delay/api/v1/config/alarms", "8000");
    runtimeHandleSignal(SIGHUP);
    ASSERT_TRUE(out.waitFor("Timeout for /api/v1/config/alarms"));
    ASSERT_TRUE(out.waitFor("Talvik started.", 6));
    const auto unknown = writeAll({
        {"high-limit of an alarmable object", power, kPropHighLimit, real(46), false},
        {"time-delay of an alarmable object", amps, kPropTimeDelay, unsignedValue(8), false},
        {"high-limit of another object", volts, kPropHighLimit, real(310), true},
    });
    // Back: TQR's own alarms again.
    tqrControl.clear();
    restartAndCompare(unknown, 7);
    EXPECT_EQ(shown(power, kPropHighLimit), std::to_string(50.0f));
    stopAll();
}

// What a client reads of an object's property, as text: a number, "bits
// N/first octet", or the error.
std::string clientReads(int32_t device, uint32_t id, uint32_t property) {
    PropertyValue v{};
    uint32_t cursor = property;
    const uint32_t e = appReadProperty(device, id, property, kNoArrayIndex, &v, &cursor);
    if (e != 0) {
        return "error " + std::to_string(e);
    }
    switch (v.datatype) {
        case kDtReal:
            return std::to_string(v.value.f);
        case kDtDouble:
            return std::to_string(v.value.d);
        case kDtBitString:
            return "bits " + std::to_string(v.length) + "/" + std::to_string(v.value.octets[0]);
        default:
            return std::to_string(v.value.u);
    }
}

// The invariant: nothing a write acknowledged changes at a restart, but
// where a change of TQR's alarms gives the object an alarm (which then
// takes over its alarm settings); and a write of an alarm setting is
// refused exactly where a restart would take it back. Random writes to the
// objects of a load and of the root, random alarm lists of TQR and restarts
// by SIGHUP. WRITE_SEED=n repeats a run.
TEST_F(Talvik, RandomWritesAlarmListsAndRestartsKeepEveryAcknowledgedWrite) {
    const uint32_t seed = seedFrom("WRITE_SEED");
    SCOPED_TRACE("WRITE_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };

    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    runLoop();
    size_t started = 1;
    ASSERT_TRUE(out.waitFor("Talvik started.", started));
    struct Subject {
        const char *what;
        int32_t device;
        uint32_t id;
        bool alarmable;
    };
    const uint32_t ai = kObjAnalogInput;
    const Subject subjects[] = {
        {"load 0's total real power", 1001, objectIdMake(ai, kLoadRealPower), true},
        {"load 0's total amperage", 1001, objectIdMake(ai, kLoadAmperage), true},
        {"load 0's apparent power factor", 1001, objectIdMake(ai, kLoadApparentPowerFactor), true},
        {"load 0's energy", 1001, objectIdMake(kObjLargeAnalogValue, kLoadKwh), true},
        {"load 0's line 1 voltage", 1001, objectIdMake(ai, kLoadVoltageL1N), false},
        {"input 0's line 1 voltage", -1, objectIdMake(ai, 1), true},
        {"input 0's line 1 phase angle", -1, objectIdMake(ai, 7), false},
    };
    // TQR's alarms that reach them, of which each list draws some.
    const auto alarmOf = [&](int id, int source, int type) {
        return Json{{"id", id},        {"vinLineLoadOrCt", source},
                    {"setPoint", 20 + static_cast<int>(pick(100))}, {"deadband", static_cast<int>(pick(3))},
                    {"delay", static_cast<int>(pick(20))},          {"led", true},
                    {"relay", false},  {"type", type},              {"state", 2}};
    };
    const std::pair<int, int> drawable[] = {{0, 0}, {0, 1}, {0, 10}, {0, 12}, {0, 3}, {0, 9}, {1, 0}};
    const auto settings = std::vector<uint32_t>{kPropHighLimit,  kPropLowLimit,        kPropDeadband,
                                                kPropLimitEnable, kPropTimeDelay,      kPropTimeDelayNormal,
                                                kPropEventEnable, kPropCovIncrement,   kPropEventAlgorithmInhibit};
    const auto shown = clientReads;
    const auto object = [](const Subject &s) -> BACnetObject * {
        const ObjectMap &map = s.device < 0 ? deviceObjectMap : loadMapping.at(s.device)->getObjectMap();
        return objectMapFindId(map, s.id);
    };
    struct Acknowledged {
        const Subject *subject;
        uint32_t property;
        std::string value;
        int list;  // the alarm list in force when it was written
    };
    std::vector<Acknowledged> acknowledged;
    int list = 0;
    std::string history;
    for (int step = 0; step < 60; ++step) {
        const uint32_t what = pick(8);
        if (what < 5) {
            const Subject &s = subjects[pick(static_cast<uint32_t>(std::size(subjects)))];
            const uint32_t property = settings[pick(static_cast<uint32_t>(settings.size()))];
            PropertyValue v{};
            const bool large = objectIdType(s.id) == kObjLargeAnalogValue;
            switch (property) {
                case kPropLimitEnable:
                case kPropEventEnable:
                    v.datatype = kDtBitString;
                    v.length = property == kPropLimitEnable ? 2 : 3;
                    v.value.octets[0] = static_cast<uint8_t>(pick(8) << 5);
                    break;
                case kPropTimeDelay:
                case kPropTimeDelayNormal:
                    v.datatype = kDtUnsigned;
                    v.value.u = pick(100);
                    break;
                case kPropEventAlgorithmInhibit:
                    v.datatype = kDtBoolean;
                    v.value.u = pick(2);
                    break;
                default: {
                    const double x = static_cast<double>(static_cast<int>(pick(200)) - 50) + 0.5;
                    v.datatype = large ? kDtDouble : kDtReal;
                    large ? void(v.value.d = property == kPropCovIncrement ? std::fabs(x) : x)
                          : void(v.value.f = static_cast<float>(property == kPropCovIncrement ? std::fabs(x) : x));
                }
            }
            const BACnetObject *o = object(s);
            ASSERT_NE(o, nullptr) << s.what;
            const bool alarmSetting = property != kPropCovIncrement;
            const bool taken =
                alarmSetting && s.alarmable && (!o->alarmEntries.empty() || property == kPropLimitEnable);
            const uint32_t e = appWriteProperty(s.device, s.id, property, kNoArrayIndex, &v);
            history += "\n write " + std::string(s.what) + " " + std::to_string(property) + ": " +
                       std::to_string(e);
            ASSERT_EQ(e == kErrWriteAccessDenied, taken) << s.what << " " << property << history;
            if (e == 0) {
                // The last write of a property is the one that counts.
                std::erase_if(acknowledged,
                              [&](const Acknowledged &a) { return a.subject == &s && a.property == property; });
                acknowledged.push_back({&s, property, shown(s.device, s.id, property), list});
            }
            continue;
        }
        if (what == 5) {
            Json alarms = Json::array();
            int id = 0;
            for (const auto &[source, type] : drawable) {
                if (pick(2) == 0) {
                    alarms.push_back(alarmOf(++id, source, type));
                }
            }
            tqrControl.put("/_stub/body/api/v1/config/alarms", alarms.dump());
            ++list;
            history += "\n alarms " + alarms.dump();
        }
        history += "\n restart";
        runtimeHandleSignal(SIGHUP);
        ASSERT_TRUE(out.waitFor("Talvik started.", ++started)) << history;
        for (auto it = acknowledged.begin(); it != acknowledged.end();) {
            const BACnetObject *o = object(*it->subject);
            if (!o->alarmEntries.empty() && it->property != kPropCovIncrement) {
                // An alarm of a later list took the object over.
                ASSERT_NE(it->list, list) << it->subject->what << " " << it->property << history;
                it = acknowledged.erase(it);
                continue;
            }
            ASSERT_EQ(shown(it->subject->device, it->subject->id, it->property), it->value)
                << it->subject->what << " " << it->property << history;
            ++it;
        }
    }
    stopAll();
}

// Values a client writes come back unchanged after a restart, the smallest
// ones too; a state file holding a value no write would give (a
// cov-increment of 0) loads the object's own value with a line.
TEST_F(Talvik, WrittenValuesSurviveARestartAndRefusedOnesFallBack) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    ASSERT_FALSE(loadMapping.empty());
    const int32_t vdi = loadMapping.begin()->second->getVdi();
    const std::string folder = "/config/talvik/loads/" + std::to_string(loadMapping.begin()->second->getId());
    const uint32_t ai = objectIdMake(kObjAnalogInput, 1);
    const uint32_t lav = objectIdMake(kObjLargeAnalogValue, 1);
    const uint32_t other = objectIdMake(kObjAnalogInput, 2);
    const auto writeValue = [&](uint32_t id, uint32_t property, bool isDouble, double x) {
        PropertyValue v{};
        v.datatype = isDouble ? kDtDouble : kDtReal;
        isDouble ? void(v.value.d = x) : void(v.value.f = static_cast<float>(x));
        return appWriteProperty(vdi, id, property, kNoArrayIndex, &v);
    };
    const auto readValue = [&](uint32_t id, uint32_t property) {
        PropertyValue v{};
        uint32_t cursor = property;
        EXPECT_EQ(appReadProperty(vdi, id, property, kNoArrayIndex, &v, &cursor), 0u);
        return v.datatype == kDtDouble ? v.value.d : static_cast<double>(v.value.f);
    };
    struct Written {
        uint32_t id, property;
        bool isDouble;
        double value;
    } const written[] = {
        {ai, kPropCovIncrement, false, 0.000004}, {ai, kPropHighLimit, false, 0.0000049},
        {ai, kPropLowLimit, false, 0.0000001},    {ai, kPropDeadband, false, 0.0000049},
        {lav, kPropCovIncrement, true, 0.000004}, {lav, kPropHighLimit, true, 0.0000049},
        {lav, kPropLowLimit, true, 0.0000001},    {lav, kPropDeadband, true, 0.0000049},
    };
    for (const Written &w : written) {
        ASSERT_EQ(writeValue(w.id, w.property, w.isDouble, w.value), 0u) << w.property;
    }
    const double ownIncrement = loadMapping.begin()->second->analogInput(2)->getCovIncrement();
    ASSERT_GT(ownIncrement, 0.0);
    runtimeCleanup();
    stackShutdown();

    const std::string otherFile = folder + "/analog-input-2";
    std::string text = root.get(otherFile);
    const size_t at = text.find("\"cov-increment\":");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, text.find(',', at) - at, "\"cov-increment\":0");
    root.put(otherFile, text);

    ASSERT_EQ(runtimeStart(), StartResult::Running);
    for (const Written &w : written) {
        const double expected = w.isDouble ? w.value : static_cast<double>(static_cast<float>(w.value));
        EXPECT_EQ(readValue(w.id, w.property), expected) << w.property;
    }
    EXPECT_EQ(readValue(other, kPropCovIncrement), static_cast<double>(static_cast<float>(ownIncrement)));
    char kept[64];
    const auto [end, ec] = std::to_chars(kept, kept + sizeof kept, ownIncrement);
    ASSERT_EQ(ec, std::errc());
    EXPECT_GE(out.count("Refused cov-increment 0 in " + otherFile + ", keeping " + std::string(kept, end)),
              1u);
    runtimeCleanup();
    stackShutdown();
}

// ---- start-up answers that do not come ----

// A client's view of an object's alarm settings: TQR's high limit, none, or
// not known (status-flags fault, reliability configuration-error, the
// algorithm held; an object that reports events in the fault state, with
// in-alarm, once the event thread has seen it).
std::string alarmView(int32_t device, uint32_t id) {
    const std::string reliability = clientReads(device, id, kPropReliability);
    const std::string flags = clientReads(device, id, kPropStatusFlags);
    if (reliability == "10") {
        const bool reports = clientReads(device, id, kPropEventDetectionEnable) == "1";
        const bool held = clientReads(device, id, kPropEventAlgorithmInhibit) == "1" &&
                          clientReads(device, id, kPropEventState) == (reports ? "1" : "0");
        return std::string("unknown") + (flags == (reports ? "bits 4/192" : "bits 4/64") ? "" : " with flags " + flags) +
               (held ? "" : " not held in fault");
    }
    if (reliability != "0" || (flags != "bits 4/0" && flags != "bits 4/128")) {
        return "reliability " + reliability + " flags " + flags;
    }
    const std::string enable = clientReads(device, id, kPropLimitEnable);
    if (enable == "bits 2/0") {
        // Inhibited from the factory until an alarm first set it up; what
        // held the algorithm while the settings were unknown is never saved.
        return clientReads(device, id, kPropEventAlgorithmInhibit) == "0" ? "none" : "none, inhibited";
    }
    return enable + " high " + clientReads(device, id, kPropHighLimit);
}

std::string highLimitView(double limit) { return "bits 2/64 high " + std::to_string(static_cast<float>(limit)); }

// The Device object's reliability as a client reads it: alone, and within
// ALL as ReadPropertyMultiple walks it; the two must agree. device -1 is the
// root, else a load's device.
std::string deviceReliability(int32_t device) {
    appStackLock();
    PropertyValue v{};
    uint32_t id = kDeviceWildcard;
    const uint32_t e = svcAccessProperty(device, &id, kPropReliability, kNoArrayIndex, 0, &v, nullptr);
    const std::string alone = e != 0 ? "error " + std::to_string(e) : std::to_string(v.value.u);
    propFreeValue(&v);
    std::string inAll = "absent from ALL";
    uint32_t cursor = kPropAll;
    for (int guard = 0; guard < 100; ++guard) {
        PropertyValue p{};
        id = kDeviceWildcard;
        const uint32_t error = svcAccessProperty(device, &id, kPropAll, kNoArrayIndex, 0, &p, &cursor);
        if (error == 0 && cursor == kPropReliability) {
            inAll = std::to_string(p.value.u);
        }
        propFreeValue(&p);
        if (error != 0) {
            break;
        }
    }
    appStackUnlock();
    return alone == inAll ? alone : alone + ", in ALL " + inAll;
}

// Whether the Device object comes to read the reliability: a load's device
// is served from its first load data on, and a poll of the time a busy
// machine makes late reads communication-failure for its while.
bool deviceReads(int32_t device, const std::string &reliability) {
    return eventually([&] { return deviceReliability(device) == reliability; });
}

// Every answer a start-up needs, late beyond the transport's wait: each is
// said once, what it owns is absent or said unknown, the start-ups ask again
// every 10 s on the clock, and each answer is applied once it comes in time.
// The set points of the alarms that came late are those then in force, and
// a set point TQR no longer has holds no object in alarm meanwhile.
TEST_F(Talvik, EveryLateStartUpAnswerIsAskedForAgainAndAppliedWhenItComes) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    // Load 0's power, 26.2 kW, over a 20 kW alarm without delay: in alarm
    // at once.
    Json loads = Json::parse(tqrControl.get("/api/v1/data/loads"));
    for (Json &load : loads["load"]) {
        load["tot_p"] = load["id"] == 0 ? 26200.0 : 1000.0;
    }
    tqrControl.put("/_stub/body/api/v1/data/loads", loads.dump());
    Json alarms = Json::parse(tqrControl.get("/api/v1/config/alarms"));
    ASSERT_EQ(alarms.size(), 2u);
    ASSERT_EQ(alarms[0]["type"], 0);
    ASSERT_EQ(alarms[1]["type"], 10);
    alarms[0]["setPoint"] = 20;
    alarms[0]["delay"] = 0;
    tqrControl.put("/_stub/body/api/v1/config/alarms", alarms.dump());
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    runLoop();
    ASSERT_TRUE(out.waitFor("Talvik started."));
    const uint32_t power = objectIdMake(kObjAnalogInput, kLoadRealPower);
    const uint32_t amps = objectIdMake(kObjAnalogInput, kLoadAmperage);
    ASSERT_EQ(loadMapping.at(1001)->getId(), 0);
    ASSERT_EQ(loadMapping.at(1002)->getId(), 1);
    EXPECT_EQ(alarmView(1002, amps), highLimitView(80));
    ASSERT_TRUE(eventually([&] { return clientReads(1001, power, kPropEventState) == "3"; }))
        << "load 0's power is above 20 kW";

    // TQR's answers change, and each comes late.
    alarms[0]["setPoint"] = 50;
    alarms.erase(1);
    Json time = Json::parse(tqrControl.get("/api/v1/system/time"));
    time["timezoneOffset"] = 3600;
    Json identity = Json::parse(tqrControl.get("/api/v1/config/static"));
    identity["serial"] = "ZM-000002";
    Json info = Json::parse(tqrControl.get("/api/v1/config/info"));
    info["siteInfo"]["site"] = "Other site";
    Json ethernet = Json::parse(tqrControl.get("/api/v1/config/ethernet"));
    ethernet["ipv6Address"] = "fd00::10";
    Json pulses = Json::parse(tqrControl.get("/api/v1/config/pulse"));
    pulses[0]["active"] = true;
    const struct {
        const char *path, *what;
        Json body;
    } answers[] = {
        {"api/v1/system/time", "time", time},
        {"api/v1/config/static", "static identity", identity},
        {"api/v1/config/info", "site information", info},
        {"api/v1/config/mapping", "mapping", Json::parse(tqrControl.get("/api/v1/config/mapping"))},
        {"api/v1/config/ethernet", "Ethernet settings", ethernet},
        {"api/v1/config/pulse", "pulse configuration", pulses},
        {"api/v1/config/alarms", "alarms", alarms},
    };
    const auto said = [&](const char *what) {
        return out.count(std::string("No ") + what + " from TQR; asking again every 10 seconds.");
    };
    const auto came = [&](const char *what) { return out.count(std::string("The ") + what + " from TQR came."); };
    for (const auto &a : answers) {
        tqrControl.put(std::string("/_stub/body/") + a.path, a.body.dump());
        tqrControl.put(std::string("/_stub/delay/") + a.path, "8000");
    }
    restarts.request();
    ASSERT_TRUE(out.waitFor("Talvik started.", 2));
    for (const auto &a : answers) {
        EXPECT_EQ(said(a.what), 1u) << a.what;
    }
    EXPECT_TRUE(deviceReads(-1, "10")) << deviceReliability(-1);
    EXPECT_TRUE(loadMapping.empty());
    EXPECT_TRUE(pulseMapping.empty());
    ASSERT_TRUE(restarts.dueAt().has_value());
    EXPECT_EQ(*restarts.dueAt(), restarts.now() + seconds(10));

    // At the next try all but the alarms come in time: applied; the alarms
    // late again: asked, not said again, and unknown to a client.
    for (const auto &a : answers) {
        if (std::string(a.what) != "alarms") {
            tqrControl.put(std::string("/_stub/delay/") + a.path, "0");
        }
    }
    clock.advance(milliseconds(9999));
    letCyclesPass();
    EXPECT_EQ(out.count("Talvik started."), 2u);
    const size_t alarmTimeouts = out.count("Timeout for /api/v1/config/alarms");
    clock.advance(milliseconds(1));
    ASSERT_TRUE(out.waitFor("Talvik started.", 3));
    EXPECT_EQ(out.count("Timeout for /api/v1/config/alarms"), alarmTimeouts + 1);
    for (const auto &a : answers) {
        EXPECT_EQ(said(a.what), 1u) << a.what;
        EXPECT_EQ(came(a.what), std::string(a.what) == "alarms" ? 0u : 1u) << a.what;
    }
    EXPECT_EQ(staticConfig.getSerial(), "ZM-000002");
    EXPECT_EQ(siteInfo.getSite(), "Other site");
    EXPECT_EQ(communicationConfig.getIpv6Address(), "fd00::10");
    EXPECT_EQ(tqrTimeSnapshot().tqrTimezoneMinutes, 60);
    // The alarms are none of the Device object's.
    EXPECT_TRUE(deviceReads(-1, "0")) << deviceReliability(-1);
    EXPECT_TRUE(deviceReads(1001, "0")) << deviceReliability(1001);
    ASSERT_EQ(loadMapping.count(1001), 1u);
    EXPECT_FALSE(pulseMapping.empty());
    // The 20 kW TQR no longer has holds load 0's power in alarm no more:
    // it is in fault, not in high-limit.
    EXPECT_TRUE(eventually([&] { return clientReads(1001, power, kPropEventState) == "1"; }));
    for (int32_t device : {1001, 1002}) {
        for (uint32_t id : {power, amps}) {
            EXPECT_TRUE(eventually([&] { return alarmView(device, id) == "unknown"; }))
                << device << " " << id << ": " << alarmView(device, id);
        }
    }
    // An input's objects read communication-failure until the poller brings
    // their values, which a busy machine may take a while to do.
    for (const auto &[position, input] : inputMapping) {
        for (const BACnetObject *o : input->alarmObjects()) {
            EXPECT_TRUE(eventually([o] { return o->getReliability() == kReliabilityConfigurationError; }))
                << o->getObjectName() << ": " << o->getReliability();
        }
    }
    // Its settings stay refused to a client.
    PropertyValue limit{};
    limit.datatype = kDtReal;
    limit.value.f = 30;
    EXPECT_EQ(appWriteProperty(1001, power, kPropHighLimit, kNoArrayIndex, &limit), kErrWriteAccessDenied);

    // In time at last: TQR's alarms are those in force, nothing unknown.
    tqrControl.put("/_stub/delay/api/v1/config/alarms", "0");
    clock.advance(seconds(10));
    ASSERT_TRUE(out.waitFor("Talvik started.", 4));
    EXPECT_EQ(came("alarms"), 1u);
    EXPECT_EQ(said("alarms"), 1u);
    EXPECT_EQ(alarmView(1001, power), highLimitView(50));
    // Its alarm gone while the alarms were unknown: the inhibit the alarm
    // last set, not the one the unknown settings imposed.
    EXPECT_EQ(alarmView(1002, amps), "none");
    EXPECT_EQ(alarmView(1001, amps), "none, inhibited");
    EXPECT_TRUE(eventually([&] { return clientReads(1001, power, kPropEventState) == "0"; }));
    EXPECT_FALSE(restarts.dueAt().has_value());
    letCyclesPass();
    EXPECT_EQ(out.count("Talvik started."), 4u);
    stopAll();
}

// Each answer refused alone at a start-up: the Device object (the root's and
// a load's) reads configuration-error exactly while one of its own answers
// is missing, and no-fault again at the start-up it comes; a time the
// poller does not get reads communication-failure until it comes.
TEST_F(Talvik, TheDeviceIsUnreliableExactlyWhileAnAnswerItOwnsIsMissing) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    runLoop();
    size_t started = 1;
    ASSERT_TRUE(out.waitFor("Talvik started.", started));
    EXPECT_TRUE(deviceReads(-1, "0")) << deviceReliability(-1);
    const struct {
        const char *path;
        bool device;
    } answers[] = {
        {"api/v1/system/time", true},     {"api/v1/config/static", true},   {"api/v1/config/info", true},
        {"api/v1/config/ethernet", true}, {"api/v1/config/mapping", false}, {"api/v1/config/pulse", false},
        {"api/v1/config/alarms", false},
    };
    for (const auto &a : answers) {
        SCOPED_TRACE(a.path);
        tqrControl.put(std::string("/_stub/status/") + a.path, "500");
        restarts.request();
        ASSERT_TRUE(out.waitFor("Talvik started.", ++started));
        const std::string expected = a.device ? "10" : "0";
        EXPECT_TRUE(deviceReads(-1, expected)) << deviceReliability(-1);
        for (const auto &[vdi, load] : loadMapping) {
            EXPECT_TRUE(deviceReads(vdi, expected)) << "device " << vdi << ": " << deviceReliability(vdi);
        }
        tqrControl.clear();
        clock.advance(seconds(10));
        ASSERT_TRUE(out.waitFor("Talvik started.", ++started));
        EXPECT_TRUE(deviceReads(-1, "0")) << deviceReliability(-1);
        ASSERT_EQ(loadMapping.count(1001), 1u);
        EXPECT_TRUE(deviceReads(1001, "0")) << deviceReliability(1001);
    }
    // The poller's time, refused with nothing missing at the start-up: the
    // clock stands at TQR's answer before, a failure of communication (12)
    // until a poll brings the time again.
    tqrControl.put("/_stub/status/api/v1/system/time", "500");
    EXPECT_TRUE(deviceReads(-1, "12")) << deviceReliability(-1);
    EXPECT_TRUE(deviceReads(1001, "12")) << deviceReliability(1001);
    tqrControl.clear();
    EXPECT_TRUE(deviceReads(-1, "0")) << deviceReliability(-1);
    EXPECT_FALSE(restarts.dueAt().has_value());
    stopAll();
}

// A new name goes to TQR with the site's other texts. While they are missing
// the record holds no text of TQR's (the meter's defaults at the first
// start): the write is refused and TQR's texts stay; with them it is taken.
TEST_F(Talvik, TheDeviceNameIsWrittenOnlyWithTqrsSiteTexts) {
    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    const std::string site = Json::parse(tqrControl.get("/api/v1/config/info"))["siteInfo"]["site"];
    ASSERT_FALSE(site.empty());
    siteInfo = SiteInfo();
    tqrControl.put("/_stub/status/api/v1/config/info", "500");
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    runLoop();
    ASSERT_TRUE(out.waitFor("Talvik started."));
    const auto writeName = [](const std::string &name) {
        CharString *text = appNewCharString(name);
        PropertyValue v{};
        v.datatype = kDtCharString;
        v.value.block = text;
        appStackLock();
        const uint32_t e = appDeviceWriteProperty(-1, 1, kDeviceWildcard, kPropObjectName, kNoArrayIndex, &v);
        appStackUnlock();
        std::free(text);
        return e;
    };
    // TQR answers again, but this start-up holds none of its texts.
    tqrControl.clear();
    EXPECT_EQ(writeName("Written while missing"), kErrWriteAccessDenied);
    Json info = Json::parse(tqrControl.get("/api/v1/config/info"))["siteInfo"];
    EXPECT_EQ(info["site"], site);
    EXPECT_NE(info["name"], "Written while missing");

    clock.advance(seconds(10));
    ASSERT_TRUE(out.waitFor("Talvik started.", 2));
    EXPECT_EQ(writeName("Written"), 0u);
    info = Json::parse(tqrControl.get("/api/v1/config/info"))["siteInfo"];
    EXPECT_EQ(info["site"], site);
    EXPECT_EQ(info["name"], "Written");
    stopAll();
}

// The invariant: after every start-up each alarmable object holds TQR's
// latest alarm settings, or a client reads them as unknown; what a missing
// mapping or pulse configuration owns is absent; each missing answer is said
// once while it stays missing. Each step draws which answers come late
// (beyond the transport's wait), are refused, and how TQR's alarms change,
// then restarts: by the retry on the clock when one is due, else by a
// request. FETCH_SEED=n repeats a run.
TEST_F(Talvik, RandomLateMissingAndChangedAnswersLeaveEveryAlarmKnownOrUnknown) {
    const unsigned seed = meter::host::testSeed("FETCH_SEED");
    SCOPED_TRACE("FETCH_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };

    ASSERT_TRUE(programtest::makeEth0());
    startTqr();
    Json pulses = Json::parse(tqrControl.get("/api/v1/config/pulse"));
    pulses[0]["active"] = true;
    const Json mapping = Json::parse(tqrControl.get("/api/v1/config/mapping"));
    ASSERT_GE(mapping["loads"].size(), 2u);
    ASSERT_EQ(runtimeStart(), StartResult::Running);
    runLoop();
    size_t started = 1;
    ASSERT_TRUE(out.waitFor("Talvik started.", started));

    const struct {
        const char *path, *what;
    } answers[] = {
        {"api/v1/system/time", "time"},
        {"api/v1/config/static", "static identity"},
        {"api/v1/config/info", "site information"},
        {"api/v1/config/mapping", "mapping"},
        {"api/v1/config/ethernet", "Ethernet settings"},
        {"api/v1/config/pulse", "pulse configuration"},
        {"api/v1/config/alarms", "alarms"},
    };
    constexpr size_t kAnswers = std::size(answers);
    const uint32_t power = objectIdMake(kObjAnalogInput, kLoadRealPower);  // type 0, high
    const uint32_t amps = objectIdMake(kObjAnalogInput, kLoadAmperage);    // type 10, high
    Json alarms = Json::array();
    // The objects an alarm has set up (the scenario's load 0 power and load
    // 1 amperage at the first start): their algorithm is no longer
    // inhibited once their alarm is gone.
    std::set<std::pair<int32_t, uint32_t>> setUp = {{1001, power}, {1002, amps}};
    bool missing[kAnswers] = {};
    size_t spells[kAnswers] = {};
    for (int step = 0; step < 8; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        tqrControl.clear();
        tqrControl.put("/_stub/body/api/v1/config/pulse", pulses.dump());
        // TQR's alarms change at times: a high alarm or none on each load's
        // power and amperage.
        if (step == 0 || pick(2) == 0) {
            alarms = Json::array();
            int id = 1;
            for (const Json &load : mapping["loads"]) {
                for (int type : {0, 10}) {
                    if (pick(2) == 0) {
                        alarms.push_back({{"id", id++}, {"vinLineLoadOrCt", load["id"]},
                                          {"setPoint", 20 + static_cast<int>(pick(100))}, {"deadband", 1},
                                          {"delay", 0}, {"led", true}, {"relay", false}, {"type", type},
                                          {"state", 2}});
                    }
                }
            }
        }
        tqrControl.put("/_stub/body/api/v1/config/alarms", alarms.dump());
        // Refused ones cost nothing; a late one the transport's wait.
        bool failing[kAnswers] = {};
        for (size_t k = 0; k < kAnswers; ++k) {
            if (pick(5) == 0) {
                failing[k] = true;
                tqrControl.put(std::string("/_stub/status/") + answers[k].path, "500");
            }
        }
        std::string late = "none";
        if (pick(3) == 0) {
            const size_t k = pick(kAnswers);
            failing[k] = true;
            late = answers[k].what;
            tqrControl.put(std::string("/_stub/status/") + answers[k].path, "200");
            tqrControl.put(std::string("/_stub/delay/") + answers[k].path, "8000");
        }
        SCOPED_TRACE("late: " + late);
        if (restarts.dueAt().has_value()) {
            clock.advance(seconds(10));
        } else {
            restarts.request();
        }
        ASSERT_TRUE(out.waitFor("Talvik started.", ++started));

        bool anyMissing = false;
        for (size_t k = 0; k < kAnswers; ++k) {
            spells[k] += failing[k] && !missing[k] ? 1 : 0;
            missing[k] = failing[k];
            anyMissing = anyMissing || failing[k];
            EXPECT_EQ(out.count(std::string("No ") + answers[k].what + " from TQR; asking again every 10 seconds."),
                      spells[k])
                << answers[k].what;
        }
        EXPECT_EQ(restarts.dueAt().has_value(), anyMissing);
        // Time, identity, site and Ethernet settings are the Device object's.
        const bool deviceMissing = missing[0] || missing[1] || missing[2] || missing[4];
        EXPECT_TRUE(deviceReads(-1, deviceMissing ? "10" : "0")) << deviceReliability(-1);
        for (const auto &[vdi, load] : loadMapping) {
            EXPECT_TRUE(deviceReads(vdi, deviceMissing ? "10" : "0"))
                << "device " << vdi << ": " << deviceReliability(vdi);
        }
        EXPECT_EQ(loadMapping.empty(), missing[3]);
        EXPECT_EQ(pulseMapping.empty(), missing[5]);
        for (const Json &load : mapping["loads"]) {
            const int32_t vdi = load["vdi"].get<int32_t>();
            if (loadMapping.count(vdi) == 0) {
                continue;
            }
            for (const auto &[id, type] : {std::pair{power, 0}, std::pair{amps, 10}}) {
                std::string expected = "none, inhibited";
                for (const Json &a : alarms) {
                    if (a["vinLineLoadOrCt"] == load["id"] && a["type"] == type) {
                        expected = highLimitView(a["setPoint"].get<double>());
                    }
                }
                if (missing[6]) {
                    expected = "unknown";
                } else if (expected == "none, inhibited" && setUp.count({vdi, id}) != 0) {
                    expected = "none";
                } else if (expected != "none, inhibited") {
                    setUp.insert({vdi, id});
                }
                // An object in alarm from its saved state goes back to
                // normal at the event thread's next tick.
                EXPECT_TRUE(eventually([&, object = id] { return alarmView(vdi, object) == expected; }))
                    << "device " << vdi << " object " << (id & 0x3FFFFF) << ": " << alarmView(vdi, id)
                    << ", not " << expected;
            }
        }
        // An input's objects read communication-failure until the poller
        // brings their values, which a busy machine may take a while to do.
        const uint32_t inputsExpected = missing[6] ? kReliabilityConfigurationError : kReliabilityNoFault;
        for (const auto &[position, input] : inputMapping) {
            for (const BACnetObject *o : input->alarmObjects()) {
                EXPECT_TRUE(eventually([&, o] { return o->getReliability() == inputsExpected; }))
                    << o->getObjectName() << ": " << o->getReliability();
            }
        }
    }
    stopAll();
}

} // namespace
