#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "bacnet/stack/apdu.h"
#include "bacnet/stack/device_control.h"
#include "bacnet/stack/npdu.h"
#include "bacnet/stack/packet.h"
#include "bacnet/stack/stack.h"
#include "test_util.h"

using harness::Bytes;
using harness::Datagram;
using namespace tu;

namespace {

constexpr uint32_t kAi1 = objectIdMake(kObjAnalogInput, 1);

TEST(Router, StartAnnouncesTheVirtualNetworkAndAsksForTheNetworkNumber) {
    harness::Stack stack;
    ASSERT_TRUE(stack.started());
    auto sent = harness::takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(hex(sent[0].data), "81 0B 00 09 01 80 01 00 64");
    EXPECT_EQ(hex(sent[1].data), "81 0B 00 07 01 80 12");
    EXPECT_EQ(sent[0].address, harness::ip(192, 0, 2, 255));
    EXPECT_EQ(sent[0].port, harness::port(47808));
}

TEST(Router, RepliesFromVirtualDevicesCarryTheRightAddressing) {
    harness::Stack stack;
    // A local client: the reply names the virtual device as source only.
    auto r = stack.request(toVirtual(100, 42, rp(1, objectIdMake(kObjDevice, 42), kPropObjectIdentifier)));
    ASSERT_EQ(r.size(), 1u);
    Bytes npdu = npduOf(r[0]);
    ASSERT_GE(npdu.size(), 11u);
    EXPECT_EQ(hex(Bytes(npdu.begin(), npdu.begin() + 11)), "01 08 00 64 06 00 00 00 00 00 2A");
    EXPECT_EQ(r[0].address, harness::ip(192, 0, 2, 20));

    // A client behind router network 5 (SADR 0A): DNET/DADR of the client,
    // SNET/SADR of the virtual device; hop count 254 on a ComplexACK, 255 on
    // a short reply.
    Bytes routed{0x01, 0x2C, 0x00, 0x64, 0x06, 0, 0, 0, 0, 0, 0x2A, 0x00, 0x05, 0x01, 0x0A, 0xFF};
    r = stack.request(cat(routed, rp(2, objectIdMake(kObjDevice, 42), kPropObjectIdentifier)));
    ASSERT_EQ(r.size(), 1u);
    npdu = npduOf(r[0]);
    EXPECT_EQ(hex(Bytes(npdu.begin(), npdu.begin() + 16)), "01 28 00 05 01 0A 00 64 06 00 00 00 00 00 2A FE");
    EXPECT_EQ(npdu[16], 0x30);

    r = stack.request(cat(routed, rp(3, deviceObjectId(42), kUnknownProperty)));
    ASSERT_EQ(r.size(), 1u);
    npdu = npduOf(r[0]);
    EXPECT_EQ(hex(Bytes(npdu.begin(), npdu.begin() + 16)), "01 28 00 05 01 0A 00 64 06 00 00 00 00 00 2A FF");
    EXPECT_EQ(npdu[16], 0x50);
}

TEST(Router, RequestsForUnknownVirtualDevicesOrOtherNetworksAreDropped) {
    harness::Stack stack;
    EXPECT_TRUE(stack.request(toVirtual(100, 77, rp(1, objectIdMake(kObjDevice, 77), kPropObjectIdentifier)))
                    .empty());
    EXPECT_TRUE(stack.request(toVirtual(101, 42, rp(1, objectIdMake(kObjDevice, 42), kPropObjectIdentifier)))
                    .empty());
    EXPECT_EQ(freePackets(), static_cast<uint32_t>(kPoolPackets));
}

TEST(Router, BroadcastsReachOnlyUnconfirmedServices) {
    harness::Stack stack;
    // Global Who-Is: the root device and the three virtual devices answer.
    auto r = stack.request(Bytes{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08}, true);
    EXPECT_EQ(r.size(), 4u);
    // A ReadProperty received as a broadcast is not answered.
    EXPECT_TRUE(stack.request(local(rp(1, kAi1, kPropPresentValue)), true).empty());
    // A confirmed request to a remote broadcast (DNET with DLEN 0) neither.
    Bytes remoteBroadcast{0x01, 0x24, 0x00, 0x64, 0x00, 0xFF};
    EXPECT_TRUE(stack.request(cat(remoteBroadcast, rp(1, kAi1, kPropPresentValue))).empty());
}

struct NetworkCase {
    const char *name;
    Bytes npdu;
    const char *reply;  // expected NPDU of the one reply, or null for none
};

TEST(Router, NetworkMessages) {
    const NetworkCase cases[] = {
        {"who-is-router, no network", {0x01, 0x80, 0x00}, "01 80 01 00 64"},
        {"who-is-router, virtual network", {0x01, 0x80, 0x00, 0x00, 0x64}, "01 80 01 00 64"},
        {"who-is-router, list naming it", {0x01, 0x80, 0x00, 0x00, 0x05, 0x00, 0x64}, "01 80 01 00 64"},
        {"who-is-router, other network", {0x01, 0x80, 0x00, 0x00, 0x05}, nullptr},
        {"who-is-router, odd octet", {0x01, 0x80, 0x00, 0x00}, "01 80 01 00 64"},
        {"unknown type from a local sender", {0x01, 0x80, 0x20}, "01 80 03 03 00 CB"},
        {"unknown type via a router",
         {0x01, 0x88, 0x00, 0x05, 0x01, 0x0A, 0x20},
         "01 A0 00 05 01 0A FF 03 03 00 CB"},
        {"reserved type ignored", {0x01, 0x80, 0x05}, nullptr},
        {"network message for another network", {0x01, 0xA0, 0x00, 0x07, 0x00, 0xFF, 0x00}, nullptr},
        {"network message without its type", {0x01, 0x80}, nullptr},
    };
    harness::Stack stack;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = stack.request(c.npdu, false);
        if (c.reply == nullptr) {
            EXPECT_TRUE(r.empty());
        } else {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(hex(npduOf(r[0])), c.reply);
        }
    }
}

