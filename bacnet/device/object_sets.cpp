/*
 * Holds the sets a meter serves (loads by vdi, inputs by mapping position, pulse inputs by id) and
 * builds each set's objects in a fixed order from the name tables below, so the accessors find an
 * object by its position instead of searching. A Load is given a map of its own; an Input is given
 * the root device's map. The same maps feed the load-map source, the per-set save, load and clear
 * walks, and the test of which alarm settings an import claims. They also carry fault states
 * across a rebuild: keepFaultStates runs before the sets are destroyed and resumeFaultStates once
 * they are rebuilt.
 */
#include "device/object_sets.h"

#include "bacnet/enums.h"
#include "objects/object_threads.h"

#include <vector>

// Keyed by vdi; appFindLoad looks loads up by it, and every walk over loads goes in key order.
std::map<int32_t, std::unique_ptr<Load>> loadMapping;
std::map<uint32_t, std::unique_ptr<Input>> inputMapping;
std::map<int32_t, std::unique_ptr<PulseInput>> pulseMapping;
MappedLoads mappedLoads;

// Null when no load holds this vdi.
Load *appFindLoad(int32_t device) {
    auto it = loadMapping.find(device);
    return it == loadMapping.end() ? nullptr : it->second.get();
}

void appSetLoadObjectMaps() {
    // The lambda reads loadMapping on each call, not once here, so loads stored or destroyed later
    // are seen; the pointers it returns stay valid only while those loads live.
    setLoadObjectMapsSource([] {
        std::vector<const ObjectMap *> maps;
        for (const auto &[vdi, load] : loadMapping) {
            maps.push_back(&load->getObjectMap());
        }
        return maps;
    });
}

