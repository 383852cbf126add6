/*
 * Gives symbolic names to the numbers the codec reads and writes, plus a few constexpr helpers
 * that pack or split the values those numbers live in. apduFirstOctet shifts a BACnetPduType into
 * the upper nibble and ORs in the kApdu* flag bits. objectIdMake, objectIdType and
 * objectIdInstance pack a 10-bit object type and a 22-bit instance into one 32-bit identifier and
 * take it apart again. The enumerations share no state, but several reuse the same number under
 * different names, because the meaning depends on the PDU type or the message. A reader must
 * choose the enumeration from that context before comparing.
 */
#pragma once
// The protocol's numbers by their standard names: object types, property
// identifiers, the PDU types and their header bits, the confirmed and
// unconfirmed service choices, the BVLC functions and result codes, the
// network-layer message types, reject and abort reasons, error classes and
// codes, segmentation, event and fault types, the choices of the constructed
// datatypes, and the application tag numbers. Code that switches on
// or tabulates one of these values uses the names, never the bare numbers.
//
// The enumerations are unscoped with a fixed underlying type, so that they
// mix with the integers that carry them on the wire and in the records.

#include <cstdint>

// BACnetObjectType (10 bits of an object identifier).
enum BACnetObjectType : uint16_t {
    // The types run from 0 to 64 without gaps, so a table indexed by object type needs 65 entries.
    // A type must stay below 1024 to fit the ten bits that objectIdMake shifts it into.
    kObjAnalogInput = 0,
    kObjAnalogOutput = 1,
    kObjAnalogValue = 2,
    kObjBinaryInput = 3,
    kObjBinaryOutput = 4,
    kObjBinaryValue = 5,
    kObjCalendar = 6,
    kObjCommand = 7,
    // Worked example: objectIdMake(kObjDevice, 1234) is 8 << 22 | 1234 = 33554432 + 1234 =
    // 33555666.
    kObjDevice = 8,
    kObjEventEnrollment = 9,
    kObjFile = 10,
    kObjGroup = 11,
    kObjLoop = 12,
    kObjMultiStateInput = 13,
    kObjMultiStateOutput = 14,
    kObjNotificationClass = 15,
    kObjProgram = 16,
    kObjSchedule = 17,
    kObjAveraging = 18,
    kObjMultiStateValue = 19,
    kObjTrendLog = 20,
    kObjLifeSafetyPoint = 21,
    kObjLifeSafetyZone = 22,
    kObjAccumulator = 23,
    kObjPulseConverter = 24,
    kObjEventLog = 25,
    kObjGlobalGroup = 26,
    kObjTrendLogMultiple = 27,
    kObjLoadControl = 28,
    kObjStructuredView = 29,
    kObjAccessDoor = 30,
    kObjTimer = 31,
    kObjAccessCredential = 32,
    kObjAccessPoint = 33,
    kObjAccessRights = 34,
    kObjAccessUser = 35,
    kObjAccessZone = 36,
    kObjCredentialDataInput = 37,
    kObjNetworkSecurity = 38,
    kObjBitstringValue = 39,
    kObjCharacterstringValue = 40,
    kObjDatePatternValue = 41,
    kObjDateValue = 42,
    kObjDatetimePatternValue = 43,
    kObjDatetimeValue = 44,
    kObjIntegerValue = 45,
    kObjLargeAnalogValue = 46,
    kObjOctetstringValue = 47,
    kObjPositiveIntegerValue = 48,
    kObjTimePatternValue = 49,
    kObjTimeValue = 50,
    kObjNotificationForwarder = 51,
    kObjAlertEnrollment = 52,
    kObjChannel = 53,
    kObjLightingOutput = 54,
    kObjBinaryLightingOutput = 55,
    kObjNetworkPort = 56,
    kObjElevatorGroup = 57,
    kObjEscalator = 58,
    kObjLift = 59,
    kObjStaging = 60,
    kObjAuditLog = 61,
    kObjAuditReporter = 62,
    kObjColor = 63,
    // The highest type named here. Because the enumeration is unscoped over uint16_t, a larger
    // number received on the wire can still be stored in it, so a switch over object types needs a
    // default case.
    kObjColorTemperature = 64,
};

