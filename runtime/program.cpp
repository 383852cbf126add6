#include "runtime/program.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "arvent.h"
#include "bacnet/stack/app.h"
#include "bacnet/stack/device_control.h"
#include "bacnet/stack/stack.h"
#include "device/application.h"
#include "device/object_sets.h"
#include "meter/sysio.h"
#include "objects/object_map.h"
#include "objects/object_threads.h"
#include "device/config.h"
#include "runtime/log.h"
#include "runtime/services.h"
#include "runtime/state_dirs.h"
#include "runtime/tqr/alarm_import.h"
#include "runtime/tqr/config_import.h"
#include "runtime/tqr/live_import.h"
#include "runtime/tqr/set_import.h"
#include "runtime/tqr/transport.h"

std::atomic<bool> pollingActive{false};

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

std::thread pollThread;
std::mutex pollMutex;
std::condition_variable pollCv;
// Whether the poller's last request of TQR's time failed: the Device
// object's clock then stands at the answer before. Cleared by a start-up,
// whose own request is noted with the other start-up answers.
std::atomic<bool> timePollFailed{false};

// The main loop's own state; main thread only.
uint32_t cycleMs = 5;
RuntimeLoopHooks loopHooks;
std::atomic<uint64_t> cycles{0};
bool stackRunning = false;
uint8_t stackPort = 0;
SteadyClock::time_point nextStackAttempt;
// Whether the loads' and inputs' objects hold their saved states. The
// clean-up saves them only then: a stop that cuts the start-up short between
// the mapping and the loading would otherwise write the fresh objects'
// defaults over every saved state.
bool objectStatesLoaded = false;

const char *const interfaceName = "eth0";

RuntimeIpc ipc;

bool ipcOpen() {
    return ipc.open ? ipc.open() : arvent_init(runtimeIpcEventHandler, nullptr) == 1;
}

void ipcClose() {
    if (ipc.close) {
        ipc.close();
    } else {
        arvent_cleanup();
    }
}

// One step of the start-up or the clean-up: whatever it raises is logged and
// the next step still runs, so that one bad answer or a full heap does not
// leave Talvik half started or half stopped.
template <typename F> void guarded(const char *step, F &&body) {
    try {
        body();
    } catch (const std::bad_alloc &) {
        logMessage(LogLevel::Critical, std::string(step) + " failed: out of memory");
    } catch (const std::exception &e) {
        logMessage(LogLevel::Critical, std::string(step) + " failed: " + e.what());
    } catch (...) {
        logMessage(LogLevel::Critical, std::string(step) + " failed");
    }
}

// A GET of the poller: its parser, the flag the parser
// sets and the line logged when it does not.
struct TqrStep {
    const char *path;
    int (*parser)(const char *, size_t, size_t, void *);
    size_t flag;
    const char *timeoutLine;
};

// A GET and the wait for its parser's flag, cleared first so that an
// answer of an earlier start-up or poll does not count. True when the
// parser reported.
bool fetch(const char *path, const TqrParser &parser, size_t flag, const char *timeoutLine) {
    tqrResponseReceived[flag].store(0);
    tqrGet(tqrHost, tqrPort, path, parser);
    // A parser that a stop cut short reports nothing: no wait for it.
    if (shuttingDown.load() && tqrResponseReceived[flag].load() == 0) {
        return false;
    }
    return tqrWaitResponse(tqrResponseReceived[flag], timeoutLine);
}

// Every answer a start-up needs from TQR goes through here. One that does
// not come (late beyond the transport's wait, refused, or no answer its
// parser takes) is asked for again by a restart 10 s later, and at every
// start-up after, until it comes: only a start-up builds what the answers
// give. Said once while it stays missing. What a missing answer owns says
// so where the caller makes it (no loads without a mapping, no pulse
// converters without a pulse configuration, alarm settings not known, the
// Device object's reliability for its own answers).
struct StartupStep {
    const StartupAnswer &answer;
    int (*parser)(const char *, size_t, size_t, void *);
    size_t flag;
    const char *timeoutLine;
};

bool startupFetch(const StartupStep &s) {
    bool arrived = false;
    guarded(s.answer.path, [&] { arrived = fetch(s.answer.path, s.parser, s.flag, s.timeoutLine); });
    // A stop cut it short: nothing to ask again.
    if (shuttingDown.load()) {
        return arrived;
    }
    return runtimeNoteStartupAnswer(s.answer, arrived);
}

