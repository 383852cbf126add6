// COV and event notifications, SubscribeCOV and GetEventInformation.

#include <gtest/gtest.h>

#include <cstring>

#include "app_memory_counting.h"
#include "bacnet/property_encoder.h"
#include "bacnet/stack/apdu.h"
#include "bacnet/stack/notify.h"
#include "bacnet/stack/segment.h"
#include "bacnet/stack/stack.h"
#include "test_util.h"

using harness::Bytes;
using namespace tu;

namespace {

testapp::Config device100() {
    testapp::Config config;
    config.rootInstance = 100;
    return config;
}

// A subscriber record as SubscribeCOV from the tests' client builds it.
CovSubscriber subscriber(bool confirmed) {
    CovSubscriber s{};
    s.subscriber = clientPeer();
    s.subscriber.maxApdu = 1476;
    s.processId = 18;
    s.monitoredObject = analogInput(1);
    s.lifetime = 60;
    s.issueConfirmed = confirmed ? 1 : 0;
    return s;
}

struct PresentValueAndFlags {
    CovPropertyValue values[2]{};
    PresentValueAndFlags(float pv, uint8_t flags) {
        values[0].objectId = analogInput(1);
        values[0].propertyId = kPropPresentValue;
        values[0].arrayIndex = kNone;
        values[0].value.datatype = kDtReal;
        values[0].value.value.f = pv;
        values[1].objectId = analogInput(1);
        values[1].propertyId = kPropStatusFlags;
        values[1].arrayIndex = kNone;
        values[1].value.datatype = kDtBitString;
        values[1].value.length = 4;
        values[1].value.value.octets[0] = flags;
    }
};

// With no subscriber response expected, the unconfirmed send returns 256 rather than an invoke id,
// and it fills in the record's initiating device from the root device's instance.
TEST(CovNotification, UnconfirmedBytesAndResult) {
    harness::Stack stack(device100());
    harness::takeSent();
    // The helper owns both values, and s.values points into it, so v must outlive every send that
    // uses s.
    PresentValueAndFlags v(12.5f, 0);
    CovSubscriber s = subscriber(false);
    s.values = v.values;
    s.valueCount = 2;
    EXPECT_EQ(svcSendCovNotification(-1, &s), 256);
    EXPECT_EQ(s.initiatingDevice, deviceObjectId(100));
    auto sent = harness::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(apduOf(sent[0])),
              "10 02 09 12 1C 02 00 00 64 2C 00 00 00 01 39 3C 4E 09 55 2E 44 41 48 00 00 2F 09 6F 2E 82 04 00 2F 4F");
}

TEST(CovNotification, ConfirmedWaitsForTheSubscribersAck) {
    harness::Stack stack(device100());
    harness::takeSent();
    PresentValueAndFlags v(1.0f, 0x80);
    CovSubscriber s = subscriber(true);
    s.values = v.values;
    s.valueCount = 2;
    int id = svcSendCovNotification(-1, &s);
    ASSERT_GE(id, 0);
    auto sent = harness::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    Bytes apdu = apduOf(sent[0]);
    // Only the first two octets are compared as text; the invoke id and service choice are checked
    // on their own below, because the id depends on what the transaction table hands out.
    EXPECT_EQ(hex(Bytes(apdu.begin(), apdu.begin() + 4)).substr(0, 5), "00 05");
    EXPECT_EQ(apdu[2], id);
    EXPECT_EQ(apdu[3], kSvcConfirmedCovNotification);
    EXPECT_TRUE(tsmIsActive(id));
    // A SimpleACK carrying the same invoke id and service ends the transaction, which is why
    // tsmIsActive turns false right after.
    stack.request(local(Bytes{0x20, static_cast<uint8_t>(id), kSvcConfirmedCovNotification}, false));
    EXPECT_FALSE(tsmIsActive(id));
}

