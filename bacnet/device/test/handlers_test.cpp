// The class rows of the six property handlers: for each class a table of
// reads (datatype, count, value) and a table of writes run in order (answer,
// what the object shows afterwards, whether its state file was written),
// then the cases a table does not show well: COV notifications on an
// out-of-service change, units conversion, the recipient list with the
// stack's address binding, and packed texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bacnet/app_memory.h"
#include "bacnet/enums.h"
#include "bacnet/stack/apdu.h"
#include "bacnet/stack/app.h"
#include "bacnet/stack/tsm.h"
#include "device/application.h"
#include "device_fixture.h"
#include "e2e_wire.h"
#include "fake_link.h"

namespace {

using devtest::DeviceTest;
using devtest::InputLayout;
using devtest::LoadLayout;
using devtest::MeterLayout;

constexpr uint32_t kWhole = kNoArrayIndex;
constexpr int32_t kRoot = -1;
constexpr int32_t kLoad = 1001;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

PropertyValue scalar(uint8_t datatype, uint32_t u) {
    PropertyValue v{};
    v.datatype = datatype;
    v.value.u = u;
    return v;
}
PropertyValue real(float f) {
    PropertyValue v{};
    v.datatype = kDtReal;
    v.value.f = f;
    return v;
}
PropertyValue dbl(double d) {
    PropertyValue v{};
    v.datatype = kDtDouble;
    v.value.d = d;
    return v;
}
PropertyValue boolean(bool b) {
    return scalar(kDtBoolean, b ? 1 : 0);
}
PropertyValue bits(uint8_t octet, uint16_t n) {
    PropertyValue v{};
    v.datatype = kDtBitString;
    v.length = n;
    v.value.octets[0] = octet;
    return v;
}

void release(PropertyValue *v) {
    if (v->ownsValue) {
        appFree(v->value.block);
        v->ownsValue = 0;
    }
}

// What a read answers, as a comparable text: the datatype, the count and
// the value ("-" for an owned block, whose content the cases check apart).
std::string shown(const PropertyValue &v) {
    std::string s = std::to_string(v.datatype) + "/" + std::to_string(v.count) + ":";
    if (v.ownsValue) {
        return s + "-";
    }
    switch (v.datatype) {
        case kDtReal:
            return s + std::to_string(v.value.f);
        case kDtDouble:
            return s + std::to_string(v.value.d);
        case kDtBitString:
            return s + std::to_string(v.value.octets[0]) + "/" + std::to_string(v.length);
        default:
            return s + std::to_string(v.value.u);
    }
}

struct ReadCase {
    const char *what;
    uint32_t property;
    uint32_t index;
    std::string expected;  // shown(), or the answer as "error N" when refused
};

struct WriteCase {
    const char *what;
    uint32_t property;
    uint32_t index;
    PropertyValue value;
    uint32_t answer;
    // What a read of the property shows afterwards; empty: as before the
    // write (the check every refused write gets).
    std::string after;
    bool saved;
};

// A meter with an object of every class: the load holds the binary
// values, the root device the others.
class Handlers : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        buildSets();
        for (const auto &[position, input] : inputMapping) {
            std::filesystem::create_directories(root.host(input->stateDirectory()));
        }
        std::filesystem::create_directories(root.host(loadMapping.at(kLoad)->stateDirectory()));
    }

    static void buildSets() {
        MeterLayout layout;
        layout.loads = {LoadLayout{1, kLoad, "Load", 0, {{6}}}};
        layout.inputs = {InputLayout{0, 0}, InputLayout{1, 1}};
        layout.pulseIds = {0};
        devtest::buildSets(layout);
    }

    template <typename T>
    T &object(int32_t device, uint16_t type, uint32_t instance) {
        const ObjectMap &map = device == kRoot ? deviceObjectMap : loadMapping.at(device)->getObjectMap();
        auto *o = dynamic_cast<T *>(objectMapFindId(map, objectIdMake(type, instance)));
        EXPECT_NE(o, nullptr);
        return *o;
    }

    static uint32_t read(int32_t device, uint32_t id, uint32_t property, uint32_t index, PropertyValue *v) {
        uint32_t cursor = property;
        *v = PropertyValue{};
        return appReadProperty(device, id, property, index, v, &cursor);
    }
    static uint32_t write(int32_t device, uint32_t id, uint32_t property, uint32_t index, PropertyValue v) {
        return appWriteProperty(device, id, property, index, &v);
    }
    static std::string readShown(int32_t device, uint32_t id, uint32_t property, uint32_t index) {
        PropertyValue v{};
        const uint32_t e = read(device, id, property, index, &v);
        const std::string s = e == 0 ? shown(v) : "error " + std::to_string(e);
        release(&v);
        return s;
    }

    // The state files of the object's device: the load's, or the first
    // input's (root objects are saved into every input).
    std::string stateFolder(int32_t device) const {
        return device == kRoot ? inputMapping.at(0)->stateDirectory()
                               : loadMapping.at(device)->stateDirectory();
    }
    void clearStateFiles(int32_t device) {
        for (const auto &e : std::filesystem::directory_iterator(root.host(stateFolder(device)))) {
            std::filesystem::remove_all(e.path());
        }
    }

    void runReads(int32_t device, uint32_t id, const std::vector<ReadCase> &cases) {
        for (const ReadCase &c : cases) {
            EXPECT_EQ(readShown(device, id, c.property, c.index), c.expected) << c.what;
        }
    }

    // The writes in order, each against the state the ones before left.
    void runWrites(int32_t device, uint32_t id, const std::vector<WriteCase> &cases) {
        for (const WriteCase &c : cases) {
            const uint32_t readIndex = c.index == 0 ? kWhole : c.index;
            const std::string before = readShown(device, id, c.property, readIndex);
            clearStateFiles(device);
            EXPECT_EQ(write(device, id, c.property, c.index, c.value), c.answer) << c.what;
            const std::string after = readShown(device, id, c.property, readIndex);
            EXPECT_EQ(after, c.after.empty() ? before : c.after) << c.what;
            EXPECT_EQ(filesIn(stateFolder(device)) != 0, c.saved) << c.what;
        }
    }
};

const uint32_t kDenied = kErrWriteAccessDenied;
const uint32_t kType = kErrorInvalidDataType;
const uint32_t kRange = kErrorValueOutOfRange;
const uint32_t kIndex = kErrInvalidArrayIndex;
const std::string kUnknownProperty = "error " + std::to_string(kErrUnknownProperty);

std::string realShown(float f) {
    return "4/0:" + std::to_string(f);
}
std::string doubleShown(double d) {
    return "5/0:" + std::to_string(d);
}
std::string unsignedShown(uint32_t u) {
    return "2/0:" + std::to_string(u);
}
std::string enumShown(uint32_t u) {
    return "9/0:" + std::to_string(u);
}
std::string boolShown(bool b) {
    return "1/0:" + std::to_string(b ? 1 : 0);
}

// ---- analog input ----

TEST_F(Handlers, AnalogInputReads) {
    const uint32_t id = objectIdMake(0, 3);
    auto &ai = object<AnalogInput>(kRoot, 0, 3);
    ai.setPresentValue(121.5);
    ai.setCovIncrement(0.5);
    ai.setMinPresValue(-10);
    ai.setMaxPresValue(600);
    ai.setDeadband(1.5);
    ai.setLowLimit(0);
    ai.setHighLimit(0);
    runReads(kRoot, id,
             {
                 {"present-value", 85, kWhole, realShown(121.5f)},
                 {"units", 117, kWhole, enumShown(ai.getUnits())},
                 {"cov-increment", 22, kWhole, realShown(0.5f)},
                 {"min-pres-value", 69, kWhole, realShown(-10)},
                 {"max-pres-value", 65, kWhole, realShown(600)},
                 {"high-limit with equal limits: the max-pres-value", 45, kWhole, realShown(600)},
                 {"low-limit", 59, kWhole, realShown(0)},
                 {"deadband", 25, kWhole, realShown(1.5f)},
                 {"out-of-service", 81, kWhole, boolShown(false)},
             });
    ai.setLowLimit(100);
    ai.setHighLimit(130);
    runReads(kRoot, id,
             {
                 {"high-limit of a band", 45, kWhole, realShown(130)},
                 {"low-limit of a band", 59, kWhole, realShown(100)},
             });
}

