// The measured values: analog input, large analog value and pulse
// converter. Their COV rule and notifications, the pulse converter's count,
// adjust-value and periodic COV, and the three classes' state files.

#include "fake_stack.h"
#include "meter/host.h"
#include "objects/analog_input.h"
#include "objects/clock.h"
#include "objects/pulse_converter.h"
#include "power_cut.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// NaN and the infinities fed as values to the COV rule rows and as adjust-values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- the three classes behind one face ----

enum class Kind { AI, LAV, PC };

// Name for SCOPED_TRACE, so a failure names the class.
const char *nameOf(Kind k) {
    return k == Kind::AI ? "analog input" : k == Kind::LAV ? "large analog value" : "pulse converter";
}

// One object of the three classes, plus a setter bound to its concrete type. The lambda holds a
// raw pointer to the object the unique_ptr owns, and that pointer stays valid as the Subject moves
// because the owned object itself does not move.
struct Subject {
    std::unique_ptr<BACnetObject> object;
    std::function<void(double)> set;
};

// The pulse converter is out of service here, so that the value stored is
// the value reported, as for the other two.
Subject make(Kind kind) {
    Subject s;
    if (kind == Kind::PC) {
        // The third constructor argument is the units, as getUnits reads back 48 for the analog
        // input in RoundTrips.
        auto o = std::make_unique<PulseConverter>(1, "Pulse Input #1", 95);
        o->setOutOfService(true);
        PulseConverter *p = o.get();
        s.set = [p](double v) { p->setPresentValue(v); };
        s.object = std::move(o);
    } else if (kind == Kind::AI) {
        auto o = std::make_unique<AnalogInput>(3, "kW", 48);
        AnalogInput *p = o.get();
        s.set = [p](double v) { p->setPresentValue(v); };
        s.object = std::move(o);
    } else {
        auto o = std::make_unique<LargeAnalogValue>(4, "kWh", 19);
        LargeAnalogValue *p = o.get();
        s.set = [p](double v) { p->setPresentValue(v); };
        s.object = std::move(o);
    }
    // Every notification from these objects carries device 9, which
    // NotificationsCarryTheClassValues checks.
    s.object->setDeviceInstance(9);
    return s;
}

// A minimal subscriber: a one-byte address, port 0, unconfirmed, and a lifetime in seconds, 60
// unless given.
CovSubscriber request(uint32_t processId, uint32_t lifetime = 60) {
    CovSubscriber r{};
    r.subscriber.macLength = 1;
    r.subscriber.mac[0] = 7;
    r.processId = processId;
    r.lifetime = lifetime;
    return r;
}

// A subscriber that already heard the start value.
void subscribe(BACnetObject &o) {
    // tickCov(0) sends the first notification of the current value. The reset then clears that
    // send, so the tests count only what follows.
    ASSERT_EQ(o.subscribeCov(request(1)), kErrorNone);
    o.tickCov(0);
    fake_stack::reset();
}

// ---- COV rule ----

TEST(MeasuredCov, ChangesAgainstTheValueLastReported) {
    // Each row starts at 10 with an increment of 1. The sent list gives the running total of
    // notifications after each value.
    struct Row {
        const char *what;
        std::vector<double> values;  // after a start at 10, increment 1
        std::vector<size_t> sent;    // notifications so far, after each value
        bool subscribed = true;
    } const rows[] = {
        {"a change of exactly the increment", {11}, {0}},
        {"a little more", {11.001}, {1}},
        {"a drift in steps below the increment adds up", {10.6, 11.2, 11.9, 12.3}, {0, 1, 1, 2}},
        {"an unchanged value", {10, 10}, {0, 0}},
        {"to NaN and back", {kNaN, kNaN, 10}, {1, 1, 2}},
        {"to infinity, staying, to the other infinity", {kInf, kInf, -kInf, 10}, {1, 1, 2, 3}},
        {"nobody subscribed", {20, 30, 10.5}, {0, 0, 0}, false},
    };
    // The drift row traced: 10.6 and 11.2 are 0.6 and 1.2 from 10, so only 11.2 is sent. 11.9 is
    // 0.7 from 11.2 and stays quiet; 12.3 is 1.1 from it and is sent. A move of exactly 1 is not
    // enough. NaN and the infinities send on each change into, between or out of them, and stay
    // quiet while unchanged.
    for (const Kind kind : {Kind::AI, Kind::LAV, Kind::PC}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(nameOf(kind)) + ": " + row.what);
            fake_stack::reset();
            Subject s = make(kind);
            s.object->setCovIncrement(1.0);
            // The start value is set before subscribing, so subscribe's first notification reports
            // 10 and the rows measure from it.
            s.set(10);
            if (row.subscribed) {
                subscribe(*s.object);
            }
            for (size_t i = 0; i < row.values.size(); ++i) {
                s.set(row.values[i]);
                EXPECT_EQ(fake_stack::covCalls().size(), row.sent[i]) << "after value " << i;
            }
        }
    }
}

// A count rising by one a second with the default increment of 1 is
// reported every second second, not never.
TEST(MeasuredCov, ALiveCountRisingByOneIsReported) {
    fake_stack::reset();
    PulseConverter pc(1, "Pulse Input #1", 95);
    pc.setCount(100);
    subscribe(pc);
    // The default increment of 1 needs a move of more than 1. 101 is 1 from 100 and stays quiet,
    // 102 is sent, then 104 and 106: three sends in all.
    for (uint32_t n = 101; n <= 106; ++n) {
        pc.setCount(n);
    }
    const auto calls = fake_stack::covCalls();
    ASSERT_EQ(calls.size(), 3u);
    // The value is sent as a float and equals the count here.
    EXPECT_EQ(calls[0].values[0].value.value.f, 102.0f);
    EXPECT_EQ(calls[2].values[0].value.value.f, 106.0f);
}

