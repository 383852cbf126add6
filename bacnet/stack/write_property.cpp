// WriteProperty and WritePropertyMultiple.

#include <vector>

#include "bacnet/enums.h"
#include "bacnet/property_decoder.h"
#include "bacnet/property_value.h"
#include "bacnet/stack/apdu.h"
#include "bacnet/stack/app.h"
#include "codec/reader.h"
#include "property_access.h"

namespace {

inline constexpr PackedError kErrInvalidTagAfterWrite = errMake(kErrorClassServices, kErrorCodeInvalidTag);

void clearValue(PropertyValue *v) {
    v->reserved = 0;
    v->datatype = 0;
    v->priority = 0;
    v->ownsValue = 0;
    v->value.u = 0;
    v->value.block = nullptr;
}

// The write priority with a context tag: its low octet.
bool readPriority(codec::Reader &r, uint8_t number, uint8_t *priority) {
    uint32_t value = 0;
    if (codec::ctxParam(r, number, &value) != 0) {
        return false;
    }
    *priority = static_cast<uint8_t>(value);
    return true;
}

// The value of a write between its opening and closing tag n; the cursor
// stays at the closing tag.
PackedError readValue(codec::Reader &r, uint8_t n, uint32_t objectId, uint32_t property, uint32_t index,
                      PropertyValue *v) {
    return propDecodeValue(&r.p, objectId, property, v, static_cast<uint32_t>(r.left()),
                           ctxTagOctet(n, kTagLvtClosing), static_cast<int32_t>(index));
}

}  // namespace

void svcHandleWriteProperty(int32_t device, NpduPacket *packet, const uint8_t *data, uint32_t length,
                            uint8_t invokeId, PropertyValue *v) {
    codec::Reader r{data, data + length};
    uint32_t objectId = 0;
    uint32_t property = 0;
    uint32_t index = kNoArrayIndex;
    if (!svcReadPropertyReference(r, &objectId, &property)) {
        apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
        return;
    }
    // The check comes before the index: a refused property is answered as
    // such whatever follows it.
    PackedError e = appCheckProperty(device, objectId, property);
    if (e != 0) {
        apduSendFailure(packet, invokeId, kSvcWriteProperty, e);
        return;
    }
    bool indexGiven = false;
    if (!svcReadArrayIndex(r, &index, &indexGiven)) {
        apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
        return;
    }
    uint8_t flags = kAccessWrite;
    if (indexGiven) {
        flags |= kAccessIndexGiven;
    }
    clearValue(v);
    if (!codec::atOpeningOctet(r, kRwpValue)) {
        apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
        return;
    }
    ++r.p;
    e = readValue(r, kRwpValue, objectId, property, index, v);
    if (e != 0) {
        propFreeValue(v);
        apduSendFailure(packet, invokeId, kSvcWriteProperty, e);
        return;
    }
    if (!codec::atClosingOctet(r, kRwpValue)) {
        propFreeValue(v);
        apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
        return;
    }
    ++r.p;
    v->priority = 0;
    if (r.p < r.end) {
        if (!readPriority(r, kRwpPriority, &v->priority) || r.p != r.end) {
            propFreeValue(v);
            apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
            return;
        }
    }
    e = svcAccessProperty(device, &objectId, property, index, flags, v, nullptr);
    propFreeValue(v);
    if (e == 0) {
        apduSendSimpleAck(packet, invokeId, kSvcWriteProperty);
    } else {
        apduSendFailure(packet, invokeId, kSvcWriteProperty, e);
    }
}

