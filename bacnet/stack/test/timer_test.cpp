// The stack's own timers against a clock of the test's: each is armed at a
// drawn moment between two ticks (in the dispatch step that follows a late
// tick, or from another thread) and must not end before its time has passed
// since then, whatever the cycles' lengths.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bacnet/stack/apdu.h"
#include "bacnet/stack/bip.h"
#include "bacnet/stack/device_control.h"
#include "bacnet/stack/segment.h"
#include "bacnet/stack/stack.h"
#include "test_seed.h"
#include "test_util.h"

using harness::Bytes;
using namespace tu;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

// The runtime's loop on the test's clock: a tick hands the stack the whole
// milliseconds since the point it last handed, keeping the fraction, as the
// runtime does.
class Loop {
  public:
    // A cycle's two steps: when each ran and what it sent.
    struct Moments {
        nanoseconds tick;
        nanoseconds dispatch;
        std::vector<harness::Datagram> tickSent;
        std::vector<harness::Datagram> dispatchSent;
    };

    explicit Loop(std::mt19937 &random) : random_(random) {}

    nanoseconds now() const { return now_; }
    // A cycle: the tick, then the dispatch after a drawn part of the cycle
    // (a slow timer step, a wait for the lock), then the rest. `during`
    // runs at a drawn moment of the cycle, before or after the dispatch, as
    // another thread would.
    Moments cycle(const std::function<void()> &during = {}) {
        const nanoseconds length = drawLength();
        const nanoseconds dispatchAt{draw(0, length.count())};
        const nanoseconds duringAt{draw(0, length.count())};
        Moments at{now_, now_ + dispatchAt, {}, {}};
        const auto handed = std::chrono::floor<milliseconds>(now_ - handedTo_);
        handedTo_ += handed;
        stackTick(static_cast<uint32_t>(handed.count()));
        at.tickSent = harness::takeSent();
        const auto dispatch = [&] {
            stackProcess();
            at.dispatchSent = harness::takeSent();
        };
        const auto other = [&] {
            if (during) {
                during();
            }
        };
        const bool duringFirst = duringAt < dispatchAt;
        advance(duringFirst ? duringAt : dispatchAt);
        duringFirst ? other() : dispatch();
        advance(duringFirst ? dispatchAt - duringAt : duringAt - dispatchAt);
        duringFirst ? dispatch() : other();
        advance(length - std::max(duringAt, dispatchAt));
        return at;
    }
    static constexpr nanoseconds kLongestCycle = 2500ms;

  private:
    void advance(nanoseconds by) {
        now_ += by;
        harness::moveStackClock(by);
    }
    int64_t draw(int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(random_); }
    // Mostly a busy loop's cycles, now and then a late one.
    nanoseconds drawLength() {
        return nanoseconds(draw(0, 4) == 0 ? draw(20'000'000, kLongestCycle.count()) : draw(0, 20'000'000));
    }

    std::mt19937 &random_;
    nanoseconds now_{0};
    nanoseconds handedTo_{0};
};

// A datagram from the client, read by the next tick.
void fromClient(const Bytes &npdu, bool broadcast = false) {
    harness::inject(harness::bvll(broadcast ? kBvlcOriginalBroadcastNpdu : kBvlcOriginalUnicastNpdu, npdu),
                    harness::ip(harness::kClient[0], harness::kClient[1], harness::kClient[2], harness::kClient[3]),
                    harness::port(47808),
                    broadcast ? harness::ip(harness::kBroadcast[0], harness::kBroadcast[1], harness::kBroadcast[2],
                                            harness::kBroadcast[3])
                              : harness::ip(harness::kOwn[0], harness::kOwn[1], harness::kOwn[2], harness::kOwn[3]));
}

bool isIAm(const harness::Datagram &d) {
    const Bytes apdu = apduOf(d);
    return apdu.size() >= 2 && apdu[0] == 0x10 && apdu[1] == kSvcIAm;
}

bool isRegistration(const harness::Datagram &d) {
    return d.data.size() >= 2 && d.data[1] == kBvlcRegisterForeignDevice;
}

bool isNetworkNumber(const harness::Datagram &d) {
    return hex(d.data).find("01 80 13 00 07") != std::string::npos;
}

bool anyOf(const std::vector<harness::Datagram> &sent, bool (*what)(const harness::Datagram &)) {
    return std::any_of(sent.begin(), sent.end(), what);
}

