// Out-of-range event reporting of the three analog classes: the event state
// tick by tick, every notification the recording senders received and
// every alarm state relayed to TQR.

#include "fake_stack.h"
#include "manual_clock.h"
#include "meter/host.h"
#include "objects/object_threads.h"
#include "objects/analog_input.h"
#include "objects/clock.h"
#include "objects/notification_class.h"
#include "objects/out_of_range.h"
#include "objects/pulse_converter.h"
#include "device/config.h"

#include <gtest/gtest.h>

#include "test_seed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// memcpy of an empty vector would pass its null data().
void copyOctets(uint8_t *to, const std::vector<uint8_t> &from) {
    std::copy(from.begin(), from.end(), to);
}

// ---- the clock: Monday 7 December 2026, seconds of the day set by the test ----

void setClock(int secondsOfDay) {
    // tm_year counts from 1900 and tm_mon from 0. timegm reads the fields as UTC, so secondsOfDay
    // 43200 sets the host clock to 12:00:00 on that day.
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 7;
    t.tm_isdst = 0;
    meter::host::clock_set(timegm(&t) + secondsOfDay);
}
// Only hour, minute and second count, so 12:00:01 gives 43201; the date and hundredths are
// ignored.
int secondsOf(const BACnetTimeStamp &s) {
    return s.time.hour * 3600 + s.time.minute * 60 + s.time.second;
}

// ---- the objects under test ----

enum class Kind { AI, LAV, PC };

// Holds one object under test, with setters bound to its concrete type. set and link keep a raw
// pointer to the object, so they are valid only while object still owns it.
struct Subject {
    std::unique_ptr<BACnetObject> object;
    std::function<void(double)> set;
    std::function<void(NotificationClass *)> link;
};

// Each case takes the raw pointer before moving the unique_ptr into s. The move changes the owner,
// not the address, so the lambdas keep pointing at the live object.
Subject make(Kind kind, const std::string &name) {
    Subject s;
    switch (kind) {
    case Kind::AI: {
        auto o = std::make_unique<AnalogInput>(3, name, 48);
        AnalogInput *p = o.get();
        s.set = [p](double v) { p->setPresentValue(v); };
        s.link = [p](NotificationClass *nc) { p->setNotificationClassLink(nc); };
        s.object = std::move(o);
        break;
    }
    case Kind::LAV: {
        auto o = std::make_unique<LargeAnalogValue>(4, name, 19);
        LargeAnalogValue *p = o.get();
        s.set = [p](double v) { p->setPresentValue(v); };
        s.link = [p](NotificationClass *nc) { p->setNotificationClassLink(nc); };
        s.object = std::move(o);
        break;
    }
    case Kind::PC: {
        auto o = std::make_unique<PulseConverter>(1, name, 95);
        PulseConverter *p = o.get();
        // A count is never negative: a value below 0 counts as none.
        s.set = [p](double v) { p->setCount(static_cast<uint32_t>(std::max(v, 0.0))); };
        s.link = [p](NotificationClass *nc) { p->setNotificationClassLink(nc); };
        s.object = std::move(o);
        break;
    }
    }
    return s;
}

// The defaults set all seven day bits (0xFE) and all three transition bits (0xE0), top down as the
// file loads them, with a window over the whole day up to 23:59:59. Process 5 and confirmed are
// what expectNote checks for every recipient that is not a broadcast.
BACnetDestination deviceRecipient(uint32_t instance, uint8_t days = 0xFE, uint8_t transitions = 0xE0,
                                  BACnetTime from = {0, 0, 0, 0}, BACnetTime to = {23, 59, 59, 0}) {
    BACnetDestination d;
    std::memset(&d, 0, sizeof d);
    d.validDays = days;
    d.transitions = transitions;
    d.issueConfirmed = 1;
    d.processId = 5;
    d.from = from;
    d.to = to;
    d.recipient.choice = kRecipientDevice;
    d.recipient.device = objectIdMake(kObjDevice, instance);
    return d;
}

// Built from deviceRecipient(0), so it shares that recipient's days, transitions, window, process
// and confirmation.
BACnetDestination addressRecipient(uint16_t network, std::vector<uint8_t> mac) {
    BACnetDestination d = deviceRecipient(0);
    d.recipient.choice = kRecipientAddress;
    d.recipient.device = 0;
    d.recipient.network = network;
    d.recipient.macLength = static_cast<uint16_t>(mac.size());
    copyOctets(d.recipient.mac, mac);
    return d;
}

// followedStates lists the relayed states this alarm takes part in. In the table, going to
// high-limit relays 6 and returning relays 2, and only alarms whose list holds that state get the
// PUT. state is the alarm's current state; kind and index are its source.
std::unique_ptr<AlarmEntry> entry(int32_t id, std::vector<int32_t> follows, int32_t state = 2, int32_t kind = 0,
                                  int32_t index = -1) {
    auto e = std::make_unique<AlarmEntry>();
    e->setId(id);
    e->followedStates = std::move(follows);
    e->setState(state);
    e->setSourceKind(kind);
    e->setSourceIndex(index);
    return e;
}

// ---- the table ----

enum class Act { none, clearHighEnable, setInhibit, raiseHighLimit, reloadDelay };

// One tick of a row: the value set before it, the event state expected after it, an action done
// between setting the value and ticking, and an optional absolute clock.
struct Step {
    Step(double v, uint8_t s, Act a = Act::none, std::optional<int> c = std::nullopt)
        : value(v), state(s), act(a), clock(c) {}
    double value;
    uint8_t state;  // after the tick
    Act act;
    std::optional<int> clock;  // seconds of the day; else one second after the previous step
};

// Note.recipient values for notifications that did not go to one device: a broadcast, or a send to
// an address.
constexpr int32_t kBroadcast = -1;
constexpr int32_t kToAddress = -2;

// at compares seconds of the day only. exceeding, deadband and limit are compared as doubles for
// LAV and cast to float otherwise.
struct Note {
    int32_t recipient;  // a device instance, kBroadcast or kToAddress
    uint8_t from;
    uint8_t to;
    int at;  // seconds of the day of the time stamp sent
    double exceeding;
    double deadband;
    double limit;
    uint8_t flags;
    std::string text;
};

// One relay in its PUT form: the target path and the relayed state.
struct Put {
    std::string target;
    int state;
};

// datalink is written into communicationConfig.type before the row runs, and is 1 unless the row
// says otherwise.
struct Row {
    const char *what;
    Kind kind;
    std::function<void(BACnetObject &, NotificationClass &)> setup;
    std::vector<Step> steps;
    std::vector<Note> notes;
    std::vector<Put> puts;
    uint32_t datalink = 1;
};

// The usual configuration: high limit 100 enabled, low 0, no delays, every
// transition reported, one recipient (device 77) and one alarm (id 1)
// following every state.
void usual(BACnetObject &o, NotificationClass &nc) {
    o.setEventDetectionEnable(true);
    o.setEventAlgorithmInhibit(false);
    o.enableHighLimit();
    o.setHighLimit(100);
    o.setLowLimit(0);
    o.setTimeDelay(0);
    o.setTimeDelayNormal(0);
    o.enableToOffnormalEvent();
    o.enableToNormalEvent();
    o.setNotificationClass(7);
    nc.addRecipient(deviceRecipient(77));
    o.alarmEntries.push_back(entry(1, {2, 5, 6}));
}

// Runs usual first so that more can change what it set, for example a time delay of 5 in place of
// 0.
template <typename F>
std::function<void(BACnetObject &, NotificationClass &)> usualAnd(F more) {
    return [more](BACnetObject &o, NotificationClass &nc) {
        usual(o, nc);
        more(o, nc);
    };
}

