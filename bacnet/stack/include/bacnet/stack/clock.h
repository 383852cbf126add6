#pragma once
// The stack's time, by which every timer it keeps is measured.
//
// The runtime hands stackTick (and dccTick while the stack is down) the
// milliseconds its monotonic clock moved since the previous call; their sum
// is the stack's time at each tick. A timer is armed at any moment between
// two ticks (a request handled in the dispatch step, a notification sent
// from another thread): its arming is placed on that time by adding what
// the monotonic clock moved since the latest tick. Each timer then counts
// only what passed since it was armed, whole milliseconds with the part of
// one kept for the next tick, so it never ends before its time, and at most
// a tick after it.

#include <chrono>
#include <cstdint>

// The monotonic clock the arming moments are read from; null restores the
// system's. Set only while no other thread uses the stack.
using StackClock = std::chrono::steady_clock::time_point (*)();
void stackSetClock(StackClock clock);

// Moves the stack's time on by a tick's elapsed milliseconds.
void stackTimeAdvance(uint32_t elapsedMs);
// A start of the stack: until its next tick, an arming is placed at the
// latest tick, not past it by what the clock moved since: the tick before a
// start may have come from another loop, on a clock of its own.
void stackTimeRestart();
// The stack's time now, in nanoseconds, and at the latest tick.
int64_t stackTimeNowNs();
int64_t stackTimeTickNs();

// The point of the stack's time up to which a timer has counted.
class StackTimerMark {
  public:
    // The timer starts now.
    void arm() { fromNs_ = stackTimeNowNs(); }
    // The whole units (milliseconds, or seconds for a timer that counts
    // them) from the point to the latest tick, 0 if the timer was armed
    // after it; the point moves on by as many.
    uint32_t take(uint32_t unitMs = 1);

  private:
    int64_t fromNs_ = 0;
};
