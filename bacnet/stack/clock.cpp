/*
 * Keeps the stack's time as a tick count in nanoseconds that stackTimeAdvance moves on, plus a
 * finer reading that adds the clock's progress since the last tick. stackSetClock and
 * stackTimeRestart drop that tick's reading, so stackTimeNowNs returns the bare tick time until
 * the next advance.
 */
#include "bacnet/stack/clock.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The tick's time and the clock's reading at it change together under the
// lock; the timer step reads the time alone, without it.
std::mutex timeMutex;
std::atomic<StackClock> clockSource{nullptr};
std::atomic<int64_t> tickNs{0};
Clock::time_point tickSeen{};
bool ticked = false;

Clock::time_point readClock() {
    const StackClock source = clockSource;
    return source != nullptr ? source() : Clock::now();
}

}  // namespace

void stackSetClock(StackClock clock) {
    std::lock_guard lock(timeMutex);
    clockSource = clock;
    ticked = false;
}

void stackTimeAdvance(uint32_t elapsedMs) {
    const Clock::time_point seen = readClock();
    std::lock_guard lock(timeMutex);
    tickNs += int64_t{elapsedMs} * 1'000'000;
    tickSeen = seen;
    ticked = true;
}

void stackTimeRestart() {
    std::lock_guard lock(timeMutex);
    ticked = false;
}

int64_t stackTimeNowNs() {
    const Clock::time_point seen = readClock();
    std::lock_guard lock(timeMutex);
    // A reading at or before the tick's adds nothing, so the time never goes back below the
    // tick's.
    if (!ticked || seen <= tickSeen) {
        return tickNs.load();
    }
    return tickNs.load() + std::chrono::duration_cast<nanoseconds>(seen - tickSeen).count();
}

int64_t stackTimeTickNs() {
    return tickNs.load();
}

uint32_t StackTimerMark::take(uint32_t unitMs) {
    const int64_t now = stackTimeTickNs();
    const int64_t unitNs = int64_t{unitMs == 0 ? 1 : unitMs} * 1'000'000;
    if (now <= fromNs_) {
        return 0;
    }
    // With a 1000 ms unit and 2.5 s elapsed, whole is 2 and fromNs_ moves on 2 s; the 0.5 s
    // remainder waits for the next take.
    const int64_t whole = std::min<int64_t>((now - fromNs_) / unitNs, UINT32_MAX);
    fromNs_ += whole * unitNs;
    return static_cast<uint32_t>(whole);
}
