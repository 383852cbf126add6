// COV and event notifications, SubscribeCOV and GetEventInformation.

#include "bacnet/stack/notify.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "bacnet/app_memory.h"
#include "bacnet/enums.h"
#include "bacnet/property_encoder.h"
#include "bacnet/stack/apdu.h"
#include "bacnet/stack/app.h"
#include "bacnet/stack/datalink.h"
#include "bacnet/stack/device_control.h"
#include "bacnet/stack/npdu.h"
#include "bacnet/stack/stack.h"
#include "bacnet/stack/tsm.h"
#include "codec/reader.h"
#include "codec/writer.h"

namespace {

// The longest message text a notification carries.
constexpr uint32_t kMessageTextMax = 248;

// A value by its datatype code, if the code is among those allowed. The
// codec encodes a copy, so the caller's value is never changed or freed.
void allowedValue(codec::Writer &w, uint16_t objectType, uint32_t property, const PropertyValue &v,
                  std::initializer_list<uint8_t> codes) {
    // A datatype outside the allowed codes marks the writer failed instead of writing anything, so
    // the whole notification's encoding reports failure through e.ok(), and loops that test e.ok()
    // stop at this entry.
    if (std::find(codes.begin(), codes.end(), v.datatype) == codes.end()) {
        w.fail();
        return;
    }
    // An empty list writes nothing, leaving only the opening and closing tags that the caller puts
    // around the value.
    if (v.datatype == kDtEmptyList) {
        return;
    }
    PropertyValue copy = v;
    copy.ownsValue = 0;
    w.value(objectType, property, &copy);
}

// The four status flags as a context-tagged bit string.
void statusFlags(codec::Writer &w, uint8_t number, uint8_t flags) {
    // Only four bits of flags are encoded, under the context tag number given; for example
    // statusFlags(e, 1, x) writes context tag 1.
    w.bits8(ctxTagOctet(number), flags, 4);
}

// The datatype codes of the values a COV notification and a complex event
// carry (null .. object identifier), and the extra ones of each.
#define PRIMITIVE_CODES                                                                                      \
    kDtNull, kDtBoolean, kDtUnsigned, kDtSigned, kDtReal, kDtDouble, kDtOctetString, kDtCharString,         \
        kDtBitString, kDtEnumerated, kDtDate, kDtTime, kDtObjectId

// The values of the range event types: a value (context 0), the status
// flags (1), then two more values (2 and 3), each written by put.
template <typename T, typename Put>
void rangeValues(codec::Writer &e, T first, uint8_t flags, T second, T third, Put put) {
    // The context numbers are fixed here and the callers choose the fields: out-of-range puts
    // exceedingValue at 0, the flags at 1, deadband at 2 and exceededLimit at 3.
    put(0, first);
    statusFlags(e, 1, flags);
    put(2, second);
    put(3, third);
}

// Wraps the values in an opening and closing tag numbered by the event type. It returns false only
// for a type with no encoding, or for complex-event entries given as null with a nonzero count;
// the closing tag is then left unwritten. It returns true even when the writer has failed, so the
// caller must still test e.ok().
bool encodeEventValues(codec::Writer &e, const EventNotificationData &d, const EventValues &v) {
    const uint8_t type = static_cast<uint8_t>(d.eventType);
    e.open(type);
    switch (d.eventType) {
        case kEventChangeOfBitstring: {
            const auto &x = v.changeOfBitstring;
            // Bit strings are cut to 112 bits: a bitCount of 200 encodes the first 112.
            e.bits(ctxTagOctet(0), x.bits, x.bitCount > 112 ? 112 : x.bitCount);
            statusFlags(e, 1, x.statusFlags);
            break;
        }
        case kEventChangeOfState: {
            const auto &x = v.changeOfState;
            e.open(0);
            // The choice itself serves as the context tag number of the state value.
            e.ctxU(static_cast<uint8_t>(x.choice), x.stateValue);
            e.close(0);
            statusFlags(e, 1, x.statusFlags);
            break;
        }
        case kEventChangeOfValue: {
            const auto &x = v.changeOfValue;
            e.open(0);
            // Choice 1 is a real under context 1; any other choice is taken as a bit string under
            // context 0.
            if (x.choice == 1) {
                e.ctxReal(1, x.changedValue);
            } else {
                e.bits(ctxTagOctet(0), x.bits, x.bitCount > 112 ? 112 : x.bitCount);
            }
            e.close(0);
            statusFlags(e, 1, x.statusFlags);
            break;
        }
        case kEventCommandFailure: {
            const auto &x = v.commandFailure;
            // Values of a Binary Output go as application enumerated, those of any other object
            // type as application unsigned; the lambda reads binary by reference.
            bool binary = objectIdType(d.eventObject) == kObjBinaryOutput;
            auto put = [&](uint32_t value) { binary ? e.appEnum(value) : e.appU(value); };
            e.open(0);
            put(x.commandValue);
            e.close(0);
            statusFlags(e, 1, x.statusFlags);
            e.open(2);
            put(x.feedbackValue);
            e.close(2);
            break;
        }
        case kEventFloatingLimit: {
            const auto &x = v.floatingLimit;
            rangeValues(e, x.referenceValue, x.statusFlags, x.setpointValue, x.errorLimit,
                        [&](uint8_t n, float f) { e.ctxReal(n, f); });
            break;
        }
        case kEventOutOfRange: {
            const auto &x = v.outOfRange;
            rangeValues(e, x.exceedingValue, x.statusFlags, x.deadband, x.exceededLimit,
                        [&](uint8_t n, float f) { e.ctxReal(n, f); });
            break;
        }
        case kEventComplexEventType: {
            const auto &x = v.complexEvent;
            // A zero count with null entries is accepted and encodes no entries.
            if (x.count != 0 && x.entries == nullptr) {
                return false;
            }
            for (uint16_t i = 0; i < x.count && e.ok(); ++i) {
                const ComplexEventEntry &entry = x.entries[i];
                e.ctxU(0, entry.propertyId);
                // An array index of -1 means none, so context 1 is omitted.
                if (entry.arrayIndex != -1) {
                    e.ctxU(1, static_cast<uint32_t>(entry.arrayIndex));
                }
                e.open(2);
                allowedValue(e, objectIdType(d.eventObject), entry.propertyId, entry.value, {PRIMITIVE_CODES});
                e.close(2);
                // A priority of 0 in the value means none, so context 3 is omitted.
                if (entry.value.priority != 0) {
                    e.ctxU(3, entry.value.priority);
                }
            }
            break;
        }
        case kEventChangeOfLifeSafety: {
            const auto &x = v.changeOfLifeSafety;
            // Unlike the other types, life safety puts the status flags at context 2, after state
            // and mode.
            e.ctxU(0, x.newState);
            e.ctxU(1, x.newMode);
            statusFlags(e, 2, x.statusFlags);
            e.ctxU(3, x.operationExpected);
            break;
        }
        case kEventBufferReady: {
            const auto &x = v.bufferReady;
            e.open(0);
            e.ctxOid(0, x.objectId);
            e.ctxU(1, x.propertyId);
            // The array index (-1) and the device identifier (0xFFFFFFFF) are optional and omitted
            // at those values.
            if (x.arrayIndex != -1) {
                e.ctxU(2, static_cast<uint32_t>(x.arrayIndex));
            }
            if (x.deviceId != 0xFFFFFFFFu) {
                e.ctxOid(3, x.deviceId);
            }
            e.close(0);
            e.ctxU(1, x.previousNotification);
            e.ctxU(2, x.currentNotification);
            break;
        }
        case kEventUnsignedRange: {
            const auto &x = v.unsignedRange;
            e.ctxU(0, x.exceedingValue);
            statusFlags(e, 1, x.statusFlags);
            e.ctxU(2, x.exceededLimit);
            break;
        }
        case kEventDoubleOutOfRange: {
            const auto &x = v.doubleOutOfRange;
            rangeValues(e, x.exceedingValue, x.statusFlags, x.deadband, x.exceededLimit,
                        [&](uint8_t n, double f) { e.ctxDouble(n, f); });
            break;
        }
        case kEventSignedOutOfRange: {
            const auto &x = v.signedOutOfRange;
            rangeValues(e, x.exceedingValue, x.statusFlags, x.deadband, x.exceededLimit,
                        [&](uint8_t n, int32_t i) { e.ctxS(n, i); });
            break;
        }
        case kEventUnsignedOutOfRange: {
            const auto &x = v.unsignedOutOfRange;
            rangeValues(e, x.exceedingValue, x.statusFlags, x.deadband, x.exceededLimit,
                        [&](uint8_t n, uint32_t u) { e.ctxU(n, u); });
            break;
        }
        case kEventChangeOfCharacterstring: {
            // The strings stay the caller's, whatever their owns flag says.
            const auto &x = v.changeOfCharacterstring;
            e.ctxCharString(0, x.changedValue);
            statusFlags(e, 1, x.statusFlags);
            e.ctxCharString(2, x.alarmValue);
            break;
        }
        case kEventChangeOfReliability: {
            const auto &x = v.changeOfReliability;
            e.ctxU(0, x.reliability);
            statusFlags(e, 1, x.statusFlags);
            e.open(2);
            // At most four entries are encoded; any further ones are dropped.
            uint32_t count = x.count > 4 ? 4 : x.count;
            for (uint32_t i = 0; i < count && e.ok(); ++i) {
                const ChangeOfReliabilityEntry &entry = x.entries[i];
                e.ctxU(0, entry.propertyId);
                if (entry.arrayIndex != -1) {
                    e.ctxU(1, static_cast<uint32_t>(entry.arrayIndex));
                }
                e.open(2);
                allowedValue(e, objectIdType(d.eventObject), entry.propertyId, entry.value,
                             {kDtUnsigned, kDtSigned, kDtReal, kDtDouble, kDtCharString, kDtBitString,
                              kDtEnumerated, kDtDeviceObjectPropertyReference});
                e.close(2);
            }
            e.close(2);
            break;
        }
        // Any other event type has no encoding here; the caller turns this into kSendNoEncoding
        // when the writer is still sound.
        default:
            return false;
    }
    e.close(type);
    return true;
}

// The Device identifier of a sending device (-1 root), or -1 when unknown.
int64_t senderDeviceId(int32_t device) {
    // A negative device and the root's own instance number both name the root device.
    if (device < 0 || static_cast<uint32_t>(device) == stackRootInstance()) {
        return objectIdMake(kObjDevice, stackRootInstance());
    }
    // A device that is neither the root nor a known virtual device has no identifier.
    if (vdevFind(device) < 0) {
        return -1;
    }
    return objectIdMake(kObjDevice, static_cast<uint32_t>(device));
}

// The same test as senderDeviceId, without building the identifier.
bool rootOrKnown(int32_t device) {
    return device < 0 || static_cast<uint32_t>(device) == stackRootInstance() || vdevFind(device) >= 0;
}

// Sends a notification whose parameters encode writes after its APDU
// header: confirmed (tracked in the transaction table) or unconfirmed,
// directly to address. Consumes the buffer. Returns a StackSendResult.
template <typename Encode>
int sendNotification(const BACnetAddress &address, bool confirmed, uint8_t confirmedChoice,
                     uint8_t unconfirmedChoice, uint8_t control, Encode encode) {
    // Every failure path frees the buffer and releases a reserved invoke id, so the caller owns
    // nothing afterwards. Confirmed sends return the invoke id on success.
    PduBuffer b;
    if (pduInit(&b) != 0) {
        return kSendNoBuffer;
    }
    b.control = control;
    if (pduWriteNpduHeader(&b, &address, confirmed) != 0) {
        pduFree(&b);
        return kSendNoBuffer;
    }
    // The octets of the NPDU header alone; subtracting them from b.length gives the APDU length
    // that the peer's max APDU and the segmentation test are measured against.
    const auto headerLength = static_cast<uint32_t>(b.cursor - b.writeBase);
    if (!confirmed) {
        // The unconfirmed APDU header is two octets: the PDU type octet and the service choice.
        const uint8_t head[] = {apduFirstOctet(kPduUnconfirmedRequest), unconfirmedChoice};
        // A failed append counts as kSendNoBuffer; otherwise encode's own result decides.
        int e = pduAppendBytes(&b, sizeof head, head) != 0 ? kSendNoBuffer : encode(&b);
        if (e != 0) {
            pduFree(&b);
            return e;
        }
        // Unconfirmed messages are never segmented: too long for the
        // recipient is a failure, not a bogus Abort.
        if (b.length > datalinkMaxNpdu(address.port)) {
            pduFree(&b);
            return kSendNoBuffer;
        }
        if (b.length - headerLength > apduPeerMaxApdu(&address)) {
            pduFree(&b);
            return kSendTooLong;
        }
        // A zero-length MAC is passed as null.
        datalinkSend(address.port, address.macLength == 0 ? nullptr : address.mac, b.length, b.writeBase, false);
        pduFree(&b);
        return kSendUnconfirmed;
    }
    // The invoke id is reserved before encoding because it goes into the APDU header; every later
    // failure releases it with tsmFree.
    int id = tsmAllocInvokeId(confirmedChoice, nullptr);
    if (id < 0) {
        pduFree(&b);
        return kSendNoInvokeId;
    }
    // The confirmed header is four octets: PDU type, the code of this port's max APDU, the invoke
    // id and the service choice.
    const uint8_t head[] = {apduFirstOctet(kPduConfirmedRequest), datalinkMaxApduCode(datalinkMaxApdu(address.port)),
                            static_cast<uint8_t>(id), confirmedChoice};
    int e = pduAppendBytes(&b, sizeof head, head) != 0 ? kSendNoBuffer : encode(&b);
    if (e != 0) {
        pduFree(&b);
        tsmFree(id);
        return e;
    }
    // A message that fits one request is copied into the entry by tsmStoreAndSend, so this buffer
    // is freed here whatever the outcome; success yields the invoke id, failure tsmStoreAndSend's
    // code.
    if (!tsmNeedsSegmentation(&address, headerLength, b.length)) {
        int r = tsmStoreAndSend(&address, &b, id);
        pduFree(&b);
        return r == 0 ? id : r;
    }
    // The whole message is stored before segmentation rewrites its header, so that a retry can
    // resend it; on failure tsmStoreSegmented has already released the entry, so only the buffer
    // is freed.
    if (tsmStoreSegmented(&address, &b, id) != 0) {
        pduFree(&b);
        return kSendNoBuffer;
    }
    // On an error the reserved entry is released and the error is passed up.
    int r = apduSendResponse(&address, &b, true);
    if (r != 0) {
        tsmFree(id);
        return r;
    }
    return id;
}

}  // namespace

