/*
 * Base state for the device's BACnet objects. Each property lives in a field guarded by
 * fieldMutex, and the macros give every plain field a getter and setter that take that lock for
 * the one access. Status flags and event state change together in single locked steps. The fault
 * bit has two sources: a value still awaited, which is stored, and alarm settings not known, which
 * is added on read; reliability reports the two apart. The high and low limits and the deadband
 * correct each other when set one at a time, collecting log lines under the lock and writing them
 * after it is released, while restoreBand sets the whole band unchecked. COVSubscription counts a
 * subscription's lifetime down in milliseconds, and the last helpers keep three event texts and
 * time stamps and compare against local time.
 */
#include "objects/bacnet_object.h"

#include "device/alarm.h"
#include "objects/clock.h"
#include "device/program_services.h"

#include <cstring>

namespace {

using Lock = std::lock_guard<std::mutex>;

// Number of event texts and time stamps; every index-taking method refuses or returns an empty
// value at this bound. Index 1 is the slot the fault record uses.
constexpr uint8_t kTextCount = 3;

}  // namespace

// ---- COVSubscription ----

PackedError COVSubscription::setLifetime(uint32_t seconds) {
    // Lifetimes of 1 to 57599 seconds are taken; 0 or more than 57599 is refused with that error.
    // The top case gives 57,599,000 ms, well inside 32 bits.
    if (seconds == 0 || seconds > 57599) {
        return kErrorOptionalFunctionalityNotSupported;
    }
    remainingMs = seconds * 1000;
    // The next countLifetime call only starts the count, so time that elapsed before the
    // subscription began is not charged to it.
    started = false;
    return kErrorNone;
}

void COVSubscription::countLifetime(uint32_t elapsedMs) {
    if (!started) {
        started = true;
        return;
    }
    // Clamped at zero: 5000 ms left with 7000 elapsed gives 0, not a wrapped-around unsigned
    // value.
    remainingMs = remainingMs > elapsedMs ? remainingMs - elapsedMs : 0;
}

void COVSubscription::setSubscriber(const CovSubscriber *record) {
    // A null record leaves the subscriber as it is.
    if (record != nullptr) {
        subscriber = *record;
    }
}

void COVSubscription::copySubscriber(CovSubscriber *out) const {
    if (out != nullptr) {
        *out = subscriber;
    }
}

// ---- construction ----

BACnetObject::BACnetObject() {
    for (auto &stamp : eventTimeStamps) {
        stamp = timeStampUnspecified();
    }
}

BACnetObject::~BACnetObject() = default;

void BACnetObject::clearAlarmEntries() {
    alarmEntries.clear();
}

// Base defaults for classes without periodic work or state files: ticks do nothing, saving reports
// success and loading reports false; MeasuredValue defines its own tickReporting, saveConfig and
// loadConfig.
void BACnetObject::tickCovPeriod(int) {}
void BACnetObject::tickReporting(int) {}
bool BACnetObject::saveConfig(const std::string &) {
    return true;
}
bool BACnetObject::loadConfig(const std::string &) {
    return false;
}

// ---- plain fields ----

#define OBJECT_FIELD(Type, getter, setter, field) \
    Type BACnetObject::getter() const {           \
        Lock lock(fieldMutex);                    \
        return field;                             \
    }                                             \
    void BACnetObject::setter(Type v) {           \
        Lock lock(fieldMutex);                    \
        field = v;                                \
    }

