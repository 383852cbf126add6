#include "device/set_builder.h"

#include <cmath>
#include <limits>
#include <utility>

#include "bacnet/enums.h"
#include "device/config.h"

namespace {

constexpr double kFloatMin = std::numeric_limits<float>::min();
constexpr double kFloatMax = std::numeric_limits<float>::max();
constexpr double kDoubleMin = std::numeric_limits<double>::min();
constexpr double kDoubleMax = std::numeric_limits<double>::max();
constexpr double kTwoPi = 6.283185307179586;
constexpr uint32_t kUnitsRadians = 103;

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

// Limits and COV increment of the totals and energies by their place in
// the load's first table.
Range totalsRange(const BACnetObject &object) {
    const uint32_t instance = object.getInstance();
    if (object.getObjectType() == kObjLargeAnalogValue) {
        switch (instance) {
            case 2:
            case 3:
                return {kDoubleMin, kDoubleMax, 1};
            case 6:
            case 12:
            case 13:
                return {0, kFloatMax, 1};
            default:
                return {0, kDoubleMax, 1};
        }
    }
    switch (instance) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
            return {0, 10000, 1};
        case 6:
            return {kFloatMin, kFloatMax, 1};
        case 7:
            return {45, 65, 1};
        case 8:
        case 10:
        case 13:
            return {kFloatMin, kFloatMax, 5};
        case 9:
            return {0, 6000, 1};
        case 11:
            return {-1, 1, 0.1, 0.1, true};
        case 12:
            return {-1, 1, 0.1, 0.1};
        case 14:
            return {0, 100, 1, 10};
        case 15:
            return {0, kDoubleMax, 1};
        case 16:
            return {0, 100, 1};
        case 141:
        case 142:
            return {kFloatMin, kFloatMax, 1};
        default:  // 17, 140, 143..152
            return {0, kFloatMax, 1};
    }
}

// The phase angle's range and COV increment by its units: radians or
// degrees-phase, the two units a client may give it.
void configurePhaseAngle(BACnetObject &object, double min) {
    if (object.getUnits() == kUnitsRadians) {
        object.setCovIncrement(kTwoPi / 10);
        setRange(object, min * kTwoPi, kTwoPi);
    } else {
        object.setCovIncrement(static_cast<double>(57.29578f) * M_PI * 0.1);
        setRange(object, min * 360, 360);
    }
    object.setUnitsReadOnly(false);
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
        if (p < 6) {
            setRange(ai, 0, 100000);
            ai.setCovIncrement(1);
        } else if (p < 9) {
            configurePhaseAngle(ai, -1);
        } else if (p < 12) {
            setRange(ai, 0, 100);
            ai.setCovIncrement(1);
        } else {
            setRange(ai, 45, 65);
            ai.setCovIncrement(1);
        }
    }
    LargeAnalogValue &energy = input.totalEnergy();
    energy.setInstance(position == 0 ? 1 : 2);
    energy.setObjectName(prefix + "Total Energy Usage - FP64");
    energy.setCovIncrement(1);
    AnalogInput &energySingle = input.totalEnergySingle();
    energySingle.setInstance(position == 0 ? 14 : 34);
    energySingle.setObjectName(prefix + "Total Energy Usage");
    energySingle.setCovIncrement(1);
    MultiStateValue &service = input.serviceType();
    service.setInstance(position == 0 ? 1 : 2);
    service.setObjectName(prefix + "Service Type");
    size_t texts = 0;
    for (const char *text : kServiceTexts) {
        texts = service.addStateText(text, static_cast<uint8_t>(texts));
    }
    service.writePresentValue(static_cast<uint32_t>(input.getService()));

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
    for (uint32_t instance = 1; instance <= 7; ++instance) {
        AnalogInput *ai = load->analogInput(instance);
        ai->setObjectName(prefix + ai->getObjectName());
    }
    return load;
}

void setsAddCtGroup(Load &load, int group, const CtSettings &ct) {
    NotificationClass &nc = load.notificationClass();
    const uint32_t first = 30 * static_cast<uint32_t>(group);
    for (uint32_t p = 0; p <= 22; ++p) {
        numberCtObject(load, ct.channel, *load.analogInput(first + p));
    }
    BinaryValue &polarity = *load.polarity(group);
    numberCtObject(load, ct.channel, polarity);
    polarity.setPresentValue(ct.inverse ? 1 : 0);
    polarity.setDeviceInstance(static_cast<uint32_t>(load.getVdi()));

    for (uint32_t p = 0; p <= 22; ++p) {
        AnalogInput &ai = *load.analogInput(first + p);
        linkToClass(ai, nc);
        if (p == 0) {
            if (!ct.active || !ct.rating) {
                continue;
            }
            const double rating = *ct.rating;
            setRange(ai, 0, rating);
            AnalogInput &total = *load.analogInput(9);
            total.setMaxPresValue(total.getMaxPresValue() + rating);
            total.setMinPresValue(0);
            total.setCovIncrement((std::fabs(total.getMinPresValue()) + total.getMaxPresValue()) * 0.1);
        } else if (p == 5) {
            setRange(ai, 0, 100);
        } else if (p == 6 || p == 7) {
            setRange(ai, -1, 1);
        } else if (p == 20) {
            configurePhaseAngle(ai, 0);
            ai.setNotificationClass(1);
        } else if (p == 21 || p == 22) {
            ai.setNotificationClass(1);
            setRange(ai, 0, kFloatMax);
        } else if (p >= 11) {
            setRange(ai, 0, kFloatMax);
        } else {
            setRange(ai, kFloatMin, kFloatMax);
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
    converter.setScale(settings.scale);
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
    inputMapping.clear();
    pulseMapping.clear();
}
