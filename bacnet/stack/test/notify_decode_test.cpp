// EventNotification parameters read back: what the event services encode,
// the decoder gives back as the same records, alone and inside event-log
// records; what it cannot hold it refuses without keeping a block; and
// tshark reads the event-log records it writes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include "app_memory_counting.h"
#include "bacnet/event_notification.h"
#include "bacnet/property_decoder.h"
#include "bacnet/property_encoder.h"
#include "bacnet/stack/notify.h"
#include "pcap_tshark.h"
#include "test_util.h"

using harness::Bytes;
using namespace tu;

namespace {

// The room the decoder is given for a message text.
constexpr uint32_t kTextRoom = 64;

// A CharString followed by kTextRoom chars of room. Its length is set to the room the decoder may
// fill before a decode, and afterwards holds the chars written. The tests read the text back
// through str.chars() and check room directly.
struct TextRoom {
    CharString str{};
    char room[kTextRoom]{};
};

// Copies the chars of s without a terminator, so length alone marks the end; every text passed in
// the tests fits the 16 chars of room.
CharStringStore<16> textOf(const char *s) {
    CharStringStore<16> t;
    t.str.length = static_cast<uint32_t>(std::strlen(s));
    std::memcpy(t.room, s, t.str.length);
    return t;
}

// Encodes through the event services into a fresh PduBuffer and copies out the octets from
// writeBase. EXPECT rather than ASSERT lets a failed encode still return what was written. The
// buffer is freed before returning either way.
Bytes encodeParameters(const EventNotificationData &d, const EventValues &v, const CharString *text) {
    PduBuffer b;
    EXPECT_EQ(pduInit(&b), 0);
    EXPECT_EQ(svcEncodeEventNotification(&b, 0, &d, &v, text), 0);
    Bytes out(b.writeBase, b.writeBase + b.length);
    pduFree(&b);
    return out;
}

// Returns the decoder's error and, through used, how many octets the decoder consumed. A complete
// decode leaves used equal to in.size(), as the round-trip test checks.
PackedError decodeParameters(const Bytes &in, EventNotificationData *d, EventValues *v, CharString *text,
                             size_t *used = nullptr) {
    // An exact-size heap copy, so that a read past the end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size() + 1]);
    if (!in.empty())
        std::memcpy(copy.get(), in.data(), in.size());
    const uint8_t *p = copy.get();
    // p advances as the decoder consumes octets, and the end given is copy + in.size().
    const PackedError e = propDecodeNotificationParameters(&p, copy.get() + in.size(), d, v, text);
    // The spare octet at the end of the copy lies past the end handed to the decoder, so the
    // decoder may read exactly the octets of in.
    if (used != nullptr)
        *used = static_cast<size_t>(p - copy.get());
    return e;
}

// One row of the round-trip table: the header fields that vary, a time stamp, an optional message
// text, and a function that fills the zeroed EventValues union for the row's event type.
struct RoundTrip {
    const char *name;
    uint16_t type;
    uint8_t notifyType;
    BACnetTimeStamp timeStamp;
    const char *text;  // null: none
    std::function<void(EventValues &)> values;
};

// The three time-stamp choices the rows rotate among. kSequence carries its number in the second
// field and leaves the time and date empty.
const BACnetTimeStamp kDateTime{kTimeStampDateTime, 0, {12, 30, 15, 0}, {126, 12, 10, 4}};
const BACnetTimeStamp kSequence{kTimeStampSequenceNumber, 513, {}, {}};
const BACnetTimeStamp kTime{kTimeStampTime, 0, {23, 59, 58, 99}, {}};

// A complex event's entries: a real with a priority, and an owned string
// at an array index, whose block the decoder must allocate and release.
ComplexEventEntry complexEntries[2];

// The strings and the property reference that the rows point to; the
// decoder gives each back in a block of its own.
CharStringStore<16> stringOf(const char *s, uint8_t charSet, uint16_t codePage = 0) {
    // Same chars as textOf, plus the character set and code page that the
    // change-of-characterstring rows compare after decoding.
    CharStringStore<16> t = textOf(s);
    t.str.charSet = charSet;
    t.str.codePage = codePage;
    return t;
}
// kEmpty gives a string of length zero. kDoubleByte carries a code page and kLatin1 octets above
// 0x7F, so the round trip shows that charSet and codePage survive.
const CharStringStore<16> kOverload = stringOf("overload", kCharSetUtf8);
const CharStringStore<16> kEmpty = stringOf("", kCharSetUtf8);
const CharStringStore<16> kDoubleByte = stringOf("ab", kCharSetDbcs, 932);
const CharStringStore<16> kLatin1 = stringOf("\xE9t\xE9", kCharSetIso8859_1);
// stateText and feedbackRef are the blocks fourEntries points its entries at. They are globals
// because the rows hold only pointers to them.
CharStringStore<16> stateText = stringOf("open", kCharSetUtf8);
BACnetDeviceObjectPropertyReference feedbackRef{objectIdMake(kObjBinaryOutput, 2), kPropPresentValue, -1,
                                                objectIdMake(kObjDevice, 7)};

// Starts from a zero-initialised value, so any field the fill function leaves alone encodes as
// zero. The captureless lambdas below convert to the function pointer.
PropertyValue valueOf(uint8_t datatype, void (*fill)(PropertyValue &)) {
    PropertyValue v{};
    v.datatype = datatype;
    fill(v);
    return v;
}

// A change of reliability with the entries given.
ChangeOfReliabilityValues reliabilityOf(uint32_t reliability, uint8_t flags,
                                        std::initializer_list<ChangeOfReliabilityEntry> entries) {
    // memset zeroes every entry beyond those given, and count starts at 0. Each entry given is
    // copied in at count. The decoder test shows a record has room for four.
    ChangeOfReliabilityValues x;
    std::memset(&x, 0, sizeof x);
    x.reliability = reliability;
    x.statusFlags = flags;
    for (const ChangeOfReliabilityEntry &e : entries)
        x.entries[x.count++] = e;
    return x;
}

// Every datatype that a change of reliability carries, four to a record.
ChangeOfReliabilityValues fourEntries() {
    // Mixes plain values with the two kinds the decoder gives back in blocks of their own, a
    // string and a property reference. The unsigned maximum and the four-bit bit string check
    // widths and lengths.
    return reliabilityOf(
        3, 0x40,
        {{kPropPresentValue, -1, valueOf(kDtUnsigned, [](PropertyValue &v) { v.value.u = 0xFFFFFFFFu; })},
         {kPropStateText, 2, valueOf(kDtCharString, [](PropertyValue &v) { v.value.block = &stateText.str; })},
         {kPropStatusFlags, -1,
          valueOf(kDtBitString,
                  [](PropertyValue &v) {
                      v.length = 4;
                      v.value.octets[0] = 0x50;
                  })},
         {kPropObjectPropertyReference, -1, valueOf(kDtDeviceObjectPropertyReference, [](PropertyValue &v) {
              v.value.block = &feedbackRef;
              v.count = 1;
          })}});
}

// Edge values that must re-encode to the same octets: a reliability of all ones, INT32_MIN, a
// negative zero at array index 16, and an enumerated value.
ChangeOfReliabilityValues threeEntries() {
    return reliabilityOf(
        0xFFFFFFFFu, 0x10,
        {{kPropPresentValue, -1, valueOf(kDtSigned, [](PropertyValue &v) { v.value.i = INT32_MIN; })},
         {kPropPriorityArray, 16, valueOf(kDtDouble, [](PropertyValue &v) { v.value.d = -0.0; })},
         {kPropReliability, -1, valueOf(kDtEnumerated, [](PropertyValue &v) { v.value.u = 7; })}});
}

// Extremes for the double-out-of-range rows: the largest finite double and the smallest subnormal,
// with both signs used across the two rows.
constexpr double kDoubleMax = std::numeric_limits<double>::max();
constexpr double kSubnormal = std::numeric_limits<double>::denorm_min();

// Built afresh on each call. The row order is also the order of the records in logBuffer and of
// the values tshark prints.
std::vector<RoundTrip> roundTrips() {
    return {
        {"change-of-bitstring", kEventChangeOfBitstring, kNotifyAlarm, kDateTime, "alarm",
         [](EventValues &v) { v.changeOfBitstring = {10, {0xA5, 0xC0}, 0x80}; }},
        {"change-of-state, binary value", kEventChangeOfState, kNotifyEvent, kSequence, nullptr,
         [](EventValues &v) { v.changeOfState = {1, 1, 0x40}; }},
        {"change-of-state, a choice beyond 14", kEventChangeOfState, kNotifyAlarm, kTime, nullptr,
         [](EventValues &v) { v.changeOfState = {70000, 40, 0x10}; }},
        {"change-of-value, changed value", kEventChangeOfValue, kNotifyAlarm, kDateTime, nullptr,
         [](EventValues &v) {
             v.changeOfValue.changedValue = 2.5f;
             v.changeOfValue.choice = 1;
             v.changeOfValue.statusFlags = 0x20;
         }},
        {"change-of-value, changed bits", kEventChangeOfValue, kNotifyEvent, kDateTime, nullptr,
         [](EventValues &v) {
             v.changeOfValue.bitCount = 12;
             v.changeOfValue.bits[0] = 0xF0;
             v.changeOfValue.bits[1] = 0x30;
         }},
        {"command-failure", kEventCommandFailure, kNotifyAlarm, kDateTime, nullptr,
         [](EventValues &v) { v.commandFailure = {300, 7, 0x80}; }},
        {"floating-limit", kEventFloatingLimit, kNotifyAlarm, kSequence, "limit",
         [](EventValues &v) { v.floatingLimit = {21.5f, 20.0f, 1.25f, 0x80}; }},
        {"out-of-range", kEventOutOfRange, kNotifyAlarm, kDateTime, nullptr,
         [](EventValues &v) { v.outOfRange = {80.0f, 1.0f, 75.0f, 0x80}; }},
        {"complex-event", kEventComplexEventType, kNotifyEvent, kDateTime, nullptr,
         [](EventValues &v) { v.complexEvent = {2, complexEntries}; }},
        {"complex-event without entries", kEventComplexEventType, kNotifyEvent, kDateTime, nullptr,
         [](EventValues &v) { v.complexEvent = {0, nullptr}; }},
        {"change-of-life-safety", kEventChangeOfLifeSafety, kNotifyAlarm, kDateTime, nullptr,
         [](EventValues &v) { v.changeOfLifeSafety = {3, 1, 0x40, 2}; }},
        {"buffer-ready with index and device", kEventBufferReady, kNotifyEvent, kDateTime, nullptr,
         [](EventValues &v) {
             // The first buffer-ready row gives an array index and a device. The next gives -1 and
             // all ones in their places, for the case without them.
             v.bufferReady = {objectIdMake(kObjTrendLog, 1), kPropLogBuffer, 4, objectIdMake(kObjDevice, 9), 10,
                              20};
         }},
        {"buffer-ready without them", kEventBufferReady, kNotifyEvent, kTime, nullptr,
         [](EventValues &v) {
             v.bufferReady = {objectIdMake(kObjTrendLog, 1), kPropLogBuffer, -1, 0xFFFFFFFFu, 0, 1};
         }},
        {"unsigned-range", kEventUnsignedRange, kNotifyAlarm, kDateTime, nullptr,
         [](EventValues &v) { v.unsignedRange = {80, 75, 0x80}; }},
        {"double-out-of-range, subnormal, -0 and the largest", kEventDoubleOutOfRange, kNotifyAlarm, kDateTime,
         nullptr, [](EventValues &v) { v.doubleOutOfRange = {kSubnormal, -0.0, kDoubleMax, 0x80}; }},
        {"double-out-of-range, the other signs", kEventDoubleOutOfRange, kNotifyEvent, kSequence, "large",
         [](EventValues &v) { v.doubleOutOfRange = {-kDoubleMax, 0.0, -kSubnormal, 0x30}; }},
        {"signed-out-of-range, the extremes", kEventSignedOutOfRange, kNotifyAlarm, kTime, nullptr,
         [](EventValues &v) { v.signedOutOfRange = {INT32_MIN, INT32_MAX, -1, 0x80}; }},
        {"unsigned-out-of-range, the extremes", kEventUnsignedOutOfRange, kNotifyAlarm, kDateTime, nullptr,
         [](EventValues &v) { v.unsignedOutOfRange = {0xFFFFFFFFu, 0, 1, 0x20}; }},
        {"change-of-characterstring, an empty alarm value", kEventChangeOfCharacterstring, kNotifyAlarm,
         kDateTime, "text",
         [](EventValues &v) {
             v.changeOfCharacterstring.changedValue = &kOverload.str;
             v.changeOfCharacterstring.alarmValue = &kEmpty.str;
             v.changeOfCharacterstring.statusFlags = 0x80;
         }},
        {"change-of-characterstring, other character sets", kEventChangeOfCharacterstring, kNotifyEvent,
         kSequence, nullptr,
         [](EventValues &v) {
             v.changeOfCharacterstring.changedValue = &kDoubleByte.str;
             v.changeOfCharacterstring.alarmValue = &kLatin1.str;
         }},
        {"change-of-reliability, one entry", kEventChangeOfReliability, kNotifyAlarm, kDateTime, nullptr,
         [](EventValues &v) {
             v.changeOfReliability = reliabilityOf(
                 7, 0x40, {{kPropPresentValue, -1, valueOf(kDtReal, [](PropertyValue &p) { p.value.f = 1.5f; })}});
         }},
        {"change-of-reliability, four entries", kEventChangeOfReliability, kNotifyAlarm, kDateTime, "fault",
         [](EventValues &v) { v.changeOfReliability = fourEntries(); }},
        {"change-of-reliability, three entries", kEventChangeOfReliability, kNotifyEvent, kTime, nullptr,
         [](EventValues &v) { v.changeOfReliability = threeEntries(); }},
        {"change-of-reliability without entries", kEventChangeOfReliability, kNotifyAlarm, kSequence, nullptr,
         [](EventValues &v) { v.changeOfReliability = reliabilityOf(0, 0, {}); }},
        {"ack-notification", kEventOutOfRange, kNotifyAckNotification, kDateTime, "ack", [](EventValues &) {}},
    };
}

class NotificationDecoder : public ::testing::Test {
  protected:
    // The event-log encoder is installed before any encoding. base_ is taken after appmem::reset,
    // so TearDown counts only blocks taken during the test.
    void SetUp() override {
        svcInstallEventLogEncoder();
        appmem::reset();
        base_ = appmem::outstanding();
        // owned is static, so the pointer stored in complexEntries[1] stays valid after SetUp
        // returns. Both entries are rewritten on every SetUp, so no test sees values left by
        // another.
        static CharStringStore<8> owned;
        owned.str.length = 5;
        std::memcpy(owned.room, "fault", 5);
        complexEntries[0] = {kPropPresentValue, -1, {}};
        complexEntries[0].value.datatype = kDtReal;
        complexEntries[0].value.value.f = 4.0f;
        complexEntries[0].value.priority = 8;
        complexEntries[1] = {kPropStateText, 3, {}};
        complexEntries[1].value.datatype = kDtCharString;
        complexEntries[1].value.value.block = &owned.str;
    }
    // Any block appmem still counts at the end fails the test, including the decoder's blocks and
    // the log buffer's.
    void TearDown() override { EXPECT_EQ(appmem::outstanding(), base_) << "blocks leaked"; }
    int64_t base_ = 0;
};

// The parameters of a row as the event services encode them.
Bytes encodeRow(const RoundTrip &c) {
    // Builds the same header and values as the round-trip test, without its changes to the
    // initiating device and from-state. Used by the cut, allocation-failure and log-buffer tests.
    EventNotificationData d = sampleEvent(c.type, c.notifyType, 200);
    d.timeStamp = c.timeStamp;
    EventValues v;
    std::memset(&v, 0, sizeof v);
    c.values(v);
    // A row without text still gets an empty store, but the encoder is handed nullptr, so no text
    // goes on the wire.
    auto text = textOf(c.text == nullptr ? "" : c.text);
    return encodeParameters(d, v, c.text == nullptr ? nullptr : &text.str);
}

// The values of an out-of-range record, bit for bit: -0 is not 0.
template <typename Record>
void expectSameRange(const Record &got, const Record &want) {
    // Iterates over the three value fields through pointers to members. memcmp compares bits,
    // because EXPECT_EQ counts -0.0 equal to 0.0 and would miss a lost sign.
    for (auto field : {&Record::exceedingValue, &Record::deadband, &Record::exceededLimit})
        EXPECT_EQ(std::memcmp(&(got.*field), &(want.*field), sizeof(got.*field)), 0);
    EXPECT_EQ(got.statusFlags, want.statusFlags);
}

TEST_F(NotificationDecoder, GivesBackWhatTheEventServicesEncode) {
    for (const RoundTrip &c : roundTrips()) {
        SCOPED_TRACE(c.name);
        EventNotificationData d = sampleEvent(c.type, c.notifyType, 200);
        d.timeStamp = c.timeStamp;
        d.initiatingDevice = 4194302;
        // fromState is zeroed for the ack row because the decoder gives back 0 there, as the check
        // using full below expects.
        d.fromState = c.notifyType == kNotifyAckNotification ? 0 : 2;
        EventValues v;
        std::memset(&v, 0, sizeof v);
        c.values(v);
        auto text = textOf(c.text == nullptr ? "" : c.text);
        const Bytes wire = encodeParameters(d, v, c.text == nullptr ? nullptr : &text.str);

        EventNotificationData got;
        EventValues values;
        TextRoom room;
        // The length is set to the room: the decoder may write up to kTextRoom chars and leaves
        // the count it wrote in length.
        room.str.length = kTextRoom;
        size_t used = 0;
        ASSERT_EQ(decodeParameters(wire, &got, &values, &room.str, &used), 0u);
        // used equal to the wire's size shows the decoder stopped exactly after the last octet.
        EXPECT_EQ(used, wire.size());
        EXPECT_EQ(got.processId, d.processId);
        EXPECT_EQ(got.initiatingDevice, d.initiatingDevice);
        EXPECT_EQ(got.eventObject, d.eventObject);
        EXPECT_EQ(got.notificationClass, d.notificationClass);
        EXPECT_EQ(got.timeStamp.choice, d.timeStamp.choice);
        EXPECT_EQ(got.eventType, d.eventType);
        EXPECT_EQ(got.notifyType, d.notifyType);
        EXPECT_EQ(got.priority, d.priority);
        EXPECT_EQ(got.toState, d.toState);
        // Only an alarm or event carries the acknowledgement and the state before.
        const bool full = c.notifyType != kNotifyAckNotification;
        EXPECT_EQ(got.ackRequired, full ? d.ackRequired : 0);
        EXPECT_EQ(got.fromState, full ? d.fromState : 0);
        // The decoder sets confirmed to 0 whatever the sample had, since the parameters carry no
        // such field.
        EXPECT_EQ(got.confirmed, 0) << "not on the wire";
        EXPECT_EQ(std::string(room.str.chars(), room.str.length), c.text == nullptr ? "" : c.text);
        // Complex entries are compared by property, index, datatype and priority here. Their
        // values are covered by the re-encoding below.
        if (c.type == kEventComplexEventType) {
            ASSERT_EQ(values.complexEvent.count, v.complexEvent.count);
            for (uint16_t i = 0; i < v.complexEvent.count; ++i) {
                const ComplexEventEntry &e = values.complexEvent.entries[i];
                EXPECT_EQ(e.propertyId, complexEntries[i].propertyId);
                EXPECT_EQ(e.arrayIndex, complexEntries[i].arrayIndex);
                EXPECT_EQ(e.value.datatype, complexEntries[i].value.datatype);
                EXPECT_EQ(e.value.priority, complexEntries[i].value.priority);
            }
        }
        if (c.type == kEventDoubleOutOfRange)
            expectSameRange(values.doubleOutOfRange, v.doubleOutOfRange);
        if (c.type == kEventSignedOutOfRange)
            expectSameRange(values.signedOutOfRange, v.signedOutOfRange);
        if (c.type == kEventUnsignedOutOfRange)
            expectSameRange(values.unsignedOutOfRange, v.unsignedOutOfRange);
        if (c.type == kEventChangeOfCharacterstring) {
            const auto &x = values.changeOfCharacterstring;
            // The decoded strings are blocks of the decoder's own, marked by ownsStrings, so
            // propReleaseNotificationValues must free them.
            EXPECT_EQ(x.ownsStrings, 1);
            EXPECT_EQ(x.statusFlags, v.changeOfCharacterstring.statusFlags);
            for (auto [got, want] : {std::pair{x.changedValue, v.changeOfCharacterstring.changedValue},
                                     std::pair{x.alarmValue, v.changeOfCharacterstring.alarmValue}}) {
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got->charSet, want->charSet);
                EXPECT_EQ(got->codePage, want->codePage);
                EXPECT_EQ(std::string(got->chars(), got->length), std::string(want->chars(), want->length));
            }
        }
        if (c.type == kEventChangeOfReliability) {
            const auto &x = values.changeOfReliability;
            EXPECT_EQ(x.reliability, v.changeOfReliability.reliability);
            EXPECT_EQ(x.statusFlags, v.changeOfReliability.statusFlags);
            ASSERT_EQ(x.count, v.changeOfReliability.count);
            for (uint32_t i = 0; i < x.count; ++i) {
                const ChangeOfReliabilityEntry &want = v.changeOfReliability.entries[i];
                EXPECT_EQ(x.entries[i].propertyId, want.propertyId);
                EXPECT_EQ(x.entries[i].arrayIndex, want.arrayIndex);
                EXPECT_EQ(x.entries[i].value.datatype, want.value.datatype);
                EXPECT_EQ(x.entries[i].value.count, want.value.count);
            }
        }
        // Encoded again, the records give the same octets: every field on
        // the wire, the event values and the time stamp's included, was
        // read back into its place.
        EXPECT_EQ(hex(encodeParameters(got, values, room.str.length == 0 ? nullptr : &room.str)), hex(wire));
        // Released only after the re-encode check, because that check reads the decoded blocks.
        // TearDown then finds none left.
        propReleaseNotificationValues(&got, &values);
        // Released, the records point to nothing.
        if (c.type == kEventChangeOfCharacterstring) {
            EXPECT_EQ(values.changeOfCharacterstring.changedValue, nullptr);
            EXPECT_EQ(values.changeOfCharacterstring.alarmValue, nullptr);
        }
        if (c.type == kEventChangeOfReliability) {
            // Every entry is checked, not only the first count, so any entry still holding a block
            // after release would show.
            for (const ChangeOfReliabilityEntry &e : values.changeOfReliability.entries) {
                EXPECT_EQ(e.value.ownsValue, 0);
                if (e.value.datatype == kDtCharString || e.value.datatype == kDtDeviceObjectPropertyReference) {
                    EXPECT_EQ(e.value.value.block, nullptr);
                }
            }
        }
    }
}

