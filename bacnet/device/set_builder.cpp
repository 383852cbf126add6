#include "device/set_builder.h"

#include <cmath>
#include <limits>
#include <utility>

#include "bacnet/enums.h"
#include "device/config.h"

namespace {

constexpr double kFloatMax = std::numeric_limits<float>::max();
constexpr double kDoubleMax = std::numeric_limits<double>::max();
constexpr uint32_t kUnitsRadians = 103;
// TQR's values travel as single precision: its pi is a little above the
// double's.
constexpr double kPiSingle = static_cast<double>(static_cast<float>(M_PI));
constexpr double kTwoPi = 6.283185307179586;

// Each range holds every value the object can show: powers, net energies
// and demands are negative while a load exports, apparent power and the
// directional and quadrant energies never are. The meter takes a
// fundamental from 40 to 70 Hz; a distortion relative to a small
// fundamental goes past 100 %; three currents deviate from their mean by
// up to twice that mean.
constexpr double kFrequencyMin = 40;
constexpr double kFrequencyMax = 70;
constexpr double kVoltageMax = 10000;
constexpr double kUnbalanceMax = 200;
// A load's total current before each active CT raises it by its rating.
constexpr double kLoadAmperageBase = 6000;

// The notification class whose recipients and priorities the object's
// events use.
void linkToClass(BACnetObject &object, NotificationClass &nc) {
    if (auto *measured = dynamic_cast<MeasuredValue *>(&object)) {
        measured->setNotificationClassLink(&nc);
    } else if (auto *converter = dynamic_cast<PulseConverter *>(&object)) {
        converter->setNotificationClassLink(&nc);
    }
}

void setRange(BACnetObject &object, double min, double max) {
    object.setMinPresValue(min);
    object.setMaxPresValue(max);
}

// ---- loads ----

struct Range {
    double min, max, cov;
    double deadband = 0.0;
    bool absolute = false;
};

// Limits and COV increment of a load's totals and energies.
Range totalsRange(const BACnetObject &object) {
    const uint32_t instance = object.getInstance();
    if (object.getObjectType() == kObjLargeAnalogValue) {
        switch (instance) {
            case kLoadKwh:
            case kLoadKvarh:
                return {-kDoubleMax, kDoubleMax, 1};
            case kLoadExportKvah:
            case kLoadKvarhDelivered:
            case kLoadKvarhReceived:
                return {0, kFloatMax, 1};
            default:
                return {0, kDoubleMax, 1};
        }
    }
    switch (instance) {
        case kLoadVoltageL1N:
        case kLoadVoltageL2N:
        case kLoadVoltageL3N:
        case kLoadVoltageL1L2:
        case kLoadVoltageL2L3:
        case kLoadVoltageL3L1:
            return {0, kVoltageMax, 1};
        case kLoadFrequency:
            return {kFrequencyMin, kFrequencyMax, 1};
        case kLoadRealPower:
        case kLoadReactivePower:
            return {-kFloatMax, kFloatMax, 5};
        case kLoadApparentPower:
            return {0, kFloatMax, 5};
        case kLoadAmperage:
            return {0, kLoadAmperageBase, 1};
        case kLoadApparentPowerFactor:
            return {-1, 1, 0.1, 0.1, true};
        case kLoadDisplacementPowerFactor:
            return {-1, 1, 0.1, 0.1};
        case kLoadHarmonicDistortion:
            return {0, kFloatMax, 1, 10};
        case kLoadPeakDemand:
            return {0, kDoubleMax, 1};
        case kLoadCurrentUnbalance:
            return {0, kUnbalanceMax, 1};
        case kLoadPresentDemand:
        case kLoadSingleEnergy + kLoadKwh:
        case kLoadSingleEnergy + kLoadKvarh:
            return {-kFloatMax, kFloatMax, 1};
        default:  // the other single-precision energies
            return {0, kFloatMax, 1};
    }
}

// The phase angle's range and COV increment by its units: radians or
// degrees-phase, the two units a client may give it. The meter gives
// angles from -180 to 180 degrees.
void configurePhaseAngle(BACnetObject &object) {
    if (object.getUnits() == kUnitsRadians) {
        object.setCovIncrement(kTwoPi / 10);
        setRange(object, -kPiSingle, kPiSingle);
    } else {
        object.setCovIncrement(static_cast<double>(57.29578f) * M_PI * 0.1);
        setRange(object, -180, 180);
    }
    object.setUnitsReadOnly(false);
}

// The range of a CT group's analog input other than its current and phase
// angle, which depend on the CT and the units.
std::pair<double, double> ctRange(uint32_t position) {
    switch (position) {
        case kCtHarmonicDistortion:
            return {0, kFloatMax};
        case kCtApparentPowerFactor:
        case kCtDisplacementPowerFactor:
            return {-1, 1};
        case kCtDemand:
        case kCtRealPower:
        case kCtReactivePower:
        case kCtKwh:
        case kCtKvarh:
            return {-kFloatMax, kFloatMax};
        default:  // apparent power and the energies that only grow
            return {0, kFloatMax};
    }
}

// One object of a CT group on a sample channel: on a CT channel it gets the
// CT number in place of the "{id}" of its name, the load's vdi and a place
// in the load's map, active or not; on any other it stays unseen.
void numberCtObject(Load &load, uint32_t channel, BACnetObject &object) {
    if (channel < setsFirstCtChannel || channel > setsLastCtChannel) {
        return;
    }
    object.setCtNumber(static_cast<int16_t>(channel - 5));
    std::string name = object.getObjectName();
    if (name.size() >= 8) {
        name.replace(4, 4, std::to_string(channel - 5));
        object.setObjectName(name);
    }
    object.setDeviceInstance(static_cast<uint32_t>(load.getVdi()));
    objectMapAdd(load.getObjectMap(), &object);
}

// ---- voltage inputs ----

// Positions of an input's analog inputs: six voltages, three phase angles,
// three distortions, the frequency.
constexpr size_t kInputFirstPhaseAngle = 6;
constexpr size_t kInputFirstDistortion = 9;
constexpr size_t kInputFrequency = 12;

const char *const kInputNames[13] = {
    "Line 1 Measured Line-Neutral Voltage (L1-N)",
    "Line 2 Measured Line-Neutral Voltage (L2-N)",
    "Line 3 Measured Line-Neutral Voltage (L3-N)",
    "Line 1 - Line 2 Measured Voltage (L1-L2)",
    "Line 2 - Line 3 Measured Voltage (L2-L3)",
    "Line 3 - Line 1 Measured Voltage (L3-L1)",
    "Line 1 Phase Angle",
    "Line 2 Phase Angle",
    "Line 3 Phase Angle",
    "Line 1 Harmonic Distortion",
    "Line 2 Harmonic Distortion",
    "Line 3 Harmonic Distortion",
    "Frequency",
};

const char *const kServiceTexts[] = {
    "", "4-Wire wye", "3-Wire delta", "Reserved", "3-Wire single phase (split-phase)", "2-Wire single phase"};

// The class the root device shows: the first input's, else (a second input
// alone) the new input's own.
NotificationClass &rootClassFor(Input &input) {
    auto first = inputMapping.find(0);
    return first != inputMapping.end() ? first->second->notificationClass() : input.notificationClass();
}

// Names, instances, ranges, links and registration of the objects of the
// input at position 0 or 1.
void configureInput(Input &input, uint32_t position) {
    const std::string prefix = position == 0 ? "Vin1 " : "Vin2 ";
    const uint32_t offset = position == 0 ? 0 : 20;
    const uint32_t base = communicationConfig.getBaseInstance();
    for (size_t p = 0; p < 13; ++p) {
        AnalogInput &ai = *input.analogInput(p);
        ai.setObjectName(prefix + kInputNames[p]);
        ai.setInstance(static_cast<uint32_t>(p + 1 + offset));
        if (p < kInputFirstPhaseAngle) {
            setRange(ai, 0, 10 * kVoltageMax);
            ai.setCovIncrement(1);
        } else if (p < kInputFirstDistortion) {
            configurePhaseAngle(ai);
        } else if (p < kInputFrequency) {
            setRange(ai, 0, kFloatMax);
            ai.setCovIncrement(1);
        } else {
            setRange(ai, kFrequencyMin, kFrequencyMax);
            ai.setCovIncrement(1);
        }
    }
    // The net energy of the loads it feeds: negative while they export.
    LargeAnalogValue &energy = input.totalEnergy();
    energy.setInstance(position == 0 ? 1 : 2);
    energy.setObjectName(prefix + "Total Energy Usage - FP64");
    energy.setCovIncrement(1);
    setRange(energy, -kDoubleMax, kDoubleMax);
    AnalogInput &energySingle = input.totalEnergySingle();
    energySingle.setInstance(position == 0 ? 14 : 34);
    energySingle.setObjectName(prefix + "Total Energy Usage");
    energySingle.setCovIncrement(1);
    setRange(energySingle, -kFloatMax, kFloatMax);
    MultiStateValue &service = input.serviceType();
    service.setInstance(position == 0 ? 1 : 2);
    service.setObjectName(prefix + "Service Type");
    size_t texts = 0;
    for (const char *text : kServiceTexts) {
        texts = service.addStateText(text, static_cast<uint8_t>(texts));
    }
    service.setConfiguredValue(static_cast<uint32_t>(input.getService()));
    // The measured values are live only once the live data gave them.
    for (BACnetObject *measured : input.measuredObjects()) {
        measured->setAwaitingValue(true);
    }

    // One class for the whole root device: a second input's own class would
    // be one that no client can see, read or write, and that is never saved.
    NotificationClass &own = input.notificationClass();
    NotificationClass &rootClass = rootClassFor(input);
    for (size_t p = 0; p < Input::kObjectCount; ++p) {
        BACnetObject &object = *input.object(p);
        if (&object == &own) {
            continue;
        }
        object.setDeviceInstance(base);
        linkToClass(object, rootClass);
        objectMapAdd(deviceObjectMap, &object);
    }
    if (&rootClass == &own) {
        objectMapAdd(deviceObjectMap, &own);
    }
}

}  // namespace