TEST(CovNotification, Failures) {
    harness::Stack stack(device100());
    PresentValueAndFlags v(1.0f, 0);
    CovSubscriber s = subscriber(true);
    s.values = v.values;
    s.valueCount = 2;
    // While initiation is disabled, the sender refuses with -19 before anything else is checked.
    stackInitiationDisabled = 1;
    EXPECT_EQ(svcSendCovNotification(-1, &s), -19);
    stackInitiationDisabled = 0;
    // A device instance that is neither -1 nor the root's 100 is refused with -999.
    EXPECT_EQ(svcSendCovNotification(77, &s), -999);
    // The root device by its instance is the root device.
    s.issueConfirmed = 0;
    EXPECT_EQ(svcSendCovNotification(100, &s), 256);
    s.issueConfirmed = 1;
    // Taking all 256 invoke ids leaves none for a confirmed send, which then fails with -11; the
    // unconfirmed cases that follow need no id.
    for (int i = 0; i < 256; ++i)
        ASSERT_GE(tsmAllocInvokeId(kSvcConfirmedCovNotification, nullptr), 0);
    EXPECT_EQ(svcSendCovNotification(-1, &s), -11);
    // A value without an encoding.
    s.issueConfirmed = 0;
    // An action-list value has no encoding for a notification, so the send fails with -2.
    v.values[0].value.datatype = kDtActionList;
    EXPECT_EQ(svcSendCovNotification(-1, &s), -2);
    harness::takeSent();
    // An unconfirmed notification longer than the subscriber takes is not
    // sent (and never turned into a segmented message or an Abort).
    CharStringStore<600> text;
    text.str.length = 600;
    std::memset(text.room, 'x', 600);
    v.values[0].value.datatype = kDtCharString;
    v.values[0].value.value.block = &text.str;
    // Six hundred characters cannot fit a 480-octet max APDU, so the sender returns -21 and emits
    // nothing.
    s.subscriber.maxApdu = 480;
    EXPECT_EQ(svcSendCovNotification(-1, &s), -21);
    EXPECT_TRUE(harness::takeSent().empty());
}

// Builds a confirmed SubscribeCOV request from a fixed four-octet header with the given invoke id
// in its third octet, followed by the raw service body.
Bytes subscribe(uint8_t invokeId, const Bytes &body) {
    return local(cat(Bytes{0x00, 0x05, invokeId, kSvcSubscribeCov}, body));
}

TEST(SubscribeCov, RequestsAndAnswers) {
    harness::Stack stack;
    // Subscriptions are cleared first, because the counts checked below would include any left
    // from an earlier test.
    testapp::clearSubscriptions();
    const Bytes ai1{0x09, 0x12, 0x1C, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(answer(stack, subscribe(1, cat(ai1, Bytes{0x29, 0x01, 0x39, 0x3C}))), "20 01 05");
    auto subs = testapp::subscriptions(-1, analogInput(1));
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].lifetime, 60u);
    EXPECT_EQ(subs[0].issueConfirmed, 1);
    EXPECT_EQ(subs[0].cancel, 0);
    EXPECT_EQ(subs[0].processId, 18u);
    EXPECT_EQ(subs[0].initiatingDevice, 0xFFFFFFFFu);
    struct Case {
        const char *name;
        Bytes body;
        std::string reply;
    };
    // Each malformed or refused body shares invoke id 2, and the subscription table is not reset
    // between cases, so the second-subscriber case is the only one that adds a record.
    const Case cases[] = {
        {"lifetime in 5 octets", cat(ai1, Bytes{0x29, 0x00, 0x3D, 0x05, 0, 0, 0, 0, 60}), "50 02 05 91 05 91 25"},
        {"object as application tag", Bytes{0x09, 0x12, 0xC4, 0, 0, 0, 1}, "60 02 04"},
        {"process as opening tag", Bytes{0x0E, 0x1C, 0, 0, 0, 1}, "60 02 04"},
        {"lifetime with another tag", cat(ai1, Bytes{0x29, 0x00, 0x49, 0x3C}), "60 02 04"},
        {"unknown object", Bytes{0x09, 0x12, 0x1C, 0x00, 0x00, 0x00, 0x63}, "50 02 05 91 01 91 1F"},
        {"second subscriber", cat(cat(Bytes{0x09, 0x13}, Bytes(ai1.begin() + 2, ai1.end())), Bytes{0x29, 0x00}),
         "20 02 05"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(stack, subscribe(2, c.body)), c.reply);
    }
    // A third subscriber on the same object gets a reply in the error form, not the SimpleACK the
    // second one got.
    EXPECT_EQ(answer(stack, subscribe(3, cat(cat(Bytes{0x09, 0x14}, Bytes(ai1.begin() + 2, ai1.end())),
                                             Bytes{0x29, 0x00}))),
              "50 03 05 91 03 91 13");
    // The subscriber record alone is a cancellation.
    EXPECT_EQ(answer(stack, subscribe(4, ai1)), "20 04 05");
    // The cancellation is built from ai1 alone, so it removes the first subscriber's record; the
    // count of one is the second subscriber's record.
    EXPECT_EQ(testapp::subscriptions(-1, analogInput(1)).size(), 1u);
}

