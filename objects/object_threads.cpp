#include "objects/object_threads.h"

#include <climits>
#include <memory>
#include <thread>
#include <unordered_map>

#include "device/program_services.h"

std::atomic<bool> covTimerActive{false};
std::atomic<bool> eventActive{false};

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kCovSleep{999};
constexpr milliseconds kEventSleep{1000};

class SteadyThreadClock : public ObjectThreadClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleepUntil(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, TimePoint deadline,
                    const std::function<bool()> &stopped) override {
        cv.wait_until(lock, deadline, stopped);
    }
};

SteadyThreadClock steadyClock;
std::atomic<ObjectThreadClock *> clockSet{nullptr};
LoadObjectMapsSource loadMapsSource;

// A stop clears its flag under wakeMutex and notifies wakeCv, so that a
// thread asleep, or about to sleep, sees it at once.
std::mutex wakeMutex;
std::condition_variable wakeCv;

std::unique_ptr<std::thread> covTimerHandle;
std::unique_ptr<std::thread> eventHandle;

// Sleeps for the period; false when a stop came first.
bool pause(ObjectThreadClock &clock, milliseconds period, const std::atomic<bool> &active) {
    const ObjectThreadClock::TimePoint deadline = clock.now() + period;
    std::unique_lock lock(wakeMutex);
    clock.sleepUntil(lock, wakeCv, deadline, [&active] { return !active.load(); });
    return active.load();
}

// The whole milliseconds since an object's previous turn in the walk (the
// first since the thread began), read from the clock at the object's own
// turn: a slow object or relay earlier in one walk and not in the next
// never hands the objects after it time they did not wait. The part of a
// millisecond left over is counted in the next turn, so nothing is lost to
// the truncation either. One entry an object of the maps the thread walks,
// which stay the same while it runs.
class WalkTimer {
public:
    explicit WalkTimer(ObjectThreadClock &clock) : clock(clock), begun(clock.now()) {}

    int elapsed(const BACnetObject *object) {
        const ObjectThreadClock::TimePoint now = clock.now();
        ObjectThreadClock::TimePoint &mark = marks.try_emplace(object, begun).first->second;
        const auto whole = std::chrono::duration_cast<milliseconds>(now - mark);
        if (whole.count() <= 0) {
            return 0;
        }
        mark += whole;
        return whole.count() > INT_MAX ? INT_MAX : static_cast<int>(whole.count());
    }

private:
    ObjectThreadClock &clock;
    const ObjectThreadClock::TimePoint begun;
    std::unordered_map<const BACnetObject *, ObjectThreadClock::TimePoint> marks;
};

void covWalk(const ObjectMap &map, WalkTimer &timer) {
    for (const auto &[id, object] : map) {
        if (object == nullptr || objectIdType(id) == kObjDevice) {
            continue;
        }
        // Taken also while nothing is subscribed: an object's time counts
        // from its previous turn, never from before.
        const int elapsedMs = timer.elapsed(object);
        if (object->getCovSubscriptionCount() == 0) {
            continue;
        }
        object->tickCovPeriod(elapsedMs);
        object->tickCov(elapsedMs);
    }
}

void covTimerThread(ObjectThreadClock &clock, std::vector<const ObjectMap *> loadMaps) {
    WalkTimer timer(clock);
    while (covTimerActive.load()) {
        std::this_thread::yield();
        if (!pause(clock, kCovSleep, covTimerActive)) {
            return;
        }
        covWalk(deviceObjectMap, timer);
        for (const ObjectMap *map : loadMaps) {
            covWalk(*map, timer);
        }
    }
}

bool eventStopSeen() {
    if (eventActive.load()) {
        return false;
    }
    programLog(6, "Event Thread exiting.");
    return true;
}

// False when a stop was seen before an entry.
bool eventWalk(const ObjectMap &map, WalkTimer &timer) {
    for (const auto &[id, object] : map) {
        if (eventStopSeen()) {
            return false;
        }
        const uint16_t type = objectIdType(id);
        if (object != nullptr && type != kObjDevice && type != kObjNotificationClass) {
            object->tickReporting(timer.elapsed(object));
        }
    }
    return true;
}

// A stop in the sleep wakes the thread; the walk then sees it before its
// first entry, as a stop during the walk is seen before the next one.
void eventThread(ObjectThreadClock &clock, std::vector<const ObjectMap *> loadMaps) {
    WalkTimer timer(clock);
    while (eventActive.load()) {
        pause(clock, kEventSleep, eventActive);
        if (!eventWalk(deviceObjectMap, timer)) {
            return;
        }
        for (const ObjectMap *map : loadMaps) {
            if (eventStopSeen() || !eventWalk(*map, timer)) {
                return;
            }
        }
    }
}

ObjectThreadClock &threadClock() {
    ObjectThreadClock *clock = clockSet.load();
    return clock != nullptr ? *clock : steadyClock;
}

std::vector<const ObjectMap *> loadObjectMaps() {
    return loadMapsSource ? loadMapsSource() : std::vector<const ObjectMap *>{};
}

using ThreadBody = void (*)(ObjectThreadClock &, std::vector<const ObjectMap *>);

void startThread(std::atomic<bool> &active, std::unique_ptr<std::thread> &handle, ThreadBody body) {
    if (handle != nullptr) {
        return;
    }
    std::vector<const ObjectMap *> loadMaps = loadObjectMaps();
    active.store(true);
    handle = std::make_unique<std::thread>(body, std::ref(threadClock()), std::move(loadMaps));
}

void stopThread(std::atomic<bool> &active, std::unique_ptr<std::thread> &handle) {
    {
        std::lock_guard lock(wakeMutex);
        active.store(false);
    }
    wakeCv.notify_all();
    if (handle != nullptr && handle->joinable()) {
        handle->join();
    }
    handle.reset();
}

}  // namespace

void setLoadObjectMapsSource(LoadObjectMapsSource source) {
    loadMapsSource = std::move(source);
}

void objectThreadsSetClock(ObjectThreadClock *clock) {
    clockSet.store(clock);
}

void startCovTimerThread() {
    startThread(covTimerActive, covTimerHandle, covTimerThread);
}

void stopCovTimerThread() {
    stopThread(covTimerActive, covTimerHandle);
}

void startEventThread() {
    startThread(eventActive, eventHandle, eventThread);
}

void stopEventThread() {
    stopThread(eventActive, eventHandle);
}