// A command failure on a binary output: command 1 and feedback 0 come back as the same numbers,
// and the matching re-encode shows they go out with the same tags.
TEST_F(NotificationDecoder, CommandValuesOfABinaryOutputAreEnumerated) {
    EventNotificationData d = sampleEvent(kEventCommandFailure, kNotifyAlarm, 200);
    d.eventObject = objectIdMake(kObjBinaryOutput, 1);
    EventValues v{};
    v.commandFailure = {1, 0, 0x80};
    const Bytes wire = encodeParameters(d, v, nullptr);
    EventNotificationData got;
    EventValues values;
    // No text room is given, so the decoder is handed nullptr for the text.
    ASSERT_EQ(decodeParameters(wire, &got, &values, nullptr), 0u);
    EXPECT_EQ(values.commandFailure.commandValue, 1u);
    EXPECT_EQ(values.commandFailure.feedbackValue, 0u);
    EXPECT_EQ(hex(encodeParameters(got, values, nullptr)), hex(wire));
}

TEST_F(NotificationDecoder, TextIsCutToTheRoomGiven) {
    EventNotificationData d = sampleEvent(kEventOutOfRange, kNotifyAlarm, 200);
    EventValues v{};
    auto text = textOf("high limit");
    const Bytes wire = encodeParameters(d, v, &text.str);
    EventNotificationData got;
    EventValues values;
    TextRoom room;
    // Room for four chars cuts "high limit" to "high". The zero still at room[4] shows nothing was
    // written past the room.
    room.str.length = 4;
    ASSERT_EQ(decodeParameters(wire, &got, &values, &room.str), 0u);
    EXPECT_EQ(std::string(room.str.chars(), room.str.length), "high");
    EXPECT_EQ(room.room[4], '\0');
}