EventNotificationData outOfRange(uint8_t notifyType, uint8_t priority) {
    EventNotificationData d = sampleEvent(kEventOutOfRange, notifyType, priority);
    d.toState = 3;
    return d;
}

// Returns the encoded parameters and passes the encoder's result out through result; an
// unallocated write base yields an empty vector instead of a read through null, and the buffer is
// freed before returning.
Bytes encodeEvent(const EventNotificationData &d, const EventValues &v, const CharString *text, int *result) {
    PduBuffer b;
    EXPECT_EQ(pduInit(&b), 0);
    *result = svcEncodeEventNotification(&b, 0, &d, &v, text);
    Bytes out = b.writeBase == nullptr ? Bytes{} : Bytes(b.writeBase, b.writeBase + b.length);
    pduFree(&b);
    return out;
}

std::string tail(const Bytes &b, size_t n) {
    // n must not exceed b.size(); it is cast to a signed type for the iterator arithmetic.
    return hex(Bytes(b.end() - static_cast<long>(n), b.end()));
}

TEST(EventNotification, EncodingsOfTheNotifyTypesAndText) {
    EventValues v{};
    v.outOfRange = {80.0f, 1.0f, 75.0f, 0x80};
    int r = 0;
    Bytes alarm = encodeEvent(outOfRange(0, 100), v, nullptr, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(tail(alarm, 24), "B9 03 CE 5E 0C 42 A0 00 00 1A 04 80 2C 3F 80 00 00 3C 42 96 00 00 5F CF");
    EXPECT_EQ(hex(Bytes(alarm.begin(), alarm.begin() + 12)), "09 01 1C 02 00 00 64 2C 00 00 00 01");
    Bytes ack = encodeEvent(outOfRange(2, 100), v, nullptr, &r);
    EXPECT_EQ(tail(ack, 4), "89 02 B9 03");
    CharStringStore<249> text;
    std::memset(text.room, 'm', 249);
    text.str.length = 249;
    // A 249-character message text gives exactly the size of the encoding without text, so that
    // text is left out entirely; one character less, at 248, is carried in full, together with its
    // tag.
    EXPECT_EQ(encodeEvent(outOfRange(0, 100), v, &text.str, &r).size(), alarm.size());
    text.str.length = 248;
    EXPECT_GT(encodeEvent(outOfRange(0, 100), v, &text.str, &r).size(), alarm.size() + 248);
}

TEST(EventNotification, EveryEncodableTypeAndTheOthers) {
    CharStringStore<8> changed;
    changed.str.length = 2;
    std::memcpy(changed.room, "on", 2);
    const uint16_t encodable[] = {0, 1, 2, 3, 4, 5, 6, 8, 10, 11, 14, 15, 16, 17, 19};
    for (uint16_t type : encodable) {
        SCOPED_TRACE(type);
        EventValues v{};
        // Zeroing the whole union means that any type without its own setup below encodes from
        // all-zero fields.
        std::memset(&v, 0, sizeof v);
        if (type == kEventChangeOfCharacterstring) {
            // Owned strings that do not come from the heap: releasing them
            // would fail, and the encoder must not.
            v.changeOfCharacterstring.ownsStrings = 1;
            v.changeOfCharacterstring.changedValue = &changed.str;
            v.changeOfCharacterstring.alarmValue = &changed.str;
        }
        if (type == kEventBufferReady) {
            v.bufferReady.arrayIndex = -1;
            v.bufferReady.deviceId = 0xFFFFFFFFu;
        }
        EventNotificationData d = outOfRange(0, 100);
        d.eventType = type;
        int r = -99;
        Bytes b = encodeEvent(d, v, nullptr, &r);
        EXPECT_EQ(r, 0);
        // For event types up to 14 the choice's opening tag fits in one octet (type shifted left
        // four bits, plus 0x0E); higher types use the extended tag form, whose first octet is
        // 0xFE.
        uint8_t open = type <= 14 ? static_cast<uint8_t>(type * 16 + 0x0E) : 0xFE;
        // The closing tag of the choice sits just before the final closing octet; an extended tag
        // number adds one octet, so for types above 14 the tag starts three from the end, not two.
        size_t at = b.size() - (type <= 14 ? 2 : 3);
        EXPECT_EQ(b.back(), 0xCF);
        EXPECT_EQ(b[at] & 0xF0, open & 0xF0);
    }
    // These event types have no encoding in the notification encoder, and each one fails with -6.
    for (uint16_t type : {7, 9, 12, 13, 18, 20, 22}) {
        SCOPED_TRACE(type);
        EventValues v{};
        EventNotificationData d = outOfRange(0, 100);
        d.eventType = type;
        int r = 0;
        encodeEvent(d, v, nullptr, &r);
        EXPECT_EQ(r, -6);
    }
}

TEST(EventNotification, NetworkPriorityOfTheEventPriority) {
    // Priorities 0 to 63 map to network priority 3, 64 to 127 to 2, 128 to 191 to 1, and 192 up to
    // 0; for example, 100 gives 2, ORed into the existing control bits 0x04.
    const std::pair<uint8_t, uint8_t> cases[] = {{10, 3}, {63, 3}, {64, 2}, {100, 2}, {127, 2},
                                                 {128, 1}, {191, 1}, {192, 0}, {200, 0}};
    for (auto [priority, network] : cases) {
        uint8_t control = 0x04;
        svcNetworkPriority(&control, priority);
        EXPECT_EQ(control, 0x04 | network) << static_cast<int>(priority);
    }
}

TEST(EventNotification, SendersToRecipientsBroadcastAndAddress) {
    harness::Stack stack(device100());
    harness::takeSent();
    EventValues v{};
    v.outOfRange = {80.0f, 1.0f, 75.0f, 0x80};
    EventNotificationData d = outOfRange(0, 100);
    d.confirmed = 1;
    // Not bound: -1 and a Who-Is for the recipient.
    EXPECT_EQ(svcSendEventNotification(-1, 7, &d, &v, nullptr), -1);
    // The Who-Is for the unbound device goes out only after the stack runs, so the clock is
    // advanced before collecting.
    stack.advance(5);
    auto sent = harness::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(apduOf(sent[0])), "10 08 09 07 19 07");
    // Bound by its I-Am: sent confirmed with the priority's network priority.
    stack.request(local(Bytes{0x10, 0x00, 0xC4, 0x02, 0x00, 0x00, 0x07, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x07},
                        false),
                  true);
    int id = svcSendEventNotification(-1, 7, &d, &v, nullptr);
    ASSERT_GE(id, 0);
    sent = harness::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    Bytes npdu = npduOf(sent[0]);
    // Event priority 100 falls in the 64 to 127 band, so the NPDU control octet is 0x04 with
    // network priority 2.
    EXPECT_EQ(npdu[1], 0x04 | 2);
    EXPECT_EQ(apduOf(sent[0])[3], kSvcConfirmedEventNotification);
    // Broadcast: unconfirmed, global.
    EXPECT_EQ(svcSendEventNotification(-1, -1, &d, &v, nullptr), 256);
    sent = harness::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    Bytes broadcast = apduOf(sent[0]);
    EXPECT_EQ(hex(Bytes(broadcast.begin(), broadcast.begin() + 2)), "10 03");
    NpduHeader h;
    Bytes npduBroadcast = npduOf(sent[0]);
    ASSERT_TRUE(npduParseHeader(npduBroadcast.data(), static_cast<uint32_t>(npduBroadcast.size()), &h));
    EXPECT_EQ(h.dnet, 0xFFFF);
    // Event type 9 sends nothing.
    d.eventType = kEventExtended;
    EXPECT_EQ(svcSendEventNotification(-1, -1, &d, &v, nullptr), -6);
    BACnetAddress to = clientPeer();
    to.maxApdu = 480;
    // Sending to an address hits the same encoding failure, so nothing at all is queued.
    EXPECT_EQ(svcSendEventNotificationToAddress(-1, &to, &d, &v, nullptr), -6);
    EXPECT_TRUE(harness::takeSent().empty());
    d.eventType = kEventOutOfRange;
    d.confirmed = 0;
    EXPECT_EQ(svcSendEventNotificationToAddress(-1, &to, &d, &v, nullptr), 256);
    EXPECT_EQ(harness::takeSent().size(), 1u);
}