namespace {

struct Row {
    uint32_t instance;
    const char *name;
    uint32_t units;
};

// Engineering units.
constexpr uint32_t kAmperes = 3;
constexpr uint32_t kVolts = 5;
constexpr uint32_t kKva = 9;
constexpr uint32_t kKvar = 12;
constexpr uint32_t kDegreesPhase = 14;
constexpr uint32_t kPowerFactor = 15;
constexpr uint32_t kKwh = 19;
constexpr uint32_t kHertz = 27;
constexpr uint32_t kKw = 48;
constexpr uint32_t kNoUnits = 95;
constexpr uint32_t kPercent = 98;
constexpr uint32_t kKvah = 240;
constexpr uint32_t kKvarh = 243;

// These become positions 0..16 of a load in this order, so instance n sits at position n - 1,
// which Load::analogInput relies on.
const Row loadTotals[17] = {
    {1, "Line 1 Measured Line-Neutral Voltage (L1-N)", kVolts},
    {2, "Line 2 Measured Line-Neutral Voltage (L2-N)", kVolts},
    {3, "Line 3 Measured Line-Neutral Voltage (L3-N)", kVolts},
    {4, "Line 1 - Line 2 Measured Voltage (L1-L2)", kVolts},
    {5, "Line 2 - Line 3 Measured Voltage (L2-L3)", kVolts},
    {6, "Line 3 - Line 1 Measured Voltage (L3-L1)", kVolts},
    {7, "Frequency", kHertz},
    {8, "Total Real Power (kW)", kKw},
    {9, "Total Amperage (A)", kAmperes},
    {10, "Total Reactive Power (kvar)", kKvar},
    {11, "Total Apparent Power Factor (aPF)", kPowerFactor},
    {12, "Total Displacement Power Factor (dPF)", kPowerFactor},
    {13, "Total Apparent Power (kVA)", kKva},
    {14, "Total Harmonic Distortion (THD)", kPercent},
    {15, "Total Peak Demand (PD)", kKw},
    {16, "3-phase Current Unbalance", kPercent},
    {17, "Total Present Demand", kKw},
};

// Positions 18..30, built as LargeAnalogValue objects; their instances 1..13 overlap the totals'
// only across object types.
const Row loadEnergies[13] = {
    {1, "Total Kilowatt Hours (kWh) - FP64", kKwh},
    {2, "Total Kilovolt Ampere Hours (kVAh) - FP64", kKvah},
    {3, "Total Kilovolt Ampere Reactive Hours (kvarh)  - FP64", kKvarh},
    {4, "Total Export Kilowatt Hours (kWh-)  - FP64", kKwh},
    {5, "Total Import Kilowatt Hours (kWh+)  - FP64", kKwh},
    {6, "Total Export Kilovolt Ampere Hours (kVAh-)  - FP64", kKvah},
    {7, "Total Import Kilovolt Ampere Hours (kVAh+)  - FP64", kKvah},
    {8, "Total Reactive Energy Accumulated in Quadrant 3 (kvarh_Q3)  - FP64", kKvarh},
    {9, "Total Reactive Energy Accumulated in Quadrant 4 (kvarh_Q4)  - FP64", kKvarh},
    {10, "Total Reactive Energy Accumulated in Quadrant 2 (kvarh_Q2)  - FP64", kKvarh},
    {11, "Total Reactive Energy Accumulated in Quadrant 1 (kvarh_Q1)  - FP64", kKvarh},
    {12, "Total Reactive Energy Delivered (kvarh+)  - FP64", kKvarh},
    {13, "Total Reactive Energy Received (kvarh-)  - FP64", kKvarh},
};

// Positions 31..43; Load::analogInput maps instance 140 + k to position 31 + k, so these instances
// must stay consecutive.
const Row loadEnergiesSingle[13] = {
    {140, "Total Kilowatt Hours (kWh)", kKwh},
    {141, "Total Kilovolt Ampere Hours (kVAh)", kKvah},
    {142, "Total Kilovolt Ampere Reactive Hours (kvarh)", kKvarh},
    {143, "Total Export Kilowatt Hours (kWh-)", kKwh},
    {144, "Total Import Kilowatt Hours (kWh+)", kKwh},
    {145, "Total Export Kilovolt Ampere Hours (kVAh-)", kKvah},
    {146, "Total Import Kilovolt Ampere Hours (kVAh+)", kKvah},
    {147, "Total Reactive Energy Accumulated in Quadrant 3 (kvarh_Q3)", kKvarh},
    {148, "Total Reactive Energy Accumulated in Quadrant 4 (kvarh_Q4)", kKvarh},
    {149, "Total Reactive Energy Accumulated in Quadrant 2 (kvarh_Q2)", kKvarh},
    {150, "Total Reactive Energy Accumulated in Quadrant 1 (kvarh_Q1)", kKvarh},
    {151, "Total Reactive Energy Delivered (kvarh+)", kKvarh},
    {152, "Total Reactive Energy Received (kvarh-)", kKvarh},
};

// One CT group's analog inputs by position; group 1 names two of them
// differently. "{id}" becomes the CT number at import.
struct GroupRow {
    const char *name;
    const char *firstGroupName;  // null: the same in every group
    uint32_t units;
};

// Row p becomes instance 30 * g + p of group g, e.g. row 5 of group 2 is instance 65; with 23
// rows, instance % 30 stays at most 22, which Load::analogInput tests.
const GroupRow groupRows[23] = {
    {"CT# {id} Amperage (A)", nullptr, kAmperes},
    {"CT# {id} Demand ", nullptr, kKw},
    {"CT# {id} Real Power (kW)", nullptr, kKw},
    {"CT# {id} Apparent Power (kVA)", nullptr, kKva},
    {"CT# {id} Reactive Power (kvar)", nullptr, kKvar},
    {"CT# {id} Harmonic Distortion", "CT# {id} Harmonic Distortion (HD)", kPercent},
    {"CT# {id} Apparent Power Factor (aPF)", nullptr, kPowerFactor},
    {"CT# {id} Displacement Power Factor (dPF)", nullptr, kPowerFactor},
    {"CT# {id} Watt Hours (kWh)", "CT# {id} Kilowatt Hours (kWh)", kKwh},
    {"CT# {id} Kilovolt Ampere Reactive Hours (kvarh)", nullptr, kKvarh},
    {"CT# {id} Kilovolt Ampere Hours (kVAh)", nullptr, kKvah},
    {"CT# {id} Export Kilowatt Hours (kWh-)", nullptr, kKwh},
    {"CT# {id} Import Kilowatt Hours (kWh+)", nullptr, kKwh},
    {"CT# {id} Export Kilovolt Ampere Hours (kVAh-)", nullptr, kKvah},
    {"CT# {id} Import Kilovolt Ampere Hours (kVAh+)", nullptr, kKvah},
    {"CT# {id} Reactive Energy Accumulated in Quadrant 3 (kvarh_Q3)", nullptr, kKvarh},
    {"CT# {id} Reactive Energy Accumulated in Quadrant 4 (kvarh_Q4)", nullptr, kKvarh},
    {"CT# {id} Reactive Energy Accumulated in Quadrant 2 (kvarh_Q2)", nullptr, kKvarh},
    {"CT# {id} Reactive Energy Accumulated in Quadrant 1 (kvarh_Q1)", nullptr, kKvarh},
    {"CT# {id} Peak Demand", nullptr, kKw},
    {"CT# {id} Phase Angle", nullptr, kDegreesPhase},
    {"CT# {id} Reactive Energy Delivered (kvarh+)", nullptr, kKvarh},
    {"CT# {id} Reactive Energy Received (kvarh-)", nullptr, kKvarh},
};

// Positions 0..12 of an input; Input::analogInput takes any position under 13 to be an
// AnalogInput.
const Row inputAnalogInputs[13] = {
    {1, "Line 1 Measured Line-Neutral Voltage", kVolts},
    {2, "Line 2 Measured Line-Neutral Voltage", kVolts},
    {3, "Line 3 Measured Line-Neutral Voltage", kVolts},
    {4, "Line 1 - Line 2 Measured Voltage", kVolts},
    {5, "Line 2 - Line 3 Measured Voltage", kVolts},
    {6, "Line 3 - Line 1 Measured Voltage", kVolts},
    {7, "Line 1 Phase Angle", kDegreesPhase},
    {8, "Line 2 Phase Angle", kDegreesPhase},
    {9, "Line 3 Phase Angle", kDegreesPhase},
    {10, "Line 1 Harmonic Distortion", kPercent},
    {11, "Line 2 Harmonic Distortion", kPercent},
    {12, "Line 3 Harmonic Distortion", kPercent},
    {13, "Frequency", kHertz},
};

// Positions in a Load's table.
constexpr size_t kNotificationClassPosition = 17;
// These must match the emplace order in Load::Load: 17 totals, the class, 13 energies, then 13
// single energies.
constexpr size_t kFirstEnergyPosition = 18;
constexpr size_t kFirstSingleEnergyPosition = 31;

// Positions in an Input's table.
constexpr size_t kInputTotalEnergy = 13;
// These must match Input::Input: 13 analog inputs, then these four in this order.
constexpr size_t kInputTotalEnergySingle = 14;
constexpr size_t kInputServiceType = 15;
constexpr size_t kInputNotificationClass = 16;

// stateDirectory appends the set's id to these.
constexpr const char *kLoadsDirectory = "/config/talvik/loads/";
constexpr const char *kInputsDirectory = "/config/talvik/inputs/";

}  // namespace