TEST_F(Handlers, AnalogInputWrites) {
    const uint32_t id = objectIdMake(0, 3);
    auto &ai = object<AnalogInput>(kRoot, 0, 3);
    ai.setLowLimit(10);
    ai.setHighLimit(20);
    ai.enableLowLimit();
    runWrites(
        kRoot, id,
        {
            {"present-value in service", 85, kWhole, real(12.5f), kDenied, "", false},
            {"out-of-service", 81, kWhole, boolean(true), 0, boolShown(true), true},
            {"present-value as double", 85, kWhole, dbl(12.5), kType, "", false},
            {"present-value NaN", 85, kWhole, real(kNaN), kRange, "", false},
            {"present-value infinite", 85, kWhole, real(INFINITY), kRange, "", false},
            {"present-value out of service", 85, kWhole, real(12.5f), 0, realShown(12.5f), true},
            {"cov-increment 0", 22, kWhole, real(0), kRange, "", false},
            {"cov-increment negative", 22, kWhole, real(-1), kRange, "", false},
            {"cov-increment NaN", 22, kWhole, real(kNaN), kRange, "", false},
            {"cov-increment as unsigned", 22, kWhole, scalar(kDtUnsigned, 1), kType, "", false},
            {"cov-increment", 22, kWhole, real(0.25f), 0, realShown(0.25f), true},
            {"deadband 9.5 inside the band", 25, kWhole, real(9.5f), 0, realShown(9.5f), true},
            {"deadband 10 fills the band", 25, kWhole, real(10), kRange, "", false},
            {"deadband negative", 25, kWhole, real(-0.5f), kRange, "", false},
            {"deadband NaN", 25, kWhole, real(kNaN), kRange, "", false},
            {"deadband 0", 25, kWhole, real(0), 0, realShown(0), true},
            {"high-limit at the low limit", 45, kWhole, real(10), kRange, "", false},
            {"high-limit below the low limit", 45, kWhole, real(5), kRange, "", false},
            {"high-limit NaN", 45, kWhole, real(kNaN), kRange, "", false},
            {"high-limit as double", 45, kWhole, dbl(30), kType, "", false},
            {"high-limit 10.5", 45, kWhole, real(10.5f), 0, realShown(10.5f), true},
            {"low-limit at the high limit", 59, kWhole, real(10.5f), kRange, "", false},
            {"low-limit NaN", 59, kWhole, real(kNaN), kRange, "", false},
            {"low-limit -inf", 59, kWhole, real(-INFINITY), kRange, "", false},
            {"low-limit", 59, kWhole, real(-5), 0, realShown(-5), true},
            {"limit-enable (0, 1)", 52, kWhole, bits(0x40, 2), 0, "8/0:64/2", true},
            {"limit-enable (1) leaves the high limit", 52, kWhole, bits(0x80, 1), 0, "8/0:192/2", true},
            {"limit-enable (0, 0)", 52, kWhole, bits(0x00, 2), 0, "8/0:0/2", true},
            {"deadband of any size without limits", 25, kWhole, real(500), 0, realShown(500), true},
            {"min-pres-value", 69, kWhole, real(1), kDenied, "", false},
            {"max-pres-value", 65, kWhole, real(1), kDenied, "", false},
            {"units of a voltage", 117, kWhole, scalar(kDtEnumerated, 5), kDenied, "", false},
            {"time-delay", 113, kWhole, scalar(kDtUnsigned, 30), 0, unsignedShown(30), true},
            {"event-detection-enable", 353, kWhole, boolean(true), 0, boolShown(true), true},
            {"an unknown property", 9999, kWhole, real(1), kErrUnknownProperty, kUnknownProperty, false},
        });
}

TEST_F(Handlers, AnalogInputOnALoadIsSavedInTheLoad) {
    const uint32_t id = objectIdMake(0, 30);  // the CT group's amperage
    runWrites(kLoad, id,
              {
                  {"out-of-service", 81, kWhole, boolean(true), 0, boolShown(true), true},
                  {"present-value", 85, kWhole, real(3.5f), 0, realShown(3.5f), true},
                  {"high-limit NaN", 45, kWhole, real(kNaN), kRange, "", false},
              });
}

// A client switching event detection off ends the alarm: the state is
// normal and in-alarm is clear, so no client is left with an alarm it
// cannot clear.
TEST_F(Handlers, EventDetectionOffEndsAnAlarm) {
    const uint32_t id = objectIdMake(0, 3);
    auto &ai = object<AnalogInput>(kRoot, 0, 3);
    ai.setAwaitingValue(false);  // its live value came
    ai.setEventDetectionEnable(true);
    ai.setHighLimitState(true);
    ASSERT_EQ(readShown(kRoot, id, 36, kWhole), enumShown(3));
    ASSERT_EQ(readShown(kRoot, id, 111, kWhole), "8/0:128/4");
    ASSERT_EQ(write(kRoot, id, 353, kWhole, boolean(false)), 0u);
    EXPECT_EQ(readShown(kRoot, id, 36, kWhole), enumShown(0));
    EXPECT_EQ(readShown(kRoot, id, 111, kWhole), "8/0:0/4");
}

// Units of a phase angle: the limits, the deadband and the cov-increment
// follow, converted together.
TEST_F(Handlers, PhaseAngleUnits) {
    const uint32_t id = objectIdMake(0, 7);  // Line 1 Phase Angle, degrees
    auto &ai = object<AnalogInput>(kRoot, 0, 7);
    ASSERT_EQ(ai.getUnits(), 14u);
    ai.setCovIncrement(1.0);
    ai.setHighLimit(180.0);
    ai.setLowLimit(-180.0);

    struct Case {
        const char *what;
        PropertyValue value;
        uint32_t answer;
        uint32_t units;
        double cov, high, low;
    };
    const double tolerance = 1e-5;
    const Case cases[] = {
        {"to radians", scalar(kDtEnumerated, 103), 0, 103, 0.0174533, 3.14159, -3.14159},
        {"radians again: nothing moves", scalar(kDtEnumerated, 103), 0, 103, 0.0174533, 3.14159, -3.14159},
        {"volts", scalar(kDtEnumerated, 5), kRange, 103, 0.0174533, 3.14159, -3.14159},
        {"as unsigned", scalar(kDtUnsigned, 14), kType, 103, 0.0174533, 3.14159, -3.14159},
        {"back to degrees", scalar(kDtEnumerated, 14), 0, 14, 1.0, 180.0, -180.0},
    };
    for (const Case &c : cases) {
        clearStateFiles(kRoot);
        EXPECT_EQ(write(kRoot, id, 117, kWhole, c.value), c.answer) << c.what;
        EXPECT_EQ(ai.getUnits(), c.units) << c.what;
        EXPECT_NEAR(ai.getCovIncrement(), c.cov, tolerance * std::max(1.0, c.cov)) << c.what;
        EXPECT_NEAR(ai.getHighLimit(), c.high, tolerance * std::fabs(c.high)) << c.what;
        EXPECT_NEAR(ai.getLowLimit(), c.low, tolerance * std::fabs(c.low)) << c.what;
        // A changed unit is kept like every other write.
        EXPECT_EQ(filesIn(stateFolder(kRoot)) != 0, c.answer == 0) << c.what;
    }
    // The next start reads the radians and the converted values back.
    ASSERT_EQ(write(kRoot, id, 117, kWhole, scalar(kDtEnumerated, 103)), 0u);
    ai.setUnits(14);
    ai.setHighLimit(180.0);
    inputMapping.at(0)->loadObjects();
    EXPECT_EQ(ai.getUnits(), 103u);
    EXPECT_NEAR(ai.getHighLimit(), 3.14159, 1e-5);
}

// With both limits on, a band of positive angles must not be swapped or
// moved by the auto-correction when it changes units.
TEST_F(Handlers, UnitsChangeKeepsTheBand) {
    const uint32_t id = objectIdMake(0, 7);
    auto &ai = object<AnalogInput>(kRoot, 0, 7);
    ai.setHighLimit(20.0);
    ai.setLowLimit(10.0);
    ai.setDeadband(2.0);
    ai.enableLowLimit();
    ai.enableHighLimit();
    ASSERT_EQ(write(kRoot, id, 117, kWhole, scalar(kDtEnumerated, 103)), 0u);
    EXPECT_NEAR(ai.getLowLimit(), 10.0 * 0.017453292519943295, 1e-9);
    EXPECT_NEAR(ai.getHighLimit(), 20.0 * 0.017453292519943295, 1e-9);
    EXPECT_NEAR(ai.getDeadband(), 2.0 * 0.017453292519943295, 1e-9);
    ASSERT_EQ(write(kRoot, id, 117, kWhole, scalar(kDtEnumerated, 14)), 0u);
    EXPECT_NEAR(ai.getLowLimit(), 10.0, 1e-4);
    EXPECT_NEAR(ai.getHighLimit(), 20.0, 1e-4);
    EXPECT_NEAR(ai.getDeadband(), 2.0, 1e-5);
}

// A write that would leave a band the state file's loader refuses is
// refused as a too wide deadband is: the client hears it at once, instead
// of finding another value after the next restart.
TEST_F(Handlers, BandWritesKeepABandTheStateFileTakes) {
    const uint32_t id = objectIdMake(0, 3);
    auto &ai = object<AnalogInput>(kRoot, 0, 3);
    ai.setLowLimit(0);
    ai.setHighLimit(10);
    ai.enableHighLimit();
    runWrites(kRoot, id,
              {
                  {"deadband 5 inside the band", 25, kWhole, real(5), 0, realShown(5), true},
                  {"high-limit 3 under the deadband", 45, kWhole, real(3), kRange, "", false},
                  {"high-limit 5: the band the deadband fills", 45, kWhole, real(5), kRange, "", false},
                  {"high-limit 5.5", 45, kWhole, real(5.5f), 0, realShown(5.5f), true},
                  {"low-limit 0.5 over the band", 59, kWhole, real(0.5f), kRange, "", false},
                  {"low-limit -1", 59, kWhole, real(-1), 0, realShown(-1), true},
                  {"limit-enable (0, 0)", 52, kWhole, bits(0x00, 2), 0, "8/0:0/2", true},
                  {"deadband 50 without limits", 25, kWhole, real(50), 0, realShown(50), true},
                  {"limit-enable (1, 1) on a band narrower than the deadband", 52, kWhole, bits(0xC0, 2), kRange,
                   "", false},
                  {"limit-enable (1) likewise", 52, kWhole, bits(0x80, 1), kRange, "", false},
                  {"high-limit 60 while no limit is on", 45, kWhole, real(60), 0, realShown(60), true},
                  {"limit-enable (1, 1) once it fits", 52, kWhole, bits(0xC0, 2), 0, "8/0:192/2", true},
              });
    EXPECT_EQ(ai.getHighLimit(), 60);
    EXPECT_EQ(ai.getLowLimit(), -1);
    EXPECT_EQ(ai.getDeadband(), 50);

    // A unit change that takes a value past a real's range, or rounds the
    // increment to 0, is refused whole.
    const uint32_t angle = objectIdMake(0, 7);
    auto &phase = object<AnalogInput>(kRoot, 0, 7);
    const struct {
        const char *what;
        uint32_t from, to;
        double increment, high;
    } units[] = {
        {"an increment past a real's range", 103, 14, 3.0e38, 0},
        {"a high limit past a real's range", 103, 14, 1, 3.0e38},
        {"an increment rounded to 0", 14, 103, 1e-44, 0},
    };
    for (const auto &u : units) {
        phase.setUnits(u.from);
        phase.setCovIncrement(u.increment);
        phase.setHighLimit(u.high);
        EXPECT_EQ(write(kRoot, angle, 117, kWhole, scalar(kDtEnumerated, u.to)), kRange) << u.what;
        EXPECT_EQ(phase.getUnits(), u.from) << u.what;
        EXPECT_EQ(phase.getCovIncrement(), u.increment) << u.what;
        EXPECT_EQ(phase.getHighLimit(), u.high) << u.what;
    }
}