// A recipient on network 5 behind the router at the client's address, with
// an 8-octet address there: the routing header makes its NPDUs 14 octets
// longer than their APDUs.
BACnetAddress routedRecipient(uint16_t maxApdu) {
    BACnetAddress a = clientPeer();
    a.network = 5;
    a.remoteLength = 8;
    for (uint8_t i = 0; i < 8; ++i)
        a.remoteAddress[i] = static_cast<uint8_t>(0xA0 + i);
    a.maxApdu = maxApdu;
    return a;
}

// A COV notification or an event notification to an address; returns the
// sender's result.
struct Notification {
    bool event;
    PresentValueAndFlags values{12.5f, 0};
    EventValues eventValues{};
    EventNotificationData data = sampleEvent(kEventOutOfRange, 0, 100);

    // The event values are set in the body, because the aggregate cannot be written in the member
    // initializer alongside the other defaults.
    explicit Notification(bool isEvent) : event(isEvent) { eventValues.outOfRange = {80.0f, 1.0f, 75.0f, 0x80}; }
    // Dispatches to the address-based event sender or to the COV sender; in both paths the device
    // argument selects the sending device and to is the recipient.
    int send(int32_t device, const BACnetAddress &to, bool confirmed) {
        if (event) {
            data.confirmed = confirmed ? 1 : 0;
            return svcSendEventNotificationToAddress(device, &to, &data, &eventValues, nullptr);
        }
        CovSubscriber s = subscriber(confirmed);
        // A process identifier and a time remaining of several octets: the
        // APDU comes close to the smallest max APDU (50).
        s.processId = 0x12345678;
        s.lifetime = 3600;
        s.subscriber = to;
        s.values = values.values;
        s.valueCount = 2;
        return svcSendCovNotification(device, &s);
    }
};

