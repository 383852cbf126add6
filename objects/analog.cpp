/*
 * Shared support for the analog-input and large-analog-value objects: helpers that set their
 * starting properties, save their settings to a state-file member and load them back, decide when
 * a present-value change must go to COV subscribers, and log the outcome of a COV send.
 * MeasuredValue keeps the present value and the last reported value under objectMutex.
 * setPresentValue asks AnalogCommon::store whether a change is worth a notification, and
 * covValues, which builds the notification, moves the reported value up to the present one.
 * Loading has two stages: readState checks the member's shape and throws before anything changes,
 * then returns a closure that judges each stored value against the object as it is when the
 * closure runs, and applies it. AnalogInput and LargeAnalogValue differ in object type, state-file
 * kind, COV datatype, start-up delays and units handling.
 */
#include "objects/analog_input.h"
#include "objects/state_file.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "bacnet/stack/apdu.h"
#include "objects/notification_class.h"
#include "device/program_services.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

// The longest delay the objects count: milliseconds in 32 bits.
constexpr double kMaxDelaySeconds = 0xFFFFFFFFu / 1000u;

// Throws std::invalid_argument naming the key when the member has no such child, so a state file
// that lacks one fails with a readable reason before requireChild is reached.
const JsonItem &require(const JsonItem &member, const char *key) {
    if (member.findChild(key) == member.end()) {
        throw std::invalid_argument(std::string(key) + " not found");
    }
    return member.requireChild(key);
}

// The child must be a JSON array of exactly size entries; any other type or count throws
// std::invalid_argument naming the key, which readState needs before it reads entries by index.
void requireSize(const JsonItem &member, const char *key, size_t size) {
    const JsonItem &array = member.requireChild(key);
    if (array.getType() != JsonItemType::Array || array.getSize() != size) {
        throw std::invalid_argument(std::string(key) + " not correct size");
    }
}

// A flag is judged by its text through stateFileTrue, never by its JSON type.
bool isTrue(const JsonItem &item) {
    return stateFileTrue(item.getText());
}

// Gives the shortest text that reads back as v, e.g. 0.1 gives "0.1" and 1e300 gives "1e+300";
// should to_chars fail, the result is empty.
std::string shortestText(double v) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, ec == std::errc() ? end : buf);
}

// A number a state file holds: a finite JSON number, or nothing a write
// could have given (null for a NaN of an older file, a string, a flag).
struct Stored {
    // True only for a JSON number that is neither NaN nor infinite; value is meaningful only then.
    bool finite = false;
    double value = 0.0;
    // The stored value as it reads in the file, strings in quotes, for the refusal log lines.
    std::string text;
};

// Any type is accepted here: a string, a flag or null leaves finite false, and the judging is left
// to the caller. Quoting a string keeps a stored "5" apart from a stored 5 in the log.
Stored storedNumber(const JsonItem &item) {
    Stored s;
    s.text = item.getType() == JsonItemType::String ? "\"" + item.getText() + "\"" : item.getText();
    if (item.getType() == JsonItemType::Number) {
        s.value = item.toDouble();
        s.finite = std::isfinite(s.value);
    }
    return s;
}

bool storedSeconds(const Stored &s) {
    return s.finite && s.value >= 0 && s.value == std::trunc(s.value) && s.value <= kMaxDelaySeconds;
}

// The settings every analog class starts with.
void startAnalog(BACnetObject &o, uint32_t instance, uint16_t type, const std::string &name, uint32_t units) {
    o.setInstance(instance);
    o.setObjectType(type);
    o.setObjectName(name);
    o.setUnits(units);
}

// Both limits are disabled before the limits and deadband are set. The setters' cross-checks act
// only on enabled limits, so 0, 0 and 0 are stored as given instead of a limit being moved and a
// correction logged.
void startReporting(BACnetObject &o) {
    o.setOutOfService(false);
    o.setEventState(kEventStateNormal);
    // Also clears the in-alarm status flag, which setEventState leaves as it was.
    o.setEventStateNormal();
    o.setAckedToOffnormal();
    o.setAckedToFault();
    o.setAckedToNormal();
    o.disableHighLimit();
    o.disableLowLimit();
    o.setHighLimit(0.0);
    o.setLowLimit(0.0);
    o.setDeadband(0.0);
}

