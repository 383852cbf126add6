/*
 * Evaluates an object's out-of-range event state on each tick and reports its transitions. tick
 * reads the object's reporting settings and handles a reliability fault first, then algorithm
 * inhibit, then counts the time delays with countOn against the high and low limits. A transition
 * stamps its time, sets the object's state and acked bits through acknowledge, then calls notify,
 * relay and reload. notify sends to the recipients of the linked notification class through
 * sendTo, which fills the shared record_ and values_ with fill or fillFault before calling send.
 * relay hands the state to alarm entries and broadcasts when the class has no recipients. A device
 * notification that finds no binding waits in waiting_ and is retried at the start of each tick.
 */
#include "objects/out_of_range.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bacnet/stack/apdu.h"
#include "bacnet/stack/stack.h"
#include "device/alarm.h"
#include "objects/notification_class.h"
#include "device/program_services.h"

namespace {

// Returned by gate for any to state other than normal, fault, high limit and low limit.
constexpr PackedError kValueOutOfRange = errMake(kErrorClassProperty, kErrorCodeValueOutOfRange);
constexpr uint32_t kBroadcastProcessId = 0xFFFF;
constexpr uint32_t kBroadcastClass = 0x3FFFFF;
constexpr uint16_t kRecipientMaxApdu = 480;
// The block a notification's text travels in.
constexpr size_t kTextBlock = 256;

// Saturating subtraction: 300 remaining with 1000 elapsed gives 0, not a wrapped value near four
// billion.
uint32_t countDown(uint32_t remaining, uint32_t elapsed) {
    return remaining < elapsed ? 0 : remaining - elapsed;
}

// Every state other than high and low limit, fault included, maps to Normal; relay and sendTo
// match alarm entries against this.
uint8_t alarmStateOf(uint8_t eventState) {
    switch (eventState) {
    case kEventStateHighLimit:
        return static_cast<uint8_t>(AlarmState::High);
    case kEventStateLowLimit:
        return static_cast<uint8_t>(AlarmState::Low);
    default:
        return static_cast<uint8_t>(AlarmState::Normal);
    }
}

// An entry with an empty followed list follows no state.
bool follows(const AlarmEntry &entry, int32_t alarmState) {
    return std::find(entry.followedStates.begin(), entry.followedStates.end(), alarmState) !=
           entry.followedStates.end();
}

// The transition a move to this event state is.
EventTransitions transitionTo(uint8_t to) {
    // Every state other than normal and fault, high and low limit included, counts as a
    // to-offnormal transition.
    switch (to) {
    case kEventStateNormal:
        return kTransitionToNormal;
    case kEventStateFault:
        return kTransitionToFault;
    default:
        return kTransitionToOffnormal;
    }
}

// Relies on the DatalinkType enumerators from BacnetIp to BacnetMstp being contiguous; gate holds
// every notification back for any other type.
bool bacnetDatalink() {
    const uint32_t type = programDatalinkType();
    return type >= static_cast<uint32_t>(DatalinkType::BacnetIp) &&
           type <= static_cast<uint32_t>(DatalinkType::BacnetMstp);
}

}  // namespace

// Done in 64 bits and clamped: 5 gives 5000, and 4294968 seconds or more give 0xFFFFFFFF instead
// of wrapping.
uint32_t delayMilliseconds(uint32_t seconds) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{seconds} * 1000, 0xFFFFFFFFu));
}

