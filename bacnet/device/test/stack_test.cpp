// The device application behind the real stack, in virtual time over the
// fake datalink: discovery of the root and the loads, object-list, and a
// whole object of a virtual device.
#include <gtest/gtest.h>

#include <algorithm>

#include "bacnet/enums.h"
#include "bacnet/stack/bip.h"
#include "device_fixture.h"
#include "e2e_wire.h"
#include "fake_link.h"

namespace {

using devtest::DeviceTest;
using devtest::LoadLayout;
using devtest::MeterLayout;
using e2e::Bytes;
using e2e::cat;

// Runs the device application through the real stack over harness::FakeLink, sending NPDUs built
// by the e2e helpers and comparing the reply octets. ThroughStack builds a root named Main Meter
// with one input and two loads behind network kStackVnet, 1001 with three CTs and 1003 with none,
// before the link is created, and drops the link before the fixture's own teardown. ask expects
// exactly one reply per request and returns its APDU. The tests cover Who-Is answers from the root
// and each load, reads routed to a load's virtual device, object-list by index and whole, and
// ReadPropertyMultiple of all properties.
constexpr uint16_t kStackVnet = 100;

// A Who-Is to every network (DNET 0xFFFF), which the loads behind the
// router answer too.
Bytes whoIs() {
    return Bytes{0x01, e2e::kHasDestination, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
}

class ThroughStack : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        communicationConfig.type = 1;
        communicationConfig.setUdpPort(47808);
        MeterLayout layout;
        layout.baseName = "Main Meter";
        layout.network = kStackVnet;
        layout.loads = {LoadLayout{1, 1001, "Pump House", 0, {{6}, {7}, {8}}}, LoadLayout{3, 1003, "Chiller", 0, {}}};
        layout.inputs = {devtest::InputLayout{0, 0}};
        devtest::buildSets(layout);
        // The link is created only after the communication settings and the sets exist.
        link = std::make_unique<harness::FakeLink>();
        ASSERT_TRUE(link->started());
    }
    void TearDown() override {
        // The link goes before DeviceTest::TearDown runs.
        link.reset();
        DeviceTest::TearDown();
    }
    // The APDU of the one reply to a request.
    Bytes ask(const Bytes &npdu) {
        // Fails the test unless exactly one frame was sent; with none it returns empty Bytes, with
        // more it uses the first.
        auto sent = link->request(npdu);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Bytes{} : e2e::apduOf(sent[0].data);
    }
    std::unique_ptr<harness::FakeLink> link;
};

// The device instance an I-Am announces (its first tag, an object identifier).
uint32_t iAmInstance(const Bytes &apdu) {
    // 0xFFFFFFFF marks a reply too short or with other leading octets; it can never equal a real
    // instance, which the mask limits to 22 bits.
    if (apdu.size() < 7 || apdu[0] != 0x10 || apdu[1] != 0x00 || apdu[2] != 0xC4) {
        return 0xFFFFFFFF;
    }
    // Builds the 32-bit identifier big-endian and keeps its low 22 bits: 02 00 03 E9 gives 0x3E9 =
    // 1001.
    return (uint32_t{apdu[3]} << 24 | uint32_t{apdu[4]} << 16 | uint32_t{apdu[5]} << 8 | apdu[6]) & 0x3FFFFF;
}