TEST(MeasuredCov, NotificationsCarryTheClassValues) {
    ::setenv("TZ", "UTC", 1);
    tzset();
    std::time_t now = 0;
    {
        std::tm t{};
        // std::tm counts years from 1900 and months from 0. The notification's date below carries
        // year 126 as the same offset and month 11 as 12.
        t.tm_year = 126;
        t.tm_mon = 11;
        t.tm_mday = 6;  // a Sunday
        t.tm_hour = 8;
        t.tm_min = 30;
        t.tm_sec = 15;
        now = timegm(&t);
    }
    meter::host::clock_set(now);

    AnalogInput ai(3, "kW", 48);
    LargeAnalogValue lav(4, "kWh", 19);
    PulseConverter pc(1, "Pulse Input #1", 95);
    ai.setOutOfService(true);
    // Each object gets its own subscriber; the reset inside subscribe also clears the previous
    // object's sends.
    for (BACnetObject *o : std::initializer_list<BACnetObject *>{&ai, &lav, &pc}) {
        o->setDeviceInstance(9);
        fake_stack::reset();
        subscribe(*o);
        o->tickCov(1);  // 59,999 ms left
    }
    fake_stack::reset();
    // One change per object, each more than its increment away. The sends are recorded in this
    // order, which the index checks below rely on.
    ai.setPresentValue(12.5);
    lav.setPresentValue(1e15 + 0.25);
    pc.setCount(7);
    meter::host::clock_release();

    const auto calls = fake_stack::covCalls();
    ASSERT_EQ(calls.size(), 3u);
    for (const RecordedCov &c : calls) {
        EXPECT_EQ(c.device, 9);
        EXPECT_EQ(c.subscriber.lifetime, 59u) << "the time remaining is truncated";
        EXPECT_EQ(c.subscriber.processId, 1u);
    }
    // Checks that an entry is the flags bit string and returns its first octet; among the three
    // objects only the out-of-service bit differs.
    const auto flagsOf = [](const CovPropertyValue &v) {
        EXPECT_EQ(v.propertyId, 111u);
        EXPECT_EQ(v.value.datatype, kDtBitString);
        EXPECT_EQ(v.value.length, 4);
        return v.value.value.octets[0];
    };
    ASSERT_EQ(calls[0].values.size(), 2u);
    EXPECT_EQ(calls[0].values[0].objectId, ai.getObjectIdentifier());
    EXPECT_EQ(calls[0].values[0].propertyId, 85u);
    EXPECT_EQ(calls[0].values[0].arrayIndex, 0xFFFFFFFFu);
    EXPECT_EQ(calls[0].values[0].value.datatype, kDtReal);
    EXPECT_EQ(calls[0].values[0].value.value.f, 12.5f);
    // The analog input is the only one of the three set out of service.
    EXPECT_EQ(flagsOf(calls[0].values[1]), kStatusOutOfService);

    ASSERT_EQ(calls[1].values.size(), 2u);
    // The large analog value goes out as a double. 1e15 + 0.25 needs more than a float's 24-bit
    // significand, so the exact comparison shows no float was used.
    EXPECT_EQ(calls[1].values[0].value.datatype, kDtDouble);
    EXPECT_EQ(calls[1].values[0].value.value.d, 1e15 + 0.25);
    EXPECT_EQ(flagsOf(calls[1].values[1]), 0);

    // Only the pulse converter adds a third value, property 189, a date-time stamped from the
    // clock set above: weekday 7 for the Sunday, 8:30:15.
    ASSERT_EQ(calls[2].values.size(), 3u);
    EXPECT_EQ(calls[2].values[0].value.datatype, kDtReal);
    EXPECT_EQ(calls[2].values[0].value.value.f, 7.0f);
    EXPECT_EQ(flagsOf(calls[2].values[1]), 0);
    EXPECT_EQ(calls[2].values[2].propertyId, 189u);
    EXPECT_EQ(calls[2].values[2].value.datatype, kDtDateTime);
    const BACnetDateTimeValue t = calls[2].values[2].value.value.dateTime;
    EXPECT_EQ((std::vector<int>{t.date.year, t.date.month, t.date.day, t.date.weekday, t.time.hour, t.time.minute,
                                t.time.second, t.time.hundredths}),
              (std::vector<int>{126, 12, 6, 7, 8, 30, 15, 0}));
}

TEST(MeasuredCov, SendResultsAreLoggedPerClass) {
    // For each send result, the line each class logs. The analog input and the other two differ
    // only at -999, and 256 logs nothing.
    struct Row {
        int result;
        int level;
        std::string ai;
        std::string others;  // large analog value and pulse converter
    } const rows[] = {
        {-2, 3, "No free buffer space available to send a COV notification",
         "No free buffer space available to send a COV notification"},
        {-11, 3, "No free invoke IDs available to send a COV notification",
         "No free invoke IDs available to send a COV notification"},
        {-999, 3, "Attempt to transmit from unknown VDEV!", "Send a COV notification, invoke ID [-999]"},
        {5, 6, "Send a COV notification, invoke ID [5]", "Send a COV notification, invoke ID [5]"},
        {256, 0, "", ""},
    };
    for (const Kind kind : {Kind::AI, Kind::LAV, Kind::PC}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(nameOf(kind)) + ": " + std::to_string(row.result));
            fake_stack::reset();
            Subject s = make(kind);
            subscribe(*s.object);
            // The send triggered by the change below returns row.result.
            fake_stack::programResults({row.result});
            s.set(50);
            const std::string &want = kind == Kind::AI ? row.ai : row.others;
            std::vector<RecordedLog> lines;
            for (const RecordedLog &l : fake_stack::logLines()) {
                // Only lines about COV or the VDEV text are kept, so any other line the change
                // writes does not count.
                if (l.text.find("COV") != std::string::npos || l.text.find("VDEV") != std::string::npos) {
                    lines.push_back(l);
                }
            }
            if (want.empty()) {
                EXPECT_TRUE(lines.empty());
                continue;
            }
            ASSERT_EQ(lines.size(), 1u);
            // Level 3 is expected, except that the large analog value and the pulse converter log
            // -999 as an invoke-ID line at level 6, like a success.
            EXPECT_EQ(lines[0].level, row.level == 3 && kind != Kind::AI && row.result == -999 ? 6 : row.level);
            EXPECT_EQ(lines[0].text, want);
        }
    }
}

// ---- pulse converter ----

