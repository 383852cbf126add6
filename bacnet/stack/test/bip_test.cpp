#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "bacnet/stack/bip.h"
#include "bacnet/stack/datalink.h"
#include "bacnet/stack/packet.h"
#include "bacnet/stack/stack.h"
#include "own_network.h"
#include "test_seed.h"
#include "test_util.h"

using harness::Bytes;
using harness::Datagram;
using namespace tu;

namespace {

const uint32_t kClientIp = harness::ip(192, 0, 2, 20);
const uint32_t kBbmdIp = harness::ip(192, 0, 2, 1);
const uint16_t kBacnetPort = harness::port(47808);

size_t countFunction(const std::vector<Datagram> &sent, uint8_t function, uint32_t to) {
    size_t n = 0;
    for (const auto &d : sent) {
        if (d.data.size() >= 2 && d.data[1] == function && d.address == to)
            ++n;
    }
    return n;
}

Bytes bvlcResult(uint16_t code) {
    return {
        kBvllTypeBip, kBvlcResult, 0x00, 0x06, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
}

TEST(Bip, DatagramsThatFailTheBvllChecksAreDropped) {
    harness::Stack stack;
    Bytes request = local(rp(1, analogInput(1), kPropPresentValue));
    Bytes good = harness::bvll(kBvlcOriginalUnicastNpdu, request);
    Bytes lyingLonger = good;
    lyingLonger[3] = static_cast<uint8_t>(good.size() - 4);  // says 20 while 24 arrived
    Bytes lyingShorter = good;
    lyingShorter[3] = static_cast<uint8_t>(good.size() + 4);
    Bytes wrongType = good;
    wrongType[0] = 0x82;
    const std::pair<const char *, Bytes> cases[] = {
        {"length field shorter than received", lyingLonger},
        {"length field longer than received", lyingShorter},
        {"wrong type", wrongType},
        {"three octets", {0x81, 0x0A, 0x00}},
        {"length below 4", {0x81, 0x0A, 0x00, 0x03}},
        {"forwarded NPDU shorter than its address", {0x81, 0x04, 0x00, 0x09, 192, 0, 2, 30, 0xBA}},
        {"unicast with a one-octet NPDU", {0x81, 0x0A, 0x00, 0x05, 0x01}},
    };
    for (const auto &[name, message] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(stack.datagram(message, kClientIp, kBacnetPort).empty());
    }
    ASSERT_EQ(stack.datagram(good, kClientIp, kBacnetPort).size(), 1u);
}

TEST(Bip, ForwardedNpduIsAnsweredToTheOriginatingDevice) {
    harness::Stack stack;
    Bytes forwarded{0x81, 0x04, 0x00, 0x00, 192, 0, 2, 30, 0xBA, 0xC1};
    forwarded = cat(forwarded, local(rp(1, analogInput(1), kPropPresentValue)));
    forwarded[3] = static_cast<uint8_t>(forwarded.size());
    auto r = stack.datagram(forwarded, kBbmdIp, kBacnetPort);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, harness::ip(192, 0, 2, 30));
    EXPECT_EQ(r[0].port, harness::port(0xBAC1));
    // A forwarded copy of the stack's own broadcast is not taken as a request.
    Bytes own{0x81, 0x04, 0x00, 0x00, 192, 0, 2, 10, 0xBA, 0xC0};
    own = cat(own, local(rp(1, analogInput(1), kPropPresentValue)));
    own[3] = static_cast<uint8_t>(own.size());
    EXPECT_TRUE(stack.datagram(own, kBbmdIp, kBacnetPort).empty());
}

TEST(Bip, BbmdRequestsGetTheirNegativeResults) {
    const std::pair<uint8_t, const char *> cases[] = {
        {kBvlcWriteBroadcastDistributionTable, "81 00 00 06 00 10"},
        {kBvlcReadBroadcastDistributionTable, "81 00 00 06 00 20"},
        {kBvlcRegisterForeignDevice, "81 00 00 06 00 30"},
        {kBvlcReadForeignDeviceTable, "81 00 00 06 00 40"},
        {kBvlcDeleteForeignDeviceTableEntry, "81 00 00 06 00 50"},
    };
    harness::Stack stack;
    for (auto [function, answer] : cases) {
        SCOPED_TRACE(function);
        Bytes message = harness::bvll(function, Bytes{0x00, 0x3C});
        auto r = stack.datagram(message, kClientIp, kBacnetPort);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(hex(r[0].data), answer);
        EXPECT_EQ(r[0].address, kClientIp);
    }
    // Distribute-Broadcast-To-Network: refused, and its NPDU still served.
    auto r = stack.datagram(harness::bvll(kBvlcDistributeBroadcastToNetwork, Bytes{0x01, 0x00, 0x10, 0x08}),
                            kClientIp, kBacnetPort);
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(hex(r[0].data), "81 00 00 06 00 60");
    EXPECT_EQ(r[1].data[1], kBvlcOriginalBroadcastNpdu);
}

TEST(Bip, OwnLoopedBackDatagramIsDropped) {
    harness::Stack stack;
    const Bytes request = harness::bvll(kBvlcOriginalUnicastNpdu, local(rp(1, analogInput(1), kPropPresentValue)));
    EXPECT_TRUE(stack.datagram(request, harness::ip(192, 0, 2, 10), kBacnetPort).empty());
}

TEST(Bip, LargestValidDatagramsAreReceived) {
    harness::Stack stack;
    // A confirmed request of an unknown service padded to the largest NPDU:
    // it must reach the application layer (which rejects it).
    Bytes npdu = local(Bytes{0x00, 0x05, 0x09, 99});
    npdu.resize(1497, 0x00);
    auto r = stack.datagram(harness::bvll(kBvlcOriginalUnicastNpdu, npdu), kClientIp, kBacnetPort);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(hex(apduOf(r[0])), "60 09 09");
    Bytes forwarded{0x81, 0x04, 0x00, 0x00, 192, 0, 2, 30, 0xBA, 0xC0};
    forwarded = cat(forwarded, npdu);
    forwarded[2] = static_cast<uint8_t>(forwarded.size() >> 8);
    forwarded[3] = static_cast<uint8_t>(forwarded.size());
    EXPECT_EQ(stack.datagram(forwarded, kBbmdIp, kBacnetPort).size(), 1u);
    // One octet more than any datalink accepts is dropped, and so is a
    // datagram longer than the receive buffer.
    npdu.push_back(0);
    EXPECT_TRUE(
        stack.datagram(harness::bvll(kBvlcOriginalUnicastNpdu, npdu), kClientIp, kBacnetPort).empty());
    Bytes huge(2000, 0);
    huge[0] = 0x81;
    huge[1] = kBvlcOriginalUnicastNpdu;
    huge[2] = static_cast<uint8_t>(huge.size() >> 8);
    huge[3] = static_cast<uint8_t>(huge.size());
    EXPECT_TRUE(stack.datagram(huge, kClientIp, kBacnetPort).empty());
}

// Bursts of requests from many clients, some forwarded by a BBMD, many
// padded to the largest NPDU (the pool has fewer packets of that size than
// a poll takes), while now and then a cycle is cut short after its poll
// (its requests still queued when the next poll reads): a poll reads no
// datagram the pool has no packet for, so none is lost; what it leaves
// waits in the socket. Every request is answered once, to its client, in
// the order they came. Seed: BIP_INTAKE_SEED.
TEST(Bip, NoRequestIsLostWhenAPollFindsTheLastCyclesRequestsQueued) {
    const unsigned seed = meter::host::testSeed("BIP_INTAKE_SEED");
    SCOPED_TRACE("BIP_INTAKE_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    auto draw = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };
    harness::Stack stack;
    harness::takeSent();
    auto key = [](uint32_t address, uint16_t port, uint8_t invokeId) {
        return std::to_string(address) + ":" + std::to_string(port) + "/" + std::to_string(invokeId);
    };
    std::vector<std::string> asked;
    std::vector<std::string> answers;
    uint32_t requests = 0;
    bool cutShort = false;
    int quiet = 0;
    for (int step = 0; step < 150 || quiet < 5; ++step) {
        ASSERT_LT(step, 2000) << "the requests are worked off";
        const size_t answeredBefore = answers.size();
        const uint32_t burst = step < 150 && draw(0, 2) == 0 ? draw(0, 2 * kDatagramsPerPoll) : 0;
        const bool allLarge = draw(0, 1) == 0;
        for (uint32_t i = 0; i < burst; ++i, ++requests) {
            // Client and invoke id together name a request of the run.
            const uint32_t address = harness::ip(192, 0, 2, static_cast<uint8_t>(20 + requests / 256 % 40));
            const uint16_t port = harness::port(static_cast<uint16_t>(47808 + requests / 256 / 40 % 4));
            const auto invokeId = static_cast<uint8_t>(requests % 256);
            Bytes npdu = local(rp(invokeId, analogInput(1), kPropPresentValue));
            if (allLarge || draw(0, 1) == 0) {
                // An unknown service, padded: rejected with its invoke id.
                npdu = local(Bytes{0x00, 0x05, invokeId, 99});
                npdu.resize(kBipMaxNpdu - (draw(0, 3) == 0 ? 10 : 0), 0x00);
            }
            asked.push_back(key(address, port, invokeId));
            if (draw(0, 4) == 0) {
                Bytes forwarded{0x81, 0x04, 0x00, 0x00};
                forwarded.resize(10);
                std::memcpy(forwarded.data() + 4, &address, 4);
                std::memcpy(forwarded.data() + 8, &port, 2);
                forwarded = cat(forwarded, npdu);
                forwarded[2] = static_cast<uint8_t>(forwarded.size() >> 8);
                forwarded[3] = static_cast<uint8_t>(forwarded.size());
                harness::inject(forwarded, kBbmdIp, kBacnetPort, bipOwnAddress);
            } else {
                harness::inject(harness::bvll(kBvlcOriginalUnicastNpdu, npdu), address, port, bipOwnAddress);
            }
        }
        // At most one cycle in a row is cut short.
        cutShort = !cutShort && step < 150 && draw(0, 2) == 0;
        stackTick(5);
        if (!cutShort)
            stackProcess();
        for (const Datagram &d : harness::takeSent()) {
            const Bytes apdu = apduOf(d);
            if (apdu.size() >= 2 && (apdu[0] >> 4 == kPduComplexAck || apdu[0] >> 4 == kPduReject))
                answers.push_back(key(d.address, d.port, apdu[1]));
        }
        quiet = answers.size() == answeredBefore && !cutShort ? quiet + 1 : 0;
    }
    EXPECT_EQ(answers, asked);
    EXPECT_EQ(freePackets(), static_cast<uint32_t>(kPoolPackets));
}

// A cycle of the main loop takes every datagram waiting, within the poll's
// bounds: requests are not left behind a backlog, and what is not BACnet/IP
// is dropped without using up the requests' share.
TEST(Bip, OneCycleTakesWhatIsWaitingWithinItsBounds) {
    const Bytes garbage(64, 0x45);
    const struct {
        const char *name;
        uint32_t garbageBeforeEach;
        uint32_t requests;
        size_t answeredFirst;
        size_t waitingAfterFirst;
    } cases[] = {
        {"requests among garbage", 10, 10, 10, 0},
        {"more requests than one poll takes", 0, 100, kDatagramsPerPoll, 100 - kDatagramsPerPoll},
        {"more garbage than one poll reads", 300, 1, 0, 301 - kReceivesPerPoll},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness::Stack stack;
        for (uint32_t id = 1; id <= c.requests; ++id) {
            for (uint32_t g = 0; g < c.garbageBeforeEach; ++g) {
                harness::inject(garbage, kClientIp, kBacnetPort, bipOwnAddress);
            }
            const Bytes request = local(rp(static_cast<uint8_t>(id), analogInput(1), kPropPresentValue));
            harness::inject(harness::bvll(kBvlcOriginalUnicastNpdu, request), kClientIp, kBacnetPort,
                            bipOwnAddress);
        }
        // The answers to the client (the start announces the device too).
        const auto cycle = [] {
            stackTick(5);
            stackProcess();
            std::vector<Datagram> answers;
            for (Datagram &d : harness::takeSent()) {
                if (d.address == kClientIp && apduOf(d).size() > 1 && apduOf(d)[0] == kPduComplexAck << 4) {
                    answers.push_back(std::move(d));
                }
            }
            return answers;
        };
        const std::vector<Datagram> first = cycle();
        ASSERT_EQ(first.size(), c.answeredFirst);
        EXPECT_EQ(harness::pendingReceive(), c.waitingAfterFirst);
        // The rest in the next cycle, every answer in the order of the requests.
        const std::vector<Datagram> second = cycle();
        ASSERT_EQ(second.size(), c.requests - c.answeredFirst);
        EXPECT_EQ(harness::pendingReceive(), 0u);
        uint32_t next = 1;
        for (const std::vector<Datagram> *sent : {&first, &second}) {
            for (const Datagram &d : *sent) {
                EXPECT_EQ(apduOf(d)[1], next++);
            }
        }
    }
}

class ForeignDevice : public ::testing::Test {
  protected:
    // Advances whole seconds and returns what was sent meanwhile.
    std::vector<Datagram> seconds(harness::Stack &stack, int n) {
        stack.advance(static_cast<uint32_t>(n) * 1000, 250);
        return harness::takeSent();
    }
    // The BVLL function of the one datagram that a broadcast Who-Is answer
    // goes out with: Original-Broadcast-NPDU locally, Distribute-Broadcast-To-
    // Network through the BBMD.
    uint8_t broadcastFunction(harness::Stack &stack) {
        auto r = stack.request(Bytes{0x01, 0x00, 0x10, 0x08}, true);
        EXPECT_EQ(r.size(), 1u);
        return r.size() == 1 ? r[0].data[1] : 0;
    }
};

TEST_F(ForeignDevice, RegistersRenewsAtTtlAndBroadcastsThroughTheBbmd) {
    harness::Stack stack(withBbmd());
    harness::takeSent();
    auto sent = seconds(stack, 1);
    ASSERT_EQ(countFunction(sent, kBvlcRegisterForeignDevice, kBbmdIp), 1u);
    for (const auto &d : sent) {
        if (d.data[1] == kBvlcRegisterForeignDevice) {
            EXPECT_EQ(hex(d.data), "81 05 00 06 01 2C");
        }
    }
    EXPECT_EQ(bipFdState(), kFdWaiting);
    stack.datagram(bvlcResult(kBvlcSuccessfulCompletion), kBbmdIp, kBacnetPort);
    EXPECT_EQ(bipFdState(), kFdRegistered);

    // Broadcasts now go to the BBMD as Distribute-Broadcast-To-Network.
    auto r = stack.request(Bytes{0x01, 0x00, 0x10, 0x08}, true);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].data[1], kBvlcDistributeBroadcastToNetwork);
    EXPECT_EQ(r[0].address, kBbmdIp);

