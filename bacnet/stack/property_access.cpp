// The core of every property read and write, and the Device object's
// properties that the stack answers from its DeviceRecord.

#include <cstring>

#include "bacnet/app_memory.h"
#include "bacnet/enums.h"
#include "bacnet/property_value.h"
#include "bacnet/stack/apdu.h"
#include "bacnet/stack/app.h"
#include "bacnet/stack/stack.h"
#include "bacnet/stack/tsm.h"
#include "property_access.h"

// The Device object's properties in the order of ALL: the one list that the
// groups, property-list and the device application's property check read.
const uint32_t deviceAllProperties[] = {
    kPropAll, kPropObjectIdentifier, kPropObjectName, kPropObjectType, kPropSystemStatus, kPropVendorName,
    kPropVendorIdentifier, kPropModelName, kPropFirmwareRevision, kPropApplicationSoftwareVersion,
    kPropLocation, kPropDescription, kPropProtocolVersion, kPropProtocolRevision, kPropMaxApduLengthAccepted,
    kPropSegmentationSupported, kPropUtcOffset, kPropApduTimeout, kPropApduSegmentTimeout,
    kPropNumberOfApduRetries, kPropProtocolServicesSupported, kPropProtocolObjectTypesSupported,
    kPropObjectList, kPropLocalTime, kPropLocalDate, kPropMaxMaster, kPropMaxInfoFrames,
    kPropDeviceAddressBinding, kPropMaxSegmentsAccepted, kPropDatabaseRevision, kPropActiveCovSubscriptions,
    kPropSerialNumber, kPropReliability, kPropPropertyList, kGroupEnd};

