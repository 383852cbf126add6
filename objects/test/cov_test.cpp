// COV subscriptions: request sequences and their results, list order and
// lifetimes, and the tick that sends and expires them.

#include "fake_stack.h"
#include "test_object.h"

#include <gtest/gtest.h>

namespace {

// Error values the object returns for a full list and for a refused lifetime; the tests compare
// them whole.
constexpr PackedError kNoSpace = 0x30013;
constexpr PackedError kRefused = 0x5002D;
// The monitored object every request names: 46 in the bits above the low 22, and 7 in the low
// bits, the instance the test objects are built with.
constexpr uint32_t kMonitored = (46u << 22) + 7;

// Builds a subscribe request from one fixed subscriber address. Only the port and the process id
// tell subscribers apart, as the port case in RequestSequences shows. The lifetime is in seconds,
// so held() reports 60 as 60000 ms.
CovSubscriber request(uint32_t processId, uint32_t lifetime, uint8_t port = 1, bool cancel = false,
                      bool confirmed = false) {
    CovSubscriber r{};
    r.subscriber.port = port;
    r.subscriber.macLength = 6;
    const uint8_t mac[6] = {192, 168, 1, 20, 0xBA, 0xC0};
    std::copy(mac, mac + 6, r.subscriber.mac);
    r.subscriber.maxApdu = 1476;
    r.processId = processId;
    r.initiatingDevice = 0xFFFFFFFF;
    r.monitoredObject = kMonitored;
    r.lifetime = lifetime;
    r.cancel = cancel ? 1 : 0;
    r.issueConfirmed = confirmed ? 1 : 0;
    return r;
}

// A cancellation is a request with lifetime 0 and the cancel flag set. The lifetime-0 refusal
// cases send the same lifetime without the flag and get kRefused instead of 0.
CovSubscriber cancel(uint32_t processId, uint8_t port = 1) {
    return request(processId, 0, port, true);
}

// One subscription as the tests compare it: what identifies it, the milliseconds left and the
// confirmed flag. The defaulted == lets whole lists go into EXPECT_EQ.
struct Held {
    uint32_t processId;
    uint8_t port;
    uint32_t remainingMs;
    bool confirmed;
    bool operator==(const Held &) const = default;
};

// Snapshot of the list in the order copyCovSubscriptions gives it, which the expectations show is
// newest first.
std::vector<Held> held(const BACnetObject &o) {
    std::vector<Held> out;
    for (const COVSubscription &s : o.copyCovSubscriptions()) {
        const CovSubscriber r = s.getSubscriber();
        out.push_back({r.processId, r.subscriber.port, s.getRemainingLifetime(), r.issueConfirmed != 0});
    }
    return out;
}

// Each case starts from a fresh object whose list holds two entries. Traced lifetimes: 57599 s is
// kept as 57599000 ms and 57600 s is refused. 4294968 s would be 4294968000 ms, past 4294967295,
// the most a uint32_t holds, so it is refused rather than wrapped. A renewal that is refused also
// removes the entry, which is why those lists end empty.
TEST(CovSubscribe, RequestSequences) {
    struct Step {
        CovSubscriber request;
        PackedError result;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        std::vector<Held> after;  // newest first
    } const cases[] = {
        {"two subscribers, a third refused",
         {{request(1, 60), 0}, {request(2, 60), 0}, {request(3, 60), kNoSpace}},
         {{2, 1, 60000, false}, {1, 1, 60000, false}}},
        {"renewal sets the new lifetime", {{request(1, 60), 0}, {request(1, 300), 0}}, {{1, 1, 300000, false}}},
        {"renewal takes the issue-confirmed flag",
         {{request(1, 60), 0}, {request(1, 60, 1, false, true), 0}},
         {{1, 1, 60000, true}}},
        {"renewal beyond the longest lifetime ends the subscription",
         {{request(1, 60), 0}, {request(1, 57600), kRefused}},
         {}},
        {"renewal with lifetime 0 ends the subscription", {{request(1, 60), 0}, {request(1, 0), kRefused}}, {}},
        {"new with lifetime 0 is refused", {{request(1, 0), kRefused}}, {}},
        {"new beyond the longest lifetime is refused", {{request(1, 57600), kRefused}}, {}},
        {"a lifetime that would wrap the milliseconds is refused", {{request(1, 4294968), kRefused}}, {}},
        {"the longest and the shortest lifetimes", {{request(1, 57599), 0}, {request(2, 1), 0}},
         {{2, 1, 1000, false}, {1, 1, 57599000, false}}},
        {"another port is another subscriber", {{request(1, 60, 1), 0}, {request(1, 60, 2), 0}},
         {{1, 2, 60000, false}, {1, 1, 60000, false}}},
        {"cancelling an unknown subscription", {{request(1, 60), 0}, {cancel(2), 0}}, {{1, 1, 60000, false}}},
        {"cancelling one of two", {{request(1, 60), 0}, {request(2, 90), 0}, {cancel(1), 0}},
         {{2, 1, 90000, false}}},
        {"a cancelled place is free again",
         {{request(1, 60), 0}, {request(2, 60), 0}, {cancel(2), 0}, {request(3, 30), 0}},
         {{3, 1, 30000, false}, {1, 1, 60000, false}}},
        {"a refused new request leaves a full list", {{request(1, 60), 0}, {request(2, 60), 0}, {request(3, 0), kRefused}},
         {{2, 1, 60000, false}, {1, 1, 60000, false}}},
    };
    // The reset before each case keeps one case's logs and recorded sends out of the next. The
    // count check then confirms that getCovSubscriptionCount agrees with the copied list.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_stack::reset();
        TestCovObject o(7);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(o.subscribeCov(c.steps[i].request), c.steps[i].result) << "step " << i;
        }
        EXPECT_EQ(held(o), c.after);
        EXPECT_EQ(o.getCovSubscriptionCount(), c.after.size());
    }
}