// These are the texts for 150 above the limit 100 and for 50 back inside 0 to 100, with no
// deadband or delay. Rows with other numbers spell their texts out.
const std::string kAbove = "kW has exceeded 100.000 with a deadband of 0.000 with a delay of 0 seconds.  "
                           "Current value is 150.000.";
const std::string kBack = "kW is between 0.000 and 100.000 with a deadband of 0.000 with a delay of 0 seconds.  "
                          "Current value is 50.000.";
const std::string kPut1 = "/api/v1/config/alarm/1/state";
const std::string kPut2 = "/api/v1/config/alarm/2/state";
constexpr int kT = 43200;  // 12:00:00, the clock of step 0

std::vector<Row> rows() {
    // Each step ticks 1000 ms, one second after the step before, with the first at kT. With delay
    // 5 the value is above at kT+1 and kT+5 but falls back before five ticks pass; from kT+8 it
    // stays above, and the event comes at kT+13. With deadband 2, 98 is not below 100 minus 2, so
    // the state holds, while 97.5 returns. A limit written mid-count gives kT+3 instead of kT+2,
    // and a reloaded delay gives kT+4.
    return {
        {"delay 0 raises at the first tick above",
         Kind::AI,
         usual,
         {{50, 0}, {150, 3}, {50, 0}},
         {{77, 0, 3, kT + 1, 150, 0, 100, kStatusInAlarm, kAbove}, {77, 3, 0, kT + 2, 50, 0, 100, 0, kBack}},
         {{kPut1, 6}, {kPut1, 2}}},
        {"a delay starts over when the value falls back, and counts from the first tick above",
         Kind::AI,
         usualAnd([](BACnetObject &o, NotificationClass &) { o.setTimeDelay(5); }),
         {{50, 0}, {150, 0}, {150, 0}, {150, 0}, {50, 0}, {150, 0}, {150, 0}, {50, 0}, {150, 0}, {150, 0},
          {150, 0}, {150, 0}, {150, 0}, {150, 3}},
         {{77, 0, 3, kT + 13, 150, 0, 100, kStatusInAlarm,
           "kW has exceeded 100.000 with a deadband of 0.000 with a delay of 5 seconds.  Current value is 150.000."}},
         {{kPut1, 6}}},
        {"a limit written while a delay counts starts it over, though the value stays past both",
         Kind::AI,
         usualAnd([](BACnetObject &o, NotificationClass &) { o.setTimeDelay(2); }),
         {{150, 0}, {150, 0, Act::raiseHighLimit}, {150, 0}, {150, 3}},
         {{77, 0, 3, kT + 3, 150, 0, 120, kStatusInAlarm,
           "kW has exceeded 120.000 with a deadband of 0.000 with a delay of 2 seconds.  Current value is 150.000."}},
         {{kPut1, 6}}},
        {"a delay reloaded by another hand while it counts starts over",
         Kind::LAV,
         usualAnd([](BACnetObject &o, NotificationClass &) { o.setTimeDelay(2); }),
         {{150, 0}, {150, 0}, {150, 0, Act::reloadDelay}, {150, 0}, {150, 3}},
         {{77, 0, 3, kT + 4, 150, 0, 100, kStatusInAlarm,
           "kW has exceeded 100.000 with a deadband of 0.000 with a delay of 2 seconds.  Current value is 150.000."}},
         {{kPut1, 6}}},
        {"a value past both limits (the low one set above the high one) counts each tick once",
         Kind::AI,
         usualAnd([](BACnetObject &o, NotificationClass &) {
             // However such a band came about: the setters would correct it.
             o.restoreBand(100, 200, 0, kHighLimitEnable | kLowLimitEnable);
             // With 150 past both limits the event still comes at kT+2, two ticks after the first,
             // so each tick counts the delay down once rather than once per limit.
             o.setTimeDelay(2);
         }),
         {{150, 0}, {150, 0}, {150, 3}},
         {{77, 0, 3, kT + 2, 150, 0, 100, kStatusInAlarm,
           "kW has exceeded 100.000 with a deadband of 0.000 with a delay of 2 seconds.  Current value is 150.000."}},
         {{kPut1, 6}}},
        {"a value on the limit stays normal", Kind::AI, usual, {{100, 0}, {100, 0}, {100, 0}}, {}, {}},
        {"deadband 2: the return needs a value below 98",
         Kind::AI,
         usualAnd([](BACnetObject &o, NotificationClass &) { o.setDeadband(2); }),
         {{150, 3}, {98, 3}, {97.5, 0}},
         {{77, 0, 3, kT, 150, 2, 100, kStatusInAlarm,
           "kW has exceeded 100.000 with a deadband of 2.000 with a delay of 0 seconds.  Current value is 150.000."},
          {77, 3, 0, kT + 2, 97.5, 2, 100, 0,
           "kW is between 0.000 and 100.000 with a deadband of 2.000 with a delay of 0 seconds.  Current value is "
           "97.500."}},
         {{kPut1, 6}, {kPut1, 2}}},
        {"high-limit-enable cleared in high-limit returns at once, relayed",
         Kind::AI,
         usual,
         {{150, 3}, {150, 0, Act::clearHighEnable}},
         {{77, 0, 3, kT, 150, 0, 100, kStatusInAlarm, kAbove},
          {77, 3, 0, kT + 1, 150, 0, 100, 0,
           "kW is between 0.000 and 100.000 with a deadband of 0.000 with a delay of 0 seconds.  Current value is "
           "150.000."}},
         {{kPut1, 6}, {kPut1, 2}}},
        {"inhibit in high-limit returns at once, not relayed",
         Kind::AI,
         usual,
         {{150, 3}, {150, 0, Act::setInhibit}},
         {{77, 0, 3, kT, 150, 0, 100, kStatusInAlarm, kAbove},
          {77, 3, 0, kT + 1, 150, 0, 100, 0,
           "kW is between 0.000 and 100.000 with a deadband of 0.000 with a delay of 0 seconds.  Current value is "
           "150.000."}},
         {{kPut1, 6}}},
        {"the magnitude of -120 exceeds 100",
         Kind::AI,
         usualAnd([](BACnetObject &o, NotificationClass &) { o.setUseAbsoluteValue(true); }),
         {{-120, 3}},
         {{77, 0, 3, kT, -120, 0, 100, kStatusInAlarm,
           "kW has exceeded 100.000 with a deadband of 0.000 with a delay of 0 seconds.  Current value is -120.000."}},
         {{kPut1, 6}}},
        {"windows hold their edges; valid days and transition bits choose",
         Kind::AI,
         [](BACnetObject &o, NotificationClass &nc) {
             usual(o, nc);
             // Recipient 1 takes everything. Recipient 2 lacks the top day bit and gets nothing on
             // this Monday. Recipient 3 reports only to-offnormal (0x80), so no return reaches it.
             // Recipient 4's window is the single instant 12:00:00 and it gets the note sent then,
             // so both edges are inside. The notes follow the class's list order, where 3 comes
             // before 1.
             nc.replaceRecipients({deviceRecipient(1), deviceRecipient(2, 0x7E), deviceRecipient(3, 0xFE, 0x80),
                                   deviceRecipient(4, 0xFE, 0xE0, {12, 0, 0, 0}, {12, 0, 0, 0})});
         },
         {{150, 3, Act::none, 0}, {50, 0, Act::none, 86399}, {150, 3, Act::none, 43200}},
         {{3, 0, 3, 0, 150, 0, 100, kStatusInAlarm, kAbove},
          {1, 0, 3, 0, 150, 0, 100, kStatusInAlarm, kAbove},
          {1, 3, 0, 86399, 50, 0, 100, 0, kBack},
          {3, 0, 3, kT, 150, 0, 100, kStatusInAlarm, kAbove},
          {1, 0, 3, kT, 150, 0, 100, kStatusInAlarm, kAbove},
          {4, 0, 3, kT, 150, 0, 100, kStatusInAlarm, kAbove}},
         {{kPut1, 6}, {kPut1, 2}, {kPut1, 6}}},
        {"no recipients: one broadcast and one PUT per alarm following the state, never a source prefix",
         Kind::AI,
         [](BACnetObject &o, NotificationClass &nc) {
             usual(o, nc);
             nc.replaceRecipients({});
             o.clearAlarmEntries();
             // Alarms 1 and 2 follow state 6, so each gives one broadcast and one PUT when the
             // value goes above. Alarm 3 follows only 2 and 5 and gives neither. Their source
             // kinds and indices put no prefix on the broadcast texts.
             o.alarmEntries.push_back(entry(1, {2, 6}, 2, 0, 4));
             o.alarmEntries.push_back(entry(2, {2, 5, 6}, 2, 1, 0));
             o.alarmEntries.push_back(entry(3, {2, 5}));
         },
         {{150, 3}},
         {{kBroadcast, 0, 3, kT, 150, 0, 100, kStatusInAlarm, kAbove},
          {kBroadcast, 0, 3, kT, 150, 0, 100, kStatusInAlarm, kAbove}},
         {{kPut1, 6}, {kPut2, 6}}},
        {"a per-recipient text carries the first following alarm's source",
         Kind::AI,
         [](BACnetObject &o, NotificationClass &nc) {
             usual(o, nc);
             o.clearAlarmEntries();
             // Alarm 2 comes first but does not follow 6. Alarm 1 is the first that does, and its
             // source kind 0 and index 2 give the prefix "Load #3 ".
             o.alarmEntries.push_back(entry(2, {2, 5}, 2, 2, 8));
             o.alarmEntries.push_back(entry(1, {2, 6}, 2, 0, 2));
         },
         {{150, 3}},
         {{77, 0, 3, kT, 150, 0, 100, kStatusInAlarm, "Load #3 " + kAbove}},
         {{kPut1, 6}}},
        {"an alarm in state 7 is relayed only its return to normal",
         Kind::AI,
         [](BACnetObject &o, NotificationClass &nc) {
             usual(o, nc);
             // The notes to recipient 77 still go both ways; only the PUT for going into alarm is
             // left out.
             o.alarmEntries[0]->setState(7);
         },
         {{150, 3}, {50, 0}},
         {{77, 0, 3, kT, 150, 0, 100, kStatusInAlarm, kAbove}, {77, 3, 0, kT + 1, 50, 0, 100, 0, kBack}},
         {{kPut1, 2}}},
        {"no BACnet datalink: relayed, never sent",
         Kind::AI,
         usual,
         {{150, 3}, {50, 0}},
         {},
         {{kPut1, 6}, {kPut1, 2}},
         4},
        {"a large analog value reports doubles, event type 14",
         Kind::LAV,
         usualAnd([](BACnetObject &o, NotificationClass &) { o.setHighLimit(2e10); }),
         {{2e10 + 4096.5, 3}},
         {{77, 0, 3, kT, 2e10 + 4096.5, 0, 2e10, kStatusInAlarm,
           "kW has exceeded 20000000000.000 with a deadband of 0.000 with a delay of 0 seconds.  Current value is "
           "20000004096.000."}},
         {{kPut1, 6}}},
        {"a pulse converter passes from high-limit to low-limit directly, and relays nothing",
         Kind::PC,
         usualAnd([](BACnetObject &o, NotificationClass &) {
             // Delay 2 raises high-limit at kT+2. The value 5 is below the low limit 10 from kT+3,
             // and the state moves from 3 straight to 4 at kT+5, two ticks later. So the move
             // between offnormal states waits the time delay, not the 10 s of time-delay-normal. A
             // pulse converter makes no PUT even though alarm 1 follows state 6.
             o.enableLowLimit();
             o.setLowLimit(10);
             o.setTimeDelay(2);
             o.setTimeDelayNormal(10);
         }),
         {{150, 0}, {150, 0}, {150, 3}, {5, 3}, {5, 3}, {5, 4}},
         {{77, 0, 3, kT + 2, 150, 0, 100, kStatusInAlarm,
           "kW has exceeded 100.000 with a deadband of 0.000 with a delay of 2 seconds.  Current value is 150.000."},
          {77, 3, 4, kT + 5, 5, 0, 10, kStatusInAlarm,
           "kW has gone below 10.000 with a deadband of 0.000 with a delay of 2 seconds.  Current value is 5.000."}},
         {}},
    };
}