TEST(Router, DuplicateRouteIsLogged) {
    harness::Stack stack;
    testapp::clearLog();
    stack.request(Bytes{0x01, 0x80, 0x01, 0x00, 0x05, 0x00, 0x64});
    EXPECT_TRUE(testapp::logContains("1 Detected a duplicate route to 100, please correct."));
}

TEST(Router, AnswersWhatIsNetworkNumberAfterNineSecondsUnlessCancelled) {
    testapp::Config config;
    config.bipNetwork = 7;
    harness::Stack stack(config);
    stack.advance(10000, 5);  // the start-up announcement runs out first
    harness::takeSent();

    stack.request(Bytes{0x01, 0x80, 0x12});
    stack.advance(8500);
    EXPECT_EQ(harness::sentCount(), 0u);
    stack.advance(1000);
    auto sent = harness::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0].data), "81 0B 00 0A 01 80 13 00 07 00");

    // A Network-Number-Is in between cancels the answer.
    stack.request(Bytes{0x01, 0x80, 0x12});
    stack.advance(3000);
    stack.request(Bytes{0x01, 0x80, 0x13, 0x00, 0x07, 0x00});
    stack.advance(10000);
    EXPECT_EQ(harness::sentCount(), 0u);

    // Asked through a router (SNET) or of all networks (DNET), the question
    // is not about the network this port is on.
    const Bytes notLocal[] = {
        {0x01, 0x88, 0x00, 0x05, 0x01, 0x0A, 0x12},
        {0x01, 0xA0, 0xFF, 0xFF, 0x00, 0xFF, 0x12},
    };
    for (const Bytes &npdu : notLocal) {
        SCOPED_TRACE(hex(npdu));
        stack.request(npdu);
        stack.advance(10000);
        EXPECT_EQ(harness::sentCount(), 0u);
        EXPECT_EQ(routerNetworkNumberCountdown(), 255);
    }
}

TEST(Router, LearnsTheNetworkNumberFromConfiguredAnnouncements) {
    harness::Stack stack;
    testapp::clearLog();
    stack.request(Bytes{0x01, 0x80, 0x13, 0x00, 0x09, 0x00});  // not configured: ignored
    EXPECT_EQ(stackDevice().bipNetwork, 0);
    stack.request(Bytes{0x01, 0x80, 0x13, 0x00, 0x09, 0x01});
    EXPECT_EQ(stackDevice().bipNetwork, 9);
    EXPECT_EQ(stackDevice().bipNetworkLearned, 1);
    EXPECT_TRUE(testapp::logContains("6 Configuring B/IP network to 9"));
    stack.request(Bytes{0x01, 0x80, 0x13, 0x00, 0x0B, 0x01});
    EXPECT_EQ(stackDevice().bipNetwork, 9);
    EXPECT_TRUE(testapp::logContains("1 B/IP network is configured as 9, ignoring new # 11"));
    stack.request(Bytes{0x01, 0x80, 0x13, 0x00, 0x64, 0x01});
    EXPECT_TRUE(testapp::logContains("1 Detected a duplicate of VNET 100, please correct."));
}