TEST_F(ThroughStack, WhoIsIsAnsweredByTheRootAndEveryLoad) {
    auto sent = link->request(whoIs(), true);
    struct Seen {
        uint32_t instance;
        bool routed;
        uint16_t snet;
        Bytes sadr;
    };
    std::vector<Seen> seen;
    for (const auto &d : sent) {
        Bytes npdu = e2e::npduOf(d.data);
        e2e::Npdu h;
        ASSERT_TRUE(e2e::parseNpdu(npdu, &h));
        // Network layer messages sent alongside the I-Ams are skipped.
        if (h.networkMessage) {
            continue;
        }
        Bytes apdu(npdu.begin() + static_cast<std::ptrdiff_t>(h.headerLength), npdu.end());
        seen.push_back({iAmInstance(apdu), h.hasSnet, h.snet, h.sadr});
    }
    // Sorting by instance makes the checks independent of the order in which the link reports the
    // replies.
    std::sort(seen.begin(), seen.end(), [](const Seen &a, const Seen &b) { return a.instance < b.instance; });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].instance, 1000u);
    // The root answers directly; the loads answer with a source network and address.
    EXPECT_FALSE(seen[0].routed);
    EXPECT_EQ(seen[1].instance, 1001u);
    EXPECT_TRUE(seen[1].routed);
    EXPECT_EQ(seen[1].snet, kStackVnet);
    // The source address ends in the load's instance: 0x03E9 = 1001, and 0x03EB = 1003 for the
    // chiller.
    EXPECT_EQ(seen[1].sadr, (Bytes{0, 0, 0, 0, 0x03, 0xE9}));
    EXPECT_EQ(seen[2].instance, 1003u);
    EXPECT_EQ(seen[2].sadr, (Bytes{0, 0, 0, 0, 0x03, 0xEB}));
}

// Each load's I-Am fills a virtual record; the root keeps its own name.
TEST_F(ThroughStack, TheRootKeepsItsNameAfterTheLoadsAnswered) {
    link->request(whoIs(), true);
    const Bytes answer = ask(e2e::local(e2e::rp(1, e2e::deviceObjectId(1000), kPropObjectName)));
    const std::string text = "Main Meter";
    // The length octet counts the text plus the leading 0x00 octet.
    const Bytes value = cat(Bytes{0x75, static_cast<uint8_t>(text.size() + 1), 0x00}, Bytes(text.begin(), text.end()));
    EXPECT_EQ(e2e::hex(answer), e2e::hex(cat(Bytes{0x30, 0x01, 0x0C}, cat(e2e::ctxObjectId(0, e2e::deviceObjectId(1000)),
                                                                             cat(Bytes{0x19, 0x4D, 0x3E}, cat(value, Bytes{0x3F}))))));
    const Bytes load = ask(e2e::toVirtual(kStackVnet, 1001, e2e::rp(2, e2e::deviceObjectId(1001), kPropObjectName)));
    // Only checks that the load's name, Pump House, appears in its reply.
    EXPECT_NE(e2e::hex(load).find(e2e::hex(Bytes{'P', 'u', 'm', 'p'})), std::string::npos) << e2e::hex(load);
}

// utc-offset counts west of Greenwich positive: TQR's UTC+1 reads -60 on
// the root and on a load, UTC-5 reads 300.
TEST_F(ThroughStack, UtcOffsetIsMinusTqrsZone) {
    const struct {
        int zone;
        const char *value;
    } cases[] = {{60, "31 C4"}, {-300, "32 01 2C"}, {0, "31 00"}};
    uint8_t invoke = 1;
    for (const auto &c : cases) {
        TqrTime t;
        t.tqrLocalTime.tm_year = 126;
        t.tqrLocalTime.tm_mon = 11;
        t.tqrLocalTime.tm_mday = 12;
        t.tqrTimezoneMinutes = c.zone;
        // Marks the time as received so the stored zone is used.
        t.received = true;
        tqrStoreTime(t);
        const Bytes root = ask(e2e::local(e2e::rp(invoke++, e2e::deviceObjectId(1000), kPropUtcOffset)));
        const Bytes load = ask(e2e::toVirtual(kStackVnet, 1001, e2e::rp(invoke++, e2e::deviceObjectId(1001), kPropUtcOffset)));
        for (const Bytes &answer : {root, load}) {
            const std::string hex = e2e::hex(answer);
            // The same encoded offset must appear in both the root's and the load's reply.
            EXPECT_NE(hex.find("19 77 3E " + std::string(c.value) + " 3F"), std::string::npos) << c.zone << ": " << hex;
        }
    }
}