// ---- what was relayed to TQR ----

class Reporting : public ::testing::Test {
protected:
    // Setting TZ to UTC and calling tzset makes any local-time conversion agree with the UTC that
    // timegm uses in setClock. Type 1 is the datalink every test here uses unless a row sets
    // another.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        tzset();
        communicationConfig.type = 1;
    }
    // clock_release hands the host clock back, and type 0 undoes SetUp.
    void TearDown() override {
        meter::host::clock_release();
        communicationConfig.type = 0;
    }
    // The relays as the alarm-state PUTs the program makes of them.
    static std::vector<Put> puts() {
        std::vector<Put> out;
        for (const RecordedRelay &r : fake_stack::relayCalls()) {
            out.push_back({"/api/v1/config/alarm/" + std::to_string(r.alarmId) + "/state", r.state});
        }
        return out;
    }
};

// A broadcast carries process 0xFFFF and class 0x3FFFFF, is unconfirmed and takes priority 10 even
// for a return. A recipient's note carries process 5 and class 7, with priority 10 or 30 by
// direction. ack-required is 1 only on the way into alarm, as TableOfTicks asks acknowledgment
// only for to-offnormal.
void expectNote(const RecordedEvent &got, const Note &want, uint16_t eventType, bool doubles) {
    const EventNotificationData &d = got.data;
    if (want.recipient == kToAddress) {
        EXPECT_TRUE(got.toAddress);
    } else {
        EXPECT_FALSE(got.toAddress);
        EXPECT_EQ(got.recipient, want.recipient);
    }
    EXPECT_EQ(d.fromState, want.from);
    EXPECT_EQ(d.toState, want.to);
    const bool offnormal = want.to != 0;
    if (want.recipient == kBroadcast) {
        EXPECT_EQ(d.processId, 0xFFFFu);
        EXPECT_EQ(d.notificationClass, 0x3FFFFFu);
        EXPECT_EQ(d.priority, 10) << "the to-offnormal priority for every broadcast";
        EXPECT_EQ(d.ackRequired, offnormal ? 1 : 0) << "as acked-transitions shows the transition";
        EXPECT_EQ(d.confirmed, 0);
    } else {
        EXPECT_EQ(d.processId, 5u);
        EXPECT_EQ(d.notificationClass, 7u);
        EXPECT_EQ(d.priority, offnormal ? 10 : 30);
        EXPECT_EQ(d.ackRequired, offnormal ? 1 : 0);
        EXPECT_EQ(d.confirmed, 1);
    }
    EXPECT_EQ(d.timeStamp.choice, kTimeStampDateTime);
    EXPECT_EQ(secondsOf(d.timeStamp), want.at);
    EXPECT_EQ(d.eventType, eventType);
    EXPECT_EQ(d.notifyType, 1);
    ASSERT_TRUE(got.hasValues);
    // LAV notes carry double-out-of-range values and the others carry floats, so the expected
    // numbers are cast to float before those are compared.
    if (doubles) {
        EXPECT_EQ(got.values.doubleOutOfRange.exceedingValue, want.exceeding);
        EXPECT_EQ(got.values.doubleOutOfRange.deadband, want.deadband);
        EXPECT_EQ(got.values.doubleOutOfRange.exceededLimit, want.limit);
        EXPECT_EQ(got.values.doubleOutOfRange.statusFlags, want.flags);
    } else {
        EXPECT_EQ(got.values.outOfRange.exceedingValue, static_cast<float>(want.exceeding));
        EXPECT_EQ(got.values.outOfRange.deadband, static_cast<float>(want.deadband));
        EXPECT_EQ(got.values.outOfRange.exceededLimit, static_cast<float>(want.limit));
        EXPECT_EQ(got.values.outOfRange.statusFlags, want.flags);
    }
    EXPECT_TRUE(got.hasText);
    EXPECT_EQ(got.text, want.text);
}