namespace {

// The values of protocol-version and protocol-revision.
constexpr uint32_t kProtocolVersion = 1;
constexpr uint32_t kProtocolRevision = 14;

// REQUIRED keeps an order of its own (database-revision before
// device-address-binding), so it is a list of its own, as is OPTIONAL.
const uint32_t deviceRequiredProperties[] = {
    kPropRequired, kPropObjectIdentifier, kPropObjectName, kPropObjectType, kPropSystemStatus,
    kPropVendorName, kPropVendorIdentifier, kPropModelName, kPropFirmwareRevision,
    kPropApplicationSoftwareVersion, kPropProtocolVersion, kPropProtocolRevision, kPropMaxApduLengthAccepted,
    kPropSegmentationSupported, kPropApduTimeout, kPropNumberOfApduRetries, kPropProtocolServicesSupported,
    kPropProtocolObjectTypesSupported, kPropObjectList, kPropDatabaseRevision, kPropDeviceAddressBinding,
    kPropPropertyList, kGroupEnd};
const uint32_t deviceOptionalProperties[] = {
    kPropOptional, kPropLocation, kPropDescription, kPropUtcOffset, kPropApduSegmentTimeout, kPropLocalTime,
    kPropLocalDate, kPropMaxMaster, kPropMaxInfoFrames, kPropMaxSegmentsAccepted, kPropActiveCovSubscriptions,
    kPropSerialNumber, kPropReliability, kGroupEnd};

// The services this device executes, as the bits of
// protocol-services-supported; the string's bits run up to write-group.
constexpr uint16_t kServicesSupportedBits = kSupportsWriteGroup + 1;
// The octet count rounds the bit count up to whole octets, and setBits later copies exactly that
// many octets out of this array, so both rest on kServicesSupportedBits.
constexpr auto kServicesSupported = bitsSet<(kServicesSupportedBits + 7) / 8, BACnetServicesSupported>({
    kSupportsSubscribeCov,
    kSupportsReadProperty,
    kSupportsReadPropertyMultiple,
    kSupportsWriteProperty,
    kSupportsWritePropertyMultiple,
    kSupportsDeviceCommunicationControl,
    kSupportsReinitializeDevice,
    kSupportsIAm,
    kSupportsWhoHas,
    kSupportsWhoIs,
    kSupportsGetEventInformation,
});

// Any group other than ALL and OPTIONAL gets the REQUIRED list, so a caller must pass a group
// identifier for the cursor in stepGroup to be found.
const uint32_t *groupList(uint32_t group) {
    switch (group) {
        case kPropAll:
            return deviceAllProperties;
        case kPropOptional:
            return deviceOptionalProperties;
        default:
            return deviceRequiredProperties;
    }
}

// The entries of the property-list property: ALL less the identifying ones
// and the group identifiers.
int propertyListEntries(uint32_t *out) {
    // A null out only counts the entries. Traced through deviceAllProperties: 34 entries before
    // kGroupEnd, of which ALL, the three identifying ones and property-list are skipped, leaving
    // 29. That fits the 64-entry buffer used for property-list below.
    int n = 0;
    for (const uint32_t *p = deviceAllProperties; *p != kGroupEnd; ++p) {
        uint32_t q = *p;
        if (q == kPropAll || q == kPropObjectIdentifier || q == kPropObjectName || q == kPropObjectType ||
            q == kPropOptional || q == kPropRequired || q == kPropPropertyList) {
            continue;
        }
        if (out != nullptr) {
            out[n] = q;
        }
        ++n;
    }
    return n;
}

// The properties of the slave-proxy function, which this device does not have.
bool isSlaveProxyProperty(uint32_t property) {
    // Only checked for writes to the stack's own Device object, where these properties are refused
    // as unknown.
    return property == kPropAutoSlaveDiscovery || property == kPropManualSlaveAddressBinding ||
           property == kPropSlaveAddressBinding || property == kPropSlaveProxyEnable;
}

// Serves booleans, enumerations and object identifiers as well as unsigned values. A count of 0
// marks a single value. ownsValue is left as it is, so readDevice clears it before each property.
void setUnsigned(PropertyValue *v, uint8_t datatype, uint32_t value) {
    v->datatype = datatype;
    v->count = 0;
    v->value.u = value;
}

// The value borrows the record's string and does not own it. The string must therefore outlive the
// value, and freeing the value leaves it alone.
void setString(PropertyValue *v, const CharString *s) {
    v->datatype = kDtCharString;
    v->count = 0;
    v->ownsValue = 0;
    v->value.block = const_cast<CharString *>(s);
}

// length holds the bit count. Zeroing first keeps the bits beyond it clear. For 55 bits, (55 + 7)
// / 8 = 7 octets are copied.
void setBits(PropertyValue *v, const uint8_t *octets, uint16_t bits) {
    v->datatype = kDtBitString;
    v->count = 0;
    v->length = bits;
    std::memset(v->value.octets, 0, sizeof v->value.octets);
    std::memcpy(v->value.octets, octets, (bits + 7u) / 8u);
}

// kValue means v is filled. kAbsent means no value: skipped in ALL and OPTIONAL, an unknown
// property otherwise. kError means *error is set. kApplication sends the property on to
// appReadProperty.
enum class Produced { kValue, kAbsent, kError, kApplication };

// A string of the record, absent when the record has none.
Produced stringOrAbsent(PropertyValue *v, const CharString *s) {
    if (s == nullptr) {
        return Produced::kAbsent;
    }
    setString(v, s);
    return Produced::kValue;
}

// Hands an allocated block of count elements to the value, which then owns it.
void setOwnedBlock(PropertyValue *v, uint8_t datatype, uint32_t count, void *block) {
    // count is cut to 16 bits; callers that cap their element counts at 0xFFFF keep it exact.
    v->datatype = datatype;
    v->count = static_cast<uint16_t>(count);
    v->ownsValue = 1;
    v->value.block = block;
}

}  // namespace

// Reads a counted array by its index, with elements numbered from 1. For example, with a length of
// 3, index 0 gives 3, index 2 gives element 2, and index 4 gives an invalid array index.
PackedError svcReadCountedArray(const CountedArray &array, uint32_t arrayIndex, PropertyValue *v) {
    // Element 0 is the length, given uncapped and as a plain unsigned.
    if (arrayIndex == 0) {
        setUnsigned(v, kDtUnsigned, array.length);
        return 0;
    }
    if (arrayIndex != kNoArrayIndex) {
        uint32_t element = 0;
        // The length check comes first, so the element callback only ever sees indexes from 1 to
        // the length.
        if (arrayIndex > array.length || !array.element(array.context, arrayIndex, &element)) {
            return kErrInvalidArrayIndex;
        }
        setUnsigned(v, array.elementDatatype, element);
        return 0;
    }
    // The whole array is read at most 0xFFFF elements long, to match the 16-bit count of the
    // value.
    uint32_t n = array.length > 0xFFFF ? 0xFFFF : array.length;
    // At least one 4-octet element is allocated, so an empty array still hands an owned block to
    // the value.
    auto *block = static_cast<uint32_t *>(appCalloc((n > 0 ? n : 1) * 4u));
    if (block == nullptr) {
        return kErrorOutOfMemory;
    }
    // The count stored is what elements() returns, which may be fewer than the length if the list
    // shrank meanwhile.
    setOwnedBlock(v, array.arrayDatatype, array.elements(array.context, block, n), block);
    return 0;
}

