// BACnet/IPv6: the datalink through its datagram entry and a fake socket
// edge, and once over real UDP in a network namespace of its own.

#include <gtest/gtest.h>

#include "meter/emulation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bacnet/stack/bipv6.h"
#include "bacnet/stack/datalink.h"
#include "bacnet/stack/stack.h"
#include "own_network.h"
#include "test_seed.h"
#include "test_util.h"

using harness::Bytes;
using namespace tu;

namespace {

using Address = std::vector<uint8_t>;

Address v6(const char *text) {
    Address a(16);
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}

std::string v6Text(const Address &a) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a.data(), text, sizeof text);
    return text;
}

struct Sent {
    Address to;
    uint16_t port;
    uint32_t scope;
    Bytes data;
};

// The fake socket edge: datagrams waiting to be received, what was sent,
// failures on request and the interfaces asked for.
namespace fake {
std::mutex mutex;
std::deque<std::pair<Address, Bytes>> incoming;
std::vector<Sent> sent;
bool failOpen, failJoin, failBind;
uint32_t joinInterface, bindScope;
Address joinGroup;
int opened, closed;

void reset() {
    std::lock_guard lock(mutex);
    incoming.clear();
    sent.clear();
    failOpen = failJoin = failBind = false;
    joinInterface = bindScope = 0;
    joinGroup.clear();
    opened = closed = 0;
}

int open() {
    std::lock_guard lock(mutex);
    if (failOpen) {
        errno = EMFILE;
        return -1;
    }
    ++opened;
    return 0;  // a valid descriptor
}
int join(int, const uint8_t *group, uint32_t interfaceIndex) {
    std::lock_guard lock(mutex);
    joinGroup.assign(group, group + 16);
    joinInterface = interfaceIndex;
    if (failJoin) {
        errno = ENODEV;
        return -1;
    }
    return 0;
}
int bind(int, uint16_t, uint32_t scope) {
    std::lock_guard lock(mutex);
    bindScope = scope;
    if (failBind) {
        errno = EADDRINUSE;
        return -1;
    }
    return 0;
}
void close(int) {
    std::lock_guard lock(mutex);
    ++closed;
}
ssize_t sendTo(int, const uint8_t *data, uint32_t length, const uint8_t *address, uint16_t port,
               uint32_t scope) {
    std::lock_guard lock(mutex);
    sent.push_back(Sent{Address(address, address + 16), port, scope, Bytes(data, data + length)});
    return length;
}
ssize_t receive(int, uint8_t *buffer, uint32_t capacity, uint8_t *source) {
    std::lock_guard lock(mutex);
    if (incoming.empty()) {
        return 0;
    }
    auto [from, data] = std::move(incoming.front());
    incoming.pop_front();
    std::memcpy(buffer, data.data(), std::min<size_t>(data.size(), capacity));
    std::memcpy(source, from.data(), 16);
    return static_cast<ssize_t>(data.size());
}
const Bipv6SocketOps ops{open, join, bind, close, sendTo, receive};

std::vector<Sent> take() {
    std::lock_guard lock(mutex);
    std::vector<Sent> out;
    out.swap(sent);
    return out;
}
void inject(const Address &from, const Bytes &data) {
    std::lock_guard lock(mutex);
    incoming.emplace_back(from, data);
}
size_t pending() {
    std::lock_guard lock(mutex);
    return incoming.size();
}
}  // namespace fake

// A BVLL message of BACnet/IPv6: type, function, length, then the fields.
Bytes bvll6(uint8_t function, const Bytes &fields) {
    Bytes out{kBvllTypeBipv6, function, static_cast<uint8_t>((fields.size() + 4) >> 8),
              static_cast<uint8_t>(fields.size() + 4)};
    return cat(out, fields);
}

const Bytes kOwnVmac{0x00, 0x01, 0x23};
const Bytes kPeerVmac{0x00, 0x00, 0x07};
const Bytes kWhoIs{0x01, 0x00, 0x10, 0x08};

testapp::Config instance291() {
    testapp::Config c;
    c.rootInstance = 291;
    c.bipv6Address = "2001:db8::10";
    c.bipv6Multicast = "ff02::bac0";
    return c;
}

// The stack started on B/IPv6 over the fake edge.
class Bipv6 : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        bipv6SetSocketOps(&fake::ops);
        testapp::clearLog();
        testapp::resetCounters();
    }
    void TearDown() override {
        stackShutdown();
        bipv6SetSocketOps(nullptr);
    }

    bool start(const testapp::Config &config = instance291()) {
        testapp::configure(config);
        return stackInit(kPortBipv6);
    }

    // One datagram in, then the stack runs until nothing is pending.
    std::vector<Sent> receive(const Address &from, const Bytes &message) {
        fake::take();
        fake::inject(from, message);
        while (fake::pending() != 0) {
            stackTick(0);
            stackProcess();
        }
        harness::pump();
        return fake::take();
    }
};

TEST_F(Bipv6, StartsWithTheVmacOfItsInstanceAndBroadcastsToTheGroup) {
    ASSERT_TRUE(start());
    EXPECT_EQ(datalinkActivePort(), kPortBipv6);
    EXPECT_TRUE(testapp::logContains(
        "B/IPv6 --> listening and waiting on port 47808, protocol UDP, protocol family PF_INET6"));
    uint8_t own[8];
    ASSERT_EQ(datalinkGetMyAddress(kPortBipv6, own), 3u);
    EXPECT_EQ(hex(Bytes(own, own + 3)), "00 01 23");
    EXPECT_EQ(datalinkMaxApdu(kPortBipv6), 1476u);
    EXPECT_EQ(datalinkMaxNpdu(kPortBipv6), 1497u);

    fake::take();
    datalinkSend(kPortBipv6, nullptr, static_cast<uint32_t>(kWhoIs.size()), kWhoIs.data(), false);
    auto sent = fake::take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(v6Text(sent[0].to), "ff02::bac0");
    EXPECT_EQ(sent[0].port, 47808);
    EXPECT_EQ(hex(sent[0].data), "82 02 00 0B 00 01 23 01 00 10 08");
    EXPECT_TRUE(testapp::logContains("6 B/IPv6 --> Tx'd 11 octets to *"));
}