TEST(Router, NetworkNumberIsFromBeyondARouterIsIgnored) {
    harness::Stack stack;
    // Carried with an SNET, the network field sits 6 octets later than in a
    // local message; reading it at the local offsets would take the SNET
    // octets for the number.
    stack.request(Bytes{0x01, 0x88, 0x00, 0x05, 0x01, 0x0A, 0x13, 0x00, 0x09, 0x01});
    stack.request(Bytes{0x01, 0xA0, 0xFF, 0xFF, 0x00, 0xFF, 0x13, 0x00, 0x09, 0x01});
    EXPECT_EQ(stackDevice().bipNetwork, 0);
    EXPECT_EQ(stackDevice().bipNetworkLearned, 0);
    // Too short to hold network and flag.
    stack.request(Bytes{0x01, 0x80, 0x13, 0x00, 0x09});
    EXPECT_EQ(stackDevice().bipNetwork, 0);
}

TEST(Npdu, ShortOrLyingHeadersAreDroppedWithoutReadingPastTheEnd) {
    // DLEN 255 with all its octets present: only the limit of 8 keeps the
    // address from being copied over the packet's own fields.
    Bytes dlen255{0x01, 0x24, 0x00, 0x64, 0xFF};
    dlen255.insert(dlen255.end(), 255, 0xFF);
    dlen255.insert(dlen255.end(), {0xFF, 0x10, 0x08});
    const std::pair<const char *, Bytes> cases[] = {
        {"one octet", {0x01}},
        {"version 2", {0x02, 0x04, 0x00, 0x05, 0x01, 0x0C}},
        {"DNET announced, nothing follows", {0x01, 0x24}},
        {"DNET without DLEN", {0x01, 0x24, 0x00, 0x64}},
        {"DLEN above 8", {0x01, 0x24, 0x00, 0x64, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x10, 0x08}},
        {"DLEN 255 with its octets, hop count and APDU", dlen255},
        {"DADR longer than the message", {0x01, 0x24, 0x00, 0x64, 0x06, 0x00, 0x00}},
        {"hop count missing", {0x01, 0x24, 0x00, 0x64, 0x06, 0, 0, 0, 0, 0, 0x2A}},
        {"DNET 0", {0x01, 0x24, 0x00, 0x00, 0x00, 0xFF, 0x10, 0x08}},
        {"SNET without SLEN", {0x01, 0x0C, 0x00, 0x05}},
        {"SLEN above 8", {0x01, 0x0C, 0x00, 0x05, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10, 0x08}},
        {"SLEN 0", {0x01, 0x08, 0x00, 0x05, 0x00, 0x10, 0x08}},
        {"SADR longer than the message", {0x01, 0x08, 0x00, 0x05, 0x04, 0x0A}},
        {"no APDU after the header", {0x01, 0x04}},
    };
    harness::Stack stack;
    for (const auto &[name, npdu] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(stack.request(npdu).empty());
        EXPECT_EQ(freePackets(), static_cast<uint32_t>(kPoolPackets));
    }
}

TEST(Npdu, ReceiveRejectsInvalidInputBeforeQueueing) {
    harness::Stack stack;
    uint8_t mac[6] = {192, 0, 2, 20, 0xBA, 0xC0};
    Bytes big(1498, 0);
    big[0] = 1;
    npduReceive(kPortBip, 6, mac, nullptr, static_cast<uint32_t>(big.size()), big.data(), false);
    Bytes ok = local(rp(1, kAi1, kPropPresentValue));
    npduReceive(kPortBip, 9, mac, nullptr, static_cast<uint32_t>(ok.size()), ok.data(), false);
    npduReceive(kPortMstp, 1, mac, nullptr, static_cast<uint32_t>(ok.size()), ok.data(), false);
    for (const auto &q : npduQueues)
        EXPECT_EQ(q.count, 0);
    npduReceive(kPortBip, 6, mac, nullptr, static_cast<uint32_t>(ok.size()), ok.data(), false);
    EXPECT_EQ(npduQueues[0].count, 1);
}