// BACnetPropertyIdentifier. The identifiers missing below were withdrawn or
// never assigned.
enum BACnetPropertyIdentifier : uint32_t {
    // Gaps in the numbering (18, 194, 198 to 201, 216, 217, 223 to 225, 236 to 243, 312 to 316,
    // 324, 325) mean that a table indexed by property identifier cannot assume every slot below
    // 387 has a name.
    kPropAckedTransitions = 0,
    kPropAckRequired = 1,
    kPropAction = 2,
    kPropActionText = 3,
    kPropActiveText = 4,
    kPropActiveVtSessions = 5,
    kPropAlarmValue = 6,
    kPropAlarmValues = 7,
    // In the standard, kPropAll, kPropRequired and kPropOptional stand in a read-access
    // specification for a group of properties rather than for one property. Code that looks up a
    // property by number should test for these three first.
    kPropAll = 8,
    kPropAllWritesSuccessful = 9,
    kPropApduSegmentTimeout = 10,
    kPropApduTimeout = 11,
    kPropApplicationSoftwareVersion = 12,
    kPropArchive = 13,
    kPropBias = 14,
    kPropChangeOfStateCount = 15,
    kPropChangeOfStateTime = 16,
    kPropNotificationClass = 17,
    kPropControlledVariableReference = 19,
    kPropControlledVariableUnits = 20,
    kPropControlledVariableValue = 21,
    kPropCovIncrement = 22,
    kPropDateList = 23,
    kPropDaylightSavingsStatus = 24,
    kPropDeadband = 25,
    kPropDerivativeConstant = 26,
    kPropDerivativeConstantUnits = 27,
    kPropDescription = 28,
    kPropDescriptionOfHalt = 29,
    kPropDeviceAddressBinding = 30,
    kPropDeviceType = 31,
    kPropEffectivePeriod = 32,
    kPropElapsedActiveTime = 33,
    kPropErrorLimit = 34,
    kPropEventEnable = 35,
    kPropEventState = 36,
    kPropEventType = 37,
    kPropExceptionSchedule = 38,
    kPropFaultValues = 39,
    kPropFeedbackValue = 40,
    kPropFileAccessMethod = 41,
    kPropFileSize = 42,
    kPropFileType = 43,
    kPropFirmwareRevision = 44,
    kPropHighLimit = 45,
    kPropInactiveText = 46,
    kPropInProcess = 47,
    kPropInstanceOf = 48,
    kPropIntegralConstant = 49,
    kPropIntegralConstantUnits = 50,
    kPropIssueConfirmedNotifications = 51,
    kPropLimitEnable = 52,
    kPropListOfGroupMembers = 53,
    kPropListOfObjectPropertyReferences = 54,
    kPropListOfSessionKeys = 55,
    kPropLocalDate = 56,
    kPropLocalTime = 57,
    kPropLocation = 58,
    kPropLowLimit = 59,
    kPropManipulatedVariableReference = 60,
    kPropMaximumOutput = 61,
    kPropMaxApduLengthAccepted = 62,
    kPropMaxInfoFrames = 63,
    kPropMaxMaster = 64,
    kPropMaxPresValue = 65,
    kPropMinimumOffTime = 66,
    kPropMinimumOnTime = 67,
    kPropMinimumOutput = 68,
    kPropMinPresValue = 69,
    kPropModelName = 70,
    kPropModificationDate = 71,
    kPropNotifyType = 72,
    kPropNumberOfApduRetries = 73,
    kPropNumberOfStates = 74,
    // The value of this property is a packed identifier of the kind objectIdMake builds.
    kPropObjectIdentifier = 75,
    kPropObjectList = 76,
    kPropObjectName = 77,
    kPropObjectPropertyReference = 78,
    kPropObjectType = 79,
    kPropOptional = 80,
    kPropOutOfService = 81,
    kPropOutputUnits = 82,
    kPropEventParameters = 83,
    kPropPolarity = 84,
    kPropPresentValue = 85,
    kPropPriority = 86,
    kPropPriorityArray = 87,
    kPropPriorityForWriting = 88,
    kPropProcessIdentifier = 89,
    kPropProgramChange = 90,
    kPropProgramLocation = 91,
    kPropProgramState = 92,
    kPropProportionalConstant = 93,
    kPropProportionalConstantUnits = 94,
    kPropProtocolConformanceClass = 95,
    kPropProtocolObjectTypesSupported = 96,
    kPropProtocolServicesSupported = 97,
    kPropProtocolVersion = 98,
    kPropReadOnly = 99,
    kPropReasonForHalt = 100,
    kPropRecipient = 101,
    kPropRecipientList = 102,
    kPropReliability = 103,
    kPropRelinquishDefault = 104,
    kPropRequired = 105,
    kPropResolution = 106,
    kPropSegmentationSupported = 107,
    kPropSetpoint = 108,
    kPropSetpointReference = 109,
    kPropStateText = 110,
    kPropStatusFlags = 111,
    kPropSystemStatus = 112,
    kPropTimeDelay = 113,
    kPropTimeOfActiveTimeReset = 114,
    kPropTimeOfStateCountReset = 115,
    kPropTimeSynchronizationRecipients = 116,
    kPropUnits = 117,
    kPropUpdateInterval = 118,
    kPropUtcOffset = 119,
    kPropVendorIdentifier = 120,
    kPropVendorName = 121,
    kPropVtClassesSupported = 122,
    kPropWeeklySchedule = 123,
    kPropAttemptedSamples = 124,
    kPropAverageValue = 125,
    kPropBufferSize = 126,
    kPropClientCovIncrement = 127,
    kPropCovResubscriptionInterval = 128,
    kPropCurrentNotifyTime = 129,
    kPropEventTimeStamps = 130,
    kPropLogBuffer = 131,
    kPropLogDeviceObjectProperty = 132,
    kPropEnable = 133,
    kPropLogInterval = 134,
    kPropMaximumValue = 135,
    kPropMinimumValue = 136,
    kPropNotificationThreshold = 137,
    kPropPreviousNotifyTime = 138,
    kPropProtocolRevision = 139,
    kPropRecordsSinceNotification = 140,
    kPropRecordCount = 141,
    kPropStartTime = 142,
    kPropStopTime = 143,
    kPropStopWhenFull = 144,
    kPropTotalRecordCount = 145,
    kPropValidSamples = 146,
    kPropWindowInterval = 147,
    kPropWindowSamples = 148,
    kPropMaximumValueTimestamp = 149,
    kPropMinimumValueTimestamp = 150,
    kPropVarianceValue = 151,
    kPropActiveCovSubscriptions = 152,
    kPropBackupFailureTimeout = 153,
    kPropConfigurationFiles = 154,
    kPropDatabaseRevision = 155,
    kPropDirectReading = 156,
    kPropLastRestoreTime = 157,
    kPropMaintenanceRequired = 158,
    kPropMemberOf = 159,
    kPropMode = 160,
    kPropOperationExpected = 161,
    kPropSetting = 162,
    kPropSilenced = 163,
    kPropTrackingValue = 164,
    kPropZoneMembers = 165,
    kPropLifeSafetyAlarmValues = 166,
    kPropMaxSegmentsAccepted = 167,
    kPropProfileName = 168,
    kPropAutoSlaveDiscovery = 169,
    kPropManualSlaveAddressBinding = 170,
    kPropSlaveAddressBinding = 171,
    kPropSlaveProxyEnable = 172,
    kPropLastNotifyRecord = 173,
    kPropScheduleDefault = 174,
    kPropAcceptedModes = 175,
    kPropAdjustValue = 176,
    kPropCount = 177,
    kPropCountBeforeChange = 178,
    kPropCountChangeTime = 179,
    kPropCovPeriod = 180,
    kPropInputReference = 181,
    kPropLimitMonitoringInterval = 182,
    kPropLoggingObject = 183,
    kPropLoggingRecord = 184,
    kPropPrescale = 185,
    kPropPulseRate = 186,
    kPropScale = 187,
    kPropScaleFactor = 188,
    kPropUpdateTime = 189,
    kPropValueBeforeChange = 190,
    kPropValueSet = 191,
    kPropValueChangeTime = 192,
    kPropAlignIntervals = 193,
    kPropIntervalOffset = 195,
    kPropLastRestartReason = 196,
    kPropLoggingType = 197,
    kPropRestartNotificationRecipients = 202,
    kPropTimeOfDeviceRestart = 203,
    kPropTimeSynchronizationInterval = 204,
    kPropTrigger = 205,
    kPropUtcTimeSynchronizationRecipients = 206,
    kPropNodeSubtype = 207,
    kPropNodeType = 208,
    kPropStructuredObjectList = 209,
    kPropSubordinateAnnotations = 210,
    kPropSubordinateList = 211,
    kPropActualShedLevel = 212,
    kPropDutyWindow = 213,
    kPropExpectedShedLevel = 214,
    kPropFullDutyBaseline = 215,
    kPropRequestedShedLevel = 218,
    kPropShedDuration = 219,
    kPropShedLevelDescriptions = 220,
    kPropShedLevels = 221,
    kPropStateDescription = 222,
    kPropDoorAlarmState = 226,
    kPropDoorExtendedPulseTime = 227,
    kPropDoorMembers = 228,
    kPropDoorOpenTooLongTime = 229,
    kPropDoorPulseTime = 230,
    kPropDoorStatus = 231,
    kPropDoorUnlockDelayTime = 232,
    kPropLockStatus = 233,
    kPropMaskedAlarmValues = 234,
    kPropSecuredStatus = 235,
    kPropAbsenteeLimit = 244,
    kPropAccessAlarmEvents = 245,
    kPropAccessDoors = 246,
    kPropAccessEvent = 247,
    kPropAccessEventAuthenticationFactor = 248,
    kPropAccessEventCredential = 249,
    kPropAccessEventTime = 250,
    kPropAccessTransactionEvents = 251,
    kPropAccompaniment = 252,
    kPropAccompanimentTime = 253,
    kPropActivationTime = 254,
    kPropActiveAuthenticationPolicy = 255,
    kPropAssignedAccessRights = 256,
    kPropAuthenticationFactors = 257,
    kPropAuthenticationPolicyList = 258,
    kPropAuthenticationPolicyNames = 259,
    kPropAuthenticationStatus = 260,
    kPropAuthorizationMode = 261,
    kPropBelongsTo = 262,
    kPropCredentialDisable = 263,
    kPropCredentialStatus = 264,
    kPropCredentials = 265,
    kPropCredentialsInZone = 266,
    kPropDaysRemaining = 267,
    kPropEntryPoints = 268,
    kPropExitPoints = 269,
    kPropExpirationTime = 270,
    kPropExtendedTimeEnable = 271,
    kPropFailedAttemptEvents = 272,
    kPropFailedAttempts = 273,
    kPropFailedAttemptsTime = 274,
    kPropLastAccessEvent = 275,
    kPropLastAccessPoint = 276,
    kPropLastCredentialAdded = 277,
    kPropLastCredentialAddedTime = 278,
    kPropLastCredentialRemoved = 279,
    kPropLastCredentialRemovedTime = 280,
    kPropLastUseTime = 281,
    kPropLockout = 282,
    kPropLockoutRelinquishTime = 283,
    kPropMasterExemption = 284,
    kPropMaxFailedAttempts = 285,
    kPropMembers = 286,
    kPropMusterPoint = 287,
    kPropNegativeAccessRules = 288,
    kPropNumberOfAuthenticationPolicies = 289,
    kPropOccupancyCount = 290,
    kPropOccupancyCountAdjust = 291,
    kPropOccupancyCountEnable = 292,
    kPropOccupancyExemption = 293,
    kPropOccupancyLowerLimit = 294,
    kPropOccupancyLowerLimitEnforced = 295,
    kPropOccupancyState = 296,
    kPropOccupancyUpperLimit = 297,
    kPropOccupancyUpperLimitEnforced = 298,
    kPropPassbackExemption = 299,
    kPropPassbackMode = 300,
    kPropPassbackTimeout = 301,
    kPropPositiveAccessRules = 302,
    kPropReasonForDisable = 303,
    kPropSupportedFormats = 304,
    kPropSupportedFormatClasses = 305,
    kPropThreatAuthority = 306,
    kPropThreatLevel = 307,
    kPropTraceFlag = 308,
    kPropTransactionNotificationClass = 309,
    kPropUserExternalIdentifier = 310,
    kPropUserInformationReference = 311,
    kPropUserName = 317,
    kPropUserType = 318,
    kPropUsesRemaining = 319,
    kPropZoneFrom = 320,
    kPropZoneTo = 321,
    kPropAccessEventTag = 322,
    kPropGlobalIdentifier = 323,
    kPropVerificationTime = 326,
    kPropBaseDeviceSecurityPolicy = 327,
    kPropDistributionKeyRevision = 328,
    kPropDoNotHide = 329,
    kPropKeySets = 330,
    kPropLastKeyServer = 331,
    kPropNetworkAccessSecurityPolicies = 332,
    kPropPacketReorderTime = 333,
    kPropSecurityPduTimeout = 334,
    kPropSecurityTimeWindow = 335,
    kPropSupportedSecurityAlgorithms = 336,
    kPropUpdateKeySetTimeout = 337,
    kPropBackupAndRestoreState = 338,
    kPropBackupPreparationTime = 339,
    kPropRestoreCompletionTime = 340,
    kPropRestorePreparationTime = 341,
    kPropBitMask = 342,
    kPropBitText = 343,
    kPropIsUtc = 344,
    kPropGroupMembers = 345,
    kPropGroupMemberNames = 346,
    kPropMemberStatusFlags = 347,
    kPropRequestedUpdateInterval = 348,
    kPropCovuPeriod = 349,
    kPropCovuRecipients = 350,
    kPropEventMessageTexts = 351,
    kPropEventMessageTextsConfig = 352,
    kPropEventDetectionEnable = 353,
    kPropEventAlgorithmInhibit = 354,
    kPropEventAlgorithmInhibitRef = 355,
    kPropTimeDelayNormal = 356,
    kPropReliabilityEvaluationInhibit = 357,
    kPropFaultParameters = 358,
    kPropFaultType = 359,
    kPropLocalForwardingOnly = 360,
    kPropProcessIdentifierFilter = 361,
    kPropSubscribedRecipients = 362,
    kPropPortFilter = 363,
    kPropAuthorizationExemptions = 364,
    kPropAllowGroupDelayInhibit = 365,
    kPropChannelNumber = 366,
    kPropControlGroups = 367,
    kPropExecutionDelay = 368,
    kPropLastPriority = 369,
    kPropWriteStatus = 370,
    kPropPropertyList = 371,
    kPropSerialNumber = 372,
    kPropBlinkWarnEnable = 373,
    kPropDefaultFadeTime = 374,
    kPropDefaultRampRate = 375,
    kPropDefaultStepIncrement = 376,
    kPropEgressTime = 377,
    kPropInProgress = 378,
    kPropInstantaneousPower = 379,
    kPropLightingCommand = 380,
    kPropLightingCommandDefaultPriority = 381,
    kPropMaxActualValue = 382,
    kPropMinActualValue = 383,
    kPropPower = 384,
    kPropTransition = 385,
    // The largest standard identifier named here is 386. Numbers 387 to 511 are standard but
    // unnamed, and numbers from 512 up are proprietary. A proprietary test compares against
    // kFirstProprietaryProperty, not against this last enumerator.
    kPropEgressActive = 386,
};