// Event reporting starts off: detection disabled and the algorithm inhibited, with notification
// class 1 and the same delay in both directions.
void finishReporting(BACnetObject &o, uint32_t delaySeconds) {
    o.setEventDetectionEnable(false);
    o.setEventAlgorithmInhibit(true);
    o.setNotificationClass(1);
    o.setTimeDelay(delaySeconds);
    o.setTimeDelayNormal(delaySeconds);
    // Clears all three message texts, one for each index that setEventMessageText accepts.
    for (uint8_t i = 0; i < 3; ++i) {
        o.setEventMessageText("", i);
    }
}

}  // namespace

// Keys readState requires besides the five it always checks; together they are the thirteen keys
// stateMember writes, so a member saved by saveConfig passes the key checks.
const std::initializer_list<const char *> AnalogCommon::kAnalogKeys = {
    "cov-increment", "deadband", "high-limit", "low-limit", "object-name", "time-delay", "time-delay-normal", "units"};

// Entries are unnamed; only the array carries the key, and entry order is the order readState
// reads back by index.
JsonItem AnalogCommon::boolArray(const char *name, std::initializer_list<bool> values) {
    JsonItem array(JsonItemType::Array);
    array.setName(name);
    for (const bool v : values) {
        array.appendChild(JsonItem("", v));
    }
    return array;
}

// Only the in-alarm, fault, overridden and out-of-service bits of flags pass the mask into the
// first octet; any other bit is dropped.
CovPropertyValue AnalogCommon::statusFlagsValue(uint32_t id, StatusFlags flags) {
    CovPropertyValue v{id, kPropStatusFlags, 0xFFFFFFFF, {}};
    v.value.datatype = kDtBitString;
    v.value.length = 4;
    v.value.value.octets[0] =
        static_cast<uint8_t>(flags & (kStatusInAlarm | kStatusFault | kStatusOverridden | kStatusOutOfService));
    return v;
}

// ---- shared ----

bool AnalogCommon::covMoved(double reported, double v, double increment) {
    // Between finite values the change must exceed the increment: with increment 0.5, 10 to 10.5
    // is no move and 10 to 10.6 is one.
    if (std::isfinite(reported) && std::isfinite(v)) {
        return std::fabs(reported - v) > increment;
    }
    // NaN to NaN is no move, though NaN compares unequal to itself.
    if (std::isnan(reported) && std::isnan(v)) {
        return false;
    }
    // Any other pair involves a NaN or an infinity: it moves unless the two compare equal, so +inf
    // to +inf stays still while 3 to NaN or NaN to 3 moves.
    return !(reported == v);
}

bool AnalogCommon::store(BACnetObject &object, std::mutex &objectMutex, double &present, double &reported,
                         double v) {
    // Both are read before objectMutex is taken; getCovIncrement itself locks fieldMutex, which
    // this way is not taken inside objectMutex here.
    const double increment = object.getCovIncrement();
    const bool listening = object.getCovSubscriptionCount() > 0;
    Lock lock(objectMutex);
    present = v;
    // With no subscriber the reported value follows every write and nothing is sent, so a later
    // subscriber's changes are measured from the latest value.
    if (!listening) {
        reported = v;
        return false;
    }
    // With subscribers, reported stays at the value covValues last sent, so small steps add up:
    // with increment 1 from 10, writes of 10.4 and 10.8 return false and 11.2 returns true.
    return covMoved(reported, v, increment);
}

