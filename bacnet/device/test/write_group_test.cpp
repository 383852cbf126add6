// WritePropertyMultiple's writes of an analog object's band through the
// real stack and handlers: the band is judged on what the request leaves,
// whatever the order of its properties, and a band that does not hold is
// refused whole; the answer names the first write that did not take effect,
// everything before it written and nothing from it on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bacnet/enums.h"
#include "bacnet/stack/apdu.h"
#include "device/application.h"
#include "device_fixture.h"
#include "device_wire.h"
#include "e2e_wire.h"
#include "fake_link.h"
#include "objects/analog_input.h"
#include "objects/pulse_converter.h"

namespace {

using devtest::DeviceTest;
using e2e::Bytes;
using e2e::cat;

constexpr uint16_t kGroupVnet = 100;
constexpr int32_t kGroupRoot = -1;
constexpr int32_t kGroupLoad = 1001;
constexpr LimitEnable kBoth = kLowLimitEnable | kHighLimitEnable;

// The objects the cases write: an analog input of the root and of a load,
// a phase angle (writable units), a large analog value, a pulse converter.
enum Subject { X, Y, Load30, Phase, Large, Pulse, kSubjects };

struct SubjectInfo {
    int32_t device;
    uint16_t type;
    uint32_t instance;
};
constexpr SubjectInfo kSubjectInfo[kSubjects] = {
    {kGroupRoot, kObjAnalogInput, 3},       {kGroupRoot, kObjAnalogInput, 4},         {kGroupLoad, kObjAnalogInput, 30},
    {kGroupRoot, kObjAnalogInput, 7},       {kGroupRoot, kObjLargeAnalogValue, 1},    {kGroupRoot, kObjPulseConverter, 1},
};

uint32_t idOf(Subject s) {
    return objectIdMake(kSubjectInfo[s].type, kSubjectInfo[s].instance);
}

// One write of a request: a number in the object's own datatype, the
// enable bits of limit-enable (low, high), or raw value octets.
struct Write {
    Subject object;
    uint32_t property;
    double x = 0.0;
    Bytes raw = {};
};

Write enable(Subject o, bool low, bool high) {
    return {o, kPropLimitEnable, (low ? 2.0 : 0.0) + (high ? 1.0 : 0.0)};
}

Bytes valueOf(const Write &w) {
    if (!w.raw.empty()) {
        return w.raw;
    }
    switch (w.property) {
        case kPropLimitEnable: {
            const int bits = static_cast<int>(w.x);
            return Bytes{0x82, 0x06, static_cast<uint8_t>(((bits & 2) != 0 ? 0x80 : 0) | ((bits & 1) != 0 ? 0x40 : 0))};
        }
        case kPropUnits:
            return Bytes{0x91, static_cast<uint8_t>(w.x)};
        case kPropOutOfService:
            return Bytes{static_cast<uint8_t>(w.x != 0 ? 0x11 : 0x10)};
        default:
            return kSubjectInfo[w.object].type == kObjLargeAnalogValue ? devwire::dbl(w.x)
                                                                        : devwire::real(static_cast<float>(w.x));
    }
}

// The request: consecutive writes of one object share one object's entry
// of the request, or each write has an entry of its own.
Bytes wpmRequest(uint8_t invokeId, const std::vector<Write> &writes, bool entryEach = false) {
    Bytes body;
    for (size_t i = 0; i < writes.size(); ++i) {
        const Write &w = writes[i];
        const bool opens = i == 0 || entryEach || writes[i - 1].object != w.object;
        const bool closes = i + 1 == writes.size() || entryEach || writes[i + 1].object != w.object;
        if (opens) {
            body = cat(body, cat(e2e::ctxObjectId(0, idOf(w.object)), Bytes{0x1E}));
        }
        body = cat(body, cat(e2e::ctxUnsigned(0, w.property), cat(Bytes{0x2E}, cat(valueOf(w), Bytes{0x2F}))));
        if (closes) {
            body = cat(body, Bytes{0x1F});
        }
    }
    return cat(e2e::confirmedHeader(0, 0x05, invokeId, kSvcWritePropertyMultiple), body);
}

std::string ack(uint8_t invokeId) {
    return e2e::hex(Bytes{0x20, invokeId, kSvcWritePropertyMultiple});
}

// The WritePropertyMultiple-Error naming a write.
std::string wpmError(uint8_t invokeId, uint32_t error, const Write &w) {
    Bytes b{0x50, invokeId, kSvcWritePropertyMultiple, 0x0E, 0x91, static_cast<uint8_t>(errGetClass(error)), 0x91,
            static_cast<uint8_t>(errGetCode(error)), 0x0F, 0x1E};
    b = cat(b, e2e::ctxObjectId(0, idOf(w.object)));
    return e2e::hex(cat(b, Bytes{0x19, static_cast<uint8_t>(w.property), 0x1F}));
}

// What the writes act on, compared whole.
struct Band {
    double high, low, deadband;
    LimitEnable enable;
    double increment = 1.0;
    uint32_t units = 0;
    bool operator==(const Band &) const = default;
};

std::string text(const Band &b) {
    return "high " + std::to_string(b.high) + " low " + std::to_string(b.low) + " deadband " +
           std::to_string(b.deadband) + " enable " + std::to_string(b.enable) + " increment " +
           std::to_string(b.increment) + " units " + std::to_string(b.units);
}

class WriteGroup : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        communicationConfig.type = 1;
        communicationConfig.setUdpPort(47808);
        devtest::MeterLayout layout;
        layout.network = kGroupVnet;
        layout.loads = {devtest::LoadLayout{1, kGroupLoad, "Load", 0, {{6}}}};
        layout.inputs = {devtest::InputLayout{0, 0}, devtest::InputLayout{1, 1}};
        layout.pulseIds = {0};
        devtest::buildSets(layout);
        for (const auto &[position, input] : inputMapping) {
            std::filesystem::create_directories(root.host(input->stateDirectory()));
        }
        std::filesystem::create_directories(root.host(loadMapping.at(kGroupLoad)->stateDirectory()));
        for (int s = 0; s < kSubjects; ++s) {
            ASSERT_NE(find(static_cast<Subject>(s)), nullptr) << s;
        }
        link = std::make_unique<harness::FakeLink>();
        ASSERT_TRUE(link->started());
    }
    void TearDown() override {
        link.reset();
        DeviceTest::TearDown();
    }

    static BACnetObject *find(Subject s) {
        const SubjectInfo &i = kSubjectInfo[s];
        const ObjectMap &map = i.device == kGroupRoot ? deviceObjectMap : loadMapping.at(i.device)->getObjectMap();
        BACnetObject *o = objectMapFindId(map, objectIdMake(i.type, i.instance));
        return o != nullptr && o->getObjectType() == i.type ? o : nullptr;
    }
    static BACnetObject &object(Subject s) { return *find(s); }

    static Band band(Subject s) {
        const BACnetObject &o = object(s);
        return {o.getHighLimit(), o.getLowLimit(), o.getDeadband(), o.getLimitEnable(), o.getCovIncrement(),
                o.getUnits()};
    }
    static void setBand(Subject s, const Band &b) {
        BACnetObject &o = object(s);
        o.restoreBand(b.high, b.low, b.deadband, b.enable);
        o.setCovIncrement(b.increment);
        if (b.units != 0) {
            o.setUnits(b.units);
        }
    }

    std::string stateFolder(Subject s) const {
        return kSubjectInfo[s].device == kGroupRoot ? inputMapping.at(0)->stateDirectory()
                                               : loadMapping.at(kGroupLoad)->stateDirectory();
    }
    void clearStateFiles() {
        for (const std::string &folder : {inputMapping.at(0)->stateDirectory(), inputMapping.at(1)->stateDirectory(),
                                          loadMapping.at(kGroupLoad)->stateDirectory()}) {
            for (const auto &e : std::filesystem::directory_iterator(root.host(folder))) {
                std::filesystem::remove_all(e.path());
            }
        }
    }

    // The APDU answering a request to the writes' device.
    std::string send(const std::vector<Write> &writes, uint8_t invokeId, bool entryEach = false) {
        const Bytes apdu = wpmRequest(invokeId, writes, entryEach);
        const Bytes npdu = kSubjectInfo[writes.front().object].device == kGroupRoot ? e2e::local(apdu)
                                                                              : e2e::toVirtual(kGroupVnet, kGroupLoad, apdu);
        const auto sent = link->request(npdu);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? "" : e2e::hex(e2e::apduOf(sent[0].data));
    }

    std::unique_ptr<harness::FakeLink> link;
};