std::unique_ptr<Load> setsMakeLoad(const LoadSettings &settings) {
    auto load = std::make_unique<Load>();
    load->setId(settings.id);
    load->setVdi(settings.vdi);
    load->setName(settings.name);
    load->setActive(true);
    load->setInput(settings.input);

    NotificationClass &nc = load->notificationClass();
    objectMapAdd(load->getObjectMap(), &nc);
    const uint32_t vdi = static_cast<uint32_t>(settings.vdi);
    for (size_t p = 0; p < Load::kTotalObjectCount; ++p) {
        BACnetObject &object = *load->object(p);
        object.setDeviceInstance(vdi);
        if (&object != &nc) {
            const Range r = totalsRange(object);
            setRange(object, r.min, r.max);
            object.setCovIncrement(r.cov);
            if (r.deadband != 0.0) {
                object.setDeadband(r.deadband);
            }
            if (r.absolute) {
                object.setUseAbsoluteValue(true);
            }
            linkToClass(object, nc);
        }
        objectMapAdd(load->getObjectMap(), &object);
    }
    const std::string prefix = settings.input == 0 ? "Vin1 " : "Vin2 ";
    for (uint32_t instance = kLoadVoltageL1N; instance <= kLoadFrequency; ++instance) {
        AnalogInput *ai = load->analogInput(instance);
        ai->setObjectName(prefix + ai->getObjectName());
    }
    return load;
}