// The senders hold a notification's APDU against the recipient's max APDU,
// and only that: a routed recipient whose max APDU the APDU fills exactly
// gets it whole, although its NPDU is longer; one octet less refuses it.
TEST(Notifications, TheApduIsHeldAgainstTheRecipientsMaxApdu) {
    harness::Stack stack(device100());
    for (bool event : {false, true}) {
        for (bool confirmed : {false, true}) {
            SCOPED_TRACE(std::string(event ? "event" : "COV") + (confirmed ? ", confirmed" : ", unconfirmed"));
            Notification n(event);
            harness::takeSent();
            const int direct = n.send(-1, clientPeer(), confirmed);
            ASSERT_GE(direct, 0);
            // Releasing the direct send's transaction keeps its timer from resending during the
            // advance below, where exactly one resend is expected.
            tsmFree(direct);
            auto sent = harness::takeSent();
            ASSERT_EQ(sent.size(), 1u);
            // The direct APDU's length becomes the routed recipient's max APDU, so the next send
            // fills it exactly.
            const auto apduLength = static_cast<uint16_t>(apduOf(sent[0]).size());

            const int fits = n.send(-1, routedRecipient(apduLength), confirmed);
            // A confirmed send returns an invoke id from 0 to 255, and an unconfirmed one returns
            // 256.
            EXPECT_EQ(fits >= 0 && fits <= 255, confirmed) << fits;
            EXPECT_EQ(fits == 256, !confirmed) << fits;
            sent = harness::takeSent();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(apduOf(sent[0]).size(), apduLength);
            EXPECT_EQ(npduOf(sent[0]).size(), apduLength + 14u);
            // Sent whole, a confirmed one waits for its answer with its timer running.
            if (confirmed) {
                stack.advance(10000, 250);
                EXPECT_EQ(harness::takeSent().size(), 1u) << "resent";
                tsmFree(fits);
            }

            // With the max APDU one octet smaller than the APDU, both kinds are refused with -21
            // and nothing is sent.
            EXPECT_EQ(n.send(-1, routedRecipient(static_cast<uint16_t>(apduLength - 1)), confirmed), -21);
            EXPECT_TRUE(harness::takeSent().empty());
        }
    }
}