// Property identifiers from this one on are proprietary.
inline constexpr uint32_t kFirstProprietaryProperty = 512;

// The PDU type: the upper four bits of an APDU's first octet.
enum BACnetPduType : uint8_t {
    // Only 0 to 7 are defined, so the top bit of the nibble stays clear. A received octet's type
    // is octet >> 4; for example, 0x30 >> 4 = 3 gives kPduComplexAck.
    kPduConfirmedRequest = 0,
    kPduUnconfirmedRequest = 1,
    kPduSimpleAck = 2,
    kPduComplexAck = 3,
    kPduSegmentAck = 4,
    kPduError = 5,
    kPduReject = 6,
    kPduAbort = 7,
};

// The lower four bits of an APDU's first octet.
inline constexpr uint8_t kApduSegmentedMessage = 0x08;           // confirmed request, ComplexACK
inline constexpr uint8_t kApduMoreFollows = 0x04;                // confirmed request, ComplexACK
inline constexpr uint8_t kApduSegmentedResponseAccepted = 0x02;  // confirmed request
// This has the same bit as kApduSegmentedResponseAccepted. Test a lower-nibble flag only after the
// upper nibble has shown which PDU type the octet belongs to.
inline constexpr uint8_t kApduNegativeAck = 0x02;                // SegmentACK
// In the standard, this bit is set when the server side of the transaction sent the SegmentACK or
// Abort, and clear when the client sent it.
inline constexpr uint8_t kApduServer = 0x01;                     // SegmentACK, Abort

// The first octet of an APDU of a PDU type, with the given lower bits.
inline constexpr uint8_t apduFirstOctet(BACnetPduType type, uint8_t bits = 0) {
    // The shift is done in int after promotion, and the cast keeps the low eight bits. bits is
    // ORed in unmasked, so it must stay within 0x0F or it changes the type nibble. Example:
    // apduFirstOctet(kPduSegmentAck, kApduNegativeAck | kApduServer) = 0x40 | 0x03 = 0x43.
    return static_cast<uint8_t>(type << 4 | bits);
}