void setsAddCtGroup(Load &load, int group, const CtSettings &ct) {
    NotificationClass &nc = load.notificationClass();
    const uint32_t first = 30 * static_cast<uint32_t>(group);
    for (uint32_t p = kCtAmperage; p <= kCtKvarhReceived; ++p) {
        numberCtObject(load, ct.channel, *load.analogInput(first + p));
    }
    BinaryValue &polarity = *load.polarity(group);
    numberCtObject(load, ct.channel, polarity);
    polarity.setConfiguredValue(ct.inverse ? 1 : 0);
    polarity.setDeviceInstance(static_cast<uint32_t>(load.getVdi()));

    for (uint32_t p = kCtAmperage; p <= kCtKvarhReceived; ++p) {
        AnalogInput &ai = *load.analogInput(first + p);
        linkToClass(ai, nc);
        if (p == kCtAmperage) {
            if (!ct.active || !ct.rating) {
                continue;
            }
            const double rating = *ct.rating;
            setRange(ai, 0, rating);
            AnalogInput &total = *load.analogInput(kLoadAmperage);
            total.setMaxPresValue(total.getMaxPresValue() + rating);
            total.setMinPresValue(0);
            total.setCovIncrement((std::fabs(total.getMinPresValue()) + total.getMaxPresValue()) * 0.1);
        } else if (p == kCtPhaseAngle) {
            configurePhaseAngle(ai);
            ai.setNotificationClass(1);
        } else {
            const auto [min, max] = ctRange(p);
            setRange(ai, min, max);
            if (p == kCtKvarhDelivered || p == kCtKvarhReceived) {
                ai.setNotificationClass(1);
            }
        }
    }
}