// Each row gets a fresh class with priorities 10, 20 and 30 and acknowledgment on to-offnormal.
// The object is linked before setup, so the recipient setup adds is the one it sends to. Each step
// sets the clock, then the value, then the action, then ticks 1000 ms and checks the state.
TEST_F(Reporting, TableOfTicks) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.what);
        fake_stack::reset();
        communicationConfig.type = row.datalink;
        NotificationClass nc(1, "Alarms", 7);
        nc.setPriority(10, 0);
        nc.setPriority(20, 1);
        nc.setPriority(30, 2);
        nc.setAckRequiredToOffnormal(true);
        Subject s = make(row.kind, "kW");
        s.link(&nc);
        BACnetObject &o = *s.object;
        o.setDeviceInstance(9);
        row.setup(o, nc);
        // Starts one second before kT, so a first step without a clock lands at kT.
        int clock = kT - 1;
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const Step &step = row.steps[i];
            clock = step.clock ? *step.clock : clock + 1;
            setClock(clock);
            s.set(step.value);
            if (step.act == Act::clearHighEnable) {
                o.disableHighLimit();
            } else if (step.act == Act::setInhibit) {
                o.setEventAlgorithmInhibit(true);
            } else if (step.act == Act::raiseHighLimit) {
                o.setHighLimit(120);
            } else if (step.act == Act::reloadDelay) {
                // As the alarm import does when it sets the delay.
                o.setTimeDelayRemaining(delayMilliseconds(o.getTimeDelay()));
            }
            o.tickReporting(1000);
            EXPECT_EQ(o.getEventState(), step.state) << "after step " << i;
        }
        const auto events = fake_stack::eventCalls();
        EXPECT_EQ(events.size(), row.notes.size());
        // Compares only as many entries as both lists hold, so a count mismatch still shows the
        // field differences without reading past either list.
        for (size_t i = 0; i < std::min(events.size(), row.notes.size()); ++i) {
            SCOPED_TRACE("notification " + std::to_string(i));
            EXPECT_EQ(events[i].device, 9);
            EXPECT_EQ(events[i].data.initiatingDevice, 9u);
            EXPECT_EQ(events[i].data.eventObject, o.getObjectIdentifier());
            // Event type is 14 for the large analog value and 5 for the other two; only LAV values
            // are doubles.
            expectNote(events[i], row.notes[i], row.kind == Kind::LAV ? 14 : 5, row.kind == Kind::LAV);
        }
        const auto received = puts();
        EXPECT_EQ(received.size(), row.puts.size());
        for (size_t i = 0; i < std::min(received.size(), row.puts.size()); ++i) {
            EXPECT_EQ(received[i].target, row.puts[i].target) << "PUT " << i;
            EXPECT_EQ(received[i].state, row.puts[i].state) << "PUT " << i;
        }
    }
}

// acked-transitions starts all set and follows each transition: set when
// the class asks no acknowledgment for it (or the object does not report
// it), cleared when it does; every notification's ack-required says the
// same, to a recipient and as a broadcast alike.
TEST_F(Reporting, AckedTransitionsFollowTheClassAndTheNotificationsSayTheSame) {
    // All three bits together, which is how a new object starts.
    constexpr EventTransitions kAll = kTransitionToOffnormal | kTransitionToFault | kTransitionToNormal;
    struct Case {
        const char *what;
        bool ackOffnormal, ackNormal, recipients, reportNormal;
        EventTransitions inAlarm, backToNormal;  // acked-transitions after each transition
    };
    // A class requiring to-offnormal leaves 0x60 in alarm rather than kAll. The client then
    // acknowledges, and requiring to-normal as well leaves 0xC0 after the return. Requiring
    // to-normal without reporting it changes nothing, and only one notification goes.
    const Case cases[] = {
        {"no acknowledgment required", false, false, true, true, kAll, kAll},
        {"no acknowledgment, broadcast", false, false, false, true, kAll, kAll},
        {"to-offnormal acknowledged by a client", true, false, true, true, 0x60, kAll},
        {"both required, broadcast", true, true, false, true, 0x60, 0xC0},
        {"to-normal required but not reported", false, true, true, false, kAll, kAll},
    };
    for (const Case &c : cases) {
        for (const Kind kind : {Kind::AI, Kind::LAV, Kind::PC}) {
            if (kind == Kind::PC && !c.recipients) {
                continue;  // a converter never broadcasts
            }
            SCOPED_TRACE(std::string(c.what) + (kind == Kind::AI ? " AI" : kind == Kind::LAV ? " LAV" : " PC"));
            fake_stack::reset();
            NotificationClass nc(1, "Alarms", 7);
            nc.setAckRequiredToOffnormal(c.ackOffnormal);
            nc.setAckRequiredToNormal(c.ackNormal);
            Subject s = make(kind, "kW");
            BACnetObject &o = *s.object;
            // A new object starts with every transition acknowledged, before any link or setup.
            EXPECT_EQ(o.getAckedTransitions(), kAll) << "as constructed";
            s.link(&nc);
            usual(o, nc);
            if (!c.recipients) {
                nc.replaceRecipients({});
            }
            if (!c.reportNormal) {
                o.disableToNormalEvent();
            }
            setClock(kT);
            s.set(150);
            o.tickReporting(1000);
            ASSERT_EQ(o.getEventState(), kEventStateHighLimit);
            EXPECT_EQ(o.getAckedTransitions(), c.inAlarm);
            // Only when to-offnormal was required does the client set its bit again, as it would
            // after seeing the alarm and before the value returns.
            if (c.ackOffnormal) {
                o.setAckedToOffnormal();  // what a client's write of the bit does
            }
            setClock(kT + 1);
            s.set(50);
            o.tickReporting(1000);
            ASSERT_EQ(o.getEventState(), kEventStateNormal);
            EXPECT_EQ(o.getAckedTransitions(), c.backToNormal);
            const auto events = fake_stack::eventCalls();
            // Without to-normal reporting the return sends nothing, so one notification goes; with
            // it, two.
            ASSERT_EQ(events.size(), c.reportNormal ? 2u : 1u);
            // Each notification asks acknowledgment exactly when its transition's bit is clear
            // after it.
            EXPECT_EQ(events[0].data.ackRequired, (c.inAlarm & kTransitionToOffnormal) == 0 ? 1 : 0);
            if (c.reportNormal) {
                EXPECT_EQ(events[1].data.ackRequired, (c.backToNormal & kTransitionToNormal) == 0 ? 1 : 0);
            }
            // Switching event detection off leaves nothing to acknowledge.
            o.setEventDetectionEnable(false);
            EXPECT_EQ(o.getAckedTransitions(), kAll);
        }
    }
}