// A client's write of an alarm setting is refused with write-access-denied
// where TQR's alarm import gives it anew at every start: every alarm
// setting of an object carrying an alarm, the limit-enable of every object
// an alarm can configure, and every alarm setting of those objects while
// the start's alarms have not come; nothing without an alarm import.
TEST_F(Handlers, AlarmSettingsTqrsAlarmsGiveAreRefused) {
    Load &load = *loadMapping.at(kLoad);
    load.analogInput(kLoadRealPower)->alarmEntries.push_back(std::make_unique<AlarmEntry>());
    const uint32_t power = objectIdMake(0, kLoadRealPower);  // carries an alarm
    const uint32_t amps = objectIdMake(0, kLoadAmperage);    // an alarm could configure it
    const uint32_t frequency = objectIdMake(0, kLoadFrequency);
    const uint32_t lineVolts = objectIdMake(0, 1);           // the root's, a line alarm's
    const struct {
        AlarmImport import;
        int32_t device;
        uint32_t id;
        uint32_t property;
        PropertyValue value;
        bool refused;
        const char *what;
    } cases[] = {
        {AlarmImport::Taken, kLoad, power, 45, real(40), true, "high-limit of an alarm's object"},
        {AlarmImport::Taken, kLoad, power, 25, real(5), true, "deadband of an alarm's object"},
        {AlarmImport::Taken, kLoad, power, 52, bits(0x00, 2), true, "limit-enable of an alarm's object"},
        {AlarmImport::Taken, kLoad, power, 113, scalar(kDtUnsigned, 3), true, "time-delay of an alarm's object"},
        {AlarmImport::Taken, kLoad, power, 35, bits(0x00, 3), true, "event-enable of an alarm's object"},
        {AlarmImport::Taken, kLoad, power, 354, boolean(true), true, "inhibit of an alarm's object"},
        {AlarmImport::Taken, kLoad, power, 22, real(2), false, "cov-increment of an alarm's object"},
        {AlarmImport::Taken, kLoad, amps, 45, real(40), false, "high-limit of an alarmable object"},
        {AlarmImport::Taken, kLoad, amps, 52, bits(0x00, 2), true, "limit-enable of an alarmable object"},
        {AlarmImport::Taken, kRoot, lineVolts, 52, bits(0x00, 2), true, "limit-enable of a line voltage"},
        {AlarmImport::Taken, kRoot, lineVolts, 356, scalar(kDtUnsigned, 3), false, "its time-delay-normal"},
        {AlarmImport::Taken, kLoad, frequency, 52, bits(0x00, 2), false, "limit-enable of no alarm's object"},
        {AlarmImport::Asked, kLoad, amps, 45, real(41), true, "high-limit before the alarms came"},
        {AlarmImport::Asked, kRoot, lineVolts, 25, real(1), true, "deadband before the alarms came"},
        {AlarmImport::Asked, kLoad, frequency, 45, real(70), false, "no alarm's object before they came"},
        {AlarmImport::None, kLoad, power, 45, real(42), false, "without an alarm import"},
    };
    for (const auto &c : cases) {
        alarmImport = c.import;
        EXPECT_EQ(write(c.device, c.id, c.property, kWhole, c.value) == kDenied, c.refused) << c.what;
        // A WritePropertyMultiple holds band writes to apply them together
        // at its end: a refused setting is refused before it is held, or
        // left to be written, and refused, as a single write.
        appWriteGroupBegin(c.device);
        bool held = false;
        const uint32_t offered = appWriteGroupOffer(c.device, 0, c.id, c.property, kWhole, &c.value, &held);
        if (c.refused) {
            EXPECT_TRUE(offered == kDenied || (offered == 0 && !held)) << c.what;
        } else {
            EXPECT_EQ(offered, 0u) << c.what;
        }
        uint32_t error = 0;
        appWriteGroupEnd(c.device, 0, &error);
    }
}

// The invariant: a write that is accepted comes back from the state file.
// Random sequences of writes to every writable analog class (an analog input
// of the root and of a load, a phase angle with writable units, a large
// analog value, a pulse converter); after each sequence every property the
// state file keeps is read, the objects are saved as a stop saves them, the
// object is given another band, other bits and other values (as the alarm
// import leaves it before the second load of a start), the sets' states are
// loaded again, and every property reads as before. WRITE_SEED=n repeats a
// run.
TEST_F(Handlers, RandomWritesComeBackFromTheStateFile) {
    uint32_t seed = std::random_device{}();
    if (const char *given = std::getenv("WRITE_SEED")) {
        seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    }
    std::printf("seed %u (WRITE_SEED=%u repeats it)\n", seed, seed);
    SCOPED_TRACE("WRITE_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const auto number = [&] {
        switch (pick(6)) {
            case 0:
                return 0.0;
            case 1:
                return std::uniform_real_distribution<double>(-200, 200)(rng);
            case 2:
                return static_cast<double>(static_cast<int>(pick(41)) - 20);
            case 3:
                return std::uniform_real_distribution<double>(-1e-6, 1e-6)(rng);
            case 4:
                return std::uniform_real_distribution<double>(0, 30)(rng);
            default:
                return (pick(2) == 0 ? -1.0 : 1.0) * std::pow(10.0, static_cast<double>(pick(77)) - 38);
        }
    };
    struct Subject {
        const char *what;
        int32_t device;
        uint16_t type;
        uint32_t instance;
    } const subjects[] = {
        {"analog input of the root", kRoot, 0, 3},
        {"analog input of a load", kLoad, 0, 30},
        {"phase angle", kRoot, 0, 7},
        {"large analog value", kRoot, 46, 1},
        {"pulse converter", kRoot, 24, 1},
        {"analog input of a load carrying an alarm", kLoad, 0, kLoadRealPower},
        {"analog input of a load no alarm can configure", kLoad, 0, kLoadFrequency},
    };
    // Half the runs as after a start's alarm import: the alarm settings it
    // gives are refused, and whatever else a client writes comes back.
    const bool afterAlarms = pick(2) == 0;
    if (afterAlarms) {
        alarmImport = AlarmImport::Taken;
        loadMapping.at(kLoad)->analogInput(kLoadRealPower)->alarmEntries.push_back(std::make_unique<AlarmEntry>());
    }
    const auto alarmable = [](int32_t device, const BACnetObject &o) {
        std::vector<BACnetObject *> all;
        if (device == kRoot) {
            for (const auto &[position, input] : inputMapping) {
                const std::vector<BACnetObject *> own = input->alarmObjects();
                all.insert(all.end(), own.begin(), own.end());
            }
        } else {
            all = loadMapping.at(device)->alarmObjects();
        }
        return std::find(all.begin(), all.end(), &o) != all.end();
    };
    const std::vector<uint32_t> alarmSettings = {45, 59, 25, 52, 113, 356, 35, 353, 354};
    const std::vector<uint32_t> kept = {22, 45, 59, 25, 52, 35, 113, 356, 81, 353, 354, 117};
    const std::vector<uint32_t> pulseKept = {188, 180, 176};
    for (int round = 0; round < 40; ++round) {
        const Subject &s = subjects[pick(static_cast<uint32_t>(std::size(subjects)))];
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", " + s.what);
        const uint32_t id = objectIdMake(s.type, s.instance);
        BACnetObject &o = s.type == 24   ? static_cast<BACnetObject &>(object<PulseConverter>(s.device, 24, s.instance))
                          : s.type == 46 ? static_cast<BACnetObject &>(object<LargeAnalogValue>(s.device, 46, s.instance))
                                         : static_cast<BACnetObject &>(object<AnalogInput>(s.device, 0, s.instance));
        const auto value = [&](double x) { return s.type == 46 ? dbl(x) : real(static_cast<float>(x)); };
        std::string history;
        for (int step = 0; step < 30; ++step) {
            uint32_t property = 0;
            PropertyValue v{};
            switch (pick(s.type == 24 ? 13 : 11)) {
                case 0: property = 22; v = value(number()); break;
                case 1: property = 45; v = value(number()); break;
                case 2: property = 59; v = value(number()); break;
                case 3: property = 25; v = value(number()); break;
                case 4: {
                    const uint16_t n = static_cast<uint16_t>(1 + pick(2));
                    property = 52;
                    v = bits(static_cast<uint8_t>(pick(4) << 6), n);
                    break;
                }
                case 5:
                    property = 35;
                    v = bits(static_cast<uint8_t>(pick(8) << 5), static_cast<uint16_t>(1 + pick(3)));
                    break;
                case 6:
                case 7: {
                    property = pick(2) == 0 ? 113 : 356;
                    const uint32_t delays[] = {0, 1, pick(1000), 4294967, 4294968};
                    v = scalar(kDtUnsigned, delays[pick(5)]);
                    break;
                }
                case 8: {
                    const uint32_t flags[] = {81, 353, 354};
                    property = flags[pick(3)];
                    v = boolean(pick(2) == 0);
                    break;
                }
                case 9: property = 117; v = scalar(kDtEnumerated, pick(2) == 0 ? 103 : 14); break;
                case 10: property = 22; v = value(std::fabs(number())); break;
                case 11: property = 188; v = real(static_cast<float>(number())); break;
                default: property = 180; v = scalar(kDtUnsigned, pick(2) == 0 ? pick(600) : 4294968); break;
            }
            const uint32_t e = write(s.device, id, property, kWhole, v);
            history += " " + std::to_string(property) + "=" + shown(v) + (e == 0 ? "" : "!");
            const bool alarmSetting =
                std::find(alarmSettings.begin(), alarmSettings.end(), property) != alarmSettings.end();
            const bool taken = afterAlarms && alarmSetting && alarmable(s.device, o) &&
                               (!o.alarmEntries.empty() || property == 52);
            ASSERT_EQ(e == kDenied && alarmSetting, taken) << history;
            if (e == 0) {
                ASSERT_TRUE(AnalogCommon::bandHolds(o.getHighLimit(), o.getLowLimit(), o.getDeadband(),
                                                    o.getLimitEnable()))
                    << history;
            }
        }
        SCOPED_TRACE("writes:" + history);
        std::vector<uint32_t> properties = kept;
        if (s.type == 24) {
            properties.insert(properties.end(), pulseKept.begin(), pulseKept.end());
        }
        std::vector<std::string> before;
        for (uint32_t p : properties) {
            before.push_back(readShown(s.device, id, p, kWhole));
        }
        // Saved and loaded as a stop and a start do, through the sets
        // that hold it (a root object lives in every input's folder).
        std::vector<ObjectSet *> sets;
        if (s.device == kRoot) {
            for (const auto &[position, input] : inputMapping) {
                sets.push_back(input.get());
            }
        } else {
            sets.push_back(loadMapping.at(s.device).get());
        }
        for (ObjectSet *set : sets) {
            ASSERT_EQ(set->saveObject(id), 1);
        }
        // Another band, other bits and values, as the alarm import leaves them.
        o.disableLowLimit();
        o.disableHighLimit();
        o.setHighLimit(number());
        o.setLowLimit(number());
        o.setDeadband(std::fabs(number()));
        o.enableLowLimit();
        o.enableHighLimit();
        // An increment of 0 is an object's own (a CT without a rating): no
        // write gives it, so a file holds it only while the object does.
        if (o.getCovIncrement() > 0) {
            o.setCovIncrement(0.125);
        }
        o.setTimeDelay(77);
        o.setEventAlgorithmInhibit(pick(2) == 0);
        for (ObjectSet *set : sets) {
            ASSERT_TRUE(o.loadConfig(set->stateDirectory()));
        }
        for (size_t k = 0; k < properties.size(); ++k) {
            ASSERT_EQ(readShown(s.device, id, properties[k], kWhole), before[k]) << "property " << properties[k];
        }
    }
}