// ---- ObjectSet ----

std::string ObjectSet::stateDirectory() const {
    // e.g. a load with id 7 keeps its state under "/config/talvik/loads/7"; no separator follows
    // the id.
    return directory_ + std::to_string(static_cast<uint32_t>(id_));
}

// Returns 1 whatever each saveConfig reports; only saveObject reports a failed save.
int ObjectSet::saveObjects() {
    const std::string directory = stateDirectory();
    for (const auto &[id, object] : map_) {
        object->saveConfig(directory);
    }
    return 1;
}

// 0 when the map has no such object, 1 when it saved, -1 when its save failed.
int ObjectSet::saveObject(uint32_t objectId) {
    BACnetObject *object = objectMapFindId(map_, objectId);
    if (object == nullptr) {
        return 0;
    }
    return object->saveConfig(stateDirectory()) ? 1 : -1;
}

// Reports 1 whatever each loadConfig does.
int ObjectSet::loadObjects() {
    const std::string directory = stateDirectory();
    for (const auto &[id, object] : map_) {
        object->loadConfig(directory);
    }
    return 1;
}

void ObjectSet::clearCovSubscriptions() {
    for (const auto &[id, object] : map_) {
        object->clearCovSubscriptions();
    }
}

void ObjectSet::clearAlarmEntries() {
    for (const auto &[id, object] : map_) {
        object->clearAlarmEntries();
    }
}