// A confirmed notification that goes out whole to a recipient that never
// answers: three resends, then the timeout, and its invoke id is free again.
TEST(Notifications, AConfirmedOneThatIsNeverAnsweredIsResentThenFreed) {
    harness::Stack stack(device100());
    testapp::resetCounters();
    harness::takeSent();
    Notification n(false);
    // A max APDU of 50 is met by the APDU, but the routing header pushes the NPDU past 50; the
    // send still goes out whole.
    const int id = n.send(-1, routedRecipient(50), true);
    ASSERT_GE(id, 0);
    auto sent = harness::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_LE(apduOf(sent[0]).size(), 50u);
    EXPECT_GT(npduOf(sent[0]).size(), 50u);
    const Bytes first = sent[0].data;
    // Each advance of 10000 triggers one resend with identical bytes; after the third, the next
    // advance ends the request.
    for (int retry = 1; retry <= 3; ++retry) {
        stack.advance(10000, 250);
        sent = harness::takeSent();
        ASSERT_EQ(sent.size(), 1u) << "retry " << retry;
        EXPECT_EQ(sent[0].data, first);
    }
    stack.advance(10000, 250);
    EXPECT_TRUE(harness::takeSent().empty());
    EXPECT_FALSE(tsmIsActive(id));
    // The timeout is reported once, under the same invoke id the send returned.
    EXPECT_EQ(testapp::counters().requestTimeouts, 1u);
    EXPECT_EQ(testapp::counters().lastTimeoutInvokeId, id);
}

// A COV stream to a subscriber that never answers, more notifications than
// there are invoke ids: every one is sent and ends, and a subscriber that
// answers is served all along.
TEST(Notifications, ThreeHundredUnansweredLeaveAnAnsweringSubscriberServed) {
    harness::Stack stack(device100());
    testapp::resetCounters();
    Notification n(false);
    constexpr int kNotifications = 300;
    int answered = 0;
    for (int i = 0; i < kNotifications; ++i) {
        // Each pass advances the clock by 250, and a request lives about four periods of 10000, so
        // roughly 160 are in flight at once; that stays under the 256 invoke ids, which lets all
        // 300 sends succeed.
        ASSERT_GE(n.send(-1, routedRecipient(50), true), 0) << i;
        stack.advance(250, 250);
        // Iterations 0, 25, ... 275 make 12 answered notifications to the direct peer, each
        // acknowledged at once so it never times out.
        if (i % 25 == 0) {
            const int id = n.send(-1, clientPeer(), true);
            ASSERT_GE(id, 0) << i;
            stack.request(local(Bytes{0x20, static_cast<uint8_t>(id), kSvcConfirmedCovNotification}, false));
            EXPECT_FALSE(tsmIsActive(id));
            ++answered;
        }
    }
    // Four more periods let the last unanswered requests run through their resends and time out.
    stack.advance(4 * 10000, 250);
    for (int id = 0; id < kTransactionEntries; ++id)
        EXPECT_FALSE(tsmIsActive(id)) << id;
    EXPECT_EQ(testapp::counters().requestTimeouts, static_cast<uint64_t>(kNotifications));
    EXPECT_EQ(testapp::counters().repliesReceived, static_cast<uint64_t>(answered));
    harness::takeSent();
}