// ---- large analog value ----

TEST_F(Handlers, LargeAnalogValue) {
    const uint32_t id = objectIdMake(46, 1);
    auto &lav = object<LargeAnalogValue>(kRoot, 46, 1);
    lav.setPresentValue(123456789.125);
    runReads(kRoot, id,
             {
                 {"present-value in double precision", 85, kWhole, doubleShown(123456789.125)},
                 {"high-limit with equal limits: the limit itself", 45, kWhole, doubleShown(0)},
                 {"min-pres-value is not listed", 69, kWhole, kUnknownProperty},
                 {"max-pres-value is not listed", 65, kWhole, kUnknownProperty},
             });
    runWrites(kRoot, id,
              {
                  {"low-limit as real", 59, kWhole, real(-5), kType, "", false},
                  {"low-limit as double", 59, kWhole, dbl(-5.0), 0, doubleShown(-5.0), true},
                  {"high-limit NaN", 45, kWhole, dbl(std::nan("")), kRange, "", false},
                  {"high-limit", 45, kWhole, dbl(1e12), 0, doubleShown(1e12), true},
                  {"cov-increment as real", 22, kWhole, real(1), kType, "", false},
                  {"cov-increment", 22, kWhole, dbl(0.001), 0, doubleShown(0.001), true},
                  {"deadband infinite", 25, kWhole, dbl(INFINITY), kRange, "", false},
                  {"units", 117, kWhole, scalar(kDtEnumerated, 19), kDenied, "", false},
                  {"present-value in service", 85, kWhole, dbl(1), kDenied, "", false},
                  {"out-of-service", 81, kWhole, boolean(true), 0, boolShown(true), true},
                  {"present-value as real", 85, kWhole, real(1), kType, "", false},
                  {"present-value", 85, kWhole, dbl(9.0e15), 0, doubleShown(9.0e15), true},
              });
}

// ---- pulse converter ----

TEST_F(Handlers, PulseConverter) {
    const uint32_t id = objectIdMake(24, 1);
    auto &pc = object<PulseConverter>(kRoot, 24, 1);
    pc.setScale(0.5);
    pc.setCount(10);
    runReads(kRoot, id,
             {
                 {"present-value: count x scale", 85, kWhole, realShown(5)},
                 {"count", 177, kWhole, unsignedShown(10)},
                 {"count-before-change", 178, kWhole, unsignedShown(0)},
                 {"scale", 188, kWhole, realShown(0.5f)},
                 {"adjust-value", 176, kWhole, realShown(0)},
                 {"cov-period", 180, kWhole, unsignedShown(0)},
                 {"cov-increment", 22, kWhole, realShown(1)},
                 {"input-reference", 181, kWhole, kUnknownProperty},
                 {"units", 117, kWhole, enumShown(pc.getUnits())},
             });
    PropertyValue v{};
    ASSERT_EQ(read(kRoot, id, 189, kWhole, &v), 0u);
    EXPECT_EQ(v.datatype, kDtDateTime);
    EXPECT_NE(v.value.dateTime.date.year, 255) << "a count update stamps update-time";
    ASSERT_EQ(read(kRoot, id, 179, kWhole, &v), 0u);
    EXPECT_EQ(v.datatype, kDtDateTime);
    EXPECT_EQ(v.value.dateTime.date.year, 255) << "no adjust-value yet";

    runWrites(kRoot, id,
              {
                  {"input-reference", 181, kWhole, real(1), kErrUnknownProperty, kUnknownProperty, false},
                  {"scale 0", 188, kWhole, real(0), kRange, "", false},
                  {"scale negative", 188, kWhole, real(-1), kRange, "", false},
                  {"scale NaN", 188, kWhole, real(kNaN), kRange, "", false},
                  {"scale as double", 188, kWhole, dbl(2), kType, "", false},
                  {"scale", 188, kWhole, real(2), 0, realShown(2), true},
                  {"cov-period 60", 180, kWhole, scalar(kDtUnsigned, 60), 0, unsignedShown(60), true},
                  {"cov-period the longest countable", 180, kWhole, scalar(kDtUnsigned, 4294967), 0,
                   unsignedShown(4294967), true},
                  {"cov-period past 32-bit ms", 180, kWhole, scalar(kDtUnsigned, 4294968), kRange, "", false},
                  {"cov-period as real", 180, kWhole, real(60), kType, "", false},
                  {"adjust-value of more pulses than counted", 176, kWhole, real(30), kRange, "", false},
                  {"adjust-value", 176, kWhole, real(6), 0, realShown(6), true},
                  {"adjust-value NaN", 176, kWhole, real(kNaN), kRange, "", false},
                  {"adjust-value as unsigned", 176, kWhole, scalar(kDtUnsigned, 1), kType, "", false},
                  {"count", 177, kWhole, scalar(kDtUnsigned, 1), kDenied, "", false},
                  {"count-before-change", 178, kWhole, scalar(kDtUnsigned, 1), kDenied, "", false},
                  {"update-time", 189, kWhole, scalar(kDtUnsigned, 1), kDenied, "", false},
                  {"units", 117, kWhole, scalar(kDtEnumerated, 95), kDenied, "", false},
                  {"present-value in service", 85, kWhole, real(1), kDenied, "", false},
                  {"out-of-service", 81, kWhole, boolean(true), 0, boolShown(true), true},
                  {"present-value", 85, kWhole, real(42), 0, realShown(42), true},
                  {"high-limit above the low limit", 45, kWhole, real(100), 0, realShown(100), true},
              });
    EXPECT_EQ(readShown(kRoot, id, 178, kWhole), unsignedShown(10)) << "the count before the adjust-value";
    EXPECT_EQ(readShown(kLoad, id, 85, kWhole), "error " + std::to_string(kErrUnknownObject));
}

// ---- COV on an out-of-service change ----

// Two subscribers of an analog input and of a pulse converter hear of a
// change of out-of-service once each, and of a write that changes nothing
// not at all.
TEST_F(Handlers, OutOfServiceChangeNotifiesEverySubscriberOnce) {
    communicationConfig.type = 1;
    communicationConfig.setUdpPort(47808);
    harness::FakeLink link;
    ASSERT_TRUE(link.started());
    auto subscriber = [](uint16_t port, uint32_t objectId) {
        CovSubscriber s{};
        s.subscriber.port = kPortBip;
        s.subscriber.macLength = 6;
        std::memcpy(s.subscriber.mac, harness::kClient, 4);
        s.subscriber.mac[4] = static_cast<uint8_t>(port >> 8);
        s.subscriber.mac[5] = static_cast<uint8_t>(port);
        s.subscriber.maxApdu = 1476;
        s.processId = port;
        s.monitoredObject = objectId;
        s.lifetime = 600;
        return s;
    };
    struct Case {
        const char *what;
        uint32_t objectId;
    };
    for (const Case &c :
         {Case{"analog input", objectIdMake(0, 3)}, Case{"pulse converter", objectIdMake(24, 1)}}) {
        BACnetObject &o = *objectMapFindId(deviceObjectMap, c.objectId);
        ASSERT_EQ(o.subscribeCov(subscriber(47809, c.objectId)), 0u) << c.what;
        ASSERT_EQ(o.subscribeCov(subscriber(47810, c.objectId)), 0u) << c.what;
        harness::takeSent();
        auto covsTo = [](const std::vector<harness::Datagram> &sent) {
            std::vector<uint16_t> ports;
            for (const auto &d : sent) {
                const e2e::Bytes apdu = e2e::apduOf(d.data);
                if (apdu.size() >= 2 && apdu[0] == 0x10 && apdu[1] == 0x02) {
                    ports.push_back(ntohs(d.port));
                }
            }
            std::sort(ports.begin(), ports.end());
            return ports;
        };
        ASSERT_EQ(write(kRoot, c.objectId, 81, kWhole, boolean(true)), 0u) << c.what;
        harness::pump();
        EXPECT_EQ(covsTo(harness::takeSent()), (std::vector<uint16_t>{47809, 47810})) << c.what;
        ASSERT_EQ(write(kRoot, c.objectId, 81, kWhole, boolean(true)), 0u) << c.what;
        harness::pump();
        EXPECT_TRUE(covsTo(harness::takeSent()).empty()) << c.what << ": no change, no notification";
        ASSERT_EQ(write(kRoot, c.objectId, 81, kWhole, boolean(false)), 0u) << c.what;
        harness::pump();
        EXPECT_EQ(covsTo(harness::takeSent()).size(), 2u) << c.what << ": back in service";
    }
}