class Pulse : public ::testing::Test {
protected:
    // Each test starts at hour 10 on a Sunday in UTC. now is static so a test can move it forward
    // and set the clock again; TearDown releases the clock.
    void SetUp() override {
        fake_stack::reset();
        ::setenv("TZ", "UTC", 1);
        tzset();
        std::tm t{};
        t.tm_year = 126;
        t.tm_mon = 11;
        t.tm_mday = 6;  // a Sunday
        t.tm_hour = 10;
        now = timegm(&t);
        meter::host::clock_set(now);
    }
    void TearDown() override { meter::host::clock_release(); }
    // A date-time whose every field is 0xFF, which the pulse converter holds before anything
    // stamps it.
    static bool unspecified(const BACnetDateTimeValue &t) {
        return t.date.year == 0xFF && t.date.month == 0xFF && t.date.day == 0xFF && t.date.weekday == 0xFF &&
               t.time.hour == 0xFF && t.time.minute == 0xFF && t.time.second == 0xFF && t.time.hundredths == 0xFF;
    }
    static inline std::time_t now = 0;
};

TEST_F(Pulse, AdjustValue) {
    struct Row {
        const char *what;
        double scale;
        uint32_t count;
        double adjust;
        PackedError result;
        double value;  // read while out of service
    } const rows[] = {
        {"scale 0.5, count 10, 3.0: k 6", 0.5, 10, 3.0, 0, 2.0},
        {"more pulses than the count", 1.0, 3, 4.0, 0x20025, 3.0},
        {"a negative value adds pulses", 1.0, 3, -4.0, 0, 7.0},
        {"scale 0 takes any finite value with k 0", 0.0, 3, 1e12, 0, 0.0},
        {"1e12 pulses do not fit", 0.5, 10, 1e12, 0x20025, 5.0},
        {"-1e12 pulses do not fit", 0.5, 10, -1e12, 0x20025, 5.0},
        {"a quotient past every double", 1e-300, 10, 1e10, 0x20025, 1e-299},
        {"NaN", 1.0, 10, kNaN, 0x20025, 10.0},
        {"+inf", 1.0, 10, kInf, 0x20025, 10.0},
        {"-inf", 0.0, 10, -kInf, 0x20025, 0.0},
        {"count - k past 32 bits does not wrap", 1.0, 4000000000u, -2000000000.0, 0, 6000000000.0},
    };
    // Rows traced: k is adjust / scale pulses and the value is (count - k) × scale. So 3.0 / 0.5
    // gives k 6 and (10 - 6) × 0.5 = 2.0, and -4 gives (3 + 4) × 1 = 7. A refusal leaves count ×
    // scale: 10 × 1e-300 = 1e-299, where 1e10 / 1e-300 would be 1e310, beyond every double. 1e12 /
    // 0.5 = 2e12 pulses does not fit either. The last row gives 4e9 + 2e9 = 6e9, held as a double
    // and not wrapped.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        PulseConverter pc(1, "Pulse Input #1", 95);
        pc.setScale(row.scale);
        pc.setCount(row.count);
        // The update time is cleared after setCount stamped it, so a refused write can be seen to
        // stamp nothing.
        pc.clearUpdateTime();
        EXPECT_EQ(pc.writeAdjustValue(row.adjust), row.result);
        // The object goes out of service only after the write, so the write ran on a live object
        // and the read shows the stored value.
        pc.setOutOfService(true);
        EXPECT_EQ(pc.getPresentValue(), row.value);
        EXPECT_EQ(pc.getCount(), row.count) << "the count itself never changes";
        BACnetDateTimeValue update;
        BACnetDateTimeValue change;
        pc.getUpdateTime(&update);
        pc.getCountChangeTime(&change);
        // A successful write stamps update time and count-change time alike from the fixture's
        // clock and records the count at that moment. A refused write leaves all three untouched.
        if (row.result == 0) {
            EXPECT_EQ(pc.getAdjustValue(), row.adjust);
            EXPECT_EQ(pc.getCountBeforeChange(), row.count);
            EXPECT_EQ(change.date.weekday, 7) << "Sunday";
            EXPECT_EQ(change.time.hour, 10);
            EXPECT_EQ(std::memcmp(&update, &change, sizeof update), 0);
        } else {
            EXPECT_EQ(pc.getAdjustValue(), 0.0);
            EXPECT_EQ(pc.getCountBeforeChange(), 0u);
            EXPECT_TRUE(unspecified(update));
            EXPECT_TRUE(unspecified(change));
        }
    }
}

TEST_F(Pulse, AnUnchangedCountRecomputesTheValue) {
    PulseConverter pc(1, "Pulse Input #1", 95);
    pc.setCount(10);
    BACnetDateTimeValue first;
    pc.getUpdateTime(&first);
    subscribe(pc);
    // An hour later, so any new stamp would differ from the first.
    now += 3600;
    meter::host::clock_set(now);
    pc.setScale(2.0);
    // Same count with scale 2: the value becomes 20, a move of 10, more than the default increment
    // of 1. So one notification goes, though the count and its times are unchanged.
    pc.setCount(10);
    const auto calls = fake_stack::covCalls();
    ASSERT_EQ(calls.size(), 1u) << "the new scale moved the value by 10";
    EXPECT_EQ(calls[0].values[0].value.value.f, 20.0f);
    BACnetDateTimeValue again;
    pc.getUpdateTime(&again);
    EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0) << "update-time keeps the last change of the count";
    EXPECT_EQ(pc.getCountBeforeChange(), 0u) << "only an adjust-value write sets it";
}

TEST_F(Pulse, PeriodicCov) {
    // Periods of 5, 1 and 0 seconds under rounds of 1000 ms.
    for (const uint32_t period : {5u, 1u, 0u}) {
        SCOPED_TRACE("cov-period " + std::to_string(period));
        PulseConverter pc(1, "Pulse Input #1", 95);
        pc.setCovPeriod(period);
        subscribe(pc);
        std::vector<int> ticks;
        for (int tick = 1; tick <= 15; ++tick) {
            const size_t before = fake_stack::covCalls().size();
            // Either call may be the one that sends; a round counts if the number of recorded
            // sends grew.
            pc.tickCovPeriod(1000);
            pc.tickCov(1000);
            if (fake_stack::covCalls().size() > before) {
                ticks.push_back(tick);
            }
        }
        // Period 5 sends at rounds 5, 10 and 15, period 1 at every round, and 0 never, since
        // subscribe already took the first notification.
        const std::vector<int> want = period == 5   ? std::vector<int>{5, 10, 15}
                                      : period == 1 ? std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                                       14, 15}
                                                    : std::vector<int>{};
        EXPECT_EQ(ticks, want);
    }
}