// The texts sent to a recipient and stored as event-message-texts match.
TEST_F(Reporting, TextsAreStoredAndCutToTheirBlock) {
    fake_stack::reset();
    NotificationClass nc(1, "Alarms", 7);
    // A 300-character name alone overflows the text. The sent text is its first 248 characters
    // with nothing after, within 256 bytes, and event-message-text 0, the to-offnormal slot, holds
    // the same.
    Subject s = make(Kind::AI, std::string(300, 'n'));
    s.link(&nc);
    usual(*s.object, nc);
    setClock(kT);
    s.set(150);
    s.object->tickReporting(1000);
    const auto events = fake_stack::eventCalls();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].hasText);
    EXPECT_LE(events[0].text.size(), 256u);
    EXPECT_EQ(events[0].text, std::string(248, 'n'));
    EXPECT_EQ(s.object->getEventMessageText(0), events[0].text);
}

// Without a notification-class link an object has no recipients: the
// analog input broadcasts with the lowest priority, the pulse converter
// sends nothing.
TEST_F(Reporting, AMissingLinkCountsAsNoRecipients) {
    // The class built here is never linked, so the recipient that usual adds to it is not seen by
    // the object.
    for (const Kind kind : {Kind::AI, Kind::PC}) {
        fake_stack::reset();
        NotificationClass unused(1, "Alarms", 7);
        Subject s = make(kind, "kW");
        usual(*s.object, unused);
        setClock(kT);
        s.set(150);
        s.object->tickReporting(1000);
        EXPECT_EQ(s.object->getEventState(), kEventStateHighLimit);
        const auto events = fake_stack::eventCalls();
        // Both kinds reach high-limit. The analog input broadcasts to recipient -1 with priority
        // 255 and makes one PUT; the converter sends and relays nothing.
        if (kind == Kind::AI) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].recipient, -1);
            EXPECT_EQ(events[0].data.priority, 255);
            EXPECT_EQ(puts().size(), 1u);
        } else {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(puts().empty());
        }
    }
}

// A recipient device not bound yet answers -1: the notification is sent
// again at the next ticks until it goes, for at most the APDU time-out.
TEST_F(Reporting, AnUnboundRecipientGetsTheNotificationOnceBound) {
    fake_stack::reset();
    NotificationClass nc(1, "Alarms", 7);
    Subject s = make(Kind::AI, "kW");
    s.link(&nc);
    usual(*s.object, nc);
    auto &ai = static_cast<AnalogInput &>(*s.object);
    // programResults queues the results the fake stack returns for successive sends: two -1 for
    // not bound, then 256, which the object takes as sent.
    fake_stack::programResults({-1, -1, 256});
    setClock(kT);
    s.set(150);
    ai.tickReporting(1000);
    // After the first refused send, the notification waits to go again.
    EXPECT_EQ(ai.waitingNotifications(), 1u);
    ai.tickReporting(1000);  // -1 again
    ai.tickReporting(1000);  // sent
    EXPECT_EQ(ai.waitingNotifications(), 0u);
    const auto events = fake_stack::eventCalls();
    ASSERT_EQ(events.size(), 3u);
    for (const auto &e : events) {
        EXPECT_EQ(e.recipient, 77);
        EXPECT_EQ(e.data.toState, 3);
        // Each resend repeats the same time stamp and text.
        EXPECT_EQ(secondsOf(e.data.timeStamp), kT) << "the notification as it was first sent";
        EXPECT_EQ(e.text, kAbove);
    }

    // Never bound: dropped once the APDU time-out has passed.
    fake_stack::reset();
    // The return is sent at its first tick and again at the next two, while the wait is still
    // within 2500 ms. At the fourth tick the wait of 3000 ms is past the time-out, so the
    // notification is dropped unsent and a level-3 line names the device.
    fake_stack::setApduTimeout(2500);
    fake_stack::programResults(std::vector<int>(10, -1));
    s.set(50);
    ai.tickReporting(1000);
    EXPECT_EQ(ai.getEventState(), kEventStateNormal);
    ai.tickReporting(1000);
    ai.tickReporting(1000);
    EXPECT_EQ(ai.waitingNotifications(), 1u);
    ai.tickReporting(1000);
    EXPECT_EQ(ai.waitingNotifications(), 0u);
    EXPECT_EQ(fake_stack::eventCalls().size(), 3u) << "the first send and two more within 2.5 s";
    EXPECT_EQ(fake_stack::logTexts(3), std::vector<std::string>{"No binding to device 77: an event notification is dropped"});
}

// The objects of the root device keep sending as the root after a client
// gave the Device another identifier; a load's objects send as their device.
TEST_F(Reporting, RootMembershipIsFixedWhenTheDeviceInstanceIsSet) {
    fake_stack::reset();
    // The base instance is 1000 when the root object's device instance is set to 1000, so that
    // object is taken as the root's; the load object with 17 is not.
    communicationConfig.setBaseInstance(1000);
    NotificationClass nc(1, "Alarms", 7);
    Subject root = make(Kind::AI, "kW");
    Subject load = make(Kind::LAV, "kWh");
    for (Subject *s : {&root, &load}) {
        s->link(&nc);
        usual(*s->object, nc);
    }
    root.object->setDeviceInstance(1000);
    load.object->setDeviceInstance(17);
    communicationConfig.setBaseInstance(2000);  // a client's write of the Device's identifier
    setClock(kT);
    root.set(150);
    load.set(150);
    root.object->tickReporting(1000);
    load.object->tickReporting(1000);
    const auto events = fake_stack::eventCalls();
    ASSERT_EQ(events.size(), 2u);
    // The root object sends with device -1, and its initiating device stays 1000 even though the
    // base is now 2000. The load object sends as device 17.
    EXPECT_EQ(events[0].device, -1);
    EXPECT_EQ(events[0].data.initiatingDevice, 1000u);
    EXPECT_EQ(events[1].device, 17);
    // Resets the base so later tests start from 0.
    communicationConfig.setBaseInstance(0);
}

// Where each kind of recipient is sent: device and broadcast recipients by
// svcSendEventNotification, addresses through the address built for them;
// a pulse converter sends even the broadcast address that way.
TEST_F(Reporting, RecipientsByAddress) {
    // The three addresses are a local B/IP address on network 0, a one-octet MAC on remote network
    // 5, and network 65535 with no MAC.
    const std::vector<BACnetDestination> recipients = {
        addressRecipient(0, {192, 168, 1, 9, 0xBA, 0xC0}), addressRecipient(5, {0x21}),
        addressRecipient(0xFFFF, {})};
    for (const Kind kind : {Kind::AI, Kind::PC}) {
        SCOPED_TRACE(kind == Kind::AI ? "analog input" : "pulse converter");
        fake_stack::reset();
        NotificationClass nc(1, "Alarms", 7);
        Subject s = make(kind, "kW");
        s.link(&nc);
        usual(*s.object, nc);
        nc.replaceRecipients(recipients);
        setClock(kT);
        s.set(150);
        s.object->tickReporting(1000);
        const auto events = fake_stack::eventCalls();
        ASSERT_EQ(events.size(), 3u);
        // Image order: network 0, network 5, network 65535.
        EXPECT_TRUE(events[0].toAddress);
        EXPECT_EQ(events[0].address.macLength, 6);
        EXPECT_TRUE(events[1].toAddress);
        EXPECT_EQ(events[1].address.network, 5);
        // The analog input sends the network-65535 recipient as an ordinary broadcast to recipient
        // -1, while the converter sends it to the built address.
        if (kind == Kind::AI) {
            EXPECT_FALSE(events[2].toAddress);
            EXPECT_EQ(events[2].recipient, -1);
        } else {
            EXPECT_TRUE(events[2].toAddress);
            EXPECT_EQ(events[2].address.network, 0xFFFF);
        }
    }
}