// Writes the parameters in their fixed order; returns 0, or 1 when the writer failed because the
// buffer ran out or a value had a datatype outside the allowed list.
int svcEncodeCovNotification(PduBuffer *buffer, uint32_t processId, uint32_t initiatingDevice,
                             uint32_t monitoredObject, uint32_t timeRemaining, const CovPropertyValue *values,
                             uint16_t count) {
    codec::Writer e(buffer);
    e.ctxU(kCovProcessIdentifier, processId);
    e.ctxOid(kCovInitiatingDevice, initiatingDevice);
    e.ctxOid(kCovMonitoredObject, monitoredObject);
    e.ctxU(kCovTimeRemaining, timeRemaining);
    e.open(kCovValues);
    for (uint16_t i = 0; i < count && e.ok(); ++i) {
        const CovPropertyValue &v = values[i];
        e.ctxU(kPvPropertyIdentifier, v.propertyId);
        // The array index context is written only when one is given.
        if (v.arrayIndex != kNoArrayIndex) {
            e.ctxU(kPvArrayIndex, v.arrayIndex);
        }
        e.open(kPvValue);
        // Beyond the primitive datatypes, COV values may also be an empty list, a date-time, a
        // time stamp or a shed level.
        allowedValue(e, objectIdType(v.objectId), v.propertyId, v.value,
                     {PRIMITIVE_CODES, kDtEmptyList, kDtDateTime, kDtTimeStamp, kDtShedLevel});
        e.close(kPvValue);
    }
    e.close(kCovValues);
    return e.ok() ? 0 : 1;
}