const StartupAnswer mappingAnswer = {"/api/v1/config/mapping", "mapping", RestartRequests::AskAgain::ByRestart};
const StartupAnswer pulseAnswer = {"/api/v1/config/pulse", "pulse configuration",
                                   RestartRequests::AskAgain::ByRestart};
const StartupAnswer alarmsAnswer = {"/api/v1/config/alarms", "alarms", RestartRequests::AskAgain::ByRestart};

bool bacnetDatalink(uint32_t type) {
    return type == static_cast<uint32_t>(DatalinkType::BacnetIp) ||
           type == static_cast<uint32_t>(DatalinkType::BacnetIpv6) ||
           type == static_cast<uint32_t>(DatalinkType::BacnetMstp);
}

void mstpReport(int level, const std::string &text) { logMessage(level, text); }

// Starts the stack on the chosen port; a refusal is logged and the main
// loop tries again once a second.
void startStack(uint8_t port) {
    stackPort = port;
    stackRunning = stackInit(port);
    if (!stackRunning) {
        logMessage(LogLevel::Emergency, "BACnet stack did not start on its datalink; trying again every second.");
        nextStackAttempt = SteadyClock::now() + std::chrono::seconds(1);
    }
}

void retryStack() {
    const SteadyClock::time_point now = SteadyClock::now();
    if (now < nextStackAttempt) {
        return;
    }
    nextStackAttempt = now + std::chrono::seconds(1);
    // Whatever the failed start left open goes first.
    stackShutdown();
    stackRunning = stackInit(stackPort);
    if (stackRunning) {
        logMessage(LogLevel::Emergency, "BACnet stack started.");
    }
}

// Sets up the datalink of the communication configuration. False when a
// stop ended the wait for eth0's address.
bool startDatalink() {
    stackInitiationDisabled.store(0);
    stackRunning = false;
    const CommunicationConfig &c = communicationConfig;
    switch (static_cast<DatalinkType>(c.type)) {
    case DatalinkType::BacnetIp:
        while (!appGetInterfaceAddress(interfaceName)) {
            logMessage(LogLevel::Emergency, std::string("Can't get IP settings for ") + interfaceName +
                                                ". Will wait 1 second and try again. Is the cable unplugged?");
            if (!runtimePause(milliseconds(1000))) {
                return false;
            }
        }
        logMessage(LogLevel::Emergency, "Using " + communicationConfig.getIpAddress() + "/" +
                                             communicationConfig.getBroadcastAddress() + " on " + interfaceName);
        startStack(kPortBip);
        break;
    case DatalinkType::BacnetMstp:
        sys_mstp_prepare(mstpReport);
        startStack(kPortMstp);
        break;
    case DatalinkType::BacnetIpv6:
        logMessage(LogLevel::Emergency, "Using " + c.getIpv6Address() + "/" + c.getMulticastAddress(c.getMulticastScope()));
        startStack(kPortBipv6);
        break;
    default:
        stackInitiationDisabled.store(1);
        logMessage(LogLevel::Emergency, "BACnet disabled -- only running alarm logic.");
        break;
    }
    return true;
}

} // namespace

void runtimeSetIpc(RuntimeIpc next) { ipc = std::move(next); }

// ---- start-up ----

bool runtimeCreateStateDirectories() {
    std::vector<unsigned> loads;
    std::vector<unsigned> inputs;
    for (const auto &[vdi, load] : loadMapping) {
        loads.push_back(static_cast<unsigned>(load->getId()));
    }
    for (const auto &[position, input] : inputMapping) {
        inputs.push_back(static_cast<unsigned>(input->getId()));
    }
    return runtimeCreateStateDirectories(loads, inputs);
}

void runtimeLoadObjectStates() {
    for (const auto &[position, input] : inputMapping) {
        input->loadObjects();
    }
    for (const auto &[vdi, load] : loadMapping) {
        load->loadObjects();
    }
    objectStatesLoaded = true;
}

