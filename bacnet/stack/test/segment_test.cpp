// Segmented transfer in virtual time: windows, SegmentACKs, retries and
// aborts on the sending side, reassembly and duplicates on the receiving one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bacnet/stack/apdu.h"
#include "bacnet/stack/datalink.h"
#include "bacnet/stack/segment.h"
#include "bacnet/stack/stack.h"
#include "test_seed.h"
#include "test_util.h"

using harness::Bytes;
using namespace tu;

namespace {

testapp::Config manyObjects() {
    testapp::Config config;
    config.rootObjects = 200;
    return config;
}

// The service data of a (segmented) ComplexACK.
Bytes dataOf(const Bytes &apdu) {
    size_t header = (apdu[0] & kApduSegmentedMessage) ? 5 : 3;
    return Bytes(apdu.begin() + static_cast<long>(header), apdu.end());
}

class Sending : public ::testing::Test {
  protected:
    harness::Stack stack{manyObjects()};
    Bytes whole;  // the ACK's service data as sent unsegmented

    void SetUp() override {
        auto r = stack.request(local(rp(1, deviceObjectId(1234), kPropObjectList)));
        ASSERT_EQ(r.size(), 1u);
        whole = dataOf(apduOf(r[0]));
        ASSERT_GT(whole.size(), 950u);
        ASSERT_LT(whole.size(), 3 * 475u);
    }
};

TEST_F(Sending, FirstSegmentAloneThenTheWindowTheClientAsks) {
    auto r = stack.request(longRead(5, 0x33));
    ASSERT_EQ(r.size(), 1u);
    Bytes first = apduOf(r[0]);
    EXPECT_EQ(hex(Bytes(first.begin(), first.begin() + 5)), "3C 05 00 01 0C");
    EXPECT_EQ(first.size(), 480u);
    r = stack.request(segmentAck(5, 0, 4));
    ASSERT_EQ(r.size(), 2u);
    Bytes second = apduOf(r[0]);
    Bytes third = apduOf(r[1]);
    EXPECT_EQ(hex(Bytes(second.begin(), second.begin() + 5)), "3C 05 01 01 0C");
    EXPECT_EQ(hex(Bytes(third.begin(), third.begin() + 5)), "38 05 02 01 0C");
    Bytes joined = cat(cat(dataOf(first), dataOf(second)), dataOf(third));
    EXPECT_EQ(joined, whole);
    EXPECT_EQ(segSlotsInUse(), 1);
    EXPECT_TRUE(stack.request(segmentAck(5, 2, 4)).empty());
    EXPECT_EQ(segSlotsInUse(), 0);
}

TEST_F(Sending, PartialAcknowledgementResendsFromTheNextSegment) {
    stack.request(longRead(5, 0x33));
    stack.request(segmentAck(5, 0, 4));
    // Segment 1 arrived, segment 2 did not: the next window starts at 2.
    auto r = stack.request(segmentAck(5, 1, 4));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(apduOf(r[0])[0], 0x38);
    EXPECT_EQ(apduOf(r[0])[2], 2);
}

TEST_F(Sending, AcknowledgementsOutsideTheWindowAreIgnored) {
    stack.request(longRead(5, 0x33));
    // Sequence numbers never sent in this window would move the window past
    // the message.
    for (uint8_t sequence : {1, 5, 200}) {
        SCOPED_TRACE(static_cast<int>(sequence));
        EXPECT_TRUE(stack.request(segmentAck(5, sequence, 16)).empty());
    }
    EXPECT_EQ(segSlotsInUse(), 1);
    EXPECT_EQ(stack.request(segmentAck(5, 0, 1)).size(), 1u);
}

TEST_F(Sending, ThreeTimerExpiriesResendTheWindowTheFourthDropsTheTransfer) {
    stack.request(longRead(5, 0x33));
    stack.advance(30000, 100);
    auto r = harness::takeSent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(apduOf(r[0])[2], 0);  // segment 0 alone again
    stack.request(segmentAck(5, 0, 1));
    // The count runs over the whole transfer: two more in a later window.
    stack.advance(30000, 100);
    stack.advance(30000, 100);
    EXPECT_EQ(harness::takeSent().size(), 2u);
    EXPECT_EQ(segSlotsInUse(), 1);
    stack.advance(30000, 100);
    EXPECT_TRUE(harness::takeSent().empty());
    EXPECT_EQ(segSlotsInUse(), 0);
}

TEST_F(Sending, AnAbortOfThePeerEndsTheTransferAnotherPeersDoesNot) {
    stack.request(longRead(7, 0x33));
    stack.datagram(harness::bvll(0x0A, local(Bytes{0x70, 0x07, 0x00}, false)), harness::ip(192, 0, 2, 21),
                   harness::port(47808));
    EXPECT_EQ(segSlotsInUse(), 1);
    stack.request(local(Bytes{0x70, 0x08, 0x00}, false));
    EXPECT_EQ(segSlotsInUse(), 1);
    stack.request(local(Bytes{0x70, 0x07, 0x00}, false));
    EXPECT_EQ(segSlotsInUse(), 0);
}

// Sends a confirmed request of the stack to the client under an allocated
// invoke id, long enough to go out in segments.
bool sendSegmentedRequest(int id) {
    BACnetAddress peer = clientPeer();
    peer.maxApdu = 480;
    peer.maxSegments = 0xFFFF;
    peer.segmentedResponseAccepted = 1;
    const Bytes message =
        cat(Bytes{0x00, 0x05, static_cast<uint8_t>(id), kSvcConfirmedEventNotification}, Bytes(1000, 0x55));
    PduBuffer b;
    if (pduInit(&b) != 0 || pduWriteNpduHeader(&b, &peer, true) != 0 ||
        pduAppendBytes(&b, static_cast<uint32_t>(message.size()), message.data()) != 0 ||
        tsmStoreSegmented(&peer, &b, id) != 0) {
        pduFree(&b);
        return false;
    }
    return apduSendResponse(&peer, &b, true) == 0;
}

// The client's request and the stack's request share an invoke id, each
// with a segmented transfer running (the ComplexACK's started first): a
// Reject or Abort of the client is the answer to the stack's request while
// that waits, and ends only that request's transfer; once none waits, it
// ends the ComplexACK's.
TEST_F(Sending, AnAnswerToAWaitingRequestLeavesTheComplexAckRunning) {
    const std::pair<const char *, uint8_t> answers[] = {{"Reject", 0x60}, {"Abort", 0x71}};
    for (const auto &[name, pdu] : answers) {
        SCOPED_TRACE(name);
        RequestCompletion done{kCompletionWaiting, 0, 0};
        int id = tsmAllocInvokeId(kSvcConfirmedEventNotification, &done);
        ASSERT_GE(id, 0);
        const auto invoke = static_cast<uint8_t>(id);
        ASSERT_EQ(stack.request(longRead(invoke, 0x33)).size(), 1u);
        ASSERT_TRUE(sendSegmentedRequest(id));
        ASSERT_EQ(harness::takeSent().size(), 1u);
        ASSERT_EQ(segSlotsInUse(), 2);
        const Bytes answer = local(Bytes{pdu, invoke, kAbortReasonSegmentationNotSupported}, false);
        EXPECT_TRUE(stack.request(answer).empty());
        EXPECT_EQ(done.state, kCompletionDone);
        EXPECT_EQ(done.result, errMake(pdu == 0x60 ? kClassReject : kClassAbort, 4));
        EXPECT_FALSE(tsmIsActive(id));
        EXPECT_EQ(segSlotsInUse(), 1);
        // The ComplexACK goes on with its next window.
        auto r = stack.request(segmentAck(invoke, 0, 4));
        ASSERT_EQ(r.size(), 2u);
        Bytes next = apduOf(r[0]);
        EXPECT_EQ(Bytes(next.begin(), next.begin() + 3), (Bytes{0x3C, invoke, 1}));
        stack.request(answer);
        EXPECT_EQ(segSlotsInUse(), 0);
    }
}

TEST_F(Sending, LimitsOfTheClientAndOfTheSlots) {
    // Two segments of 480 cannot carry it: Abort buffer-overflow.
    EXPECT_EQ(answer(stack, longRead(2, 0x13)), "71 02 01");
    // No segmented-response-accepted: Abort segmentation-not-supported.
    EXPECT_EQ(answer(stack, local(rp(3, deviceObjectId(1234), kPropObjectList, kNone, 0x33))), "71 03 04");
    for (uint8_t id = 10; id < 14; ++id)
        EXPECT_EQ(stack.request(longRead(id, 0x33)).size(), 1u);
    // A fifth transfer finds no slot; a retry of a running one is dropped.
    EXPECT_EQ(answer(stack, longRead(14, 0x33)), "71 0E 01");
    EXPECT_TRUE(stack.request(longRead(10, 0x33)).empty());
    EXPECT_EQ(segSlotsInUse(), 4);
}

// Four clients whose first segment is never acknowledged hold every slot:
// once they have waited longer than a live client takes to acknowledge (the
// APDU timeout), a new client's answer takes the slot of the one that waited
// longest; a transfer whose client acknowledged within the timeout is not
// taken.
TEST_F(Sending, SilentTransfersGiveTheirSlotsToNewClients) {
    auto from = [&](uint8_t host, const Bytes &npdu) {
        return stack.datagram(harness::bvll(kBvlcOriginalUnicastNpdu, npdu), harness::ip(192, 0, 2, host),
                              harness::port(47808));
    };
    for (uint8_t i = 0; i < 4; ++i) {
        ASSERT_EQ(from(static_cast<uint8_t>(30 + i), longRead(10, 0x33)).size(), 1u);
        stack.advance(100);
    }
    ASSERT_EQ(segSlotsInUse(), 4);
    // Fresh transfers all: the fifth client is refused for now.
    EXPECT_EQ(hex(apduOf(from(40, longRead(20, 0x33)).at(0))), "71 14 01");
    // The client of 31 acknowledges and is served on; the others stay silent.
    auto r = from(31, segmentAck(10, 0, 1));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(apduOf(r[0])[2], 1);
    // The transfers started 100 ms apart, the first at 0 ms; it is 400 ms.
    const uint32_t timeout = testapp::Config{}.apduTimeoutMs;
    stack.advance(timeout - 500);
    EXPECT_EQ(hex(apduOf(from(40, longRead(21, 0x33)).at(0))), "71 15 01");
    stack.advance(100);  // client 30 has waited the APDU timeout now

    // The fifth client gets its whole answer in segments.
    r = from(40, longRead(22, 0x33));
    ASSERT_EQ(r.size(), 1u);
    Bytes joined = dataOf(apduOf(r[0]));
    r = from(40, segmentAck(22, 0, 4));
    ASSERT_EQ(r.size(), 2u);
    joined = cat(cat(joined, dataOf(apduOf(r[0]))), dataOf(apduOf(r[1])));
    EXPECT_EQ(joined, whole);
    EXPECT_TRUE(from(40, segmentAck(22, 2, 4)).empty());
    EXPECT_EQ(segSlotsInUse(), 3);

    // Three more clients take the free slot and those of 32 and 33; then
    // only the transfer acknowledged less than the timeout ago holds one.
    stack.advance(300);
    for (uint8_t id = 23; id < 26; ++id)
        EXPECT_EQ(from(static_cast<uint8_t>(41 + id - 23), longRead(id, 0x33)).size(), 1u) << int{id};
    EXPECT_EQ(hex(apduOf(from(44, longRead(26, 0x33)).at(0))), "71 1A 01");
    // The silent clients' transfers are gone; 31's goes on to its end.
    EXPECT_TRUE(from(30, segmentAck(10, 0, 1)).empty());
    r = from(31, segmentAck(10, 1, 1));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(apduOf(r[0])[0], 0x38);
}

// Four clients acknowledge part of their answer, each in its own way, and
// fall silent with the rest unsent or unacknowledged: each holds its slot
// against a new client for the APDU timeout since its last acknowledgement
// that moved its window, and no longer, whichever segment that acknowledged.
TEST_F(Sending, ClientsSilentSinceTheirLastAcknowledgementGiveTheirSlots) {
    auto from = [&](uint8_t host, const Bytes &npdu) {
        return stack.datagram(harness::bvll(kBvlcOriginalUnicastNpdu, npdu), harness::ip(192, 0, 2, host),
                              harness::port(47808));
    };
    struct Peer {
        const char *how;
        std::vector<std::pair<uint8_t, uint8_t>> acks;  // sequence, window
    };
    const Peer peers[] = {
        {"segment 0, window 1", {{0, 1}}},
        {"segment 0, window 4", {{0, 4}}},
        {"segment 0, then again", {{0, 1}, {0, 1}}},
        {"segments 0 and 1", {{0, 1}, {1, 1}}},
    };
    // Only an acknowledgement that moves the window is heard: segment 0
    // again is the previous window's.
    const uint32_t timeout = testapp::Config{}.apduTimeoutMs;
    uint32_t now = 0;
    uint32_t heard[4];  // each client's last acknowledgement
    for (uint8_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(peers[i].how);
        const auto host = static_cast<uint8_t>(30 + i);
        ASSERT_EQ(from(host, longRead(10, 0x33)).size(), 1u);
        int moved = -1;
        for (const auto &[sequence, window] : peers[i].acks) {
            stack.advance(100);
            now += 100;
            from(host, segmentAck(10, sequence, window));
            if (sequence != moved) {
                heard[i] = now;
                moved = sequence;
            }
        }
        stack.advance(100);
        now += 100;
    }
    ASSERT_EQ(segSlotsInUse(), 4);
    // Long after each transfer began, but not the timeout after the first
    // client's last acknowledgement.
    stack.advance(heard[0] + timeout - now - 5);
    now = heard[0] + timeout - 5;
    EXPECT_EQ(hex(apduOf(from(40, longRead(20, 0x33)).at(0))), "71 14 01");
    stack.advance(5);
    now += 5;
    // One new client now, one more each time another client's silence
    // reaches the timeout; the peers in the order they fell silent.
    for (uint8_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(peers[i].how);
        const auto id = static_cast<uint8_t>(21 + i);
        auto r = from(static_cast<uint8_t>(40 + i), longRead(id, 0x33));
        ASSERT_EQ(r.size(), 1u);
        const Bytes first = apduOf(r[0]);
        EXPECT_EQ(hex(Bytes(first.begin(), first.begin() + 3)), hex(Bytes{0x3C, id, 0x00}));
        EXPECT_EQ(hex(apduOf(from(50, longRead(30, 0x33)).at(0))), "71 1E 01");
        // The silent client's transfer is gone: its acknowledgement moves
        // nothing.
        const auto &[sequence, window] = peers[i].acks.back();
        EXPECT_TRUE(from(static_cast<uint8_t>(30 + i), segmentAck(10, static_cast<uint8_t>(sequence + 1), window))
                        .empty());
        if (i < 3) {
            stack.advance(heard[i + 1] + timeout - now);
            now = heard[i + 1] + timeout;
        }
    }
}

// Clients start transfers, acknowledge segments (in the window, the previous
// window again or the window before the first, or outside it; another host
// with a client's invoke id too) and fall silent for random spells; often
// several clients are UDP ports of one host. A client is heard only when
// its acknowledgement moves its window. Whenever every slot is taken, a new
// client takes the slot of the client silent longest once one was silent
// for the APDU timeout (lowered here, to 2 s); else that of the client
// silent longest among those whose host holds at least two slots more than
// the new client's, which is told with an Abort; else it is refused. Each
// round lasts less than the segment timer, so no window is resent. Seed:
// SEGMENT_SEED.
TEST(SendingSlots, ASlotIsHeldOnlyByAClientHeardWithinTheApduTimeoutAndItsHostsShare) {
    const unsigned seed = meter::host::testSeed("SEGMENT_SEED");
    SCOPED_TRACE("SEGMENT_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    auto draw = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    testapp::Config config = manyObjects();
    config.apduTimeoutMs = 2000;
    constexpr int kSegments = 3;  // of the object list at 480 octets

    // A client's transfer as the client sees it.
    struct Transfer {
        uint8_t host;
        uint16_t port;
        uint8_t invokeId;
        int acknowledged;  // segments
        int sent;          // segments
        int64_t heardAt;   // its last acknowledgement, or the request
    };
    int refused = 0;
    int takenSilent = 0;
    int takenShare = 0;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        harness::Stack stack(config);
        std::vector<Transfer> running;
        std::vector<Transfer> ended;  // taken by a new client
        int64_t now = 0;
        uint8_t nextId = 0;
        // Some rounds have clients on few hosts with many ports.
        const int lastHost = draw(0, 1) == 0 ? 1 : 7;
        auto from = [&](uint8_t host, uint16_t port, const Bytes &npdu) {
            return stack.datagram(harness::bvll(kBvlcOriginalUnicastNpdu, npdu), harness::ip(192, 0, 2, host),
                                  harness::port(port));
        };
        auto holds = [&](uint8_t host) {
            return std::count_if(running.begin(), running.end(), [&](const Transfer &t) { return t.host == host; });
        };
        for (int step = 0; step < 60 && now < 26000; ++step) {
            // Every event at its own time, so that no two clients were
            // silent equally long.
            const uint32_t ms = draw(0, 3) == 0 ? static_cast<uint32_t>(draw(1, 600) * 5) : 5u;
            stack.advance(ms);
            now += ms;
            for (const harness::Datagram &d : harness::takeSent()) {
                const Bytes apdu = apduOf(d);
                ASSERT_TRUE(apdu.empty() || apdu[0] >> 4 != kPduComplexAck) << "nothing is resent within a round";
            }
            const int what = draw(0, 9);
            if (what < 4 || running.empty()) {
                const auto host = static_cast<uint8_t>(30 + draw(0, lastHost));
                const auto port = static_cast<uint16_t>(47808 + draw(0, 3));
                const uint8_t id = nextId++;
                auto r = from(host, port, longRead(id, 0x33));
                auto victim = running.end();
                for (auto it = running.begin(); it != running.end(); ++it) {
                    if (now - it->heardAt >= config.apduTimeoutMs && (victim == running.end() || it->heardAt < victim->heardAt))
                        victim = it;
                }
                bool told = false;
                if (running.size() == 4 && victim == running.end()) {
                    const auto newcomer = holds(host);
                    for (auto it = running.begin(); it != running.end(); ++it) {
                        if (holds(it->host) >= newcomer + 2 && (victim == running.end() || it->heardAt < victim->heardAt))
                            victim = it;
                    }
                    told = victim != running.end();
                }
                if (running.size() == 4 && victim == running.end()) {
                    ASSERT_EQ(r.size(), 1u);
                    EXPECT_EQ(hex(apduOf(r[0])), hex(Bytes{0x71, id, 0x01})) << "at " << now << " ms";
                    // No other host holds more than half of the slots.
                    for (const Transfer &other : running)
                        EXPECT_TRUE(other.host == host || holds(other.host) <= 2) << "at " << now << " ms";
                    ++refused;
                    continue;
                }
                ASSERT_EQ(r.size(), told ? 2u : 1u) << "at " << now << " ms";
                if (told) {
                    // The Abort goes to the client that gives its slot.
                    EXPECT_EQ(r[0].address, harness::ip(192, 0, 2, victim->host));
                    EXPECT_EQ(r[0].port, harness::port(victim->port));
                    EXPECT_EQ(hex(apduOf(r[0])), hex(Bytes{0x71, victim->invokeId, 0x03}));
                }
                EXPECT_EQ(apduOf(r.back())[0], 0x3C) << "at " << now << " ms";
                if (running.size() == 4) {
                    ++(told ? takenShare : takenSilent);
                    ended.push_back(*victim);
                    running.erase(victim);
                }
                running.push_back(Transfer{host, port, id, 0, 1, now});
                EXPECT_EQ(segSlotsInUse(), static_cast<int>(running.size()));
                continue;
            }
            if (what == 9 && !ended.empty()) {
                // A client whose transfer was taken acknowledges: nothing.
                const Transfer &t = ended[static_cast<size_t>(draw(0, static_cast<int>(ended.size()) - 1))];
                EXPECT_TRUE(from(t.host, t.port, segmentAck(t.invokeId, static_cast<uint8_t>(t.sent - 1), 1)).empty());
                continue;
            }
            auto t = running.begin() + draw(0, static_cast<int>(running.size()) - 1);
            const int kind = draw(0, 4);
            if (kind == 0) {
                // The previous window again, or before the first window the
                // sequence before 0: nothing sent, and it moves nothing, so
                // the client is not heard.
                EXPECT_TRUE(
                    from(t->host, t->port, segmentAck(t->invokeId, static_cast<uint8_t>(t->acknowledged - 1), 1))
                        .empty());
            } else if (kind == 1) {
                // A sequence never sent: ignored, and not heard.
                EXPECT_TRUE(from(t->host, t->port, segmentAck(t->invokeId, 200, 1)).empty());
            } else if (kind == 2 && draw(0, 1) == 0) {
                // Another port of the host, or another host, with the
                // client's invoke id: not the client.
                const bool otherPort = draw(0, 1) == 0;
                const auto host = otherPort ? t->host : static_cast<uint8_t>(29);
                const auto port = static_cast<uint16_t>(otherPort ? 47900 : 47808);
                EXPECT_TRUE(from(host, port, segmentAck(t->invokeId, static_cast<uint8_t>(t->sent - 1), 1)).empty());
            } else {
                // Everything sent, with a window of 1 or 2.
                const auto window = static_cast<uint8_t>(draw(1, 2));
                auto r = from(t->host, t->port, segmentAck(t->invokeId, static_cast<uint8_t>(t->sent - 1), window));
                t->acknowledged = t->sent;
                t->heardAt = now;
                if (t->acknowledged == kSegments) {
                    EXPECT_TRUE(r.empty());
                    running.erase(t);
                } else {
                    const int more = std::min<int>(window, kSegments - t->acknowledged);
                    ASSERT_EQ(r.size(), static_cast<size_t>(more));
                    EXPECT_EQ(apduOf(r[0])[2], t->acknowledged);
                    t->sent += more;
                }
            }
            EXPECT_EQ(segSlotsInUse(), static_cast<int>(running.size()));
        }
    }
    // The run met every side of the rule.
    EXPECT_GT(refused, 0);
    EXPECT_GT(takenSilent, 0);
    EXPECT_GT(takenShare, 0);
}

// Four UDP ports of one host each read a long answer in 50-octet segments
// (about 23 of them) and acknowledge one segment every 3 s: alive, and each
// transfer would hold its slot for over a minute. Clients of other hosts are
// served at once all the same: each new one takes a slot of the host that
// holds two more than its own, whose client is told with an Abort
// (preempted), until every host holds one; that host's ports asking again
// are refused, as is a fifth host's client.
TEST_F(Sending, SlowClientsOfOneHostKeepOnlyTheirShareOfTheSlots) {
    auto from = [&](uint8_t host, uint16_t port, const Bytes &npdu) {
        return stack.datagram(harness::bvll(kBvlcOriginalUnicastNpdu, npdu), harness::ip(192, 0, 2, host),
                              harness::port(port));
    };
    constexpr uint8_t kSmall = 0x70;  // any number of segments of 50 octets
    struct Slow {
        uint16_t port;
        uint8_t next;  // the segment to acknowledge next
        bool running;
    };
    std::vector<Slow> slow;
    int finished = 0;
    for (uint16_t i = 0; i < 4; ++i) {
        const auto port = static_cast<uint16_t>(47808 + i);
        ASSERT_EQ(from(30, port, longRead(10, kSmall)).size(), 1u);
        slow.push_back({port, 0, true});
    }
    ASSERT_EQ(segSlotsInUse(), 4);
    // Each slow client moves its window by one segment every 3 s.
    auto wait = [&](uint32_t ms) {
        for (uint32_t t = 0; t < ms; t += 3000) {
            stack.advance(3000);
            for (Slow &c : slow) {
                if (!c.running)
                    continue;
                auto r = from(30, c.port, segmentAck(10, c.next, 1));
                ++c.next;
                if (r.empty()) {
                    c.running = false;  // the last segment was acknowledged
                    ++finished;
                }
            }
        }
    };
    wait(15000);
    EXPECT_EQ(hex(apduOf(from(30, 47812, longRead(11, kSmall)).at(0))), "71 0B 01") << "the host holds them all";
    // Three clients of other hosts, one after another: each served at once.
    for (uint8_t host = 40; host < 43; ++host) {
        SCOPED_TRACE(int{host});
        auto r = from(host, 47808, longRead(20, 0x33));
        ASSERT_EQ(r.size(), 2u);
        // The slow client that moved least recently (all moved together: the
        // first) gives its slot and is told.
        auto gives = std::find_if(slow.begin(), slow.end(), [](const Slow &c) { return c.running; });
        EXPECT_EQ(r[0].address, harness::ip(192, 0, 2, 30));
        EXPECT_EQ(r[0].port, harness::port(gives->port));
        EXPECT_EQ(hex(apduOf(r[0])), "71 0A 03");
        gives->running = false;
        const Bytes first = apduOf(r[1]);
        EXPECT_EQ(hex(Bytes(first.begin(), first.begin() + 3)), "3C 14 00");
        wait(3000);
        // Its acknowledgement moves nothing now, and asking again is refused.
        EXPECT_TRUE(from(30, gives->port, segmentAck(10, gives->next, 1)).empty());
        EXPECT_EQ(hex(apduOf(from(30, gives->port, longRead(12, kSmall)).at(0))), "71 0C 01");
    }
    // Every host holds one slot now: a fifth host waits.
    EXPECT_EQ(hex(apduOf(from(43, 47808, longRead(21, 0x33)).at(0))), "71 15 01");
    EXPECT_EQ(finished, 0);
    // The last slow client goes on to its end, and the new ones to theirs.
    wait(60000);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(segSlotsInUse(), 3);
    for (uint8_t host = 40; host < 43; ++host) {
        auto r = from(host, 47808, segmentAck(20, 0, 4));
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(apduOf(r[1])[0], 0x38);
        EXPECT_TRUE(from(host, 47808, segmentAck(20, 2, 4)).empty());
    }
    EXPECT_EQ(segSlotsInUse(), 0);
}

// Four clients keep acknowledging, every 4 s, a window that moves nothing:
// the window before the first (sequence 255 while segment 0 waits) or the
// previous one (segment 0 again once segment 1 was sent). None of it keeps a
// slot: a fifth client is refused until the APDU timeout since a client last
// moved its window and served once it has passed, taking the slots in the
// order their clients last moved.
TEST_F(Sending, ClientsThatOnlyReacknowledgeGiveTheirSlotsAfterTheApduTimeout) {
    auto from = [&](uint8_t host, const Bytes &npdu) {
        return stack.datagram(harness::bvll(kBvlcOriginalUnicastNpdu, npdu), harness::ip(192, 0, 2, host),
                              harness::port(47808));
    };
    struct Peer {
        const char *how;
        bool movesOnce;     // acknowledges segment 0 once, then only again
        uint8_t reacknowledges;
    };
    const Peer peers[] = {
        {"the window before the first", false, 255},
        {"the previous window", true, 0},
        {"the window before the first again", false, 255},
        {"the previous window again", true, 0},
    };
    const uint32_t timeout = testapp::Config{}.apduTimeoutMs;
    uint32_t now = 0;
    uint32_t moved[4];
    for (uint8_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(peers[i].how);
        const auto host = static_cast<uint8_t>(30 + i);
        ASSERT_EQ(from(host, longRead(10, 0x33)).size(), 1u);
        moved[i] = now;
        if (peers[i].movesOnce) {
            stack.advance(50);
            now += 50;
            ASSERT_EQ(from(host, segmentAck(10, 0, 1)).size(), 1u);
            moved[i] = now;
        }
        stack.advance(100);
        now += 100;
    }
    ASSERT_EQ(segSlotsInUse(), 4);
    // Time passes in 5 ms ticks; every 4 s each client acknowledges its old
    // window again, which sends nothing.
    auto until = [&](uint32_t to) {
        while (now < to) {
            stack.advance(5);
            now += 5;
            if (now % 4000 == 0) {
                for (uint8_t i = 0; i < 4; ++i) {
                    EXPECT_TRUE(from(static_cast<uint8_t>(30 + i), segmentAck(10, peers[i].reacknowledges, 1)).empty())
                        << peers[i].how << " at " << now;
                }
            }
        }
    };
    uint8_t id = 20;
    for (uint8_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(peers[i].how);
        until(moved[i] + timeout - 5);
        EXPECT_EQ(hex(apduOf(from(40, longRead(id, 0x33)).at(0))), hex(Bytes{0x71, id, 0x01})) << "at " << now;
        ++id;
        until(moved[i] + timeout);
        auto r = from(40, longRead(id, 0x33));
        ASSERT_EQ(r.size(), 1u);
        const Bytes first = apduOf(r[0]);
        EXPECT_EQ(hex(Bytes(first.begin(), first.begin() + 3)), hex(Bytes{0x3C, id, 0x00}));
        ++id;
        // Its transfer is gone: an acknowledgement that would move it now
        // moves nothing.
        const auto next = static_cast<uint8_t>(peers[i].movesOnce ? 1 : 0);
        EXPECT_TRUE(from(static_cast<uint8_t>(30 + i), segmentAck(10, next, 1)).empty());
    }
}

// With no other client in need of its slot, a client that never moves its
// window again keeps its transfer only as long as the segment timer and its
// retries last from the last move, however often it acknowledges an old
// window: the window before the first leaves the timer running (the window
// is resent at each expiry), the previous window restarts it (nothing is
// resent).
TEST_F(Sending, AClientThatNeverMovesItsWindowEndsWithinTheRetries) {
    const struct {
        const char *how;
        bool movesOnce;
        uint8_t reacknowledges;
        size_t resends;
    } cases[] = {
        {"the window before the first", false, 255, 3},
        {"the previous window", true, 0, 0},
    };
    const uint32_t lasts = (uint32_t{testapp::Config{}.apduRetries} + 1) * stackSegmentTimeoutMs();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_EQ(stack.request(longRead(10, 0x33)).size(), 1u);
        uint32_t now = 0;
        if (c.movesOnce) {
            stack.advance(50);
            now += 50;
            ASSERT_EQ(stack.request(segmentAck(10, 0, 1)).size(), 1u);
        }
        const uint32_t end = now + lasts;
        size_t resends = 0;
        while (now < end - 5) {
            stack.advance(5);
            now += 5;
            resends += harness::takeSent().size();
            if (now % 4000 == 0) {
                EXPECT_TRUE(stack.request(segmentAck(10, c.reacknowledges, 1)).empty()) << "at " << now;
            }
        }
        EXPECT_EQ(resends, c.resends);
        EXPECT_EQ(segSlotsInUse(), 1) << "at " << now;
        stack.advance(5);
        EXPECT_EQ(segSlotsInUse(), 0);
        EXPECT_TRUE(harness::takeSent().empty());
    }
}