// recipientAddress maps datalinks 1, 2 and 3 to the B/IP, B/IPv6 and MS/TP ports and writes
// maxApdu 480 in each case here. A local address (network 0) puts the MAC in mac. A remote one
// keeps its network, leaves mac empty and carries the MAC as remoteAddress. Network 65535 with no
// MAC has neither.
TEST(RecipientAddress, PlacesNetworkAndMac) {
    struct Case {
        const char *what;
        uint16_t network;
        std::vector<uint8_t> mac;
        uint32_t datalink;
        uint8_t port;
        uint16_t wantNetwork;
        std::vector<uint8_t> wantMac;
        std::vector<uint8_t> wantRemote;
    } const cases[] = {
        {"local B/IP", 0, {192, 168, 1, 9, 0xBA, 0xC0}, 1, kPortBip, 0, {192, 168, 1, 9, 0xBA, 0xC0}, {}},
        {"local B/IPv6", 0, {1, 2, 3}, 2, kPortBipv6, 0, {1, 2, 3}, {}},
        {"one-octet MS/TP", 0, {7}, 3, kPortMstp, 0, {7}, {}},
        {"remote: the router's local broadcast", 5, {0x21}, 1, kPortBip, 5, {}, {0x21}},
        {"global broadcast", 0xFFFF, {}, 3, kPortMstp, 0xFFFF, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Value-initialised, so the mac octets past macLength are zero.
        BACnetRecipient r{};
        r.choice = kRecipientAddress;
        r.network = c.network;
        r.macLength = static_cast<uint16_t>(c.mac.size());
        copyOctets(r.mac, c.mac);
        const BACnetAddress a = recipientAddress(r, c.datalink);
        BACnetAddress want;
        // memcmp compares every byte, so want is zeroed first and only the listed fields are then
        // set.
        std::memset(&want, 0, sizeof want);
        want.network = c.wantNetwork;
        want.maxApdu = 480;
        want.port = c.port;
        want.macLength = static_cast<uint8_t>(c.wantMac.size());
        copyOctets(want.mac, c.wantMac);
        want.remoteLength = static_cast<uint8_t>(c.wantRemote.size());
        copyOctets(want.remoteAddress, c.wantRemote);
        EXPECT_EQ(std::memcmp(&a, &want, sizeof a), 0);
    }
}

// Converts seconds to milliseconds in 32 bits. 4294967 gives 4294967000, still below 2 to the 32.
// 4294968 would give 4294968000, past 4294967295, so it saturates at 0xFFFFFFFF instead of
// wrapping.
TEST(Delays, SaturateInsteadOfWrapping) {
    EXPECT_EQ(delayMilliseconds(0), 0u);
    EXPECT_EQ(delayMilliseconds(5), 5000u);
    EXPECT_EQ(delayMilliseconds(4294967), 4294967000u);
    EXPECT_EQ(delayMilliseconds(4294968), 0xFFFFFFFFu);
    EXPECT_EQ(delayMilliseconds(0xFFFFFFFF), 0xFFFFFFFFu);
}

// The relay to TQR comes after the notification: a TQR that is slow to
// answer never holds a notification back.
TEST_F(Reporting, TheNotificationGoesBeforeTheRelay) {
    fake_stack::reset();
    NotificationClass nc(1, "Alarms", 7);
    Subject s = make(Kind::AI, "kW");
    s.link(&nc);
    usual(*s.object, nc);
    setClock(kT);
    s.set(150);
    s.object->tickReporting(1000);
    EXPECT_EQ(s.object->getEventState(), kEventStateHighLimit);
    EXPECT_EQ(fake_stack::eventCalls().size(), 1u);
    const auto relays = fake_stack::relayCalls();
    ASSERT_EQ(relays.size(), 1u);
    // eventsBefore is the number of notifications already recorded when the relay was made.
    EXPECT_EQ(relays[0].eventsBefore, 1u) << "the notification went before the PUT";
}

// ---- time delays through the event thread ----

// An object walked before the subject: its turn takes a drawn time on the
// thread's clock, as a slow relay would, and may run a step of the test.
class SlowTurn : public BACnetObject {
public:
    // Set as an analog input with instance 1, so it can sit in the device map that the thread
    // walks.
    explicit SlowTurn(ManualClock &clock) : clock(clock) {
        setObjectType(kObjAnalogInput);
        setInstance(1);
    }
    // tickCov does nothing. The reporting tick only spends length on the thread's clock and runs
    // during.
    void tickCov(int) override {}
    void tickReporting(int) override {
        clock.advance(length);
        during();
    }
    // The test sets length and during again each cycle. during runs inside the walk, so arming
    // there happens while the thread is between sleeps.
    std::chrono::microseconds length{0};
    std::function<void()> during = [] {};

private:
    ManualClock &clock;
};

// A notification never comes before its time delay, counted from the
// moment the condition began: the value crossing the limit or a limit
// written past the value, at any moment of the thread's cycle (in its
// sleep, or in its walk before the subject's turn), with walks of drawn
// lengths before the subject. Nor does it come more than two cycles late.
TEST_F(Reporting, ANotificationNeverComesBeforeItsTimeDelay) {
    using namespace std::chrono_literals;
    using std::chrono::microseconds;
    // The seed comes from testSeed under the name EVENT_DELAY_SEED, and the same seed draws the
    // same rounds.
    const unsigned seed = meter::host::testSeed("EVENT_DELAY_SEED");
    std::mt19937 random(seed);
    const auto draw = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    constexpr auto kSleep = 1000ms;
    // A walk spends at most 0.6 s, so one cycle of sleep and walk lasts at most 1.6 s.
    constexpr int kLongestTurnUs = 600000;

    ManualClock clock;
    // The object threads run on the manual clock, so their sleeps and the test's advances move the
    // same time.
    objectThreadsSetClock(&clock);
    ObjectMap load;
    // The load objects come from the single map load, which holds only this round's subject, while
    // slow sits in the device map.
    setLoadObjectMapsSource([&load] { return std::vector<const ObjectMap *>{&load}; });
    deviceObjectMap.clear();
    SlowTurn slow(clock);
    objectMapAdd(deviceObjectMap, &slow);

    for (int round = 0; round < 60; ++round) {
        const Kind kind = static_cast<Kind>(draw(0, 2));
        const bool byLimit = draw(0, 1) == 1;
        const uint32_t delay = static_cast<uint32_t>(draw(0, 3));
        const uint32_t delayNormal = static_cast<uint32_t>(draw(0, 3));
        SCOPED_TRACE("round " + std::to_string(round) + (byLimit ? ", by the limit" : ", by the value") +
                     ", kind " + std::to_string(static_cast<int>(kind)) + ", delays " + std::to_string(delay) +
                     " and " + std::to_string(delayNormal));
        fake_stack::reset();
        NotificationClass nc(1, "Alarms", 7);
        Subject s = make(kind, "kW");
        s.link(&nc);
        usual(*s.object, nc);
        s.object->setTimeDelay(delay);
        s.object->setTimeDelayNormal(delayNormal);
        // Normal at first: below the limit, or under one above the value.
        s.set(byLimit ? 150 : 50);
        // By the limit, the value 150 stays under the limit 200 and arming lowers the limit to
        // 100. By the value, 50 stays under 100 and arming sets 150. The return undoes the same
        // change.
        s.object->setHighLimit(byLimit ? 200 : 100);
        load.clear();
        objectMapAdd(load, s.object.get());

        // Starts the thread and waits for its first sleep, so each cycle below begins with the
        // thread asleep.
        const size_t begun = clock.sleepsBegun();
        startEventThread();
        clock.waitForSleeps(begun + 1);

        // Arms the condition at a drawn moment of a drawn cycle; runs until
        // the notification and gives how long after the arming it came.
        const auto phase = [&](const std::function<void()> &arm, uint32_t seconds) {
            // The arming falls in one of the first three cycles, either inside SlowTurn's turn of
            // the walk or at a drawn microsecond offset into the sleep.
            const int armCycle = draw(0, 2);
            const bool inWalk = draw(0, 1) == 1;
            const microseconds offset{draw(0, 999999)};
            ManualClock::TimePoint armedAt{};
            const size_t before = fake_stack::eventCalls().size();
            // Runs up to seconds plus 8 cycles. It returns the time from arming to the first new
            // notification, or nothing if none comes.
            for (int cycle = 0; cycle < static_cast<int>(seconds) + 8; ++cycle) {
                slow.length = microseconds{draw(0, kLongestTurnUs)};
                // arming is captured by value for each cycle, so only the walk of the arming cycle
                // arms.
                slow.during = [&, arming = inWalk && cycle == armCycle] {
                    if (arming) {
                        arm();
                        armedAt = clock.now();
                    }
                };
                const size_t sleeps = clock.sleepsBegun();
                // Arming in the sleep moves the clock to the offset, arms, then lets the rest of
                // the second pass, one kSleep in all.
                if (!inWalk && cycle == armCycle) {
                    clock.advance(offset);
                    arm();
                    armedAt = clock.now();
                    clock.advance(kSleep - offset);
                } else {
                    clock.advance(kSleep);
                }
                // Waits until the thread begins its next sleep, so its whole walk for this cycle,
                // including SlowTurn's length, has run before the count is read.
                clock.waitForSleeps(sleeps + 1);
                const size_t sent = fake_stack::eventCalls().size();
                if (cycle < armCycle) {
                    EXPECT_EQ(sent, before) << "nothing before the arming";
                    continue;
                }
                if (sent > before) {
                    return std::optional<std::chrono::nanoseconds>(clock.now() - armedAt);
                }
            }
            return std::optional<std::chrono::nanoseconds>();
        };
        const auto expectWithin = [&](const std::optional<std::chrono::nanoseconds> &after, uint32_t seconds) {
            ASSERT_TRUE(after.has_value()) << "no notification";
            const std::chrono::nanoseconds least = std::chrono::seconds(seconds);
            // The threads count whole milliseconds and carry the part of one
            // to the next turn: the first turn a count takes may hold less
            // than a millisecond from before the count began, and no more.
            EXPECT_GT(*after, least - 1ms) << "came early by " << (least - *after).count() << " ns";
            // For example, a delay of 3 allows up to 3 s plus 2 × 1.6 s, or 6.2 s after arming.
            EXPECT_LE(*after, least + 2 * (kSleep + microseconds(kLongestTurnUs)));
        };

        const auto raised = phase(
            [&] { byLimit ? s.object->setHighLimit(100) : s.set(150); }, delay);
        expectWithin(raised, delay);
        EXPECT_EQ(s.object->getEventState(), kEventStateHighLimit);
        const auto back = phase(
            [&] { byLimit ? s.object->setHighLimit(200) : s.set(50); }, delayNormal);
        expectWithin(back, delayNormal);
        EXPECT_EQ(s.object->getEventState(), kEventStateNormal);

        // The thread is stopped each round, before the next subject is put into its map. After a
        // failure, no further rounds run.
        stopEventThread();
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    // Restores the globals this test replaced, so later tests see the default clock and maps.
    deviceObjectMap.clear();
    setLoadObjectMapsSource(nullptr);
    objectThreadsSetClock(nullptr);
}

// ---- the fault algorithm ----

// What makes an object's reliability say a fault: its value not come yet
// (communication-failure), or its alarm settings not known
// (configuration-error).
enum class Cause { awaitingValue, settingsUnknown };

// Turns on or off the one flag behind the given cause.
void setCause(BACnetObject &o, Cause cause, bool on) {
    if (cause == Cause::awaitingValue) {
        o.setAwaitingValue(on);
    } else {
        o.setAlarmSettingsUnknown(on);
    }
}

// Priorities 10, 20, 30 for to-offnormal, to-fault and to-normal.
void prioritise(NotificationClass &nc) {
    nc.setPriority(10, 0);
    nc.setPriority(20, 1);
    nc.setPriority(30, 2);
}

uint16_t rangeType(Kind kind) {
    return kind == Kind::LAV ? kEventDoubleOutOfRange : kEventOutOfRange;
}

// A change-of-reliability notification as a recipient reads it.
void expectFaultNote(const RecordedEvent &got, Kind kind, uint8_t from, uint8_t to, uint32_t reliability,
                     uint8_t flags, int at, const std::string &text) {
    const EventNotificationData &d = got.data;
    EXPECT_EQ(got.recipient, 77);
    EXPECT_EQ(d.eventType, kEventChangeOfReliability);
    EXPECT_EQ(d.fromState, from);
    EXPECT_EQ(d.toState, to);
    EXPECT_EQ(d.priority, to == kEventStateFault ? 20 : 30);
    EXPECT_EQ(d.ackRequired, to == kEventStateFault ? 1 : 0);
    EXPECT_EQ(secondsOf(d.timeStamp), at);
    ASSERT_TRUE(got.hasValues);
    const ChangeOfReliabilityValues &x = got.values.changeOfReliability;
    EXPECT_EQ(x.reliability, reliability);
    EXPECT_EQ(x.statusFlags, flags);
    ASSERT_EQ(x.count, 1u);
    EXPECT_EQ(x.entries[0].propertyId, static_cast<uint32_t>(kPropPresentValue));
    EXPECT_EQ(x.entries[0].arrayIndex, -1);
    if (kind == Kind::LAV) {
        EXPECT_EQ(x.entries[0].value.datatype, kDtDouble);
        EXPECT_EQ(x.entries[0].value.value.d, 150.0);
    } else {
        EXPECT_EQ(x.entries[0].value.datatype, kDtReal);
        EXPECT_EQ(x.entries[0].value.value.f, 150.0f);
    }
    EXPECT_EQ(got.text, text);
}

// An object whose reliability says a fault is in the fault state whatever
// its value and limits, and says so once: a change-of-reliability to fault
// with the class's to-fault priority and acknowledgment, its time stamp and
// text; neither its limits nor event-algorithm-inhibit move it while the
// fault lasts; its end is a change-of-reliability to normal, and only the
// tick after it are the limits evaluated again.
TEST_F(Reporting, AnObjectWhoseReliabilitySaysAFaultIsInFaultAndReportsItsStartAndEnd) {
    const struct {
        Cause cause;
        uint32_t reliability;
        const char *text;
    } causes[] = {
        {Cause::awaitingValue, kReliabilityCommunicationFailure, "kW is in fault: its value has not come."},
        {Cause::settingsUnknown, kReliabilityConfigurationError, "kW is in fault: its alarm settings are not known."},
    };
    for (const auto &c : causes) {
        for (const Kind kind : {Kind::AI, Kind::LAV, Kind::PC}) {
            SCOPED_TRACE(std::string(c.text) + (kind == Kind::AI ? " AI" : kind == Kind::LAV ? " LAV" : " PC"));
            fake_stack::reset();
            NotificationClass nc(1, "Alarms", 7);
            prioritise(nc);
            nc.setAckRequiredToFault(true);
            Subject s = make(kind, "kW");
            s.link(&nc);
            BACnetObject &o = *s.object;
            o.setDeviceInstance(9);
            usual(o, nc);
            o.enableToFaultEvent();
            setClock(kT);
            s.set(150);  // above the high limit, which is not evaluated
            setCause(o, c.cause, true);
            o.tickReporting(1000);
            EXPECT_EQ(o.getEventState(), kEventStateFault);
            // In fault, the status flags carry both in-alarm and fault.
            EXPECT_EQ(o.getStatusFlags(), kStatusInAlarm | kStatusFault);
            EXPECT_EQ(o.getAckedTransitions(), kTransitionToOffnormal | kTransitionToNormal) << "to-fault awaited";
            // Slot 1 of the time stamps and texts holds the to-fault transition.
            EXPECT_EQ(secondsOf(o.getEventTimeStamp(1)), kT);
            EXPECT_EQ(o.getEventMessageText(1), c.text);
            auto events = fake_stack::eventCalls();
            ASSERT_EQ(events.size(), 1u);
            expectFaultNote(events[0], kind, kEventStateNormal, kEventStateFault, c.reliability,
                            kStatusInAlarm | kStatusFault, kT, c.text);

            // Neither the limits, time nor the inhibit move it.
            for (const bool inhibit : {true, false}) {
                setClock(kT + 1);
                o.setEventAlgorithmInhibit(inhibit);
                o.tickReporting(1000);
                EXPECT_EQ(o.getEventState(), kEventStateFault);
            }
            EXPECT_EQ(fake_stack::eventCalls().size(), 1u);

            // With the cause cleared, the tick at kT+5 returns to normal with a
            // change-of-reliability note and all flags clear. Neither the fault nor its end makes
            // a PUT.
            setCause(o, c.cause, false);
            setClock(kT + 5);
            o.tickReporting(1000);
            EXPECT_EQ(o.getEventState(), kEventStateNormal);
            EXPECT_EQ(o.getStatusFlags(), 0);
            events = fake_stack::eventCalls();
            ASSERT_EQ(events.size(), 2u);
            expectFaultNote(events[1], kind, kEventStateFault, kEventStateNormal, kReliabilityNoFault, 0, kT + 5,
                            "kW is no longer in fault.");
            EXPECT_TRUE(fake_stack::relayCalls().empty()) << "a fault is not an alarm of TQR's";

            // Only the next tick evaluates the limits: 150 is above 100, so the state goes to
            // high-limit with the range event from normal.
            setClock(kT + 6);
            o.tickReporting(1000);
            EXPECT_EQ(o.getEventState(), kEventStateHighLimit);
            events = fake_stack::eventCalls();
            ASSERT_EQ(events.size(), 3u);
            EXPECT_EQ(events[2].data.eventType, rangeType(kind));
            EXPECT_EQ(events[2].data.fromState, kEventStateNormal);
        }
    }
}

// The invariant: after every tick the event state is fault exactly while
// the reliability says a fault; every change of the event state the object
// reports is notified once (a change-of-reliability when fault is one end,
// the range event otherwise), no other notification is sent, so never one
// to a limit state from a tick that began in fault or read a fault. Each run
// draws a class, its acknowledgments, whether faults are reported, and steps
// among the value, the two causes of a fault, the delays,
// event-algorithm-inhibit, a client's acknowledgment and the time between
// ticks. FAULT_STATE_SEED=n repeats a run.
TEST_F(Reporting, RandomFaultsLimitsDelaysAndAcknowledgmentsKeepTheFaultRule) {
    const unsigned seed = meter::host::testSeed("FAULT_STATE_SEED");
    SCOPED_TRACE("FAULT_STATE_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    // Draws 0 to n−1 from rng.
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    // The values sit around the limits 0 and 100 under a deadband of 0 to 2. For a pulse converter
    // the cast drops the fraction and a negative counts as none, so 97.5 counts 97 and -0.5 counts
    // 0.
    const double values[] = {-50, -0.5, 0, 1, 50, 97.5, 100, 100.5, 150};
    for (int run = 0; run < 40; ++run) {
        const Kind kind = static_cast<Kind>(pick(3));
        SCOPED_TRACE("run " + std::to_string(run) + " kind " + std::to_string(static_cast<int>(kind)));
        fake_stack::reset();
        NotificationClass nc(1, "Alarms", 7);
        prioritise(nc);
        nc.setAckRequiredToOffnormal(pick(2) == 0);
        nc.setAckRequiredToFault(pick(2) == 0);
        nc.setAckRequiredToNormal(pick(2) == 0);
        Subject s = make(kind, "kW");
        s.link(&nc);
        BACnetObject &o = *s.object;
        usual(o, nc);
        // Faults are reported in three runs out of four on average.
        const bool faultsReported = pick(4) != 0;
        if (faultsReported) {
            o.enableToFaultEvent();
        }
        if (pick(2) == 0) {
            o.enableLowLimit();
        }
        o.setDeadband(pick(3));
        int clock = kT;
        bool awaiting = false;
        bool unknown = false;
        for (int step = 0; step < 80; ++step) {
            // Of the seven choices, 0 to 4 change a setting while 5 and 6 both set a value, so a
            // value is set twice as often as any other single step.
            switch (pick(7)) {
            case 0:
                awaiting = !awaiting;
                o.setAwaitingValue(awaiting);
                break;
            case 1:
                unknown = !unknown;
                o.setAlarmSettingsUnknown(unknown);
                break;
            case 2:
                o.setTimeDelay(pick(4));
                o.setTimeDelayNormal(pick(4));
                break;
            case 3:
                o.setEventAlgorithmInhibit(pick(4) == 0);
                break;
            case 4:
                // A client acknowledges what it has seen.
                o.setAckedToOffnormal();
                o.setAckedToFault();
                o.setAckedToNormal();
                break;
            default:
                s.set(values[pick(std::size(values))]);
                break;
            }
            // The clock moves 0 to 2 whole seconds, and the tick is given that many seconds plus 0
            // to 999 ms, up to 2999 ms.
            const uint32_t seconds = pick(3);
            clock += static_cast<int>(seconds);
            setClock(clock);
            const uint8_t before = o.getEventState();
            const size_t sent = fake_stack::eventCalls().size();
            o.tickReporting(static_cast<int>(seconds * 1000 + pick(1000)));
            const uint8_t after = o.getEventState();
            const uint32_t reliability = o.getReliability();
            SCOPED_TRACE("step " + std::to_string(step) + ": " + std::to_string(before) + " -> " +
                         std::to_string(after) + ", reliability " + std::to_string(reliability));
            ASSERT_EQ(after == kEventStateFault, reliability != kReliabilityNoFault);
            ASSERT_EQ((o.getStatusFlags() & kStatusInAlarm) != 0, after != kEventStateNormal);
            const auto events = fake_stack::eventCalls();
            // A change is reported unless it goes into fault while faults are not reported, so a
            // change out of fault is always reported.
            const bool reported = after != before && (after != kEventStateFault || faultsReported);
            ASSERT_EQ(events.size() - sent, reported ? 1u : 0u);
            // Entering fault clears the to-fault acknowledgment exactly when faults are reported
            // and the class requires that acknowledgment.
            if (after == kEventStateFault && before != kEventStateFault) {
                EXPECT_EQ((o.getAckedTransitions() & kTransitionToFault) == 0,
                          faultsReported && nc.isAckRequiredToFault());
            }
            if (!reported) {
                continue;
            }
            const EventNotificationData &d = events.back().data;
            EXPECT_EQ(d.fromState, before);
            EXPECT_EQ(d.toState, after);
            const bool fault = before == kEventStateFault || after == kEventStateFault;
            EXPECT_EQ(d.eventType, fault ? uint16_t{kEventChangeOfReliability} : rangeType(kind));
        }
    }
}

}  // namespace