void runtimeFetchConfiguration() {
    // The mapping before the pulse inputs (they link to the first voltage
    // input) and before the alarms (they attach to the loads' and inputs'
    // objects).
    static const StartupStep before[] = {
        {tqrTimeAnswer, tqrParseTime, tqrFlagTime, "Timeout for api/v1/system/time"},
        {tqrStaticAnswer, tqrParseStatic, tqrFlagStatic, "Timeout for api/v1/config/static"},
        {tqrInfoAnswer, tqrParseInfo, tqrFlagInfo, "Timeout for /api/v1/config/info"},
        {mappingAnswer, tqrParseMapping, tqrFlagMapping, "Timeout for /api/v1/config/mapping"},
        {tqrEthernetAnswer, tqrParseEthernet, tqrFlagEthernet, "Timeout for /api/v1/config/ethernet"},
        {pulseAnswer, tqrParsePulseConfig, tqrFlagPulseConfig, "Timeout for /api/v1/config/pulse"},
    };
    static const StartupStep alarms = {alarmsAnswer, tqrParseAlarms, tqrFlagAlarms,
                                       "Timeout for /api/v1/config/alarms"};
    bool mappingArrived = false;
    for (const StartupStep &s : before) {
        if (shuttingDown.load()) {
            return;
        }
        const bool arrived = startupFetch(s);
        if (s.flag == tqrFlagMapping) {
            mappingArrived = arrived;
        }
    }
    guarded("Creating the state folders", [] { runtimeCreateStateDirectories(); });
    // Nothing is removed while TQR's answer is no mapping.
    if (mappingArrived) {
        guarded("Removing the state folders of no load", [] { runtimeRemoveStrayLoadDirectories(); });
    }
    guarded("Settling the database revision", [] { appSettleDatabaseRevision(); });
    guarded("Loading the object states", [] { runtimeLoadObjectStates(); });
    if (shuttingDown.load()) {
        return;
    }
    // From here until the import is taken, which objects carry an alarm is
    // not known: a client's write of an alarm setting is refused.
    alarmImport = AlarmImport::Asked;
    if (!startupFetch(alarms) && !shuttingDown.load()) {
        // Neither the saved settings nor none are TQR's: until the answer
        // comes, no event comes from them and a client reads them as
        // unknown (the writes stay refused: the import is still asked).
        guarded("Marking the alarm settings unknown", [] { markAlarmSettingsUnknown(); });
    }
    // Again: the alarm import set limits and texts that the saved state of
    // a client's writes must override.
    guarded("Loading the object states", [] { runtimeLoadObjectStates(); });
    guarded("Resuming the fault states", [] { resumeFaultStates(); });
}

StartResult runtimeStart() {
    // Once, at the first start: no thread of the stack or the objects runs
    // yet, and later starts find the record in place.
    static const bool servicesInstalled = [] {
        ProgramServices services = talvikServices();
        // The start-up's own record of its answers.
        services.deviceAnswers = [](void *) {
            return tqrDeviceAnswerMissing() ? DeviceAnswers::StartUpAnswerMissing
                   : timePollFailed.load()  ? DeviceAnswers::TimePollFailed
                                            : DeviceAnswers::Held;
        };
        services.siteInfoMissing = [](void *) { return runtimeAnyAnswerMissing({&tqrInfoAnswer}); };
        programSetServices(services);
        return true;
    }();
    (void)servicesInstalled;
    logMessage(LogLevel::Debug, "initialize ipc");
    if (!ipcOpen()) {
        logMessage(LogLevel::Emergency, "failed to initialize ipc");
        return StartResult::IpcFailed;
    }
    if (runtimeFetchCommunication() == 0) {
        return StartResult::Stopped;
    }
    ignoreNextAlarmState.clear();
    timePollFailed.store(false);
    runtimeFetchConfiguration();
    if (shuttingDown.load()) {
        return StartResult::Stopped;
    }
    // Before any client reads them: a load's registers read what its id
    // last read, never 0, until the first poll.
    guarded("Restoring the load data", [] { tqrRestoreLoadData(); });
    bool started = true;
    guarded("Starting the datalink", [&] { started = startDatalink(); });
    if (!started) {
        return StartResult::Stopped;
    }
    // The threads walk the loads' maps as they stand now, until the
    // clean-up stops them.
    setLoadObjectMapsSource([] {
        std::vector<const ObjectMap *> maps;
        for (const auto &[vdi, load] : loadMapping) {
            maps.push_back(&load->getObjectMap());
        }
        return maps;
    });
    guarded("Starting the COV timer thread", [] { startCovTimerThread(); });
    guarded("Starting the event thread", [] { startEventThread(); });
    pollingActive.store(true);
    guarded("Starting the poller", [] { pollThread = std::thread(runtimePollThread); });
    logMessage(LogLevel::Emergency, "Talvik started.");
    return StartResult::Running;
}