// The checks run in order: initiation allowed, device known, values present. The caller's record
// gets its initiatingDevice filled in even when a later step fails.
int svcSendCovNotification(int32_t device, CovSubscriber *s) {
    if (!dccInitiates(device)) {
        return kSendInitiationDisabled;
    }
    if (!rootOrKnown(device)) {
        return kSendUnknownDevice;
    }
    int64_t id = senderDeviceId(device);
    if (id < 0) {
        return kSendUnknownDevice;
    }
    s->initiatingDevice = static_cast<uint32_t>(id);
    // A nonzero value count with no values fails before any buffer is taken.
    if (s->valueCount != 0 && s->values == nullptr) {
        return kSendNoBuffer;
    }
    // The encoder lambda reads this copy, taken after initiatingDevice was set, not the caller's
    // record.
    const CovSubscriber record = *s;
    return sendNotification(record.subscriber, record.issueConfirmed != 0, kSvcConfirmedCovNotification,
                            kSvcUnconfirmedCovNotification, 0, [&](PduBuffer *b) {
                                return svcEncodeCovNotification(b, record.processId, record.initiatingDevice,
                                                                record.monitoredObject, record.lifetime,
                                                                record.values, record.valueCount) == 0
                                           ? 0
                                           : kSendNoBuffer;
                            });
}