// A confirmed notification in segments to a subscriber that never answers:
// the transfer's own timer resends its first segment, and when the transfer
// gives up, the request ends as a timeout. An answer that comes before the
// last segment ends the transfer with the request.
TEST(Notifications, AConfirmedOneInSegmentsEndsWithItsTransfer) {
    harness::Stack stack(device100());
    BACnetAddress to = routedRecipient(206);
    // Accepting segments, with no limit on their number, lets the 600-character value, which
    // cannot fit a 206-octet max APDU, go out segmented instead of being refused as in the
    // unconfirmed case.
    to.segmentedResponseAccepted = 1;
    to.maxSegments = 0xFFFF;
    CharStringStore<600> text;
    text.str.length = 600;
    std::memset(text.room, 'x', 600);
    Notification n(false);
    n.values.values[0].value.datatype = kDtCharString;
    n.values.values[0].value.value.block = &text.str;

    testapp::resetCounters();
    harness::takeSent();
    int id = n.send(-1, to, true);
    ASSERT_GE(id, 0);
    auto sent = harness::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(apduOf(sent[0])[0], 0x0C) << "the first segment";
    // The transfer holds one segmentation slot from the first segment until it ends.
    EXPECT_EQ(segSlotsInUse(), 1);
    for (int retry = 1; retry <= 3; ++retry) {
        // The transfer's timer, with its own period of 30000, drives these resends of segment 0
        // while the request stays active.
        stack.advance(30000, 250);
        sent = harness::takeSent();
        ASSERT_EQ(sent.size(), 1u) << "retry " << retry;
        EXPECT_EQ(apduOf(sent[0])[3], 0) << "segment 0 again";
        EXPECT_TRUE(tsmIsActive(id));
    }
    stack.advance(30000, 250);
    EXPECT_TRUE(harness::takeSent().empty());
    // When the transfer gives up, it frees its slot and ends the request as one timeout.
    EXPECT_EQ(segSlotsInUse(), 0);
    EXPECT_FALSE(tsmIsActive(id));
    EXPECT_EQ(testapp::counters().requestTimeouts, 1u);

    struct Answer {
        const char *name;
        Bytes apdu;
    };
    const Answer answers[] = {
        {"SimpleACK", {0x20, 0, kSvcConfirmedCovNotification}},
        {"Error", {0x50, 0, kSvcConfirmedCovNotification, 0x91, 0x05, 0x91, 0x1D}},
    };
    for (const Answer &a : answers) {
        SCOPED_TRACE(a.name);
        id = n.send(-1, to, true);
        ASSERT_GE(id, 0);
        ASSERT_EQ(segSlotsInUse(), 1);
        Bytes apdu = a.apdu;
        // The answer must carry the invoke id just allocated, so it is patched into the template.
        apdu[1] = static_cast<uint8_t>(id);
        // The source network 5 and the eight octets A0 to A7 match routedRecipient, so the answer
        // appears to come from the recipient the transfer is sending to.
        Bytes npdu{0x01, 0x08, 0x00, 0x05, 0x08, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
        stack.request(cat(npdu, apdu));
        EXPECT_FALSE(tsmIsActive(id));
        EXPECT_EQ(segSlotsInUse(), 0);
        // After the answer, neither the request nor the transfer is left to resend anything.
        stack.advance(30000, 250);
        EXPECT_TRUE(harness::takeSent().empty());
    }
}

// A virtual device's notification names it as the source (SNET and SADR),
// whether the recipient is given as a device or by its address; the root
// device's carries no source.
TEST(Notifications, AVirtualDevicesNotificationCarriesItsSource) {
    harness::Stack stack(device100());
    // Device 7 looked up, then bound by its I-Am.
    ASSERT_EQ(bindingFind(7), kBindingNotBound);
    // The I-Am from the client binds device 7, which the by-device case below sends to.
    stack.request(local(Bytes{0x10, 0x00, 0xC4, 0x02, 0x00, 0x00, 0x07, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x07},
                        false),
                  true);
    ASSERT_LT(bindingFind(7), kBindingEntries);
    struct Case {
        const char *name;
        int32_t device;
        bool byAddress;
        bool confirmed;
        bool hasSource;
    };
    const Case cases[] = {
        {"load device to an address, unconfirmed", 42, true, false, true},
        {"load device to an address, confirmed", 42, true, true, true},
        {"load device to a device", 42, false, true, true},
        {"root device to an address", -1, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Notification n(true);
        n.data.confirmed = c.confirmed ? 1 : 0;
        BACnetAddress to = clientPeer();
        to.maxApdu = 480;
        harness::takeSent();
        const int r = c.byAddress ? n.send(c.device, to, c.confirmed)
                                  : svcSendEventNotification(c.device, 7, &n.data, &n.eventValues, nullptr);
        EXPECT_EQ(r == 256, !c.confirmed) << r;
        auto sent = harness::takeSent();
        ASSERT_EQ(sent.size(), 1u);
        e2e::Npdu h;
        ASSERT_TRUE(e2e::parseNpdu(npduOf(sent[0]), &h));
        EXPECT_FALSE(h.hasDnet);
        EXPECT_EQ(h.hasSnet, c.hasSource);
        if (c.hasSource) {
            EXPECT_EQ(h.snet, 100);
            // Device 42 appears as a six-octet source address whose last octet is 0x2A, that is
            // 42.
            EXPECT_EQ(hex(h.sadr), "00 00 00 00 00 2A");
        }
    }
}

TEST(EventLog, RecordsWithANotificationAreEncodedByTheEventEncoder) {
    harness::Stack stack(device100());
    EventLogNotification n{};
    n.data = outOfRange(1, 200);
    n.values.outOfRange = {80.0f, 1.0f, 75.0f, 0x80};
    BACnetEventLogRecord record{};
    record.date = {126, 12, 10, 4};
    record.time = {12, 0, 0, 0};
    record.choice = kEventLogDatumNotification;
    record.notification = &n;
    PropertyValue v{};
    v.datatype = kDtEventLogRecord;
    v.count = 1;
    v.value.block = &record;
    PduBuffer b;
    ASSERT_EQ(pduInit(&b), 0);
    // An event-log record holding a notification goes through the property encoder, which is
    // expected to reuse the event encoder for the notification part.
    ASSERT_EQ(propEncodeValue(&b, kObjEventLog, kPropLogBuffer, &v), 0);
    Bytes out(b.writeBase, b.writeBase + b.length);
    pduFree(&b);
    PduBuffer alone;
    ASSERT_EQ(pduInit(&alone), 0);
    ASSERT_EQ(svcEncodeEventNotification(&alone, 0, &n.data, &n.values, nullptr), 0);
    Bytes parameters(alone.writeBase, alone.writeBase + alone.length);
    pduFree(&alone);
    // The expected bytes are the record's date and time, then the event encoder's own output
    // unchanged inside two nested opening and closing pairs.
    Bytes expected = cat(cat(Bytes{0x0E, 0xA4, 126, 12, 10, 4, 0xB4, 12, 0, 0, 0, 0x0F, 0x1E, 0x1E}, parameters),
                         Bytes{0x1F, 0x1F});
    EXPECT_EQ(hex(out), hex(expected));
    // The record is read, not released, by the encoding.
    EXPECT_EQ(record.notification, &n);
}

// Builds a confirmed GetEventInformation request; maxOctet fills the second header octet and
// defaults to 0x05.
Bytes gei(uint8_t invokeId, const Bytes &body, uint8_t maxOctet = 0x05) {
    return local(cat(Bytes{0x00, maxOctet, invokeId, kSvcGetEventInformation}, body));
}

TEST(GetEventInformation, ListsTheObjectsInAlarm) {
    testapp::Config config;
    harness::Stack none(config);
    // Without alarm objects the request still gets a complete answer; the two bodies with a
    // wrongly tagged last-received object get the same short reply as the malformed SubscribeCOV
    // cases above.
    EXPECT_EQ(answer(none, gei(1, {})), "30 01 1D 0E 0F 19 00");
    EXPECT_EQ(answer(none, gei(2, Bytes{0x0C, 0, 0, 0})), "60 02 04");
    EXPECT_EQ(answer(none, gei(3, Bytes{0x1C, 0, 0, 0, 1})), "60 03 04");
}

TEST(GetEventInformation, SummariesAndContinuation) {
    testapp::Config config;
    config.alarmObjects = {2, 5};
    harness::Stack stack(config);
    std::string all = answer(stack, gei(1, {}));
    EXPECT_EQ(all.substr(0, 29), "30 01 1D 0E 0C 00 00 00 02 19");
    EXPECT_NE(all.find("0C 00 00 00 05"), std::string::npos);
    EXPECT_EQ(all.substr(all.size() - 8), "0F 19 00");
    EXPECT_NE(all.find("6E 21 64 21 64 21 C8 6F"), std::string::npos);
    // Passing analogInput(2) as the last object received continues after it: object 2 is left out
    // and object 5 is still listed.
    std::string after = answer(stack, gei(2, ctxObjectId(0, analogInput(2))));
    EXPECT_EQ(after.find("0C 00 00 00 02"), std::string::npos);
    EXPECT_NE(after.find("0C 00 00 00 05"), std::string::npos);
}

}  // namespace