// ---- state files ----

class MeasuredFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fake_stack::reset();
        // Creates, under the temporary root, the directory kDir names, so saveConfig can write
        // into it.
        std::filesystem::create_directories(root.host(kDir));
    }
    // Device-side directory every file test saves into; each file inside is named by class and
    // instance.
    const std::string kDir = "/config/talvik/loads/3";
    meter::host::TempRoot root;
};

// Moves every value the analog files carry away from its default. The enable calls give
// event-enable [true,false,true] and limit-enable [true,false] in the saved text.
void configure(BACnetObject &o) {
    o.setCovIncrement(0.5);
    o.enableHighLimit();
    o.setHighLimit(120.5);
    o.setLowLimit(-3);
    o.setDeadband(2);
    o.setEventAlgorithmInhibit(false);
    o.setEventDetectionEnable(true);
    o.enableToOffnormalEvent();
    o.enableToNormalEvent();
    o.setOutOfService(true);
    o.setTimeDelay(30);
    o.setTimeDelayNormal(4294967u);  // the longest a client may write
    o.setUnits(103);
}

TEST_F(MeasuredFiles, TextsAreExact) {
    AnalogInput ai(3, "Phase A \"Current\"", 3);
    configure(ai);
    ai.saveConfig(kDir);
    // The exact text: one member named by class and instance, keys in a fixed order, and the
    // object name's quotes escaped.
    EXPECT_EQ(
        root.get(kDir + "/analog-input-3"),
        R"({"analog-input-3":{"cov-increment":0.5,"deadband":2,"event-algorithm-inhibit":false,)"
        R"("event-detection-enable":true,"event-enable":[true,false,true],"limit-enable":[true,false],)"
        R"("high-limit":120.5,"low-limit":-3,"object-name":"Phase A \"Current\"","out-of-service":true,)"
        R"("time-delay":30,"time-delay-normal":4294967,"units":103}})");

    // An object with nothing set shows the defaults: increment 0, inhibit true, no enables.
    LargeAnalogValue lav(4, "kWh", 19);
    lav.saveConfig(kDir);
    EXPECT_EQ(root.get(kDir + "/large-analog-value-4"),
              R"({"large-analog-value-4":{"cov-increment":0,"deadband":0,"event-algorithm-inhibit":true,)"
              R"("event-detection-enable":false,"event-enable":[false,false,false],"limit-enable":[false,false],)"
              R"("high-limit":0,"low-limit":0,"object-name":"kWh","out-of-service":false,)"
              R"("time-delay":0,"time-delay-normal":0,"units":19}})");

    // The pulse converter adds adjust-value, cov-period, count, scaler and configured-scaler; the
    // last is 1 since none was set. Its increment defaults to 1.
    PulseConverter pc(1, "Pulse Input #1", 95);
    pc.setScale(0.5);
    pc.setCount(10);
    ASSERT_EQ(pc.writeAdjustValue(3.0), kErrorNone);
    pc.setCovPeriod(15);
    pc.saveConfig(kDir);
    EXPECT_EQ(root.get(kDir + "/pulse-converter-1"),
              R"({"pulse-converter-1":{"adjust-value":3,"cov-increment":1,"cov-period":15,"count":10,"deadband":0,)"
              R"("event-algorithm-inhibit":true,"event-detection-enable":false,"event-enable":[false,false,false],)"
              R"("limit-enable":[false,false],"high-limit":0,"low-limit":0,"object-name":"Pulse Input #1",)"
              R"("out-of-service":false,"time-delay":0,"time-delay-normal":0,"scaler":0.5,"units":95,)"
              R"("configured-scaler":1}})");
}

TEST_F(MeasuredFiles, RoundTrips) {
    AnalogInput saved(3, "kW", 3);
    configure(saved);
    saved.saveConfig(kDir);
    // Loaded into an object with another name and units: the file's name and its units 103 do not
    // replace them, the rest of the file does.
    AnalogInput ai(3, "kW (renamed by the mapping)", 48);
    EXPECT_TRUE(ai.loadConfig(kDir));
    EXPECT_EQ(ai.getCovIncrement(), 0.5);
    EXPECT_EQ(ai.getHighLimit(), 120.5);
    EXPECT_EQ(ai.getLowLimit(), -3);
    EXPECT_EQ(ai.getDeadband(), 2);
    EXPECT_FALSE(ai.getEventAlgorithmInhibit());
    EXPECT_TRUE(ai.getEventDetectionEnable());
    // [true,false,true] in the file maps to the to-offnormal and to-normal bits.
    EXPECT_EQ(ai.getEventEnable(), kTransitionToOffnormal | kTransitionToNormal);
    EXPECT_EQ(ai.getLimitEnable(), kHighLimitEnable) << "[true,false] enables the high limit only";
    EXPECT_TRUE(ai.isOutOfService());
    EXPECT_EQ(ai.getTimeDelay(), 30u);
    EXPECT_EQ(ai.getTimeDelayNormal(), 4294967u);
    EXPECT_EQ(ai.getUnits(), 48u) << "units no client may write stay the object's own";
    EXPECT_EQ(ai.getObjectName(), "kW (renamed by the mapping)");
    // Units a client may write (a phase angle's) come back from the file.
    AnalogInput angle(3, "Phase Angle", 14);
    // setUnitsReadOnly(false) is what lets the file's units 103 through.
    angle.setUnitsReadOnly(false);
    EXPECT_TRUE(angle.loadConfig(kDir));
    EXPECT_EQ(angle.getUnits(), 103u);
}