// Each getter and setter takes fieldMutex for its one access; setters store v without any check,
// so setCovIncrement(0) is kept as given.
OBJECT_FIELD(uint32_t, getInstance, setInstance, instance)
OBJECT_FIELD(uint16_t, getObjectType, setObjectType, objectType)
OBJECT_FIELD(uint32_t, getUnits, setUnits, units)
OBJECT_FIELD(bool, isUnitsReadOnly, setUnitsReadOnly, unitsReadOnly)
OBJECT_FIELD(double, getCovIncrement, setCovIncrement, covIncrement)
OBJECT_FIELD(double, getMinPresValue, setMinPresValue, minPresValue)
OBJECT_FIELD(double, getMaxPresValue, setMaxPresValue, maxPresValue)
OBJECT_FIELD(int16_t, getCtNumber, setCtNumber, ctNumber)
OBJECT_FIELD(uint8_t, getEventState, setEventState, eventState)
OBJECT_FIELD(bool, getEventAlgorithmInhibit, setEventAlgorithmInhibit, eventAlgorithmInhibit)
OBJECT_FIELD(uint32_t, getTimeDelay, setTimeDelay, timeDelay)
OBJECT_FIELD(uint32_t, getTimeDelayNormal, setTimeDelayNormal, timeDelayNormal)
OBJECT_FIELD(uint32_t, getTimeDelayRemaining, setTimeDelayRemaining, timeDelayRemaining)
OBJECT_FIELD(uint32_t, getTimeDelayNormalRemaining, setTimeDelayNormalRemaining, timeDelayNormalRemaining)
OBJECT_FIELD(uint32_t, getNotificationClass, setNotificationClass, notificationClass)
OBJECT_FIELD(bool, getUseAbsoluteValue, setUseAbsoluteValue, useAbsoluteValue)
#undef OBJECT_FIELD

uint32_t BACnetObject::getDeviceInstance() const {
    Lock lock(fieldMutex);
    return deviceInstance;
}

// Membership of the root device is settled here, once: a client that later
// rewrites the Device's object-identifier changes the root instance in
// force, and a comparison made at every send would then turn every root
// object into one of an unknown device until the next restart.
void BACnetObject::setDeviceInstance(uint32_t v) {
    // The comparison with programBaseInstance is made before fieldMutex is taken.
    const bool root = v == programBaseInstance();
    Lock lock(fieldMutex);
    deviceInstance = v;
    rootMember = root;
}

int32_t BACnetObject::getSendingDevice() const {
    Lock lock(fieldMutex);
    // Example: with a base instance of 1000, setDeviceInstance(1000) makes this -1 and
    // setDeviceInstance(1005) makes it 1005.
    return rootMember ? -1 : static_cast<int32_t>(deviceInstance);
}

uint32_t BACnetObject::getObjectIdentifier() const {
    Lock lock(fieldMutex);
    // Type and instance are read under one lock, so the identifier never pairs an old type with a
    // new instance.
    return objectIdMake(objectType, instance);
}

std::string BACnetObject::getObjectName() const {
    Lock lock(fieldMutex);
    return objectName;
}

void BACnetObject::setObjectName(const std::string &v) {
    Lock lock(fieldMutex);
    objectName = v;
}

// Evaluates the expression under fieldMutex, so a derived value sees one consistent set of fields.
#define OBJECT_GET(Type, getter, expression) \
    Type BACnetObject::getter() const {      \
        Lock lock(fieldMutex);               \
        return expression;                   \
    }
// Changes one bit field as a read-modify-write under fieldMutex, so two callers setting different
// bits do not lose each other's change.
#define OBJECT_BITS(name, field, operation) \
    void BACnetObject::name() {             \
        Lock lock(fieldMutex);              \
        field operation;                    \
    }

// Unknown alarm settings add the fault bit and the inhibit on read only; the stored statusFlags
// and eventAlgorithmInhibit stay as set, so clearing alarmSettingsUnknown_ brings back their own
// values.
OBJECT_GET(bool, isOutOfService, outOfService)
OBJECT_GET(StatusFlags, getStatusFlags,
           alarmSettingsUnknown_ ? static_cast<StatusFlags>(statusFlags | kStatusFault) : statusFlags)
OBJECT_GET(bool, alarmSettingsUnknown, alarmSettingsUnknown_)
OBJECT_GET(bool, eventAlgorithmInhibited, eventAlgorithmInhibit || alarmSettingsUnknown_)
OBJECT_GET(uint32_t, getReliability, reliabilityLocked())
OBJECT_GET(bool, getEventDetectionEnable, eventDetectionEnable)
OBJECT_GET(double, getHighLimit, highLimit)
OBJECT_GET(double, getLowLimit, lowLimit)
OBJECT_GET(double, getDeadband, deadband)
OBJECT_GET(LimitEnable, getLimitEnable, limitEnable)
OBJECT_GET(bool, isLowLimitEnabled, (limitEnable & kLowLimitEnable) != 0)
OBJECT_GET(bool, isHighLimitEnabled, (limitEnable & kHighLimitEnable) != 0)
OBJECT_GET(EventTransitions, getEventEnable, eventEnable)
OBJECT_GET(bool, isToOffnormalEventEnabled, (eventEnable & kTransitionToOffnormal) != 0)
OBJECT_GET(bool, isToFaultEventEnabled, (eventEnable & kTransitionToFault) != 0)
OBJECT_GET(bool, isToNormalEventEnabled, (eventEnable & kTransitionToNormal) != 0)
OBJECT_GET(EventTransitions, getAckedTransitions, ackedTransitions)
OBJECT_GET(uint8_t, getNotifyType, notifyType)