// ---- clean-up ----

void runtimeCleanupLoadMapping() {
    for (const auto &[vdi, load] : loadMapping) {
        logMessage(LogLevel::Debug,
                   "Saving load #" + std::to_string(static_cast<uint32_t>(load->getId())) +
                       ", removing COV subscriptions, and alarms...");
        if (objectStatesLoaded) {
            load->saveObjects();
        }
        load->clearCovSubscriptions();
        load->clearAlarmEntries();
        load->getObjectMap().clear();
    }
    logMessage(LogLevel::Debug, "Removing load mappings...");
    loadMapping.clear();
    mappedLoads = {};
}

void runtimeCleanupInputMapping() {
    for (const auto &[position, input] : inputMapping) {
        logMessage(LogLevel::Debug,
                   "Saving input #" + std::to_string(static_cast<uint32_t>(input->getId())) +
                       ", removing COV subscriptions, and alarms...");
        if (objectStatesLoaded) {
            input->saveObjects();
        }
        input->clearCovSubscriptions();
        input->clearAlarmEntries();
    }
    logMessage(LogLevel::Debug, "Removing input mappings...");
    deviceObjectMap.clear();
    inputMapping.clear();
}

void runtimeCleanupPulseMapping() { pulseMapping.clear(); }

void runtimeCleanup() {
    {
        std::lock_guard<std::mutex> lock(pollMutex);
        pollingActive.store(false);
    }
    pollCv.notify_all();
    if (pollThread.joinable()) {
        pollThread.join();
    }
    guarded("Stopping the COV timer thread", [] { stopCovTimerThread(); });
    guarded("Stopping the event thread", [] { stopEventThread(); });
    guarded("Keeping the fault states", [] { keepFaultStates(); });
    logMessage(LogLevel::Notice, "Cleaning up load mapping...");
    guarded("Cleaning up the load mapping", [] { runtimeCleanupLoadMapping(); });
    logMessage(LogLevel::Notice, "Cleaning up input mapping...");
    guarded("Cleaning up the input mapping", [] { runtimeCleanupInputMapping(); });
    logMessage(LogLevel::Notice, "Cleaning up pulse mapping...");
    guarded("Cleaning up the pulse mapping", [] { runtimeCleanupPulseMapping(); });
    objectStatesLoaded = false;
    alarmImport = AlarmImport::None;
    logMessage(LogLevel::Notice, "Cleaning up arvent...");
    ipcClose();
}

StartResult runtimeRestart() {
    runtimeCleanup();
    stackShutdown();
    stackRunning = false;
    logMessage(LogLevel::Emergency, "Talvik stopped.");
    return runtimeStart();
}

// ---- poller ----

void runtimePollCycle() {
    static const TqrStep requests[] = {
        {"/api/v1/system/time", tqrParseTime, tqrFlagTime, "Timeout for api/v1/system/time"},
        {"/api/v1/data/loads", tqrParseLoadData, tqrFlagLoadData, "Timeout for /api/v1/data/loads"},
        {"/api/v1/data/inputs", tqrParseInputData, tqrFlagInputData, "Timeout for /api/v1/data/inputs"},
        {"/api/v1/data/pulses", tqrParsePulseData, tqrFlagPulseData, "Timeout for /api/v1/data/pulses"},
    };
    for (const TqrStep &r : requests) {
        if (r.flag == tqrFlagPulseData && pulseMapping.empty()) {
            continue;
        }
        // Tested before each request, not only before the cycle: a clean-up
        // waits at most for the one request under way.
        if (!pollingActive.load()) {
            return;
        }
        tqrResponseReceived[r.flag].store(0);
        tqrGet(tqrHost, tqrPort, r.path, r.parser);
        if (!pollingActive.load()) {
            return;
        }
        const bool came = tqrWaitResponse(tqrResponseReceived[r.flag], r.timeoutLine);
        if (r.flag == tqrFlagTime) {
            timePollFailed.store(!came);
        }
    }
}