// Every value a client may write comes back exactly after a restart, the
// smallest ones too: a band or an increment of a few millionths is not 0.
TEST_F(MeasuredFiles, SmallValuesComeBackUnchanged) {
    struct Case {
        const char *what;
        bool highEnabled;
        // highEnabled decides whether a deadband must fit inside the band. The values sit around
        // and past the sixth decimal place, so any rounding in the save would show in the exact
        // comparisons.
        double increment, high, low, deadband;
    } const cases[] = {
        {"no limit enabled", false, 0.000004, 0.0000049, 0.0000001, 0.0000049},
        {"high limit enabled", true, 0.0000001, 0.0000049, 0.0000001, 0.000002},
        {"fractions past six places", true, 1.0000004, 230.1000004, -0.30000000000000004, 0.1},
    };
    for (const Kind kind : {Kind::AI, Kind::LAV, Kind::PC}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(nameOf(kind)) + ", " + c.what);
            fake_stack::reset();
            {
                Subject saved = make(kind);
                BACnetObject &o = *saved.object;
                o.setCovIncrement(c.increment);
                if (c.highEnabled) {
                    o.enableHighLimit();
                }
                o.setHighLimit(c.high);
                o.setLowLimit(c.low);
                o.setDeadband(c.deadband);
                o.saveConfig(kDir);
            }
            Subject loaded = make(kind);
            // The loaded object starts at increment 1, so an increment the load did not apply
            // would show.
            loaded.object->setCovIncrement(1);
            ASSERT_TRUE(loaded.object->loadConfig(kDir));
            EXPECT_EQ(loaded.object->getCovIncrement(), c.increment);
            EXPECT_EQ(loaded.object->getHighLimit(), c.high);
            EXPECT_EQ(loaded.object->getLowLimit(), c.low);
            EXPECT_EQ(loaded.object->getDeadband(), c.deadband);
            // No level-3 line means none of these values was refused.
            EXPECT_TRUE(fake_stack::logTexts(3).empty());
        }
    }
}

// Any sequence of values a client may write, saved and loaded again, gives
// the same object (JSON_SEED=n repeats a run).
TEST_F(MeasuredFiles, RandomWrittenValuesSurviveARestart) {
    // The seed comes from JSON_SEED when set and is fresh otherwise; the trace prints it so a
    // failing run can be repeated.
    const char *seedText = std::getenv("JSON_SEED");
    const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                              : std::random_device{}();
    SCOPED_TRACE("JSON_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> exponent(-12, 12);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    // Magnitudes from 1e-12 up to just under 1e13: a mantissa of 1 to 10 times a power of ten.
    const auto draw = [&] { return mantissa(random) * std::pow(10.0, exponent(random)); };
    for (int round = 0; round < 200; ++round) {
        // Rounds cycle through the three kinds in enum order.
        const Kind kind = static_cast<Kind>(round % 3);
        fake_stack::reset();
        Subject saved = make(kind);
        BACnetObject &o = *saved.object;
        // What the write checks hold: an increment above 0, low below high,
        // a deadband that fits the band while a limit is enabled (a band
        // that rounding closed is drawn again).
        double low = (random() % 2 == 0 ? -1 : 1) * draw();
        double high = low + draw();
        // The deadband below is half the band when a limit is on. This loop redraws until low plus
        // that half and high minus it stay strictly inside the band in floating point, which fails
        // when a tiny band on a huge limit rounds away.
        while (!(low < high - (high - low) * 0.5) || !(low + (high - low) * 0.5 < high)) {
            low = (random() % 2 == 0 ? -1 : 1) * draw();
            high = low + draw();
        }
        // The low limit is enabled in half the rounds; without it the deadband is an unrelated
        // draw.
        if (random() % 2 == 0) {
            o.enableLowLimit();
        }
        o.setCovIncrement(draw());
        o.setHighLimit(high);
        o.setLowLimit(low);
        // Half the band as read back from the object, so the deadband is computed from the limits
        // as stored.
        o.setDeadband(o.getLimitEnable() != 0 ? (o.getHighLimit() - o.getLowLimit()) * 0.5 : draw());
        // 0 up to 4294967; 4294968 is refused, as StoredValuesAWriteWouldRefuseKeepTheObjectsOwn
        // shows.
        o.setTimeDelay(static_cast<uint32_t>(random() % 4294968));
        o.saveConfig(kDir);
        Subject loaded = make(kind);
        ASSERT_TRUE(loaded.object->loadConfig(kDir));
        ASSERT_EQ(loaded.object->getCovIncrement(), o.getCovIncrement()) << "round " << round;
        ASSERT_EQ(loaded.object->getHighLimit(), o.getHighLimit()) << "round " << round;
        ASSERT_EQ(loaded.object->getLowLimit(), o.getLowLimit()) << "round " << round;
        ASSERT_EQ(loaded.object->getDeadband(), o.getDeadband()) << "round " << round;
        ASSERT_EQ(loaded.object->getTimeDelay(), o.getTimeDelay()) << "round " << round;
        // rfind from position 0 only tests whether the line begins with Refused.
        for (const std::string &line : fake_stack::logTexts(3)) {
            ASSERT_NE(line.rfind("Refused", 0), 0u) << line << ", round " << round;
        }
    }
}

// A stored value that a client's write would be refused is not applied:
// the object keeps its own, a line names the file, and the rest of the
// file still applies.
TEST_F(MeasuredFiles, StoredValuesAWriteWouldRefuseKeepTheObjectsOwn) {
    const std::string path = kDir + "/analog-input-3";
    const std::string good =
        R"("cov-increment":0.5,"deadband":2,"event-algorithm-inhibit":false,"event-detection-enable":true,)"
        R"("event-enable":[true,false,true],"limit-enable":[true,false],"high-limit":120.5,"low-limit":-3,)"
        R"("object-name":"kW","out-of-service":true,"time-delay":30,"time-delay-normal":4,"units":103)";
    const auto with = [&](const std::string &key, const std::string &value) {
        std::string text = good;
        // at skips the opening quote, the key, the closing quote and the colon, which are
        // key.size() + 3 characters from the find.
        const size_t at = text.find("\"" + key + "\":") + key.size() + 3;
        // The value runs to the next comma followed by a quote, or to the end for the last key.
        const size_t next = text.find(",\"", at);
        return text.replace(at, (next == std::string::npos ? text.size() : next) - at, value);
    };
    struct Case {
        std::string member;
        std::string line;
        std::vector<std::string> kept;  // the keys that keep the object's own
    } const cases[] = {
        {with("cov-increment", "0"), "Refused cov-increment 0 in " + path + ", keeping 1", {"cov-increment"}},
        {with("cov-increment", "-0.25"),
         "Refused cov-increment -0.25 in " + path + ", keeping 1",
         {"cov-increment"}},
        {with("cov-increment", "null"),
         "Refused cov-increment null in " + path + ", keeping 1",
         {"cov-increment"}},
        {with("cov-increment", "\"0.5\""),
         "Refused cov-increment \"0.5\" in " + path + ", keeping 1",
         {"cov-increment"}},
        {with("high-limit", "-10"),
         "Refused low-limit -3 above high-limit -10 in " + path + ", keeping 10 and 90",
         {"high-limit", "low-limit"}},
        {with("low-limit", "null"), "Refused low-limit null in " + path + ", keeping 10", {"low-limit"}},
        {with("deadband", "-1"), "Refused deadband -1 in " + path + ", keeping 5", {"deadband"}},
        {with("deadband", "123.5"), "Refused deadband 123.5 in " + path + ", keeping 5", {"deadband"}},
        {with("time-delay", "4294968"),
         "Refused time-delay 4294968 in " + path + ", keeping 1",
         {"time-delay"}},
        {with("time-delay", "-1"), "Refused time-delay -1 in " + path + ", keeping 1", {"time-delay"}},
        {with("time-delay-normal", "1.5"),
         "Refused time-delay-normal 1.5 in " + path + ", keeping 1",
         {"time-delay-normal"}},
        {with("units", "98"), "Refused units 98 in " + path + ", keeping 14", {"units"}},
    };
    // A high limit of -10 under the file's low of -3 refuses both limits together and keeps 10 and
    // 90. Each other case refuses only its own key.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        fake_stack::reset();
        // Each case writes a file whose one bad value sits in an otherwise good member.
        root.put(path, R"({"analog-input-3":{)" + c.member + "}}");
        // The object as the import made it: a phase angle in degrees.
        AnalogInput ai(3, "kW", 14);
        // With units writable, the units 98 case reaches the value check rather than the read-only
        // rule.
        ai.setUnitsReadOnly(false);
        // Own values that differ from the file's, so each getter shows which one won.
        ai.setCovIncrement(1);
        ai.setHighLimit(90);
        ai.setLowLimit(10);
        ai.setDeadband(5);
        EXPECT_TRUE(ai.loadConfig(kDir));
        EXPECT_EQ(fake_stack::logTexts(3), std::vector<std::string>{c.line});
        // The kept keys read the object's own value; all others read the file's.
        const auto stored = [&](const char *key, double fromFile, double own) {
            return std::find(c.kept.begin(), c.kept.end(), key) != c.kept.end() ? own : fromFile;
        };
        EXPECT_EQ(ai.getCovIncrement(), stored("cov-increment", 0.5, 1));
        EXPECT_EQ(ai.getHighLimit(), stored("high-limit", 120.5, 90));
        EXPECT_EQ(ai.getLowLimit(), stored("low-limit", -3, 10));
        EXPECT_EQ(ai.getDeadband(), stored("deadband", 2, 5));
        EXPECT_EQ(ai.getTimeDelay(), stored("time-delay", 30, 1));
        EXPECT_EQ(ai.getTimeDelayNormal(), stored("time-delay-normal", 4, 1));
        EXPECT_EQ(ai.getUnits(), stored("units", 103, 14));
        // The rest of the file applies.
        EXPECT_TRUE(ai.isOutOfService());
        EXPECT_TRUE(ai.getEventDetectionEnable());
        EXPECT_EQ(ai.getLimitEnable(), kHighLimitEnable);
    }
    // A value the object holds itself is no refusal: an object whose
    // increment is 0 keeps 0 quietly.
    fake_stack::reset();
    // The same file with increment 0, loaded into an object whose own increment is already 0, as
    // BadFilesChangeNothing shows for an untouched analog input.
    root.put(path, R"({"analog-input-3":{)" + with("cov-increment", "0") + "}}");
    AnalogInput own(3, "kW", 48);
    EXPECT_TRUE(own.loadConfig(kDir));
    EXPECT_EQ(own.getCovIncrement(), 0.0);
    EXPECT_TRUE(fake_stack::logTexts(3).empty());
}