// The port follows the datalink type, and every type other than IPv6 and MS/TP gets the IP port.
BACnetAddress recipientAddress(const BACnetRecipient &recipient, uint32_t datalinkType) {
    BACnetAddress address;
    // Zeroed first, so the fields not set below, such as the network of a local recipient, read as
    // zero.
    std::memset(&address, 0, sizeof address);
    switch (static_cast<DatalinkType>(datalinkType)) {
    case DatalinkType::BacnetIpv6:
        address.port = kPortBipv6;
        break;
    case DatalinkType::BacnetMstp:
        address.port = kPortMstp;
        break;
    default:
        address.port = kPortBip;
        break;
    }
    address.maxApdu = kRecipientMaxApdu;
    // The MAC length is capped at kMaxMac, so neither memcpy below copies past the address
    // buffers.
    const uint8_t length = static_cast<uint8_t>(std::min<uint16_t>(recipient.macLength, kMaxMac));
    // Network 0 is the local network, so the MAC goes into the address's own mac field.
    if (recipient.network == 0) {
        address.macLength = length;
        std::memcpy(address.mac, recipient.mac, length);
    } else if (recipient.network == 0xFFFF && length == 0) {
        address.network = 0xFFFF;
    } else {
        // Sent as a local broadcast, which the router to that network takes.
        address.network = recipient.network;
        address.remoteLength = length;
        std::memcpy(address.remoteAddress, recipient.mac, length);
    }
    return address;
}

// presentValue is called each time the value is needed, in tick and followReliability. The object
// is held by reference and must outlive the reporter.
OutOfRangeReporter::OutOfRangeReporter(BACnetObject &object, RangeClass kind, std::function<double()> presentValue)
    : object_(object), kind_(kind), presentValue_(std::move(presentValue)) {}

// Both delay counters go back to their full lengths in milliseconds after every transition.
void OutOfRangeReporter::reload() {
    object_.setTimeDelayRemaining(delayMilliseconds(object_.getTimeDelay()));
    object_.setTimeDelayNormalRemaining(delayMilliseconds(object_.getTimeDelayNormal()));
}

// A recipient's window holds its from and to seconds themselves: the
// all-day recipient, 00:00:00 to 23:59:59, is reached at every second.
void OutOfRangeReporter::notify(EventTransitions bit, uint8_t from, uint8_t to) {
    // With no notification class linked, nothing is sent.
    NotificationClass *link = link_.load();
    if (link == nullptr) {
        return;
    }
    for (const BACnetDestination &recipient : link->getRecipients()) {
        // A recipient is skipped unless it takes this transition and today is among its valid
        // days.
        if ((recipient.transitions & bit) == 0 || !object_.isValidToday(recipient.validDays) ||
            object_.compareTimeOfDay(recipient.from) < 0 || object_.compareTimeOfDay(recipient.to) > 0) {
            continue;
        }
        // The result is not used here; sendTo logs it itself.
        sendTo(recipient, from, to);
    }
}

// Without a linked class no transition asks for acknowledgement, so acknowledge sets the acked bit
// at once.
bool OutOfRangeReporter::ackRequired(EventTransitions bit) const {
    NotificationClass *link = link_.load();
    if (link == nullptr) {
        return false;
    }
    switch (bit) {
    case kTransitionToOffnormal:
        return link->isAckRequiredToOffnormal();
    case kTransitionToFault:
        return link->isAckRequiredToFault();
    default:
        return link->isAckRequiredToNormal();
    }
}

// Any bit other than offnormal and fault takes the to-normal priority.
uint32_t OutOfRangeReporter::priorityOf(EventTransitions bit) const {
    NotificationClass *link = link_.load();
    if (link == nullptr) {
        return NotificationClass::kDefaultPriority;
    }
    switch (bit) {
    case kTransitionToOffnormal:
        return link->getToOffnormalPriority();
    case kTransitionToFault:
        return link->getToFaultPriority();
    default:
        return link->getToNormalPriority();
    }
}

// The device takes no AcknowledgeAlarm: a transition whose class asks for
// none is acknowledged as it happens; one the class wants acknowledged (and
// that the object reports) stays unacknowledged until a client sets its bit.
void OutOfRangeReporter::acknowledge(EventTransitions bit) {
    // A transition left out of event-enable is never awaited, so its acked bit is set even when
    // the class asks for acknowledgement.
    const bool reported = (object_.getEventEnable() & bit) != 0;
    const bool awaited = reported && ackRequired(bit);
    switch (bit) {
    case kTransitionToOffnormal:
        awaited ? object_.clearAckedToOffnormal() : object_.setAckedToOffnormal();
        return;
    case kTransitionToFault:
        awaited ? object_.clearAckedToFault() : object_.setAckedToFault();
        return;
    default:
        awaited ? object_.clearAckedToNormal() : object_.setAckedToNormal();
        return;
    }
}

