/*
 * Builds the table of round-trip cases for the property value codec. Each Case names an object
 * type and property and carries a captureless make callback that fills a PropertyValue, plus, for
 * some cases, the exact octets the value must encode to. Small helpers build dates, times,
 * recipients and device object property references so the callbacks stay short. cases() returns a
 * fresh vector on each call. The value storage the callbacks fill is only made when a test runs
 * make, through the fixture's block, nested and charString calls.
 */
#pragma once
// The round-trip cases of the value codec: values of every datatype code the
// datatype table gives, with the octets they encode to where those were
// worked out by hand. The round-trip test and the golden record share them.

#include "value_fixture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <vector>

namespace codec_test {

// One round-trip case. index is -1 in every case built here. make receives the value to fill and
// in most cases calls block or nested to give it element storage, setting ownsValue or a record's
// own flag where a nested buffer belongs to it.
struct Case {
    const char *name;
    uint16_t type;
    uint32_t property;
    int32_t index;
    std::function<void(PropertyValue &)> make;
    Bytes expected{};    // hand-computed octets; empty: not checked
    bool flat = false;   // element records hold no pointers: compare them octet by octet
};

// Arguments follow the octet order of the encoding: year in offset form (124 encodes as 0x7C),
// month, day, weekday. A 255 in any field shows up unchanged in the octets. tm takes hour, minute,
// second, hundredths, so tm(23, 59, 59, 99) encodes as 0x17 0x3B 0x3B 0x63.
inline BACnetDate date(uint8_t y, uint8_t m, uint8_t d, uint8_t wd) { return BACnetDate{y, m, d, wd}; }
inline BACnetTime tm(uint8_t h, uint8_t m, uint8_t s, uint8_t hs) { return BACnetTime{h, m, s, hs}; }

// Zero-initialised, so the unused address fields stay zero, which the flat cases need for their
// octet-by-octet comparison. The device choice encodes as context tag 0 holding the identifier:
// deviceRecipient(123) gives 0x0C 0x02 0x00 0x00 0x7B.
inline BACnetRecipient deviceRecipient(uint32_t instance) {
    BACnetRecipient r{};
    r.choice = kRecipientDevice;
    r.device = oid(kObjDevice, instance);
    return r;
}

inline BACnetRecipient addressRecipient(uint16_t net, std::initializer_list<uint8_t> mac) {
    BACnetRecipient r{};
    r.choice = kRecipientAddress;
    r.device = kAbsent;
    r.network = net;
    r.macLength = static_cast<uint16_t>(mac.size());
    std::copy(mac.begin(), mac.end(), r.mac);
    return r;
}

// Argument order matches the record: object, property, array index, device. kNoIndex and a kAbsent
// device leave those parts out of the octets, as the log device object property case shows (0x0C
// object, 0x19 0x55 property, nothing more).
inline BACnetDeviceObjectPropertyReference dopr(uint32_t obj, uint32_t prop, int32_t idx, uint32_t dev) {
    return BACnetDeviceObjectPropertyReference{obj, prop, idx, dev};
}

// Zeroes the whole value first, so length, count and ownership fields are zero whatever v held.
// The unsigned takes the fewest octets: 0 gives 0x21 0x00, and 0xFFFFFFFF gives 0x24 plus four
// 0xFF.
inline void primitiveUnsigned(PropertyValue &v, uint32_t x) {
    std::memset(&v, 0, sizeof v);
    v.datatype = kDtUnsigned;
    v.value.u = x;
}

// Each add moves a Case in. Expected octets use application tags (tag number in the high nibble,
// length in the low) for plain values, and context tags for the fields of constructed records.
inline std::vector<Case> cases() {
    std::vector<Case> c;
    auto add = [&](Case k) { c.push_back(std::move(k)); };

    // Primitives.
    add({"boolean", kObjAnalogInput, kPropOutOfService, -1,
         [](PropertyValue &v) { v.datatype = kDtBoolean; v.value.u = 1; }, {0x11}});
    add({"boolean list", kObjAnalogInput, kPropAutoSlaveDiscovery, -1,
         [](PropertyValue &v) {
             // b[1] is never written, so the 0x10 (false) in the middle of the expected octets
             // relies on the block's elements starting at zero.
             auto *b = block<uint8_t>(v, kDtBoolean, 3);
             b[0] = 1;
             b[2] = 1;
         },
         {0x11, 0x10, 0x11}, true});
    add({"unsigned 0", kObjDevice, kPropMaxApduLengthAccepted, -1,
         [](PropertyValue &v) { primitiveUnsigned(v, 0); }, {0x21, 0x00}});
    add({"unsigned max", kObjDevice, kPropMaxApduLengthAccepted, -1,
         [](PropertyValue &v) { primitiveUnsigned(v, 0xFFFFFFFF); },
         {0x24, 0xFF, 0xFF, 0xFF, 0xFF}});
    add({"priority (unsigned array)", kObjNotificationClass, kPropPriority, -1,
         [](PropertyValue &v) {
             // Each element is a one-octet application unsigned: 1, 128 and 255 give 0x01, 0x80
             // and 0xFF.
             auto *b = block<uint32_t>(v, kDtUnsigned, 3);
             b[0] = 1;
             b[1] = 128;
             b[2] = 255;
         },
         {0x21, 0x01, 0x21, 0x80, 0x21, 0xFF}, true});
    add({"multi-state priority array with NULLs", kObjMultiStateValue, kPropPriorityArray, -1,
         [](PropertyValue &v) {
             // kAbsent fills the slots and only b[7] holds 3, so fifteen empty slots surround one
             // unsigned. The octets are left to the round trip.
             auto *b = block<uint32_t>(v, kDtUnsigned, 16);
             for (int i = 0; i < 16; ++i) b[i] = kAbsent;
             b[7] = 3;
         },
         {}, true});
    add({"signed", kObjIntegerValue, kPropPresentValue, -1,
         [](PropertyValue &v) { v.datatype = kDtSigned; v.value.i = -129; }, {0x32, 0xFF, 0x7F}});
    add({"real", kObjAnalogValue, kPropPresentValue, -1,
         [](PropertyValue &v) { v.datatype = kDtReal; v.value.f = 20.0f; },
         {0x44, 0x41, 0xA0, 0x00, 0x00}});
    add({"real NaN", kObjAnalogInput, kPropPresentValue, -1,
         [](PropertyValue &v) { v.datatype = kDtReal; v.value.u = 0x7FC00000; },
         {0x44, 0x7F, 0xC0, 0x00, 0x00}});
    add({"analog output priority array", kObjAnalogOutput, kPropPriorityArray, -1,
         [](PropertyValue &v) {
             // Slots 0 to 14 hold the all-ones pattern and each encodes as the single octet 0x00.
             // Slot 15 is copied in as float bits because the block is typed uint32_t, giving 0x44
             // 0x41 0xA0 0x00 0x00.
             auto *b = block<uint32_t>(v, kDtReal, 16);
             for (int i = 0; i < 15; ++i) b[i] = 0xFFFFFFFF;
             float f = 20.0f;
             std::memcpy(&b[15], &f, 4);
         },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x44, 0x41, 0xA0, 0x00, 0x00},
         true});
    add({"double -inf", kObjLargeAnalogValue, kPropPresentValue, -1,
         [](PropertyValue &v) { v.datatype = kDtDouble; v.value.d = -INFINITY; },
         {0x55, 0x08, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0}});
    add({"octet string", kObjOctetstringValue, kPropPresentValue, -1,
         [](PropertyValue &v) {
             // There is no memset here: only datatype, length and the nested block are set, and
             // ownsValue marks the three octets as belonging to the value. The encoding is 0x63
             // (octet string, length 3) followed by the octets.
             v.datatype = kDtOctetString;
             v.length = 3;
             auto *b = nested<uint8_t>(3);
             b[0] = 0xDE;
             b[1] = 0xAD;
             b[2] = 0x01;
             v.value.block = b;
             v.ownsValue = 1;
         },
         {0x63, 0xDE, 0xAD, 0x01}});
    add({"octet string of 200", kObjOctetstringValue, kPropPresentValue, -1,
         [](PropertyValue &v) {
             // Allocated with appCalloc rather than nested, with octets running 0 to 199. A length
             // of 200 needs an extended length form, and those octets are checked by the round
             // trip only.
             std::memset(&v, 0, sizeof v);
             v.datatype = kDtOctetString;
             v.length = 200;
             auto *b = static_cast<uint8_t *>(appCalloc(200));
             for (int i = 0; i < 200; ++i) b[i] = static_cast<uint8_t>(i);
             v.value.block = b;
             v.ownsValue = 1;
         }});
    add({"object name", kObjAnalogInput, kPropObjectName, -1,
         [](PropertyValue &v) { charString(v, "Total Real Power (kW)"); }});
    add({"character set 1", kObjAnalogInput, kPropDescription, -1,
         [](PropertyValue &v) { charString(v, "abc", kCharSetDbcs); },
         {0x75, 0x06, 0x01, 0x03, 0x52, 'a', 'b', 'c'}});
    add({"64-character description", kObjAnalogInput, kPropDescription, -1,
         [](PropertyValue &v) { charString(v, std::string(64, 'd')); }});
    add({"state text (string array)", kObjMultiStateValue, kPropStateText, -1,
         [](PropertyValue &v) {
             std::memset(&v, 0, sizeof v);
             v.datatype = kDtCharString;
             // count 3 gives the number of strings in the packed block. Each string gets a leading
             // 0x00 character set octet: "Off" is 0x74 (length 4), the empty string is 0x71 0x00,
             // and "On" is 0x73.
             v.count = 3;
             v.value.block = packedStrings({"Off", "", "On"});
             v.ownsValue = 1;
         },
         {0x74, 0x00, 'O', 'f', 'f', 0x71, 0x00, 0x73, 0x00, 'O', 'n'}});
    add({"status flags", kObjAnalogInput, kPropStatusFlags, -1,
         [](PropertyValue &v) {
             v.datatype = kDtBitString;
             // length counts bits, not octets. Four bits leave four unused in the single octet,
             // giving 0x82, the unused count 0x04, then 0x50.
             v.length = 4;
             v.value.octets[0] = 0x50;
         },
         {0x82, 0x04, 0x50}});
    add({"bit string of 10 bits", kObjBitstringValue, kPropPresentValue, -1,
         [](PropertyValue &v) {
             v.datatype = kDtBitString;
             // Ten bits fill two octets with six bits unused: 0x83 0x06 0xFF 0xC0.
             v.length = 10;
             v.value.octets[0] = 0xFF;
             v.value.octets[1] = 0xC0;
         },
         {0x83, 0x06, 0xFF, 0xC0}});
    add({"bit string of 80 bits", kObjBitstringValue, kPropPresentValue, -1,
         [](PropertyValue &v) {
             v.datatype = kDtBitString;
             // The 80 bits are held in a nested block of 10 octets rather than the inline octets.
             // With 0x11 * i the octets run from 0x00 to 0x99, and the leading unused-bits octet
             // 0x00 makes 11 content octets, hence 0x85 0x0B.
             v.length = 80;
             auto *b = nested<uint8_t>(10);
             for (int i = 0; i < 10; ++i) b[i] = static_cast<uint8_t>(0x11 * i);
             v.value.block = b;
             v.ownsValue = 1;
         },
         {0x85, 0x0B, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}});
    add({"enumerated", kObjBinaryInput, kPropPresentValue, -1,
         [](PropertyValue &v) { v.datatype = kDtEnumerated; v.value.u = 1; }, {0x91, 0x01}});
    add({"binary priority array", kObjBinaryOutput, kPropPriorityArray, -1,
         [](PropertyValue &v) {
             // kAbsent fills every slot and only b[0] holds 1. The octets are left to the round
             // trip.
             auto *b = block<uint32_t>(v, kDtEnumerated, 16);
             for (int i = 0; i < 16; ++i) b[i] = kAbsent;
             b[0] = 1;
         },
         {}, true});
    add({"date", kObjDateValue, kPropPresentValue, -1,
         [](PropertyValue &v) { v.datatype = kDtDate; v.value.date = date(124, 3, 15, 5); },
         {0xA4, 0x7C, 0x03, 0x0F, 0x05}});
    add({"time", kObjTimeValue, kPropPresentValue, -1,
         [](PropertyValue &v) { v.datatype = kDtTime; v.value.time = tm(23, 59, 59, 99); },
         {0xB4, 0x17, 0x3B, 0x3B, 0x63}});
    add({"object identifier", kObjDevice, kPropObjectIdentifier, -1,
         [](PropertyValue &v) { v.datatype = kDtObjectId; v.value.u = oid(kObjDevice, 123); },
         {0xC4, 0x02, 0x00, 0x00, 0x7B}});
    add({"schedule present value (any)", kObjSchedule, kPropPresentValue, -1,
         [](PropertyValue &v) {
             // An any value of one element encodes as its inner value alone, with no wrapping:
             // 21.5f is 0x44 0x41 0xAC 0x00 0x00.
             auto *b = block<PropertyValue>(v, kDtAny, 1);
             b[0].datatype = kDtReal;
             b[0].value.f = 21.5f;
         },
         {0x44, 0x41, 0xAC, 0x00, 0x00}});
    add({"integer value priority array (any)", kObjIntegerValue, kPropPriorityArray, -1,
         [](PropertyValue &v) {
             auto *b = block<PropertyValue>(v, kDtAny, 16);
             // Only b[3] (signed -5) and b[9] (true) hold values; the other fourteen slots are
             // NULL.
             for (int i = 0; i < 16; ++i) b[i].datatype = kDtNull;
             b[3].datatype = kDtSigned;
             b[3].value.i = -5;
             b[9].datatype = kDtBoolean;
             b[9].value.u = 1;
         }});
    add({"datetime value priority array (any)", kObjDatetimeValue, kPropPriorityArray, -1,
         [](PropertyValue &v) {
             // The NULL slot is 0x00. The date-time slot is wrapped in opening and closing tag 1
             // (0x1E ... 0x1F) around an application date and time.
             auto *b = block<PropertyValue>(v, kDtAny, 2);
             b[0].datatype = kDtNull;
             b[1].datatype = kDtDateTime;
             b[1].value.dateTime = {date(124, 1, 2, 2), tm(3, 4, 5, 6)};
         },
         {0x00, 0x1E, 0xA4, 0x7C, 0x01, 0x02, 0x02, 0xB4, 0x03, 0x04, 0x05, 0x06, 0x1F}});
    add({"object list of 3", kObjDevice, kPropObjectList, -1,
         [](PropertyValue &v) {
             // Each identifier is its own 0xC4 item: device 1 gives 0x02000001, analog input 0
             // gives all zeros, and analog value 7 gives 0x00800007.
             auto *b = block<uint32_t>(v, kDtObjectIdList, 3);
             b[0] = oid(kObjDevice, 1);
             b[1] = oid(kObjAnalogInput, 0);
             b[2] = oid(kObjAnalogValue, 7);
         },
         {0xC4, 0x02, 0x00, 0x00, 0x01, 0xC4, 0x00, 0x00, 0x00, 0x00, 0xC4, 0x00, 0x80, 0x00, 0x07}, true});
    add({"device address binding", kObjDevice, kPropDeviceAddressBinding, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetAddressBinding>(v, kDtAddressBinding, 2);
             b[0] = {oid(kObjDevice, 5), 0, 6, {192, 168, 1, 9, 0xBA, 0xC0}};
             // Uses the largest 22-bit instance, 0x3FFFFF, and a one-octet array.
             b[1] = {oid(kObjDevice, 0x3FFFFF), 7, 1, {0x7F}};
         },
         {}, true});
    add({"recipient (scalar)", kObjAnalogInput, kPropRecipient, -1,
         [](PropertyValue &v) { block<BACnetRecipient>(v, kDtRecipient, 1)[0] = deviceRecipient(123); },
         {0x0C, 0x02, 0x00, 0x00, 0x7B}, true});
    add({"recipients", kObjDevice, kPropTimeSynchronizationRecipients, -1,
         [](PropertyValue &v) {
             // Mixes a device recipient, an address recipient with a six-octet MAC on network 0,
             // and one with network 0xFFFF and no MAC octets.
             auto *b = block<BACnetRecipient>(v, kDtRecipient, 3);
             b[0] = deviceRecipient(5);
             b[1] = addressRecipient(0, {10, 0, 0, 1, 0xBA, 0xC0});
             b[2] = addressRecipient(0xFFFF, {});
         },
         {}, true});
    add({"calendar date list", kObjCalendar, kPropDateList, -1,
         [](PropertyValue &v) {
             // One entry of each choice. A date goes under context 0 (0x0C). A date range goes
             // inside opening and closing tag 1 around two application dates. A week-n-day goes
             // under context 2 with length 3 (0x2B 0xFF 0x01 0x07).
             auto *b = block<BACnetCalendarEntry>(v, kDtCalendarEntry, 3);
             b[0].choice = kCalendarEntryDate;
             b[0].date = date(124, 12, 25, 255);
             b[1].choice = kCalendarEntryDateRange;
             b[1].date = date(124, 7, 1, 255);
             b[1].endDate = date(124, 8, 31, 255);
             b[2].choice = kCalendarEntryWeekNDay;
             b[2].weekNDay[0] = 255;
             b[2].weekNDay[1] = 1;
             b[2].weekNDay[2] = 7;
         },
         {0x0C, 0x7C, 0x0C, 0x19, 0xFF, 0x1E, 0xA4, 0x7C, 0x07, 0x01, 0xFF, 0xA4, 0x7C, 0x08, 0x1F, 0xFF, 0x1F,
          0x2B, 0xFF, 0x01, 0x07},
         true});
    add({"object property reference", kObjAnalogInput, kPropControlledVariableReference, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetObjectPropertyReference>(v, kDtObjectPropertyReference, 1);
             // Property 85 encodes as 0x19 0x55. kNoIndex emits no index field, and the trailing 1
             // adds no octets in this case.
             b[0] = {oid(kObjAnalogInput, 3), kPropPresentValue, kNoIndex, 1};
         },
         {0x0C, 0x00, 0x00, 0x00, 0x03, 0x19, 0x55}, true});
    add({"vt sessions", kObjDevice, kPropActiveVtSessions, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetVTSession>(v, kDtVTSession, 1);
             // Three application unsigneds (0x21 0x01, 0x21 0x02, 0x21 0x03) come first. The
             // fourth field 2 gives the length of the octet string 0x62 0xAB 0xCD.
             b[0] = {1, 2, 3, 2, {0xAB, 0xCD}};
         },
         {0x21, 0x01, 0x21, 0x02, 0x21, 0x03, 0x62, 0xAB, 0xCD}, true});
    add({"recipient list", kObjNotificationClass, kPropRecipientList, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetDestination>(v, kDtDestination, 5);
             // Five destinations. issueConfirmed alternates 0,1,0,1,0 from i & 1 and process IDs
             // run 100 to 104. Elements 0 to 2 get device recipients 1000 to 1002, while 3 and 4
             // share an address recipient on network 5.
             for (int i = 0; i < 5; ++i) {
                 b[i].validDays = 0xFE;
                 b[i].transitions = 0xE0;
                 b[i].issueConfirmed = i & 1;
                 b[i].processId = 100u + i;
                 b[i].from = tm(0, 0, 0, 0);
                 b[i].to = tm(23, 59, 59, 99);
                 b[i].recipient = i < 3 ? deviceRecipient(1000u + i) : addressRecipient(5, {1, 2, 3, 4, 5, 6});
             }
         },
         {}, true});
    add({"session keys", kObjDevice, kPropListOfSessionKeys, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetSessionKey>(v, kDtSessionKey, 1);
             // The 8-octet key needs an extended length (0x65 0x08). Then come unsigned 9 (0x21
             // 0x09) and a one-octet string 0x61 0x42, the 1 giving its length.
             b[0] = {{1, 2, 3, 4, 5, 6, 7, 8}, 9, 1, {0x42}};
         },
         {0x65, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x21, 0x09, 0x61, 0x42}, true});
    add({"read access specifications", kObjGroup, kPropListOfGroupMembers, -1,
         [](PropertyValue &v) {
             auto *b = block<ReadAccessSpecification>(v, kDtReadAccessSpecification, 2);
             b[0].objectId = oid(kObjAnalogInput, 1);
             b[0].referenceCount = 2;
             b[0].ownsList = 1;
             b[0].references = nested<BACnetPropertyReference>(2);
             b[0].references[0] = {kPropPresentValue, kNoIndex};
             b[0].references[1] = {kPropPriorityArray, 16};
             // The second spec has count 0, ownsList 0 and no references pointer, so an empty
             // reference list has to round-trip next to the owned two-element one.
             b[1].objectId = oid(kObjAnalogValue, 2);
             b[1].referenceCount = 0;
             b[1].ownsList = 0;
         }});
    add({"weekly schedule", kObjSchedule, kPropWeeklySchedule, -1,
         [](PropertyValue &v) {
             // Only b[0] and b[3] get entries; the other five days are left as the block made
             // them. Day 0 mixes a real and a NULL value, and day 3 holds a character string.
             auto *b = block<BACnetDailySchedule>(v, kDtDailySchedule, 7);
             b[0].timeValueCount = 2;
             b[0].timeValues = nested<BACnetTimeValue>(2);
             b[0].timeValues[0].time = tm(8, 0, 0, 0);
             b[0].timeValues[0].value.datatype = kDtReal;
             b[0].timeValues[0].value.value.f = 21.0f;
             b[0].timeValues[1].time = tm(18, 0, 0, 0);
             b[0].timeValues[1].value.datatype = kDtNull;
             b[3].timeValueCount = 1;
             b[3].timeValues = nested<BACnetTimeValue>(1);
             b[3].timeValues[0].time = tm(12, 30, 0, 0);
             charString(b[3].timeValues[0].value, "noon");
         }});
    add({"exception schedule", kObjSchedule, kPropExceptionSchedule, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetSpecialEvent>(v, kDtSpecialEvent, 2);
             // Event 0 uses an inline calendar date with calendarId kAbsent and one time value.
             // Event 1 refers to calendar 1 and has no time values, with priority 1 against event
             // 0's 16.
             b[0].periodChoice = kSpecialEventCalendarEntry;
             b[0].calendarEntry.choice = kCalendarEntryDate;
             b[0].calendarEntry.date = date(124, 12, 24, 2);
             b[0].calendarId = kAbsent;
             b[0].priority = 16;
             b[0].timeValueCount = 1;
             b[0].timeValues = nested<BACnetTimeValue>(1);
             b[0].timeValues[0].time = tm(0, 0, 0, 0);
             b[0].timeValues[0].value.datatype = kDtEnumerated;
             b[0].timeValues[0].value.value.u = 1;
             b[1].periodChoice = kSpecialEventCalendarReference;
             b[1].calendarId = oid(kObjCalendar, 1);
             b[1].priority = 1;
         }});
    add({"device object reference", kObjAnalogInput, kPropAccessEventCredential, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetDeviceObjectReference>(v, kDtDeviceObjectReference, 1);
             // The device goes under context 0 (0x0C 0x02000009) and the object under context 1
             // (0x1C 0x00000001).
             b[0] = {oid(kObjDevice, 9), oid(kObjAnalogInput, 1)};
         },
         
         {0x0C, 0x02, 0x00, 0x00, 0x09, 0x1C, 0x00, 0x00, 0x00, 0x01}, true});
    add({"device object references", kObjAnalogInput, kPropMemberOf, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetDeviceObjectReference>(v, kDtDeviceObjectReference, 2);
             // A kAbsent device leaves out the context-0 part of the first reference only.
             b[0] = {kAbsent, oid(kObjAnalogInput, 1)};
             b[1] = {oid(kObjDevice, 2), oid(kObjAnalogOutput, 1)};
         },
         {}, true});
    add({"object property references", kObjSchedule, kPropListOfObjectPropertyReferences, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetDeviceObjectPropertyReference>(v, kDtDeviceObjectPropertyReference, 2);
             b[0] = dopr(oid(kObjAnalogInput, 1), kPropPresentValue, kNoIndex, kAbsent);
             // The second reference fills every optional part: array index 8 and device 77.
             b[1] = dopr(oid(kObjAnalogOutput, 2), kPropPriorityArray, 8, oid(kObjDevice, 77));
         },
         {}, true});
    add({"log device object property", kObjTrendLog, kPropLogDeviceObjectProperty, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetDeviceObjectPropertyReference>(v, kDtDeviceObjectPropertyReference, 1);
             b[0] = dopr(oid(kObjAnalogInput, 1), kPropPresentValue, kNoIndex, kAbsent);
         },
         {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55}, true});
    add({"effective period", kObjSchedule, kPropEffectivePeriod, -1,
         [](PropertyValue &v) {
             v.datatype = kDtDateRange;
             // An open-ended range: the all-255 end date encodes as 0xA4 0xFF 0xFF 0xFF 0xFF.
             v.value.dateRange = {date(124, 1, 1, 255), date(255, 255, 255, 255)};
         },
         {0xA4, 0x7C, 0x01, 0x01, 0xFF, 0xA4, 0xFF, 0xFF, 0xFF, 0xFF}});
    add({"date time", kObjAnalogInput, kPropChangeOfStateTime, -1,
         [](PropertyValue &v) {
             v.datatype = kDtDateTime;
             // Day 29 of month 2 encodes as 0x1D, and 12:00:00.00 as 0xB4 0x0C 0x00 0x00 0x00.
             v.value.dateTime = {date(124, 2, 29, 4), tm(12, 0, 0, 0)};
         },
         {0xA4, 0x7C, 0x02, 0x1D, 0x04, 0xB4, 0x0C, 0x00, 0x00, 0x00}});
    add({"event time stamps", kObjAnalogInput, kPropEventTimeStamps, -1,
         [](PropertyValue &v) {
             // Each choice has its own context tag. Date-time goes inside opening and closing tag
             // 2 (0x2E ... 0x2F). Sequence number 300 goes under context 1 as 0x1A 0x01 0x2C. Time
             // goes under context 0 as 0x0C plus four octets.
             auto *b = block<BACnetTimeStamp>(v, kDtTimeStamp, 3);
             b[0].choice = kTimeStampDateTime;
             b[0].date = date(124, 5, 6, 1);
             b[0].time = tm(7, 8, 9, 10);
             b[1].choice = kTimeStampSequenceNumber;
             b[1].sequenceNumber = 300;
             b[2].choice = kTimeStampTime;
             b[2].time = tm(1, 2, 3, 4);
             // Records are compared octet by octet, so the unused date of the time choice has to
             // match what decoding leaves there: four 0xFF octets.
             std::memset(&b[2].date, 0xFF, 4);
         },
         {0x2E, 0xA4, 0x7C, 0x05, 0x06, 0x01, 0xB4, 0x07, 0x08, 0x09, 0x0A, 0x2F, 0x1A, 0x01, 0x2C, 0x0C, 0x01,
          0x02, 0x03, 0x04},
         true});
    add({"time stamp (scalar)", kObjAnalogInput, kPropLastRestoreTime, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetTimeStamp>(v, kDtTimeStamp, 1);
             // Sequence number 7 under context 1 with length 1: 0x19 0x07.
             b[0].choice = kTimeStampSequenceNumber;
             b[0].sequenceNumber = 7;
         },
         {0x19, 0x07}, true});
    add({"setpoint reference", kObjLoop, kPropSetpointReference, -1,
         [](PropertyValue &v) {
             // Unlike the plain object property reference, this one sits inside opening and
             // closing tag 0 (0x0E ... 0x0F); analog value 4 is 0x00800004.
             auto *b = block<BACnetObjectPropertyReference>(v, kDtSetpointReference, 1);
             b[0] = {oid(kObjAnalogValue, 4), kPropPresentValue, kNoIndex, 1};
         },
         {0x0E, 0x0C, 0x00, 0x80, 0x00, 0x04, 0x19, 0x55, 0x0F}, true});
    add({"command action lists", kObjCommand, kPropAction, -1,
         [](PropertyValue &v) {
             // List 0 holds two commands and list 1 none, so the octets end with an empty 0x0E
             // 0x0F pair.
             auto *b = block<BACnetActionList>(v, kDtActionList, 2);
             b[0].commandCount = 2;
             b[0].ownsList = 1;
             b[0].commands = nested<BACnetActionCommand>(2);
             // Command 0 traced: the kAbsent device is left out, object is 0x1C 0x00400001,
             // property is 0x29 0x55, there is no index, and 1.0f sits inside 0x4E ... 0x4F.
             // Priority 8 is 0x59 0x08, the kAbsent post delay is left out, and the two zero flags
             // give 0x79 0x00 and 0x89 0x00.
             b[0].commands[0] = {kAbsent, oid(kObjAnalogOutput, 1), kPropPresentValue, kNoIndex, {}, 8, 0, 0,
                                 kAbsent};
             b[0].commands[0].value.datatype = kDtReal;
             b[0].commands[0].value.value.f = 1.0f;
             // Command 1 adds device 2 (0x0C), index 3 (0x39 0x03) and post delay 500 (0x6A 0x01
             // 0xF4). Its priority 0 emits nothing, while its flags set to 1 give 0x79 0x01 and
             // 0x89 0x01.
             b[0].commands[1] = {
                 oid(kObjDevice, 2), oid(kObjMultiStateValue, 1), kPropPresentValue, 3, {}, 0, 1, 1, 500};
             charString(b[0].commands[1].value, "x");
             b[1].commandCount = 0;
         },
         {0x0E, 0x1C, 0x00, 0x40, 0x00, 0x01, 0x29, 0x55, 0x4E, 0x44, 0x3F, 0x80, 0x00, 0x00, 0x4F, 0x59, 0x08,
          0x79, 0x00, 0x89, 0x00,
          0x0C, 0x02, 0x00, 0x00, 0x02, 0x1C, 0x04, 0xC0, 0x00, 0x01, 0x29, 0x55, 0x39, 0x03, 0x4E, 0x72, 0x00,
          'x', 0x4F, 0x6A, 0x01, 0xF4, 0x79, 0x01, 0x89, 0x01, 0x0F, 0x0E, 0x0F}});
    // One action command longer than any small work area: it goes to the
    // PDU buffer whole.
    add({"action command with a 300-character value", kObjCommand, kPropAction, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetActionList>(v, kDtActionList, 1);
             b[0].commandCount = 1;
             b[0].ownsList = 1;
             b[0].commands = nested<BACnetActionCommand>(1);
             b[0].commands[0] = {
                 kAbsent, oid(kObjCharacterstringValue, 1), kPropPresentValue, kNoIndex, {}, 0, 0, 0, kAbsent};
             // 300 characters plus the character set octet need the longer extended length form;
             // the command leaves out device, index and post delay.
             charString(b[0].commands[0].value, std::string(300, 'w'));
         }});
    add({"event parameters: out of range", kObjEventEnrollment, kPropEventParameters, -1,
         [](PropertyValue &v) {
             // block is asked for count 0 and the single record is filled through e. The choice
             // encodes as opening tag 5 (0x5E ... 0x5F) around time delay 10 (0x09 0x0A) and the
             // three reals under context 1, 2 and 3.
             auto *e = block<BACnetEventParameter>(v, kDtEventParameter, 0);
             e->choice = kEventOutOfRange;
             e->timeDelay = 10;
             e->realLow = 1.0f;
             e->realHigh = 2.0f;
             e->realDeadband = 0.5f;
         },
         {0x5E, 0x09, 0x0A, 0x1C, 0x3F, 0x80, 0x00, 0x00, 0x2C, 0x40, 0x00, 0x00, 0x00, 0x3C, 0x3F, 0x00, 0x00,
          0x00, 0x5F}});
    add({"group present value", kObjGroup, kPropPresentValue, -1,
         [](PropertyValue &v) {
             auto *b = block<ReadAccessResult>(v, kDtReadAccessResult, 1);
             b[0].objectId = oid(kObjAnalogInput, 1);
             // Result 0 is a real value. Result 1 is a failure, stored as kDtUnknown with the
             // class and code packed by errMake into the unsigned member.
             b[0].resultCount = 2;
             b[0].ownsResults = 1;
             b[0].results = nested<BACnetReadResult>(2);
             b[0].results[0].propertyId = kPropPresentValue;
             b[0].results[0].arrayIndex = kNoIndex;
             b[0].results[0].value.datatype = kDtReal;
             b[0].results[0].value.value.f = 3.5f;
             b[0].results[1].propertyId = kPropDescription;
             b[0].results[1].arrayIndex = kNoIndex;
             b[0].results[1].value.datatype = kDtUnknown;
             b[0].results[1].value.value.u = errMake(kErrorClassProperty, kErrorCodeUnknownProperty);
         }});
    add({"active cov subscriptions", kObjDevice, kPropActiveCovSubscriptions, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetCOVSubscription>(v, kDtCOVSubscription, 2);
             // Subscription 0 is confirmed with 300 remaining and no increment. Subscription 1
             // uses a one-octet MAC on network 2 and sets hasCovIncrement so its 0.25 increment
             // belongs to the record.
             b[0].recipient = deviceRecipient(9);
             b[0].processId = 1;
             b[0].objectId = oid(kObjAnalogInput, 3);
             b[0].propertyId = kPropPresentValue;
             b[0].arrayIndex = kNoIndex;
             b[0].issueConfirmed = 1;
             b[0].timeRemaining = 300;
             b[1].recipient = addressRecipient(2, {0x05});
             b[1].processId = 2;
             b[1].objectId = oid(kObjAnalogInput, 4);
             b[1].propertyId = kPropPresentValue;
             b[1].arrayIndex = kNoIndex;
             b[1].hasCovIncrement = 1;
             b[1].covIncrement = 0.25f;
         },
         {}, true});
    add({"trend log buffer", kObjTrendLog, kPropLogBuffer, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetLogRecord>(v, kDtLogRecord, 4);
             // Four records one second apart, each with a different datum choice; statusFlags 255
             // stays on every record but record 1.
             for (int i = 0; i < 4; ++i) {
                 b[i].date = date(124, 1, 1, 1);
                 b[i].time = tm(0, 0, i, 0);
                 b[i].statusFlags = 255;
             }
             b[0].datumChoice = kLogDatumReal;
             b[0].datum.datatype = kDtReal;
             b[0].datum.value.f = 1.5f;
             b[1].datumChoice = kLogDatumSigned;
             b[1].datum.datatype = kDtSigned;
             // A one-octet 0xC8 would read back as -56, so the signed encoding of 200 needs 0x00
             // 0xC8.
             b[1].datum.value.i = 200;  // must stay +200, not -56
             b[1].statusFlags = 0x40;
             b[2].datumChoice = kLogDatumFailure;
             b[2].datum.datatype = kDtUnknown;
             // A failure datum keeps its error value in the unsigned member.
             b[2].datum.value.u = kErrorOutOfMemory;
             b[3].datumChoice = kLogDatumBoolean;
             b[3].datum.datatype = kDtBoolean;
             b[3].datum.value.u = 1;
         }});
    add({"accumulator record", kObjAccumulator, kPropLoggingRecord, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetAccumulatorRecord>(v, kDtAccumulatorRecord, 1);
             // Every field is a scalar, so the record is flat; its octets are left to the round
             // trip.
             b[0] = {date(124, 1, 2, 3), tm(4, 5, 6, 7), 100, 2000, 1};
         },
         {}, true});
    add({"scale", kObjPulseConverter, kPropScale, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetScale>(v, kDtScale, 1);
             // choice uses kDtSigned to select the integer scale; -1000 under context 1 gives 0x1A
             // 0xFC 0x18.
             b[0].choice = kDtSigned;
             b[0].integerScale = -1000;
         },
         {0x1A, 0xFC, 0x18}, true});
    add({"prescale", kObjAccumulator, kPropPrescale, -1,
         [](PropertyValue &v) {
             // 10 under context 0 gives 0x09 0x0A; 1000 under context 1 needs two octets, 0x1A
             // 0x03 0xE8.
             block<BACnetPrescale>(v, kDtPrescale, 1)[0] = {10, 1000};
         },
         {0x09, 0x0A, 0x1A, 0x03, 0xE8},
         true});
    add({"shed level", kObjLoadControl, kPropActualShedLevel, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetShedLevel>(v, kDtShedLevel, 1);
             // The percent choice goes under context 0, so 200 gives 0x09 0xC8.
             b[0].choice = kShedLevelPercent;
             b[0].value = 200;
         },
         {0x09, 0xC8}, true});
    add({"event log buffer", kObjEventLog, kPropLogBuffer, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetEventLogRecord>(v, kDtEventLogRecord, 2);
             b[0].date = date(124, 1, 1, 1);
             b[0].time = tm(1, 1, 1, 1);
             // Record 0 is a log status with bits 0x40; record 1, one hundredth later, is a time
             // change of -3.5.
             b[0].choice = kEventLogDatumLogStatus;
             b[0].statusBits = 0x40;
             b[1].date = date(124, 1, 1, 1);
             b[1].time = tm(1, 1, 1, 2);
             b[1].choice = kEventLogDatumTimeChange;
             b[1].timeChange = -3.5f;
         },
         {}, true});
    add({"trend log multiple buffer", kObjTrendLogMultiple, kPropLogBuffer, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetLogMultipleRecord>(v, kDtLogMultipleRecord, 2);
             b[0].date = date(124, 1, 1, 1);
             b[0].time = tm(2, 2, 2, 2);
             b[0].choice = kLogDataLogData;
             b[0].entryCount = 8;
             b[0].ownsEntries = 1;
             // The loop below indexes entries by choice value, so every choice from
             // kLogEntryBoolean to kLogEntryFailure must be below 8, the entry count.
             b[0].entries = nested<BACnetLogMultipleEntry>(8);
             // One entry of every choice, each at the position of its choice.
             for (uint8_t i = kLogEntryBoolean; i <= kLogEntryFailure; ++i) b[0].entries[i].choice = i;
             b[0].entries[kLogEntryBoolean].datum = 1;
             float f = 2.5f;
             // The real and signed data share the 32-bit datum: the float's bits are copied in,
             // and -200 is stored as its two's-complement pattern.
             std::memcpy(&b[0].entries[kLogEntryReal].datum, &f, 4);
             b[0].entries[kLogEntryEnumerated].datum = 3;
             b[0].entries[kLogEntryUnsigned].datum = 70000;
             b[0].entries[kLogEntrySigned].datum = static_cast<uint32_t>(-200);
             b[0].entries[kLogEntryBitString].bitCount = 12;
             // The 12 bits are held from the top of the word: 0xABC followed by zeros.
             b[0].entries[kLogEntryBitString].datum = 0xABC00000;
             b[0].entries[kLogEntryFailure].datum = errMake(kErrorClassProperty, kErrorCodeUnknownProperty);
             b[1].date = date(124, 1, 1, 1);
             b[1].time = tm(2, 2, 2, 3);
             b[1].choice = kLogDataLogStatus;
             b[1].statusBits = 0x80;
         }});
    add({"authentication policy", kObjAccessCredential, kPropAuthenticationPolicyList, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetAuthenticationPolicy>(v, kDtAuthenticationPolicy, 1);
             b[0].orderEnforced = 1;
             b[0].timeout = 30;
             b[0].entryCount = 2;
             b[0].ownsList = 1;
             b[0].entries = nested<BACnetAuthenticationPolicyEntry>(2);
             // Entry 0 leaves the device kAbsent; entry 1 names device 3.
             b[0].entries[0] = {kAbsent, oid(kObjCredentialDataInput, 1), 0};
             b[0].entries[1] = {oid(kObjDevice, 3), oid(kObjCredentialDataInput, 2), 1};
         }});
    add({"access rules", kObjAccessUser, kPropNegativeAccessRules, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetAccessRule>(v, kDtAccessRule, 2);
             // Field by field: the records are compared octet by octet,
             // padding included.
             b[0].timeRange = dopr(kAbsent, kAbsent, kNoIndex, kAbsent);
             b[0].locationDeviceId = kAbsent;
             b[0].locationObjectId = kAbsent;
             b[0].enable = 1;
             // b[1] sets both specifiers to 1 and gives real identifiers to the time range and
             // location. b[0] leaves the specifiers at zero and fills those fields with kAbsent.
             b[1].timeRangeSpecifier = 1;
             b[1].timeRange = dopr(oid(kObjAnalogInput, 1), kPropPresentValue, kNoIndex, kAbsent);
             b[1].locationSpecifier = 1;
             b[1].locationDeviceId = oid(kObjDevice, 1);
             b[1].locationObjectId = oid(kObjAccessDoor, 2);
         },
         {}, true});
    add({"assigned access rights", kObjAccessCredential, kPropAssignedAccessRights, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetAssignedAccessRights>(v, kDtAssignedAccessRights, 1);
             // The kAbsent device is left out, so only the object sits inside opening tag 0 (0x1C
             // 0x08800001); enable 1 follows as 0x19 0x01.
             b[0].deviceId = kAbsent;
             b[0].objectId = oid(kObjAccessRights, 1);
             b[0].enable = 1;
         },
         {0x0E, 0x1C, 0x08, 0x80, 0x00, 0x01, 0x0F, 0x19, 0x01}, true});
    add({"credential data input present value", kObjCredentialDataInput, kPropPresentValue, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetAuthenticationFactor>(v, kDtAuthenticationFactor, 1);
             // Format type gives 0x09 0x01 and format class 0x19 0x02; the two owned octets go
             // under context 2 as 0x2A 0xCA 0xFE.
             b[0].formatType = 1;
             b[0].formatClass = 2;
             b[0].value.datatype = kDtOctetString;
             b[0].value.length = 2;
             b[0].value.ownsValue = 1;
             auto *o = nested<uint8_t>(2);
             o[0] = 0xCA;
             o[1] = 0xFE;
             b[0].value.value.block = o;
         },
         {0x09, 0x01, 0x19, 0x02, 0x2A, 0xCA, 0xFE}});
    add({"supported formats", kObjCredentialDataInput, kPropSupportedFormats, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetAuthenticationFactorFormat>(v, kDtAuthenticationFactorFormat, 2);
             // Element 0 leaves its last two fields kAbsent; element 1 fills them with 999 and 3.
             b[0] = {1, kAbsent, kAbsent};
             b[1] = {2, 999, 3};
         },
         {}, true});
    add({"authentication factors", kObjAccessCredential, kPropAuthenticationFactors, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetCredentialAuthenticationFactor>(v, kDtCredentialAuthenticationFactor, 1);
             // Same factor layout as the credential data input, with disable 0 ahead of it and one
             // owned octet, 0x77.
             b[0].disable = 0;
             b[0].formatType = 1;
             b[0].formatClass = 2;
             b[0].value.datatype = kDtOctetString;
             b[0].value.length = 1;
             b[0].value.ownsValue = 1;
             auto *o = nested<uint8_t>(1);
             o[0] = 0x77;
             b[0].value.value.block = o;
         }});
    add({"global group present value", kObjGlobalGroup, kPropPresentValue, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetPropertyAccessResult>(v, kDtPropertyAccessResult, 2);
             // Result 0 has no device and a real value of 7.0. Result 1 names device 4 and fails
             // with an object error packed by errMake.
             b[0] = {oid(kObjAnalogInput, 1), kPropPresentValue, kNoIndex, kAbsent, {}};
             b[0].value.datatype = kDtReal;
             b[0].value.value.f = 7.0f;
             b[1] = {oid(kObjAnalogInput, 2), kPropPresentValue, kNoIndex, oid(kObjDevice, 4), {}};
             b[1].value.datatype = kDtUnknown;
             b[1].value.value.u = errMake(kErrorClassObject, kErrorCodeUnknownObject);
         }});
    add({"network access security policies", kObjNetworkPort, kPropNetworkAccessSecurityPolicies, -1,
         [](PropertyValue &v) {
             // Field by field: the block's zeroed padding stays zero (an assigned
             // temporary may bring the stack's bytes), the records compare octet by octet.
             auto &p = block<BACnetNetworkSecurityPolicy>(v, kDtNetworkSecurityPolicy, 1)[0];
             p.portId = 1;
             p.securityLevel = 3;
         },
         
         {0x09, 0x01, 0x19, 0x03}, true});
    add({"key sets", kObjNetworkPort, kPropKeySets, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetSecurityKeySet>(v, kDtSecurityKeySet, 1);
             // One key set active from year 124 to year 125, owning a nested list of two key
             // identifiers.
             b[0].keyRevision = 2;
             b[0].activationDate = date(124, 1, 1, 1);
             b[0].activationTime = tm(0, 0, 0, 0);
             b[0].expirationDate = date(125, 1, 1, 3);
             b[0].expirationTime = tm(0, 0, 0, 0);
             b[0].keyCount = 2;
             b[0].ownsKeys = 1;
             b[0].keys = nested<BACnetKeyIdentifier>(2);
             b[0].keys[0] = {1, 2};
             b[0].keys[1] = {3, 4};
         }});
    add({"fault parameters: status flags", kObjAnalogInput, kPropFaultParameters, -1,
         [](PropertyValue &v) {
             auto *f = block<BACnetFaultParameter>(v, kDtFaultParameter, 0);
             // The status flags choice sits inside opening tag 5 (0x5E ... 0x5F), with the
             // reference inside opening tag 0; the status flags property encodes as 0x19 0x6F.
             f->choice = kFaultStatusFlags;
             f->reference = dopr(oid(kObjAnalogInput, 1), kPropStatusFlags, kNoIndex, kAbsent);
         },
         {0x5E, 0x0E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x6F, 0x0F, 0x5F}});
    add({"process identifier filter", kObjNotificationClass, kPropProcessIdentifierFilter, -1,
         [](PropertyValue &v) {
             v.datatype = kDtProcessIdSelection;
             // The selection is tagged by its datatype: kDtUnsigned with 77 encodes as 0x21 0x4D.
             v.value.processIdSelection = {kDtUnsigned, 77};
         },
         {0x21, 0x4D}});
    add({"event notification subscriptions", kObjNotificationClass, kPropSubscribedRecipients, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetEventNotificationSubscription>(v, kDtEventNotificationSubscription, 1);
             // An eight-octet MAC on network 1.
             b[0].recipient = addressRecipient(1, {1, 2, 3, 4, 5, 6, 7, 8});
             b[0].processId = 3;
             b[0].timeRemaining = 60;
             b[0].issueConfirmed = 1;
         },
         {}, true});
    add({"port filter", kObjNetworkPort, kPropPortFilter, -1,
         [](PropertyValue &v) {
             // Both fields hold 1: 0x09 0x01, then 0x19 0x01.
             block<BACnetPortPermission>(v, kDtPortPermission, 1)[0] = {1, 1};
         },
         {0x09, 0x01, 0x19, 0x01},
         true});
    add({"lighting command", kObjLightingOutput, kPropLightingCommand, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetLightingCommand>(v, kDtLightingCommand, 1);
             // Operation gives 0x09 0x01. The flagged target level 50.0f gives 0x1C 0x42 0x48 0x00
             // 0x00, and the flagged priority 8 gives 0x59 0x08.
             b[0].operation = 1;
             b[0].hasTargetLevel = 1;
             b[0].targetLevel = 50.0f;
             b[0].hasPriority = 1;
             b[0].priority = 8;
         },
         {0x09, 0x01, 0x1C, 0x42, 0x48, 0x00, 0x00, 0x59, 0x08}, true});
    add({"channel present value", kObjChannel, kPropPresentValue, -1,
         [](PropertyValue &v) {
             auto *b = block<BACnetChannelValue>(v, kDtChannelValue, 1);
             // A channel value carries its own datatype; unsigned 42 encodes as 0x21 0x2A.
             b[0].datatype = kDtUnsigned;
             b[0].value.u = 42;
         },
         {0x21, 0x2A}, true});
    return c;
}

}  // namespace codec_test