TEST_F(Bipv6, MulticastWhoIsTeachesTheTableAndRepliesGoOutUnicast) {
    ASSERT_TRUE(start());
    auto sent = receive(v6("fe80::7"), bvll6(kBvlc6OriginalBroadcastNpdu, cat(kPeerVmac, kWhoIs)));
    ASSERT_EQ(sent.size(), 1u);  // the I-Am, to the group
    EXPECT_EQ(v6Text(sent[0].to), "ff02::bac0");
    EXPECT_EQ(hex(Bytes(sent[0].data.begin(), sent[0].data.begin() + 7)), "82 02 00 1C 00 01 23");

    uint8_t learned[16];
    ASSERT_TRUE(bipv6LookupVmac(kPeerVmac.data(), learned));
    EXPECT_EQ(v6Text(Address(learned, learned + 16)), "fe80::7");

    // A request from the same VMAC at another address: the first address
    // heard stays, and the reply is a unicast to it.
    sent = receive(v6("fe80::99"),
                   bvll6(kBvlc6OriginalUnicastNpdu,
                         cat(cat(kPeerVmac, kOwnVmac), local(rp(1, analogInput(1), kPropPresentValue)))));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(v6Text(sent[0].to), "fe80::7");
    EXPECT_EQ(sent[0].port, 47808);
    EXPECT_EQ(hex(Bytes(sent[0].data.begin(), sent[0].data.begin() + 10)), "82 01 00 1D 00 01 23 00 00 07");
    EXPECT_EQ(hex(Bytes(sent[0].data.begin() + 12, sent[0].data.end())),
              "30 01 0C 0C 00 00 00 01 19 55 3E 44 3F C0 00 00 3F");
}

TEST_F(Bipv6, ConfirmedRequestToTheGroupIsNotAnswered) {
    ASSERT_TRUE(start());
    Bytes request = local(rp(1, analogInput(1), kPropPresentValue));
    EXPECT_TRUE(receive(v6("fe80::7"), bvll6(kBvlc6OriginalBroadcastNpdu, cat(kPeerVmac, request))).empty());
    EXPECT_EQ(receive(v6("fe80::7"), bvll6(kBvlc6OriginalUnicastNpdu, cat(cat(kPeerVmac, kOwnVmac), request)))
                  .size(),
              1u);
}

TEST_F(Bipv6, AddressResolutionIsAnsweredForTheOwnVmacOnly) {
    ASSERT_TRUE(start());
    const struct {
        const char *name;
        uint8_t function;
        Bytes target;
        bool answered;
    } cases[] = {
        {"own VMAC", kBvlc6AddressResolution, kOwnVmac, true},
        {"another VMAC", kBvlc6AddressResolution, Bytes{0x00, 0x01, 0x24}, false},
        {"forwarded, own VMAC", kBvlc6ForwardedAddressResolution, kOwnVmac, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = receive(v6("2001:db8::7"), bvll6(c.function, cat(kPeerVmac, c.target)));
        if (!c.answered) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(v6Text(sent[0].to), "2001:db8::7");
        EXPECT_EQ(hex(sent[0].data), "82 05 00 0A 00 01 23 00 00 07");
    }
}

TEST_F(Bipv6, OneCycleTakesEveryDatagramWaiting) {
    ASSERT_TRUE(start());
    fake::take();
    const char *const peers[] = {"2001:db8::7", "2001:db8::8", "2001:db8::9"};
    for (const char *peer : peers) {
        fake::inject(v6(peer), Bytes(64, 0x45));
        fake::inject(v6(peer), bvll6(kBvlc6AddressResolution, cat(kPeerVmac, kOwnVmac)));
    }
    stackTick(5);
    stackProcess();
    const std::vector<Sent> sent = fake::take();
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(v6Text(sent[i].to), peers[i]);
    }
    EXPECT_EQ(fake::pending(), 0u);
}

TEST_F(Bipv6, UnicastToAnUnknownVmacResolvesItFirst) {
    ASSERT_TRUE(start());
    const Bytes unknown{0x00, 0x00, 0x09};
    const Bytes npdu = local(Bytes{0x10, 0x08});
    fake::take();
    bipv6Send(unknown.data(), static_cast<uint32_t>(npdu.size()), npdu.data());
    auto sent = fake::take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(v6Text(sent[0].to), "ff02::bac0");
    EXPECT_EQ(hex(sent[0].data), "82 03 00 0A 00 01 23 00 00 09");

    EXPECT_TRUE(
        receive(v6("2001:db8::9"), bvll6(kBvlc6AddressResolutionAck, cat(unknown, kOwnVmac))).empty());
    bipv6Send(unknown.data(), static_cast<uint32_t>(npdu.size()), npdu.data());
    sent = fake::take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(v6Text(sent[0].to), "2001:db8::9");
    EXPECT_EQ(hex(sent[0].data), "82 01 00 0E 00 01 23 00 00 09 01 04 10 08");

    // A later answer moves the peer.
    receive(v6("2001:db8::99"), bvll6(kBvlc6AddressResolutionAck, cat(unknown, kOwnVmac)));
    bipv6Send(unknown.data(), static_cast<uint32_t>(npdu.size()), npdu.data());
    sent = fake::take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(v6Text(sent[0].to), "2001:db8::99");
}