// The band properties of one object, every order of them, in one entry of
// the request and in an entry each: the request is acknowledged
// with the band it leaves when that band holds, and refused whole
// otherwise, naming its first write, nothing applied and nothing saved.
TEST_F(WriteGroup, BandChangesInEveryOrder) {
    const Band usual{100, 30, 5, kBoth};
    const struct Case {
        const char *what;
        Subject object;
        Band start;
        std::vector<Write> writes;
        bool holds;
    } cases[] = {
        {"a narrower band with a wider deadband", X, usual,
         {{X, kPropDeadband, 10}, {X, kPropHighLimit, 35}, {X, kPropLowLimit, 0}}, true},
        {"the deadband does not fit the new band", X, usual, {{X, kPropDeadband, 10}, {X, kPropHighLimit, 35}}, false},
        {"the band moved past its old high limit", X, usual, {{X, kPropHighLimit, 300}, {X, kPropLowLimit, 200}},
         true},
        {"the band moved below its old low limit", X, usual, {{X, kPropHighLimit, 20}, {X, kPropLowLimit, -50}},
         true},
        {"the limits crossed", X, usual, {{X, kPropHighLimit, 20}, {X, kPropLowLimit, 50}}, false},
        {"limits enabled on a band made for the deadband", X, {10, 0, 50, 0},
         {enable(X, true, true), {X, kPropHighLimit, 60}}, true},
        {"limits enabled on a band the deadband does not fit", X, {10, 0, 50, 0},
         {enable(X, true, true), {X, kPropHighLimit, 40}}, false},
        {"four properties, the low limit alone enabled", X, usual,
         {enable(X, true, false), {X, kPropDeadband, 20}, {X, kPropHighLimit, 10}, {X, kPropLowLimit, -20}}, true},
        {"a negative deadband", X, usual, {{X, kPropDeadband, -1}, {X, kPropHighLimit, 50}}, false},
        {"a load's object, the high limit alone enabled", Load30, {100, 30, 5, kHighLimitEnable},
         {{Load30, kPropLowLimit, 60}, {Load30, kPropDeadband, 20}}, true},
        {"a load's object, the deadband too wide", Load30, {100, 30, 5, kHighLimitEnable},
         {{Load30, kPropLowLimit, 90}, {Load30, kPropDeadband, 20}}, false},
        {"a large analog value in doubles", Large, usual,
         {{Large, kPropDeadband, 10}, {Large, kPropHighLimit, 35}, {Large, kPropLowLimit, 0}}, true},
        {"a pulse converter", Pulse, usual, {{Pulse, kPropDeadband, 10}, {Pulse, kPropHighLimit, 35}}, false},
        {"a pulse converter's limits swapped", Pulse, usual,
         {{Pulse, kPropLowLimit, 100}, {Pulse, kPropHighLimit, 30}}, false},
    };
    uint8_t invokeId = 0;
    for (const Case &c : cases) {
        // The band the writes leave: each property written once.
        Band end = c.start;
        for (const Write &w : c.writes) {
            switch (w.property) {
                case kPropHighLimit: end.high = w.x; break;
                case kPropLowLimit: end.low = w.x; break;
                case kPropDeadband: end.deadband = w.x; break;
                default: end.enable = static_cast<LimitEnable>((static_cast<int>(w.x) & 2 ? kLowLimitEnable : 0) |
                                                               (static_cast<int>(w.x) & 1 ? kHighLimitEnable : 0));
            }
        }
        std::vector<size_t> order(c.writes.size());
        std::iota(order.begin(), order.end(), 0);
        do {
            for (const bool entryEach : {false, true}) {
                std::vector<Write> writes;
                std::string shown;
                for (size_t k : order) {
                    writes.push_back(c.writes[k]);
                    shown += " " + std::to_string(c.writes[k].property);
                }
                SCOPED_TRACE(std::string(c.what) + ", order" + shown + (entryEach ? ", an entry each" : ""));
                Band start = c.start;
                start.units = object(c.object).getUnits();
                setBand(c.object, start);
                clearStateFiles();
                ++invokeId;
                const std::string answer = send(writes, invokeId, entryEach);
                EXPECT_EQ(answer, c.holds ? ack(invokeId) : wpmError(invokeId, kErrorValueOutOfRange, writes.front()));
                Band expected = c.holds ? end : start;
                expected.units = start.units;
                EXPECT_EQ(band(c.object), expected) << text(band(c.object));
                EXPECT_EQ(filesIn(stateFolder(c.object)) != 0, c.holds);
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// A band its state files cannot take (a read-only flash) is undone and
// refused at the object's first write with no-space-to-write-property.
TEST_F(WriteGroup, ABandTheFlashCannotTakeIsRefusedAtItsFirstWrite) {
    const uint32_t noSpace = errMake(kErrorClassResources, kErrorCodeNoSpaceToWriteProperty);
    const Band usual{100, 30, 5, kBoth};
    for (const bool entryEach : {false, true}) {
        SCOPED_TRACE(entryEach ? "an entry each" : "one entry");
        Band start = usual;
        start.units = object(X).getUnits();
        setBand(X, start);
        clearStateFiles();
        for (const auto &[position, input] : inputMapping) {
            ASSERT_EQ(input->saveObject(idOf(X)), 1);
        }
        meter::host::storage_set("/config", meter::host::Storage::read_only);
        const std::vector<Write> writes = {{X, kPropDeadband, 10}, {X, kPropHighLimit, 35}, {X, kPropLowLimit, 0}};
        const uint8_t invokeId = entryEach ? 2 : 1;
        EXPECT_EQ(send(writes, invokeId, entryEach), wpmError(invokeId, noSpace, writes[0]));
        meter::host::storage_set("/config", meter::host::Storage::normal);
        EXPECT_EQ(band(X), start) << text(band(X));
        for (const auto &[position, input] : inputMapping) {
            object(X).loadConfig(input->stateDirectory());
        }
        EXPECT_EQ(band(X), start) << "after a start: " << text(band(X));
    }
}

// Requests that mix band writes with other writes and other objects. The
// answer names the first write that did not take effect; what comes before
// it stands, what comes from it on is not written.
TEST_F(WriteGroup, TheAnswerNamesTheFirstWriteThatDidNotTakeEffect) {
    constexpr uint32_t kRange = kErrorValueOutOfRange;
    const Bytes truncatedReal{0x44, 0x00};
    struct Check {
        Subject object;
        uint32_t property;
        double expected;
    };
    const struct Case {
        const char *what;
        std::vector<Write> writes;
        int failed;  // the write the error names; -1 acknowledged
        uint32_t error;
        std::vector<Check> after;
    } cases[] = {
        {"a write before a refused band stands",
         {{X, kPropOutOfService, 1}, {X, kPropHighLimit, 35}, {X, kPropDeadband, 10}}, 1, kRange,
         {{X, kPropOutOfService, 1}, {X, kPropHighLimit, 100}, {X, kPropDeadband, 5}}},
        {"writes after a refused band's first write are not written",
         {{X, kPropHighLimit, 35}, {X, kPropCovIncrement, 2}, {X, kPropTimeDelay, 0, Bytes{0x21, 0x05}},
          {X, kPropDeadband, 10}},
         0, kRange, {{X, kPropCovIncrement, 1}, {X, kPropTimeDelay, 1}, {X, kPropHighLimit, 100}}},
        {"another object's writes after a refused band's first write are not written",
         {{X, kPropHighLimit, 35}, {Y, kPropDeadband, 10}, {Y, kPropHighLimit, 35}, {Y, kPropLowLimit, 0},
          {Y, kPropOutOfService, 1}, {X, kPropDeadband, 10}},
         0, kRange,
         {{Y, kPropHighLimit, 100}, {Y, kPropDeadband, 5}, {Y, kPropOutOfService, 0}, {X, kPropHighLimit, 100}}},
        {"a band that holds before a refused one stands",
         {{Y, kPropDeadband, 10}, {Y, kPropHighLimit, 35}, {Y, kPropLowLimit, 0}, {X, kPropHighLimit, 35},
          {X, kPropDeadband, 10}},
         3, kRange, {{Y, kPropHighLimit, 35}, {Y, kPropLowLimit, 0}, {Y, kPropDeadband, 10}, {X, kPropHighLimit, 100}}},
        {"one object's band in two entries around another's write",
         {{X, kPropDeadband, 10}, {Y, kPropCovIncrement, 2}, {X, kPropHighLimit, 35}, {X, kPropLowLimit, 0}}, -1, 0,
         {{X, kPropHighLimit, 35}, {X, kPropLowLimit, 0}, {X, kPropDeadband, 10}, {Y, kPropCovIncrement, 2}}},
        {"the same property twice: the last one counts",
         {{X, kPropHighLimit, 35}, {X, kPropHighLimit, 200}}, -1, 0, {{X, kPropHighLimit, 200}}},
        {"a refused write after a band that holds",
         {{X, kPropDeadband, 10}, {X, kPropCovIncrement, 0}}, 1, kRange,
         {{X, kPropDeadband, 10}, {X, kPropCovIncrement, 1}}},
        // Written up to the failure, the band would not hold: it is refused
        // at its first write, and the failing write is never reached.
        {"a refused write cuts a band short of holding",
         {{X, kPropDeadband, 10}, {X, kPropHighLimit, 35}, {X, kPropCovIncrement, 0}, {X, kPropLowLimit, 0}}, 0,
         kRange, {{X, kPropDeadband, 5}, {X, kPropHighLimit, 100}, {X, kPropLowLimit, 30}}},
        {"a value of another datatype after a band that holds",
         {{X, kPropDeadband, 10}, {X, kPropHighLimit, 0, devwire::dbl(200)}}, 1, kErrorInvalidDataType,
         {{X, kPropDeadband, 10}, {X, kPropHighLimit, 100}}},
        {"a malformed value after a band that holds",
         {{X, kPropDeadband, 10}, {X, kPropCovIncrement, 0, truncatedReal}}, 1,
         errMake(kErrorClassServices, kErrorCodeInvalidTag), {{X, kPropDeadband, 10}}},
        {"a malformed value after a band that does not hold",
         {{X, kPropHighLimit, 35}, {X, kPropCovIncrement, 0, truncatedReal}}, 0, kRange, {{X, kPropHighLimit, 100}}},
        {"a write refused only as it is written, after a band that holds",
         {{X, kPropDeadband, 10}, {X, kPropPresentValue, 1}}, 1, kErrWriteAccessDenied, {{X, kPropDeadband, 10}}},
        // The one order the answer cannot tell whole: a write refused only
        // as it is written (present-value in service) cuts a band short of
        // holding; the band is refused at its first write, and a write
        // between that and the failing one stands.
        {"a write inside a band cut short by a write refused as it is written stands",
         {{X, kPropDeadband, 10}, {X, kPropTimeDelay, 0, Bytes{0x21, 0x05}}, {X, kPropHighLimit, 35},
          {X, kPropPresentValue, 1}, {X, kPropLowLimit, 0}},
         0, kRange, {{X, kPropDeadband, 5}, {X, kPropHighLimit, 100}, {X, kPropTimeDelay, 5}}},
        // Units are a band write, and the writes follow the request's
        // order: a deadband written after them is in the new units.
        {"a deadband of 10 radians", {{Phase, kPropUnits, 103}, {Phase, kPropDeadband, 10}}, 0, kRange,
         {{Phase, kPropUnits, 14}, {Phase, kPropDeadband, 1}, {Phase, kPropHighLimit, 180}}},
        {"a deadband of 10 degrees, then radians", {{Phase, kPropDeadband, 10}, {Phase, kPropUnits, 103}}, -1, 0,
         {{Phase, kPropUnits, 103}, {Phase, kPropDeadband, 10 * 0.017453292519943295},
          {Phase, kPropHighLimit, 180 * 0.017453292519943295}}},
        {"limit-enable of more bits than an object has, in a block of its own",
         {{X, kPropDeadband, 10}, {X, kPropLimitEnable, 0, Bytes{0x85, 0x09, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0}}}, 1,
         kRange, {{X, kPropDeadband, 10}, {X, kPropLimitEnable, 3}}},
        {"units no client may write", {{X, kPropDeadband, 10}, {X, kPropUnits, 103}}, 1, kErrWriteAccessDenied,
         {{X, kPropDeadband, 10}}},
    };
    const auto value = [](Subject s, uint32_t property) {
        const BACnetObject &o = object(s);
        switch (property) {
            case kPropHighLimit: return o.getHighLimit();
            case kPropLowLimit: return o.getLowLimit();
            case kPropDeadband: return o.getDeadband();
            case kPropCovIncrement: return o.getCovIncrement();
            case kPropUnits: return static_cast<double>(o.getUnits());
            case kPropTimeDelay: return static_cast<double>(o.getTimeDelay());
            case kPropLimitEnable:
                return (o.isLowLimitEnabled() ? 2.0 : 0.0) + (o.isHighLimitEnabled() ? 1.0 : 0.0);
            default: return o.isOutOfService() ? 1.0 : 0.0;
        }
    };
    uint8_t invokeId = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (Subject s : {X, Y}) {
            setBand(s, {100, 30, 5, kBoth});
            object(s).setOutOfService(false);
            object(s).setTimeDelay(1);
        }
        object(Phase).setUnits(14);
        setBand(Phase, {180, -180, 1, kBoth});
        ++invokeId;
        const std::string answer = send(c.writes, invokeId);
        EXPECT_EQ(answer, c.failed < 0 ? ack(invokeId) : wpmError(invokeId, c.error, c.writes[c.failed]));
        for (const Check &k : c.after) {
            EXPECT_NEAR(value(k.object, k.property), k.expected, 1e-5) << "object " << k.object << ", property "
                                                                       << k.property;
        }
    }
}

// The invariants: a request's outcome for the bands depends on what it
// leaves, not on the order of its writes; the writes before the one the
// answer names stand and none from it on; every band stays one the state
// file gives back. Random requests of band writes (each property at most
// once per object, several objects) with other writes among them are sent
// in two random orders from the same start: the answers agree on
// acknowledged or refused and acknowledged ones leave the objects alike;
// each leaves exactly the writes before the named one (all of them when
// acknowledged); after each, every band holds and the saved state files
// load back to it. WPM_SEED=n repeats a run.
TEST_F(WriteGroup, RandomRequestsDependOnTheirEndNotTheirOrder) {
    uint32_t seed = std::random_device{}();
    if (const char *given = std::getenv("WPM_SEED")) {
        seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    }
    std::printf("seed %u (WPM_SEED=%u repeats it)\n", seed, seed);
    SCOPED_TRACE("WPM_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const auto number = [&] {
        switch (pick(4)) {
            case 0: return static_cast<double>(static_cast<int>(pick(41)) - 20);
            case 1: return static_cast<double>(static_cast<int>(pick(21)) * 10 - 100);
            case 2: return std::uniform_real_distribution<double>(-200, 200)(rng);
            default: return static_cast<double>(pick(30));
        }
    };
    const std::vector<Subject> rootSubjects = {X, Y, Large, Pulse};
    const std::vector<Subject> all = {X, Y, Large, Pulse, Load30};
    const uint32_t bandProperties[] = {kPropHighLimit, kPropLowLimit, kPropDeadband, kPropLimitEnable};
    for (Subject s : all) {
        setBand(s, {100, 30, 5, kBoth});
    }
    uint8_t invokeId = 0;
    for (int round = 0; round < 150; ++round) {
        std::vector<Write> writes;
        const std::vector<Subject> subjects =
            pick(4) == 0 ? std::vector<Subject>{Load30} : std::vector<Subject>(rootSubjects.begin(), rootSubjects.end());
        for (Subject s : subjects) {
            if (subjects.size() > 1 && pick(2) == 0) {
                continue;
            }
            for (uint32_t p : bandProperties) {
                if (pick(3) == 0) {
                    continue;
                }
                writes.push_back(p == kPropLimitEnable ? enable(s, pick(2) == 0, pick(2) == 0) : Write{s, p, number()});
            }
            if (pick(4) == 0) {
                writes.push_back({s, kPropCovIncrement, 0.5 + pick(4)});
            }
            // A write no group holds, which stands or not by its place.
            if (pick(3) == 0) {
                const uint8_t delay = static_cast<uint8_t>(2 + pick(60));
                writes.push_back({s, kPropTimeDelay, static_cast<double>(delay), Bytes{0x21, delay}});
            }
        }
        if (writes.empty()) {
            continue;
        }
        std::string history;
        for (const Write &w : writes) {
            history += " " + std::to_string(w.object) + "." + std::to_string(w.property) + "=" + std::to_string(w.x);
        }
        SCOPED_TRACE("round " + std::to_string(round) + ":" + history);
        std::vector<Band> start;
        std::vector<uint32_t> startDelay;
        for (Subject s : all) {
            start.push_back(band(s));
            startDelay.push_back(object(s).getTimeDelay());
        }
        std::vector<Band> ends[2];
        bool acknowledged[2] = {false, false};
        for (int run = 0; run < 2; ++run) {
            for (size_t k = 0; k < all.size(); ++k) {
                setBand(all[k], start[k]);
                object(all[k]).setTimeDelay(startDelay[k]);
            }
            std::shuffle(writes.begin(), writes.end(), rng);
            clearStateFiles();
            ++invokeId;
            const std::string answer = send(writes, invokeId, pick(2) == 0);
            acknowledged[run] = answer == ack(invokeId);
            // Refused at the first write of a band that does not hold.
            size_t named = writes.size();
            for (size_t i = 0; i < writes.size() && !acknowledged[run]; ++i) {
                if (answer == wpmError(invokeId, kErrorValueOutOfRange, writes[i])) {
                    named = i;
                    break;
                }
            }
            ASSERT_TRUE(acknowledged[run] || named < writes.size()) << answer;
            // The writes before the named one stand, none from it on.
            std::vector<Band> expected = start;
            std::vector<uint32_t> expectedDelay = startDelay;
            for (size_t i = 0; i < named; ++i) {
                const Write &w = writes[i];
                const size_t k = static_cast<size_t>(std::find(all.begin(), all.end(), w.object) - all.begin());
                const double x = kSubjectInfo[w.object].type == kObjLargeAnalogValue
                                     ? w.x
                                     : static_cast<double>(static_cast<float>(w.x));
                Band &b = expected[k];
                switch (w.property) {
                    case kPropHighLimit: b.high = x; break;
                    case kPropLowLimit: b.low = x; break;
                    case kPropDeadband: b.deadband = x; break;
                    case kPropCovIncrement: b.increment = x; break;
                    case kPropTimeDelay: expectedDelay[k] = static_cast<uint32_t>(w.x); break;
                    default:
                        b.enable = static_cast<LimitEnable>((static_cast<int>(w.x) & 2 ? kLowLimitEnable : 0) |
                                                            (static_cast<int>(w.x) & 1 ? kHighLimitEnable : 0));
                }
            }
            for (size_t k = 0; k < all.size(); ++k) {
                const Subject s = all[k];
                ends[run].push_back(band(s));
                EXPECT_EQ(band(s), expected[k]) << "object " << s << ": " << text(band(s));
                EXPECT_EQ(object(s).getTimeDelay(), expectedDelay[k]) << "object " << s;
                const BACnetObject &o = object(s);
                ASSERT_TRUE(AnalogCommon::bandHolds(o.getHighLimit(), o.getLowLimit(), o.getDeadband(),
                                                    o.getLimitEnable()))
                    << text(band(s));
            }
        }
        ASSERT_EQ(acknowledged[0], acknowledged[1]);
        if (acknowledged[0]) {
            ASSERT_EQ(ends[0], ends[1]);
        }
        // What was saved loads back to the band the object has (an object
        // without a file keeps the one it is given).
        for (Subject s : all) {
            const Band now = band(s);
            setBand(s, {1, -1, 0, 0, 0.25, now.units});
            if (object(s).loadConfig(stateFolder(s))) {
                ASSERT_EQ(band(s), now) << s << ": " << text(band(s));
            }
            setBand(s, now);
        }
    }
}

}  // namespace
