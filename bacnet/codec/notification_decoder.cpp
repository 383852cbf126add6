// The parameters of an EventNotification, read back into the records the
// event services encode them from: an event-log record holds them for each
// notification it logged.

#include "bacnet/event_notification.h"

#include <cstring>

#include "bacnet/app_memory.h"
#include "bacnet/enums.h"
#include "bacnet/property_decoder.h"
#include "reader.h"

using namespace codec;

namespace {

// The tags of the parameters, in the order they come.
enum : uint8_t {
    // These are the context tag numbers parameters() passes to the reader. They must stay in this
    // order, because each parameter is read in turn with no lookahead past the one optional
    // element, the message text.
    kTagProcessId = 0,
    kTagInitiatingDevice = 1,
    kTagEventObject = 2,
    kTagTimeStamp = 3,
    kTagNotificationClass = 4,
    kTagPriority = 5,
    kTagEventType = 6,
    kTagMessageText = 7,
    kTagNotifyType = 8,
    kTagAckRequired = 9,
    kTagFromState = 10,
    kTagToState = 11,
    kTagEventValues = 12,
};

// A status-flags bit string: its data octet, the flags from the top.
PackedError statusFlags(Reader &r, uint8_t n, uint8_t *flags) {
    // Only one data octet is given room. The bit count is read into a local and dropped, so a
    // caller sees just the flags octet.
    uint16_t bits = 0;
    return ctxBits(r, n, flags, 1, &bits);
}

// The caller has already consumed opening tag 3, so the choice is chosen from the next tag header
// alone.
PackedError timeStamp(Reader &r, BACnetTimeStamp *t) {
    TagHeader h;
    if (!peek(r, &h)) {
        return kRejectInvalidTag;
    }
    // A sequence number above 0xFFFF is refused as value-out-of-range by ctxU16.
    if (atCtx(r, kTimeStampSequenceNumber)) {
        t->choice = kTimeStampSequenceNumber;
        return ctxU16(r, kTimeStampSequenceNumber, &t->sequenceNumber);
    }
    // A date-time is an application date followed by an application time, each kept as its 4 raw
    // octets, inside opening and closing tag 1.
    if (atOpening(r, kTimeStampDateTime)) {
        t->choice = kTimeStampDateTime;
        CODEC_TRY(open(r, kTimeStampDateTime));
        CODEC_TRY(appDate(r, &t->date));
        CODEC_TRY(appTime(r, &t->time));
        return close(r, kTimeStampDateTime);
    }
    if (atCtx(r, kTimeStampTime)) {
        // The time in its application form with the tag octet made context 0.
        if (h.length != 4 || r.left() < h.headerSize + 4u) {
            return kRejectInvalidTag;
        }
        t->choice = kTimeStampTime;
        std::memcpy(&t->time, r.p + h.headerSize, 4);
        r.p += h.headerSize + 4;
        return 0;
    }
    // Covers any other context tag, an application tag, or an opening tag with another number.
    return kRejectInvalidParameterDataType;
}

// The event types whose values this decoder reads.
bool eventTypeKnown(uint16_t type) {
    // The set must match the cases of eventValues. parameters() checks it before the message text
    // is read, so an unknown type fails before anything is allocated.
    switch (type) {
        case kEventChangeOfBitstring:
        case kEventChangeOfState:
        case kEventChangeOfValue:
        case kEventCommandFailure:
        case kEventFloatingLimit:
        case kEventOutOfRange:
        case kEventComplexEventType:
        case kEventChangeOfLifeSafety:
        case kEventBufferReady:
        case kEventUnsignedRange:
        case kEventDoubleOutOfRange:
        case kEventSignedOutOfRange:
        case kEventUnsignedOutOfRange:
        case kEventChangeOfCharacterstring:
        case kEventChangeOfReliability:
            return true;
        default:
            return false;
    }
}

// A command-failure value: unsigned, or enumerated for a binary output.
PackedError commandValue(Reader &r, uint8_t n, uint32_t *v) {
    // An enumerated application tag selects appEnum. Any other tag goes to appU, which answers
    // invalid-data-type for another application type and invalid-tag for a context tag.
    CODEC_TRY(open(r, n));
    if (atApp(r, kTagEnumerated)) {
        CODEC_TRY(appEnum(r, v));
    } else {
        CODEC_TRY(appU(r, v));
    }
    return close(r, n);
}

// The three values and the status flags of floating-limit and the range
// event types, each value read by get.
template <typename T>
PackedError rangeValues(Reader &r, PackedError (*get)(Reader &, uint8_t, T *), T *first, uint8_t *flags,
                        T *second, T *third) {
    // The wire order is tag 0, flags at tag 1, then tags 2 and 3. For a floating limit these are
    // the reference, the flags, the setpoint and the error limit.
    CODEC_TRY(get(r, 0, first));
    CODEC_TRY(statusFlags(r, 1, flags));
    CODEC_TRY(get(r, 2, second));
    return get(r, 3, third);
}

// Exceeding value, status flags, deadband and exceeded limit: the records of
// the out-of-range event types differ only in the values' type.
template <typename Record, typename T>
PackedError outOfRange(Reader &r, PackedError (*get)(Reader &, uint8_t, T *), Record *x) {
    // The deadband is bound to tag 2 and the exceeded limit to tag 3.
    return rangeValues(r, get, &x->exceedingValue, &x->statusFlags, &x->deadband, &x->exceededLimit);
}

// The value of a change-of-reliability entry, of the datatypes the event
// services write there: a device object property reference goes into a
// block of one record the value owns.
PackedError reliabilityValue(Reader &r, PropertyValue *v) {
    // A context tag 0 here is a device object property reference: object id at tag 0, property at
    // tag 1, optional index at tag 2 and optional device at tag 3.
    if (atCtx(r, 0)) {
        auto *ref = static_cast<BACnetDeviceObjectPropertyReference *>(
            appCalloc(sizeof(BACnetDeviceObjectPropertyReference)));
        if (ref == nullptr) {
            return kErrorOutOfMemory;
        }
        // The block is attached to the value, with ownsValue set, before any field is read. That
        // way a failure partway through still leaves it for propFreeValue.
        v->datatype = kDtDeviceObjectPropertyReference;
        v->value.block = ref;
        v->count = 1;
        v->ownsValue = 1;
        CODEC_TRY(ctxOid(r, 0, &ref->objectId));
        CODEC_TRY(ctxU(r, 1, &ref->propertyId));
        CODEC_TRY(optIndex(r, 2, &ref->arrayIndex));
        return optOid(r, 3, &ref->deviceId);
    }
    TagHeader h;
    // Anything other than an application tag, or a truncated header, is a wrong tag.
    if (!peek(r, &h) || h.context) {
        return kRejectInvalidTag;
    }
    // Any application primitive is decoded first. The switch then refuses the datatypes the event
    // services do not write there; the decoded value stays in v, so releasing it still frees its
    // blocks.
    CODEC_TRY(appPrimitive(r, v));
    switch (v->datatype) {
        case kDtUnsigned:
        case kDtSigned:
        case kDtReal:
        case kDtDouble:
        case kDtCharString:
        case kDtBitString:
        case kDtEnumerated:
            return 0;
        default:
            return kErrorInvalidDataType;
    }
}

// The property values of a change of reliability, as many as the record
// has room for; the caller releases what was counted.
PackedError reliabilityEntries(Reader &r, ChangeOfReliabilityValues *x) {
    // kRoom is the fixed array's length, 4, so a fifth entry ends the decode as invalid-tag.
    constexpr uint32_t kRoom = sizeof x->entries / sizeof x->entries[0];
    CODEC_TRY(open(r, 2));
    while (!atClosing(r, 2)) {
        // Running out of octets before closing tag 2 is reported as a wrong tag.
        if (r.left() == 0 || x->count == kRoom) {
            return kRejectInvalidTag;
        }
        // Each entry sits between the list's tag 2 and carries its own opening tag 2 around the
        // value. The two are told apart only by nesting.
        ChangeOfReliabilityEntry &e = x->entries[x->count];
        CODEC_TRY(ctxU(r, 0, &e.propertyId));
        CODEC_TRY(optIndex(r, 1, &e.arrayIndex));
        CODEC_TRY(open(r, 2));
        // Counted before the value is read, so whatever it took is released.
        ++x->count;
        CODEC_TRY(reliabilityValue(r, &e.value));
        CODEC_TRY(close(r, 2));
    }
    return close(r, 2);
}

// The entries of a complex event, until the closing tag of its event type;
// the block grows as they come.
PackedError complexEntries(Reader &r, ComplexEventValues *x) {
    // room is local: the block's capacity is not stored, only count. Capacity grows as 4, 8, 16
    // and so on.
    uint32_t room = 0;
    while (!atClosing(r, kEventComplexEventType)) {
        // There is no opening tag here: the entries sit directly inside the event type's tag,
        // which eventValues closes.
        if (r.left() == 0) {
            return kRejectInvalidTag;
        }
        // count is a uint16_t, so 65535 entries is the limit.
        if (x->count == 0xFFFF) {
            return kErrorOutOfMemory;
        }
        if (x->count == room) {
            // Example: with 4 entries held, count equals room 4, so an 8-entry zeroed block is
            // allocated, the 4 entries are copied in, and the old block is freed.
            const uint32_t grown = room == 0 ? 4 : room * 2;
            auto *block = static_cast<ComplexEventEntry *>(appCalloc(grown * sizeof(ComplexEventEntry)));
            if (block == nullptr) {
                return kErrorOutOfMemory;
            }
            if (x->count > 0) {
                std::memcpy(block, x->entries, x->count * sizeof(ComplexEventEntry));
            }
            appFree(x->entries);
            x->entries = block;
            room = grown;
        }
        ComplexEventEntry &e = x->entries[x->count];
        CODEC_TRY(ctxU(r, 0, &e.propertyId));
        CODEC_TRY(optIndex(r, 1, &e.arrayIndex));
        CODEC_TRY(open(r, 2));
        TagHeader h;
        // The value must carry an application tag.
        if (!peek(r, &h) || h.context) {
            return kRejectInvalidTag;
        }
        CODEC_TRY(appPrimitive(r, &e.value));
        // Counted before anything else can fail, so its blocks are released.
        ++x->count;
        CODEC_TRY(close(r, 2));
        // The priority is optional and sits after the value's closing tag. ctxU8 refuses values
        // above 255 as out-of-range.
        if (atCtx(r, 3)) {
            CODEC_TRY(ctxU8(r, 3, &e.value.priority));
        }
    }
    return 0;
}

PackedError eventValues(Reader &r, const EventNotificationData &d, EventValues *v) {
    // The event type doubles as the opening tag number of its values. The cast is harmless because
    // eventTypeKnown has already limited the type.
    const auto type = static_cast<uint8_t>(d.eventType);
    CODEC_TRY(open(r, type));
    switch (d.eventType) {
        case kEventChangeOfBitstring: {
            auto &x = v->changeOfBitstring;
            // Up to 14 data octets, that is 112 bits, fit the record.
            CODEC_TRY(ctxBits(r, 0, x.bits, sizeof x.bits, &x.bitCount));
            CODEC_TRY(statusFlags(r, 1, &x.statusFlags));
            break;
        }
        case kEventChangeOfState: {
            auto &x = v->changeOfState;
            CODEC_TRY(open(r, 0));
            // The property state: its choice is the context tag number.
            TagHeader h;
            // The property state must be a primitive context tag. For example, context tag 2 with
            // content 5 gives choice 2 and stateValue 5.
            if (!peek(r, &h) || !h.context || h.opening || h.closing) {
                return kRejectInvalidTag;
            }
            x.choice = h.number;
            CODEC_TRY(ctxU(r, h.number, &x.stateValue));
            CODEC_TRY(close(r, 0));
            CODEC_TRY(statusFlags(r, 1, &x.statusFlags));
            break;
        }
        case kEventChangeOfValue: {
            auto &x = v->changeOfValue;
            CODEC_TRY(open(r, 0));
            // Context tag 1 is a real and sets choice 1. Anything else is read as the bit string
            // at tag 0.
            if (atCtx(r, 1)) {
                x.choice = 1;
                CODEC_TRY(ctxReal(r, 1, &x.changedValue));
            } else {
                x.choice = 0;
                CODEC_TRY(ctxBits(r, 0, x.bits, sizeof x.bits, &x.bitCount));
            }
            CODEC_TRY(close(r, 0));
            CODEC_TRY(statusFlags(r, 1, &x.statusFlags));
            break;
        }
        case kEventCommandFailure: {
            auto &x = v->commandFailure;
            CODEC_TRY(commandValue(r, 0, &x.commandValue));
            CODEC_TRY(statusFlags(r, 1, &x.statusFlags));
            CODEC_TRY(commandValue(r, 2, &x.feedbackValue));
            break;
        }
        case kEventFloatingLimit: {
            auto &x = v->floatingLimit;
            CODEC_TRY(rangeValues(r, ctxReal, &x.referenceValue, &x.statusFlags, &x.setpointValue, &x.errorLimit));
            break;
        }
        case kEventOutOfRange:
            CODEC_TRY(outOfRange(r, ctxReal, &v->outOfRange));
            break;
        case kEventComplexEventType:
            CODEC_TRY(complexEntries(r, &v->complexEvent));
            break;
        case kEventChangeOfLifeSafety: {
            auto &x = v->changeOfLifeSafety;
            // The flags come at tag 2 here, between the mode and the expected operation.
            CODEC_TRY(ctxU(r, 0, &x.newState));
            CODEC_TRY(ctxU(r, 1, &x.newMode));
            CODEC_TRY(statusFlags(r, 2, &x.statusFlags));
            CODEC_TRY(ctxU(r, 3, &x.operationExpected));
            break;
        }
        case kEventBufferReady: {
            auto &x = v->bufferReady;
            // The buffer's property reference is wrapped in tag 0. The two notification numbers
            // follow at tags 1 and 2.
            CODEC_TRY(open(r, 0));
            CODEC_TRY(ctxOid(r, 0, &x.objectId));
            CODEC_TRY(ctxU(r, 1, &x.propertyId));
            CODEC_TRY(optIndex(r, 2, &x.arrayIndex));
            CODEC_TRY(optOid(r, 3, &x.deviceId));
            CODEC_TRY(close(r, 0));
            CODEC_TRY(ctxU(r, 1, &x.previousNotification));
            CODEC_TRY(ctxU(r, 2, &x.currentNotification));
            break;
        }
        case kEventUnsignedRange: {
            auto &x = v->unsignedRange;
            // This type has no deadband, so the exceeded limit sits at tag 2.
            CODEC_TRY(ctxU(r, 0, &x.exceedingValue));
            CODEC_TRY(statusFlags(r, 1, &x.statusFlags));
            CODEC_TRY(ctxU(r, 2, &x.exceededLimit));
            break;
        }
        case kEventDoubleOutOfRange:
            CODEC_TRY(outOfRange(r, ctxDouble, &v->doubleOutOfRange));
            break;
        case kEventSignedOutOfRange:
            CODEC_TRY(outOfRange(r, ctxS, &v->signedOutOfRange));
            break;
        case kEventUnsignedOutOfRange:
            CODEC_TRY(outOfRange(r, ctxU, &v->unsignedOutOfRange));
            break;
        case kEventChangeOfCharacterstring: {
            auto &x = v->changeOfCharacterstring;
            // The strings are the record's from the first block on.
            x.ownsStrings = 1;
            CharString *changed = nullptr;
            // Each string gets a block sized to its own characters. A failure on the alarm value
            // leaves the changed value for propReleaseNotificationValues.
            CODEC_TRY(ctxOwnedCharString(r, 0, &changed));
            x.changedValue = changed;
            CODEC_TRY(statusFlags(r, 1, &x.statusFlags));
            CharString *alarm = nullptr;
            CODEC_TRY(ctxOwnedCharString(r, 2, &alarm));
            x.alarmValue = alarm;
            break;
        }
        case kEventChangeOfReliability: {
            auto &x = v->changeOfReliability;
            CODEC_TRY(ctxU(r, 0, &x.reliability));
            CODEC_TRY(statusFlags(r, 1, &x.statusFlags));
            CODEC_TRY(reliabilityEntries(r, &x));
            break;
        }
        default:
            return kRejectInvalidParameterDataType;
    }
    return close(r, type);
}

PackedError messageText(Reader &r, CharString *text) {
    // The capacity is taken from text->length on entry. Length is then reset so an absent text
    // reads as length 0.
    const uint32_t room = text == nullptr ? 0 : text->length;
    if (text != nullptr) {
        text->length = 0;
    }
    if (!atCtx(r, kTagMessageText)) {
        return 0;
    }
    // Without a record the characters are skipped: the header takes none.
    CharString skipped{};
    CharString *into = text == nullptr ? &skipped : text;
    // Example: with room 32 and a 40-character text, the length is clamped to 32.
    if (!tagDecodeCharString(&r.p, r.end, into, room)) {
        return kRejectInvalidTag;
    }
    // A longer text is cut to the room the caller gave.
    if (into->length > room) {
        into->length = room;
    }
    return 0;
}

PackedError parameters(Reader &r, EventNotificationData *d, EventValues *v, CharString *text) {
    CODEC_TRY(ctxU(r, kTagProcessId, &d->processId));
    uint32_t device = 0;
    CODEC_TRY(ctxOid(r, kTagInitiatingDevice, &device));
    // Only the instance of the device's object identifier is kept; its object type is dropped.
    d->initiatingDevice = objectIdInstance(device);
    CODEC_TRY(ctxOid(r, kTagEventObject, &d->eventObject));
    CODEC_TRY(open(r, kTagTimeStamp));
    CODEC_TRY(timeStamp(r, &d->timeStamp));
    CODEC_TRY(close(r, kTagTimeStamp));
    CODEC_TRY(ctxU(r, kTagNotificationClass, &d->notificationClass));
    // A priority above 255 is refused as value-out-of-range.
    CODEC_TRY(ctxU8(r, kTagPriority, &d->priority));
    CODEC_TRY(ctxU16(r, kTagEventType, &d->eventType));
    if (!eventTypeKnown(d->eventType)) {
        return kRejectInvalidParameterDataType;
    }
    CODEC_TRY(messageText(r, text));
    CODEC_TRY(ctxU8(r, kTagNotifyType, &d->notifyType));
    // An ack-notification carries only the to-state after the notify type. Ack-required,
    // from-state and the event values keep the zeros they were given on entry.
    if (d->notifyType == kNotifyAckNotification) {
        return ctxU16(r, kTagToState, &d->toState);
    }
    // Notify types 3 to 255 are refused.
    if (d->notifyType != kNotifyAlarm && d->notifyType != kNotifyEvent) {
        return kErrorValueOutOfRange;
    }
    CODEC_TRY(ctxU8(r, kTagAckRequired, &d->ackRequired));
    CODEC_TRY(ctxU16(r, kTagFromState, &d->fromState));
    CODEC_TRY(ctxU16(r, kTagToState, &d->toState));
    CODEC_TRY(open(r, kTagEventValues));
    CODEC_TRY(eventValues(r, *d, v));
    return close(r, kTagEventValues);
}

}  // namespace