// Parameters up to the time stamp's opening tag, from process 1 of device
// 100 about analog input 1.
Bytes head() {
    return {0x09, 0x01, 0x1C, 0x02, 0x00, 0x00, 0x64, 0x2C, 0x00, 0x00, 0x00, 0x01, 0x3E};
}

// A notification of an event type, its time stamp given as octets.
Bytes alarmOf(uint8_t eventType, const Bytes &timeStamp, const Bytes &values) {
    // The time stamp goes between head() and fixed octets that carry the event type. The values
    // given follow, then one closing octet.
    Bytes out = cat(cat(head(), timeStamp), Bytes{0x3F, 0x49, 0x01, 0x59, 0xC8, 0x69, eventType, 0x89, 0x00,
                                                  0x99, 0x01, 0xA9, 0x00, 0xB9, 0x03, 0xCE});
    return cat(cat(out, values), Bytes{0xCF});
}

// The time stamp and out-of-range values of the hand-made alarm. The first case below shows they
// decode, with an exceeded limit of 75.
const Bytes kSeq{0x19, 0x05};
const Bytes kOutOfRangeValues{0x5E, 0x0C, 0x42, 0xA0, 0x00, 0x00, 0x1A, 0x04, 0x80, 0x2C, 0x3F, 0x80,
                              0x00, 0x00, 0x3C, 0x42, 0x96, 0x00, 0x00, 0x5F};