OBJECT_BITS(enableLowLimit, limitEnable, |= kLowLimitEnable)
OBJECT_BITS(disableLowLimit, limitEnable, &= static_cast<LimitEnable>(~kLowLimitEnable))
OBJECT_BITS(enableHighLimit, limitEnable, |= kHighLimitEnable)
OBJECT_BITS(disableHighLimit, limitEnable, &= static_cast<LimitEnable>(~kHighLimitEnable))
OBJECT_BITS(enableToOffnormalEvent, eventEnable, |= kTransitionToOffnormal)
OBJECT_BITS(enableToFaultEvent, eventEnable, |= kTransitionToFault)
OBJECT_BITS(enableToNormalEvent, eventEnable, |= kTransitionToNormal)
OBJECT_BITS(disableToOffnormalEvent, eventEnable, &= static_cast<EventTransitions>(~kTransitionToOffnormal))
OBJECT_BITS(disableToFaultEvent, eventEnable, &= static_cast<EventTransitions>(~kTransitionToFault))
OBJECT_BITS(disableToNormalEvent, eventEnable, &= static_cast<EventTransitions>(~kTransitionToNormal))
OBJECT_BITS(setAckedToOffnormal, ackedTransitions, |= kTransitionToOffnormal)
OBJECT_BITS(setAckedToFault, ackedTransitions, |= kTransitionToFault)
OBJECT_BITS(setAckedToNormal, ackedTransitions, |= kTransitionToNormal)
OBJECT_BITS(clearAckedToOffnormal, ackedTransitions, &= static_cast<EventTransitions>(~kTransitionToOffnormal))
OBJECT_BITS(clearAckedToFault, ackedTransitions, &= static_cast<EventTransitions>(~kTransitionToFault))
OBJECT_BITS(clearAckedToNormal, ackedTransitions, &= static_cast<EventTransitions>(~kTransitionToNormal))
#undef OBJECT_GET
#undef OBJECT_BITS

// A value that has not come from the measurement yet outranks settings that are not known:
// the fault bit the wait sets must read with a reliability other than no-fault.
uint32_t BACnetObject::reliabilityLocked() const {
    // The caller must hold fieldMutex. The stored fault bit, which among these methods only
    // setAwaitingValue sets, gives communication failure; unknown settings, which only add the bit
    // on read, give configuration error.
    return (statusFlags & kStatusFault) != 0 ? kReliabilityCommunicationFailure
           : alarmSettingsUnknown_           ? kReliabilityConfigurationError
                                             : kReliabilityNoFault;
}

ReportingSnapshot BACnetObject::getReportingSnapshot() const {
    // One lock covers the whole snapshot, so reporting sees fields from a single moment; flags,
    // inhibit and reliability are derived as the getters derive them.
    Lock lock(fieldMutex);
    const StatusFlags flags =
        alarmSettingsUnknown_ ? static_cast<StatusFlags>(statusFlags | kStatusFault) : statusFlags;
    return ReportingSnapshot{highLimit,         lowLimit,          deadband,        limitEnable,
                             eventEnable,       flags,             eventState,      timeDelay,
                             timeDelayNormal,   notificationClass, notifyType,      useAbsoluteValue,
                             eventDetectionEnable, eventAlgorithmInhibit || alarmSettingsUnknown_, outOfService,
                             reliabilityLocked()};
}

void BACnetObject::setAlarmSettingsUnknown(bool v) {
    Lock lock(fieldMutex);
    alarmSettingsUnknown_ = v;
}

// ---- status flags and event state: each a read-modify-write under the lock ----