// A file's band as a whole: one that holds comes back exactly, whatever
// band and enable bits the object held before (as the alarm import leaves
// them); with no limit on, any finite limits come back; one that holds
// nothing a write could have left is refused whole.
TEST_F(MeasuredFiles, AFilesBandComesBackWholeOrNotAtAll) {
    const std::string path = kDir + "/analog-input-3";
    // Builds a whole file around the band members given. The rest is fixed, so the time delay of 3
    // shows that the rest still applied.
    const auto member = [](const char *band) {
        return std::string(R"({"analog-input-3":{"cov-increment":1,)") + band +
               R"(,"event-algorithm-inhibit":false,"event-detection-enable":true,"event-enable":[true,false,true],)"
               R"("object-name":"kW","out-of-service":false,"time-delay":3,"time-delay-normal":4,"units":48}})";
    };
    struct Case {
        const char *what;
        const char *band;
        double high, low, deadband;
        LimitEnable enable;
        std::vector<std::string> lines;
    } const cases[] = {
        {"a narrow band below the object's, both limits on",
         R"("deadband":0.2,"limit-enable":[true,true],"high-limit":1.5,"low-limit":1)", 1.5, 1, 0.2,
         kHighLimitEnable | kLowLimitEnable, {}},
        {"upside down with no limit on", R"("deadband":7,"limit-enable":[false,false],"high-limit":1,"low-limit":5)",
         1, 5, 7, 0, {}},
        {"upside down with the high limit on",
         R"("deadband":0,"limit-enable":[true,false],"high-limit":1,"low-limit":5)", 3, 2, 0, kHighLimitEnable,
         {"Refused low-limit 5 above high-limit 1 in " + path + ", keeping 2 and 3"}},
        {"the object's own deadband on a band too narrow for it",
         R"("deadband":5,"limit-enable":[true,false],"high-limit":1,"low-limit":-3)", 3, 2, 5,
         kHighLimitEnable | kLowLimitEnable,
         {"Refused limit-enable [true,false] with high-limit 1, low-limit -3 and deadband 5 in " + path +
          ", keeping the band it has"}},
    };
    // Case 3: low 5 above high 1 with the high limit on is refused, so the limits stay 3 and 2
    // while the file's deadband 0 and enables still apply. Case 4: a band of 1 - (-3) = 4 cannot
    // hold a deadband of 5 with a limit on, so the whole band, enables included, stays the
    // object's.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_stack::reset();
        root.put(path, member(c.band));
        AnalogInput ai(3, "kW", 48);
        // The object holds 2 to 3 with both limits on. In the fourth case its own deadband is the
        // file's 5, so that case tests the band's width and not a new deadband value.
        ai.restoreBand(3, 2, c.deadband == 5 ? 5 : 0.5, kHighLimitEnable | kLowLimitEnable);
        EXPECT_TRUE(ai.loadConfig(kDir));
        EXPECT_EQ(ai.getHighLimit(), c.high);
        EXPECT_EQ(ai.getLowLimit(), c.low);
        EXPECT_EQ(ai.getDeadband(), c.deadband);
        EXPECT_EQ(ai.getLimitEnable(), c.enable);
        EXPECT_EQ(fake_stack::logTexts(3), c.lines);
        EXPECT_EQ(ai.getTimeDelay(), 3u) << "the rest of the file applies";
    }
}