TEST_F(NotificationDecoder, RefusesWhatItCannotHold) {
    // Each hand-made notification is paired with the error the decoder must return. The first case
    // is well formed and must decode with 0.
    const struct {
        const char *name;
        Bytes octets;
        PackedError error;
    } cases[] = {
        {"the hand-made alarm itself", alarmOf(kEventOutOfRange, kSeq, kOutOfRangeValues), 0},
        {"time-stamp choice 3", alarmOf(kEventOutOfRange, {0x39, 0x05}, kOutOfRangeValues),
         kRejectInvalidParameterDataType},
        {"time stamp opened as choice 0", alarmOf(kEventOutOfRange, {0x0E, 0x0F}, kOutOfRangeValues),
         kRejectInvalidParameterDataType},
        {"no time stamp", alarmOf(kEventOutOfRange, {}, kOutOfRangeValues), kRejectInvalidParameterDataType},
        {"event type 7", alarmOf(7, kSeq, {0x7E, 0x7F}), kRejectInvalidParameterDataType},
        {"extended event type", alarmOf(kEventExtended, kSeq, {0x9E, 0x9F}), kRejectInvalidParameterDataType},
        {"event type 12", alarmOf(12, kSeq, {0xCE, 0xCF}), kRejectInvalidParameterDataType},
        {"event type 13", alarmOf(13, kSeq, {0xDE, 0xDF}), kRejectInvalidParameterDataType},
        {"event type 18", alarmOf(18, kSeq, {0xFE, 18, 0xFF, 18}), kRejectInvalidParameterDataType},
        {"event type 20", alarmOf(20, kSeq, {0xFE, 20, 0xFF, 20}), kRejectInvalidParameterDataType},
        {"event type 255", alarmOf(255, kSeq, {0xFE, 0xFE, 0xFF, 0xFE}), kRejectInvalidParameterDataType},
        {"an unsigned-out-of-range value beyond 32 bits",
         alarmOf(kEventUnsignedOutOfRange, kSeq,
                 {0xFE, 0x10, 0x0D, 0x05, 0x01, 0, 0, 0, 0, 0x1A, 0x04, 0x80, 0x29, 0x01, 0x39, 0x02, 0xFF, 0x10}),
         kRejectInvalidTag},
        {"a signed-out-of-range value beyond 32 bits",
         alarmOf(kEventSignedOutOfRange, kSeq,
                 {0xFE, 0x0F, 0x09, 0x01, 0x1A, 0x04, 0x80, 0x2D, 0x05, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x39, 0x02, 0xFF,
                  0x0F}),
         kRejectInvalidTag},
        {"a double-out-of-range value of four octets",
         alarmOf(kEventDoubleOutOfRange, kSeq,
                 {0xEE, 0x0C, 0x42, 0xA0, 0x00, 0x00, 0x1A, 0x04, 0x80, 0x2C, 0x3F, 0x80, 0x00, 0x00, 0x3C, 0x42, 0x96,
                  0x00, 0x00, 0xEF}),
         kRejectInvalidTag},
        {"a reliability value of a datatype the services do not send",
         alarmOf(kEventChangeOfReliability, kSeq,
                 {0xFE, 0x13, 0x09, 0x01, 0x1A, 0x04, 0x40, 0x2E, 0x09, 0x55, 0x2E, 0x11, 0x2F, 0x2F, 0xFF, 0x13}),
         kErrorInvalidDataType},
        {"values of another event type", alarmOf(kEventFloatingLimit, kSeq, kOutOfRangeValues),
         kRejectInvalidTag},
        {"sequence number beyond 16 bits", alarmOf(kEventOutOfRange, {0x1B, 0x01, 0x00, 0x00}, kOutOfRangeValues),
         kErrorValueOutOfRange},
        {"no event values", cat(head(), Bytes{0x19, 0x05, 0x3F, 0x49, 0x01, 0x59, 0xC8, 0x69, 0x05, 0x89, 0x00}),
         kRejectInvalidTag},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EventNotificationData d;
        EventValues v;
        // No text room is passed, so these cases exercise the header, time stamp and values only.
        EXPECT_EQ(decodeParameters(c.octets, &d, &v, nullptr), c.error);
        if (c.error == 0) {
            // Only the good case reads a value back, which shows these octets do reach the record.
            EXPECT_FLOAT_EQ(v.outOfRange.exceededLimit, 75.0f);
        }
    }
}