namespace {

// The Device object's arrays whose element 0 is their length.
bool objectListElement(const void *context, uint32_t index, uint32_t *out) {
    // Walks appNextObject from -1 as many times as the index, so element k is the k-th object. For
    // example, index 3 takes three calls. The walk fails when the list ends first.
    int32_t device = *static_cast<const int32_t *>(context);
    int32_t id = -1;
    for (uint32_t k = 0; k < index; ++k) {
        id = appNextObject(device, id);
        if (id == -1) {
            return false;
        }
    }
    *out = static_cast<uint32_t>(id);
    return true;
}

// Stops at max or at the first -1, whichever comes first, and returns how many identifiers were
// written.
uint32_t objectListElements(const void *context, uint32_t *out, uint32_t max) {
    int32_t device = *static_cast<const int32_t *>(context);
    uint32_t count = 0;
    int32_t id = -1;
    while (count < max) {
        id = appNextObject(device, id);
        if (id == -1) {
            break;
        }
        out[count++] = static_cast<uint32_t>(id);
    }
    return count;
}

// context is the entries array built for property-list. The index is 1-based and has already been
// checked against the length.
bool propertyListElement(const void *context, uint32_t index, uint32_t *out) {
    *out = static_cast<const uint32_t *>(context)[index - 1];
    return true;
}

// max is the capped length, which equals the entry count here, so all entries are copied as
// 4-octet values.
uint32_t propertyListElements(const void *context, uint32_t *out, uint32_t max) {
    std::memcpy(out, context, static_cast<size_t>(max) * 4u);
    return max;
}

// A counted array's outcome as the Device object's.
Produced produced(PackedError e, PackedError *error) {
    // A nonzero counted-array error becomes the Device object's error; zero means the value was
    // filled.
    if (e != 0) {
        *error = e;
        return Produced::kError;
    }
    return Produced::kValue;
}

// One property of the Device object, answered from the record. kApplication
// means the application answers it.
Produced deviceProperty(int32_t device, uint32_t objectId, uint32_t q, uint32_t index,
                        const DeviceRecord &rec, PropertyValue *v, PackedError *error) {
    // now is filled only by the date and time cases that ask appGetLocalDateTime.
    LocalDateTime now{};
    switch (q) {
        // Without segmentation this property, like max-segments-accepted, is absent, so a group
        // read passes over it.
        case kPropApduSegmentTimeout:
            if (rec.segmentationSupported == kNoSegmentation)
                return Produced::kAbsent;
            setUnsigned(v, kDtUnsigned, rec.apduSegmentTimeoutMs);
            return Produced::kValue;
        case kPropApduTimeout:
            // Read from the stack's own record rather than rec, so a virtual device reports the
            // stack's APDU timeout.
            setUnsigned(v, kDtUnsigned, stackDevice().apduTimeoutMs);
            return Produced::kValue;
        case kPropApplicationSoftwareVersion:
            return stringOrAbsent(v, rec.applicationSoftwareVersion);
        case kPropDaylightSavingsStatus:
            if (!appGetLocalDateTime(&now))
                return Produced::kAbsent;
            setUnsigned(v, kDtBoolean, now.daylightSaving ? 1 : 0);
            return Produced::kValue;
        case kPropDescription:
            return stringOrAbsent(v, rec.description);
        case kPropDeviceAddressBinding: {
            // A list, not an array: any index is refused.
            if (index != kNoArrayIndex) {
                *error = kErrNotAnArray;
                return Produced::kError;
            }
            int n = bindingCountBound();
            // No bindings gives an empty list with no allocation.
            if (n == 0) {
                v->datatype = kDtEmptyList;
                v->count = 0;
                return Produced::kValue;
            }
            auto *bound =
                static_cast<AddressBinding *>(appCalloc(static_cast<uint32_t>(n * sizeof(AddressBinding))));
            auto *out = static_cast<BACnetAddressBinding *>(
                appCalloc(static_cast<uint32_t>(n * sizeof(BACnetAddressBinding))));
            // If either allocation fails, both are freed and the read fails as out of memory.
            if (bound == nullptr || out == nullptr) {
                appFree(bound);
                appFree(out);
                *error = kErrorOutOfMemory;
                return Produced::kError;
            }
            // The count actually copied replaces n, and only that many bindings are converted and
            // reported.
            n = bindingCopyBound(bound, n);
            for (int i = 0; i < n; ++i) {
                out[i].deviceId = objectIdMake(kObjDevice, bound[i].instance);
                out[i].network = bound[i].address.network;
                // The MAC is cut to the 8 octets that out[i].mac holds.
                uint8_t ml = bound[i].address.macLength > 8 ? 8 : bound[i].address.macLength;
                out[i].macLength = ml;
                std::memcpy(out[i].mac, bound[i].address.mac, ml);
            }
            // bound is only a scratch copy; out becomes owned by the value.
            appFree(bound);
            setOwnedBlock(v, kDtAddressBinding, static_cast<uint32_t>(n), out);
            return Produced::kValue;
        }
        case kPropFirmwareRevision:
            return stringOrAbsent(v, rec.firmwareRevision);
        case kPropLocalDate:
            if (!appGetLocalDateTime(&now))
                return Produced::kAbsent;
            v->datatype = kDtDate;
            v->count = 0;
            // The year is stored as years since 1900. Any year before 1900 becomes 255.
            v->value.date = BACnetDate{static_cast<uint8_t>(now.year >= 1900 ? now.year - 1900 : 255),
                                       now.month, now.day, now.weekday};
            return Produced::kValue;
        case kPropLocalTime:
            if (!appGetLocalDateTime(&now))
                return Produced::kAbsent;
            v->datatype = kDtTime;
            v->count = 0;
            v->value.time = BACnetTime{now.hour, now.minute, now.second, now.hundredths};
            return Produced::kValue;
        case kPropLocation:
            // Unlike the other strings of the record, a missing location is an error and not
            // absent, so it ends a group read instead of being passed over.
            if (rec.location == nullptr) {
                *error = kErrUnknownProperty;
                return Produced::kError;
            }
            setString(v, rec.location);
            return Produced::kValue;
        case kPropMaxApduLengthAccepted:
            setUnsigned(v, kDtUnsigned, rec.maxApdu);
            return Produced::kValue;
        case kPropMaxInfoFrames:
            setUnsigned(v, kDtUnsigned, rec.maxInfoFrames);
            return Produced::kValue;
        case kPropMaxMaster:
            setUnsigned(v, kDtUnsigned, rec.maxMaster);
            return Produced::kValue;
        case kPropModelName:
            return stringOrAbsent(v, rec.modelName);
        case kPropNumberOfApduRetries:
            setUnsigned(v, kDtUnsigned, rec.apduRetries);
            return Produced::kValue;
        case kPropObjectIdentifier:
            setUnsigned(v, kDtObjectId, objectId);
            return Produced::kValue;
        case kPropObjectList: {
            // A negative object count is read as an empty list. The context points at the local
            // device, which lives as long as this case, and the case returns only after
            // svcReadCountedArray has finished with it.
            int32_t n = appCountObjects(device);
            CountedArray list{static_cast<uint32_t>(n < 0 ? 0 : n),
                              kDtObjectId,
                              kDtObjectIdList,
                              &device,
                              objectListElement,
                              objectListElements};
            return produced(svcReadCountedArray(list, index, v), error);
        }
        case kPropObjectName:
            return stringOrAbsent(v, rec.objectName);
        case kPropObjectType:
            setUnsigned(v, kDtEnumerated, kObjDevice);
            return Produced::kValue;
        case kPropProtocolObjectTypesSupported:
            // 55 bits, so 7 octets of rec.objectTypesSupported.
            setBits(v, rec.objectTypesSupported, 55);
            return Produced::kValue;
        case kPropProtocolServicesSupported:
            setBits(v, kServicesSupported.data(), kServicesSupportedBits);
            return Produced::kValue;
        case kPropProtocolVersion:
            setUnsigned(v, kDtUnsigned, kProtocolVersion);
            return Produced::kValue;
        case kPropSegmentationSupported:
            setUnsigned(v, kDtEnumerated, rec.segmentationSupported);
            return Produced::kValue;
        case kPropSystemStatus:
            setUnsigned(v, kDtEnumerated, appGetSystemStatus(device));
            return Produced::kValue;
        case kPropReliability:
            setUnsigned(v, kDtEnumerated, appGetDeviceReliability(device));
            return Produced::kValue;
        case kPropUtcOffset:
            // The UTC offset is a signed count of minutes.
            if (!appGetLocalDateTime(&now))
                return Produced::kAbsent;
            v->datatype = kDtSigned;
            v->count = 0;
            v->value.i = now.utcOffsetMinutes;
            return Produced::kValue;
        case kPropVendorIdentifier:
            setUnsigned(v, kDtUnsigned, rec.vendorId);
            return Produced::kValue;
        case kPropVendorName:
            return stringOrAbsent(v, rec.vendorName);
        case kPropProtocolRevision:
            setUnsigned(v, kDtUnsigned, kProtocolRevision);
            return Produced::kValue;
        case kPropActiveCovSubscriptions: {
            // A list, so any array index is refused. A negative count from the application means
            // the property is absent.
            if (index != kNoArrayIndex) {
                *error = kErrNotAnArray;
                return Produced::kError;
            }
            int32_t n = appCountCovSubscriptions(device);
            if (n < 0)
                return Produced::kAbsent;
            if (n == 0) {
                v->datatype = kDtEmptyList;
                v->count = 0;
                return Produced::kValue;
            }
            // The count is capped to fit the 16-bit count of the value.
            if (n > 0xFFFF) {
                n = 0xFFFF;
            }
            void *block =
                appCalloc(static_cast<uint32_t>(n) * static_cast<uint32_t>(sizeof(BACnetCOVSubscription)));
            if (block == nullptr) {
                *error = kErrorOutOfMemory;
                return Produced::kError;
            }
            // The zeroed block is handed to the value before the application fills it. On failure
            // the value still owns the block, and readDevice frees it.
            setOwnedBlock(v, kDtCOVSubscription, static_cast<uint32_t>(n), block);
            PackedError e = appGetCovSubscription(device, v);
            if (e != 0) {
                *error = e;
                return Produced::kError;
            }
            return Produced::kValue;
        }
        case kPropDatabaseRevision:
            setUnsigned(v, kDtUnsigned, rec.databaseRevision);
            return Produced::kValue;
        case kPropMaxSegmentsAccepted:
            if (rec.segmentationSupported == kNoSegmentation)
                return Produced::kAbsent;
            setUnsigned(v, kDtUnsigned, rec.maxSegmentsAccepted);
            return Produced::kValue;
        case kPropProfileName:
            return stringOrAbsent(v, rec.profileName);
        case kPropPropertyList: {
            // The entries live on the stack. svcReadCountedArray copies what it needs out of them
            // before this case returns.
            uint32_t entries[64];
            int n = propertyListEntries(entries);
            CountedArray list{static_cast<uint32_t>(n), kDtEnumerated,       kDtEnumerated, entries,
                              propertyListElement,      propertyListElements};
            return produced(svcReadCountedArray(list, index, v), error);
        }
        default:
            // Every property not answered from the record, the serial number among them, goes to
            // the application.
            return Produced::kApplication;
    }
}

// Moves the group cursor k to the next entry of the group's list. Returns
// false at the end of the group (or when k is not in the list).
bool stepGroup(uint32_t group, uint32_t *k) {
    // Moves the cursor to the next entry of the group. On the first call the cursor is the group
    // identifier, which is the first entry of the list. For example, in ALL the cursor moves from
    // kPropAll to the object identifier. After reliability comes only property-list, which is
    // passed over, so the group ends there.
    const uint32_t *list = groupList(group);
    const uint32_t *p = list;
    while (*p != kGroupEnd && *p != *k) {
        ++p;
    }
    if (*p == kGroupEnd) {
        *k = kGroupEnd;
        return false;
    }
    for (++p; *p != kGroupEnd; ++p) {
        // property-list is never produced by a group of the stack's Device, and OPTIONAL also
        // passes over proprietary numbers.
        if (*p == kPropPropertyList || (group == kPropOptional && *p >= kFirstProprietaryProperty)) {
            continue;
        }
        *k = *p;
        return true;
    }
    *k = kGroupEnd;
    return false;
}

// Reads one property, or the next produced member of a group, into v. Members that are absent, or
// that the application reports unknown, are passed over only in ALL and OPTIONAL. The guard bounds
// the steps at 64, more than any list holds.
PackedError readDevice(int32_t device, uint32_t objectId, uint32_t p, uint32_t index, const DeviceRecord &rec,
                       PropertyValue *v, uint32_t *k) {
    bool stepping = propIsGroup(p);
    uint32_t q = p;
    if (stepping) {
        // The cursor holds the group identifier at first, then the property
        // produced last; each call moves on to the next one.
        if (k == nullptr || !stepGroup(p, k)) {
            return kErrUnknownProperty;
        }
        q = *k;
    }
    for (int guard = 0; guard < 64; ++guard) {
        // Drops whatever the previous pass or the caller left in v. Clearing ownsValue keeps a
        // scalar set next from being taken as owned.
        propFreeValue(v);
        v->count = 0;
        v->ownsValue = 0;
        PackedError e = appCheckProperty(device, objectId, q);
        if (e != 0) {
            // A check refused inside a group ends it as an unknown property, rather than passing
            // over the member.
            return stepping ? kErrUnknownProperty : e;
        }
        PackedError error = 0;
        // Members of a group are always read whole, never by an array index.
        switch (deviceProperty(device, objectId, q, stepping ? kNoArrayIndex : index, rec, v, &error)) {
            case Produced::kValue:
                return 0;
            case Produced::kError:
                if (error != 0) {
                    propFreeValue(v);
                }
                return error;
            case Produced::kApplication: {
                // The application's changes to this local cursor are discarded; stepping follows
                // the stack's own lists.
                uint32_t cursor = q;
                PackedError r =
                    appReadProperty(device, objectId, q, stepping ? kNoArrayIndex : index, v, &cursor);
                if (r != 0) {
                    propFreeValue(v);
                    // In REQUIRED, an unknown property from the application ends the read with
                    // that error.
                    if (stepping && r == kErrUnknownProperty && (p == kPropAll || p == kPropOptional)) {
                        break;  // passed over: on to the next property of the group
                    }
                }
                return r;
            }
            case Produced::kAbsent:
                // A single property that is absent is unknown. REQUIRED also fails here instead of
                // moving on.
                if (!(p == kPropAll || p == kPropOptional)) {
                    return kErrUnknownProperty;
                }
                break;
        }
        // Only group reads reach here, where k has already been checked as non-null.
        if (!stepGroup(p, k)) {
            return kErrUnknownProperty;
        }
        q = *k;
    }
    return kErrUnknownProperty;
}

}  // namespace