// An object whose reliability says a fault is in fault, whatever its value
// and limits: its limits may be no one's (alarm settings not known) or its
// value no measurement (its data not come), so nothing is evaluated from
// them, not even by event-algorithm-inhibit, which holds only the limits'
// algorithm. The fault ends in normal; the limits are evaluated again from
// the tick after, their delays counted from there.
void OutOfRangeReporter::followReliability(uint8_t s, uint32_t reliability) {
    // The value is captured on the fault path too, so fillFault reports the value at the moment of
    // the change.
    const double pv = presentValue_();
    snapshot_.present = static_cast<float>(pv);
    snapshot_.presentDouble = pv;
    if (reliability != kReliabilityNoFault) {
        // Already in fault: nothing happens until reliability clears, so a lasting fault is
        // reported once.
        if (s == kEventStateFault) {
            return;
        }
        // Timestamp slot 1 is the to-fault one; fill and fillFault read slot 0 for to-offnormal
        // and slot 2 for to-normal.
        object_.stampEventTime(1);
        object_.setFaultState();
        acknowledge(kTransitionToFault);
        notify(kTransitionToFault, s, kEventStateFault);
        // There is no relay on this path, so alarm entries hear only of limit transitions.
        reload();
        return;
    }
    // Reached only in fault with reliability back to no-fault, because tick calls in here only for
    // those two cases.
    object_.stampEventTime(2);
    object_.setEventStateNormal();
    acknowledge(kTransitionToNormal);
    notify(kTransitionToNormal, kEventStateFault, kEventStateNormal);
    reload();
}

// Used both when the normal delay runs out and when a limit is disabled while in its state. Unlike
// the fault path, it also relays the change to alarm entries.
void OutOfRangeReporter::returnToNormal(uint8_t from) {
    object_.stampEventTime(2);
    object_.setEventStateNormal();
    acknowledge(kTransitionToNormal);
    notify(kTransitionToNormal, from, kEventStateNormal);
    relay(alarmStateOf(from), static_cast<uint8_t>(AlarmState::Normal));
    reload();
}