// An event-log record of each decoded event type and notify type, as the
// log buffer of an event log is read and written: date and time, then the
// notification inside the log datum.
Bytes eventLogRecord(const Bytes &parameters) {
    // The date, time and surrounding octets are fixed, so the records differ only in the
    // notification they hold.
    return cat(cat(Bytes{0x0E, 0xA4, 126, 12, 10, 4, 0xB4, 12, 0, 0, 0, 0x0F, 0x1E, 0x1E}, parameters),
               Bytes{0x1F, 0x1F});
}

// Cut anywhere, a notification is refused, and one whose values took
// blocks (in a string, in an entry) leaves none behind.
TEST_F(NotificationDecoder, EveryCutIsRefusedWithoutABlockLeft) {
    // A complex event with a text is added to the rows, so cuts also fall inside a text and inside
    // an entry's owned string.
    EventNotificationData d = sampleEvent(kEventComplexEventType, kNotifyEvent, 200);
    EventValues v{};
    v.complexEvent = {2, complexEntries};
    auto text = textOf("cut");
    std::vector<std::pair<std::string, Bytes>> wires = {{"complex-event with a text", encodeParameters(d, v, &text.str)}};
    for (const RoundTrip &c : roundTrips())
        wires.emplace_back(c.name, encodeRow(c));
    for (const auto &[name, wire] : wires) {
        SCOPED_TRACE(name);
        // Every prefix shorter than the wire is tried, the empty one included. The whole wire
        // would decode, so it is left out.
        for (size_t cut = 0; cut < wire.size(); ++cut) {
            SCOPED_TRACE(cut);
            EventNotificationData got;
            EventValues values;
            TextRoom room;
            room.str.length = kTextRoom;
            EXPECT_NE(decodeParameters(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)), &got,
                                       &values, &room.str),
                      0u);
            // ASSERT stops the row at the first cut that leaves a block, and the trace names that
            // cut.
            ASSERT_EQ(appmem::outstanding(), base_);
        }
    }
}