TEST(Npdu, PriorityStepPassesAVirtualDeviceRequestAlone) {
    harness::Stack stack;
    harness::takeSent();
    uint8_t mac[6] = {192, 0, 2, 20, 0xBA, 0xC0};
    auto put = [&](const Bytes &npdu) {
        npduReceive(kPortBip, 6, mac, nullptr, static_cast<uint32_t>(npdu.size()), npdu.data(), false);
    };
    auto withPriority = [](Bytes npdu, uint8_t priority) {
        npdu[1] |= priority;
        return npdu;
    };
    put(withPriority(toVirtual(100, 42, rp(1, objectIdMake(kObjDevice, 42), kPropObjectIdentifier)), 3));
    put(withPriority(local(rp(2, kAi1, kPropPresentValue)), 2));
    put(withPriority(local(rp(3, kAi1, kPropPresentValue)), 1));
    put(withPriority(local(rp(4, kAi1, kPropPresentValue)), 0));
    npduProcess();
    EXPECT_EQ(apduQueue.count, 1);
    EXPECT_EQ(npduQueues[2].count, 1);
    EXPECT_EQ(npduQueues[1].count, 1);

    // A global Who-Is at priority 3 is passed on and the step goes on.
    poolInit();
    for (auto &q : npduQueues)
        queueClear(&q);
    queueClear(&apduQueue);
    put(Bytes{0x01, 0x23, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08});
    put(withPriority(local(rp(2, kAi1, kPropPresentValue)), 2));
    npduProcess();
    EXPECT_EQ(apduQueue.count, 2);
}

TEST(Npdu, HeaderWritersHonourTheHopCountRule) {
    harness::Stack stack;
    BACnetAddress a{};
    a.port = kPortBip;
    a.network = 5;
    a.remoteLength = 1;
    a.remoteAddress[0] = 0x0A;
    a.destinationNetwork = 100;
    a.virtualLength = 6;
    a.virtualAddress[5] = 0x2A;
    uint8_t out[32];
    uint8_t *end = npduEncodeHeader(out, &a, true);
    EXPECT_EQ(hex(Bytes(out, end)), "01 2C 00 05 01 0A 00 64 06 00 00 00 00 00 2A FF");
    PduBuffer b;
    ASSERT_EQ(pduInit(&b), 0);
    ASSERT_EQ(pduWriteNpduHeader(&b, &a, false), 0);
    EXPECT_EQ(hex(Bytes(b.writeBase, b.writeBase + b.length)),
              "01 28 00 05 01 0A 00 64 06 00 00 00 00 00 2A FE");
    EXPECT_EQ(b.cursor, b.writeBase + b.length);
    pduFree(&b);
}

}  // namespace