// ---- notification class ----

TEST_F(Handlers, NotificationClassPriorities) {
    const uint32_t id = objectIdMake(15, 1);
    auto &nc = object<NotificationClass>(kRoot, 15, 1);
    nc.setPriority(10, 0);
    nc.setPriority(20, 1);
    nc.setPriority(30, 2);
    nc.setAckRequiredToNormal(true);
    runReads(kRoot, id,
             {
                 {"notification-class", 17, kWhole, unsignedShown(nc.getClassNumber())},
                 {"ack-required: to-normal", 1, kWhole, "8/0:32/3"},
                 {"priority size", 86, 0, unsignedShown(3)},
                 {"priority to-offnormal", 86, 1, unsignedShown(10)},
                 {"priority to-fault", 86, 2, unsignedShown(20)},
                 {"priority to-normal", 86, 3, unsignedShown(30)},
                 {"priority 4", 86, 4, "error " + std::to_string(kIndex)},
                 {"priority whole", 86, kWhole, "2/3:-"},
             });
    PropertyValue v{};
    ASSERT_EQ(read(kRoot, id, 86, kWhole, &v), 0u);
    const auto *p = static_cast<const uint32_t *>(v.value.block);
    EXPECT_EQ(std::vector<uint32_t>(p, p + 3), (std::vector<uint32_t>{10, 20, 30}));
    release(&v);

    // Element writes arrive inline or, as the decoder gives an array
    // element, in a block of one.
    uint32_t one[] = {40};
    PropertyValue inBlock = scalar(kDtUnsigned, 0);
    inBlock.count = 1;
    inBlock.value.block = one;
    uint32_t three[] = {1, 2, 3};
    PropertyValue whole = scalar(kDtUnsigned, 0);
    whole.count = 3;
    whole.value.block = three;
    uint32_t oneBad[] = {1, 300, 3};
    PropertyValue wholeBad = whole;
    wholeBad.value.block = oneBad;
    PropertyValue two = whole;
    two.count = 2;
    PropertyValue empty{};
    empty.datatype = kDtEmptyList;
    runWrites(kRoot, id,
              {
                  {"to-fault 300", 86, 2, scalar(kDtUnsigned, 300), kRange, "", false},
                  {"to-fault 200", 86, 2, scalar(kDtUnsigned, 200), 0, unsignedShown(200), true},
                  {"to-normal from a block of one", 86, 3, inBlock, 0, unsignedShown(40), true},
                  {"as real", 86, 1, real(1), kType, "", false},
                  {"index 0", 86, 0, scalar(kDtUnsigned, 3), kDenied, "", false},
                  {"index 4", 86, 4, scalar(kDtUnsigned, 3), kIndex, "", false},
                  {"whole of two", 86, kWhole, two, kIndex, "", false},
                  {"whole, empty", 86, kWhole, empty, kIndex, "", false},
                  {"whole with one too large: nothing stored", 86, kWhole, wholeBad, kRange, "", false},
                  {"whole", 86, kWhole, whole, 0, "2/3:-", true},
                  {"notification-class", 17, kWhole, scalar(kDtUnsigned, 9), kDenied, "", false},
                  {"ack-required", 1, kWhole, bits(0xE0, 3), kDenied, "", false},
              });
    EXPECT_EQ(nc.getToOffnormalPriority(), 1u);
    EXPECT_EQ(nc.getToFaultPriority(), 2u);
    EXPECT_EQ(nc.getToNormalPriority(), 3u);
}

BACnetDestination toDevice(uint32_t instance, uint16_t processId = 1) {
    BACnetDestination d{};
    d.validDays = 0xFE;
    d.transitions = 0xE0;
    d.processId = processId;
    d.to = BACnetTime{23, 59, 59, 99};
    d.recipient.choice = kRecipientDevice;
    d.recipient.device = objectIdMake(kObjDevice, instance);
    return d;
}

PropertyValue destinations(std::vector<BACnetDestination> &list) {
    PropertyValue v{};
    v.datatype = kDtDestination;
    v.count = static_cast<uint16_t>(list.size());
    v.value.block = list.empty() ? nullptr : list.data();
    return v;
}

std::vector<uint32_t> recipientDevices(const NotificationClass &nc) {
    std::vector<uint32_t> out;
    for (const BACnetDestination &d : nc.getRecipients()) {
        out.push_back(objectIdInstance(d.recipient.device));
    }
    return out;
}

TEST_F(Handlers, RecipientList) {
    const uint32_t id = objectIdMake(15, 1);
    auto &nc = object<NotificationClass>(kRoot, 15, 1);
    nc.replaceRecipients({});
    EXPECT_EQ(readShown(kRoot, id, 102, kWhole), "17/0:0") << "no recipients: an empty list";

    std::vector<BACnetDestination> two = {toDevice(7), toDevice(8)};
    std::vector<BACnetDestination> six;
    for (uint32_t i = 0; i < 6; ++i) {
        six.push_back(toDevice(100 + i));
    }
    std::vector<BACnetDestination> badSecondTime = {toDevice(20), toDevice(21)};
    badSecondTime[1].to.hour = 255;
    std::vector<BACnetDestination> badFromTime = {toDevice(20)};
    badFromTime[0].from.hundredths = 255;
    std::vector<BACnetDestination> notADevice = {toDevice(22)};
    notADevice[0].recipient.device = objectIdMake(kObjAnalogInput, 3);
    std::vector<BACnetDestination> byAddress = {toDevice(0)};
    byAddress[0].recipient = BACnetRecipient{kRecipientAddress, 0, 0xFFFF, 0, {}};
    std::vector<BACnetDestination> none;
    PropertyValue oneWithoutCount = destinations(byAddress);
    oneWithoutCount.count = 0;

    struct Case {
        const char *what;
        PropertyValue value;
        uint32_t answer;
        std::vector<uint32_t> devices;  // the recipient devices after the write
        bool saved;
    };
    const Case cases[] = {
        {"two devices", destinations(two), 0, {7, 8}, true},
        {"six", destinations(six), kErrorNoSpaceToAddListElement, {7, 8}, false},
        {"second with an unspecified to-time", destinations(badSecondTime), kRange, {7, 8}, false},
        {"unspecified from-time", destinations(badFromTime), kRange, {7, 8}, false},
        {"a recipient device that is an analog input", destinations(notADevice), kRange, {7, 8}, false},
        {"as unsigned", scalar(kDtUnsigned, 1), kType, {7, 8}, false},
        {"a block without a count: one destination", oneWithoutCount, 0, {0}, true},
        {"empty", destinations(none), 0, {}, true},
    };
    for (const Case &c : cases) {
        clearStateFiles(kRoot);
        PropertyValue v = c.value;
        EXPECT_EQ(appWriteProperty(kRoot, id, 102, kWhole, &v), c.answer) << c.what;
        EXPECT_EQ(recipientDevices(nc), c.devices) << c.what;
        EXPECT_EQ(filesIn(stateFolder(kRoot)) != 0, c.saved) << c.what;
    }

    ASSERT_EQ(write(kRoot, id, 102, kWhole, destinations(two)), 0u);
    PropertyValue read{};
    ASSERT_EQ(Handlers::read(kRoot, id, 102, kWhole, &read), 0u);
    ASSERT_EQ(read.datatype, kDtDestination);
    ASSERT_EQ(read.count, 2);
    const auto *copies = static_cast<const BACnetDestination *>(read.value.block);
    EXPECT_EQ(std::memcmp(&copies[0], &two[0], sizeof two[0]), 0);
    EXPECT_EQ(std::memcmp(&copies[1], &two[1], sizeof two[1]), 0);
    release(&read);
}

// A recipient device the stack has no address for is asked for with one
// Who-Is for exactly its instance; a bound one and the unassigned
// instance are not.
TEST_F(Handlers, RecipientDeviceWithoutAddressIsLookedFor) {
    communicationConfig.type = 1;
    communicationConfig.setUdpPort(47808);
    harness::FakeLink link;
    ASSERT_TRUE(link.started());
    link.advance(20000);  // past any hold-off of the start
    harness::takeSent();
    const uint32_t id = objectIdMake(15, 1);
    std::vector<BACnetDestination> list = {toDevice(1234), toDevice(1234, 2), toDevice(kMaxInstance)};
    ASSERT_EQ(write(kRoot, id, 102, kWhole, destinations(list)), 0u);
    link.advance(50);
    std::vector<e2e::Bytes> whoIs;
    for (const auto &d : harness::takeSent()) {
        const e2e::Bytes apdu = e2e::apduOf(d.data);
        if (apdu.size() >= 2 && apdu[0] == 0x10 && apdu[1] == 0x08) {
            whoIs.push_back(apdu);
        }
    }
    ASSERT_EQ(whoIs.size(), 1u);
    EXPECT_EQ(e2e::hex(whoIs[0]), "10 08 0A 04 D2 1A 04 D2");
}