// More peers than the table holds: every one that speaks is learned and
// answered, at the cost of the peer heard least recently.
TEST_F(Bipv6, AFullTableGivesTheLeastRecentlyHeardEntryToANewPeer) {
    ASSERT_TRUE(start());
    auto vmac = [](uint32_t i) { return Bytes{0x00, static_cast<uint8_t>(0x10 + (i >> 8)), static_cast<uint8_t>(i)}; };
    auto at = [](uint32_t i) {
        Address a = v6("2001:db8::1:0");
        a[14] = static_cast<uint8_t>(i >> 8);
        a[15] = static_cast<uint8_t>(i);
        return a;
    };
    auto known = [](const Bytes &v) {
        uint8_t address[16];
        return bipv6LookupVmac(v.data(), address);
    };
    constexpr uint32_t kPeers = kVmacTableSize + 8;
    constexpr uint32_t kForgotten = kPeers - kVmacTableSize;
    for (uint32_t i = 0; i < kPeers; ++i) {
        receive(at(i), bvll6(kBvlc6OriginalBroadcastNpdu, cat(vmac(i), kWhoIs)));
    }
    EXPECT_EQ(bipv6VmacCount(), kVmacTableSize);
    for (uint32_t i = 0; i < kPeers; ++i) {
        EXPECT_EQ(known(vmac(i)), i >= kForgotten) << i;
    }

    // The oldest peer speaks again, so the next one after it gives way.
    receive(at(kForgotten), bvll6(kBvlc6OriginalUnicastNpdu, cat(cat(vmac(kForgotten), kOwnVmac), kWhoIs)));
    const Bytes client{0x00, 0x20, 0x01};
    auto sent = receive(v6("2001:db8::77"),
                        bvll6(kBvlc6OriginalUnicastNpdu,
                              cat(cat(client, kOwnVmac), local(rp(1, analogInput(1), kPropPresentValue)))));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(v6Text(sent[0].to), "2001:db8::77");
    EXPECT_EQ(hex(Bytes(sent[0].data.begin(), sent[0].data.begin() + 10)), "82 01 00 1D 00 01 23 00 20 01");
    EXPECT_TRUE(known(vmac(kForgotten)));
    EXPECT_FALSE(known(vmac(kForgotten + 1)));
    EXPECT_EQ(bipv6VmacCount(), kVmacTableSize);

    // A forgotten peer is resolved again: its answer is stored in the full
    // table, and the next unicast reaches it.
    fake::take();
    bipv6Send(vmac(0).data(), static_cast<uint32_t>(kWhoIs.size()), kWhoIs.data());
    sent = fake::take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0].data), "82 03 00 0A 00 01 23 00 10 00");
    receive(at(0), bvll6(kBvlc6AddressResolutionAck, cat(vmac(0), kOwnVmac)));
    bipv6Send(vmac(0).data(), static_cast<uint32_t>(kWhoIs.size()), kWhoIs.data());
    sent = fake::take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(v6Text(sent[0].to), "2001:db8::1:0");
    EXPECT_EQ(sent[0].data[1], kBvlc6OriginalUnicastNpdu);
    EXPECT_EQ(bipv6VmacCount(), kVmacTableSize);

    // The wildcard instance marks a free entry: it is never learned.
    stackShutdown();
    ASSERT_TRUE(start());
    EXPECT_EQ(bipv6VmacCount(), 0u) << "a restart starts from an empty table";
    receive(v6("2001:db8::1"), bvll6(kBvlc6AddressResolutionAck, {0x3F, 0xFF, 0xFF, 0x00, 0x01, 0x23}));
    EXPECT_EQ(bipv6VmacCount(), 0u);
}

// A Who-Is from a second peer soon after the first peer's is answered on
// B/IPv6 at the end of the root device's second, to the group.
TEST_F(Bipv6, ALaterWhoIsIsAnsweredToTheGroupAtTheEndOfTheSecond) {
    ASSERT_TRUE(start());
    fake::take();
    auto iAms = [](const std::vector<Sent> &sent) {
        size_t n = 0;
        const Bytes iAm{0x10, kSvcIAm, 0xC4};
        for (const Sent &s : sent) {
            if (std::search(s.data.begin(), s.data.end(), iAm.begin(), iAm.end()) != s.data.end()) {
                EXPECT_EQ(s.data[1], kBvlc6OriginalBroadcastNpdu);
                EXPECT_EQ(v6Text(s.to), "ff02::bac0");
                ++n;
            }
        }
        return n;
    };
    auto tick = [](uint32_t ms) {
        stackTick(ms);
        stackProcess();
        return fake::take();
    };
    EXPECT_EQ(iAms(receive(v6("fe80::7"), bvll6(kBvlc6OriginalBroadcastNpdu, cat(kPeerVmac, kWhoIs)))), 1u);
    tick(500);
    EXPECT_EQ(iAms(receive(v6("fe80::8"), bvll6(kBvlc6OriginalBroadcastNpdu, cat(Bytes{0x00, 0x00, 0x08}, kWhoIs)))),
              0u);
    EXPECT_EQ(iAms(tick(495)), 0u);
    EXPECT_EQ(iAms(tick(5)), 1u);
}