// When insert is given it is called with the member and each key just before that key's child is
// appended, and once with an empty key after the last; keys are appended in the fixed order below.
JsonItem AnalogCommon::stateMember(const BACnetObject &o, const KeyInserter &insert) {
    JsonItem member(JsonItemType::Object);
    const auto add = [&](const JsonItem &item) {
        if (insert) {
            insert(member, item.getName());
        }
        member.appendChild(item);
    };
    add(JsonItem("cov-increment", o.getCovIncrement()));
    add(JsonItem("deadband", o.getDeadband()));
    add(JsonItem("event-algorithm-inhibit", o.getEventAlgorithmInhibit()));
    add(JsonItem("event-detection-enable", o.getEventDetectionEnable()));
    add(boolArray("event-enable", {o.isToOffnormalEventEnabled(), o.isToFaultEventEnabled(),
                                                  o.isToNormalEventEnabled()}));
    add(boolArray("limit-enable", {o.isHighLimitEnabled(), o.isLowLimitEnabled()}));
    add(JsonItem("high-limit", o.getHighLimit()));
    add(JsonItem("low-limit", o.getLowLimit()));
    add(JsonItem("object-name", o.getObjectName()));
    add(JsonItem("out-of-service", o.isOutOfService()));
    add(JsonItem("time-delay", o.getTimeDelay()));
    add(JsonItem("time-delay-normal", o.getTimeDelayNormal()));
    add(JsonItem("units", o.getUnits()));
    if (insert) {
        insert(member, "");
    }
    return member;
}

bool AnalogCommon::bandHolds(double high, double low, double deadband, LimitEnable enable) {
    // Every value must be finite and the deadband non-negative. An enabled low limit needs low <
    // high - deadband and an enabled high limit low + deadband < high; with neither enabled any
    // such band holds. Example: high 50, low 10, low enabled, deadband 40 fails (10 < 10 is false)
    // while 39 holds.
    if (!std::isfinite(high) || !std::isfinite(low) || !std::isfinite(deadband) || !(deadband >= 0.0)) {
        return false;
    }
    if ((enable & kLowLimitEnable) != 0 && !(low < high - deadband)) {
        return false;
    }
    return (enable & kHighLimitEnable) == 0 || low + deadband < high;
}

void AnalogCommon::logRefused(const std::string &file, const char *key, const std::string &stored,
                              const std::string &kept) {
    programLog(3, std::string("Refused ") + key + " " + stored + " in " + file + ", keeping " + kept);
}

bool AnalogCommon::writableUnits(uint32_t units) {
    // Only these two units may come from a state file; readState refuses any other stored units
    // unless they equal the object's own.
    return units == kUnitsRadians || units == kUnitsDegreesPhase;
}