namespace {

// The WritePropertyMultiple-Error naming the property that failed, written
// into the received packet in place of the request.
void sendWpmError(NpduPacket *packet, uint8_t invokeId, PackedError e, uint32_t objectId, uint32_t property,
                  uint32_t index) {
    uint32_t c = errGetClass(e);
    if (c == kClassAbort || c == kClassReject || e == kNoReply) {
        apduSendFailure(packet, invokeId, kSvcWritePropertyMultiple, e);
        return;
    }
    uint8_t apdu[48];
    uint8_t *q = apdu;
    *q++ = apduFirstOctet(kPduError);
    *q++ = invokeId;
    *q++ = kSvcWritePropertyMultiple;
    *q++ = ctxTagOctet(kWpmErrorType, kTagLvtOpening);
    q = tagEncodeEnumerated(q, c);
    q = tagEncodeEnumerated(q, errGetCode(e));
    *q++ = ctxTagOctet(kWpmErrorType, kTagLvtClosing);
    *q++ = ctxTagOctet(kWpmFirstFailedWrite, kTagLvtOpening);
    q = tagEncodeContextObjectId(q, ctxTagOctet(kOprObjectIdentifier), objectId);
    q = tagEncodeContextInteger(q, property, kOprPropertyIdentifier, false);
    if (index != kNoArrayIndex) {
        q = tagEncodeContextInteger(q, index, kOprArrayIndex, false);
    }
    *q++ = ctxTagOctet(kWpmFirstFailedWrite, kTagLvtClosing);
    apduSendInPlace(packet, apdu, static_cast<uint32_t>(q - apdu));
}

}  // namespace

namespace {

// One property value of a WritePropertyMultiple request: what names it.
struct WpmEntry {
    uint32_t objectId = 0;
    uint32_t property = 0;
    uint32_t index = kNoArrayIndex;
    uint8_t flags = kAccessWrite;
};

enum class WpmStep { Entry, Done, Malformed, Failed };

// Reads a WritePropertyMultiple request one property value at a time: the
// identifiers, the application's check of the property and the decoded
// value. `at` names the property being handled, or the last one handled.
class WpmWalk {
  public:
    WpmWalk(int32_t device, const uint8_t *data, uint32_t length) : device_(device), r_{data, data + length} {}

    // Entry with the value in *v, which the caller releases; Failed with the
    // check's or the decoder's error in *error.
    WpmStep next(PropertyValue *v, PackedError *error) {
        if (inList_) {
            if (!codec::atCtx(r_, kPvPropertyIdentifier)) {
                if (!codec::atClosingOctet(r_, kAccessList)) {
                    return WpmStep::Malformed;
                }
                ++r_.p;
                inList_ = false;
            }
        }
        if (!inList_) {
            // A request without any write-access entry has nothing left to
            // write once it is read, so it succeeds.
            if (r_.p >= r_.end) {
                return WpmStep::Done;
            }
            if (codec::ctxOid(r_, kAccessObjectIdentifier, &at.objectId) != 0 ||
                !codec::atOpeningOctet(r_, kAccessList)) {
                return WpmStep::Malformed;
            }
            ++r_.p;
            if (!codec::atCtx(r_, kPvPropertyIdentifier)) {
                return WpmStep::Malformed;
            }
            inList_ = true;
        }
        at.index = kNoArrayIndex;
        at.flags = kAccessWrite;
        if (codec::ctxParam(r_, kPvPropertyIdentifier, &at.property) != 0) {
            return WpmStep::Malformed;
        }
        if (codec::atCtx(r_, kPvArrayIndex)) {
            if (codec::ctxParam(r_, kPvArrayIndex, &at.index) != 0) {
                return WpmStep::Malformed;
            }
            at.flags |= kAccessIndexGiven;
        }
        if (!propIsGroup(at.property)) {
            *error = appCheckProperty(device_, at.objectId, at.property);
            if (*error != 0) {
                return WpmStep::Failed;
            }
        }
        clearValue(v);
        if (!codec::atOpeningOctet(r_, kPvValue)) {
            return WpmStep::Malformed;
        }
        ++r_.p;
        *error = readValue(r_, kPvValue, at.objectId, at.property, at.index, v);
        if (*error == kRejectInvalidTag) {
            propFreeValue(v);
            return WpmStep::Malformed;
        }
        if (*error != 0) {
            propFreeValue(v);
            return WpmStep::Failed;
        }
        if (!codec::atClosingOctet(r_, kPvValue)) {
            propFreeValue(v);
            return WpmStep::Malformed;
        }
        ++r_.p;
        v->priority = 0;
        if (codec::atCtx(r_, kPvPriority) && !readPriority(r_, kPvPriority, &v->priority)) {
            propFreeValue(v);
            return WpmStep::Malformed;
        }
        return WpmStep::Entry;
    }