PackedError propDecodeNotificationParameters(const uint8_t **cursor, const uint8_t *end,
                                             EventNotificationData *data, EventValues *values, CharString *text) {
    // Zeroing first means a failure at any point finds null pointers and zero counts for release,
    // and unread optional fields hold 0.
    std::memset(data, 0, sizeof *data);
    std::memset(values, 0, sizeof *values);
    // The reader works on a copy of the cursor. On failure *cursor is left where it was; it
    // advances only on success.
    Reader r{*cursor, end};
    const PackedError e = parameters(r, data, values, text);
    if (e != 0) {
        // Release runs with whatever event type was decoded. Before the event type is read it is 0
        // and the default case frees nothing.
        propReleaseNotificationValues(data, values);
        return e;
    }
    *cursor = r.p;
    return 0;
}

void propReleaseNotificationValues(const EventNotificationData *data, EventValues *values) {
    // data must be the record the values were decoded with, because the event type alone decides
    // which union member is read. The other event types hold no blocks.
    switch (data->eventType) {
        case kEventComplexEventType: {
            ComplexEventValues &x = values->complexEvent;
            // Each entry's value blocks are freed before the array that holds them.
            for (uint16_t i = 0; x.entries != nullptr && i < x.count; ++i) {
                propFreeValue(&x.entries[i].value);
            }
            appFree(x.entries);
            x.entries = nullptr;
            x.count = 0;
            break;
        }
        case kEventChangeOfCharacterstring: {
            ChangeOfCharacterstringValues &x = values->changeOfCharacterstring;
            // Strings are freed only when the decoder set ownsStrings. A record filled for the
            // encoder, pointing at strings it does not own, is left alone.
            if (x.ownsStrings) {
                appFree(const_cast<CharString *>(x.changedValue));
                appFree(const_cast<CharString *>(x.alarmValue));
                x.changedValue = nullptr;
                x.alarmValue = nullptr;
            }
            x.ownsStrings = 0;
            break;
        }
        case kEventChangeOfReliability: {
            ChangeOfReliabilityValues &x = values->changeOfReliability;
            const uint32_t room = sizeof x.entries / sizeof x.entries[0];
            // The count is bounded by the array's 4 entries as well.
            for (uint32_t i = 0; i < x.count && i < room; ++i) {
                propFreeValue(&x.entries[i].value);
            }
            x.count = 0;
            break;
        }
        default:
            break;
    }
}