// BACnetConfirmedServiceChoice.
enum BACnetConfirmedServiceChoice : uint8_t {
    // The choices 0 to 33 have no gaps, so a dispatch table of 34 entries indexed by the choice
    // covers every name here. A received choice of 34 or more lies outside such a table.
    kSvcAcknowledgeAlarm = 0,
    kSvcConfirmedCovNotification = 1,
    kSvcConfirmedEventNotification = 2,
    kSvcGetAlarmSummary = 3,
    kSvcGetEnrollmentSummary = 4,
    kSvcSubscribeCov = 5,
    kSvcAtomicReadFile = 6,
    kSvcAtomicWriteFile = 7,
    kSvcAddListElement = 8,
    kSvcRemoveListElement = 9,
    kSvcCreateObject = 10,
    kSvcDeleteObject = 11,
    kSvcReadProperty = 12,
    kSvcReadPropertyConditional = 13,
    kSvcReadPropertyMultiple = 14,
    kSvcWriteProperty = 15,
    kSvcWritePropertyMultiple = 16,
    kSvcDeviceCommunicationControl = 17,
    kSvcConfirmedPrivateTransfer = 18,
    kSvcConfirmedTextMessage = 19,
    kSvcReinitializeDevice = 20,
    kSvcVtOpen = 21,
    kSvcVtClose = 22,
    kSvcVtData = 23,
    kSvcAuthenticate = 24,
    kSvcRequestKey = 25,
    // The choice number is not the bit position in BACnetServicesSupported. ReadRange is 26 here
    // but bit 35 there, so one cannot be computed from the other.
    kSvcReadRange = 26,
    kSvcLifeSafetyOperation = 27,
    kSvcSubscribeCovProperty = 28,
    kSvcGetEventInformation = 29,
    kSvcSubscribeCovPropertyMultiple = 30,
    kSvcConfirmedCovNotificationMultiple = 31,
    kSvcConfirmedAuditNotification = 32,
    kSvcAuditLogQuery = 33,
};

// BACnetUnconfirmedServiceChoice.
enum BACnetUnconfirmedServiceChoice : uint8_t {
    // These numbers overlap BACnetConfirmedServiceChoice: kSvcIAm and kSvcAcknowledgeAlarm are
    // both 0, and kSvcWhoIs and kSvcAddListElement are both 8. The PDU type decides which
    // enumeration an incoming service octet belongs to.
    kSvcIAm = 0,
    kSvcIHave = 1,
    kSvcUnconfirmedCovNotification = 2,
    kSvcUnconfirmedEventNotification = 3,
    kSvcUnconfirmedPrivateTransfer = 4,
    kSvcUnconfirmedTextMessage = 5,
    kSvcTimeSynchronization = 6,
    kSvcWhoHas = 7,
    kSvcWhoIs = 8,
    kSvcUtcTimeSynchronization = 9,
    kSvcWriteGroup = 10,
    kSvcUnconfirmedCovNotificationMultiple = 11,
    kSvcUnconfirmedAuditNotification = 12,
    kSvcWhoAmI = 13,
    kSvcYouAre = 14,
};

// BACnetServicesSupported: the bit of each service in the
// protocol-services-supported bit string (bit 0 in the top bit of octet 0).
enum BACnetServicesSupported : uint8_t {
    // Bit n lies in octet n / 8 under the mask 0x80 >> (n % 8). For example, kSupportsReadProperty
    // = 12 sets octet 1, mask 0x08. Bits 0 to 43 fill six octets, leaving four unused bits at the
    // end.
    kSupportsAcknowledgeAlarm = 0,
    kSupportsConfirmedCovNotification = 1,
    kSupportsConfirmedEventNotification = 2,
    kSupportsGetAlarmSummary = 3,
    kSupportsGetEnrollmentSummary = 4,
    kSupportsSubscribeCov = 5,
    kSupportsAtomicReadFile = 6,
    kSupportsAtomicWriteFile = 7,
    kSupportsAddListElement = 8,
    kSupportsRemoveListElement = 9,
    kSupportsCreateObject = 10,
    kSupportsDeleteObject = 11,
    kSupportsReadProperty = 12,
    kSupportsReadPropertyConditional = 13,
    kSupportsReadPropertyMultiple = 14,
    kSupportsWriteProperty = 15,
    kSupportsWritePropertyMultiple = 16,
    kSupportsDeviceCommunicationControl = 17,
    kSupportsConfirmedPrivateTransfer = 18,
    kSupportsConfirmedTextMessage = 19,
    kSupportsReinitializeDevice = 20,
    kSupportsVtOpen = 21,
    kSupportsVtClose = 22,
    kSupportsVtData = 23,
    kSupportsAuthenticate = 24,
    kSupportsRequestKey = 25,
    // From here the bits switch to unconfirmed services. kSupportsIAm is 26 while kSvcIAm is 0, so
    // a supported bit must be looked up by name.
    kSupportsIAm = 26,
    kSupportsIHave = 27,
    kSupportsUnconfirmedCovNotification = 28,
    kSupportsUnconfirmedEventNotification = 29,
    kSupportsUnconfirmedPrivateTransfer = 30,
    kSupportsUnconfirmedTextMessage = 31,
    kSupportsTimeSynchronization = 32,
    kSupportsWhoHas = 33,
    kSupportsWhoIs = 34,
    // Confirmed services resume after the unconfirmed block. kSvcReadRange (26) maps to bit 35,
    // and kSvcLifeSafetyOperation (27) maps to bit 37.
    kSupportsReadRange = 35,
    kSupportsUtcTimeSynchronization = 36,
    kSupportsLifeSafetyOperation = 37,
    kSupportsSubscribeCovProperty = 38,
    kSupportsGetEventInformation = 39,
    kSupportsWriteGroup = 40,
    kSupportsSubscribeCovPropertyMultiple = 41,
    kSupportsConfirmedCovNotificationMultiple = 42,
    // No bit is named for the audit services, WhoAmI or YouAre. A supported-services bit string
    // built only from these names therefore cannot advertise them.
    kSupportsUnconfirmedCovNotificationMultiple = 43,
};

// The context tags of the services' parameters, one enumeration for each
// request, answer or list element.

// ReadProperty, its ACK and WriteProperty.
enum ReadWritePropertyTag : uint8_t {
    // Tags 2 and 4 are optional. When a decoder finds tag 3 directly after tag 1, the request
    // carries no array index. These numbers mean something only inside these services: tag 0 is
    // kAccessObjectIdentifier in an access specification.
    kRwpObjectIdentifier = 0,
    kRwpPropertyIdentifier = 1,
    kRwpArrayIndex = 2,
    kRwpValue = 3,
    kRwpPriority = 4,  // WriteProperty only
};

// ReadAccessSpecification, WriteAccessSpecification and ReadAccessResult.
enum AccessSpecificationTag : uint8_t {
    // Tag 1 is an opening and closing pair around a list (of property references, or of results in
    // a ReadAccessResult), not a primitive value.
    kAccessObjectIdentifier = 0,
    kAccessList = 1,
};

// BACnetPropertyReference and BACnetPropertyValue, the elements of those
// lists in the requests and of the list of values of a COV notification.
enum PropertyValueTag : uint8_t {
    // Each tag is one lower than its counterpart in ReadWritePropertyTag, because no object
    // identifier comes first. The property identifier is 0 here but 1 there, so the two
    // enumerations are not interchangeable.
    kPvPropertyIdentifier = 0,
    kPvArrayIndex = 1,
    kPvValue = 2,
    kPvPriority = 3,
};

// One result in the list of a ReadAccessResult.
enum ReadAccessResultTag : uint8_t {
    // Numbering starts at 2 because tags 0 and 1 belong to the enclosing ReadAccessResult
    // (kAccessObjectIdentifier, kAccessList). Each result then carries either kRarValue or
    // kRarError after its property identifier.
    kRarPropertyIdentifier = 2,
    kRarArrayIndex = 3,
    kRarValue = 4,
    kRarError = 5,
};