// ---- Load ----

Load::Load() : ObjectSet(kLoadsDirectory, objectMap_) {
    // The accessors index objects_ by this emplace order, so moving or adding an emplace shifts
    // every position they use. The 44 objects before the groups and the 24 of each group are what
    // kTotalObjectCount and kGroupObjectCount must equal for the group and polarity positions to
    // land right.
    for (const Row &r : loadTotals) {
        objects_.emplace<AnalogInput>(r.instance, r.name, r.units);
    }
    objects_.emplace<NotificationClass>(1, "Event Notification Class", 1);
    for (const Row &r : loadEnergies) {
        objects_.emplace<LargeAnalogValue>(r.instance, r.name, r.units);
    }
    for (const Row &r : loadEnergiesSingle) {
        objects_.emplace<AnalogInput>(r.instance, r.name, r.units);
    }
    // Each group adds 23 analog inputs and then its polarity BinaryValue, so the polarity is the
    // last of the group's 24 positions.
    for (uint32_t g = 1; g <= 3; ++g) {
        for (uint32_t p = 0; p < 23; ++p) {
            const GroupRow &r = groupRows[p];
            // Only group 1 takes the alternative names, which rows 5 and 8 carry.
            const char *name = g == 1 && r.firstGroupName != nullptr ? r.firstGroupName : r.name;
            objects_.emplace<AnalogInput>(30 * g + p, name, r.units);
        }
        // BinaryValue instance g; it shares instance numbers with analog inputs only across object
        // types.
        objects_.emplace<BinaryValue>(g, "CT# {id} Polarity Correction", "off", "on");
    }
}

Load::~Load() = default;

AnalogInput *Load::analogInput(uint32_t instance) const {
    size_t position;
    // Three instance ranges; anything else, such as 18..29, 53..59 or 120, gives null.
    if (instance >= 1 && instance <= 17) {
        position = instance - 1;
    } else if (instance >= 140 && instance <= 152) {
        position = kFirstSingleEnergyPosition + (instance - 140);
    } else if (instance >= 30 && instance < 120 && instance % 30 <= 22) {
        // e.g. instance 65: group 65 / 30 = 2, row 65 % 30 = 5, position 44 + 24 + 5 = 73 with the
        // counts the constructor lays out.
        position = kTotalObjectCount + (instance / 30 - 1) * kGroupObjectCount + instance % 30;
    } else {
        return nullptr;
    }
    return static_cast<AnalogInput *>(objects_.at(position));
}

LargeAnalogValue *Load::largeAnalogValue(uint32_t instance) const {
    // Only the 13 energies are LargeAnalogValues; any other instance gives null.
    if (instance < 1 || instance > 13) {
        return nullptr;
    }
    return static_cast<LargeAnalogValue *>(objects_.at(kFirstEnergyPosition + instance - 1));
}

BinaryValue *Load::polarity(int group) const {
    if (group < 1 || group > 3) {
        return nullptr;
    }
    // The group's last position, e.g. group 1 gives 44 + 24 - 1 = 67.
    return static_cast<BinaryValue *>(objects_.at(kTotalObjectCount + group * kGroupObjectCount - 1));
}