// A peer's request waits in the stack's queues while the poll goes on
// reading: the peers heard after it must not take its entry, or its reply
// would wait for an Address-Resolution and be lost.
TEST_F(Bipv6, ARequestFollowedByAPollOfBroadcastsIsAnswered) {
    ASSERT_TRUE(start());
    fake::take();
    const Bytes client{0x00, 0x20, 0x01};
    fake::inject(v6("2001:db8::77"),
                 bvll6(kBvlc6OriginalUnicastNpdu,
                       cat(cat(client, kOwnVmac), local(rp(9, analogInput(1), kPropPresentValue)))));
    for (uint8_t i = 0; i < kDatagramsPerPoll - 1; ++i) {
        Address at = v6("2001:db8::1:0");
        at[15] = i;
        fake::inject(at, bvll6(kBvlc6OriginalBroadcastNpdu, cat(Bytes{0x00, 0x10, i}, kWhoIs)));
    }
    stackTick(5);
    EXPECT_EQ(fake::pending(), 0u) << "one poll";
    stackProcess();
    harness::pump();
    bool answered = false;
    for (const Sent &s : fake::take()) {
        if (s.data[1] == kBvlc6OriginalUnicastNpdu) {
            EXPECT_EQ(v6Text(s.to), "2001:db8::77");
            EXPECT_EQ(hex(Bytes(s.data.begin() + 4, s.data.begin() + 10)), "00 01 23 00 20 01");
            answered = true;
        }
        EXPECT_NE(s.data[1], kBvlc6AddressResolution) << "the requester's address was lost";
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(bipv6VmacCount(), kDatagramsPerPoll);
}

// Random rounds: up to two polls' worth of peers each send a ReadProperty,
// mixed at random with broadcasts and Address-Resolution answers of other
// peers, all waiting before one cycle; now and then a poll's requests are
// not served before the next poll (a cycle cut short), so that the table
// must keep them while that poll reads on. Every request is answered by a
// unicast to its peer's address, none needs an Address-Resolution. Seed:
// BIPV6_SEED.
TEST_F(Bipv6, EveryRequestInHandIsAnsweredWhateverIsHeardBesideIt) {
    const unsigned seed = meter::host::testSeed("BIPV6_SEED");
    SCOPED_TRACE("BIPV6_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    ASSERT_TRUE(start());
    constexpr uint8_t kPopulation = 250;
    auto vmac = [](uint8_t i) { return Bytes{0x00, 0x30, i}; };
    auto at = [](uint8_t i) {
        Address a = v6("2001:db8::2:0");
        a[15] = i;
        return a;
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<uint8_t> peers(kPopulation);
        std::iota(peers.begin(), peers.end(), uint8_t{0});
        std::shuffle(peers.begin(), peers.end(), rng);
        const size_t requesters = 1 + rng() % (2 * kDatagramsPerPoll);
        const size_t others = rng() % (kPopulation - requesters);
        std::vector<std::pair<Address, Bytes>> datagrams;
        for (size_t r = 0; r < requesters; ++r) {
            const uint8_t p = peers[r];
            datagrams.emplace_back(
                at(p), bvll6(kBvlc6OriginalUnicastNpdu,
                             cat(cat(vmac(p), kOwnVmac), local(rp(p, analogInput(1), kPropPresentValue)))));
        }
        for (size_t o = 0; o < others; ++o) {
            const uint8_t p = peers[requesters + o];
            datagrams.emplace_back(at(p), rng() % 2 == 0
                                              ? bvll6(kBvlc6OriginalBroadcastNpdu, cat(vmac(p), kWhoIs))
                                              : bvll6(kBvlc6AddressResolutionAck, cat(vmac(p), kOwnVmac)));
        }
        std::shuffle(datagrams.begin(), datagrams.end(), rng);
        fake::take();
        for (const auto &[from, message] : datagrams)
            fake::inject(from, message);
        bool skipped = false;
        while (fake::pending() != 0) {
            stackTick(5);
            skipped = !skipped && rng() % 3 == 0;
            if (!skipped)
                stackProcess();
        }
        harness::pump();
        std::set<uint8_t> answered;
        for (const Sent &s : fake::take()) {
            EXPECT_NE(s.data[1], kBvlc6AddressResolution) << "a requester's address was lost";
            if (s.data[1] != kBvlc6OriginalUnicastNpdu)
                continue;
            const uint8_t p = s.data[9];
            EXPECT_EQ(s.to, at(p));
            const Bytes apdu(s.data.begin() + 12, s.data.end());
            ASSERT_GE(apdu.size(), 2u);
            EXPECT_EQ(apdu[1], p) << "the invoke id of its request";
            answered.insert(p);
        }
        for (size_t r = 0; r < requesters; ++r)
            EXPECT_EQ(answered.count(peers[r]), 1u) << "peer " << int{peers[r]};
        EXPECT_EQ(answered.size(), requesters);
    }
}

// A burst of a whole poll of new peers, each with a ReadProperty, into a
// table full of peers heard before: each is answered in the cycle that took
// its request, by a unicast to its address, with no Address-Resolution and
// so without waiting for its retry. Also while segmented transfers with
// other peers keep their entries, and three bursts in a row.
TEST_F(Bipv6, APollOfNewPeersIsAnsweredInItsCycle) {
    testapp::Config config = instance291();
    config.rootObjects = 200;
    ASSERT_TRUE(start(config));
    auto at = [](uint8_t net, uint8_t i) {
        Address a = v6("2001:db8::");
        a[13] = net;
        a[15] = i;
        return a;
    };
    // Never the own VMAC, 00 01 23.
    auto vmac = [](uint8_t net, uint8_t i) { return Bytes{0x00, static_cast<uint8_t>(0x40 + net), i}; };
    // The table is filled by peers that spoke once.
    for (uint32_t i = 0; i < kVmacTableSize; ++i) {
        const auto net = static_cast<uint8_t>(10 + i / 256);
        receive(at(net, static_cast<uint8_t>(i)),
                bvll6(kBvlc6OriginalBroadcastNpdu, cat(vmac(net, static_cast<uint8_t>(i)), kWhoIs)));
    }
    ASSERT_EQ(bipv6VmacCount(), kVmacTableSize);
    // Segmented reads by four other peers, never acknowledged within the test.
    Bytes read = rp(7, deviceObjectId(291), kPropObjectList, kNone, 0x33);
    read[0] |= 0x02;  // segmented response accepted
    const Bytes longRead = local(read);
    for (uint8_t i = 0; i < kSegmentationSlots; ++i) {
        auto sent = receive(at(2, i), bvll6(kBvlc6OriginalUnicastNpdu, cat(cat(vmac(2, i), kOwnVmac), longRead)));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].data[10 + 2], 0x3C) << "a first segment";
    }
    ASSERT_EQ(segSlotsInUse(), kSegmentationSlots);
    for (uint8_t burst = 3; burst < 6; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        fake::take();
        for (uint8_t i = 0; i < kDatagramsPerPoll; ++i) {
            fake::inject(at(burst, i), bvll6(kBvlc6OriginalUnicastNpdu,
                                             cat(cat(vmac(burst, i), kOwnVmac),
                                                 local(rp(i, analogInput(1), kPropPresentValue)))));
        }
        stackTick(5);
        stackProcess();
        EXPECT_EQ(fake::pending(), 0u);
        std::set<uint8_t> answered;
        for (const Sent &s : fake::take()) {
            ASSERT_EQ(s.data[1], kBvlc6OriginalUnicastNpdu) << "no Address-Resolution";
            ASSERT_EQ(s.data[8], vmac(burst, 0)[1]);
            EXPECT_EQ(s.to, at(burst, s.data[9]));
            EXPECT_EQ(s.data[10 + 3], s.data[9]) << "the invoke id of its request";
            answered.insert(s.data[9]);
        }
        EXPECT_EQ(answered.size(), kDatagramsPerPoll);
        EXPECT_EQ(segSlotsInUse(), kSegmentationSlots);
    }
    // The transfers' peers kept their entries.
    for (uint8_t i = 0; i < kSegmentationSlots; ++i) {
        auto sent = receive(at(2, i), bvll6(kBvlc6OriginalUnicastNpdu,
                                            cat(cat(vmac(2, i), kOwnVmac), local(Bytes{0x40, 7, 0, 1}, false))));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].to, at(2, i));
    }
}