// Every allocation that a notification's values take, made to fail in turn,
// is reported and leaves no block behind, alone and inside an event-log
// record.
TEST_F(NotificationDecoder, EveryAllocationFailureLeavesNoBlock) {
    // The object id of an event log, which selects the log-buffer decoding in propDecodeValue
    // below.
    const uint32_t eventLog = objectIdMake(kObjEventLog, 1);
    for (const RoundTrip &c : roundTrips()) {
        // Only the change-of-characterstring and change-of-reliability rows are run here.
        if (c.type != kEventChangeOfCharacterstring && c.type != kEventChangeOfReliability)
            continue;
        SCOPED_TRACE(c.name);
        const Bytes wire = encodeRow(c);
        // The trailing 0x3F is the same octet passed to propDecodeValue below as the end of the
        // value.
        const Bytes record = cat(eventLogRecord(wire), Bytes{0x3F});
        int64_t failures = 0;
        // failures counts the runs, including the first that succeeds. For example, if the run
        // with failAfter(2) is the first to succeed, the loop ends with failures at 3.
        for (bool done = false; !done; ++failures) {
            appmem::failAfter(failures);
            EventNotificationData got;
            EventValues values;
            TextRoom room;
            room.str.length = kTextRoom;
            const PackedError e = decodeParameters(wire, &got, &values, &room.str);
            appmem::failAfter(-1);
            done = e == 0;
            if (done)
                propReleaseNotificationValues(&got, &values);
            else
                EXPECT_EQ(e, kErrorOutOfMemory) << "failing allocation " << failures;
            // Each failed run must report out of memory and leave appmem's count where it started.
            // The succeeding run is released first.
            ASSERT_EQ(appmem::outstanding(), base_) << "failing allocation " << failures;
        }
        // The record is decoded under every setting tried above, the succeeding one included. The
        // test expects each to fail with out of memory, so decoding the record must take more
        // blocks than decoding the bare notification.
        for (int64_t k = 0; k < failures; ++k) {
            appmem::failAfter(k);
            const uint8_t *p = record.data();
            PropertyValue v{};
            const PackedError e = propDecodeValue(&p, eventLog, kPropLogBuffer, &v,
                                                  static_cast<uint32_t>(record.size()), 0x3F, -1);
            appmem::failAfter(-1);
            EXPECT_EQ(e, kErrorOutOfMemory) << "failing allocation " << k;
            // A failed log-buffer decode must leave the value owning nothing.
            EXPECT_EQ(v.ownsValue, 0);
            ASSERT_EQ(appmem::outstanding(), base_) << "failing allocation " << k;
        }
    }
}