// Maps the 0..255 event priority to network priority 3..0 in quarters (0-63 give 3, 192-255 give
// 0) and keeps the other bits of control. For example priority 100 with control 0x21 gives (0x21 &
// ~3) | 2 = 0x22.
void svcNetworkPriority(uint8_t *control, uint8_t priority) {
    uint8_t network = priority < 64 ? 3 : priority < 128 ? 2 : priority < 192 ? 1 : 0;
    *control = static_cast<uint8_t>((*control & ~3) | network);
}

// The second parameter is unused. Returns 0, kSendNoEncoding when the event values are absent or
// their type has no encoding while the writer is still sound, or kSendNoBuffer when the writer
// failed.
int svcEncodeEventNotification(PduBuffer *buffer, uint32_t, const EventNotificationData *d,
                               const EventValues *v, const CharString *text) {
    codec::Writer e(buffer);
    e.ctxU(kEvnProcessIdentifier, d->processId);
    // Only the instance of initiatingDevice is kept; it is always re-wrapped as a Device object
    // identifier.
    e.ctxOid(kEvnInitiatingDevice, objectIdMake(kObjDevice, objectIdInstance(d->initiatingDevice)));
    e.ctxOid(kEvnEventObject, d->eventObject);
    e.open(kEvnTimeStamp);
    codec::encTimeStamp(e, d->timeStamp);
    e.close(kEvnTimeStamp);
    e.ctxU(kEvnNotificationClass, d->notificationClass);
    e.ctxU(kEvnPriority, d->priority);
    e.ctxU(kEvnEventType, d->eventType);
    // Text is sent only when 1 to 248 octets long; longer text is omitted entirely, not cut.
    if (text != nullptr && text->length > 0 && text->length <= kMessageTextMax) {
        e.ctxCharString(kEvnMessageText, text);
    }
    e.ctxU(kEvnNotifyType, d->notifyType);
    // An AckNotification carries only the to-state: no ack-required, from-state or event values.
    if (d->notifyType == kNotifyAckNotification) {
        e.ctxU(kEvnToState, d->toState);
    } else {
        e.ctxU(kEvnAckRequired, d->ackRequired);
        e.ctxU(kEvnFromState, d->fromState);
        e.ctxU(kEvnToState, d->toState);
        e.open(kEvnEventValues);
        // The early return leaves the event-values tag open; the buffer is the caller's to free.
        if (v == nullptr || !encodeEventValues(e, *d, *v)) {
            return e.ok() ? kSendNoEncoding : kSendNoBuffer;
        }
        e.close(kEvnEventValues);
    }
    return e.ok() ? 0 : kSendNoBuffer;
}