Load *setsStoreLoad(std::unique_ptr<Load> load) {
    const auto [it, stored] = loadMapping.emplace(load->getVdi(), std::move(load));
    return stored ? it->second.get() : nullptr;
}

Input *setsStoreInput(uint32_t position, const InputSettings &settings) {
    if (inputMapping.count(position) != 0) {
        return nullptr;
    }
    auto input = std::make_unique<Input>();
    input->setId(settings.id);
    input->setActive(true);
    input->setVoltage(settings.voltage);
    input->setService(settings.service);
    input->setLine1Active(settings.lineActive[0]);
    input->setLine2Active(settings.lineActive[1]);
    input->setLine3Active(settings.lineActive[2]);
    if (position <= 1) {
        configureInput(*input, position);
    }
    return inputMapping.emplace(position, std::move(input)).first->second.get();
}

PulseInput *setsStorePulseInput(const PulseSettings &settings) {
    const uint8_t id = static_cast<uint8_t>(settings.id);
    if (pulseMapping.count(id) != 0) {
        return nullptr;
    }
    auto pulse = std::make_unique<PulseInput>();
    pulse->setId(id);
    pulse->setOut(settings.out);
    pulse->setActive(settings.active);
    pulse->setType(settings.type);
    pulse->setPulseWidth(settings.pulseWidth);
    PulseConverter &converter = pulse->converter();
    converter.setInstance(static_cast<uint32_t>(settings.id) + 1);
    converter.setObjectName("Pulse Input #" + std::to_string(static_cast<int64_t>(settings.id) + 1));
    converter.setDeviceInstance(communicationConfig.getBaseInstance());
    converter.setUnits(settings.units);
    converter.setConfiguredScale(settings.scale);
    // Its count is a live value only once the live data gave one.
    converter.setAwaitingValue(true);
    if (!inputMapping.empty()) {
        linkToClass(converter, inputMapping.begin()->second->notificationClass());
    }
    objectMapAdd(deviceObjectMap, &converter);
    return pulseMapping.emplace(id, std::move(pulse)).first->second.get();
}

void setsDestroyAll() {
    deviceObjectMap.clear();
    for (auto &[vdi, load] : loadMapping) {
        load->getObjectMap().clear();
    }
    loadMapping.clear();
    mappedLoads = {};
    alarmImport = AlarmImport::None;
    inputMapping.clear();
    pulseMapping.clear();
}