    EXPECT_EQ(countFunction(seconds(stack, 299), kBvlcRegisterForeignDevice, kBbmdIp), 0u);
    EXPECT_EQ(countFunction(seconds(stack, 1), kBvlcRegisterForeignDevice, kBbmdIp), 1u);
}

TEST_F(ForeignDevice, RefusedBroadcastRegistersAgainAtTheNextSecond) {
    harness::Stack stack(withBbmd());
    seconds(stack, 1);
    stack.datagram(bvlcResult(kBvlcSuccessfulCompletion), kBbmdIp, kBacnetPort);
    ASSERT_EQ(bipFdState(), kFdRegistered);
    // The BBMD lost its table and refuses the next broadcast.
    stack.datagram(bvlcResult(kBvlcDistributeBroadcastToNetworkNak), kBbmdIp, kBacnetPort);
    EXPECT_NE(bipFdState(), kFdRegistered);
    EXPECT_EQ(broadcastFunction(stack), kBvlcOriginalBroadcastNpdu);
    EXPECT_EQ(countFunction(seconds(stack, 1), kBvlcRegisterForeignDevice, kBbmdIp), 1u);
    stack.datagram(bvlcResult(kBvlcSuccessfulCompletion), kBbmdIp, kBacnetPort);
    EXPECT_EQ(bipFdState(), kFdRegistered);
}