// WritePropertyMultiple-Error, and the BACnetObjectPropertyReference of the
// write it stopped at.
enum WpmErrorTag : uint8_t {
    // kWpmFirstFailedWrite brackets a BACnetObjectPropertyReference, whose inner tags restart at 0
    // under ObjectPropertyReferenceTag.
    kWpmErrorType = 0,
    kWpmFirstFailedWrite = 1,
};
// kOprArrayIndex is optional. Without it, the reference names the whole property.
enum ObjectPropertyReferenceTag : uint8_t {
    kOprObjectIdentifier = 0,
    kOprPropertyIdentifier = 1,
    kOprArrayIndex = 2,
};

// SubscribeCOV.
enum SubscribeCovTag : uint8_t {
    // In the standard, a request that carries neither tag 2 nor tag 3 cancels the subscription,
    // and a lifetime of 0 means the subscription does not expire.
    kSubscribeProcessIdentifier = 0,
    kSubscribeMonitoredObject = 1,
    kSubscribeIssueConfirmed = 2,
    kSubscribeLifetime = 3,
};

// COV notifications.
enum CovNotificationTag : uint8_t {
    // Tag 4 brackets a list of BACnetPropertyValue elements, whose inner tags come from
    // PropertyValueTag.
    kCovProcessIdentifier = 0,
    kCovInitiatingDevice = 1,
    kCovMonitoredObject = 2,
    kCovTimeRemaining = 3,
    kCovValues = 4,
};

// Event notifications.
enum EventNotificationTag : uint8_t {
    // kEvnMessageText is optional. Tags 9 to 12 are present only when the notify type is not an
    // acknowledgement notification, so a decoder must read these by tag rather than by position.
    kEvnProcessIdentifier = 0,
    kEvnInitiatingDevice = 1,
    kEvnEventObject = 2,
    kEvnTimeStamp = 3,
    kEvnNotificationClass = 4,
    kEvnPriority = 5,
    kEvnEventType = 6,
    kEvnMessageText = 7,
    kEvnNotifyType = 8,
    kEvnAckRequired = 9,
    kEvnFromState = 10,
    kEvnToState = 11,
    kEvnEventValues = 12,
};

// GetEventInformation, its ACK and one event summary of the ACK.
enum GetEventInformationTag : uint8_t {
    // kGeiLastReceivedObject and kGeiSummaries share 0 because one tags the request and the other
    // the ACK. A switch on this enumeration cannot list both as case labels.
    kGeiLastReceivedObject = 0,  // request
    kGeiSummaries = 0,           // ACK
    // A boolean in the ACK. When it is true, the client asks again with kGeiLastReceivedObject set
    // to the last object identifier it received.
    kGeiMoreEvents = 1,
};
// The event states the meter's objects take.
enum EventState : uint8_t {
    // Value 2 has no name here, so these four are not a contiguous range, and a stored state of 2
    // matches none of them.
    kEventStateNormal = 0,
    kEventStateFault = 1,
    kEventStateHighLimit = 3,
    kEventStateLowLimit = 4,
};

// These are the inner tags of one element under kGeiSummaries. kSummaryTimeStamps and
// kSummaryPriorities bracket three values each, one per transition, matching the three bits of
// kSummaryAcknowledgedTransitions and kSummaryEventEnable.
enum EventSummaryTag : uint8_t {
    kSummaryObjectIdentifier = 0,
    kSummaryEventState = 1,
    kSummaryAcknowledgedTransitions = 2,
    kSummaryTimeStamps = 3,
    kSummaryNotifyType = 4,
    kSummaryEventEnable = 5,
    kSummaryPriorities = 6,
};

// DeviceCommunicationControl and ReinitializeDevice.
enum DeviceCommunicationControlTag : uint8_t {
    // Tags 0 and 2 are optional in the request, so a decoder cannot assume that kDccEnableDisable
    // is the first tag it meets.
    kDccDuration = 0,
    kDccEnableDisable = 1,
    kDccPassword = 2,
};
// Its enable-disable choices.
enum DccState : uint8_t {
    // This is the value carried under kDccEnableDisable. Because kDccEnable is 0, a
    // zero-initialized state holds it.
    kDccEnable = 0,
    kDccDisable = 1,
    kDccDisableInitiation = 2,
};
// The password uses tag 1 here and tag 2 in DeviceCommunicationControl, because no duration
// precedes it.
enum ReinitializeDeviceTag : uint8_t {
    kReinitializeState = 0,
    kReinitializePassword = 1,
};

// The BVLL type octet of BACnet/IP and BACnet/IPv6.
inline constexpr uint8_t kBvllTypeBip = 0x81;
// A receiver dispatches on this first octet before reading the function octet. It uses
// BvlcFunction for 0x81 and Bvlc6Function for 0x82. The two function sets overlap: 0x01 is a
// broadcast-table write in one and an original unicast in the other.
inline constexpr uint8_t kBvllTypeBipv6 = 0x82;

// BVLC functions of BACnet/IP (the BVLL's second octet).
enum BvlcFunction : uint8_t {
    // In the standard, a Forwarded-NPDU carries the originator's six-octet B/IP address ahead of
    // the NPDU, while the original unicast and broadcast forms carry the NPDU straight after the
    // four-octet header.
    kBvlcResult = 0x00,
    kBvlcWriteBroadcastDistributionTable = 0x01,
    kBvlcReadBroadcastDistributionTable = 0x02,
    kBvlcReadBroadcastDistributionTableAck = 0x03,
    kBvlcForwardedNpdu = 0x04,
    kBvlcRegisterForeignDevice = 0x05,
    kBvlcReadForeignDeviceTable = 0x06,
    kBvlcReadForeignDeviceTableAck = 0x07,
    kBvlcDeleteForeignDeviceTableEntry = 0x08,
    kBvlcDistributeBroadcastToNetwork = 0x09,
    kBvlcOriginalUnicastNpdu = 0x0A,
    kBvlcOriginalBroadcastNpdu = 0x0B,
    kBvlcSecureBvll = 0x0C,
};

// BVLC functions of BACnet/IPv6 (the BVLL's second octet) that a plain
// B/IPv6 node sends or acts on.
enum Bvlc6Function : uint8_t {
    // The numbering jumps from 0x05 to 0x08, so a switch over a received function needs a default
    // for the unnamed values.
    kBvlc6OriginalUnicastNpdu = 0x01,
    kBvlc6OriginalBroadcastNpdu = 0x02,
    kBvlc6AddressResolution = 0x03,
    kBvlc6ForwardedAddressResolution = 0x04,
    kBvlc6AddressResolutionAck = 0x05,
    kBvlc6ForwardedNpdu = 0x08,
};

// MS/TP frame types.
enum MstpFrameType : uint8_t {
    // Types 0 to 7 are named, so higher frame types need a default case. In the standard, a data
    // frame expecting a reply is answered either with data or with kMstpFrameReplyPostponed.
    kMstpFrameToken = 0,
    kMstpFramePollForMaster = 1,
    kMstpFrameReplyToPollForMaster = 2,
    kMstpFrameTestRequest = 3,
    kMstpFrameTestResponse = 4,
    kMstpFrameBacnetDataExpectingReply = 5,
    kMstpFrameBacnetDataNotExpectingReply = 6,
    kMstpFrameReplyPostponed = 7,
};

// The MS/TP broadcast MAC address.
inline constexpr uint8_t kMstpBroadcast = 0xFF;