void BACnetObject::setOutOfService(bool v) {
    Lock lock(fieldMutex);
    // Sets the property and its status flag together.
    outOfService = v;
    statusFlags = v ? (statusFlags | kStatusOutOfService) : (statusFlags & ~kStatusOutOfService);
}

void BACnetObject::setOutOfServiceFlag(bool v) {
    Lock lock(fieldMutex);
    // Only the flag changes: the outOfService property keeps its value, so the two may differ.
    statusFlags = v ? (statusFlags | kStatusOutOfService) : (statusFlags & ~kStatusOutOfService);
}

bool BACnetObject::setAwaitingValue(bool v) {
    Lock lock(fieldMutex);
    const StatusFlags before = statusFlags;
    // Returns whether the flags changed, e.g. setting true when the bit is already set returns
    // false.
    statusFlags = v ? (statusFlags | kStatusFault) : (statusFlags & ~kStatusFault);
    return statusFlags != before;
}

bool BACnetObject::isAwaitingValue() const {
    Lock lock(fieldMutex);
    // Reads the stored bit only; unknown alarm settings do not count as awaiting.
    return (statusFlags & kStatusFault) != 0;
}

void BACnetObject::setInAlarm(bool v) {
    Lock lock(fieldMutex);
    // The event state is left as it is.
    statusFlags = v ? (statusFlags | kStatusInAlarm) : (statusFlags & ~kStatusInAlarm);
}

void BACnetObject::setEventStateNormal() {
    Lock lock(fieldMutex);
    eventState = kEventStateNormal;
    statusFlags &= static_cast<StatusFlags>(~kStatusInAlarm);
}

void BACnetObject::setHighLimitState(bool v) {
    Lock lock(fieldMutex);
    // Passing false returns to normal and clears in-alarm whatever the state was, even a low-limit
    // state.
    eventState = v ? kEventStateHighLimit : kEventStateNormal;
    statusFlags = v ? (statusFlags | kStatusInAlarm) : (statusFlags & ~kStatusInAlarm);
}

void BACnetObject::setLowLimitState(bool v) {
    Lock lock(fieldMutex);
    eventState = v ? kEventStateLowLimit : kEventStateNormal;
    statusFlags = v ? (statusFlags | kStatusInAlarm) : (statusFlags & ~kStatusInAlarm);
}

void BACnetObject::setFaultState() {
    Lock lock(fieldMutex);
    eventState = kEventStateFault;
    // Fault sets in-alarm as the limit states do.
    statusFlags |= kStatusInAlarm;
}

void BACnetObject::resumeFault(const FaultRecord &record) {
    Lock lock(fieldMutex);
    if (!eventDetectionEnable) {
        return;  // nothing reports, nothing is in fault
    }
    eventState = kEventStateFault;
    statusFlags |= kStatusInAlarm;
    // The fault transition keeps index 1 of stamps and texts, the same slot faultRecord reads
    // back.
    eventTimeStamps[1] = record.stamp;
    eventMessageTexts[1] = record.text;
    // Only the to-fault acknowledgement follows the record; the other two bits are left as they
    // are.
    ackedTransitions = record.acked ? static_cast<EventTransitions>(ackedTransitions | kTransitionToFault)
                                    : static_cast<EventTransitions>(ackedTransitions & ~kTransitionToFault);
}

FaultRecord BACnetObject::faultRecord() const {
    Lock lock(fieldMutex);
    return FaultRecord{eventTimeStamps[1], eventMessageTexts[1], (ackedTransitions & kTransitionToFault) != 0};
}

void BACnetObject::setEventDetectionEnable(bool v) {
    Lock lock(fieldMutex);
    // Only a switch from on to off resets stamps, state and acknowledgements; switching on, or
    // writing the same value, changes nothing else.
    const bool switchedOff = eventDetectionEnable && !v;
    eventDetectionEnable = v;
    if (switchedOff) {
        for (auto &stamp : eventTimeStamps) {
            stamp = timeStampUnspecified();
        }
        // Normal with in-alarm still set would be a state no client can clear.
        eventState = kEventStateNormal;
        statusFlags &= static_cast<StatusFlags>(~kStatusInAlarm);
        // Nor can a client acknowledge what no longer reports.
        ackedTransitions = kTransitionToOffnormal | kTransitionToFault | kTransitionToNormal;
    }
}