void OutOfRangeReporter::tick(int elapsedMs) {
    // A zero or negative elapsed time counts as none.
    const uint32_t e = elapsedMs > 0 ? static_cast<uint32_t>(elapsedMs) : 0;
    // ticks_ numbers the ticks, so countOn can tell whether a count was carried on from the tick
    // just before.
    ++ticks_;
    // Waiting notifications are retried before the enable check, so they go out or time out even
    // with event detection off.
    retryWaiting(e);
    const ReportingSnapshot config = object_.getReportingSnapshot();
    if (!config.eventDetectionEnable) {
        return;
    }
    uint32_t r1 = object_.getTimeDelayRemaining();
    uint32_t r2 = object_.getTimeDelayNormalRemaining();
    const uint8_t s = config.eventState;
    snapshot_.eventState = s;
    // Reliability takes precedence over inhibit and the limits: a fault, or the end of one, is
    // handled by followReliability alone.
    if (config.reliability != kReliabilityNoFault || s == kEventStateFault) {
        followReliability(s, config.reliability);
        return;
    }
    // Inhibit returns a limit state to normal at once, with no delay and no relay, and nothing
    // else is evaluated while it is set.
    if (config.eventAlgorithmInhibit) {
        if (s != kEventStateNormal) {
            object_.stampEventTime(2);
            object_.setEventStateNormal();
            acknowledge(kTransitionToNormal);
            notify(kTransitionToNormal, s, kEventStateNormal);
            reload();
        }
        return;
    }

    const double pv = presentValue_();
    snapshot_.present = static_cast<float>(pv);
    snapshot_.presentDouble = pv;
    // With useAbsoluteValue, -12.5 is compared against the limits as 12.5.
    snapshot_.compared = config.useAbsoluteValue ? std::fabs(snapshot_.present) : snapshot_.present;
    snapshot_.low = static_cast<float>(config.lowLimit);
    snapshot_.high = static_cast<float>(config.highLimit);
    snapshot_.deadband = static_cast<float>(config.deadband);
    snapshot_.lowDouble = config.lowLimit;
    snapshot_.highDouble = config.highLimit;
    snapshot_.deadbandDouble = config.deadband;
    snapshot_.limitEnable = config.limitEnable;
    const float v = snapshot_.compared;
    const float high = snapshot_.high;
    const float low = snapshot_.low;
    const float db = snapshot_.deadband;
    const bool highEnabled = (config.limitEnable & kHighLimitEnable) != 0;
    const bool lowEnabled = (config.limitEnable & kLowLimitEnable) != 0;
    // Only the pulse converter may pass directly between high and low limit; the other kinds go
    // through normal.
    const bool passes = kind_ == RangeClass::PulseConverter;
    const uint32_t delay = delayMilliseconds(config.timeDelay);
    const uint32_t delayNormal = delayMilliseconds(config.timeDelayNormal);

    if (kind_ == RangeClass::AnalogInput) {
        programLog(7, "Analog-Input " + std::to_string(object_.getInstance()) + " timedelay=" + std::to_string(r1) +
                          " timedelaynormal=" + std::to_string(r2));
    }

    // A delay counts only while its condition holds without a break: the
    // counter starts over at every tick where the condition lapsed, so
    // spikes minutes apart never add up to an alarm. It counts from the
    // first tick that sees the condition, never from the tick before: the
    // condition may have begun just before this tick, and a time delay is
    // a least time.
    const auto key = [&](uint8_t condition, uint32_t length) {
        // A change of state, condition, limits, deadband, enable bits, absolute flag or delay
        // length gives a different key, which restarts the count.
        return DelayKey{s, condition, config.highLimit, config.lowLimit, config.deadband, config.limitEnable,
                        config.useAbsoluteValue, length};
    };
    // Moves straight from one limit state to the other, with no relay on this path.
    const auto passTo = [&](uint8_t from, uint8_t to) {
        object_.stampEventTime(0);
        if (to == kEventStateHighLimit) {
            object_.setHighLimitState(true);
        } else {
            object_.setLowLimitState(true);
        }
        acknowledge(kTransitionToOffnormal);
        notify(kTransitionToOffnormal, from, to);
        reload();
    };

    switch (s) {
    case kEventStateHighLimit:
        // The high limit disabled while in high limit ends the alarm at once, without the normal
        // delay.
        if (!highEnabled) {
            returnToNormal(kEventStateHighLimit);
            return;
        }
        if (passes) {
            // A value below an enabled low limit counts the offnormal delay toward low limit;
            // otherwise that counter is held at full length.
            if (lowEnabled && v < low) {
                r1 = countOn(offnormal_, r1, e, key(kBelow, delay));
                object_.setTimeDelayRemaining(r1);
                if (r1 == 0) {
                    passTo(kEventStateHighLimit, kEventStateLowLimit);
                    return;
                }
            } else {
                object_.setTimeDelayRemaining(delay);
            }
        }
        // Leaving high needs the value below high minus deadband: with high 100 and deadband 5, 94
        // counts toward normal, but 95 resets the counter.
        if (v < high - db) {
            r2 = countOn(normal_, r2, e, key(kBetween, delayNormal));
            object_.setTimeDelayNormalRemaining(r2);
            if (r2 == 0) {
                returnToNormal(kEventStateHighLimit);
            }
        } else {
            // Any tick at or above high minus deadband puts the normal delay back to full length.
            object_.setTimeDelayNormalRemaining(delayNormal);
        }
        return;
    case kEventStateLowLimit:
        if (!lowEnabled) {
            returnToNormal(kEventStateLowLimit);
            return;
        }
        if (passes) {
            // Unlike the high-limit case, a tick above the high limit returns here, so the normal
            // delay is neither counted nor reset on that tick.
            if (highEnabled && v > high) {
                r1 = countOn(offnormal_, r1, e, key(kAbove, delay));
                object_.setTimeDelayRemaining(r1);
                if (r1 == 0) {
                    passTo(kEventStateLowLimit, kEventStateHighLimit);
                }
                return;
            }
            object_.setTimeDelayRemaining(delay);
        }
        // Leaving low needs the value above low plus deadband: with low 10 and deadband 2, 12.5
        // counts, but 12 resets the counter.
        if (v > low + db) {
            r2 = countOn(normal_, r2, e, key(kBetween, delayNormal));
            object_.setTimeDelayNormalRemaining(r2);
            if (r2 == 0) {
                programLog(6, "Return to normal " + std::to_string(object_.getObjectIdentifier()));
                returnToNormal(kEventStateLowLimit);
            }
        } else {
            object_.setTimeDelayNormalRemaining(delayNormal);
        }
        return;
    case kEventStateNormal: {
        const BACnetTimeStamp toNormal = object_.getEventTimeStamp(2);
        if ((v < high || v > low) && toNormal.time.hour == 0xFF && toNormal.date.year == 0xFF &&
            toNormal.date.month == 0xFF) {
            object_.stampEventTime(2);
            object_.setEventStateNormal();
            reload();
            r1 = delay;
        }
        // A disabled limit never triggers, whatever the value.
        const bool above = highEnabled && v > high;
        const bool below = lowEnabled && v < low;
        // With neither limit passed, the offnormal delay is held at full length, so a later
        // excursion counts from the start.
        if (!above && !below) {
            object_.setTimeDelayRemaining(delay);
            return;
        }
        // One count, however many limits the value is past (a low limit
        // above the high one): each tick's time is counted once.
        r1 = countOn(offnormal_, r1, e, key(above ? kAbove : kBelow, delay));
        object_.setTimeDelayRemaining(r1);
        if (r1 != 0) {
            return;
        }
        // The delay has run out. The state moves toward the limit passed, high when both are
        // passed, followed by acknowledge, notify, relay and reload.
        object_.stampEventTime(0);
        if (above) {
            object_.setHighLimitState(true);
        } else {
            object_.setLowLimitState(true);
        }
        acknowledge(kTransitionToOffnormal);
        notify(kTransitionToOffnormal, kEventStateNormal, above ? kEventStateHighLimit : kEventStateLowLimit);
        relay(static_cast<uint8_t>(AlarmState::Normal),
              static_cast<uint8_t>(above ? AlarmState::High : AlarmState::Low));
        reload();
        return;
    }
    // Any other event state is left as it is.
    default:
        return;
    }
}