// The recipient lists tell the stack which devices they name: a device a
// load's list names keeps its binding while the root device's list is
// rewritten with more new devices than the table holds; once no list names
// it (its list emptied, or the lists gone with their objects at a restart)
// its entry goes; the lists loaded at the next start-up name it again.
TEST_F(Handlers, ARecipientKeepsItsBindingWhileOtherListsChurn) {
    communicationConfig.type = 1;
    communicationConfig.setUdpPort(47808);
    harness::FakeLink link;
    ASSERT_TRUE(link.started());
    const uint32_t nc = objectIdMake(15, 1);
    const auto iAm = [&](uint32_t instance, uint8_t host) {
        const e2e::Bytes apdu{0x10, 0x00, 0xC4, 0x02, static_cast<uint8_t>(instance >> 16),
                              static_cast<uint8_t>(instance >> 8), static_cast<uint8_t>(instance), 0x22, 0x05, 0xC4,
                              0x91, 0x03, 0x21, 0x07};
        link.datagram(harness::bvll(0x0B, e2e::local(apdu, false)), harness::ip(198, 18, 0, host),
                      harness::port(47808), true);
    };
    std::vector<BACnetDestination> kept = {toDevice(500)};
    ASSERT_EQ(write(kLoad, nc, 102, kWhole, destinations(kept)), 0u);
    iAm(500, 5);
    ASSERT_LT(bindingFind(500), kBindingEntries);

    // Two new devices a write: the table fills half-way through.
    constexpr uint32_t kWrites = kBindingEntries / 2 + 1;
    for (uint32_t i = 0; i < kWrites; ++i) {
        std::vector<BACnetDestination> churn = {toDevice(3000 + 2 * i), toDevice(3001 + 2 * i)};
        ASSERT_EQ(write(kRoot, nc, 102, kWhole, destinations(churn)), 0u);
        iAm(3000 + 2 * i, 6);
    }
    BACnetAddress a{};
    ASSERT_TRUE(bindingAddress(bindingFind(500), &a)) << "the load's recipient lost its binding";
    EXPECT_EQ(a.mac[3], 5);
    EXPECT_EQ(bindingCountBound(), 2) << "the root list's last device and the load's";

    std::vector<BACnetDestination> none;
    ASSERT_EQ(write(kLoad, nc, 102, kWhole, destinations(none)), 0u);
    EXPECT_EQ(bindingNamedCount(500), 0u);
    EXPECT_EQ(bindingCountBound(), 1);
    ASSERT_EQ(write(kLoad, nc, 102, kWhole, destinations(kept)), 0u);
    iAm(500, 5);
    EXPECT_EQ(bindingCountBound(), 2);
    devtest::clearSets();
    EXPECT_EQ(bindingNamedCount(500), 0u);
    EXPECT_EQ(bindingNamedCount(3000 + 2 * (kWrites - 1)), 0u);
    EXPECT_EQ(bindingCountBound(), 0);
    // The next start-up's lists, loaded from their files, name them again.
    buildSets();
    loadMapping.at(kLoad)->loadObjects();
    EXPECT_EQ(bindingNamedCount(500), 1u);
}

// ---- multi-state value ----

TEST_F(Handlers, MultiStateValue) {
    const uint32_t id = objectIdMake(19, 1);
    auto &msv = object<MultiStateValue>(kRoot, 19, 1);
    const uint32_t n = msv.getNumberOfStates();
    ASSERT_EQ(n, 5u);
    runReads(kRoot, id,
             {
                 {"number-of-states", 74, kWhole, unsignedShown(5)},
                 {"present-value", 85, kWhole, unsignedShown(msv.getPresentValue())},
                 {"state-text size", 110, 0, unsignedShown(5)},
                 {"state-text 3", 110, 3, "7/1:-"},
                 {"state-text past the last", 110, 6, "error " + std::to_string(kIndex)},
                 {"state-text whole", 110, kWhole, "7/5:-"},
             });
    PropertyValue v{};
    ASSERT_EQ(read(kRoot, id, 110, 3, &v), 0u);
    const auto *third = static_cast<const CharString *>(v.value.block);
    EXPECT_EQ(std::string(third->chars(), third->length), "Reserved");
    release(&v);
    ASSERT_EQ(read(kRoot, id, 110, kWhole, &v), 0u);
    // Each text behind its 8-octet header, no gap, no terminator.
    const auto *packed = static_cast<const uint8_t *>(v.value.block);
    std::vector<std::string> texts;
    size_t at = 0;
    for (uint16_t i = 0; i < v.count; ++i) {
        CharString h{};
        std::memcpy(&h, packed + at, sizeof h);
        texts.emplace_back(reinterpret_cast<const char *>(packed + at + sizeof h), h.length);
        at += sizeof h + h.length;
    }
    release(&v);
    EXPECT_EQ(texts, (std::vector<std::string>{"4-Wire wye", "3-Wire delta", "Reserved",
                                               "3-Wire single phase (split-phase)", "2-Wire single phase"}));

    runWrites(
        kRoot, id,
        {
            {"present-value in service", 85, kWhole, scalar(kDtUnsigned, 2), kDenied, "", false},
            {"out-of-service", 81, kWhole, boolean(true), 0, boolShown(true), true},
            {"present-value 0", 85, kWhole, scalar(kDtUnsigned, 0), kRange, "", false},
            {"present-value past the last state", 85, kWhole, scalar(kDtUnsigned, 6), kRange, "", false},
            {"present-value as enumerated", 85, kWhole, scalar(kDtEnumerated, 2), kType, "", false},
            {"present-value 2: not kept in the file", 85, kWhole, scalar(kDtUnsigned, 2), 0, unsignedShown(2),
             false},
            {"number-of-states", 74, kWhole, scalar(kDtUnsigned, 2), kDenied, "", false},
            {"state-text", 110, kWhole, scalar(kDtUnsigned, 2), kDenied, "", false},
        });
}

TEST_F(Handlers, MultiStateValueWithoutStatesAnswersOneEmptyText) {
    MultiStateValue bare(9, "Bare", 0);
    objectMapAdd(deviceObjectMap, &bare);
    PropertyValue v{};
    ASSERT_EQ(read(kRoot, objectIdMake(19, 9), 110, kWhole, &v), 0u);
    EXPECT_EQ(v.datatype, kDtCharString);
    EXPECT_EQ(v.count, 1);
    EXPECT_EQ(static_cast<const CharString *>(v.value.block)->length, 0u);
    release(&v);
    EXPECT_EQ(readShown(kRoot, objectIdMake(19, 9), 110, 0), unsignedShown(0));
    EXPECT_EQ(readShown(kRoot, objectIdMake(19, 9), 110, 1), "error " + std::to_string(kIndex));
    deviceObjectMap.erase(objectIdMake(19, 9));
}

// ---- binary value ----

TEST_F(Handlers, BinaryValue) {
    const uint32_t id = objectIdMake(5, 1);
    PropertyValue v{};
    for (const auto &[property, text] : {std::pair{4u, "on"}, std::pair{46u, "off"}}) {
        ASSERT_EQ(read(kLoad, id, property, kWhole, &v), 0u);
        const auto *s = static_cast<const CharString *>(v.value.block);
        EXPECT_EQ(std::string(s->chars(), s->length), text);
        release(&v);
    }
    runReads(kLoad, id, {{"present-value", 85, kWhole, enumShown(0)}});
    runWrites(kLoad, id,
              {
                  {"present-value in service", 85, kWhole, scalar(kDtEnumerated, 1), kDenied, "", false},
                  {"out-of-service", 81, kWhole, boolean(true), 0, boolShown(true), true},
                  {"present-value 2", 85, kWhole, scalar(kDtEnumerated, 2), kRange, "", false},
                  {"present-value as unsigned", 85, kWhole, scalar(kDtUnsigned, 1), kType, "", false},
                  {"present-value active", 85, kWhole, scalar(kDtEnumerated, 1), 0, enumShown(1), true},
                  {"active-text", 4, kWhole, scalar(kDtEnumerated, 1), kDenied, "", false},
                  {"inactive-text", 46, kWhole, scalar(kDtEnumerated, 1), kDenied, "", false},
              });
    EXPECT_EQ(readShown(kRoot, id, 85, kWhole), "error " + std::to_string(kErrUnknownObject));
}