// Bound devices (notification recipients) on B/IPv6 among bursts of many
// more peers than the VMAC table holds: devices are looked up, answer with
// I-Am, and are notified at random moments. A notification to a bound
// device always goes out as a unicast to its address: its VMAC entry is
// never given away to the peers of a burst (an unconfirmed notification
// has no retry to wait for an Address-Resolution). Seed:
// BIPV6_BINDING_SEED.
TEST_F(Bipv6, ABoundDeviceKeepsItsAddressThroughBurstsOfOtherPeers) {
    const unsigned seed = meter::host::testSeed("BIPV6_BINDING_SEED");
    SCOPED_TRACE("BIPV6_BINDING_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto draw = [&](uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>(low, high)(rng); };
    ASSERT_TRUE(start());
    constexpr uint8_t kDevices = 40;
    auto deviceAt = [](uint8_t k) {
        Address a = v6("2001:db8::6:0");
        a[15] = k;
        return a;
    };
    auto iAmOf = [](uint8_t k) {
        const uint32_t id = (uint32_t{kObjDevice} << 22) | (100u + k);
        return local(Bytes{0x10, kSvcIAm, 0xC4, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                           static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x22, 0x05, 0xC4, 0x91, 0x03,
                           0x21, 0x07},
                     false);
    };
    std::set<uint8_t> lookedUp;
    std::set<uint8_t> bound;
    uint32_t chatter = 0;
    int notified = 0;
    int bursts = 0;
    for (int step = 0; step < 300; ++step) {
        const uint32_t what = draw(0, 9);
        const auto k = static_cast<uint8_t>(draw(0, kDevices - 1));
        if (what < 2) {
            bindingFind(100u + k);
            lookedUp.insert(k);
        } else if (what < 4) {
            receive(deviceAt(k), bvll6(kBvlc6OriginalBroadcastNpdu, cat(Bytes{0x00, 0x60, k}, iAmOf(k))));
            if (lookedUp.count(k) != 0)
                bound.insert(k);
        } else if (what < 7) {
            // A burst of new peers, up to two polls of them.
            ++bursts;
            fake::take();
            const uint32_t n = draw(1, 2 * kDatagramsPerPoll);
            for (uint32_t i = 0; i < n; ++i, ++chatter) {
                Address at = v6("2001:db8::7:0:0");
                at[13] = static_cast<uint8_t>(chatter >> 16);
                at[14] = static_cast<uint8_t>(chatter >> 8);
                at[15] = static_cast<uint8_t>(chatter);
                const Bytes vmac{0x01, static_cast<uint8_t>(chatter >> 8), static_cast<uint8_t>(chatter)};
                fake::inject(at, draw(0, 1) == 0 ? bvll6(kBvlc6OriginalBroadcastNpdu, cat(vmac, kWhoIs))
                                                 : bvll6(kBvlc6OriginalUnicastNpdu,
                                                         cat(cat(vmac, kOwnVmac),
                                                             local(rp(1, analogInput(1), kPropPresentValue)))));
            }
            while (fake::pending() != 0) {
                stackTick(5);
                stackProcess();
            }
            harness::pump();
        } else if (!bound.empty()) {
            // A notification to one of the bound devices.
            auto it = bound.begin();
            std::advance(it, draw(0, static_cast<uint32_t>(bound.size()) - 1));
            const uint16_t index = bindingFind(100u + *it);
            ASSERT_LT(index, kBindingEntries) << "device " << int{*it};
            BACnetAddress a{};
            ASSERT_TRUE(bindingAddress(index, &a));
            ASSERT_EQ(a.macLength, kVmacLength);
            fake::take();
            const Bytes npdu = local(Bytes{0x10, 0x03}, false);
            datalinkSend(kPortBipv6, a.mac, static_cast<uint32_t>(npdu.size()), npdu.data(), false);
            const auto sent = fake::take();
            ASSERT_EQ(sent.size(), 1u) << "device " << int{*it};
            EXPECT_EQ(sent[0].data[1], kBvlc6OriginalUnicastNpdu) << "device " << int{*it};
            EXPECT_EQ(sent[0].to, deviceAt(*it)) << "device " << int{*it};
            ++notified;
        }
    }
    EXPECT_GT(chatter, kVmacTableSize) << "the bursts overran the table";
    EXPECT_GT(notified, 0);
    EXPECT_GT(bursts, 0);
}

// One machine may claim as many VMACs as it likes: the segmentation slots
// are shared out by the IPv6 address the VMACs were learned with. Four
// VMACs of one address hold every slot; a fifth of that address is
// refused, one of another address served at once in place of one of them,
// which is told.
TEST_F(Bipv6, SegmentationSlotsAreSharedByAddressNotByVmac) {
    testapp::Config config = instance291();
    config.rootObjects = 200;
    ASSERT_TRUE(start(config));
    Bytes read = rp(7, deviceObjectId(291), kPropObjectList, kNone, 0x33);
    read[0] |= 0x02;  // segmented response accepted
    auto ask = [&](const char *from, uint8_t i) {
        return receive(v6(from), bvll6(kBvlc6OriginalUnicastNpdu, cat(cat(Bytes{0x00, 0x50, i}, kOwnVmac), local(read))));
    };
    for (uint8_t i = 0; i < kSegmentationSlots; ++i) {
        auto sent = ask("2001:db8::7", i);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].data[12], 0x3C);
    }
    auto sent = ask("2001:db8::7", 9);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(Bytes(sent[0].data.begin() + 12, sent[0].data.end())), "71 07 01");
    sent = ask("2001:db8::8", 10);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(v6Text(sent[0].to), "2001:db8::7");
    EXPECT_EQ(hex(Bytes(sent[0].data.begin() + 7, sent[0].data.end())), "00 50 00 01 00 71 07 03");
    EXPECT_EQ(v6Text(sent[1].to), "2001:db8::8");
    EXPECT_EQ(sent[1].data[12], 0x3C);
    EXPECT_EQ(segSlotsInUse(), kSegmentationSlots);
}