// Example: delay 5000 with ticks of 1000. The first tick of the condition returns 5000, then 4000,
// 3000, 2000, 1000 and 0. A lapse breaks the chain, and the next count starts again at 5000. A
// zero delay returns 0 on the first tick, so the transition happens at once.
uint32_t OutOfRangeReporter::countOn(DelayCount &count, uint32_t remaining, uint32_t elapsed, const DelayKey &key) {
    // Only a count this reporter carried on from the tick just before, for
    // the same condition and settings and left as it was, goes on: after a
    // lapse, a transition, a change of limits or delay, or a reload by
    // someone else, the tick's time began before the condition did.
    const bool goesOn = count.tick != 0 && count.tick + 1 == ticks_ && count.key == key && count.left == remaining;
    const uint32_t left = goesOn ? countDown(remaining, elapsed) : key.delay;
    count = DelayCount{ticks_, key, left};
    return left;
}

// Fills record_ and values_ for an out-of-range notification. The text it returns is also stored
// as the object's message in the to-offnormal or to-normal slot.
std::string OutOfRangeReporter::fill(uint8_t from, uint8_t to, int32_t sourceKind, int32_t sourceIndex) {
    AlarmEntry entry;
    entry.setDeadband(static_cast<float>(object_.getDeadband()));
    entry.delay = static_cast<int32_t>(object_.getTimeDelay());
    entry.setSourceKind(sourceKind);
    entry.setSourceIndex(sourceIndex);
    AlarmMessage message;
    message.entry = &entry;
    message.fromState = from;
    message.toState = to;
    message.highLimit = static_cast<float>(object_.getHighLimit());
    message.lowLimit = static_cast<float>(object_.getLowLimit());
    message.presentValue = snapshot_.present;
    message.objectName = object_.getObjectName();

    const bool offnormal = to != kEventStateNormal;
    record_.initiatingDevice = object_.getDeviceInstance();
    record_.eventObject = object_.getObjectIdentifier();
    record_.timeStamp = object_.getEventTimeStamp(offnormal ? 0 : 2);
    record_.eventType = kind_ == RangeClass::LargeAnalogValue ? kEventDoubleOutOfRange : kEventOutOfRange;
    record_.notifyType = object_.getNotifyType();
    record_.fromState = from;
    record_.toState = to;

    // The limit reported is the low one when going to low limit or returning from it, and the high
    // one otherwise.
    const bool lowSide = to == kEventStateLowLimit || (to == kEventStateNormal && from == kEventStateLowLimit);
    const StatusFlags flags =
        object_.getStatusFlags() & (kStatusInAlarm | kStatusFault | kStatusOverridden | kStatusOutOfService);
    // values_ is zeroed, so no bytes left from an earlier notification of another kind are sent.
    std::memset(&values_, 0, sizeof values_);
    if (kind_ == RangeClass::LargeAnalogValue) {
        values_.doubleOutOfRange = DoubleOutOfRangeEventValues{
            snapshot_.presentDouble, snapshot_.deadbandDouble, lowSide ? snapshot_.lowDouble : snapshot_.highDouble,
            flags};
    } else {
        values_.outOfRange =
            OutOfRangeEventValues{snapshot_.present, snapshot_.deadband, lowSide ? snapshot_.low : snapshot_.high, flags};
    }

    const std::string text = alarmBuildMessage(message);
    programLog(7, text);
    object_.setEventMessageText(text, offnormal ? 0 : 2);
    return text;
}