// A segmented request of the stack that the peer never acknowledges gives
// its slot the same way, and its transaction ends as timed out.
TEST_F(Sending, ASilentRequestOfTheStackGivesItsSlotAndFails) {
    RequestCompletion done{kCompletionWaiting, 0, 0};
    int id = tsmAllocInvokeId(kSvcConfirmedEventNotification, &done);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(sendSegmentedRequest(id));
    for (uint8_t i = 0; i < 3; ++i)
        ASSERT_EQ(stack.request(longRead(static_cast<uint8_t>(60 + i), 0x33)).size(), 1u);
    harness::takeSent();
    stack.advance(testapp::Config{}.apduTimeoutMs);
    ASSERT_EQ(segSlotsInUse(), 4);
    EXPECT_EQ(stack.datagram(harness::bvll(kBvlcOriginalUnicastNpdu, longRead(70, 0x33)),
                             harness::ip(192, 0, 2, 44), harness::port(47808))
                  .size(),
              1u);
    EXPECT_EQ(done.state, kCompletionDone);
    EXPECT_EQ(done.result, kErrCommunicationTimeout);
    EXPECT_FALSE(tsmIsActive(id));
}

// Reads a long object list in segments of up to 1476 octets with the NPDU
// header `route` in front of each APDU the client sends, acknowledging each
// segment, the last one too. Returns the ACK's service data joined, and the NPDU length of the
// longest segment.
Bytes readInSegments(harness::Stack &stack, const Bytes &route, uint32_t object, size_t *longest) {
    Bytes request = rp(6, object, kPropObjectList, kNone, 0x75);
    request[0] |= kSegmentedAccepted;
    Bytes expectingReply = route;
    expectingReply[1] |= e2e::kExpectingReply;
    auto r = stack.request(cat(expectingReply, request));
    Bytes joined;
    *longest = 0;
    for (int segment = 0; segment < 10; ++segment) {
        if (r.size() != 1u) {
            ADD_FAILURE() << "segment " << segment << ": " << r.size() << " datagrams";
            return joined;
        }
        *longest = std::max(*longest, npduOf(r[0]).size());
        Bytes apdu = apduOf(r[0]);
        joined = cat(joined, dataOf(apdu));
        r = stack.request(cat(route, Bytes{0x40, 6, apdu[2], 1}));
        if ((apdu[0] & kApduMoreFollows) == 0)
            return joined;
    }
    ADD_FAILURE() << "no last segment";
    return joined;
}