// The event log's encoder writes the same parameters; the 0 passed as the second argument is
// ignored.
void svcInstallEventLogEncoder() {
    propSetEventLogNotificationEncoder([](PduBuffer *buffer, const EventLogNotification *n) {
        return svcEncodeEventNotification(buffer, 0, &n->data, &n->values, n->text);
    });
}

namespace {

// An event notification to address from a device; the event values are
// checked first, so that a type without an encoding sends nothing.
int sendEvent(const BACnetAddress &address, const EventNotificationData *d, const EventValues *v,
              const CharString *text, bool confirmed) {
    // The notification's network priority comes from its event priority, starting from a zero
    // control octet.
    uint8_t control = 0;
    svcNetworkPriority(&control, d->priority);
    return sendNotification(address, confirmed, kSvcConfirmedEventNotification, kSvcUnconfirmedEventNotification,
                            control, [&](PduBuffer *b) { return svcEncodeEventNotification(b, 0, d, v, text); });
}

// The recipient's address with the sending device as the source: a virtual
// device's messages name it (SNET and SADR), so that the recipient's answers
// and later requests reach that device and not the root device.
BACnetAddress fromDevice(int32_t device, BACnetAddress a) {
    // The root device (negative device) leaves both fields cleared, so its messages carry no
    // source naming; a virtual device's network and address are filled in.
    a.destinationNetwork = 0;
    a.virtualLength = 0;
    if (device >= 0) {
        uint16_t network = 0;
        uint8_t macLength = 0;
        vdevGetAddress(device, &network, &macLength, a.virtualAddress);
        a.destinationNetwork = network;
        // A virtual address longer than 8 octets is treated as none.
        a.virtualLength = macLength > 8 ? 0 : macLength;
    }
    return a;
}

}  // namespace