// ---- limits with auto-correction ----
//
// A correction acts only on an empty or inverted band (high - deadband <=
// low, the test the property writes make): a margin wider than that would
// push the high limit of a narrow band (a power factor, a frequency) out of
// reach and so switch its alarm off without a word.

void BACnetObject::correctLimits(void (BACnetObject::*apply)(double, std::vector<std::string> &), double v) {
    // The apply method runs under fieldMutex and only collects log lines; they are written after
    // the lock is released, so programLog is never called while fieldMutex is held here.
    std::vector<std::string> lines;
    {
        Lock lock(fieldMutex);
        (this->*apply)(v, lines);
    }
    for (const auto &line : lines) {
        programLog(3, line);
    }
}

void BACnetObject::setHighLimit(double v) {
    correctLimits(&BACnetObject::applyHighLimit, v);
}

void BACnetObject::setLowLimit(double v) {
    correctLimits(&BACnetObject::applyLowLimit, v);
}

void BACnetObject::setDeadband(double v) {
    correctLimits(&BACnetObject::applyDeadband, v);
}

void BACnetObject::setLimits(double high, double low, double deadband) {
    std::vector<std::string> lines;
    {
        // High and low are stored as given, without the cross-checks of applyHighLimit and
        // applyLowLimit; only the deadband test, with both limits enabled, can still move one of
        // them.
        Lock lock(fieldMutex);
        highLimit = high;
        lowLimit = low;
        applyDeadband(deadband, lines);
    }
    for (const auto &line : lines) {
        programLog(3, line);
    }
}

void BACnetObject::restoreBand(double high, double low, double d, LimitEnable enable) {
    // The band is stored whole with no correction and no log line; any enable bit other than the
    // two limit bits is dropped.
    Lock lock(fieldMutex);
    highLimit = high;
    lowLimit = low;
    deadband = d;
    limitEnable = enable & (kLowLimitEnable | kHighLimitEnable);
}

void BACnetObject::applyHighLimit(double x, std::vector<std::string> &lines) {
    double high = x;
    if ((limitEnable & kLowLimitEnable) != 0) {
        // Example: with low 20 enabled and high set to 10, the two swap, giving high 20 and low
        // 10, and a line is logged.
        if (lowLimit > x) {
            high = lowLimit;
            lowLimit = x;
            lines.push_back("Found misconfigured low-limit (high-limit < low-limit) in: " + objectName +
                            ", autocorrecting low-limit to " + formatFixed(static_cast<float>(lowLimit), 3));
        } else if (lowLimit == x && x >= 1) {
            lowLimit = x - 1;
            lines.push_back("Found misconfigured low-limit (high-limit = low-limit) in: " + objectName +
                            ", autocorrecting low-limit to " + formatFixed(static_cast<float>(lowLimit), 3));
        }
    }
    highLimit = high;
    // The current deadband is then tested against the new limits.
    applyDeadband(deadband, lines);
}

void BACnetObject::applyLowLimit(double x, std::vector<std::string> &lines) {
    double low = x;
    if ((limitEnable & kHighLimitEnable) != 0) {
        // Mirrors applyHighLimit: a low limit above the enabled high swaps the two, and an equal
        // one raises high by one with no lower bound on x.
        if (highLimit < x) {
            low = highLimit;
            highLimit = x;
            lines.push_back("Found misconfigured high-limit (high-limit < low-limit) in: " + objectName +
                            ", autocorrecting high-limit to " +
                            formatFixed(static_cast<float>(highLimit), 3));
        } else if (highLimit == x) {
            highLimit = x + 1;
            lines.push_back("Found misconfigured high-limit (high-limit = low-limit) in: " + objectName +
                            "autocorrecting high-limit to " + formatFixed(static_cast<float>(highLimit), 3));
        }
    }
    lowLimit = low;
    applyDeadband(deadband, lines);
}