TEST_F(ThroughStack, ObjectListWholeAndByIndex) {
    const uint32_t device = e2e::deviceObjectId(1001);
    // Element 0: the length, the Device object and the 116 objects.
    Bytes count = ask(e2e::toVirtual(kStackVnet, 1001, e2e::rp(1, device, kPropObjectList, 0)));
    // 0x75 = 117: the Device object plus the load's 116 objects.
    EXPECT_EQ(e2e::hex(Bytes(count.end() - 4, count.end())), "3E 21 75 3F");
    Bytes first = ask(e2e::toVirtual(kStackVnet, 1001, e2e::rp(2, device, kPropObjectList, 1)));
    // Element 1 is the load's Device object identifier, whose last two octets are 0x03E9 = 1001.
    EXPECT_EQ(e2e::hex(Bytes(first.end() - 7, first.end())), e2e::hex(cat(Bytes{0x3E, 0xC4}, Bytes{0x02, 0x00, 0x03, 0xE9, 0x3F})));
    Bytes last = ask(e2e::toVirtual(kStackVnet, 1001, e2e::rp(3, device, kPropObjectList, 117)));
    // The highest identifier: large-analog-value 13.
    EXPECT_EQ(e2e::hex(Bytes(last.end() - 6, last.end())), "C4 0B 80 00 0D 3F");
    // Index 118 is one past the end, and the reply is this fixed octet string instead of a value.
    Bytes past = ask(e2e::toVirtual(kStackVnet, 1001, e2e::rp(4, device, kPropObjectList, 118)));
    EXPECT_EQ(e2e::hex(past), "50 04 0C 91 02 91 2A");
    // Whole: 117 object identifiers, each 5 octets.
    Bytes whole = ask(e2e::toVirtual(kStackVnet, 1001, e2e::rp(5, device, kPropObjectList)));
    ASSERT_GT(whole.size(), 117u * 5u);
    size_t ids = 0;
    // The count only gives a lower bound: 0xC4 can also appear in the header or inside identifier
    // octets, hence EXPECT_GE.
    for (size_t i = 0; i + 4 < whole.size(); ++i) {
        ids += whole[i] == 0xC4 ? 1 : 0;
    }
    EXPECT_GE(ids, 117u);
    Bytes root = ask(e2e::local(e2e::rp(6, e2e::deviceObjectId(1000), kPropObjectList, 0)));
    // 0x12 = 18: the root's 17 input objects and its Device object.
    EXPECT_EQ(e2e::hex(Bytes(root.end() - 4, root.end())), "3E 21 12 3F");
}

TEST_F(ThroughStack, ReadPropertyMultipleAllOfAVirtualDevicesObject) {
    // Binary value 2 is the polarity object of CT group 2, held by load 1001, which has three CTs.
    const uint32_t polarity = e2e::objectId(5, 2);
    Bytes answer = ask(e2e::toVirtual(kStackVnet, 1001, e2e::rpm(1, {{polarity, {{kPropAll}}}})));
    ASSERT_GE(answer.size(), 3u);
    ASSERT_EQ(answer[0], 0x30) << e2e::hex(answer);
    std::vector<e2e::RpmResult> results;
    // The first three octets of the ack come before the results that readRpmAck parses.
    ASSERT_TRUE(e2e::readRpmAck(Bytes(answer.begin() + 3, answer.end()), &results)) << e2e::hex(answer);
    std::vector<uint32_t> properties;
    for (const auto &r : results) {
        EXPECT_TRUE(r.ok) << r.property;
        EXPECT_EQ(r.objectId, polarity);
        properties.push_back(r.property);
    }
    // Every property of the list, property-list left out.
    EXPECT_EQ(properties, (std::vector<uint32_t>{75, 77, 79, 85, 111, 36, 81, 46, 4}));
    // The object is the load's, not the root's.
    Bytes fromRoot = ask(e2e::local(e2e::rp(2, polarity, kPropObjectName)));
    // The root's map holds no binary value, so the same identifier read on the root gives this
    // fixed reply and no name.
    EXPECT_EQ(e2e::hex(fromRoot), "50 02 0C 91 01 91 1F");
}

}  // namespace