NotificationClass &Load::notificationClass() const {
    return *static_cast<NotificationClass *>(objects_.at(kNotificationClassPosition));
}

// ---- Input ----

Input::Input() : ObjectSet(kInputsDirectory, deviceObjectMap) {
    // The set is given the root device's map rather than a map of its own.
    for (const Row &r : inputAnalogInputs) {
        objects_.emplace<AnalogInput>(r.instance, r.name, r.units);
    }
    // These three start at kNoInstance; they get their instances when the set is built.
    objects_.emplace<LargeAnalogValue>(kNoInstance, "Total Energy Usage (kWh) - FP64", kKwh);
    objects_.emplace<AnalogInput>(kNoInstance, "Total Energy Usage (kWh)", kKwh);
    objects_.emplace<MultiStateValue>(kNoInstance, "Service Type", 0);
    objects_.emplace<NotificationClass>(1, "Event Notification Class", 1);
}

Input::~Input() = default;

AnalogInput *Input::analogInput(size_t position) const {
    // Position 13 is the LargeAnalogValue and 15 and 16 are other types, so only 0..12 and 14 are
    // cast; the rest give null.
    if (position < 13 || position == kInputTotalEnergySingle) {
        return static_cast<AnalogInput *>(objects_.at(position));
    }
    return nullptr;
}

LargeAnalogValue &Input::totalEnergy() const {
    return *static_cast<LargeAnalogValue *>(objects_.at(kInputTotalEnergy));
}

AnalogInput &Input::totalEnergySingle() const {
    return *static_cast<AnalogInput *>(objects_.at(kInputTotalEnergySingle));
}

std::vector<BACnetObject *> Input::measuredObjects() const {
    std::vector<BACnetObject *> objects;
    // 15 objects: the 13 measurements, then both energy totals.
    for (size_t p = 0; p < 13; ++p) {
        objects.push_back(analogInput(p));
    }
    objects.push_back(&totalEnergy());
    objects.push_back(&totalEnergySingle());
    return objects;
}

MultiStateValue &Input::serviceType() const {
    return *static_cast<MultiStateValue *>(objects_.at(kInputServiceType));
}

NotificationClass &Input::notificationClass() const {
    return *static_cast<NotificationClass *>(objects_.at(kInputNotificationClass));
}

// ---- PulseInput ----

// The import gives the converter its instance and name before it is
// registered anywhere.
PulseInput::PulseInput() : converter_(kNoInstance, "Pulse Input", kNoUnits) {}

PulseInput::~PulseInput() = default;

// ---- alarm settings ----

std::vector<BACnetObject *> Load::alarmObjects() const {
    // 13 entries: one LargeAnalogValue, six load-wide analog inputs and two analog inputs from
    // each of the three CT groups.
    std::vector<BACnetObject *> out{largeAnalogValue(kLoadKwh)};
    for (uint32_t instance : {kLoadSingleEnergy + kLoadKwh, uint32_t{kLoadAmperage}, uint32_t{kLoadPeakDemand},
                              uint32_t{kLoadApparentPowerFactor}, uint32_t{kLoadCurrentUnbalance},
                              uint32_t{kLoadRealPower}}) {
        out.push_back(analogInput(instance));
    }
    for (uint32_t group = 1; group <= 3; ++group) {
        out.push_back(analogInput(30 * group + kCtRealPower));
        out.push_back(analogInput(30 * group + kCtAmperage));
    }
    return out;
}

std::vector<BACnetObject *> Input::alarmObjects() const {
    // 8 entries: both energy totals and the six voltages; takesAlarms compares addresses against
    // these lists.
    std::vector<BACnetObject *> out{&totalEnergy(), &totalEnergySingle()};
    // The line-to-neutral and the line-to-line voltages.
    for (size_t position = 0; position < 6; ++position) {
        out.push_back(analogInput(position));
    }
    return out;
}