namespace {

std::vector<uint32_t> iAmInstances(const std::vector<Datagram> &sent) {
    std::vector<uint32_t> out;
    for (const auto &d : sent) {
        Bytes apdu = apduOf(d);
        if (apdu.size() >= 7 && apdu[0] == apduFirstOctet(kPduUnconfirmedRequest) && apdu[1] == kSvcIAm &&
            apdu[2] == 0xC4) {
            out.push_back(objectIdInstance(uint32_t{apdu[4]} << 16 | uint32_t{apdu[5]} << 8 | apdu[6]));
        }
    }
    return out;
}

TEST(WhoIs, AnsweredByTheDevicesTheRequestReaches) {
    testapp::Config config;
    config.rootInstance = 5;
    harness::Stack stack(config);
    const Bytes global{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF};
    const Bytes toVnet{0x01, 0x20, 0x00, 0x64, 0x00, 0xFF};
    const Bytes toVdev43{0x01, 0x20, 0x00, 0x64, 0x06, 0, 0, 0, 0, 0, 0x2B, 0xFF};
    const Bytes localNpdu{0x01, 0x00};
    struct Case {
        const char *name;
        Bytes npdu;
        std::vector<uint32_t> answered;
    };
    const Case cases[] = {
        {"global", cat(global, {0x10, 0x08}), {5, 42, 43, 44}},
        {"local", cat(localNpdu, {0x10, 0x08}), {5}},
        {"virtual network", cat(toVnet, {0x10, 0x08}), {42, 43, 44}},
        {"one virtual device", cat(toVdev43, {0x10, 0x08}), {43}},
        {"global 5..5", cat(global, {0x10, 0x08, 0x09, 0x05, 0x19, 0x05}), {5}},
        {"global 43..100", cat(global, {0x10, 0x08, 0x09, 0x2B, 0x19, 0x64}), {43, 44}},
        {"low limit only", cat(global, {0x10, 0x08, 0x09, 0x05}), {}},
        {"limits with wrong tags", cat(global, {0x10, 0x08, 0x19, 0x05, 0x09, 0x05}), {}},
        {"limit longer than the request", cat(global, {0x10, 0x08, 0x09, 0x05, 0x1A, 0x05}), {}},
        // Limits are unsigned values, not instances: beyond 4194303 too.
        {"global 0..4194304", cat(global, {0x10, 0x08, 0x09, 0x00, 0x1B, 0x40, 0x00, 0x00}), {5, 42, 43, 44}},
        {"global 0..4294967295",
         cat(global, {0x10, 0x08, 0x09, 0x00, 0x1C, 0xFF, 0xFF, 0xFF, 0xFF}),
         {5, 42, 43, 44}},
        {"local 5..4294967295", cat(localNpdu, {0x10, 0x08, 0x09, 0x05, 0x1C, 0xFF, 0xFF, 0xFF, 0xFF}), {5}},
        {"global 4194304..4294967295",
         cat(global, {0x10, 0x08, 0x0B, 0x40, 0x00, 0x00, 0x1C, 0xFF, 0xFF, 0xFF, 0xFF}),
         {}},
        {"global 6..41", cat(global, {0x10, 0x08, 0x09, 0x06, 0x19, 0x29}), {}},
        {"limits out of order", cat(global, {0x10, 0x08, 0x09, 0x64, 0x19, 0x05}), {}},
        {"limit of five octets", cat(global, {0x10, 0x08, 0x09, 0x00, 0x1D, 0x05, 0x01, 0, 0, 0, 0}), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(iAmInstances(stack.request(c.npdu, true)), c.answered);
        // Each case on its own: no device answered within the interval.
        stack.advance(kIAmIntervalMs);
    }
}

const Bytes kGlobal{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF};

Bytes whoIs(const Bytes &npdu, int64_t low = -1, int64_t high = -1) {
    Bytes apdu{0x10, 0x08};
    if (low >= 0)
        apdu = cat(apdu, ctxUnsigned(0, static_cast<uint32_t>(low)));
    if (high >= 0)
        apdu = cat(apdu, ctxUnsigned(1, static_cast<uint32_t>(high)));
    return cat(npdu, apdu);
}

// Who-Is that do not name a device are paced per device: one I-Am at once
// when its last is an interval old, else one at the end of that interval.
// A later client, whatever it asks and however soon after another, hears
// every device its request reaches within the interval; a request naming one
// device is answered at once.
TEST(WhoIs, ALaterClientHearsEveryDeviceItAsksFor) {
    testapp::Config config;
    config.rootInstance = 5;
    harness::Stack stack(config);
    const Bytes toVnet{0x01, 0x20, 0x00, 0x64, 0x00, 0xFF};
    const Bytes toVdev43{0x01, 0x20, 0x00, 0x64, 0x06, 0, 0, 0, 0, 0, 0x2B, 0xFF};
    using V = std::vector<uint32_t>;
    struct Case {
        const char *name;
        Bytes first;   // client A's, answered at once
        Bytes second;  // client B's
        bool unicast;  // B's as a unicast datagram
        V atOnce;      // B's answers at once: the devices A did not reach
        V deferred;    // and at the end of the interval since A's
    };
    const Case cases[] = {
        {"global", whoIs(kGlobal), whoIs(kGlobal), false, {}, {5, 42, 43, 44}},
        {"a range", whoIs(kGlobal), whoIs(kGlobal, 42, 43), false, {}, {42, 43}},
        {"unicast without limits", whoIs(kGlobal), whoIs(Bytes{0x01, 0x00}), true, {}, {5}},
        {"the virtual network", whoIs(kGlobal), whoIs(toVnet), false, {}, {42, 43, 44}},
        {"overlapping ranges", whoIs(kGlobal, 5, 43), whoIs(kGlobal, 43, 44), false, {44}, {43}},
        {"one device named", whoIs(kGlobal), whoIs(kGlobal, 43, 43), false, {43}, {}},
        {"one device addressed", whoIs(kGlobal), whoIs(toVdev43), true, {43}, {}},
    };
    const uint32_t a = harness::ip(192, 0, 2, 20);
    const uint32_t b = harness::ip(192, 0, 2, 21);
    for (const Case &c : cases) {
        for (uint32_t gap : {5u, 50u, 400u, 500u, 900u, 995u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(gap) + " ms apart");
            ASSERT_FALSE(iAmInstances(stack.datagram(harness::bvll(kBvlcOriginalBroadcastNpdu, c.first), a,
                                                     harness::port(47808), true))
                             .empty());
            stack.advance(gap);
            const uint8_t function = c.unicast ? kBvlcOriginalUnicastNpdu : kBvlcOriginalBroadcastNpdu;
            EXPECT_EQ(iAmInstances(stack.datagram(harness::bvll(function, c.second), b, harness::port(47808),
                                                  !c.unicast)),
                      c.atOnce);
            stack.advance(kIAmIntervalMs - gap - 5);
            EXPECT_EQ(iAmInstances(harness::takeSent()), V{}) << "before the interval is over";
            stack.advance(5);
            EXPECT_EQ(iAmInstances(harness::takeSent()), c.deferred);
            // Answered once: nothing more follows, and the record goes.
            stack.advance(2 * kIAmIntervalMs);
            EXPECT_EQ(iAmInstances(harness::takeSent()), V{});
            EXPECT_EQ(svcWhoIsEntries(), 0u);
        }
    }
}

// What a deferred answer trusts at the end of its interval: the device still
// communicates (one disabled meanwhile stays silent, one enabled again
// answers), the clock moved (a cycle that blocked for seconds sends it once,
// not once per second missed), and it is still due (an I-Am the device sent
// at once in between does not make it send twice within the interval).
TEST(WhoIs, ADeferredAnswerIsSentOnceByADeviceThatStillCommunicates) {
    testapp::Config config;
    config.rootInstance = 5;
    harness::Stack stack(config);
    using V = std::vector<uint32_t>;
    auto ask = [&](const Bytes &npdu) { return iAmInstances(stack.request(npdu, true)); };

    ASSERT_EQ(ask(whoIs(kGlobal)), (V{5, 42, 43, 44}));
    stack.advance(100);
    EXPECT_EQ(ask(whoIs(kGlobal)), V{});
    dccApply(43, kDccDisable, 0);
    dccApply(-1, kDccDisable, 0);
    stack.advance(500);
    dccApply(-1, kDccEnable, 0);
    stack.advance(400);
    EXPECT_EQ(iAmInstances(harness::takeSent()), (V{5, 42, 44}));
    dccApply(43, kDccEnable, 0);
    stack.advance(3 * kIAmIntervalMs);
    EXPECT_EQ(iAmInstances(harness::takeSent()), V{});

    // A cycle that blocked for 3.5 s.
    ASSERT_EQ(ask(whoIs(kGlobal)), (V{5, 42, 43, 44}));
    stack.advance(100);
    EXPECT_EQ(ask(whoIs(kGlobal)), V{});
    stackTick(0);
    EXPECT_EQ(iAmInstances(harness::takeSent()), V{});
    stackTick(3500);
    stackProcess();
    EXPECT_EQ(iAmInstances(harness::takeSent()), (V{5, 42, 43, 44}));
    // The interval counts from that answer.
    EXPECT_EQ(ask(whoIs(kGlobal)), V{});
    stack.advance(kIAmIntervalMs - 5);
    EXPECT_EQ(iAmInstances(harness::takeSent()), V{});
    stack.advance(5);
    EXPECT_EQ(iAmInstances(harness::takeSent()), (V{5, 42, 43, 44}));
    stack.advance(kIAmIntervalMs);
    EXPECT_EQ(svcWhoIsEntries(), 0u);
}

// A storm of 2,000 Who-Is a second from many clients, of every kind that
// does not name a device: each device sends one I-Am a second, no more.
TEST(WhoIs, UnderAStormEachDeviceSendsOneIAmASecond) {
    testapp::Config config;
    config.rootInstance = 5;
    harness::Stack stack(config);
    const Bytes requests[] = {whoIs(kGlobal), whoIs(kGlobal, 0, 4194303), whoIs(Bytes{0x01, 0x00}),
                              whoIs(Bytes{0x01, 0x20, 0x00, 0x64, 0x00, 0xFF}), whoIs(kGlobal, 43, 44)};
    std::map<uint32_t, std::vector<uint32_t>> sentAt;  // device -> ms
    constexpr uint32_t kSeconds = 5;
    uint32_t now = 0;
    for (; now < kSeconds * 1000; now += 5) {
        for (uint32_t i = 0; i < 10; ++i) {
            const uint32_t n = now + i;
            const Bytes &r = requests[n % 5];
            for (uint32_t d : iAmInstances(stack.datagram(harness::bvll(kBvlcOriginalBroadcastNpdu, r),
                                                          harness::ip(192, 0, 2, static_cast<uint8_t>(20 + n % 50)),
                                                          harness::port(47808), true)))
                sentAt[d].push_back(now);
        }
        stack.advance(5);
        for (uint32_t d : iAmInstances(harness::takeSent()))
            sentAt[d].push_back(now + 5);
    }
    ASSERT_EQ(sentAt.size(), 4u);
    for (const auto &[device, times] : sentAt) {
        SCOPED_TRACE(device);
        EXPECT_EQ(times.size(), kSeconds + 1);
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_EQ(times[i] - times[i - 1], kIAmIntervalMs);
    }
}

// Random Who-Is of every kind from four clients, random clock steps (a
// blocked cycle among them) and devices disabled and enabled again. Checked
// over the whole run, per device:
// - every request that reaches it without naming it is followed, within the
//   interval (or at the first tick after it), by an I-Am, while it
//   communicates throughout;
// - its I-Ams for such requests are at least the interval apart, and each
//   follows a request that came after the one before;
// - a request that names it is answered at once; a disabled device sends
//   nothing; once quiet, the pacing holds no record.
// Seed: WHOIS_SEED.
TEST(WhoIs, PacingHoldsForRandomRequests) {
    uint32_t seed = std::random_device{}();
    if (const char *given = std::getenv("WHOIS_SEED"))
        seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    std::printf("seed %u (WHOIS_SEED=%u repeats it)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto draw = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    testapp::Config config;
    config.rootInstance = 5;
    harness::Stack stack(config);
    const uint32_t devices[] = {5, 42, 43, 44};
    auto dccId = [](uint32_t d) { return d == 5 ? -1 : static_cast<int32_t>(d); };

    struct Event {
        uint64_t order;
        int64_t at;
    };
    struct Request : Event {
        uint32_t device;
        bool named;
    };
    std::vector<Request> requests;
    std::map<uint32_t, std::vector<Event>> paced;             // device -> its paced I-Ams
    std::map<uint32_t, std::vector<int64_t>> disabledAround;  // device -> times seen disabled
    std::set<int64_t> ticks;
    uint64_t order = 0;
    int64_t now = 0;
    std::set<uint32_t> disabled;
    // The I-Ams sent; one of the device named by the request is its answer.
    auto record = [&](const std::vector<Datagram> &sent, int64_t named) {
        for (uint32_t d : iAmInstances(sent)) {
            ++order;
            if (disabled.count(d) != 0)
                ADD_FAILURE() << "device " << d << " sent an I-Am while disabled, at " << now << " ms";
            if (named == d) {
                named = -1;
                continue;
            }
            paced[d].push_back(Event{order, now});
        }
    };
    auto tick = [&](uint32_t ms) {
        stackTick(ms);
        stackProcess();
        now += ms;
        ticks.insert(now);
        record(harness::takeSent(), -1);
    };
    const Bytes toVnet{0x01, 0x20, 0x00, 0x64, 0x00, 0xFF};
    for (int step = 0; step < 600; ++step) {
        const int what = draw(0, 19);
        if (what < 4) {
            const uint32_t ms = what == 0 && draw(0, 9) == 0 ? static_cast<uint32_t>(draw(1, 40) * 100)
                                                             : static_cast<uint32_t>(draw(1, 300) * 5);
            if (ms > 1500) {
                tick(ms);  // a cycle that blocked
            } else {
                for (uint32_t t = 0; t < ms; t += 5)
                    tick(5);
            }
            continue;
        }
        if (what == 4) {
            const uint32_t d = devices[draw(0, 3)];
            const bool disable = disabled.count(d) == 0;
            dccApply(dccId(d), disable ? kDccDisable : kDccEnable, 0);
            disabledAround[d].push_back(now);
            if (disable)
                disabled.insert(d);
            else
                disabled.erase(d);
            continue;
        }
        const uint32_t pick = devices[draw(0, 3)];
        Bytes npdu;
        std::set<uint32_t> reached;
        bool named = false;
        switch (draw(0, 6)) {
            case 0:
                npdu = whoIs(kGlobal);
                reached = {5, 42, 43, 44};
                break;
            case 1:
                npdu = whoIs(Bytes{0x01, 0x00});
                reached = {5};
                break;
            case 2:
                npdu = whoIs(toVnet);
                reached = {42, 43, 44};
                break;
            case 3:
                npdu = whoIs(kGlobal, 40, 44);
                reached = {42, 43, 44};
                break;
            case 4:
                npdu = whoIs(kGlobal, 5, 43);
                reached = {5, 42, 43};
                break;
            case 5:
                npdu = whoIs(kGlobal, pick, pick);
                reached = {pick};
                named = true;
                break;
            default:
                if (pick == 5) {
                    npdu = whoIs(kGlobal, 5, 5);
                } else {
                    npdu = whoIs(Bytes{0x01, 0x20, 0x00, 0x64, 0x06, 0, 0, 0, 0, 0, static_cast<uint8_t>(pick),
                                       0xFF});
                }
                reached = {pick};
                named = true;
                break;
        }
        const bool unicast = draw(0, 3) == 0;
        const uint32_t client = harness::ip(192, 0, 2, static_cast<uint8_t>(20 + draw(0, 3)));
        for (uint32_t d : reached) {
            if (disabled.count(d) == 0)
                requests.push_back(Request{{++order, now}, d, named});
        }
        const auto sent = stack.datagram(
            harness::bvll(unicast ? kBvlcOriginalUnicastNpdu : kBvlcOriginalBroadcastNpdu, npdu), client,
            harness::port(47808), !unicast);
        if (named && disabled.count(pick) == 0) {
            std::vector<uint32_t> got = iAmInstances(sent);
            EXPECT_EQ(std::count(got.begin(), got.end(), pick), 1)
                << "named " << pick << " at " << now << " ms, step " << step;
            record(sent, pick);
        } else {
            record(sent, -1);
        }
    }
    // A due answer goes out an interval after the last I-Am, and its record
    // an interval after that.
    for (uint32_t t = 0; t < 2 * kIAmIntervalMs; t += 5)
        tick(5);
    EXPECT_EQ(svcWhoIsEntries(), 0u);
    // A device's communication state outlives the stack.
    for (uint32_t d : devices)
        dccApply(dccId(d), kDccEnable, 0);

    auto disabledBetween = [&](uint32_t d, int64_t from, int64_t to) {
        // Disabled at some time in [from, to]: it was disabled at from, or
        // its state changed in between.
        bool off = false;
        for (int64_t t : disabledAround[d]) {
            if (t <= from)
                off = !off;
            else if (t <= to)
                return true;
        }
        return off;
    };
    for (const Request &r : requests) {
        if (r.named)
            continue;
        const int64_t due = *ticks.lower_bound(r.at + kIAmIntervalMs);
        if (disabledBetween(r.device, r.at, due))
            continue;
        const auto &sent = paced[r.device];
        const bool answered = std::any_of(sent.begin(), sent.end(), [&](const Event &e) {
            return e.order > r.order && e.at <= due;
        });
        EXPECT_TRUE(answered) << "device " << r.device << ", asked at " << r.at << " ms, not answered by " << due
                              << " ms";
    }
    for (const auto &entry : paced) {
        // Named, not a structured binding: the lambda below refers to them.
        const auto &device = entry.first;
        const auto &sent = entry.second;
        for (size_t i = 0; i < sent.size(); ++i) {
            if (i > 0) {
                EXPECT_GE(sent[i].at - sent[i - 1].at, kIAmIntervalMs)
                    << "device " << device << ", I-Ams at " << sent[i - 1].at << " and " << sent[i].at << " ms";
            }
            const uint64_t after = i > 0 ? sent[i - 1].order : 0;
            const bool asked = std::any_of(requests.begin(), requests.end(), [&](const Request &r) {
                return r.device == device && !r.named && r.order > after && r.order < sent[i].order;
            });
            EXPECT_TRUE(asked) << "device " << device << " sent an I-Am at " << sent[i].at
                               << " ms that no request asked for";
        }
    }
}

TEST(WhoIs, IAmOfAVirtualDeviceNamesItsNetworkAndAddress) {
    harness::Stack stack;
    auto sent =
        stack.request(Bytes{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08, 0x09, 0x2A, 0x19, 0x2A}, true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0].data),
              "81 0B 00 22 01 28 FF FF 00 00 64 06 00 00 00 00 00 2A FE "
              "10 00 C4 02 00 00 2A 22 05 C4 91 01 22 02 2B");
    EXPECT_EQ(sent[0].address, harness::ip(192, 0, 2, 255));
}

}  // namespace