TEST(CovSubscribe, NewSubscriptionIsLogged) {
    fake_stack::reset();
    TestCovObject o(7);
    ASSERT_EQ(o.subscribeCov(request(1, 60)), 0u);
    ASSERT_EQ(o.subscribeCov(request(1, 120)), 0u);  // a renewal: no line
    // Only level-6 lines are compared. The text carries the monitored object's packed number in
    // decimal, and the renewal adds no second line.
    EXPECT_EQ(fake_stack::logTexts(6),
              std::vector<std::string>{"Adding a new COV Subscription for objid " + std::to_string(kMonitored)});
}

// Ticks of 999 ms make the countdown traceable: 2000 after the free first tick, 1001 after the
// next, 2000 again after the renewal's free tick, then 1001 and 2. The following 999 ms would pass
// 0, so the entry goes.
TEST(CovTick, FirstNotificationAtTheNextTickRemovalWhenTheLifetimeEnds) {
    fake_stack::reset();
    // The first two sends return -2 and then 17. sendResults at the end shows each notification's
    // result was kept, in order.
    fake_stack::programResults({-2, 17});
    TestCovObject o(7);
    o.setDeviceInstance(1003);
    o.setPresentValue(42.5);
    ASSERT_EQ(o.subscribeCov(request(9, 2, 1, false, true)), 0u);
    EXPECT_TRUE(fake_stack::covCalls().empty()) << "nothing is sent before the tick";

    // The first tick after a subscription or a renewal takes nothing off
    // its lifetime: that tick's time began before the subscription did.
    o.tickCov(999);
    auto calls = fake_stack::covCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].device, 1003);
    EXPECT_EQ(calls[0].subscriber.processId, 9u);
    EXPECT_EQ(calls[0].subscriber.lifetime, 2u) << "time remaining before the tick counts down";
    EXPECT_EQ(calls[0].subscriber.issueConfirmed, 1);
    EXPECT_EQ(calls[0].subscriber.subscriber.port, 1);
    ASSERT_EQ(calls[0].values.size(), 2u);
    // The first value carries the 42.5 set above as a double. The second is the flags entry that
    // the other tests check.
    EXPECT_EQ(calls[0].values[0].propertyId, 85u);
    EXPECT_EQ(calls[0].values[0].value.value.d, 42.5);
    EXPECT_EQ(calls[0].values[1].propertyId, 111u);
    EXPECT_EQ(held(o), (std::vector<Held>{{9, 1, 2000, true}}));

    o.tickCov(999);
    EXPECT_EQ(fake_stack::covCalls().size(), 1u) << "no change, no notification";
    EXPECT_EQ(held(o), (std::vector<Held>{{9, 1, 1001, true}}));
    ASSERT_EQ(o.subscribeCov(request(9, 2, 1, false, true)), 0u);  // renewal: a notification again
    o.tickCov(999);
    calls = fake_stack::covCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].subscriber.lifetime, 2u);
    EXPECT_EQ(held(o), (std::vector<Held>{{9, 1, 2000, true}}));
    o.tickCov(999);
    o.tickCov(999);
    // 999 ms twice from 2000: first 1001, then 2.
    EXPECT_EQ(held(o), (std::vector<Held>{{9, 1, 2, true}}));
    o.tickCov(999);
    EXPECT_TRUE(held(o).empty()) << "removed in the tick that reaches 0";
    EXPECT_EQ(o.getCovSubscriptionCount(), 0u);
    EXPECT_EQ(o.sendResults(), (std::vector<int>{-2, 17}));
}