TEST_F(MeasuredFiles, PulseConverterStoredValuesAWriteWouldRefuse) {
    const std::string path = kDir + "/pulse-converter-1";
    // A good pulse file saved under configured scale 2, which matches the object's below, so its
    // scaler of 0.5 would normally stand.
    const std::string good =
        R"({"pulse-converter-1":{"adjust-value":3,"cov-increment":1,"cov-period":15,"count":10,"deadband":0,)"
        R"("event-algorithm-inhibit":true,"event-detection-enable":false,"event-enable":[false,false,false],)"
        R"("limit-enable":[false,false],"high-limit":0,"low-limit":0,"object-name":"Pulse Input #1",)"
        R"("out-of-service":false,"time-delay":0,"time-delay-normal":0,"scaler":0.5,"units":95,)"
        R"("configured-scaler":2}})";
    struct Case {
        std::string from, to, line;
        double scale;
        uint32_t count, period;
    } const cases[] = {
        {"\"scaler\":0.5", "\"scaler\":0", "Refused scaler 0 in " + path + ", keeping 2", 2, 10, 15},
        {"\"scaler\":0.5", "\"scaler\":null", "Refused scaler null in " + path + ", keeping 2", 2, 10, 15},
        {"\"count\":10", "\"count\":-4", "Refused count -4 in " + path + ", keeping 0", 0.5, 0, 15},
        {"\"cov-period\":15", "\"cov-period\":4294968",
         "Refused cov-period 4294968 in " + path + ", keeping 0", 0.5, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        fake_stack::reset();
        std::string text = good;
        // Swaps one member's text for a bad one.
        root.put(path, text.replace(text.find(c.from), c.from.size(), c.to));
        PulseConverter pc(1, "Pulse Input #1", 95);
        // Configured scale 2 is what the scaler refusals keep.
        pc.setConfiguredScale(2);
        EXPECT_TRUE(pc.loadConfig(kDir));
        // Each refusal keeps the object's value for that member only: count and cov-period fall
        // back to 0, and adjust-value 3 still loads.
        EXPECT_EQ(fake_stack::logTexts(3), std::vector<std::string>{c.line});
        EXPECT_EQ(pc.getScale(), c.scale);
        EXPECT_EQ(pc.getCount(), c.count);
        EXPECT_EQ(pc.getCovPeriod(), c.period);
        EXPECT_EQ(pc.getAdjustValue(), 3.0);
    }
}

TEST_F(MeasuredFiles, BadFilesChangeNothing) {
    const std::string path = kDir + "/analog-input-3";
    const std::string good =
        R"("cov-increment":0.5,"deadband":2,"event-algorithm-inhibit":false,"event-detection-enable":true,)"
        R"("event-enable":[true,false,true],"limit-enable":[true,false],"high-limit":120.5,"low-limit":-3,)"
        R"("object-name":"kW","out-of-service":true,"time-delay":30,"time-delay-normal":4,"units":98)";
    // Removes a key, its value and the comma after it. The last key has no comma after it, so the
    // comma before it is cut instead.
    const auto without = [&](const std::string &key) {
        std::string text = good;
        const size_t at = text.find("\"" + key + "\":");
        const size_t next = text.find(",\"", at);
        if (next == std::string::npos) {
            return text.substr(0, at - 1);  // the last key, with the comma before it
        }
        // next + 1 - at spans the key, its value and the comma.
        return text.erase(at, next + 1 - at);
    };
    struct Case {
        std::string member;
        std::string reason;
    } const cases[] = {
        {without("units"), "units not found"},
        {without("event-algorithm-inhibit"), "event-algorithm-inhibit not found"},
        {without("limit-enable"), "limit-enable not found"},
        {without("cov-increment"), "cov-increment not found"},
        {without("object-name"), "object-name not found"},
        {without("time-delay-normal"), "time-delay-normal not found"},
        {std::string(good).replace(good.find("[true,false,true]"), 17, "[true,false]"),
         "event-enable not correct size"},
        {std::string(good).replace(good.find("[true,false]"), 12, "[true,false,true]"),
         "limit-enable not correct size"},
        {std::string(good).replace(good.find("[true,false]"), 12, "true"), "limit-enable not correct size"},
    };
    // The lengths 17 and 12 are those of [true,false,true] and [true,false]. The first match of
    // [true,false] is limit-enable's, since event-enable's array continues with a comma.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        fake_stack::reset();
        root.put(path, R"({"analog-input-3":{)" + c.member + "}}");
        AnalogInput ai(3, "kW", 48);
        // A missing or mis-sized member fails the whole load with one level-1 line, and no member
        // of the file applies.
        EXPECT_FALSE(ai.loadConfig(kDir));
        EXPECT_EQ(fake_stack::logTexts(1),
                  std::vector<std::string>{"Invalid data in " + path + " (" + c.reason + "). Using factory defaults."});
        // All defaults: none of the file's increment 0.5, enables, out-of-service or inhibit false
        // was taken.
        EXPECT_EQ(ai.getCovIncrement(), 0.0);
        EXPECT_EQ(ai.getLimitEnable(), 0);
        EXPECT_FALSE(ai.isOutOfService());
        EXPECT_TRUE(ai.getEventAlgorithmInhibit());
        EXPECT_EQ(ai.getUnits(), 48u);
    }
}