// Result codes of a BVLC-Result.
enum BvlcResultCode : uint16_t {
    // The result is a two-octet field, which is why the underlying type is uint16_t. Every value
    // except kBvlcSuccessfulCompletion names a refused request.
    kBvlcSuccessfulCompletion = 0x0000,
    kBvlcWriteBroadcastDistributionTableNak = 0x0010,
    kBvlcReadBroadcastDistributionTableNak = 0x0020,
    kBvlcRegisterForeignDeviceNak = 0x0030,
    kBvlcReadForeignDeviceTableNak = 0x0040,
    kBvlcDeleteForeignDeviceTableEntryNak = 0x0050,
    kBvlcDistributeBroadcastToNetworkNak = 0x0060,
};

// Network-layer message types.
enum NetworkMessageType : uint8_t {
    // In the standard, this octet follows the NPDU control octet only when the control octet's
    // network-message bit (0x80) is set, and such an NPDU carries no APDU.
    kNetWhoIsRouterToNetwork = 0x00,
    kNetIAmRouterToNetwork = 0x01,
    kNetICouldBeRouterToNetwork = 0x02,
    kNetRejectMessageToNetwork = 0x03,
    kNetRouterBusyToNetwork = 0x04,
    kNetRouterAvailableToNetwork = 0x05,
    kNetInitializeRoutingTable = 0x06,
    kNetInitializeRoutingTableAck = 0x07,
    kNetEstablishConnectionToNetwork = 0x08,
    kNetDisconnectConnectionToNetwork = 0x09,
    kNetChallengeRequest = 0x0A,
    kNetSecurityPayload = 0x0B,
    kNetSecurityResponse = 0x0C,
    kNetRequestKeyUpdate = 0x0D,
    kNetUpdateKeySet = 0x0E,
    kNetUpdateDistributionKey = 0x0F,
    kNetRequestMasterKey = 0x10,
    kNetSetMasterKey = 0x11,
    kNetWhatIsNetworkNumber = 0x12,
    kNetNetworkNumberIs = 0x13,
};

// Reasons of a Reject-Message-To-Network.
enum NetworkRejectReason : uint8_t {
    // In the standard, this reason octet is followed by the two-octet network number that the
    // rejected message was addressed to.
    kNetRejectOther = 0,
    kNetRejectNotDirectlyConnected = 1,
    kNetRejectRouterBusy = 2,
    kNetRejectUnknownMessageType = 3,
    kNetRejectMessageTooLong = 4,
    kNetRejectSecurityError = 5,
    kNetRejectAddressingError = 6,
};

// BACnetRejectReason.
enum BACnetRejectReason : uint8_t {
    // This is the one-octet reason a Reject PDU carries after the invoke ID. The matching
    // BACnetErrorCode values have other numbers: kRejectReasonInvalidTag is 4 but
    // kErrorCodeRejectInvalidTag is 62.
    kRejectReasonOther = 0,
    kRejectReasonBufferOverflow = 1,
    kRejectReasonInconsistentParameters = 2,
    kRejectReasonInvalidParameterDataType = 3,
    kRejectReasonInvalidTag = 4,
    kRejectReasonMissingRequiredParameter = 5,
    kRejectReasonParameterOutOfRange = 6,
    kRejectReasonTooManyArguments = 7,
    kRejectReasonUndefinedEnumeration = 8,
    kRejectReasonUnrecognizedService = 9,
    kRejectReasonInvalidDataEncoding = 10,
};

// BACnetAbortReason.
enum BACnetAbortReason : uint8_t {
    // kAbortReasonSegmentationNotSupported is 4 while kErrorCodeAbortSegmentationNotSupported is
    // 54. Turning an abort into an error code therefore needs an explicit mapping, not a cast.
    kAbortReasonOther = 0,
    kAbortReasonBufferOverflow = 1,
    kAbortReasonInvalidApduInThisState = 2,
    kAbortReasonPreemptedByHigherPriorityTask = 3,
    kAbortReasonSegmentationNotSupported = 4,
    kAbortReasonSecurityError = 5,
    kAbortReasonInsufficientSecurity = 6,
    kAbortReasonWindowSizeOutOfRange = 7,
    kAbortReasonApplicationExceededReplyTime = 8,
    kAbortReasonOutOfResources = 9,
    kAbortReasonTsmTimeout = 10,
    kAbortReasonApduTooLong = 11,
};

// BACnetErrorClass.
enum BACnetErrorClass : uint16_t {
    // The enumeration types do not tie a code to a class. The caller chooses the pairing, for
    // example kErrorClassProperty with kErrorCodeUnknownProperty.
    kErrorClassDevice = 0,
    kErrorClassObject = 1,
    kErrorClassProperty = 2,
    kErrorClassResources = 3,
    kErrorClassSecurity = 4,
    kErrorClassServices = 5,
    kErrorClassVt = 6,
    kErrorClassCommunication = 7,
};