// A load device's reply to a client behind a router with an 8-octet
// address carries both addresses: 23 octets of NPDU header, so segments of
// the client's full 1476 octets would not fit the datalink's 1497. The
// segments shrink to fit and carry the same data as to a local client.
TEST(RoutedSending, SegmentsLeaveRoomForTheNpduHeaderOfTheReply) {
    testapp::Config config;
    config.virtualObjects = 400;
    harness::Stack stack(config);
    // DNET 100 and the load device's 6-octet address; SNET 5 and the
    // client's 8-octet address on it; hop count 255.
    const Bytes routed{0x01, e2e::kHasDestination | e2e::kHasSource, 0x00, 0x64, 6, 0, 0, 0, 0, 0, 42, 0x00, 0x05,
                       8, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 255};
    const Bytes direct{0x01, e2e::kHasDestination, 0x00, 0x64, 6, 0, 0, 0, 0, 0, 42, 255};
    size_t longestRouted = 0;
    size_t longestDirect = 0;
    const Bytes viaRouter = readInSegments(stack, routed, deviceObjectId(42), &longestRouted);
    const Bytes local = readInSegments(stack, direct, deviceObjectId(42), &longestDirect);
    EXPECT_GT(local.size(), 1476u);
    EXPECT_EQ(viaRouter, local);
    EXPECT_EQ(longestRouted, datalinkMaxNpdu(kPortBip));
    EXPECT_EQ(longestDirect, 11u + 1476u);
    EXPECT_EQ(segSlotsInUse(), 0);
}