enum class Kind {
    Restriction,
    Request,
    SegmentWindow,
    SegmentSilence,
    ReceivedTransfer,
    IAmPacing,
    Registration,
    NetworkNumber
};
constexpr Kind kKinds[] = {Kind::Restriction,      Kind::Request,   Kind::SegmentWindow, Kind::SegmentSilence,
                           Kind::ReceivedTransfer, Kind::IAmPacing, Kind::Registration,  Kind::NetworkNumber};
const char *nameOf(Kind kind) {
    switch (kind) {
        case Kind::Restriction:
            return "communication restriction";
        case Kind::Request:
            return "confirmed request's retries";
        case Kind::SegmentWindow:
            return "segment timer";
        case Kind::SegmentSilence:
            return "sending peer's silence";
        case Kind::ReceivedTransfer:
            return "received transfer's idle timer";
        case Kind::IAmPacing:
            return "I-Am interval";
        case Kind::Registration:
            return "foreign device's registration";
        case Kind::NetworkNumber:
            return "network number's answer";
    }
    return "";
}

}  // namespace

// Every timer the stack keeps ends no sooner than its time after its
// arming, and at most a cycle after. The stack counts whole milliseconds
// handed by the loop, which keeps the fraction: an end may come less than a
// millisecond short, no more. Seed: STACK_TIMER_SEED.
TEST(StackTimers, NoTimerEndsBeforeItsTimeSinceItWasArmed) {
    const unsigned seed = meter::host::testSeed("STACK_TIMER_SEED");
    std::mt19937 random(seed);
    const auto draw = [&random](int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random);
    };
    for (int round = 0; round < 60; ++round) {
        const Kind kind = kKinds[round % std::size(kKinds)];
        testapp::Config config;
        config.rootObjects = 200;
        config.virtualDevices.clear();
        config.apduTimeoutMs = static_cast<uint32_t>(draw(1, 6000));
        // The silent client's re-acknowledgements must keep ahead of the
        // segment timer, a late cycle or two apart.
        config.apduSegmentTimeoutMs = static_cast<uint32_t>(kind == Kind::SegmentSilence ? draw(6000, 12000)
                                                                                          : draw(1, 6000));
        config.apduRetries = static_cast<uint8_t>(draw(0, 3));
        if (kind == Kind::ReceivedTransfer) {
            config.segmentationSupported = kSegmentedBoth;
            config.maxSegmentsAccepted = 4;
        }
        if (kind == Kind::Registration) {
            config = withBbmd();
            config.bbmdTtl = static_cast<uint16_t>(draw(1, 12));
        }
        config.bipNetwork = kind == Kind::NetworkNumber ? 7 : 0;
        const int64_t restrictionMs = draw(1, 8000);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + nameOf(kind) + ", APDU timeout " +
                     std::to_string(config.apduTimeoutMs) + " ms, segment timeout " +
                     std::to_string(config.apduSegmentTimeoutMs) + " ms, retries " +
                     std::to_string(config.apduRetries) + ", restriction " + std::to_string(restrictionMs) + " ms");
        harness::Stack stack(config);
        ASSERT_TRUE(stack.started());
        Loop loop(random);
        loop.cycle();
        harness::takeSent();
        const nanoseconds apduTimeout = milliseconds(config.apduTimeoutMs);
        const nanoseconds segmentTimeout = milliseconds(config.apduSegmentTimeoutMs);
        const nanoseconds untilRetriesEnd = (config.apduRetries + 1) * segmentTimeout;

        // Each end seen: the time from the arming to the tick that made it,
        // the time it was due and how many cycles late it may come (a
        // repeating timer stalled by a cycle longer than its period gives
        // the next period whole: each end may add a cycle).
        struct End {
            nanoseconds after;
            nanoseconds due;
            int64_t cycles;
        };
        std::vector<End> ends;
        std::optional<nanoseconds> armedAt;
        size_t resends = 0;
        int step = 0;
        int invokeId = -1;
        bool done = false;
        const auto end = [&](nanoseconds tickAt, nanoseconds due, int64_t cycles = 1) {
            ends.push_back(End{tickAt - *armedAt, due, cycles});
        };
        // What goes at a drawn moment of the first cycles: an arming from
        // another thread, or the client's request that the next tick reads
        // and its dispatch answers.
        std::function<void()> first;
        // Looks at each cycle from the one of `first`.
        std::function<void(const Loop::Moments &)> seen;
        switch (kind) {
            case Kind::Restriction:
                first = [&] {
                    dccApply(-1, kDccDisableInitiation, restrictionMs);
                    armedAt = loop.now();
                };
                seen = [&](const Loop::Moments &at) {
                    if (dccState(-1) == kDccEnable) {
                        end(at.tick, milliseconds(restrictionMs));
                        done = true;
                    }
                };
                break;
            case Kind::Request:
                // From another thread, as a notification is: each retry and
                // the end an APDU timeout after the one before.
                first = [&] {
                    invokeId = sendStoredRequest(kSvcConfirmedEventNotification, nullptr);
                    ASSERT_GE(invokeId, 0);
                    armedAt = loop.now();
                    harness::takeSent();
                };
                seen = [&](const Loop::Moments &at) {
                    EXPECT_TRUE(at.dispatchSent.empty());
                    for (size_t n = 0; n < at.tickSent.size(); ++n) {
                        ++resends;
                        end(at.tick, static_cast<int64_t>(resends) * apduTimeout, static_cast<int64_t>(resends));
                    }
                    if (!tsmIsActive(invokeId)) {
                        end(at.tick, (config.apduRetries + 1) * apduTimeout, config.apduRetries + 1);
                        done = true;
                    }
                };
                break;
            case Kind::SegmentWindow:
                // Nobody acknowledges the first segment: it goes again a
                // segment timeout after the one before, until the retries
                // end the transfer.
                first = [&] { fromClient(longRead(5, 0x33)); };
                seen = [&](const Loop::Moments &at) {
                    const std::vector<harness::Datagram> &sent = at.dispatchSent;
                    EXPECT_TRUE(at.tickSent.empty());
                    if (!armedAt && !sent.empty()) {
                        armedAt = at.dispatch;
                    } else {
                        for (size_t n = 0; n < sent.size(); ++n) {
                            ++resends;
                            end(at.tick, static_cast<int64_t>(resends) * segmentTimeout,
                                static_cast<int64_t>(resends));
                        }
                    }
                    if (armedAt && segSlotsInUse() == 0) {
                        end(at.tick, untilRetriesEnd, config.apduRetries + 1);
                        done = true;
                    }
                };
                break;
            case Kind::SegmentSilence:
                // The client moves the window once, then only acknowledges
                // that window again, every cycle: its silence since the move
                // ends the transfer, the segment timer never does.
                first = [&] { fromClient(longRead(5, 0x33)); };
                seen = [&](const Loop::Moments &at) {
                    const std::vector<harness::Datagram> &sent = at.dispatchSent;
                    EXPECT_TRUE(at.tickSent.empty());
                    if (step == 0 && !sent.empty()) {
                        fromClient(segmentAck(5, 0, 1));
                        step = 1;
                    } else if (step == 1 && !sent.empty()) {
                        armedAt = at.dispatch;
                        step = 2;
                    } else if (step == 2) {
                        EXPECT_TRUE(sent.empty());
                        if (segSlotsInUse() == 0) {
                            end(at.tick, untilRetriesEnd);
                            done = true;
                        }
                        fromClient(segmentAck(5, 0, 1));
                    }
                };
                break;
            case Kind::ReceivedTransfer:
                // The first segment of a client's request, and no more.
                first = [&] { fromClient(requestSegment(9, 0, 1, true, Bytes{0x0C})); };
                seen = [&](const Loop::Moments &at) {
                    if (!armedAt && !at.dispatchSent.empty()) {
                        armedAt = at.dispatch;
                    }
                    if (armedAt && segSlotsInUse() == 0) {
                        end(at.tick, 4 * segmentTimeout);
                        done = true;
                    }
                };
                break;
            case Kind::IAmPacing:
                // The first Who-Is is answered in its dispatch; the next
                // waits for the interval since that answer.
                first = [&] { fromClient(local(Bytes{0x10, kSvcWhoIs}, false), true); };
                seen = [&](const Loop::Moments &at) {
                    // The answer goes in the dispatch when the interval is
                    // over by then, else in the tick after its end.
                    const bool inTick = std::any_of(at.tickSent.begin(), at.tickSent.end(), isIAm);
                    if (!inTick && std::none_of(at.dispatchSent.begin(), at.dispatchSent.end(), isIAm)) {
                        return;
                    }
                    if (step == 0) {
                        armedAt = at.dispatch;
                        fromClient(local(Bytes{0x10, kSvcWhoIs}, false), true);
                        step = 1;
                    } else {
                        // The client asks again a cycle after the answer: a
                        // late one may find the interval long over.
                        end(inTick ? at.tick : at.dispatch, milliseconds(kIAmIntervalMs), 2);
                        done = true;
                    }
                };
                break;
            case Kind::Registration:
                // The BBMD's answer to the first registration, read in a
                // tick; the next one goes when the time to live it granted
                // has passed.
                first = [] {};
                seen = [&](const Loop::Moments &at) {
                    if (step == 0 && anyOf(at.tickSent, isRegistration)) {
                        harness::inject(Bytes{kBvllTypeBip, kBvlcResult, 0x00, 0x06, 0x00, 0x00},
                                        harness::ip(192, 0, 2, 1), harness::port(47808),
                                        harness::ip(harness::kOwn[0], harness::kOwn[1], harness::kOwn[2],
                                                    harness::kOwn[3]));
                        step = 1;
                    } else if (step == 1) {
                        // The datalink takes the answer as it reads it.
                        ASSERT_EQ(bipFdState(), kFdRegistered);
                        armedAt = at.tick;
                        step = 2;
                    } else if (step == 2 && anyOf(at.tickSent, isRegistration)) {
                        end(at.tick, std::chrono::seconds(config.bbmdTtl));
                        done = true;
                    }
                };
                break;
            case Kind::NetworkNumber:
                // Once the start's announcement went, a client asks for the
                // network's number: the answer waits nine seconds.
                first = [] {};
                seen = [&](const Loop::Moments &at) {
                    if (step == 0 && anyOf(at.tickSent, isNetworkNumber)) {
                        fromClient(Bytes{0x01, 0x80, 0x12});
                        step = 1;
                    } else if (step == 1) {
                        armedAt = at.dispatch;
                        step = 2;
                    } else if (step == 2 && anyOf(at.tickSent, isNetworkNumber)) {
                        end(at.tick, 9s);
                        done = true;
                    }
                };
                break;
        }
        // The countdowns of seconds wait for what the stack sends first.
        const bool countsSeconds = kind == Kind::Registration || kind == Kind::NetworkNumber;
        const int firstCycle = countsSeconds ? 0 : static_cast<int>(draw(0, 3));
        for (int cycle = 0; !done && cycle < 100000; ++cycle) {
            const Loop::Moments at = loop.cycle(cycle == firstCycle ? first : std::function<void()>{});
            if (cycle >= firstCycle) {
                seen(at);
            }
        }
        EXPECT_TRUE(done) << "no end";
        for (const End &e : ends) {
            EXPECT_GT(e.after, e.due - 1ms) << "ended early by " << (e.due - e.after).count() << " ns";
            EXPECT_LE(e.after, e.due + e.cycles * (Loop::kLongestCycle + 1ms))
                << "ended late by " << (e.after - e.due).count() << " ns";
        }
        if (kind == Kind::Request) {
            EXPECT_EQ(resends, config.apduRetries);
        }
        // A transfer's silence may end it in the tick that was to resend.
        if (kind == Kind::SegmentWindow) {
            EXPECT_LE(resends, config.apduRetries);
        }
    }
}

// The arming trusts the clock to have moved on since the latest tick. A
// clock read before a tick that came meanwhile (another thread's arming
// racing the main loop), or one that went back, places the arming at that
// tick: the timer counts from there, later than it might, never sooner.
TEST(StackTimers, AnArmingReadBeforeTheLatestTickCountsFromThatTick) {
    harness::Stack stack;
    stackTick(0);
    for (const nanoseconds back : {nanoseconds(1), nanoseconds(999'999), nanoseconds(5'000'000)}) {
        SCOPED_TRACE(std::to_string(back.count()) + " ns back");
        harness::moveStackClock(-back);
        dccApply(-1, kDccDisable, 1000);
        harness::moveStackClock(back);
        stackTick(999);
        EXPECT_FALSE(dccCommunicates(-1));
        stackTick(1);
        EXPECT_TRUE(dccCommunicates(-1));
    }
}
