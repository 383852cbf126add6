// What each device supports: the property lists of every object type, the
// object types of the root and the virtual devices, the properties that
// are lists; the checks the stack's access core asks first, and the
// dispatch of reads and writes to the class handlers.

#include "bacnet/datatype_table.h"
#include "bacnet/enums.h"
#include "bacnet/stack/apdu.h"
#include "bacnet/stack/app.h"
#include "device/application.h"
#include "device/object_sets.h"
#include "device/config.h"

namespace {

// The end of an object-type list.
constexpr uint16_t kTypesEnd = 0xFFFF;

// Analog Input lists. In every list here the first entry names its group (kPropAll, kPropRequired
// or kPropOptional) and kGroupEnd ends it, because the scan in appPropertyInList stops only there.
// The all-list is what appCheckProperty checks requests against, so a property left out of it is
// refused as unknown.
const uint32_t aiAll[] = {kPropAll, kPropObjectIdentifier, kPropObjectName, kPropObjectType,
                          kPropPresentValue, kPropOutOfService, kPropStatusFlags, kPropEventState, kPropUnits,
                          kPropCovIncrement, kPropTimeDelay, kPropTimeDelayNormal, kPropNotificationClass,
                          kPropMinPresValue, kPropMaxPresValue, kPropHighLimit, kPropLowLimit, kPropDeadband,
                          kPropLimitEnable, kPropEventEnable, kPropAckedTransitions, kPropNotifyType,
                          kPropEventTimeStamps, kPropEventMessageTexts, kPropEventDetectionEnable,
                          kPropEventAlgorithmInhibit, kPropReliability, kPropPropertyList, kGroupEnd};
// Together with aiOptional it holds the same 27 properties as aiAll, without the group head. The
// order differs from aiAll (kPropOutOfService comes after kPropEventState), which matters only to
// code that walks a list in order.
const uint32_t aiRequired[] = {kPropRequired, kPropObjectIdentifier, kPropObjectName, kPropObjectType,
                               kPropPresentValue, kPropStatusFlags, kPropEventState, kPropOutOfService,
                               kPropUnits, kPropPropertyList, kGroupEnd};
const uint32_t aiOptional[] = {kPropOptional, kPropCovIncrement, kPropTimeDelay, kPropTimeDelayNormal,
                               kPropNotificationClass, kPropMinPresValue, kPropMaxPresValue, kPropHighLimit,
                               kPropLowLimit, kPropDeadband, kPropLimitEnable, kPropEventEnable,
                               kPropAckedTransitions, kPropNotifyType, kPropEventTimeStamps,
                               kPropEventMessageTexts, kPropEventDetectionEnable, kPropEventAlgorithmInhibit,
                               kPropReliability,
                               kGroupEnd};

// Binary Value: the 8 required plus 2 optional properties make up all 10 in this list.
const uint32_t bvAll[] = {kPropAll, kPropObjectIdentifier, kPropObjectName, kPropObjectType,
                          kPropPresentValue, kPropStatusFlags, kPropEventState, kPropOutOfService,
                          kPropInactiveText, kPropActiveText, kPropPropertyList, kGroupEnd};
const uint32_t bvRequired[] = {kPropRequired, kPropObjectIdentifier, kPropObjectName, kPropObjectType,
                               kPropPresentValue, kPropStatusFlags, kPropEventState, kPropOutOfService,
                               kPropPropertyList, kGroupEnd};
const uint32_t bvOptional[] = {kPropOptional, kPropInactiveText, kPropActiveText, kGroupEnd};

// Multi-State Value: 9 required properties plus kPropStateText as the only optional one.
const uint32_t msvAll[] = {kPropAll, kPropObjectIdentifier, kPropObjectName, kPropObjectType,
                           kPropPresentValue, kPropOutOfService, kPropStatusFlags, kPropEventState,
                           kPropNumberOfStates, kPropStateText, kPropPropertyList, kGroupEnd};
const uint32_t msvRequired[] = {kPropRequired, kPropObjectIdentifier, kPropObjectName, kPropObjectType,
                                kPropPresentValue, kPropStatusFlags, kPropEventState, kPropOutOfService,
                                kPropNumberOfStates, kPropPropertyList, kGroupEnd};
const uint32_t msvOptional[] = {kPropOptional, kPropStateText, kGroupEnd};

// Notification Class: every property in its all-list is required.
const uint32_t ncAll[] = {kPropAll, kPropObjectIdentifier, kPropObjectName, kPropObjectType,
                          kPropNotificationClass, kPropPriority, kPropAckRequired, kPropRecipientList,
                          kPropPropertyList, kGroupEnd};
const uint32_t ncRequired[] = {kPropRequired, kPropObjectIdentifier, kPropObjectName, kPropObjectType,
                               kPropNotificationClass, kPropPriority, kPropAckRequired, kPropRecipientList,
                               kPropPropertyList, kGroupEnd};
// An optional group with no members. Asking for the optional list of a Notification Class gives
// this empty list, not null.
const uint32_t ncOptional[] = {kPropOptional, kGroupEnd};

// Pulse Converter lists. Unlike the analog lists, the counting properties (scale factor, adjust
// value, count and its times) are in the required group.
const uint32_t pcAll[] = {kPropAll, kPropObjectIdentifier, kPropObjectName, kPropObjectType,
                          kPropPresentValue, kPropInputReference, kPropStatusFlags, kPropEventState,
                          kPropOutOfService, kPropUnits, kPropScaleFactor, kPropAdjustValue, kPropCount,
                          kPropUpdateTime, kPropCountChangeTime, kPropCountBeforeChange, kPropCovIncrement,
                          kPropCovPeriod, kPropNotificationClass, kPropTimeDelay, kPropTimeDelayNormal,
                          kPropHighLimit, kPropLowLimit, kPropDeadband, kPropLimitEnable, kPropEventEnable,
                          kPropAckedTransitions, kPropNotifyType, kPropEventTimeStamps,
                          kPropEventMessageTexts, kPropEventDetectionEnable, kPropEventAlgorithmInhibit,
                          kPropPropertyList, kGroupEnd};
const uint32_t pcRequired[] = {kPropRequired, kPropObjectIdentifier, kPropObjectName, kPropObjectType,
                               kPropPresentValue, kPropStatusFlags, kPropEventState, kPropOutOfService,
                               kPropUnits, kPropScaleFactor, kPropAdjustValue, kPropCount, kPropUpdateTime,
                               kPropCountChangeTime, kPropCountBeforeChange, kPropPropertyList, kGroupEnd};
const uint32_t pcOptional[] = {kPropOptional, kPropCovIncrement, kPropCovPeriod, kPropNotificationClass,
                               kPropTimeDelay, kPropTimeDelayNormal, kPropHighLimit, kPropLowLimit,
                               kPropDeadband, kPropLimitEnable, kPropEventEnable, kPropAckedTransitions,
                               kPropNotifyType, kPropEventTimeStamps, kPropEventMessageTexts,
                               kPropEventDetectionEnable, kPropEventAlgorithmInhibit, kGroupEnd};

// Large Analog Value: the analog-input set without kPropMinPresValue and kPropMaxPresValue, so 9
// required plus 16 optional.
const uint32_t lavAll[] = {kPropAll, kPropObjectIdentifier, kPropObjectName, kPropObjectType,
                           kPropPresentValue, kPropOutOfService, kPropStatusFlags, kPropEventState,
                           kPropUnits, kPropCovIncrement, kPropTimeDelay, kPropTimeDelayNormal,
                           kPropNotificationClass, kPropHighLimit, kPropLowLimit, kPropDeadband,
                           kPropLimitEnable, kPropEventEnable, kPropAckedTransitions, kPropNotifyType,
                           kPropEventTimeStamps, kPropEventMessageTexts, kPropEventDetectionEnable,
                           kPropEventAlgorithmInhibit, kPropReliability, kPropPropertyList, kGroupEnd};
const uint32_t lavRequired[] = {kPropRequired, kPropObjectIdentifier, kPropObjectName, kPropObjectType,
                                kPropPresentValue, kPropStatusFlags, kPropEventState, kPropOutOfService,
                                kPropUnits, kPropPropertyList, kGroupEnd};
const uint32_t lavOptional[] = {kPropOptional, kPropCovIncrement, kPropTimeDelay, kPropTimeDelayNormal,
                                kPropNotificationClass, kPropHighLimit, kPropLowLimit, kPropDeadband,
                                kPropLimitEnable, kPropEventEnable, kPropAckedTransitions, kPropNotifyType,
                                kPropEventTimeStamps, kPropEventMessageTexts, kPropEventDetectionEnable,
                                kPropEventAlgorithmInhibit, kPropReliability, kGroupEnd};

// One row for each object type: its lists (headed by their group and ended
// by kGroupEnd; the Device object has an all-list only) and the handler of
// its reads and writes (none for the Device object, which the stack and
// appDeviceWriteProperty serve).
struct ObjectClass {
    uint16_t type;
    // The list that appCheckProperty accepts properties from.
    const uint32_t *all;
    // Null for the Device row, so appPropertyList answers null for its required group.
    const uint32_t *required;
    const uint32_t *optional;
    // Called by appReadProperty with 0 as its second argument and by appWriteProperty with 1.
    AppPropertyHandler handler;
};

// classOf searches this from the front. The Device row supplies deviceAllProperties to
// appCheckProperty. Reads and writes of the Device object are caught by type before handlerOf is
// asked.
const ObjectClass objectClasses[] = {
    {kObjAnalogInput, aiAll, aiRequired, aiOptional, appAnalogInputProperty},
    {kObjBinaryValue, bvAll, bvRequired, bvOptional, appBinaryValueProperty},
    {kObjMultiStateValue, msvAll, msvRequired, msvOptional, appMultiStateValueProperty},
    {kObjNotificationClass, ncAll, ncRequired, ncOptional, appNotificationClassProperty},
    {kObjPulseConverter, pcAll, pcRequired, pcOptional, appPulseConverterProperty},
    {kObjLargeAnalogValue, lavAll, lavRequired, lavOptional, appLargeAnalogValueProperty},
    {kObjDevice, deviceAllProperties, nullptr, nullptr, nullptr},
};

// A linear search. It returns null for a type with no row, which appPropertyList passes on and
// appCheckProperty and the read and write paths turn into kErrUnknownObject.
const ObjectClass *classOf(uint16_t type) {
    for (const ObjectClass &c : objectClasses) {
        if (c.type == type) {
            return &c;
        }
    }
    return nullptr;
}

// The list must end with kTypesEnd. For example, kObjTrendLog against rootObjectTypes scans all
// seven types, reaches kTypesEnd and gives false.
bool typeIn(const uint16_t *types, uint16_t type) {
    for (const uint16_t *t = types; *t != kTypesEnd; ++t) {
        if (*t == type) {
            return true;
        }
    }
    return false;
}

// Lets appValidateProperty tell a list-valued property from an array, since the datatype table's
// flag alone does not separate them here.
bool isListProperty(uint32_t property) {
    for (const uint32_t *p = listProperties; *p != kGroupEnd; ++p) {
        if (*p == property) {
            return true;
        }
    }
    return false;
}

// Null both for a type with no row and for the Device row.
AppPropertyHandler handlerOf(uint16_t type) {
    const ObjectClass *c = classOf(type);
    return c != nullptr ? c->handler : nullptr;
}

}  // namespace