int svcSendEventNotification(int32_t device, int32_t recipient, const EventNotificationData *d,
                             const EventValues *v, const CharString *text) {
    // The device must be the root (negative) or a known virtual device.
    if (!dccInitiates(device)) {
        return kSendInitiationDisabled;
    }
    if (device >= 0 && vdevFind(device) < 0) {
        return kSendUnknownDevice;
    }
    if (d == nullptr) {
        return kSendNoBuffer;
    }
    BACnetAddress a{};
    // A recipient of -1 broadcasts on the global network without confirmation.
    if (recipient == -1) {
        // Encoded once, then broadcast on every port that carries it.
        PduBuffer b;
        if (pduInit(&b) != 0) {
            return kSendNoBuffer;
        }
        int e = svcEncodeEventNotification(&b, 0, d, v, text);
        if (e != 0) {
            pduFree(&b);
            return e;
        }
        // The APDU is built once: the unconfirmed header, then the encoded parameters.
        std::vector<uint8_t> apdu{apduFirstOctet(kPduUnconfirmedRequest), kSvcUnconfirmedEventNotification};
        apdu.insert(apdu.end(), b.writeBase, b.writeBase + b.length);
        pduFree(&b);
        a.network = kGlobalNetwork;
        a = fromDevice(device, a);
        // The APDU plus 32 octets of room for each port's NPDU header, which is written in front
        // of it.
        std::vector<uint8_t> message(apdu.size() + 32);
        uint8_t active = stackActivePort();
        const uint8_t ports[] = {active, kPortMstp, kPortBip, kPortBipv6};
        bool sent = false;
        // The active port comes first, then the others, skipping kPortNone and a second visit to
        // the active port. With BIP active the order is BIP, MS/TP, BIP (skipped), BIPv6.
        for (size_t i = 0; i < 4; ++i) {
            uint8_t port = ports[i];
            if (port == kPortNone || (i > 0 && port == active)) {
                continue;
            }
            a.port = port;
            uint8_t *p = npduEncodeHeader(message.data(), &a, false);
            uint32_t length = static_cast<uint32_t>(p - message.data() + apdu.size());
            // A port whose NPDU limit the message exceeds is skipped.
            if (length > datalinkMaxNpdu(port)) {
                continue;
            }
            std::memcpy(p, apdu.data(), apdu.size());
            datalinkSend(port, nullptr, length, message.data(), false);
            // Only the active port's send counts towards the result.
            sent = sent || i == 0;
        }
        // Success when the active port carried it or there is no active port; kSendTooLong when
        // the active port could not.
        return sent || active == kPortNone ? kSendUnconfirmed : kSendTooLong;
    }
    // The lookup also enters an unknown recipient as pending, so that a Who-Is asks for it
    // (bindingFind); a later send may then find it bound.
    if (!bindingLookUp(static_cast<uint32_t>(recipient), &a)) {
        return kSendNotBound;
    }
    return sendEvent(fromDevice(device, a), d, v, text, d->confirmed != 0);
}