StateApply AnalogCommon::readState(BACnetObject &o, const JsonItem &m,
                                   std::initializer_list<const char *> keys, const std::string &file) {
    // Every key and array shape is checked before any value is read, so a malformed member throws
    // std::invalid_argument with the object untouched. The returned closure holds o by reference
    // and copies the rest, so the object must outlive it.
    for (const char *key : {"event-algorithm-inhibit", "event-detection-enable", "out-of-service", "event-enable",
                            "limit-enable"}) {
        require(m, key);
    }
    requireSize(m, "event-enable", 3);
    requireSize(m, "limit-enable", 2);
    // The class's own keys; object-name must be present though it is never applied.
    for (const char *key : keys) {
        require(m, key);
    }
    const bool inhibit = isTrue(m.requireChild("event-algorithm-inhibit"));
    const bool detection = isTrue(m.requireChild("event-detection-enable"));
    const bool outOfService = isTrue(m.requireChild("out-of-service"));
    // Numbers are only captured here; they are judged in the returned closure against the object's
    // values at the time it runs.
    const Stored increment = storedNumber(m.requireChild("cov-increment"));
    const Stored deadband = storedNumber(m.requireChild("deadband"));
    const Stored high = storedNumber(m.requireChild("high-limit"));
    const Stored low = storedNumber(m.requireChild("low-limit"));
    const Stored delay = storedNumber(m.requireChild("time-delay"));
    const Stored delayNormal = storedNumber(m.requireChild("time-delay-normal"));
    const Stored units = storedNumber(m.requireChild("units"));
    const JsonItem &limits = m.requireChild("limit-enable");
    const JsonItem &events = m.requireChild("event-enable");
    // limit-enable holds high then low, and event-enable to-offnormal, to-fault, to-normal, as
    // stateMember wrote them.
    const bool highEnabled = isTrue(limits.requireChildAt(0));
    const bool lowEnabled = isTrue(limits.requireChildAt(1));
    const bool toOffnormal = isTrue(events.requireChildAt(0));
    const bool toFault = isTrue(events.requireChildAt(1));
    const bool toNormal = isTrue(events.requireChildAt(2));
    // The name stays as the mapping import gave it, as for every class.
    return [&o, file, inhibit, detection, outOfService, increment, deadband, high, low, delay, delayNormal,
            units, highEnabled, lowEnabled, toOffnormal, toFault, toNormal] {
        // A stored value that no write would have accepted (a file written
        // by hand or by an older program) is not applied: the object keeps
        // the value it has, and a line names what was refused. A stored
        // value equal to the object's own is no refusal, whatever it is.
        const auto take = [&](const char *key, const Stored &s, bool acceptable, double current) {
            if (acceptable || (s.finite && (s.value == current || o.restoringState()))) {
                return s.finite ? s.value : current;
            }
            AnalogCommon::logRefused(file, key, s.text, shortestText(current));
            return current;
        };
        const double newIncrement =
            take("cov-increment", increment, increment.finite && increment.value > 0.0, o.getCovIncrement());
        // The band as the writes keep it (bandHolds), with the file's own
        // enable bits. What a file holds beyond it (a file written by hand
        // or by an older program) is refused the way a write would refuse it.
        const double ownHigh = o.getHighLimit();
        const double ownLow = o.getLowLimit();
        const double ownDeadband = o.getDeadband();
        const LimitEnable ownEnable = o.getLimitEnable();
        // The enable bits come straight from the file without passing through take; they decide
        // which limit tests apply below.
        const LimitEnable enable = static_cast<LimitEnable>((highEnabled ? kHighLimitEnable : 0) |
                                                            (lowEnabled ? kLowLimitEnable : 0));
        // Each limit alone needs only to be finite; the checks between them follow.
        double newHigh = take("high-limit", high, high.finite, ownHigh);
        double newLow = take("low-limit", low, low.finite, ownLow);
        if (enable != 0 && newLow > newHigh && !(newHigh == ownHigh && newLow == ownLow)) {
            // A band upside down: neither limit of it is the client's.
            AnalogCommon::logRefused(file, "low-limit",
                                     shortestText(newLow) + " above high-limit " + shortestText(newHigh),
                                     shortestText(ownLow) + " and " + shortestText(ownHigh));
            newHigh = ownHigh;
            newLow = ownLow;
        }
        // The deadband is judged against the limits as they now stand and the file's enable bits.
        const bool bandFits = deadband.finite && AnalogCommon::bandHolds(newHigh, newLow, deadband.value, enable);
        double newDeadband = take("deadband", deadband, bandFits, ownDeadband);
        LimitEnable newEnable = enable;
        const bool own = newHigh == ownHigh && newLow == ownLow && newDeadband == ownDeadband && enable == ownEnable;
        // Example: both enabled, high 50, low 10, stored deadband 45: 10 < 5 fails, so the
        // deadband is refused and the object's own, say 5, kept; 10 < 45 then holds and the file's
        // limits stay. Only if even that fails is the whole band reverted, enable bits included,
        // and a result equal to the object's own band is never refused.
        if (!AnalogCommon::bandHolds(newHigh, newLow, newDeadband, enable) && !own) {
            // What is left of the file still makes no band: the object keeps
            // its own whole.
            AnalogCommon::logRefused(file, "limit-enable",
                                     std::string("[") + (highEnabled ? "true" : "false") + "," +
                                         (lowEnabled ? "true" : "false") + "] with high-limit " +
                                         shortestText(newHigh) + ", low-limit " + shortestText(newLow) +
                                         " and deadband " + shortestText(newDeadband),
                                     "the band it has");
            newHigh = ownHigh;
            newLow = ownLow;
            newDeadband = ownDeadband;
            newEnable = ownEnable;
        }
        // Outside a restore, a delay that fails storedSeconds and differs from the current one is
        // refused, e.g. a stored 2.5 against a current 1 keeps 1.
        const auto seconds = [&](const char *key, const Stored &s, uint32_t current) {
            return static_cast<uint32_t>(take(key, s, storedSeconds(s), current));
        };
        const uint32_t newDelay = seconds("time-delay", delay, o.getTimeDelay());
        const uint32_t newDelayNormal = seconds("time-delay-normal", delayNormal, o.getTimeDelayNormal());

        // These three flags are applied as the file holds them, with no check.
        o.setEventAlgorithmInhibit(inhibit);
        o.setEventDetectionEnable(detection);
        o.setOutOfService(outOfService);
        o.setCovIncrement(newIncrement);
        // Set one by one, the limits would be corrected against the band
        // and bits the object held before (the alarm import's), and a sound
        // band of the file moved.
        o.restoreBand(newHigh, newLow, newDeadband, newEnable);
        o.setTimeDelay(newDelay);
        o.setTimeDelayNormal(newDelayNormal);
        // Units no client may write are the object's own: a file can only
        // hold them as an earlier program gave them.
        if (!o.isUnitsReadOnly()) {
            // Units must be a whole number within 32 bits and one of the two writable units;
            // stored units equal to the current ones are still taken silently by take even when
            // not writable.
            const bool known = units.finite && units.value == std::trunc(units.value) && units.value >= 0 &&
                               units.value <= 0xFFFFFFFFu &&
                               AnalogCommon::writableUnits(static_cast<uint32_t>(units.value));
            o.setUnits(static_cast<uint32_t>(take("units", units, known, o.getUnits())));
        }
        // All three enable bits are cleared first so the file's set replaces the object's whole
        // instead of being merged into it.
        o.disableToOffnormalEvent();
        o.disableToFaultEvent();
        o.disableToNormalEvent();
        if (toOffnormal) {
            o.enableToOffnormalEvent();
        }
        if (toFault) {
            o.enableToFaultEvent();
        }
        if (toNormal) {
            o.enableToNormalEvent();
        }
    };
}