void BACnetObject::applyDeadband(double d, std::vector<std::string> &lines) {
    // Corrections apply only with both limits enabled; with one or none enabled any deadband is
    // stored as given.
    const bool bothEnabled = (limitEnable & (kLowLimitEnable | kHighLimitEnable)) ==
                             (kLowLimitEnable | kHighLimitEnable);
    if (bothEnabled) {
        const double low = lowLimit;
        // Example: low 10, high 12, deadband 5: 12 - 5 <= 10, so high becomes 10 + 2 + 5 = 17,
        // leaving high - deadband 2 above low.
        if (highLimit - d <= low) {
            highLimit = low + 2 + d;
            lines.push_back("Found misconfigured deadband, autocorrecting high-limit to " +
                            formatFixed(static_cast<float>(highLimit), 3));
        }
        // The new deadband decides: testing the old one would move a sound
        // low limit when the deadband shrinks.
        if (highLimit - d <= lowLimit) {
            // Places low 2 + d below the high limit as it now stands.
            lowLimit = highLimit - 2 - d;
            lines.push_back("Found misconfigured deadband, autocorrecting low-limit to " +
                            formatFixed(static_cast<float>(lowLimit), 3));
        }
    }
    // The deadband is stored last, whether or not a limit moved.
    deadband = d;
}

// ---- event texts and time stamps ----

bool BACnetObject::setEventMessageText(const std::string &text, uint8_t index) {
    // The index is checked before the lock; an out-of-range write returns false and changes
    // nothing.
    if (index >= kTextCount) {
        return false;
    }
    Lock lock(fieldMutex);
    eventMessageTexts[index] = text;
    return true;
}

std::string BACnetObject::getEventMessageText(uint8_t index) const {
    if (index >= kTextCount) {
        return {};
    }
    Lock lock(fieldMutex);
    return eventMessageTexts[index];
}

bool BACnetObject::setTimeStamp(const BACnetTimeStamp &stamp, uint8_t index) {
    // Stamps share the texts' bound of three.
    if (index >= kTextCount) {
        return false;
    }
    Lock lock(fieldMutex);
    eventTimeStamps[index] = stamp;
    return true;
}

BACnetTimeStamp BACnetObject::getEventTimeStamp(uint8_t index) const {
    if (index >= kTextCount) {
        // An out-of-range index gets a zero-filled stamp rather than an unspecified one.
        BACnetTimeStamp zero;
        std::memset(&zero, 0, sizeof zero);
        return zero;
    }
    Lock lock(fieldMutex);
    return eventTimeStamps[index];
}

bool BACnetObject::stampEventTime(uint8_t index) {
    if (index >= kTextCount) {
        return false;
    }
    // Local time is read before fieldMutex is taken.
    const std::tm now = objectsLocalTime();
    Lock lock(fieldMutex);
    BACnetTimeStamp &stamp = eventTimeStamps[index];
    stamp.choice = kTimeStampDateTime;
    stamp.time = BACnetTime{static_cast<uint8_t>(now.tm_hour), static_cast<uint8_t>(now.tm_min),
                            static_cast<uint8_t>(now.tm_sec), 0};
    // The year goes in as tm_year, years since 1900, the month is made 1 to 12, and Sunday's 0
    // becomes 7 so weekdays run from Monday 1 to Sunday 7; hundredths are 0.
    stamp.date = BACnetDate{static_cast<uint8_t>(now.tm_year), static_cast<uint8_t>(now.tm_mon + 1),
                            static_cast<uint8_t>(now.tm_mday),
                            static_cast<uint8_t>(now.tm_wday == 0 ? 7 : now.tm_wday)};
    return true;
}

bool BACnetObject::isValidToday(uint8_t validDays) const {
    const std::tm now = objectsLocalTime();
    // Monday is bit 7 down to Sunday bit 1.
    const int weekday = now.tm_wday == 0 ? 7 : now.tm_wday;
    // 0x100 >> weekday gives 0x80 for Monday and 0x02 for Sunday; bit 0 is never tested. Example:
    // validDays 0x80 is true only on Mondays.
    return (validDays & (0x100 >> weekday)) != 0;
}

int BACnetObject::compareTimeOfDay(const BACnetTime &time) const {
    const std::tm now = objectsLocalTime();
    // Both times become seconds since midnight, with hundredths ignored: now 08:00:00 is 28800,
    // and against 07:59:59 at 28799 the result is 1.
    const int a = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
    const int b = time.hour * 3600 + time.minute * 60 + time.second;
    return a == b ? 0 : (a > b ? 1 : -1);
}