TEST_F(ForeignDevice, RefusalRetriesAfterThreeSeconds) {
    harness::Stack stack(withBbmd());
    seconds(stack, 1);
    stack.datagram(bvlcResult(kBvlcRegisterForeignDeviceNak), kBbmdIp, kBacnetPort);
    EXPECT_EQ(bipFdState(), kFdNotRegistered);
    EXPECT_EQ(countFunction(seconds(stack, 2), kBvlcRegisterForeignDevice, kBbmdIp), 0u);
    EXPECT_EQ(countFunction(seconds(stack, 1), kBvlcRegisterForeignDevice, kBbmdIp), 1u);
    // Broadcasts stay local while not registered.
    EXPECT_EQ(broadcastFunction(stack), kBvlcOriginalBroadcastNpdu);
}

TEST_F(ForeignDevice, SilenceRetriesEveryTenSecondsAndBacksOffAfterEleven) {
    harness::Stack stack(withBbmd());
    std::vector<int> at;
    for (int t = 1; t <= 200; ++t) {
        if (countFunction(seconds(stack, 1), kBvlcRegisterForeignDevice, kBbmdIp) == 1)
            at.push_back(t);
    }
    std::vector<int> expected;
    for (int i = 0; i < 11; ++i)
        expected.push_back(1 + 10 * i);
    expected.push_back(161);
    for (int i = 1; 161 + 10 * i <= 200; ++i)
        expected.push_back(161 + 10 * i);
    EXPECT_EQ(at, expected);
}

