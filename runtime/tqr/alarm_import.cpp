/*
 * Reads the alarm list TQR returns, turns each alarm into limits and event settings on the BACnet
 * objects of the configured loads and voltage inputs, and sends the list back. tqrParseAlarms
 * first disables every limit an alarm can set. For each element it then reads the nine keys with
 * readAlarm, builds an AlarmEntry, and lets configure pick the objects by alarm type and link a
 * copy of the entry to each. Alarms collect in done in list order, so alignPartner can reach an
 * earlier alarm on the other limit and give it the values the object holds now. After saveAll
 * writes every load's and input's objects, the import is marked taken, done goes back to TQR
 * through elementOf, and the response flag for alarms is set.
 */
#include "runtime/tqr/alarm_import.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/alarm.h"
#include "device/object_sets.h"
#include "meter/json.h"
#include "runtime/log.h"
#include "runtime/tqr/config_import.h"
#include "runtime/tqr/parse_support.h"
#include "runtime/tqr/transport.h"

namespace {

// One alarm as received, and then as it goes back to TQR.
struct Alarm {
    // Kept for every element, and the only part elementOf uses when readable is false.
    JsonItem received;  // sent back unchanged when it cannot be read
    bool readable = false;
    int32_t id = 0;
    int32_t source = 0;  // "vinLineLoadOrCt"
    bool led = false;
    bool relay = false;
    int32_t type = 0;
    int32_t state = 0;
    uint32_t delay = 0;
    // Starts as received; configure may replace it with the limit the object holds, rounded to
    // single precision, or with a percent worked back from the voltage, and that value goes back
    // to TQR.
    double setPoint = 0;  // the set point in effect
    double deadband = 0;  // as received
};

const char *const kKeys[] = {"id",   "vinLineLoadOrCt", "setPoint", "deadband", "delay",
                             "type", "state",           "led",      "relay"};

// The alarm's nine keys, all present, or false after a log line.
bool readAlarm(const JsonItem &element, Alarm &alarm) {
    // toObject runs before the type check; an element that is no object fails on the first key, so
    // it is logged as a missing id.
    const JsonItem object = element.toObject();
    for (const char *key : kKeys) {
        if (element.getType() != JsonItemType::Object || object.findChild(key) == object.end()) {
            logMessage(LogLevel::Critical,
                       std::string(key) + " node not found in /config/alarms: alarm sent back as received");
            return false;
        }
    }
    // Read only after all nine keys were found present, so each requireChild has its key.
    alarm.id = object.requireChild("id").toInteger();
    alarm.source = object.requireChild("vinLineLoadOrCt").toInteger();
    alarm.setPoint = object.requireChild("setPoint").toDouble();
    alarm.deadband = object.requireChild("deadband").toDouble();
    alarm.delay = static_cast<uint32_t>(object.requireChild("delay").toInteger());
    alarm.type = object.requireChild("type").toInteger();
    alarm.state = object.requireChild("state").toInteger();
    alarm.led = object.requireChild("led").toBoolean();
    alarm.relay = object.requireChild("relay").toBoolean();
    alarm.readable = true;
    return true;
}

// Readable alarms are rebuilt from their fields, in a key order unlike kKeys, so the set point,
// delay and deadband sent are those configure left; unreadable ones go back exactly as received.
JsonItem elementOf(const Alarm &a) {
    if (!a.readable) {
        return a.received;
    }
    JsonItem e(JsonItemType::Object);
    e.appendChild(JsonItem("id", static_cast<int>(a.id)));
    e.appendChild(JsonItem("vinLineLoadOrCt", static_cast<int>(a.source)));
    e.appendChild(JsonItem("led", a.led));
    e.appendChild(JsonItem("relay", a.relay));
    e.appendChild(JsonItem("type", static_cast<int>(a.type)));
    e.appendChild(JsonItem("state", static_cast<int>(a.state)));
    e.appendChild(JsonItem("delay", static_cast<unsigned int>(a.delay)));
    e.appendChild(JsonItem("setPoint", a.setPoint));
    e.appendChild(JsonItem("deadband", a.deadband));
    return e;
}

// Source kinds by alarm type 0..12.
constexpr int32_t kSourceKinds[13] = {0, 0, 1, 0, 2, 2, 2, 0, 3, 3, 0, 0, 0};

constexpr int32_t kNormal = static_cast<int32_t>(AlarmState::Normal);
constexpr int32_t kLow = static_cast<int32_t>(AlarmState::Low);
constexpr int32_t kHigh = static_cast<int32_t>(AlarmState::High);

// A reference dynamic_cast throws std::bad_cast when the object is no MeasuredValue; thrown inside
// configure, that reaches the catch in tqrParseAlarms.
MeasuredValue &measured(BACnetObject &object) {
    return dynamic_cast<MeasuredValue &>(object);
}

// Each object keeps its own copy of the entry.
void link(BACnetObject &object, const AlarmEntry &entry) {
    // The entry is copied at the moment of linking, so a followed state reaches the copy only if
    // pushed before this call; each branch of configure pushes first.
    object.alarmEntries.push_back(std::make_unique<AlarmEntry>(entry));
}

// Seconds become milliseconds in 64 bits, then are clamped: 4294967 s gives 4294967000 ms and
// fits, 4294968 s gives 4294968000, above UINT32_MAX, and becomes 4294967295.
uint32_t delayMs(uint32_t seconds) {
    const uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// The delay properties take seconds, the remaining counters milliseconds.
void setDelays(BACnetObject &o, uint32_t seconds) {
    o.setTimeDelay(seconds);
    o.setTimeDelayNormal(seconds);
    o.setTimeDelayRemaining(delayMs(seconds));
    o.setTimeDelayNormalRemaining(delayMs(seconds));
}

// A recipient is added only when the object's class exists and has none, so recipients already set
// are left alone.
void defaultRecipient(BACnetObject &o) {
    if (NotificationClass *nc = measured(o).getNotificationClassLink();
        nc != nullptr && nc->getRecipientCount() == 0) {
        nc->addDefaultRecipient();
    }
}

void normalState(BACnetObject &o) {
    o.setEventState(kEventStateNormal);
    o.setEventStateNormal();
}

// Event detection on, with the alarm's delay, reported to the object's class:
// also its faults, when the alarm cannot be evaluated (its settings not
// known at a later start, its value not come).
void eventSetup(BACnetObject &o, uint32_t delay) {
    o.setEventAlgorithmInhibit(false);
    o.setEventDetectionEnable(true);
    setDelays(o, delay);
    o.enableToOffnormalEvent();
    o.enableToFaultEvent();
    o.enableToNormalEvent();
    normalState(o);
    defaultRecipient(o);
}

// Pairs the types on the two limits of one value: 0 and 1, 5 and 6, 8 and 9; type 9 reaches 8
// through default, which every other type also takes.
int32_t partnerType(int32_t type) {
    switch (type) {
        case 0:
            return 1;
        case 1:
            return 0;
        case 5:
            return 6;
        case 6:
            return 5;
        case 8:
            return 9;
        default:
            return 8;
    }
}

// The earlier alarm on the other limit of the same object takes what is in
// effect now: that limit, this alarm's delay and deadband.
void alignPartner(std::vector<Alarm> &done, const Alarm &a, double otherLimit) {
    const int32_t partner = partnerType(a.type);
    // Only alarms already in done are searched, that is earlier ones; the first readable match on
    // source and partner type is taken, and later matches keep their values.
    auto it = std::find_if(done.begin(), done.end(), [&](const Alarm &e) {
        return e.readable && e.source == a.source && e.type == partner;
    });
    if (it == done.end()) {
        return;
    }
    // Cast through float so the sent limit is a single-precision value; for types 8 and 9
    // otherLimit is already a percent.
    it->setPoint = static_cast<float>(otherLimit);
    it->delay = a.delay;
    // Types 5 and 6 set the object's deadband to 0, so their partner reports 0 as well.
    it->deadband = a.type == 5 || a.type == 6 ? 0.0 : a.deadband;
}

// Rounds to the nearest float and widens back: 0.1 becomes 0.100000001490116..., so it can differ
// from the double received.
double singlePrecision(double v) {
    return static_cast<float>(v);
}

// The load's CT group whose object at position p carries the CT number;
// the first in ascending vdi order, groups 1..3.
AnalogInput *findCtObject(int64_t ctNumber, uint32_t p, Load *&owner) {
    // Groups g = 1..3 use instances 30g + p: with p = 2 these are 32, 62 and 92. Loads are visited
    // in loadMapping's order, and owner is set only on a match.
    for (auto &[vdi, load] : loadMapping) {
        for (uint32_t g = 1; g <= 3; ++g) {
            AnalogInput *ai = load->analogInput(30 * g + p);
            if (ai->getCtNumber() == ctNumber) {
                owner = load.get();
                return ai;
            }
        }
    }
    return nullptr;
}

// The voltage input a line alarm or an unbalance alarm addresses, or null
// after a log line: such an alarm configures nothing.
Input *voltageInput(uint32_t position, const Alarm &a) {
    // Keyed by position in inputMapping; the log line names the alarm by its id.
    auto it = inputMapping.find(position);
    if (it == inputMapping.end()) {
        logMessage(LogLevel::Critical, "Alarm " + std::to_string(a.id) + " needs voltage input " +
                                           std::to_string(position) + ", which is not configured");
        return nullptr;
    }
    return it->second.get();
}

void configureLoadLimit(Alarm &a, AlarmEntry &entry, std::vector<Alarm> &done, uint32_t instance) {
    // Types 0, 10 and 11 set a high limit; only type 1 sets a low one.
    const bool high = a.type != 1;
    entry.followedStates.push_back(high ? kHigh : kLow);
    // Every load with the alarm's id gets the limit; with none, the entry is linked nowhere and
    // the alarm goes back with its received values.
    for (auto &[vdi, load] : loadMapping) {
        if (load->getId() != a.source) {
            continue;
        }
        AnalogInput &ai = *load->analogInput(instance);
        link(ai, entry);
        if (high) {
            ai.enableHighLimit();
            ai.setHighLimit(a.setPoint);
        } else {
            ai.enableLowLimit();
            ai.setLowLimit(a.setPoint);
        }
        ai.setDeadband(a.deadband);
        eventSetup(ai, a.delay);
        if (a.type == 0 || a.type == 1) {
            // Only types 0 and 1 are read back: a received 230.1 goes back as 230.100006103515625,
            // its float value, and the earlier alarm on this value's other limit takes the limit
            // now in effect.
            const double limit = singlePrecision(high ? ai.getHighLimit() : ai.getLowLimit());
            if (limit != a.setPoint) {
                a.setPoint = limit;
            }
            alignPartner(done, a, high ? ai.getLowLimit() : ai.getHighLimit());
        }
    }
}

void configure(Alarm &a, AlarmEntry &entry, std::vector<Alarm> &done) {
    switch (a.type) {
        case 0:
        case 1:
            // Instance 8 for types 0 and 1, 9 for type 10, 15 for type 11.
            configureLoadLimit(a, entry, done, 8);
            break;
        case 10:
            configureLoadLimit(a, entry, done, 9);
            break;
        case 11:
            configureLoadLimit(a, entry, done, 15);
            break;
        case 12:
            entry.followedStates.push_back(kLow);
            for (auto &[vdi, load] : loadMapping) {
                if (load->getId() == a.source) {
                    AnalogInput &ai = *load->analogInput(11);
                    link(ai, entry);
                    ai.enableLowLimit();
                    // The set point is divided by 100, so 90 gives a low limit of 0.9; the
                    // received deadband is not used and nothing is read back.
                    ai.setLowLimit(a.setPoint / 100);
                    ai.setDeadband(0);
                    eventSetup(ai, a.delay);
                }
            }
            break;
        case 3:
            entry.followedStates.push_back(kHigh);
            for (auto &[vdi, load] : loadMapping) {
                if (load->getId() == a.source) {
                    // Both objects of each matching load take the same high limit.
                    for (BACnetObject *o : {static_cast<BACnetObject *>(load->largeAnalogValue(1)),
                                            static_cast<BACnetObject *>(load->analogInput(140))}) {
                        link(*o, entry);
                        o->enableHighLimit();
                        o->setHighLimit(a.setPoint);
                        o->setDeadband(0);
                        eventSetup(*o, a.delay);
                    }
                }
            }
            break;
        case 2:
            entry.followedStates.push_back(kHigh);
            // For this type inputs, not loads, are matched by the alarm's source.
            for (auto &[position, input] : inputMapping) {
                if (input->getId() == a.source) {
                    for (BACnetObject *o : {static_cast<BACnetObject *>(&input->totalEnergy()),
                                            static_cast<BACnetObject *>(&input->totalEnergySingle())}) {
                        link(*o, entry);
                        o->setEventAlgorithmInhibit(false);
                        o->enableHighLimit();
                        o->setHighLimit(a.setPoint);
                        o->setDeadband(0);
                        eventSetup(*o, a.delay);
                    }
                }
            }
            break;
        case 7:
            entry.followedStates.push_back(kHigh);
            for (auto &[vdi, load] : loadMapping) {
                if (load->getId() != a.source) {
                    continue;
                }
                // The load's input number is its position in inputMapping; a missing input logs
                // once per matching load, while an input whose service is neither 1 nor 2 is
                // skipped without a line.
                Input *input = voltageInput(static_cast<uint32_t>(load->getInput()), a);
                if (input == nullptr || (input->getService() != 1 && input->getService() != 2)) {
                    continue;
                }
                AnalogInput &ai = *load->analogInput(16);
                link(ai, entry);
                ai.setHighLimit(a.setPoint);
                ai.setDeadband(0);
                eventSetup(ai, a.delay);
                // Here the high limit is enabled after eventSetup, unlike the load-limit alarms.
                ai.enableHighLimit();
            }
            break;
        case 4: {
            Load *load = nullptr;
            // CT numbers count from 1 and sources from 0: source 0 looks for CT 1 among instances
            // 32, 62 and 92. Without a match nothing is followed or linked.
            AnalogInput *ai = findCtObject(int64_t{a.source} + 1, 2, load);
            if (ai == nullptr) {
                break;
            }
            entry.followedStates.push_back(kLow);
            link(*ai, entry);
            // A CT's real power alarms when it runs backwards: at once, whatever
            // the set point and delay.
            ai->setEventAlgorithmInhibit(false);
            ai->setEventDetectionEnable(true);
            ai->setLowLimit(0);
            ai->setDeadband(0);
            setDelays(*ai, 0);
            // Only the offnormal and normal transitions are enabled: no fault events, unlike
            // eventSetup.
            ai->enableToOffnormalEvent();
            normalState(*ai);
            ai->enableToNormalEvent();
            ai->enableLowLimit();
            defaultRecipient(*ai);
            break;
        }
        case 5:
        case 6: {
            Load *load = nullptr;
            // Position 0 searches instances 30, 60 and 90; type 6 sets the high limit, type 5 the
            // low one.
            AnalogInput *ai = findCtObject(int64_t{a.source} + 1, 0, load);
            if (ai == nullptr) {
                break;
            }
            ai->setEventDetectionEnable(true);
            ai->setEventAlgorithmInhibit(false);
            ai->enableToOffnormalEvent();
            ai->enableToNormalEvent();
            normalState(*ai);
            defaultRecipient(*ai);
            setDelays(*ai, a.delay);
            const bool high = a.type == 6;
            if (high) {
                ai->setHighLimit(a.setPoint);
            } else {
                ai->setLowLimit(a.setPoint);
            }
            ai->setDeadband(0);
            entry.followedStates.push_back(high ? kHigh : kLow);
            if (high) {
                ai->enableHighLimit();
            } else {
                ai->enableLowLimit();
            }
            // Read back as in configureLoadLimit, so the set point sent is the float value, and
            // the earlier partner alarm takes the opposite limit.
            const double limit = singlePrecision(high ? ai->getHighLimit() : ai->getLowLimit());
            if (limit != a.setPoint) {
                a.setPoint = limit;
            }
            alignPartner(done, a, high ? ai->getLowLimit() : ai->getHighLimit());
            // Linked only after the followed state is pushed and after alignPartner; a missing CT
            // leaves the entry unlinked.
            link(*ai, entry);
            break;
        }
        case 8:
        case 9: {
            const uint32_t position = a.source > 2 ? 1 : 0;
            Input *input = voltageInput(position, a);
            if (input == nullptr) {
                break;
            }
            const int32_t line = a.source > 2 ? a.source - 3 : a.source;
            if (line < 0 || line > 2) {
                break;
            }
            AnalogInput &ai =
                *input->analogInput(static_cast<size_t>(input->getService() == 2 ? 3 + line : line));
            const double volts = input->getVoltage();
            const bool high = a.type == 9;
            // The set point scales the input's voltage: 110 with 230 gives a limit of 253.
            const double limit = a.setPoint / 100 * volts;
            if (high) {
                ai.setHighLimit(limit);
            } else {
                ai.setLowLimit(limit);
            }
            setDelays(ai, a.delay);
            entry.followedStates.push_back(high ? kHigh : kLow);
            if (high) {
                ai.enableHighLimit();
            } else {
                ai.enableLowLimit();
            }
            // Percent of the nominal voltage; without one there is no percent
            // to give back, and the set point stays as received.
            if (volts != 0) {
                // Worked back from the limit the object holds, e.g. 253 / 230 * 100 gives about
                // 110 again; unlike the other read-backs, not rounded to single precision.
                a.setPoint = (high ? ai.getHighLimit() : ai.getLowLimit()) / volts * 100;
                alignPartner(done, a, (high ? ai.getLowLimit() : ai.getHighLimit()) / volts * 100);
            }
            link(ai, entry);
            ai.enableToOffnormalEvent();
            ai.enableToNormalEvent();
            ai.setEventAlgorithmInhibit(false);
            ai.setEventDetectionEnable(true);
            normalState(ai);
            defaultRecipient(ai);
            break;
        }
        default:
            break;
    }
}

// Alarms removed from TQR lose their effect: every limit an alarm can set
// starts disabled.
void disableAlarmLimits() {
    const auto disable = [](BACnetObject &o) {
        o.disableLowLimit();
        o.disableHighLimit();
    };
    for (auto &[vdi, load] : loadMapping) {
        // Each load and each input supplies its own list of the objects an alarm can touch.
        for (BACnetObject *o : load->alarmObjects()) {
            disable(*o);
        }
    }
    for (auto &[position, input] : inputMapping) {
        for (BACnetObject *o : input->alarmObjects()) {
            disable(*o);
        }
    }
}

// Every set writes its state once: the reset touched them all.
void saveAll() {
    for (auto &[vdi, load] : loadMapping) {
        load->saveObjects();
    }
    for (auto &[position, input] : inputMapping) {
        input->saveObjects();
    }
}

}  // namespace

int tqrParseAlarms(const char *body, size_t size, size_t count, void *) {
    // tqrReadBody turns the body into JSON, logging this text at Emergency level when it is not
    // valid.
    const JsonItem root =
        tqrReadBody(body, size, count, "/api/v1/config/alarms return isn't valid JSON", LogLevel::Emergency);
    // Limits are disabled before any alarm is configured, so only alarms in this list leave a
    // limit enabled, even when the list is empty.
    disableAlarmLimits();
    const JsonItem list = root.toArray();
    std::vector<Alarm> done;
    try {
        // List order matters: alignPartner finds only alarms handled before the current one.
        for (const JsonItem &element : list) {
            Alarm a;
            a.received = element;
            // An unreadable alarm still goes into done, so it returns to TQR unchanged.
            if (!readAlarm(element, a)) {
                done.push_back(a);
                continue;
            }
            AlarmEntry entry;
            entry.setId(a.id);
            entry.setSourceIndex(a.source);
            // The entry keeps the received set point and deadband as floats; later changes by
            // configure reach only a.setPoint and the list sent back.
            entry.setSetPoint(static_cast<float>(a.setPoint));
            entry.setDeadband(static_cast<float>(a.deadband));
            entry.setDelay(static_cast<int32_t>(a.delay));
            entry.setType(a.type);
            entry.setState(a.state);
            // Normal is always the first followed state; configure adds the state of the limit it
            // sets.
            entry.followedStates.push_back(kNormal);
            // States 3 to 6 count as offnormal: each such alarm is reported normal to TQR, one
            // request per alarm, before its objects are configured, and goes back with state
            // normal.
            if (a.state > 2 && a.state < 7) {
                logMessage(LogLevel::Debug, "Found an offnormal alarm exists, setting it to normal");
                tqrPutAlarmState(tqrHost, tqrPort, kNormal, a.id);
                entry.setState(kNormal);
                a.state = kNormal;
            }
            // Types outside 0..12 get no source kind, and configure's default touches no object,
            // yet such alarms still go back rebuilt.
            if (a.type >= 0 && a.type <= 12) {
                entry.setSourceKind(kSourceKinds[a.type]);
            }
            configure(a, entry, done);
            done.push_back(a);
        }
    } catch (...) {
        // What was configured so far is kept as it would be at the end.
        saveAll();
        // Rethrown without marking the import taken, sending the list or setting the response
        // flag.
        throw;
    }
    saveAll();
    alarmImport = AlarmImport::Taken;
    // done is empty only when the list was, and then nothing is sent.
    if (!done.empty()) {
        JsonItem put(JsonItemType::Array);
        for (const Alarm &a : done) {
            put.appendChild(elementOf(a));
        }
        logMessage(LogLevel::Debug, put.toIndentedText());
        // Only status 200 is logged; any other status passes without a line, and the flag below is
        // still set.
        if (tqrPutAlarms(tqrHost, tqrPort, put.toCompactText(), 0) == 200) {
            logMessage(LogLevel::Notice, "Portal alarms successfully updated.");
        }
    }
    tqrResponseReceived[tqrFlagAlarms].store(1);
    // The body's full byte count, size times count, is returned.
    return static_cast<int>(size * count);
}