// The object types the root device may hold. Order does not matter to typeIn, but kTypesEnd must
// stay last.
const uint16_t rootObjectTypes[] = {kObjDevice, kObjMultiStateValue, kObjLargeAnalogValue, kObjAnalogInput, kObjBinaryValue, kObjPulseConverter, kObjNotificationClass, kTypesEnd};
// The types a virtual device may hold. It has no Multi-State Value or Pulse Converter, so
// appCheckProperty refuses those for a load even though objectClasses has rows for them.
// kObjTrendLog passes this list, but with no row in objectClasses it still ends as
// kErrUnknownObject.
const uint16_t virtualObjectTypes[] = {kObjDevice, kObjAnalogInput, kObjLargeAnalogValue, kObjBinaryValue, kObjTrendLog, kObjNotificationClass, kTypesEnd};
// Properties whose value is a list rather than an array. The list is ended by kGroupEnd, not
// kTypesEnd.
const uint32_t listProperties[] = {kPropRecipientList, kPropLogBuffer, kPropDateList, kPropVtClassesSupported,
                                   kPropActiveVtSessions, kPropTimeSynchronizationRecipients,
                                   kPropDeviceAddressBinding, kPropActiveCovSubscriptions,
                                   kPropRestartNotificationRecipients, kPropUtcTimeSynchronizationRecipients,
                                   kPropListOfGroupMembers, kPropAcceptedModes, kPropLifeSafetyAlarmValues,
                                   kPropAlarmValues, kPropFaultValues, kPropMembers, kPropMemberOf,
                                   kPropZoneMembers, kPropListOfObjectPropertyReferences,
                                   kPropMaskedAlarmValues, kPropFailedAttemptEvents, kPropAccessAlarmEvents,
                                   kPropCredentialsInZone, kPropEntryPoints, kPropExitPoints,
                                   kPropCredentials, kPropReasonForDisable, kPropAuthorizationExemptions,
                                   kPropSupportedSecurityAlgorithms, kPropCovuRecipients,
                                   kPropSubscribedRecipients, kPropManualSlaveAddressBinding,
                                   kPropSlaveAddressBinding, kPropListOfObjectPropertyReferences, kGroupEnd};