// A change of reliability of n entries, each an owned string.
Bytes reliabilityWith(int n) {
    // Each entry repeats the same octets, with i setting the array index (i + 1) and the string's
    // one char ('a' + i). The fourth entry is therefore "d" at index 4, as the test checks.
    Bytes values = {0xFE, kEventChangeOfReliability, 0x09, 0x01, 0x1A, 0x04, 0x40, 0x2E};
    for (int i = 0; i < n; ++i)
        values = cat(values, Bytes{0x09, kPropStateText, 0x19, static_cast<uint8_t>(i + 1), 0x2E, 0x75, 0x02,
                                   0x00, static_cast<uint8_t>('a' + i), 0x2F});
    return alarmOf(kEventChangeOfReliability, kSeq, cat(values, Bytes{0x2F, 0xFF, kEventChangeOfReliability}));
}

TEST_F(NotificationDecoder, ChangeOfReliabilityHoldsFourEntries) {
    EventNotificationData d;
    EventValues v;
    // Four entries decode, each string in a block of its own, released below.
    ASSERT_EQ(decodeParameters(reliabilityWith(4), &d, &v, nullptr), 0u);
    ASSERT_EQ(v.changeOfReliability.count, 4u);
    const auto *last = static_cast<const CharString *>(v.changeOfReliability.entries[3].value.value.block);
    EXPECT_EQ(std::string(last->chars(), last->length), "d");
    EXPECT_EQ(v.changeOfReliability.entries[3].arrayIndex, 4);
    propReleaseNotificationValues(&d, &v);
    // A fifth has no room: refused, and the four before it go.
    EXPECT_EQ(decodeParameters(reliabilityWith(5), &d, &v, nullptr), kRejectInvalidTag);
    // The strings of the four entries taken before the fifth was met are freed by the decoder
    // itself; nothing here releases them.
    EXPECT_EQ(appmem::outstanding(), base_);
}

// Holds every row's record in roundTrips order, then a log-status record, so the decoded value has
// one record more than there are rows.
Bytes logBuffer() {
    Bytes all;
    for (const RoundTrip &c : roundTrips())
        all = cat(all, eventLogRecord(encodeRow(c)));
    // A log status between them.
    return cat(all, Bytes{0x0E, 0xA4, 126, 12, 10, 4, 0xB4, 12, 0, 1, 0, 0x0F, 0x1E, 0x0A, 0x05, 0x40, 0x1F});
}