// A value object back in service shows what the meter's configuration
// gives, not what a client wrote while it was out of service, and reads
// in service and normal: the polarity correction of a CT and the service
// type of a voltage input.
TEST_F(Handlers, ValueObjectsBackInServiceShowTheirConfiguredValue) {
    struct Case {
        const char *what;
        int32_t device;
        uint32_t objectId;
        PropertyValue written;
        std::string configured;
        std::string writtenShown;
    } const cases[] = {
        {"polarity binary-value", kLoad, objectIdMake(5, 1), scalar(kDtEnumerated, 1), enumShown(0),
         enumShown(1)},
        {"service-type multi-state-value", kRoot, objectIdMake(19, 1), scalar(kDtUnsigned, 4),
         unsignedShown(1), unsignedShown(4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readShown(c.device, c.objectId, 85, kWhole), c.configured);
        ASSERT_EQ(write(c.device, c.objectId, 81, kWhole, boolean(true)), 0u);
        ASSERT_EQ(write(c.device, c.objectId, 85, kWhole, c.written), 0u);
        EXPECT_EQ(readShown(c.device, c.objectId, 85, kWhole), c.writtenShown);
        EXPECT_EQ(readShown(c.device, c.objectId, 111, kWhole), "8/0:16/4") << "out of service";
        // Writing out-of-service true again changes nothing.
        ASSERT_EQ(write(c.device, c.objectId, 81, kWhole, boolean(true)), 0u);
        EXPECT_EQ(readShown(c.device, c.objectId, 85, kWhole), c.writtenShown);
        ASSERT_EQ(write(c.device, c.objectId, 81, kWhole, boolean(false)), 0u);
        EXPECT_EQ(readShown(c.device, c.objectId, 85, kWhole), c.configured);
        EXPECT_EQ(readShown(c.device, c.objectId, 111, kWhole), "8/0:0/4") << "in service, no flag";
        EXPECT_EQ(readShown(c.device, c.objectId, 36, kWhole), enumShown(0)) << "normal";
    }
}

// Every row encodes: ReadPropertyMultiple of all properties of an object
// of each class, through the stack, answers every listed property but
// property-list (and the converter's input-reference) without an error.
TEST_F(Handlers, EveryRowEncodesThroughTheStack) {
    communicationConfig.type = 1;
    communicationConfig.setUdpPort(47808);
    harness::FakeLink link;
    ASSERT_TRUE(link.started());
    auto &nc = object<NotificationClass>(kRoot, 15, 1);
    for (uint32_t i = 0; i < 3; ++i) {
        nc.setPriority(i + 1, i);
    }
    std::vector<BACnetDestination> list = {toDevice(7)};
    list.push_back(toDevice(0));
    list[1].recipient = BACnetRecipient{kRecipientAddress, 0, 5, 6, {192, 0, 2, 30, 0xBA, 0xC0}};
    ASSERT_EQ(write(kRoot, objectIdMake(15, 1), 102, kWhole, destinations(list)), 0u);
    object<PulseConverter>(kRoot, 24, 1).setCount(3);

    struct Case {
        int32_t device;
        uint32_t objectId;
    };
    const Case cases[] = {
        {kRoot, objectIdMake(0, 3)},  {kRoot, objectIdMake(0, 7)},  {kRoot, objectIdMake(46, 1)},
        {kRoot, objectIdMake(24, 1)}, {kRoot, objectIdMake(15, 1)}, {kRoot, objectIdMake(19, 1)},
        {kLoad, objectIdMake(0, 30)}, {kLoad, objectIdMake(46, 1)}, {kLoad, objectIdMake(15, 1)},
        {kLoad, objectIdMake(5, 1)},
    };
    uint8_t invokeId = 0;
    for (const Case &c : cases) {
        const e2e::Bytes request = e2e::rpm(++invokeId, {{c.objectId, {{kPropAll}}}});
        const auto sent =
            link.request(c.device == kRoot ? e2e::local(request)
                                           : e2e::toVirtual(100, static_cast<uint32_t>(c.device), request));
        // The answer, beside the Who-Is for the recipient device 7.
        e2e::Bytes answer;
        for (const auto &d : sent) {
            const e2e::Bytes apdu = e2e::apduOf(d.data);
            if (!apdu.empty() && (apdu[0] >> 4) != 1) {
                answer = apdu;
            }
        }
        ASSERT_GE(answer.size(), 3u) << c.objectId;
        ASSERT_EQ(answer[0], 0x30) << e2e::hex(answer);
        std::vector<e2e::RpmResult> results;
        ASSERT_TRUE(e2e::readRpmAck(e2e::Bytes(answer.begin() + 3, answer.end()), &results))
            << e2e::hex(answer);
        std::vector<uint32_t> properties;
        for (const auto &r : results) {
            EXPECT_TRUE(r.ok) << "object " << c.objectId << " property " << r.property;
            properties.push_back(r.property);
            if (c.device == kRoot && c.objectId == objectIdMake(15, 1) && r.property == 86) {
                EXPECT_EQ(e2e::hex(r.value), "21 01 21 02 21 03");
            }
        }
        std::vector<uint32_t> expected;
        for (const uint32_t *p = appPropertyList(objectIdType(c.objectId), kPropAll) + 1; *p != 0xFFFFFFFF;
             ++p) {
            if (*p != 371 && !(objectIdType(c.objectId) == 24 && *p == 181)) {
                expected.push_back(*p);
            }
        }
        EXPECT_EQ(properties, expected) << "object " << c.objectId;
    }
}

// ReadPropertyMultiple of REQUIRED, through the stack, lists for every
// object type the meter has the properties the protocol makes required for
// that type (property-list, which a REQUIRED answer leaves out, aside), each
// with its value: a tool that builds its point list from REQUIRED learns
// everything a type must show.
TEST_F(Handlers, RequiredOfEveryObjectTypeIsWhatTheProtocolRequires) {
    communicationConfig.type = 1;
    communicationConfig.setUdpPort(47808);
    harness::FakeLink link;
    ASSERT_TRUE(link.started());
    using Set = std::vector<uint32_t>;
    const Set device = {75, 77, 79, 112, 121, 120, 70, 44, 12, 98, 139, 97, 96, 76, 62, 107, 11, 73, 30, 155};
    const Set analogInput = {75, 77, 79, 85, 111, 36, 81, 117};
    struct Case {
        const char *what;
        int32_t device;
        uint32_t objectId;
        Set required;
    } const cases[] = {
        {"root device", kRoot, objectIdMake(8, 1000), device},
        {"load device", kLoad, objectIdMake(8, kLoad), device},
        {"analog-input", kRoot, objectIdMake(0, 3), analogInput},
        {"analog-input of a load", kLoad, objectIdMake(0, 30), analogInput},
        {"binary-value", kLoad, objectIdMake(5, 1), {75, 77, 79, 85, 111, 36, 81}},
        {"multi-state-value", kRoot, objectIdMake(19, 1), {75, 77, 79, 85, 111, 36, 81, 74}},
        {"notification-class", kRoot, objectIdMake(15, 1), {75, 77, 79, 17, 86, 1, 102}},
        {"pulse-converter",
         kRoot,
         objectIdMake(24, 1),
         {75, 77, 79, 85, 111, 36, 81, 117, 188, 176, 177, 189, 179, 178}},
        {"large-analog-value", kRoot, objectIdMake(46, 1), analogInput},
        {"large-analog-value of a load", kLoad, objectIdMake(46, 1), analogInput},
    };
    uint8_t invokeId = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const e2e::Bytes request = e2e::rpm(++invokeId, {{c.objectId, {{kPropRequired}}}});
        const auto sent =
            link.request(c.device == kRoot ? e2e::local(request)
                                           : e2e::toVirtual(100, static_cast<uint32_t>(c.device), request));
        ASSERT_EQ(sent.size(), 1u);
        const e2e::Bytes answer = e2e::apduOf(sent[0].data);
        ASSERT_GE(answer.size(), 3u);
        ASSERT_EQ(answer[0], 0x30) << e2e::hex(answer);
        std::vector<e2e::RpmResult> results;
        ASSERT_TRUE(e2e::readRpmAck(e2e::Bytes(answer.begin() + 3, answer.end()), &results))
            << e2e::hex(answer);
        Set listed;
        for (const auto &r : results) {
            EXPECT_TRUE(r.ok) << "property " << r.property;
            EXPECT_EQ(r.objectId, c.objectId);
            listed.push_back(r.property);
        }
        Set expected = c.required;
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected);
    }
}

// Written values as the stack decodes them from the wire: array elements,
// whole arrays and destination lists reach the rows in the forms they take.
TEST_F(Handlers, WritesDecodedByTheStack) {
    communicationConfig.type = 1;
    communicationConfig.setUdpPort(47808);
    harness::FakeLink link;
    ASSERT_TRUE(link.started());
    auto &nc = object<NotificationClass>(kRoot, 15, 1);
    object<LargeAnalogValue>(kRoot, 46, 1).setHighLimit(100.0);
    const e2e::Bytes destination1234 = {0x82, 0x01, 0xFE,                     // every day
                                        0xB4, 0x00, 0x00, 0x00, 0x00,         // from 00:00
                                        0xB4, 0x17, 0x3B, 0x3B, 0x63,         // to 23:59:59.99
                                        0x0C, 0x02, 0x00, 0x04, 0xD2,         // device 1234
                                        0x21, 0x01, 0x10, 0x82, 0x05, 0xE0};  // process 1, unconfirmed, all
    struct Case {
        const char *what;
        uint32_t objectId;
        uint32_t property;
        uint32_t index;
        e2e::Bytes value;
        std::string answer;  // after the invoke id
    };
    const std::string ack = "0F";
    auto error = [](uint8_t code) { return "0F 91 02 91 " + e2e::hex({code}); };
    const Case cases[] = {
        {"priority 2", objectIdMake(15, 1), 86, 2, {0x21, 0xC8}, ack},
        {"priority 2 of 300", objectIdMake(15, 1), 86, 2, {0x22, 0x01, 0x2C}, error(0x25)},
        {"priority whole", objectIdMake(15, 1), 86, kWhole, {0x21, 0x05, 0x21, 0x06, 0x21, 0x07}, ack},
        {"priority whole of two", objectIdMake(15, 1), 86, kWhole, {0x21, 0x08, 0x21, 0x09}, error(0x2A)},
        {"priority whole, one of 300",
         objectIdMake(15, 1),
         86,
         kWhole,
         {0x21, 0x08, 0x22, 0x01, 0x2C, 0x21, 0x09},
         error(0x25)},
        {"recipient-list", objectIdMake(15, 1), 102, kWhole, destination1234, ack},
        {"present-value in service",
         objectIdMake(0, 3),
         85,
         kWhole,
         {0x44, 0x41, 0x48, 0x00, 0x00},
         error(0x28)},
        {"units to radians", objectIdMake(0, 7), 117, kWhole, {0x91, 0x67}, ack},
        {"large low-limit as double",
         objectIdMake(46, 1),
         59,
         kWhole,
         {0x55, 0x08, 0x40, 0x14, 0, 0, 0, 0, 0, 0},
         ack},
    };
    uint8_t invokeId = 0;
    for (const Case &c : cases) {
        e2e::Bytes request = e2e::confirmedHeader(0, 0x05, ++invokeId, kSvcWriteProperty);
        request = e2e::cat(request, e2e::ctxObjectId(0, c.objectId));
        request = e2e::cat(request, e2e::ctxUnsigned(1, c.property));
        if (c.index != kWhole) {
            request = e2e::cat(request, e2e::ctxUnsigned(2, c.index));
        }
        request = e2e::cat(e2e::cat(e2e::cat(request, e2e::openingTag(3)), c.value), e2e::closingTag(3));
        std::string answer;
        for (const auto &d : link.request(e2e::local(request))) {
            const e2e::Bytes apdu = e2e::apduOf(d.data);
            if (apdu.size() >= 3 && (apdu[0] == 0x20 || apdu[0] == 0x50)) {
                answer = e2e::hex(e2e::Bytes(apdu.begin() + 2, apdu.end()));
            }
        }
        EXPECT_EQ(answer, c.answer) << c.what;
    }
    EXPECT_EQ(nc.getToOffnormalPriority(), 5u);
    EXPECT_EQ(nc.getToFaultPriority(), 6u);
    EXPECT_EQ(nc.getToNormalPriority(), 7u);
    EXPECT_EQ(recipientDevices(nc), (std::vector<uint32_t>{1234}));
    EXPECT_EQ(object<AnalogInput>(kRoot, 0, 7).getUnits(), 103u);
    EXPECT_EQ(object<LargeAnalogValue>(kRoot, 46, 1).getLowLimit(), 5.0);
}