// BACnetErrorCode. 33 was withdrawn.
enum BACnetErrorCode : uint16_t {
    // The codes run from 0 to 138 with only 33 missing, so a table of names indexed by code needs
    // 139 slots and a placeholder at 33.
    kErrorCodeOther = 0,
    kErrorCodeAuthenticationFailed = 1,
    kErrorCodeConfigurationInProgress = 2,
    kErrorCodeDeviceBusy = 3,
    kErrorCodeDynamicCreationNotSupported = 4,
    kErrorCodeFileAccessDenied = 5,
    kErrorCodeIncompatibleSecurityLevels = 6,
    kErrorCodeInconsistentParameters = 7,
    kErrorCodeInconsistentSelectionCriterion = 8,
    kErrorCodeInvalidDataType = 9,
    kErrorCodeInvalidFileAccessMethod = 10,
    kErrorCodeInvalidFileStartPosition = 11,
    kErrorCodeInvalidOperatorName = 12,
    kErrorCodeInvalidParameterDataType = 13,
    kErrorCodeInvalidTimeStamp = 14,
    kErrorCodeKeyGenerationError = 15,
    kErrorCodeMissingRequiredParameter = 16,
    kErrorCodeNoObjectsOfSpecifiedType = 17,
    kErrorCodeNoSpaceForObject = 18,
    kErrorCodeNoSpaceToAddListElement = 19,
    kErrorCodeNoSpaceToWriteProperty = 20,
    kErrorCodeNoVtSessionsAvailable = 21,
    kErrorCodePropertyIsNotAList = 22,
    kErrorCodeObjectDeletionNotPermitted = 23,
    kErrorCodeObjectIdentifierAlreadyExists = 24,
    kErrorCodeOperationalProblem = 25,
    kErrorCodePasswordFailure = 26,
    kErrorCodeReadAccessDenied = 27,
    kErrorCodeSecurityNotSupported = 28,
    kErrorCodeServiceRequestDenied = 29,
    kErrorCodeTimeout = 30,
    kErrorCodeUnknownObject = 31,
    kErrorCodeUnknownProperty = 32,
    kErrorCodeUnknownVtClass = 34,
    kErrorCodeUnknownVtSession = 35,
    kErrorCodeUnsupportedObjectType = 36,
    kErrorCodeValueOutOfRange = 37,
    kErrorCodeVtSessionAlreadyClosed = 38,
    kErrorCodeVtSessionTerminationFailure = 39,
    kErrorCodeWriteAccessDenied = 40,
    kErrorCodeCharacterSetNotSupported = 41,
    kErrorCodeInvalidArrayIndex = 42,
    kErrorCodeCovSubscriptionFailed = 43,
    kErrorCodeNotCovProperty = 44,
    kErrorCodeOptionalFunctionalityNotSupported = 45,
    kErrorCodeInvalidConfigurationData = 46,
    kErrorCodeDatatypeNotSupported = 47,
    kErrorCodeDuplicateName = 48,
    kErrorCodeDuplicateObjectId = 49,
    kErrorCodePropertyIsNotAnArray = 50,
    // The abort-derived codes sit at 51 to 56, 123 to 127, 135 and 136, and the reject-derived
    // codes at 59 to 69. None can be computed from a BACnetAbortReason or BACnetRejectReason by
    // adding an offset.
    kErrorCodeAbortBufferOverflow = 51,
    kErrorCodeAbortInvalidApduInThisState = 52,
    kErrorCodeAbortPreemptedByHigherPriorityTask = 53,
    kErrorCodeAbortSegmentationNotSupported = 54,
    kErrorCodeAbortProprietary = 55,
    kErrorCodeAbortOther = 56,
    kErrorCodeInvalidTag = 57,
    kErrorCodeNetworkDown = 58,
    kErrorCodeRejectBufferOverflow = 59,
    kErrorCodeRejectInconsistentParameters = 60,
    kErrorCodeRejectInvalidParameterDataType = 61,
    kErrorCodeRejectInvalidTag = 62,
    kErrorCodeRejectMissingRequiredParameter = 63,
    kErrorCodeRejectParameterOutOfRange = 64,
    kErrorCodeRejectTooManyArguments = 65,
    kErrorCodeRejectUndefinedEnumeration = 66,
    kErrorCodeRejectUnrecognizedService = 67,
    kErrorCodeRejectProprietary = 68,
    kErrorCodeRejectOther = 69,
    kErrorCodeUnknownDevice = 70,
    kErrorCodeUnknownRoute = 71,
    kErrorCodeValueNotInitialized = 72,
    kErrorCodeInvalidEventState = 73,
    kErrorCodeNoAlarmConfigured = 74,
    kErrorCodeLogBufferFull = 75,
    kErrorCodeLoggedValuePurged = 76,
    kErrorCodeNoPropertySpecified = 77,
    kErrorCodeNotConfiguredForTriggeredLogging = 78,
    kErrorCodeUnknownSubscription = 79,
    kErrorCodeParameterOutOfRange = 80,
    kErrorCodeListElementNotFound = 81,
    kErrorCodeBusy = 82,
    kErrorCodeCommunicationDisabled = 83,
    // Although it sits in the error code enumeration, 84 names success. Code that treats every
    // BACnetErrorCode as a failure has to test for it.
    kErrorCodeSuccess = 84,
    kErrorCodeAccessDenied = 85,
    kErrorCodeBadDestinationAddress = 86,
    kErrorCodeBadDestinationDeviceId = 87,
    kErrorCodeBadSignature = 88,
    kErrorCodeBadSourceAddress = 89,
    kErrorCodeBadTimestamp = 90,
    kErrorCodeCannotUseKey = 91,
    kErrorCodeCannotVerifyMessageId = 92,
    kErrorCodeCorrectKeyRevision = 93,
    kErrorCodeDestinationDeviceIdRequired = 94,
    kErrorCodeDuplicateMessage = 95,
    kErrorCodeEncryptionNotConfigured = 96,
    kErrorCodeEncryptionRequired = 97,
    kErrorCodeIncorrectKey = 98,
    kErrorCodeInvalidKeyData = 99,
    kErrorCodeKeyUpdateInProgress = 100,
    kErrorCodeMalformedMessage = 101,
    kErrorCodeNotKeyServer = 102,
    kErrorCodeSecurityNotConfigured = 103,
    kErrorCodeSourceSecurityRequired = 104,
    kErrorCodeTooManyKeys = 105,
    kErrorCodeUnknownAuthenticationType = 106,
    kErrorCodeUnknownKey = 107,
    kErrorCodeUnknownKeyRevision = 108,
    kErrorCodeUnknownSourceMessage = 109,
    kErrorCodeNotRouterToDnet = 110,
    kErrorCodeRouterBusy = 111,
    kErrorCodeUnknownNetworkMessage = 112,
    kErrorCodeMessageTooLong = 113,
    kErrorCodeSecurityError = 114,
    kErrorCodeAddressingError = 115,
    kErrorCodeWriteBdtFailed = 116,
    kErrorCodeReadBdtFailed = 117,
    kErrorCodeRegisterForeignDeviceFailed = 118,
    kErrorCodeReadFdtFailed = 119,
    kErrorCodeDeleteFdtEntryFailed = 120,
    kErrorCodeDistributeBroadcastFailed = 121,
    kErrorCodeUnknownFileSize = 122,
    kErrorCodeAbortApduTooLong = 123,
    kErrorCodeAbortApplicationExceededReplyTime = 124,
    kErrorCodeAbortOutOfResources = 125,
    kErrorCodeAbortTsmTimeout = 126,
    kErrorCodeAbortWindowSizeOutOfRange = 127,
    kErrorCodeFileFull = 128,
    kErrorCodeInconsistentConfiguration = 129,
    kErrorCodeInconsistentObjectType = 130,
    kErrorCodeInternalError = 131,
    kErrorCodeNotConfigured = 132,
    kErrorCodeOutOfMemory = 133,
    kErrorCodeValueTooLong = 134,
    kErrorCodeAbortInsufficientSecurity = 135,
    kErrorCodeAbortSecurityError = 136,
    kErrorCodeDuplicateEntry = 137,
    kErrorCodeInvalidValueInThisState = 138,
};

// BACnetSegmentation.
enum BACnetSegmentation : uint8_t {
    // The value equals (cannot transmit ? 2 : 0) | (cannot receive ? 1 : 0). Both directions give
    // 0, transmit only gives 1, receive only gives 2, and neither gives 3.
    kSegmentedBoth = 0,
    kSegmentedTransmit = 1,
    kSegmentedReceive = 2,
    kNoSegmentation = 3,
};

// BACnetEventType, which is also the context tag of each form of
// BACnetEventParameter. 7 is deprecated and 12 reserved.
enum BACnetEventType : uint8_t {
    // Because 7 and 12 have no enumerator, a decoder that maps a received event type through this
    // enumeration treats those two, and anything above 22, as unknown.
    kEventChangeOfBitstring = 0,
    kEventChangeOfState = 1,
    kEventChangeOfValue = 2,
    kEventCommandFailure = 3,
    kEventFloatingLimit = 4,
    kEventOutOfRange = 5,
    kEventComplexEventType = 6,
    kEventChangeOfLifeSafety = 8,
    kEventExtended = 9,
    kEventBufferReady = 10,
    kEventUnsignedRange = 11,
    kEventAccessEvent = 13,
    kEventDoubleOutOfRange = 14,
    kEventSignedOutOfRange = 15,
    kEventUnsignedOutOfRange = 16,
    kEventChangeOfCharacterstring = 17,
    kEventChangeOfStatusFlags = 18,
    kEventChangeOfReliability = 19,
    kEventNone = 20,
    kEventChangeOfDiscreteValue = 21,
    kEventChangeOfTimer = 22,
};