void runtimePollThread() {
    while (pollingActive.load()) {
        std::this_thread::yield();
        // A failing cycle must not end the thread: the values would freeze
        // until the next restart.
        guarded("Poll cycle", [] { runtimePollCycle(); });
        std::unique_lock<std::mutex> lock(pollMutex);
        pollCv.wait_for(lock, milliseconds(1000), [] { return !pollingActive.load(); });
    }
}

// ---- main loop ----

uint32_t runtimeCycleMs() { return cycleMs; }
uint64_t runtimeCycles() { return cycles.load(); }
bool runtimeStackRunning() { return stackRunning; }
void runtimeSetLoopHooks(RuntimeLoopHooks hooks) { loopHooks = std::move(hooks); }

namespace {

// The stack's timers run on the monotonic clock: each timer step gets the
// whole milliseconds since the point the previous one was measured to, and
// the fraction left over stays for the next. So the yield, a restart and a
// cycle of any length are counted, and nothing is lost to rounding: what the
// stack was handed adds up to the clock's time, less under a millisecond.
class StackTime {
  public:
    explicit StackTime(SteadyClock::time_point now) : last_(now) {}
    uint32_t take(SteadyClock::time_point now) {
        if (now <= last_) {
            return 0;
        }
        const milliseconds whole = std::chrono::floor<milliseconds>(now - last_);
        last_ += whole;
        // The stack counts in 32 bits; a stall of more than a day is worth
        // no more to any of its timers.
        return static_cast<uint32_t>(std::min<milliseconds::rep>(whole.count(), 86'400'000));
    }

  private:
    SteadyClock::time_point last_;
};

SteadyClock::time_point loopNow() {
    return loopHooks.now ? loopHooks.now() : SteadyClock::now();
}

void loopAt(CyclePoint point, SteadyClock::time_point tickTime) {
    if (loopHooks.at) {
        loopHooks.at(point, tickTime);
    }
}

}  // namespace

StartResult runtimeRun() {
    SteadyClock::time_point start = loopNow();
    StackTime stackTime(start);
    while (!shuttingDown.load()) {
        loopAt(CyclePoint::Top, start);
        std::this_thread::yield();
        if (runtimeRestarts().take()) {
            logMessage(LogLevel::Critical, "Restarting...");
            stackRestarting = 1;
            const StartResult result = runtimeRestart();
            stackRestarting = 0;
            if (result != StartResult::Running) {
                return result;
            }
            // Only the communication restrictions outlive the stack's
            // restart: they count the time it took. Every other timer
            // started afresh with the stack.
            dccTick(stackTime.take(loopNow()));
        }
        start = loopNow();
        const uint32_t elapsedMs = stackTime.take(start);
        if (bacnetDatalink(communicationConfig.type) && stackRunning) {
            cycleMs = elapsedMs;
            stackTick(elapsedMs);
            loopAt(CyclePoint::Ticked, start);
            stackProcess();
        } else {
            // The restrictions count on while the stack is down.
            dccTick(elapsedMs);
            if (bacnetDatalink(communicationConfig.type)) {
                retryStack();
            }
        }
        loopAt(CyclePoint::End, start);
        const auto spent = loopNow() - start;
        if (spent < milliseconds(5)) {
            std::this_thread::sleep_for(milliseconds(5) - spent);
        }
        cycles.fetch_add(1);
    }
    return StartResult::Stopped;
}

// ---- the program ----

int runtimeMain(int, char **) {
    // Before any thread starts, so that every thread inherits the mask and
    // only the signal thread takes the four signals.
    if (!runtimeBlockSignals()) {
        logMessage(LogLevel::Emergency, "Cannot block the signals");
        return 1;
    }
    logSetLevel(6);
    tqrSetLogSink(static_cast<void (*)(int, const std::string &)>(logMessage));
    tqrGlobalInit();
    // The 10 s of the alarm-state spacing count from here.
    runtimeRestarts();
    if (!runtimeSignalThreadStart()) {
        return 1;
    }
    StartResult result = runtimeStart();
    if (result == StartResult::Running) {
        result = runtimeRun();
    }
    if (result == StartResult::IpcFailed) {
        stackShutdown();
        runtimeSignalThreadStop();
        return 1;
    }
    runtimeCleanup();
    stackShutdown();
    runtimeSignalThreadStop();
    return 0;
}