std::atomic<AlarmImport> alarmImport{AlarmImport::None};

namespace {

// The nine properties an alarm import can claim.
bool isAlarmSetting(uint32_t property) {
    switch (property) {
        case kPropHighLimit:
        case kPropLowLimit:
        case kPropDeadband:
        case kPropLimitEnable:
        case kPropTimeDelay:
        case kPropTimeDelayNormal:
        case kPropEventEnable:
        case kPropEventDetectionEnable:
        case kPropEventAlgorithmInhibit:
            return true;
        default:
            return false;
    }
}

// Matches by address and rebuilds the candidate lists on every call. With a load, only that load's
// alarm objects count; a null load means the object is searched among the alarm objects of every
// input.
bool takesAlarms(const Load *load, const BACnetObject &object) {
    const auto among = [&](const std::vector<BACnetObject *> &objects) {
        for (const BACnetObject *o : objects) {
            if (o == &object) {
                return true;
            }
        }
        return false;
    };
    if (load != nullptr) {
        return among(load->alarmObjects());
    }
    for (const auto &[position, input] : inputMapping) {
        if (among(input->alarmObjects())) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool alarmSettingTaken(const Load *load, const BACnetObject &object, uint32_t property) {
    // Read once, so the checks below all see the same value.
    const AlarmImport import = alarmImport.load();
    if (import == AlarmImport::None || !isAlarmSetting(property) || !takesAlarms(load, object)) {
        return false;
    }
    // Once past the filters, Asked claims every alarm setting; any other import claims them only
    // for an object that already has alarm entries, except limit-enable, which it claims either
    // way.
    return import == AlarmImport::Asked || !object.alarmEntries.empty() || property == kPropLimitEnable;
}

// Flags only the alarm objects of loads and inputs; every other object keeps its flag.
void markAlarmSettingsUnknown() {
    for (const auto &[vdi, load] : loadMapping) {
        for (BACnetObject *o : load->alarmObjects()) {
            o->setAlarmSettingsUnknown(true);
        }
    }
    for (const auto &[position, input] : inputMapping) {
        for (BACnetObject *o : input->alarmObjects()) {
            o->setAlarmSettingsUnknown(true);
        }
    }
}

namespace {

// The faults kept across a rebuild, by device and object identifier. Only
// the start-up and the clean-up touch it, while the event thread is stopped.
std::map<std::pair<uint32_t, uint32_t>, FaultRecord> keptFaults;

// Visits the root device's map, then each load's map in vdi order, skipping null entries.
template <typename F> void eachServedObject(F &&f) {
    const auto walk = [&f](const ObjectMap &map) {
        for (const auto &[id, object] : map) {
            if (object != nullptr) {
                f(*object);
            }
        }
    };
    walk(deviceObjectMap);
    for (const auto &[vdi, load] : loadMapping) {
        walk(load->getObjectMap());
    }
}

}  // namespace

// A start that ended before its objects resumed their faults leaves the
// kept ones in place: the objects it built never reported them.
void keepFaultStates() {
    // Only objects in fault are kept; a later record under the same device and identifier replaces
    // the earlier one, and nothing here empties the map.
    eachServedObject([](BACnetObject &object) {
        if (object.getEventState() == kEventStateFault) {
            keptFaults[{object.getDeviceInstance(), object.getObjectIdentifier()}] = object.faultRecord();
        }
    });
}

void resumeFaultStates() {
    eachServedObject([](BACnetObject &object) {
        // Matching by device instance and object identifier lets a rebuilt object take up the
        // fault of the object it replaces.
        const auto it = keptFaults.find({object.getDeviceInstance(), object.getObjectIdentifier()});
        if (it != keptFaults.end()) {
            object.resumeFault(it->second);
        }
    });
    // Records that matched no object in the rebuilt sets are dropped here.
    keptFaults.clear();
}