int svcSendEventNotificationToAddress(int32_t device, const BACnetAddress *recipient,
                                      const EventNotificationData *d, const EventValues *v,
                                      const CharString *text) {
    if (!dccInitiates(device)) {
        return kSendInitiationDisabled;
    }
    if (device >= 0 && vdevFind(device) < 0) {
        return kSendUnknownDevice;
    }
    if (d == nullptr || recipient == nullptr) {
        return kSendNoBuffer;
    }
    return sendEvent(fromDevice(device, *recipient), d, v, text, d->confirmed != 0);
}

void svcHandleSubscribeCov(int32_t device, NpduPacket *packet, const uint8_t *data, uint32_t length,
                           uint8_t invokeId) {
    // Process identifier and monitored object are required. When issue-confirmed is absent,
    // nothing else may follow and the request is a cancellation; when present, a lifetime may
    // follow, which is left 0 if absent.
    codec::Reader r{data, data + length};
    CovSubscriber s{};
    if (codec::ctxParam(r, kSubscribeProcessIdentifier, &s.processId) != 0 ||
        codec::ctxOid(r, kSubscribeMonitoredObject, &s.monitoredObject) != 0) {
        apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
        return;
    }
    if (!codec::atCtx(r, kSubscribeIssueConfirmed)) {
        if (r.p != r.end) {
            apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
            return;
        }
        s.cancel = 1;
    } else {
        bool confirmed = false;
        if (codec::ctxFlag(r, kSubscribeIssueConfirmed, &confirmed) != 0) {
            apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
            return;
        }
        s.issueConfirmed = confirmed ? 1 : 0;
        if (r.p < r.end) {
            TagHeader tag;
            // A lifetime tag with no content octets is malformed.
            if (!codec::atCtx(r, kSubscribeLifetime) || !codec::peek(r, &tag) || tag.length < 1) {
                apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
                return;
            }
            // A lifetime wider than four octets is well formed but does not fit, so it gets an
            // Error and not a Reject.
            if (tag.length > 4) {
                apduSendError(packet, invokeId, kSvcSubscribeCov, kErrorClassServices, kErrorCodeValueOutOfRange);
                return;
            }
            if (codec::ctxParam(r, kSubscribeLifetime, &s.lifetime) != 0 || r.p != r.end) {
                apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
                return;
            }
        }
    }
    // The subscriber is whoever sent the request; initiatingDevice stays 0xFFFFFFFF until a send
    // fills it in.
    s.subscriber = packet->address;
    s.initiatingDevice = 0xFFFFFFFFu;
    // 0 answers with a SimpleACK, kNoReply sends nothing, and any other value is sent as an Error.
    PackedError e = appSubscribeCov(device, &s);
    if (e == 0) {
        apduSendSimpleAck(packet, invokeId, kSvcSubscribeCov);
    } else if (e != kNoReply) {
        apduSendError(packet, invokeId, kSvcSubscribeCov, errGetClass(e), errGetCode(e));
    }
}