// The wildcard instance marks a free entry of the table: an answer from it
// must not make it resolvable, nor take the slot of the next peer.
TEST_F(Bipv6, WildcardVmacIsNeverLearned) {
    ASSERT_TRUE(start());
    const Bytes wildcard{0x3F, 0xFF, 0xFF};
    receive(v6("2001:db8::3f"), bvll6(kBvlc6AddressResolutionAck, cat(wildcard, kOwnVmac)));
    uint8_t address[16];
    EXPECT_FALSE(bipv6LookupVmac(wildcard.data(), address));
    bipv6Send(wildcard.data(), static_cast<uint32_t>(kWhoIs.size()), kWhoIs.data());
    auto sent = fake::take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(v6Text(sent[0].to), "ff02::bac0");
    EXPECT_EQ(hex(sent[0].data), "82 03 00 0A 00 01 23 3F FF FF");

    receive(v6("2001:db8::7"), bvll6(kBvlc6AddressResolutionAck, cat(kPeerVmac, kOwnVmac)));
    EXPECT_EQ(bipv6VmacCount(), 1u);
    ASSERT_TRUE(bipv6LookupVmac(kPeerVmac.data(), address));
    EXPECT_EQ(v6Text(Address(address, address + 16)), "2001:db8::7");
    EXPECT_FALSE(bipv6LookupVmac(wildcard.data(), address));
}

TEST_F(Bipv6, OwnMulticastIsNotDeliveredBack) {
    ASSERT_TRUE(start());
    auto sent = receive(v6("2001:db8::10"), bvll6(kBvlc6OriginalBroadcastNpdu, cat(kOwnVmac, kWhoIs)));
    EXPECT_TRUE(sent.empty());
    // Sent to a link-local group, it comes back from the link-local address.
    sent = receive(v6("fe80::1"), bvll6(kBvlc6OriginalBroadcastNpdu, cat(kOwnVmac, kWhoIs)));
    EXPECT_TRUE(sent.empty());
    sent = receive(v6("fe80::1"), bvll6(kBvlc6AddressResolution, cat(kOwnVmac, kOwnVmac)));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(testapp::counters().monitorReceived, 0u);
    EXPECT_EQ(bipv6VmacCount(), 0u);
}

TEST_F(Bipv6, ForwardedNpduIsOnlyLogged) {
    ASSERT_TRUE(start());
    Bytes fields = cat(kPeerVmac, Bytes(18, 0x20));  // original source VMAC and B/IPv6 address
    fields = cat(fields, Bytes{0x01, 0x00, 0x10, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00});
    Bytes message = bvll6(kBvlc6ForwardedNpdu, fields);
    ASSERT_EQ(message.size(), 40u);
    testapp::clearLog();
    EXPECT_TRUE(receive(v6("fe80::7"), message).empty());
    EXPECT_EQ(testapp::logLines(), std::vector<std::string>{"6 Rec'd Forwarded NPDU: 40 octets"});
    EXPECT_EQ(testapp::counters().monitorReceived, 0u);
    EXPECT_EQ(bipv6VmacCount(), 0u);
}

TEST_F(Bipv6, MalformedDatagramsAreDropped) {
    ASSERT_TRUE(start());
    Bytes request = local(rp(1, analogInput(1), kPropPresentValue));
    Bytes good = bvll6(kBvlc6OriginalUnicastNpdu, cat(cat(kPeerVmac, kOwnVmac), request));
    Bytes saysShorter = good;
    saysShorter[3] = static_cast<uint8_t>(good.size() - 2);
    Bytes saysLonger = good;
    saysLonger[3] = static_cast<uint8_t>(good.size() + 2);
    Bytes wrongType = good;
    wrongType[0] = kBvllTypeBip;
    const std::pair<const char *, Bytes> cases[] = {
        {"length field shorter than received", saysShorter},
        {"length field longer than received", saysLonger},
        {"wrong type", wrongType},
        {"three octets", {0x82, 0x01, 0x00}},
        {"unicast cut inside its VMACs", {0x82, 0x01, 0x00, 0x08, 0x00, 0x00, 0x07, 0x00}},
        {"unicast of its header only", {0x82, 0x01, 0x00, 0x04}},
        {"broadcast cut inside its VMAC", {0x82, 0x02, 0x00, 0x06, 0x00, 0x00}},
        {"address resolution cut short", {0x82, 0x03, 0x00, 0x09, 0x00, 0x00, 0x07, 0x00, 0x01}},
        {"address resolution ACK cut short", {0x82, 0x05, 0x00, 0x07, 0x00, 0x00, 0x07}},
    };
    for (const auto &[name, message] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(receive(v6("fe80::7"), message).empty());
    }
    EXPECT_EQ(bipv6VmacCount(), 0u);
    EXPECT_EQ(testapp::counters().monitorReceived, 0u);
    EXPECT_EQ(receive(v6("fe80::7"), good).size(), 1u);
}