void AnalogCommon::logCovResult(int result, bool withVdevLine) {
    // Unconfirmed sends log nothing; buffer and invoke-ID shortages log at level 3. Unknown device
    // gets its own level-3 line only when withVdevLine is set, which covSent does just for analog
    // inputs; otherwise, and for every other result, the result is logged at level 6 as an invoke
    // ID.
    switch (result) {
    case kSendUnconfirmed:
        return;
    case kSendNoBuffer:
        programLog(3, "No free buffer space available to send a COV notification");
        return;
    case kSendNoInvokeId:
        programLog(3, "No free invoke IDs available to send a COV notification");
        return;
    case kSendUnknownDevice:
        if (withVdevLine) {
            programLog(3, "Attempt to transmit from unknown VDEV!");
            return;
        }
        break;
    default:
        break;
    }
    programLog(6, "Send a COV notification, invoke ID [" + std::to_string(result) + "]");
}

// ---- MeasuredValue ----

MeasuredValue::MeasuredValue(RangeClass k)
    : kind(k), reporter(*this, k, [this] { return getPresentValue(); }) {}

MeasuredValue::~MeasuredValue() = default;

double MeasuredValue::getPresentValue() const {
    // presentValue and reportedValue are guarded by objectMutex, not by fieldMutex.
    Lock lock(objectMutex);
    return presentValue;
}

void MeasuredValue::setPresentValue(double v) {
    // Subscribers are notified only when store reports a change past the COV increment, and only
    // after store has released objectMutex.
    if (AnalogCommon::store(*this, objectMutex, presentValue, reportedValue, v)) {
        notifyCovSubscribers();
    }
}

