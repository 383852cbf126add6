/*
 * Builds the text of alarm and fault notifications. An alarm message has an optional source
 * prefix, the object name, words for the state and its limits, then the deadband, the delay and
 * the present value. A fault message has the object name and either a return from fault or the
 * reliability's cause. Both are cut to alarmMessageMaxLength without splitting a UTF-8 sequence.
 * alarmStateToEventState maps an AlarmState code to its event state.
 */
#include "device/alarm.h"

#include "bacnet/enums.h"

#include <sstream>

namespace {

// Indexed by the entry's source kind, which alarmBuildMessage checks is 0 to 3 before using it.
const char *const kPrefixes[] = {"Load #", "Vin #", "CT #", "Line #"};

constexpr uint8_t code(AlarmState state) { return static_cast<uint8_t>(state); }

// The BACnetReliability values whose cause the objects know.
constexpr uint32_t kConfigurationError = 10;
constexpr uint32_t kCommunicationFailure = 12;

// Where a cut at most max bytes long ends without splitting a UTF-8 sequence.
size_t cutAt(const std::string &text, size_t max) {
    if (text.size() <= max) {
        return text.size();
    }
    size_t end = max;
    // A byte of the form 10xxxxxx continues a sequence, so the cut steps back to its lead byte. If
    // max is 5 and bytes 4 and 5 form one two-byte character, end becomes 4 and the whole
    // character is dropped.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return end;
}

} // namespace

uint8_t alarmStateToEventState(uint8_t state) {
    switch (static_cast<AlarmState>(state)) {
    case AlarmState::High:
        return kEventStateHighLimit;
    case AlarmState::Low:
        return kEventStateLowLimit;
    // Normal and any unknown code both report the normal event state.
    default:
        return kEventStateNormal;
    }
}

std::string formatFixed(float value, int decimals) {
    std::ostringstream out;
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(decimals);
    out << static_cast<double>(value);
    return out.str();
}

std::string alarmBuildMessage(const AlarmMessage &message) {
    const AlarmEntry &entry = *message.entry;
    std::string text;
    const int32_t kind = entry.getSourceKind();
    // A source index of -1, or a kind outside the table, leaves the message without a prefix.
    if (entry.getSourceIndex() != -1 && kind >= 0 && kind <= 3) {
        text += kPrefixes[kind];
        // The stored index counts from 0 and the text from 1, so index 0 of kind 0 gives "Load #1
        // ".
        text += std::to_string(static_cast<uint32_t>(entry.getSourceIndex()) + 1u);
        text += ' ';
    }
    text += message.objectName;
    // The state is an event state or, from some senders, the alarm state
    // TQR relays; the two codes of a kind give the same words.
    switch (message.toState) {
    case kEventStateNormal:
    case code(AlarmState::Normal):
        // With three decimals, limits of 10 and 12.5 read "between 10.000 and 12.500".
        text += " is between " + formatFixed(message.lowLimit, 3) + " and " + formatFixed(message.highLimit, 3);
        break;
    case kEventStateHighLimit:
    case code(AlarmState::High):
        text += " has exceeded " + formatFixed(message.highLimit, 3);
        break;
    case kEventStateLowLimit:
    case code(AlarmState::Low):
        text += " has gone below " + formatFixed(message.lowLimit, 3);
        break;
    // Any other state adds no state words, but the deadband, delay and value still follow.
    default:
        break;
    }
    text += " with a deadband of " + formatFixed(entry.getDeadband(), 3);
    text += " with a delay of " + std::to_string(static_cast<uint32_t>(entry.delay)) + " seconds. ";
    text += " Current value is " + formatFixed(message.presentValue, 3) + ".";
    text.resize(cutAt(text, alarmMessageMaxLength));
    return text;
}

std::string alarmBuildFaultMessage(const std::string &objectName, uint32_t reliability, bool toFault) {
    std::string text = objectName;
    // A return from fault is reported whatever the reliability is.
    if (!toFault) {
        text += " is no longer in fault.";
    } else if (reliability == kCommunicationFailure) {
        text += " is in fault: its value has not come.";
    } else if (reliability == kConfigurationError) {
        text += " is in fault: its alarm settings are not known.";
    } else {
        text += " is in fault: reliability " + std::to_string(reliability) + ".";
    }
    text.resize(cutAt(text, alarmMessageMaxLength));
    return text;
}