// The checks run in a fixed order: the object, then the property, then the shape of the index,
// then access, and the first failure is returned. A denied access gives the same code for reads
// and writes.
PackedError svcValidateAccess(int32_t device, uint32_t objectId, uint32_t property, uint32_t arrayIndex,
                              uint8_t flags) {
    bool write = (flags & kAccessWrite) != 0;
    bool objectAccepted = false;
    bool propertyKnown = false;
    bool isArray = false;
    bool accessAllowed = false;
    appValidateProperty(device, objectId, property, &objectAccepted, &propertyKnown, &isArray, &accessAllowed);
    if (!objectAccepted) {
        return kErrUnknownObject;
    }
    if (!propertyKnown) {
        return kErrUnknownProperty;
    }
    if (isArray) {
        // A write to an array that says it carries an index, but carries none, names an invalid
        // index.
        if (write && (flags & kAccessIndexGiven) && arrayIndex == kNoArrayIndex) {
            return kErrInvalidArrayIndex;
        }
    } else if (write ? (flags & kAccessIndexGiven) != 0 : arrayIndex != kNoArrayIndex) {
        return kErrNotAnArray;
    }
    if (!accessAllowed) {
        return kErrWriteAccessDenied;
    }
    return 0;
}

// A negative device means the stack's own device; otherwise the device is resolved with vdevFind.
// Reads may name the Device wildcard, which is resolved and written back to *objectId.
PackedError svcAccessProperty(int32_t device, uint32_t *objectId, uint32_t property, uint32_t arrayIndex,
                              uint8_t flags, PropertyValue *value, uint32_t *currentProperty) {
    bool write = (flags & kAccessWrite) != 0;
    if (!write && *objectId == kDeviceWildcard) {
        int32_t instance =
            device < 0 ? static_cast<int32_t>(objectIdInstance(stackDevice().instance)) : vdevFind(device);
        if (instance < 0) {
            return kErrUnknownObject;
        }
        *objectId = objectIdMake(kObjDevice, static_cast<uint32_t>(instance));
    }
    uint32_t o = *objectId;
    if (PackedError e = svcValidateAccess(device, o, property, arrayIndex, flags); e != 0) {
        return e;
    }
    uint16_t type = objectIdType(o);
    uint32_t instance = objectIdInstance(o);
    // A copy of the stack's record, overwritten for a virtual device, so that reads answer from
    // the device that was addressed.
    DeviceRecord rec = stackDevice();
    if (type == kObjDevice && device >= 0) {
        appFillVirtualDeviceRecord(device, &rec);
    }
    if (type != kObjDevice) {
        if (write) {
            PackedError e = appWriteProperty(device, o, property, arrayIndex, value);
            if (e != 0) {
                propFreeValue(value);
                return e;
            }
            // A new identifier or name of another object counts in the stack's own database
            // revision.
            if (property == kPropObjectIdentifier || property == kPropObjectName) {
                ++stackDevice().databaseRevision;
            }
            return 0;
        }
        uint32_t scratch = property;
        // Without a caller's cursor, a scratch cursor starting at the property serves the single
        // call.
        uint32_t *k = currentProperty != nullptr ? currentProperty : &scratch;
        PackedError e = appReadProperty(device, o, property, arrayIndex, value, k);
        // A log object's buffer is refused, whether it is named directly or reached as a member of
        // a group.
        if (e == 0 && propIsLogType(type) &&
            (property == kPropLogBuffer || (propIsGroup(property) && *k == kPropLogBuffer))) {
            e = kErrReadAccessDenied;
        }
        // A group read that lands on property-list drops that value and asks the application once
        // more with the same cursor, so it is passed over as it is in stepGroup.
        if (e == 0 && (property == kPropAll || property == kPropRequired) && *k == kPropPropertyList) {
            propFreeValue(value);
            e = appReadProperty(device, o, property, arrayIndex, value, k);
        }
        if (e != 0) {
            propFreeValue(value);
        }
        return e;
    }
    // Any other Device instance is accepted only as the virtual device itself, which is read-only
    // here.
    if (objectIdInstance(rec.instance) != instance) {
        if (device < 0 || vdevFind(device) != static_cast<int32_t>(instance)) {
            return kErrUnknownObject;
        }
        if (write) {
            return kErrWriteAccessDenied;
        }
        return readDevice(device, o, property, arrayIndex, rec, value, currentProperty);
    }
    if (write) {
        if (isSlaveProxyProperty(property)) {
            return kErrUnknownProperty;
        }
        if (property == kPropPropertyList) {
            return kErrWriteAccessDenied;
        }
        // The application counts the database revision of its Device
        // object's identifier and name and hands it over with the record.
        PackedError e = appWriteProperty(device, o, property, arrayIndex, value);
        if (e == 0) {
            // The stack reloads its record after a successful write, since the application may
            // have changed what the record holds.
            stackRefreshDevice();
        }
        return e;
    }
    return readDevice(device, o, property, arrayIndex, rec, value, currentProperty);
}