TEST_F(ForeignDevice, ResultsFromOtherNodesDoNotChangeTheRegistration) {
    harness::Stack stack(withBbmd());
    seconds(stack, 1);
    stack.datagram(bvlcResult(kBvlcSuccessfulCompletion), kClientIp, kBacnetPort);
    EXPECT_EQ(bipFdState(), kFdWaiting);
    stack.datagram(Bytes{0x81, 0x00, 0x00, 0x05, 0x00}, kBbmdIp, kBacnetPort);
    EXPECT_EQ(bipFdState(), kFdWaiting);
}

TEST_F(ForeignDevice, RestartDeletesTheEntryAndRegistersAgain) {
    {
        harness::Stack stack(withBbmd());
        seconds(stack, 1);
        stack.datagram(bvlcResult(kBvlcSuccessfulCompletion), kBbmdIp, kBacnetPort);
        ASSERT_EQ(bipFdState(), kFdRegistered);
        stackShutdown();
        auto sent = harness::takeSent();
        ASSERT_EQ(countFunction(sent, kBvlcDeleteForeignDeviceTableEntry, kBbmdIp), 1u);
        for (const auto &d : sent) {
            if (d.data[1] == kBvlcDeleteForeignDeviceTableEntry) {
                EXPECT_EQ(hex(d.data), "81 08 00 0A C0 00 02 0A BA C0");
            }
        }
    }
    harness::Stack again(withBbmd());
    EXPECT_NE(bipFdState(), kFdRegistered);
    // Until the BBMD confirms, broadcasts are local, and the registration is
    // sent at the first second.
    auto r = again.request(Bytes{0x01, 0x00, 0x10, 0x08}, true);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].data[1], kBvlcOriginalBroadcastNpdu);
    EXPECT_EQ(countFunction(seconds(again, 1), kBvlcRegisterForeignDevice, kBbmdIp), 1u);
}

}  // namespace