// A subscription that ends leaves the others counted and served in the
// same tick: each lifetime is the time its ticks saw, none skipped.
TEST(CovTick, AnExpiryLeavesTheOthersCountedInThatTick) {
    fake_stack::reset();
    TestCovObject o(7);
    ASSERT_EQ(o.subscribeCov(request(1, 60)), 0u);
    // The first tick is free for subscription 1, so it still holds 60000 ms.
    o.tickCov(1000);
    ASSERT_EQ(o.subscribeCov(request(2, 1)), 0u);  // newest: first in the walk
    // Subscription 1 loses 1000 ms, to 59000. Subscription 2 gets its free first tick and keeps
    // 1000.
    o.tickCov(1000);
    EXPECT_EQ(held(o), (std::vector<Held>{{2, 1, 1000, false}, {1, 1, 59000, false}}));
    // Subscription 2 reaches 0 and is removed in the same walk that takes subscription 1 from
    // 59000 to 58000.
    o.tickCov(1000);
    EXPECT_EQ(held(o), (std::vector<Held>{{1, 1, 58000, false}})) << "counted in the tick where 2 ended";
}

TEST(CovChange, AChangeNotifiesEverySubscriberAtOnce) {
    fake_stack::reset();
    TestCovObject o(7);
    o.setCovIncrement(1.0);
    ASSERT_EQ(o.subscribeCov(request(1, 60)), 0u);
    ASSERT_EQ(o.subscribeCov(request(2, 60)), 0u);
    o.setPresentValue(0.5);
    EXPECT_TRUE(fake_stack::covCalls().empty()) << "below the increment";
    // The notifications go out inside setPresentValue, newest subscriber first, with no tick
    // needed.
    o.setPresentValue(1.5);
    auto calls = fake_stack::covCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].subscriber.processId, 2u);
    EXPECT_EQ(calls[1].subscriber.processId, 1u);
    EXPECT_EQ(calls[0].values[0].value.value.d, 1.5);
    o.tickCov(1000);
    EXPECT_EQ(fake_stack::covCalls().size(), 2u) << "the change took the pending notifications";
}

TEST(CovSubscribe, ClearEmptiesTheList) {
    fake_stack::reset();
    TestCovObject o(7);
    ASSERT_EQ(o.subscribeCov(request(1, 60)), 0u);
    ASSERT_EQ(o.subscribeCov(request(2, 60)), 0u);
    o.clearCovSubscriptions();
    EXPECT_EQ(o.getCovSubscriptionCount(), 0u);
    EXPECT_TRUE(held(o).empty());
    // After the clear, a tick has nobody to send to, not even the first notifications the two
    // subscriptions were due.
    o.tickCov(1000);
    EXPECT_TRUE(fake_stack::covCalls().empty());
}

}  // namespace