// Receiving side: the device receives segmented requests.
testapp::Config receiving(uint32_t maxSegments, uint8_t window) {
    testapp::Config config;
    config.segmentationSupported = kSegmentedBoth;
    config.maxSegmentsAccepted = maxSegments;
    config.proposedWindowSize = window;
    return config;
}

TEST(Receiving, TwoSegmentsAreReassembledAndServed) {
    harness::Stack stack(receiving(4, 1));
    Bytes rpData = cat(ctxObjectId(0, analogInput(1)), ctxUnsigned(1, kPropPresentValue));
    Bytes head(rpData.begin(), rpData.begin() + 3);
    Bytes tail(rpData.begin() + 3, rpData.end());
    EXPECT_EQ(answer(stack, requestSegment(9, 0, 1, true, head)), "41 09 00 01");
    auto r = stack.request(requestSegment(9, 1, 1, false, tail));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(hex(apduOf(r[0])), "41 09 01 01");
    EXPECT_EQ(hex(apduOf(r[1])).substr(0, 8), "30 09 0C");
    EXPECT_EQ(segSlotsInUse(), 0);
}

TEST(Receiving, MoreSegmentsThanAcceptedAreAborted) {
    harness::Stack stack(receiving(2, 1));
    stack.request(requestSegment(9, 0, 1, true, Bytes{0x0C}));
    stack.request(requestSegment(9, 1, 1, true, Bytes{0x00}));
    // The third segment is one more than the two accepted.
    EXPECT_EQ(answer(stack, requestSegment(9, 2, 1, true, Bytes{0x00})), "71 09 01");
    EXPECT_EQ(segSlotsInUse(), 0);
}