// ---- a write that cannot be kept ----

const uint32_t kNoSpace = errMake(kErrorClassResources, kErrorCodeNoSpaceToWriteProperty);

// The sets whose folders hold an object's state files, in the order a
// start loads them (a root object lives in every input's folder).
std::vector<ObjectSet *> setsOf(int32_t device) {
    std::vector<ObjectSet *> sets;
    if (device == kRoot) {
        for (const auto &[position, input] : inputMapping) {
            sets.push_back(input.get());
        }
    } else {
        sets.push_back(loadMapping.at(device).get());
    }
    return sets;
}

struct KeptSubject {
    const char *what;
    int32_t device;
    uint16_t type;
    uint32_t instance;
    uint32_t property;
    uint32_t index;
    // Two values each unlike the one before it, for two rounds.
    PropertyValue values[2];
    // The object's own increment is 0 (a CT without a rating), which no
    // file is trusted with.
    bool ownZeroIncrement = false;
};

const KeptSubject keptSubjects[] = {
    {"cov-increment of a root analog input", kRoot, 0, 3, 22, kWhole, {real(0.75f), real(0.5f)}},
    {"cov-increment of an analog input without one", kRoot, 0, 5, 22, kWhole, {real(0.75f), real(0.5f)}, true},
    {"out-of-service of a load's analog input", kLoad, 0, 30, 81, kWhole, {boolean(true), boolean(false)}},
    {"cov-increment of a large analog value", kRoot, 46, 1, 22, kWhole, {dbl(2.5), dbl(4)}},
    {"scale of a pulse converter", kRoot, 24, 1, 188, kWhole, {real(2), real(3)}},
    {"a priority of a notification class", kRoot, 15, 1, 86, 2, {scalar(kDtUnsigned, 7), scalar(kDtUnsigned, 9)}},
    {"out-of-service of a binary value", kLoad, 5, 1, 81, kWhole, {boolean(true), boolean(false)}},
    {"out-of-service of a multi-state value", kRoot, 19, 1, 81, kWhole, {boolean(true), boolean(false)}},
};

// What a client reads of the property, and what it reads once the object
// has loaded its state files as the next start does.
struct Seen {
    std::string now;
    std::string afterStart;
};

class KeptWrites : public Handlers {
  protected:
    BACnetObject &subject(const KeptSubject &s) {
        const ObjectMap &map = s.device == kRoot ? deviceObjectMap : loadMapping.at(s.device)->getObjectMap();
        BACnetObject *o = objectMapFindId(map, objectIdMake(s.type, s.instance));
        EXPECT_NE(o, nullptr) << s.what;
        return *o;
    }
    Seen seen(const KeptSubject &s) {
        const uint32_t id = objectIdMake(s.type, s.instance);
        Seen r;
        r.now = readShown(s.device, id, s.property, s.index);
        for (ObjectSet *set : setsOf(s.device)) {
            subject(s).loadConfig(set->stateDirectory());
        }
        r.afterStart = readShown(s.device, id, s.property, s.index);
        return r;
    }
    void saveAll(const KeptSubject &s) {
        for (ObjectSet *set : setsOf(s.device)) {
            ASSERT_EQ(set->saveObject(objectIdMake(s.type, s.instance)), 1) << s.what;
        }
    }
};

// A write is answered success only once the state files hold it: on a
// /config that is full, or read-only, the client hears
// no-space-to-write-property and the object keeps what its files hold, so
// that what the client was told and what the next start loads agree. Once
// there is room again the same write is kept.
TEST_F(KeptWrites, AWriteTheFlashCannotTakeIsRefusedAndUndone) {
    enum class Flash { Full, ReadOnly };
    for (const Flash flash : {Flash::Full, Flash::ReadOnly}) {
        for (const KeptSubject &s : keptSubjects) {
            SCOPED_TRACE(std::string(s.what) + (flash == Flash::Full ? ", full" : ", read-only"));
            if (s.ownZeroIncrement) {
                subject(s).setCovIncrement(0);
            }
            saveAll(s);
            const std::string before = readShown(s.device, objectIdMake(s.type, s.instance), s.property, s.index);
            if (flash == Flash::Full) {
                meter::host::storage_size("/config", meter::host::storage_used("/config"));
            } else {
                meter::host::storage_set("/config", meter::host::Storage::read_only);
            }
            const PropertyValue &value = s.values[flash == Flash::Full ? 0 : 1];
            EXPECT_EQ(write(s.device, objectIdMake(s.type, s.instance), s.property, s.index, value), kNoSpace);
            meter::host::storage_size("/config", 0);
            meter::host::storage_set("/config", meter::host::Storage::normal);
            const Seen refused = seen(s);
            EXPECT_EQ(refused.now, before);
            EXPECT_EQ(refused.afterStart, before);

            ASSERT_EQ(write(s.device, objectIdMake(s.type, s.instance), s.property, s.index, value), 0u);
            const Seen kept = seen(s);
            EXPECT_NE(kept.now, before);
            EXPECT_EQ(kept.afterStart, kept.now);
        }
    }
}

// A start that could not make the state folders (a full flash then) does
// not leave its whole run without them: a write makes its folder.
TEST_F(KeptWrites, AWriteMakesTheFolderAStartCouldNotMake) {
    for (const KeptSubject &s : {keptSubjects[0], keptSubjects[1]}) {
        SCOPED_TRACE(s.what);
        std::filesystem::remove_all(root.host("/config/talvik"));
        const std::string before = subject(s).stateSnapshot();
        ASSERT_EQ(write(s.device, objectIdMake(s.type, s.instance), s.property, s.index, s.values[0]), 0u);
        const std::string now = readShown(s.device, objectIdMake(s.type, s.instance), s.property, s.index);
        // What a power cut leaves of it, the new folders included, loaded
        // into the object as it was before the write.
        meter::host::power_cut();
        meter::host::fault_disarm();
        ASSERT_TRUE(subject(s).restoreState(before));
        EXPECT_EQ(seen(s).afterStart, now);
    }
}

// A meter whose voltage inputs are all switched off still has its pulse
// converters on the root device, whose state files live in the inputs'
// folders: a client's write to one, which no start would load, is refused
// and leaves the converter as it was.
TEST_F(DeviceTest, APulseConverterWithoutVoltageInputsRefusesAWrite) {
    MeterLayout layout;
    layout.pulseIds = {0};
    devtest::buildSets(layout);
    ASSERT_TRUE(inputMapping.empty());
    const uint32_t id = objectIdMake(24, 1);
    auto *pc = dynamic_cast<PulseConverter *>(objectMapFindId(deviceObjectMap, id));
    ASSERT_NE(pc, nullptr);
    const double scale = pc->getScale();
    PropertyValue v = real(static_cast<float>(scale * 2));
    EXPECT_EQ(appWriteProperty(kRoot, id, 188, kWhole, &v), kErrWriteAccessDenied);
    EXPECT_EQ(pc->getScale(), scale);
    EXPECT_EQ(filesIn("/config/talvik"), 0u);
}

// Random writes on a flash that is now and then full (by a margin that
// takes one folder's save but not the next), read-only, or fails one step
// of the save, each followed by a power cut: whatever the answer, what a
// client reads and what the next start loads from the files agree, and a
// refused write changed nothing.
TEST_F(KeptWrites, RandomWritesOnAFailingFlashAgreeWithTheFiles) {
    uint32_t seed = std::random_device{}();
    if (const char *given = std::getenv("KEPT_WRITE_SEED")) {
        seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    }
    std::printf("seed %u (KEPT_WRITE_SEED=%u repeats it)\n", seed, seed);
    SCOPED_TRACE("KEPT_WRITE_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (const KeptSubject &s : keptSubjects) {
        saveAll(s);
    }
    std::string history;
    for (int step = 0; step < 300; ++step) {
        const KeptSubject &s = keptSubjects[pick(static_cast<uint32_t>(std::size(keptSubjects)))];
        PropertyValue v = s.values[0];
        switch (s.property) {
            case 81: v = boolean(pick(2) == 0); break;
            case 86: v = scalar(kDtUnsigned, pick(256)); break;
            default: {
                const double x = 0.125 * (1 + pick(64));
                v = s.type == 46 ? dbl(x) : real(static_cast<float>(x));
            }
        }
        const uint32_t id = objectIdMake(s.type, s.instance);
        const std::string before = readShown(s.device, id, s.property, s.index);
        const uint32_t flash = pick(5);
        switch (flash) {
            case 0: meter::host::storage_size("/config", meter::host::storage_used("/config") + pick(400)); break;
            case 1: meter::host::storage_set("/config", meter::host::Storage::read_only); break;
            case 2: meter::host::fault_arm(pick(24), meter::host::Mode::once); break;
            default: break;
        }
        const uint32_t e = write(s.device, id, s.property, s.index, v);
        // The power goes right after the answer: what was answered is on
        // the disk, or it was not answered success.
        meter::host::power_cut();
        meter::host::fault_disarm();
        meter::host::storage_size("/config", 0);
        meter::host::storage_set("/config", meter::host::Storage::normal);
        history += " " + std::to_string(step) + ":" + s.what + "=" + shown(v) + "/flash " +
                   std::to_string(flash) + (e == 0 ? "" : "!");
        ASSERT_TRUE(e == 0 || e == kNoSpace) << e << history;
        const Seen after = seen(s);
        ASSERT_EQ(after.afterStart, after.now) << history;
        if (e != 0) {
            ASSERT_EQ(after.now, before) << history;
        }
    }
}

}  // namespace