// BACnetFaultType, which is also the context tag of each form of
// BACnetFaultParameter.
enum BACnetFaultType : uint8_t {
    // In the standard, kFaultNone carries no parameters, so its alternative is context tag 0
    // around a null.
    kFaultNone = 0,
    kFaultCharacterstring = 1,
    kFaultExtended = 2,
    kFaultLifeSafety = 3,
    kFaultState = 4,
    kFaultStatusFlags = 5,
    kFaultOutOfRange = 6,
    kFaultListed = 7,
};

// The context tags of the alternatives of the constructed datatypes' choices.

// BACnetRecipient.
enum BACnetRecipientChoice : uint8_t {
    // In the standard, tag 0 holds a device object identifier, while tag 1 brackets a network
    // number and a MAC address.
    kRecipientDevice = 0,
    kRecipientAddress = 1,
};

// BACnetCalendarEntry.
enum BACnetCalendarEntryChoice : uint8_t {
    // Tag 0 is a primitive date and tag 2 is a three-octet primitive. Tag 1 is constructed, an
    // opening and closing pair around two application-tagged dates.
    kCalendarEntryDate = 0,
    kCalendarEntryDateRange = 1,
    kCalendarEntryWeekNDay = 2,
};

// BACnetTimeStamp.
enum BACnetTimeStampChoice : uint8_t {
    // Tag 0 is a primitive time and tag 1 a primitive unsigned. Tag 2 is an opening and closing
    // pair around an application-tagged date and time.
    kTimeStampTime = 0,
    kTimeStampSequenceNumber = 1,
    kTimeStampDateTime = 2,
};

// The period of a BACnetSpecialEvent.
enum BACnetSpecialEventPeriod : uint8_t {
    // Tag 0 brackets an inline calendar entry tagged by BACnetCalendarEntryChoice. Tag 1 holds the
    // object identifier of a calendar object.
    kSpecialEventCalendarEntry = 0,
    kSpecialEventCalendarReference = 1,
};

// The log datum of a BACnetLogRecord.
enum BACnetLogDatumChoice : uint8_t {
    // For the same kind of datum, these numbers differ from BACnetLogDataEntryChoice: a real is 2
    // here but 1 there, because this choice keeps 0 for log status. Converting between the two
    // must go by name.
    kLogDatumLogStatus = 0,
    kLogDatumBoolean = 1,
    kLogDatumReal = 2,
    kLogDatumEnumerated = 3,
    kLogDatumUnsigned = 4,
    kLogDatumSigned = 5,
    kLogDatumBitString = 6,
    kLogDatumNull = 7,
    kLogDatumFailure = 8,
    kLogDatumTimeChange = 9,
    kLogDatumAny = 10,
};

// The log datum of a BACnetEventLogRecord.
enum BACnetEventLogDatumChoice : uint8_t {
    // In the standard, tag 1 brackets a whole event notification whose inner tags are those of
    // EventNotificationTag.
    kEventLogDatumLogStatus = 0,
    kEventLogDatumNotification = 1,
    kEventLogDatumTimeChange = 2,
};

// The log data of a BACnetLogMultipleRecord.
enum BACnetLogDataChoice : uint8_t {
    // Tag 1 brackets a sequence of BACnetLogDataEntryChoice entries, one for each logged property.
    kLogDataLogStatus = 0,
    kLogDataLogData = 1,
    kLogDataTimeChange = 2,
};

// One entry of the log data of a BACnetLogMultipleRecord.
enum BACnetLogDataEntryChoice : uint8_t {
    // There is no log status or time change here, because those appear one level up in
    // BACnetLogDataChoice.
    kLogEntryBoolean = 0,
    kLogEntryReal = 1,
    kLogEntryEnumerated = 2,
    kLogEntryUnsigned = 3,
    kLogEntrySigned = 4,
    kLogEntryBitString = 5,
    kLogEntryNull = 6,
    kLogEntryFailure = 7,
    kLogEntryAny = 8,
};

// BACnetScale.
enum BACnetScaleChoice : uint8_t {
    // In the standard, tag 0 holds a real and tag 1 a signed integer.
    kScaleFloat = 0,
    kScaleInteger = 1,
};

// BACnetShedLevel.
enum BACnetShedLevelChoice : uint8_t {
    // In the standard, tags 0 and 1 hold unsigned values and tag 2 holds a real.
    kShedLevelPercent = 0,
    kShedLevelLevel = 1,
    kShedLevelAmount = 2,
};

// The context-tagged alternatives of BACnetPriorityValue; the others are
// application-tagged primitives.
enum BACnetPriorityValueChoice : uint8_t {
    // A decoder tells the two groups apart by the class bit (0x08) of the tag octet. When the bit
    // is clear, the tag number comes from BACnetApplicationTag; when it is set, from this
    // enumeration.
    kPriorityValueConstructed = 0,
    kPriorityValueDateTime = 1,
};

// The context-tagged alternative of BACnetChannelValue; the others are
// application-tagged primitives.
enum BACnetChannelValueChoice : uint8_t {
    // As with BACnetPriorityValueChoice, the class bit of the tag octet decides whether a tag
    // number refers to this choice or to BACnetApplicationTag.
    kChannelValueLightingCommand = 0,
};

// The character set octet of a character string. A string in DBCS carries
// its code page in the two octets after it.
enum BACnetCharacterSet : uint8_t {
    // The character set octet counts toward the string's tag length. For example, "ab" in UTF-8
    // has length 3, and a DBCS string with code page 932 carries 0x03 0xA4 after the set octet,
    // high octet first.
    kCharSetUtf8 = 0,
    kCharSetDbcs = 1,
    kCharSetJisX0208 = 2,
    kCharSetUcs4 = 3,
    kCharSetUcs2 = 4,
    kCharSetIso8859_1 = 5,
};

// Application tag numbers.
enum BACnetApplicationTag : uint8_t {
    // These numbers fit the four-bit tag field in the top nibble of a tag octet, with the class
    // bit 0x08 clear. For example, a one-octet unsigned starts with 2 << 4 | 1 = 0x21.
    kTagNull = 0,
    kTagBoolean = 1,
    kTagUnsigned = 2,
    kTagSigned = 3,
    kTagReal = 4,
    kTagDouble = 5,
    kTagOctetString = 6,
    kTagCharacterString = 7,
    kTagBitString = 8,
    kTagEnumerated = 9,
    kTagDate = 10,
    kTagTime = 11,
    kTagObjectIdentifier = 12,
};

// The largest instance number (22 bits), which in a request also stands
// for "any instance".
inline constexpr uint32_t kMaxInstance = 0x3FFFFF;

// An object identifier of a type and an instance.
inline constexpr uint32_t objectIdMake(uint16_t type, uint32_t instance) {
    // The type is widened before the shift, and the instance is masked so it cannot reach the type
    // field: instance 0x400001 keeps only 1. Example: objectIdMake(kObjDevice, kMaxInstance) =
    // 0x02000000 | 0x3FFFFF = 0x023FFFFF.
    return uint32_t{type} << 22 | (instance & kMaxInstance);
}
// No mask is needed because the shift leaves only the top ten bits. objectIdType(0x023FFFFF) = 8,
// which is kObjDevice.
inline constexpr uint16_t objectIdType(uint32_t objectId) {
    return static_cast<uint16_t>(objectId >> 22);
}
// objectIdInstance(33555666) = 1234. For every 32-bit id, objectIdMake(objectIdType(id),
// objectIdInstance(id)) returns id unchanged, because the type part never exceeds ten bits.
inline constexpr uint32_t objectIdInstance(uint32_t objectId) {
    return objectId & kMaxInstance;
}