void svcHandleGetEventInformation(int32_t device, NpduPacket *packet, const uint8_t *data, uint32_t length,
                                  uint8_t invokeId) {
    // The optional last-received object must be exactly five octets whose first is its context tag
    // with length 4; -1 means start from the first summary.
    int32_t last = -1;
    if (length != 0) {
        codec::Reader r{data, data + length};
        uint32_t objectId = 0;
        if (length != 5 || data[0] != ctxTagOctet(kGeiLastReceivedObject, 4) ||
            codec::ctxOid(r, kGeiLastReceivedObject, &objectId) != 0) {
            apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
            return;
        }
        last = static_cast<int32_t>(objectId);
    }
    const BACnetAddress &a = packet->address;
    uint8_t s = stackDevice().segmentationSupported;
    // A segmented reply is planned only when the peer accepts one and the device can transmit
    // segments.
    bool segmented = a.segmentedResponseAccepted && (s == kSegmentedBoth || s == kSegmentedTransmit);
    uint32_t limit;
    if (segmented) {
        // A maxSegments of 0 counts as 1. For example 4 segments of 480 give 1920, and after the
        // 64-octet margin a limit of 1856; unsegmented, a peer's 1476 and a port's 480 give 480,
        // then 416.
        uint32_t segments = a.maxSegments == 0 ? 1 : a.maxSegments;
        limit = segments * a.maxApdu;
        if (limit > 65535) {
            limit = 65535;
        }
    } else {
        uint32_t portMax = datalinkMaxApdu(a.port);
        limit = a.maxApdu < portMax ? a.maxApdu : portMax;
    }
    // When 64 octets or fewer are available the limit becomes 0, and the loop stops after the
    // first summary.
    limit = limit > 64 ? limit - 64 : 0;

    PduBuffer b;
    if (pduInit(&b) != 0) {
        apduSendReject(packet, invokeId, kRejectReasonBufferOverflow);
        return;
    }
    // The reply keeps the request's network priority.
    b.control = packet->priority & 3;
    if (pduWriteNpduHeader(&b, &a, false) != 0) {
        pduFree(&b);
        apduSendReject(packet, invokeId, kRejectReasonBufferOverflow);
        return;
    }
    codec::Writer e(&b);
    e.byte(apduFirstOctet(kPduComplexAck));
    e.byte(invokeId);
    e.byte(kSvcGetEventInformation);
    e.open(kGeiSummaries);
    bool more = false;
    // Summaries are fetched one at a time; each next fetch passes the previous summary's object
    // identifier as its starting point.
    EventSummary *summary = appGetEventInformation(device, 1, last, &more);
    // headerLength covers everything up to the summaries' opening tag, so the limit is measured
    // against the summaries alone.
    uint32_t headerLength = static_cast<uint32_t>(b.cursor - b.writeBase);
    while (summary != nullptr) {
        const EventSummary &x = *summary;
        e.ctxOid(kSummaryObjectIdentifier, x.objectId);
        e.ctxU(kSummaryEventState, x.eventState);
        e.bits8(ctxTagOctet(kSummaryAcknowledgedTransitions), x.acknowledgedTransitions, 3);
        e.open(kSummaryTimeStamps);
        for (const BACnetTimeStamp &t : x.timeStamps) {
            codec::encTimeStamp(e, t);
        }
        e.close(kSummaryTimeStamps);
        e.ctxU(kSummaryNotifyType, x.notifyType);
        e.bits8(ctxTagOctet(kSummaryEventEnable), x.eventEnable, 3);
        e.open(kSummaryPriorities);
        for (uint32_t priority : x.priorities) {
            e.appU(priority);
        }
        e.close(kSummaryPriorities);
        if (!e.ok()) {
            break;
        }
        // The size is checked after a summary is written, so the reply can pass the limit by the
        // last summary; stopping because of the limit leaves more true.
        if (!more || b.length - headerLength >= limit) {
            break;
        }
        int32_t next = static_cast<int32_t>(x.objectId);
        appFree(summary);
        // Cleared before each fetch, so a fetch that does not set it reads as no more events.
        more = false;
        summary = appGetEventInformation(device, 1, next, &more);
    }
    // Frees the summary the loop stopped on, or nothing when it ran out.
    appFree(summary);
    e.close(kGeiSummaries);
    e.ctxU(kGeiMoreEvents, more ? 1 : 0);
    // A writer failure anywhere is answered with a buffer-overflow Reject instead of a truncated
    // reply.
    if (!e.ok()) {
        pduFree(&b);
        apduSendReject(packet, invokeId, kRejectReasonBufferOverflow);
        return;
    }
    apduSendResponse(&a, &b, false);
}