// Fills record_ and values_ for a change-of-reliability notification. Its one property value is
// the present value captured in snapshot_, as a double for LargeAnalogValue and a real otherwise.
std::string OutOfRangeReporter::fillFault(uint8_t from, uint8_t to) {
    const bool toFault = to == kEventStateFault;
    const uint32_t reliability = object_.getReliability();
    record_.initiatingDevice = object_.getDeviceInstance();
    record_.eventObject = object_.getObjectIdentifier();
    record_.timeStamp = object_.getEventTimeStamp(toFault ? 1 : 2);
    record_.eventType = kEventChangeOfReliability;
    record_.notifyType = object_.getNotifyType();
    record_.fromState = from;
    record_.toState = to;

    std::memset(&values_, 0, sizeof values_);
    ChangeOfReliabilityValues &x = values_.changeOfReliability;
    x.reliability = reliability;
    x.statusFlags =
        object_.getStatusFlags() & (kStatusInAlarm | kStatusFault | kStatusOverridden | kStatusOutOfService);
    x.count = 1;
    ChangeOfReliabilityEntry &value = x.entries[0];
    value.propertyId = kPropPresentValue;
    value.arrayIndex = kNoIndex;
    if (kind_ == RangeClass::LargeAnalogValue) {
        value.value.datatype = kDtDouble;
        value.value.value.d = snapshot_.presentDouble;
    } else {
        value.value.datatype = kDtReal;
        value.value.value.f = snapshot_.present;
    }

    const std::string text = alarmBuildFaultMessage(object_.getObjectName(), reliability, toFault);
    programLog(7, text);
    object_.setEventMessageText(text, toFault ? 1 : 2);
    return text;
}