// Maps a group marker to the row's list. It returns null for an unknown type, for any other group
// value, and for the Device row's required or optional group.
const uint32_t *appPropertyList(uint16_t objectType, uint32_t group) {
    const ObjectClass *c = classOf(objectType);
    if (c == nullptr) {
        return nullptr;
    }
    switch (group) {
        case kPropAll:
            return c->all;
        case kPropRequired:
            return c->required;
        case kPropOptional:
            return c->optional;
        default:
            return nullptr;
    }
}

bool appPropertyInList(const uint32_t *list, uint32_t property) {
    // The group markers are accepted against any list, even null, so a request for all, required
    // or optional always passes this check.
    if (property == kPropAll || property == kPropOptional || property == kPropRequired) {
        return true;
    }
    // A null list matches nothing else. For example, any Device property checked against the
    // Device row's null required list gives false.
    for (const uint32_t *p = list; p != nullptr && *p != kGroupEnd; ++p) {
        if (*p == property) {
            return true;
        }
    }
    return false;
}

// Returns 0 when the device may hold the type and the type's all-list names the property. For
// example, a root device asking Binary Value for kPropUnits passes the type check but misses
// bvAll, giving kErrUnknownProperty. A load asking for a Pulse Converter fails the type check and
// gets kErrUnknownObject.
uint32_t appCheckProperty(int32_t device, uint32_t objectId, uint32_t property) {
    // Only the object type is checked here. Whether an object with that instance exists is not
    // looked at.
    const uint16_t type = objectIdType(objectId);
    if (!typeIn(appIsRootDevice(device) ? rootObjectTypes : virtualObjectTypes, type)) {
        return kErrUnknownObject;
    }
    const uint32_t *all = appPropertyList(type, kPropAll);
    if (all == nullptr) {
        return kErrUnknownObject;
    }
    return appPropertyInList(all, property) ? 0 : kErrUnknownProperty;
}