// The real UDP socket, in a private network namespace of this test process
// so that the BACnet port cannot collide with anything else.
class RealUdp : public ::testing::Test {
  protected:
    int client = -1;

    OwnNetworkNamespace network;

    void SetUp() override {
        if (std::string why; !network.enter(why))
            GTEST_SKIP() << why;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
        close(s);
        testapp::configure(testapp::Config{});
        bipSetSocketOps(nullptr);
        bipOwnAddress = htonl(INADDR_LOOPBACK);
        bipBroadcastAddress = htonl(0x7FFFFFFF);
        client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(40000);
        ASSERT_EQ(bind(client, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    }

    void TearDown() override {
        stackShutdown();
        if (client >= 0)
            close(client);
        network.leave();
    }

    void send(const Bytes &message) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(47808);
        ASSERT_EQ(
            sendto(client, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(message.size()));
    }

    // Runs the stack for a while and returns the first datagram back.
    Bytes serveAndReceive() {
        for (int i = 0; i < 200; ++i) {
            stackTick(1);
            stackProcess();
            uint8_t buffer[2048];
            ssize_t n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                return Bytes(buffer, buffer + n);
            usleep(1000);
        }
        return {};
    }
};

TEST_F(RealUdp, BindFailureIsReportedAndTheStackStartsOnceThePortIsFree) {
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(47808);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    testapp::clearLog();
    EXPECT_FALSE(stackInit(kPortBip));
    EXPECT_TRUE(testapp::logContains("ZOR BACnet:  Error binding UDP socket"));
    EXPECT_TRUE(testapp::logContains("bipInit: socket error opening first bip socket"));
    stackShutdown();
    close(blocker);

    ASSERT_TRUE(stackInit(kPortBip));
    send(harness::bvll(kBvlcOriginalUnicastNpdu, local(rp(1, analogInput(1), kPropPresentValue))));
    Bytes reply = serveAndReceive();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(hex(Bytes(reply.begin() + 6, reply.end())),
              "30 01 0C 0C 00 00 00 01 19 55 3E 44 3F C0 00 00 3F");
    stackShutdown();
}

TEST_F(RealUdp, MaximumDatagramIsReceivedAndAnOversizedOneDropped) {
    ASSERT_TRUE(stackInit(kPortBip));
    Bytes npdu = local(Bytes{0x00, 0x05, 0x09, 99});
    npdu.resize(1497, 0);
    send(harness::bvll(kBvlcOriginalUnicastNpdu, npdu));
    Bytes reply = serveAndReceive();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(hex(Bytes(reply.begin() + 6, reply.end())), "60 09 09");
    // A datagram longer than the receive buffer is recognised as truncated,
    // even when its first kBipReceiveBuffer octets make a whole message of
    // their own: a Read-Broadcast-Distribution-Table whose BVLL length says
    // 1600. Sent alone, those 1600 octets are answered with a NAK.
    Bytes head(kBipReceiveBuffer, 0);
    head[0] = 0x81;
    head[1] = kBvlcReadBroadcastDistributionTable;
    head[2] = static_cast<uint8_t>(head.size() >> 8);
    head[3] = static_cast<uint8_t>(head.size());
    send(head);
    EXPECT_EQ(hex(serveAndReceive()), "81 00 00 06 00 20");
    Bytes huge = head;
    huge.resize(3000, 0);
    send(huge);
    EXPECT_TRUE(serveAndReceive().empty());
    stackShutdown();
}

namespace {

// The drops counter of the socket on UDP port 47808, from the kernel's table
// of this thread's network namespace: datagrams that never went into the
// socket's receive buffer.
long long bacnetSocketDrops() {
    std::ifstream table("/proc/thread-self/net/udp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field, last;
        fields >> slot >> local;
        if (local.size() < 5 || local.substr(local.size() - 5) != ":BAC0")
            continue;
        while (fields >> field)
            last = field;
        return std::stoll(last);
    }
    return -1;
}

}  // namespace

// The meter's broadcasts come back to its own wildcard-bound socket. They
// are dropped by the kernel before they take room in the receive buffer
// (counted as the socket's drops), so a burst of the meter's own answers
// cannot crowd out a request; others' datagrams still come in.
TEST_F(RealUdp, OwnBroadcastsNeverEnterTheReceiveBuffer) {
    // A broadcast address on the loopback network, so that every broadcast
    // the meter sends comes back to it (from its own address and port) as
    // it would on a LAN.
    bipBroadcastAddress = htonl(0x7F000002);
    ASSERT_TRUE(stackInit(kPortBip));
    for (int i = 0; i < 5; ++i) {
        stackTick(1);
        stackProcess();
    }
    const long long before = bacnetSocketDrops();
    ASSERT_GE(before, 0);
    // A global Who-Is: an I-Am from the root and from each of the three
    // virtual devices of the test application.
    send(harness::bvll(kBvlcOriginalUnicastNpdu, Bytes{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08}));
    for (int i = 0; i < 200 && bacnetSocketDrops() < before + 4; ++i) {
        stackTick(1);
        stackProcess();
        usleep(1000);
    }
    EXPECT_EQ(bacnetSocketDrops(), before + 4);
    send(harness::bvll(kBvlcOriginalUnicastNpdu, local(rp(1, analogInput(1), kPropPresentValue))));
    Bytes reply = serveAndReceive();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(hex(Bytes(reply.begin() + 6, reply.end())), "30 01 0C 0C 00 00 00 01 19 55 3E 44 3F C0 00 00 3F");
    EXPECT_EQ(bacnetSocketDrops(), before + 4);
    stackShutdown();
}