TEST_F(NotificationDecoder, EventLogRecordsHoldTheirNotifications) {
    const Bytes buffer = logBuffer();
    const Bytes input = cat(buffer, Bytes{0x3F});
    const uint8_t *p = input.data();
    PropertyValue v{};
    ASSERT_EQ(propDecodeValue(&p, objectIdMake(kObjEventLog, 1), kPropLogBuffer, &v,
                              static_cast<uint32_t>(input.size()), 0x3F, -1),
              0u);
    EXPECT_EQ(v.datatype, kDtEventLogRecord);
    const auto cases = roundTrips();
    // One record per row plus the log status.
    ASSERT_EQ(v.count, cases.size() + 1);
    const auto *records = static_cast<const BACnetEventLogRecord *>(v.value.block);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const BACnetEventLogRecord &r = records[i];
        ASSERT_EQ(r.choice, kEventLogDatumNotification);
        ASSERT_NE(r.notification, nullptr);
        EXPECT_EQ(r.notification->data.eventType, cases[i].type);
        EXPECT_EQ(r.notification->data.notifyType, cases[i].notifyType);
        // A notification without a text keeps no text block.
        if (cases[i].text == nullptr) {
            EXPECT_EQ(r.notification->text, nullptr);
        } else {
            ASSERT_NE(r.notification->text, nullptr);
            EXPECT_EQ(std::string(r.notification->text->chars(), r.notification->text->length), cases[i].text);
        }
    }
    EXPECT_EQ(records[cases.size()].choice, kEventLogDatumLogStatus);

    PduBuffer b;
    ASSERT_EQ(pduInit(&b), 0);
    // Encoding the decoded records again must give the exact octets of the buffer, including the
    // log status.
    ASSERT_EQ(propEncodeValue(&b, kObjEventLog, kPropLogBuffer, &v), 0);
    EXPECT_EQ(hex(Bytes(b.writeBase, b.writeBase + b.length)), hex(buffer));
    pduFree(&b);
    // Frees the record array and every notification and text block it owns.
    propFreeValue(&v);
}

TEST_F(NotificationDecoder, ARefusedNotificationLeavesNoRecordBehind) {
    EventNotificationData d = sampleEvent(kEventComplexEventType, kNotifyEvent, 200);
    EventValues values{};
    values.complexEvent = {2, complexEntries};
    auto text = textOf("kept");
    // The good record holds complex entries with an owned string and a text, so a partial decode
    // has blocks to give up.
    Bytes good = eventLogRecord(encodeParameters(d, values, &text.str));
    // The closing tag of the event values is missing.
    Bytes broken = good;
    // eventLogRecord appends two octets after the parameters, so end() - 3 is the last octet of
    // the parameters.
    broken.erase(broken.end() - 3);
    // With the good record first, a record already decoded must be released. With the broken
    // record first, decoding must stop before the good one takes anything.
    for (const Bytes &records : {cat(good, broken), cat(broken, good)}) {
        const Bytes input = cat(records, Bytes{0x3F});
        const uint8_t *p = input.data();
        PropertyValue v{};
        EXPECT_EQ(propDecodeValue(&p, objectIdMake(kObjEventLog, 1), kPropLogBuffer, &v,
                                  static_cast<uint32_t>(input.size()), 0x3F, -1),
                  kRejectInvalidTag);
        EXPECT_EQ(v.ownsValue, 0);
        EXPECT_EQ(appmem::outstanding(), base_);
    }
}

// tshark reads the log buffer of an event log with a notification of every
// decoded event type as a clean ReadProperty-ACK.
TEST_F(NotificationDecoder, TsharkReadsTheEventLogRecords) {
    // The skip is decided by whether pcap::kTshark's path is executable, without running tshark.
    if (access(pcap::kTshark, X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    const Bytes buffer = logBuffer();
    Bytes apdu = {0x30, 0x01, 0x0C, 0x0C};
    const uint32_t id = objectIdMake(kObjEventLog, 1);
    // Shifts of 24, 16, 8 and 0 push the object id's four octets, most significant first.
    for (int s = 24; s >= 0; s -= 8)
        apdu.push_back(static_cast<uint8_t>(id >> s));
    apdu = cat(cat(cat(apdu, Bytes{0x19, static_cast<uint8_t>(kPropLogBuffer), 0x3E}), buffer), Bytes{0x3F});
    Bytes bvlc = {0x81, 0x0A};
    // The length covers the two octets before it, its own two, the two octets that follow and the
    // APDU: 6 + apdu.size().
    pcap::put16(bvlc, static_cast<uint16_t>(6 + apdu.size()));
    bvlc = cat(cat(bvlc, Bytes{0x01, 0x00}), apdu);

    std::string dir = std::filesystem::temp_directory_path() / ("bacnet-tshark-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/log.pcap";
    // One UDP frame carrying the whole message. The first tshark run must print nothing, meaning
    // no frame matches the malformed-or-warning filter.
    pcap::writePcap(file, {pcap::udpFrame(bvlc, 1)});
    EXPECT_EQ(pcap::runTshark(dir, {"-r", file, "-Y", "_ws.malformed || _ws.expert.severity >= 0x00600000"}), "");
    // The event type and notify type of each record, as tshark reads them.
    std::string types, notifyTypes;
    // tshark prints the values of a field on one line separated by commas, with fields separated
    // by a tab. The expected line is built the same way, in row order.
    for (const RoundTrip &c : roundTrips()) {
        types += (types.empty() ? "" : ",") + std::to_string(c.type);
        notifyTypes += (notifyTypes.empty() ? "" : ",") + std::to_string(c.notifyType);
    }
    EXPECT_EQ(pcap::runTshark(dir, {"-r", file, "-T", "fields", "-e", "bacapp.event_type", "-e",
                                    "bacapp.notify_type"}),
              types + "\t" + notifyTypes + "\n");
    // The directory is kept when the test fails, so the capture can be examined.
    if (!HasFailure())
        std::filesystem::remove_all(dir);
}

}  // namespace