    WpmEntry at;

  private:
    int32_t device_;
    codec::Reader r_;
    bool inList_ = false;
};

}  // namespace

// The request is read twice. The first reading writes nothing: it offers
// every write to the application, which holds back those it judges
// together (an analog object's band) and so can say, before anything is
// written, where the writes must stop. The second reading writes up to
// there; the application then applies what it held of the writes done. The
// answer names the first write that did not take effect: everything before
// it was written, nothing from it on.
void svcHandleWritePropertyMultiple(int32_t device, NpduPacket *packet, const uint8_t *data, uint32_t length,
                                    uint8_t invokeId, PropertyValue *v) {
    appWriteGroupBegin(device);
    std::vector<WpmEntry> entries;
    std::vector<bool> held;
    WpmWalk first(device, data, length);
    PackedError firstError = 0;
    WpmStep firstEnd = WpmStep::Done;
    for (;;) {
        firstEnd = first.next(v, &firstError);
        if (firstEnd != WpmStep::Entry) {
            break;
        }
        const WpmEntry &at = first.at;
        firstError = svcValidateAccess(device, at.objectId, at.property, at.index, at.flags);
        bool hold = false;
        if (firstError == 0) {
            firstError = appWriteGroupOffer(device, static_cast<uint32_t>(entries.size()), at.objectId, at.property,
                                            at.index, v, &hold);
        }
        propFreeValue(v);
        if (firstError != 0) {
            firstEnd = WpmStep::Failed;
            break;
        }
        entries.push_back(at);
        held.push_back(hold);
    }
    PackedError refusal = 0;
    const uint32_t writable = appWriteGroupAccepted(device, static_cast<uint32_t>(entries.size()), &refusal);

    WpmWalk second(device, data, length);
    uint32_t written = 0;
    PackedError error = 0;
    WpmStep end = WpmStep::Done;
    while (written < writable) {
        end = second.next(v, &error);
        if (end != WpmStep::Entry) {
            break;
        }
        WpmEntry &at = second.at;
        if (held[written]) {
            error = svcValidateAccess(device, at.objectId, at.property, at.index, at.flags);
        } else {
            error = svcAccessProperty(device, &at.objectId, at.property, at.index, at.flags, v, nullptr);
        }
        propFreeValue(v);
        if (error != 0) {
            end = WpmStep::Failed;
            break;
        }
        ++written;
    }
    WpmEntry at = second.at;
    if (written == writable) {
        if (writable < entries.size()) {
            end = WpmStep::Failed;
            error = refusal;
            at = entries[writable];
        } else {
            end = firstEnd;
            error = firstError;
            at = first.at;
        }
    }
    PackedError groupError = 0;
    const uint32_t stands = appWriteGroupEnd(device, written, &groupError);
    if (stands < written) {
        end = WpmStep::Failed;
        error = groupError;
        at = entries[stands];
        written = stands;
    }
    switch (end) {
        case WpmStep::Done:
        case WpmStep::Entry:
            apduSendSimpleAck(packet, invokeId, kSvcWritePropertyMultiple);
            return;
        case WpmStep::Malformed:
            // Rejected while nothing was written, otherwise reported as the
            // property it stopped at, so the client knows where.
            if (written == 0) {
                apduSendReject(packet, invokeId, kRejectReasonInvalidTag);
            } else {
                sendWpmError(packet, invokeId, kErrInvalidTagAfterWrite, at.objectId, at.property, at.index);
            }
            return;
        case WpmStep::Failed:
            sendWpmError(packet, invokeId, error, at.objectId, at.property, at.index);
            return;
    }
}