int OutOfRangeReporter::send(int32_t device, int32_t recipient, const BACnetAddress *address,
                             const std::string &text) {
    // The text is copied into a fixed block on the stack, so the pointer passed on is valid only
    // during this call.
    CharStringStore<kTextBlock> block;
    const CharString *message = nullptr;
    // Empty text sends no message at all, not an empty one.
    if (!text.empty()) {
        // Never past the block, whatever the text builder gave.
        const size_t length = std::min(text.size(), kTextBlock);
        block.str.length = static_cast<uint32_t>(length);
        std::memcpy(block.room, text.data(), length);
        message = &block.str;
    }
    // An address takes precedence over recipient, which is a device instance or -1 on the
    // broadcast paths.
    if (address != nullptr) {
        return svcSendEventNotificationToAddress(device, address, &record_, &values_, message);
    }
    return svcSendEventNotification(device, recipient, &record_, &values_, message);
}

// Unconfirmed sends are not logged, and any result not named below is taken as an invoke ID.
void OutOfRangeReporter::logResult(int result, bool toRecipient) const {
    switch (result) {
    case kSendUnconfirmed:
        return;
    case kSendNoBuffer:
        programLog(3, "No free buffer space available to send an event notification");
        return;
    case kSendNoInvokeId:
        programLog(3, toRecipient && kind_ != RangeClass::LargeAnalogValue
                          ? "No free invoke IDs available to send an notification"
                          : "No free invoke IDs available to send an event notification");
        return;
    case kSendUnknownDevice:
        programLog(3, "Attempt to transmit from unknown VDEV!");
        return;
    default:
        programLog(6, "Sent an event notification, invoke ID [" + std::to_string(result) + "]");
        return;
    }
}

// Held back without a BACnet datalink and for a transition the object does
// not report: 0; a to state the algorithms never reach: 0x20025.
int OutOfRangeReporter::gate(uint8_t to) const {
    if (to != kEventStateNormal && to != kEventStateFault && to != kEventStateHighLimit &&
        to != kEventStateLowLimit) {
        return static_cast<int>(kValueOutOfRange);
    }
    // Event-enable is checked per transition kind; high and low limit both fall under
    // to-offnormal.
    const bool enabled = (object_.getEventEnable() & transitionTo(to)) != 0;
    return bacnetDatalink() && enabled ? kPass : 0;
}

// Returns gate's result when the notification is held back, and the send result otherwise.
int OutOfRangeReporter::sendTo(const BACnetDestination &recipient, uint8_t from, uint8_t to) {
    if (const int held = gate(to); held != kPass) {
        return held;
    }
    const EventTransitions bit = transitionTo(to);
    std::string text;
    // A move into or out of fault is reported as a change of reliability; every other move as out
    // of range.
    if (to == kEventStateFault || from == kEventStateFault) {
        text = fillFault(from, to);
    } else {
        int32_t sourceKind = -1;
        int32_t sourceIndex = -1;
        const int32_t wanted = alarmStateOf(to);
        // The first alarm entry that follows the target alarm state names the source; with none,
        // both stay -1.
        for (const auto &entry : object_.alarmEntries) {
            if (follows(*entry, wanted)) {
                sourceKind = entry->getSourceKind();
                sourceIndex = entry->getSourceIndex();
                break;
            }
        }
        text = fill(from, to, sourceKind, sourceIndex);
    }
    record_.confirmed = recipient.issueConfirmed ? 1 : 0;
    record_.processId = recipient.processId;
    record_.notificationClass = object_.getNotificationClass();
    record_.priority = static_cast<uint8_t>(priorityOf(bit));
    record_.ackRequired = ackRequired(bit) ? 1 : 0;

    const int32_t device = object_.getSendingDevice();
    int result;
    int32_t recipientDevice = -1;
    // A device recipient is sent by instance. For kinds other than the pulse converter, network
    // 0xFFFF with no MAC goes out with -1. Any other address is built with recipientAddress.
    if (recipient.recipient.choice == kRecipientDevice) {
        recipientDevice = static_cast<int32_t>(objectIdInstance(recipient.recipient.device));
        result = send(device, recipientDevice, nullptr, text);
    } else if (kind_ != RangeClass::PulseConverter && recipient.recipient.network == 0xFFFF &&
               recipient.recipient.macLength == 0) {
        result = send(device, -1, nullptr, text);
    } else {
        const BACnetAddress address = recipientAddress(recipient.recipient, programDatalinkType());
        result = send(device, 0, &address, text);
    }
    logResult(result, true);
    // The first notification to a device after a restart finds no binding
    // yet: it waits for one, at most the APDU time-out.
    if (result == -1 && recipientDevice >= 0) {
        // The record, values and text are copied, so a retry sends this exact notification after
        // record_ is reused.
        waiting_.push_back(Waiting{device, recipientDevice, record_, values_, text, stackApduTimeoutMs()});
    }
    return result;
}