TEST_F(Bipv6, LargestDatagramIsReceivedAndATruncatedOneDropped) {
    ASSERT_TRUE(start());
    Bytes npdu = local(Bytes{0x00, 0x05, 0x09, 99});
    npdu.resize(kBipv6MaxNpdu, 0);
    auto sent = receive(v6("fe80::7"), bvll6(kBvlc6OriginalUnicastNpdu, cat(cat(kPeerVmac, kOwnVmac), npdu)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(Bytes(sent[0].data.begin() + 12, sent[0].data.end())), "60 09 09");

    Bytes huge(3000, 0);
    huge[0] = kBvllTypeBipv6;
    huge[1] = kBvlc6OriginalUnicastNpdu;
    huge[2] = static_cast<uint8_t>(huge.size() >> 8);
    huge[3] = static_cast<uint8_t>(huge.size());
    std::copy(npdu.begin(), npdu.begin() + 6, huge.begin() + 10);
    EXPECT_TRUE(receive(v6("fe80::7"), huge).empty());
}

TEST_F(Bipv6, FailedStartsAreLoggedAndLeaveNoSocket) {
    const struct {
        const char *name;
        const char *address;
        const char *group;
        bool *failure;
        const char *line;
    } cases[] = {
        {"own address", "meter.example", "ff02::bac0", nullptr, "bipv6Init: getaddrinfo return -2"},
        {"multicast address", "2001:db8::10", "", nullptr, "bipv6Init: getaddrinfo (MCAST) return -2"},
        {"socket", "2001:db8::10", "ff02::bac0", &fake::failOpen, "socket: Too many open files"},
        {"join", "2001:db8::10", "ff02::bac0", &fake::failJoin, "IPv6 Add Membership: No such device"},
        {"bind", "2001:db8::10", "ff02::bac0", &fake::failBind, "bind: Address already in use"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        testapp::clearLog();
        if (c.failure != nullptr) {
            *c.failure = true;
        }
        testapp::Config config = instance291();
        config.bipv6Address = c.address;
        config.bipv6Multicast = c.group;
        EXPECT_FALSE(start(config));
        EXPECT_TRUE(testapp::logContains(c.line)) << testapp::logLines().size();
        EXPECT_FALSE(bipv6IsUp());
        EXPECT_EQ(datalinkActivePort(), kPortNone);
        EXPECT_EQ(fake::opened, fake::closed);
        datalinkSend(kPortBipv6, nullptr, static_cast<uint32_t>(kWhoIs.size()), kWhoIs.data(), false);
        EXPECT_TRUE(fake::take().empty());
        stackShutdown();
    }
}

TEST_F(Bipv6, JoinsAndBindsOnTheInterfaceOfTheOwnAddress) {
    uint32_t lo = if_nametoindex("lo");
    if (lo == 0 || bipv6InterfaceIndex("::1") == 0)
        GTEST_SKIP() << "no ::1 on lo";
    const struct {
        const char *address;
        uint32_t interface;
    } cases[] = {
        {"::1", lo}, {"0:0:0:0:0:0:0:1", lo}, {"2001:db8::10", 0},  // carried by no interface here
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        fake::reset();
        testapp::Config config = instance291();
        config.bipv6Address = c.address;
        ASSERT_TRUE(start(config));
        EXPECT_EQ(fake::joinInterface, c.interface);
        EXPECT_EQ(fake::bindScope, c.interface);
        EXPECT_EQ(v6Text(fake::joinGroup), "ff02::bac0");
        EXPECT_EQ(fake::opened, 1);
        stackShutdown();
        EXPECT_EQ(fake::closed, 1);
    }
}

TEST_F(Bipv6, AfterARestartOntoBipItsPollDoesNothing) {
    ASSERT_TRUE(start());
    stackShutdown();
    fake::take();
    {
        harness::Stack bip(instance291(), kPortBip);
        ASSERT_TRUE(bip.started());
        fake::inject(v6("fe80::7"), bvll6(kBvlc6OriginalBroadcastNpdu, cat(kPeerVmac, kWhoIs)));
        bip.advance(50);
        EXPECT_EQ(fake::pending(), 1u);
        EXPECT_FALSE(bipv6IsUp());
        datalinkSend(kPortBipv6, nullptr, static_cast<uint32_t>(kWhoIs.size()), kWhoIs.data(), false);
        EXPECT_TRUE(fake::take().empty());
    }
}

// Real UDP: the stack on one end of a veth pair (2001:db8::10 on eth0) and a
// client on the other (2001:db8::20), in a network namespace of the test's
// own.
class Bipv6RealUdp : public ::testing::Test {
  protected:
    int client = -1;  // unicast, bound to the client's address
    int group = -1;   // the multicast group, on the client's interface
    uint32_t clientIf = 0;
    OwnNetworkNamespace network;

    void SetUp() override {
        if (meter::under_emulation())
            GTEST_SKIP() << "the emulator does not support IPV6_MULTICAST_IF, which the BACnet/IPv6 port sets";
        if (std::string why; !network.enter(why))
            GTEST_SKIP() << why;
        for (const auto &argv : std::vector<std::vector<std::string>>{
                 {"link", "set", "lo", "up"},
                 {"link", "add", "eth0", "type", "veth", "peer", "name", "eth1"},
                 {"addr", "add", "2001:db8::10/64", "dev", "eth0", "nodad"},
                 {"addr", "add", "2001:db8::20/64", "dev", "eth1", "nodad"},
                 {"link", "set", "eth0", "up"},
                 {"link", "set", "eth1", "up"}}) {
            std::vector<std::string> command{"ip"};
            command.insert(command.end(), argv.begin(), argv.end());
            if (run(command) != 0)
                GTEST_SKIP() << "ip " << argv[0] << " " << argv[1] << " failed";
        }
        clientIf = if_nametoindex("eth1");
        // The kernel ends the interfaces' IPv6 set-up from a work queue, late
        // on a loaded machine: until then the group and the other end have
        // no route, and a datagram to them fails.
        const auto t0 = std::chrono::steady_clock::now();
        while (!(routed("ff02::bac0", if_nametoindex("eth0")) && routed("ff02::bac0", clientIf) &&
                 routed("2001:db8::10", 0) && routed("2001:db8::20", 0))) {
            ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "no IPv6 routes";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        testapp::configure(instance291());
        bipv6SetSocketOps(nullptr);
        testapp::clearLog();

        int on = 1;
        client = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(client, IPPROTO_IPV6, IPV6_MULTICAST_IF, &clientIf, sizeof clientIf);
        sockaddr_in6 sin{};
        sin.sin6_family = AF_INET6;
        sin.sin6_port = htons(47808);
        inet_pton(AF_INET6, "2001:db8::20", &sin.sin6_addr);
        ASSERT_EQ(bind(client, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0) << std::strerror(errno);

        group = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        setsockopt(group, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ipv6_mreq request{};
        inet_pton(AF_INET6, "ff02::bac0", &request.ipv6mr_multiaddr);
        request.ipv6mr_interface = clientIf;
        ASSERT_EQ(setsockopt(group, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request), 0);
        sockaddr_in6 g{};
        g.sin6_family = AF_INET6;
        g.sin6_port = htons(47808);
        g.sin6_addr = request.ipv6mr_multiaddr;
        g.sin6_scope_id = clientIf;
        ASSERT_EQ(bind(group, reinterpret_cast<sockaddr *>(&g), sizeof g), 0) << std::strerror(errno);
    }

    // Whether a datagram to `to` (out of the interface `scope`, for a group)
    // has a route: connecting a UDP socket looks it up and sends nothing.
    static bool routed(const char *to, uint32_t scope) {
        int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(47808);
        inet_pton(AF_INET6, to, &a.sin6_addr);
        a.sin6_scope_id = scope;
        const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }

    void TearDown() override {
        stackShutdown();
        if (client >= 0)
            close(client);
        if (group >= 0)
            close(group);
        network.leave();
    }

    void sendTo(const char *to, const Bytes &message) {
        sockaddr_in6 dst{};
        dst.sin6_family = AF_INET6;
        dst.sin6_port = htons(47808);
        inet_pton(AF_INET6, to, &dst.sin6_addr);
        if (IN6_IS_ADDR_MULTICAST(&dst.sin6_addr))
            dst.sin6_scope_id = clientIf;
        ASSERT_EQ(
            sendto(client, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst),
            static_cast<ssize_t>(message.size()))
            << std::strerror(errno);
    }

    // Runs the stack until a datagram that begins with `prefix` arrives on
    // the socket.
    Bytes serveAndReceive(int socket, const std::string &prefix = "") {
        for (int i = 0; i < 2000; ++i) {
            stackTick(1);
            stackProcess();
            pollfd p{socket, POLLIN, 0};
            if (poll(&p, 1, 1) == 1) {
                uint8_t buffer[2048];
                ssize_t n = recv(socket, buffer, sizeof buffer, 0);
                if (n > 0 && hex(Bytes(buffer, buffer + n)).starts_with(prefix))
                    return Bytes(buffer, buffer + n);
            }
        }
        return {};
    }
};

// The drops counter of the BACnet/IPv6 socket (bound to the unspecified
// address on port 47808) in this thread's network namespace: datagrams that
// never went into its receive buffer.
long long bipv6SocketDrops() {
    std::ifstream table("/proc/thread-self/net/udp6");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field, last;
        fields >> slot >> local;
        if (local != std::string(32, '0') + ":BAC0")
            continue;
        while (fields >> field)
            last = field;
        return std::stoll(last);
    }
    return -1;
}

// The meter's multicasts come back to its socket by loop-back (from the
// interface's link-local address, for this group); the kernel drops them
// before they take room in the receive buffer, while the peers' datagrams
// come in.
TEST_F(Bipv6RealUdp, OwnMulticastsNeverEnterTheReceiveBuffer) {
    ASSERT_TRUE(stackInit(kPortBipv6)) << testapp::logLines().size();
    const long long before = bipv6SocketDrops();
    ASSERT_GE(before, 0);
    // A global Who-Is: an I-Am of the root device and of each of the three
    // virtual devices, all to the group.
    sendTo("ff02::bac0",
           bvll6(kBvlc6OriginalBroadcastNpdu, cat(kPeerVmac, Bytes{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08})));
    for (int i = 0; i < 2000 && bipv6SocketDrops() < before + 4; ++i) {
        stackTick(1);
        stackProcess();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // At least one drop for each: with both ends of the link in this
    // namespace the socket hears each multicast on both.
    const long long drops = bipv6SocketDrops();
    EXPECT_GE(drops, before + 4);
    sendTo("2001:db8::10",
           bvll6(kBvlc6OriginalUnicastNpdu,
                 cat(cat(kPeerVmac, kOwnVmac), local(rp(1, analogInput(1), kPropPresentValue)))));
    EXPECT_FALSE(serveAndReceive(client, "82 01").empty());
    EXPECT_EQ(bipv6SocketDrops(), drops);
}

TEST_F(Bipv6RealUdp, WhoIsAddressResolutionAndReadPropertyOverUdp) {
    ASSERT_TRUE(stackInit(kPortBipv6)) << testapp::logLines().size();

    sendTo("ff02::bac0", bvll6(kBvlc6OriginalBroadcastNpdu, cat(kPeerVmac, kWhoIs)));
    EXPECT_FALSE(serveAndReceive(group, "82 02 00 1C 00 01 23 01 20 FF FF 00 FF 10 00").empty()) << "no I-Am";
    uint8_t learned[16];
    ASSERT_TRUE(bipv6LookupVmac(kPeerVmac.data(), learned));
    EXPECT_EQ(v6Text(Address(learned, learned + 16)), "2001:db8::20");

    sendTo("ff02::bac0", bvll6(kBvlc6AddressResolution, cat(kPeerVmac, kOwnVmac)));
    EXPECT_EQ(hex(serveAndReceive(client, "82 05")), "82 05 00 0A 00 01 23 00 00 07");

    sendTo("2001:db8::10",
           bvll6(kBvlc6OriginalUnicastNpdu,
                 cat(cat(kPeerVmac, kOwnVmac), local(rp(1, analogInput(1), kPropPresentValue)))));
    Bytes reply = serveAndReceive(client, "82 01");
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(hex(Bytes(reply.begin(), reply.begin() + 10)), "82 01 00 1D 00 01 23 00 00 07");
    EXPECT_EQ(hex(Bytes(reply.begin() + 12, reply.end())),
              "30 01 0C 0C 00 00 00 01 19 55 3E 44 3F C0 00 00 3F");
}

}  // namespace