uint16_t MeasuredValue::covValues(CovPropertyValue *values) {
    // Identifier and flags take fieldMutex, so they are read before objectMutex is held.
    const uint32_t id = getObjectIdentifier();
    const StatusFlags flags = getStatusFlags();
    Lock lock(objectMutex);
    // The value now being sent becomes the base that store measures later changes from.
    reportedValue = presentValue;
    values[0] = CovPropertyValue{id, kPropPresentValue, 0xFFFFFFFF, {}};
    // A large analog value reports the double itself; the other class sends a float, which rounds,
    // e.g. 0.1 goes out as 0.100000001490116.
    if (kind == RangeClass::LargeAnalogValue) {
        values[0].value.datatype = kDtDouble;
        values[0].value.value.d = presentValue;
    } else {
        values[0].value.datatype = kDtReal;
        values[0].value.value.f = static_cast<float>(presentValue);
    }
    // values must have room for two entries, and 2 is the count returned.
    values[1] = AnalogCommon::statusFlagsValue(id, flags);
    return 2;
}

void MeasuredValue::covSent(int result) {
    AnalogCommon::logCovResult(result, kind == RangeClass::AnalogInput);
}

void MeasuredValue::tickCov(int elapsedMs) {
    serveCovSubscriptions(elapsedMs);
}

void MeasuredValue::tickReporting(int elapsedMs) {
    reporter.tick(elapsedMs);
}

bool MeasuredValue::saveConfig(const std::string &directory) {
    // stateMember is called without an inserter, and the state-file kind follows the class.
    return writeStateFile(directory, kind == RangeClass::LargeAnalogValue ? kKindLargeAnalogValue : kKindAnalogInput,
                          AnalogCommon::stateMember(*this));
}

bool MeasuredValue::loadConfig(const std::string &directory) {
    // The callback receives the file's member and returns readState's closure; the path only names
    // the file in refusal lines.
    return readStateFile(
        directory, kind == RangeClass::LargeAnalogValue ? kKindLargeAnalogValue : kKindAnalogInput,
        [this, &directory](const JsonItem &m) {
            const char *kindName =
                kind == RangeClass::LargeAnalogValue ? kKindLargeAnalogValue : kKindAnalogInput;
            return AnalogCommon::readState(*this, m, AnalogCommon::kAnalogKeys,
                                           stateFilePath(directory, kindName));
        });
}

int MeasuredValue::sendEventNotificationTo(const BACnetDestination &recipient, uint8_t from, uint8_t to) {
    return reporter.sendTo(recipient, from, to);
}

int MeasuredValue::sendEventNotification(uint8_t from, uint8_t to, int32_t sourceKind) {
    return reporter.sendBroadcast(from, to, sourceKind);
}

void MeasuredValue::relayAlarmState(uint8_t from, uint8_t to) {
    reporter.relay(from, to);
}

// ---- the two classes ----

AnalogInput::AnalogInput(uint32_t instance, const std::string &name, uint32_t units)
    : MeasuredValue(RangeClass::AnalogInput) {
    // The present value is set to 0 before reporting is set up; the time delays start at 1 second
    // and units are made read-only, so readState leaves them alone.
    startAnalog(*this, instance, kObjAnalogInput, name, units);
    setPresentValue(0.0);
    startReporting(*this);
    setMinPresValue(0.0);
    setMaxPresValue(0.0);
    finishReporting(*this, 1);
    setUnitsReadOnly(true);
}

LargeAnalogValue::LargeAnalogValue(uint32_t instance, const std::string &name, uint32_t units)
    : MeasuredValue(RangeClass::LargeAnalogValue) {
    // Unlike AnalogInput, no minimum or maximum present value is set, delays start at 0, and units
    // are not made read-only here.
    startAnalog(*this, instance, kObjLargeAnalogValue, name, units);
    setPresentValue(0.0);
    startReporting(*this);
    finishReporting(*this, 0);
}