// Derives all four flags from one appCheckProperty and returns 1 whenever the object is accepted.
// For example, kErrUnknownProperty gives objectAccepted true, propertyKnown and accessAllowed
// false, and a return of 1.
int appValidateProperty(int32_t device, uint32_t objectId, uint32_t property, bool *objectAccepted,
                        bool *propertyKnown, bool *isArray, bool *accessAllowed) {
    // The check's error decides every flag: an unknown object refuses the
    // access, an unknown property lets the core name it.
    const PackedError e = appCheckProperty(device, objectId, property);
    *objectAccepted = e == 0 || e == kErrUnknownProperty;
    *propertyKnown = e == 0;
    *accessAllowed = e == 0;
    *isArray = false;
    if (e == 0) {
        uint8_t arrayOrList = 0;
        // A property counts as an array only if the datatype table knows it, sets arrayOrList, and
        // it is not in listProperties.
        const int datatype = propGetDatatype(objectIdType(objectId), property, &arrayOrList);
        *isArray = datatype != kDtUnknown && !isListProperty(property) && arrayOrList != 0;
    }
    // Mirrors objectAccepted, so an unknown property still returns 1.
    return *objectAccepted ? 1 : 0;
}

// For the Device object only the serial number is answered here, and every other Device property
// gets kErrUnknownProperty. Any other type goes to its class handler with the cursor passed on.
uint32_t appReadProperty(int32_t device, uint32_t objectId, uint32_t property, uint32_t arrayIndex,
                         PropertyValue *value, uint32_t *cursor) {
    const uint16_t type = objectIdType(objectId);
    if (type == kObjDevice) {
        if (property != kPropSerialNumber) {
            return kErrUnknownProperty;
        }
        // A new character string built from the configured serial. On allocation failure,
        // kErrorOutOfMemory is returned before value is touched.
        CharString *serial = appNewCharString(staticConfig.getSerial());
        if (serial == nullptr) {
            return kErrorOutOfMemory;
        }
        value->datatype = kDtCharString;
        value->count = 0;
        // Marks the block as owned by the value, which now holds the only pointer to serial.
        value->ownsValue = 1;
        value->value.block = serial;
        return 0;
    }
    AppPropertyHandler handler = handlerOf(type);
    if (handler == nullptr) {
        return kErrUnknownObject;
    }
    return handler(device, 0, objectId, property, arrayIndex, value, cursor);
}

// Device writes go to appDeviceWriteProperty. Every other type with a row goes to its handler with
// 1 and no cursor, and a type without one gets kErrUnknownObject.
uint32_t appWriteProperty(int32_t device, uint32_t objectId, uint32_t property, uint32_t arrayIndex,
                          PropertyValue *value) {
    const uint16_t type = objectIdType(objectId);
    if (type == kObjDevice) {
        return appDeviceWriteProperty(device, 1, objectId, property, arrayIndex, value);
    }
    AppPropertyHandler handler = handlerOf(type);
    if (handler == nullptr) {
        return kErrUnknownObject;
    }
    return handler(device, 1, objectId, property, arrayIndex, value, nullptr);
}