TEST(Receiving, FirstSegmentChecks) {
    harness::Stack stack(receiving(4, 1));
    EXPECT_EQ(answer(stack, requestSegment(9, 1, 1, true, Bytes{0x0C})), "71 09 02");
    EXPECT_EQ(answer(stack, requestSegment(9, 0, 0, true, Bytes{0x0C})), "60 09 06");
    EXPECT_EQ(answer(stack, requestSegment(9, 0, 128, true, Bytes{0x0C})), "60 09 06");
    EXPECT_EQ(segSlotsInUse(), 0);
}

TEST(Receiving, RepeatedSegmentsAreIgnoredUpToTheWindowThenNegativelyAcknowledged) {
    harness::Stack stack(receiving(16, 4));
    EXPECT_EQ(answer(stack, requestSegment(9, 0, 4, true, Bytes{0x0C})), "41 09 00 04");
    for (uint8_t s = 1; s <= 3; ++s)
        EXPECT_EQ(answer(stack, requestSegment(9, s, 4, true, Bytes{0x00})), "");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(answer(stack, requestSegment(9, 1, 4, true, Bytes{0x00})), "") << i;
    EXPECT_EQ(answer(stack, requestSegment(9, 1, 4, true, Bytes{0x00})), "43 09 03 04");
}

TEST(Receiving, AnIdleTransferIsDropped) {
    harness::Stack stack(receiving(4, 1));
    stack.request(requestSegment(9, 0, 1, true, Bytes{0x0C}));
    EXPECT_EQ(segSlotsInUse(), 1);
    stack.advance(4 * 30000, 500);
    EXPECT_EQ(segSlotsInUse(), 0);
}

}  // namespace