// The saved adjust-value, count and scale come back as they were, at the
// first load (count still 0) and at the second, with no time stamped.
TEST_F(MeasuredFiles, PulseConverterReloadsOverTwoLoads) {
    {
        PulseConverter saved(1, "Pulse Input #1", 95);
        saved.setScale(0.5);
        saved.setCount(10);
        ASSERT_EQ(saved.writeAdjustValue(3.0), kErrorNone);
        saved.setCovPeriod(15);
        saved.saveConfig(kDir);
    }
    PulseConverter pc(1, "Pulse Input #1", 95);
    // The same object loads twice, so the second load starts from the first's state: count 10 and
    // no stamps.
    for (int load = 1; load <= 2; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        EXPECT_TRUE(pc.loadConfig(kDir));
        EXPECT_EQ(pc.getAdjustValue(), 3.0);
        EXPECT_EQ(pc.getCount(), 10u);
        EXPECT_EQ(pc.getScale(), 0.5);
        EXPECT_EQ(pc.getCovPeriod(), 15u);
        // 5 is count × scale, 10 × 0.5.
        EXPECT_EQ(pc.getPresentValue(), 5.0);
        BACnetDateTimeValue update;
        BACnetDateTimeValue change;
        pc.getUpdateTime(&update);
        pc.getCountChangeTime(&change);
        EXPECT_EQ(update.date.year, 0xFF) << "nothing stamped";
        EXPECT_EQ(change.date.year, 0xFF) << "nothing stamped";
        // As the adjust-value write sets it: the count when it is applied,
        // which the first load restores for the second.
        EXPECT_EQ(pc.getCountBeforeChange(), load == 1 ? 0u : 10u);
    }
}

// The scale is TQR's pulse configuration's: a client's write, saved under
// the configuration in force, stands until the configuration changes; a
// file saved under another one, or that does not tell, gives way to it.
TEST_F(MeasuredFiles, PulseConverterScaleFollowsAChangedConfiguration) {
    struct Case {
        const char *what;
        double savedUnder;   // the configured scale when the file was saved
        double written;      // the client's scale in the file
        double configured;   // the configured scale at the load
        bool dropMember;     // a file of an older program
        double scale;
    } const cases[] = {
        {"the same configuration: the client's write stands", 1, 4, 1, false, 4},
        {"a changed configuration: its scale", 1, 4, 0.5, false, 0.5},
        {"changed without a write", 1, 1, 0.5, false, 0.5},
        {"changed to a scale of 0", 2, 2, 0, false, 0},
        {"a file that does not tell", 1, 4, 1, true, 1},
    };
    // The file's scale stands only when it was saved under the configured scale now in force.
    // Otherwise the configured one wins, 0 included, and a file without the member gives way to it
    // too.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_stack::reset();
        {
            PulseConverter saved(1, "Pulse Input #1", 95);
            saved.setConfiguredScale(c.savedUnder);
            saved.setScale(c.written);
            saved.setCount(10);
            saved.saveConfig(kDir);
        }
        if (c.dropMember) {
            std::string text = root.get(kDir + "/pulse-converter-1");
            // to_string(int(...)) gives the text the save writes for a whole-number scale, 1 here,
            // as configured-scaler:1 in TextsAreExact shows.
            const std::string member = ",\"configured-scaler\":" + std::to_string(int(c.savedUnder));
            ASSERT_NE(text.find(member), std::string::npos) << text;
            root.put(kDir + "/pulse-converter-1", text.erase(text.find(member), member.size()));
        }
        PulseConverter pc(1, "Pulse Input #1", 95);
        pc.setConfiguredScale(c.configured);
        // Loading twice shows the first load's outcome does not change the second.
        for (int load = 1; load <= 2; ++load) {
            EXPECT_TRUE(pc.loadConfig(kDir));
            EXPECT_EQ(pc.getScale(), c.scale) << "load " << load;
            // The present value follows the chosen scale: the count of 10 times it.
            EXPECT_EQ(pc.getPresentValue(), 10 * c.scale) << "load " << load;
        }
        // Saved again, the next start under the same configuration keeps it.
        pc.saveConfig(kDir);
        PulseConverter next(1, "Pulse Input #1", 95);
        next.setConfiguredScale(c.configured);
        EXPECT_TRUE(next.loadConfig(kDir));
        EXPECT_EQ(next.getScale(), c.scale);
    }
}

TEST(MeasuredFilesPowerCut, ASaveLeavesTheOldOrTheNewValues) {
    fake_stack::reset();
    const std::string dir = "/config/talvik/inputs/0";
    for (const Kind kind : {Kind::AI, Kind::LAV, Kind::PC}) {
        SCOPED_TRACE(nameOf(kind));
        // Each save writes a time delay of ten times its increment: 15 for 1.5 and 25 for 2.5. A
        // file mixing the two saves fails the equality in loaded.
        const auto save = [&](double increment) {
            Subject s = make(kind);
            s.object->setCovIncrement(increment);
            s.object->setTimeDelay(static_cast<uint32_t>(increment * 10));
            s.object->saveConfig(dir);
        };
        const auto loaded = [&] {
            Subject s = make(kind);
            // An increment of -1 before the load matches neither save, so a load that applied
            // nothing fails the checks below.
            s.object->setCovIncrement(-1);
            s.object->loadConfig(dir);
            EXPECT_EQ(s.object->getTimeDelay(), static_cast<uint32_t>(s.object->getCovIncrement() * 10))
                << "one file's values, never a mixture";
            return s.object->getCovIncrement();
        };
        // After each cut the check accepts only the first save's 1.5 or the second's 2.5, and a
        // second load must read the same.
        cutAtEveryStep(dir, [&] { save(1.5); }, [&] { save(2.5); },
                       [&] {
                           const double v = loaded();
                           EXPECT_TRUE(v == 1.5 || v == 2.5) << v;
                           EXPECT_EQ(loaded(), v) << "a second start loads the same";
                       });
    }
}

}  // namespace