// Each entry first loses the elapsed time, and one that reaches 0 is dropped. The others are
// resent and stay only while send still returns -1.
void OutOfRangeReporter::retryWaiting(uint32_t elapsed) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        it->remainingMs = countDown(it->remainingMs, elapsed);
        if (it->remainingMs == 0) {
            programLog(3, "No binding to device " + std::to_string(it->recipient) +
                              ": an event notification is dropped");
            it = waiting_.erase(it);
            continue;
        }
        // send reads the members, so the saved copies are put back into them first.
        record_ = it->data;
        values_ = it->values;
        const int result = send(it->device, it->recipient, nullptr, it->text);
        if (result == -1) {
            ++it;
            continue;
        }
        logResult(result, true);
        it = waiting_.erase(it);
    }
}

// Called from relay when the class has no recipients. It sends an unconfirmed notification with
// the broadcast process id and class.
int OutOfRangeReporter::sendBroadcast(uint8_t from, uint8_t to, int32_t sourceKind) {
    if (const int held = gate(to); held != kPass) {
        return held;
    }
    const std::string text = to == kEventStateFault || from == kEventStateFault ? fillFault(from, to)
                                                                                 : fill(from, to, sourceKind, -1);
    record_.processId = kBroadcastProcessId;
    record_.notificationClass = kBroadcastClass;
    record_.priority = static_cast<uint8_t>(priorityOf(kTransitionToOffnormal));
    // What acked-transitions shows of the transition.
    record_.ackRequired = ackRequired(transitionTo(to)) ? 1 : 0;
    record_.confirmed = 0;
    const int result = send(object_.getSendingDevice(), -1, nullptr, text);
    logResult(result, false);
    return result;
}

// Pulse converters never relay. Each alarm entry that follows the new alarm state gets the state
// through programRelayAlarmState, preceded by a broadcast when there are no recipients, so one
// broadcast goes out per such entry.
void OutOfRangeReporter::relay(uint8_t fromAlarm, uint8_t toAlarm) {
    if (kind_ == RangeClass::PulseConverter) {
        return;
    }
    NotificationClass *link = link_.load();
    // With no linked class there are no recipients, so every matching entry causes a broadcast.
    const size_t recipients = link != nullptr ? link->getRecipientCount() : 0;
    const uint8_t fromEvent = alarmStateToEventState(fromAlarm);
    const uint8_t toEvent = alarmStateToEventState(toAlarm);
    for (const auto &entry : object_.alarmEntries) {
        // An entry whose state is 7 takes only a return to Normal.
        if (entry->getState() == 7 && toAlarm != static_cast<uint8_t>(AlarmState::Normal)) {
            continue;
        }
        if (!follows(*entry, toAlarm)) {
            continue;
        }
        if (kind_ == RangeClass::AnalogInput) {
            programLog(7, "Setting alarm state: " + std::to_string(fromAlarm) + " to " + std::to_string(toAlarm));
        }
        if (recipients == 0) {
            sendBroadcast(fromEvent, toEvent, entry->getSourceKind());
        }
        programRelayAlarmState(entry->getId(), toAlarm);
    }
}
