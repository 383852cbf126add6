#pragma once
// The datalinks behind the stack's ports. Each datalink is one record of
// operations (one file in bacnet/stack/datalink/), and the port switch below
// reaches it by the port number a BACnetAddress carries. Adding a datalink
// means writing its record and naming it in the port table of
// datalink/datalink.cpp; nothing else in the stack knows which datalinks
// exist.

#include <cstdint>

#include "bacnet/stack/address.h"
#include "bacnet/stack/device_record.h"
#include "bacnet/stack/packet.h"

struct DatalinkOps {
    uint8_t port;       // the DatalinkPort the record serves
    uint8_t macLength;  // octets of a MAC address on this datalink
    // Opens the datalink with the record's settings; false when it did not
    // start (the reason has been logged).
    bool (*start)(DeviceRecord *record);
    void (*stop)();
    // Sends an NPDU to mac, or broadcasts it when mac is null.
    void (*send)(const uint8_t *mac, uint32_t length, const uint8_t *npdu, bool expectingReply);
    // Receives what is waiting (into npduReceive) and runs the datalink's
    // own timing; elapsedMs since the previous poll.
    void (*poll)(uint32_t elapsedMs);
    // Every tick, for the timers that count seconds; null when the datalink
    // has nothing to time.
    void (*second)();
    uint32_t (*maxApdu)();
    uint32_t (*maxNpdu)();
    // The own and the broadcast MAC address; each returns its length.
    uint8_t (*ownAddress)(uint8_t *out);
    uint8_t (*broadcastAddress)(uint8_t *out);
    // The host behind a peer's MAC: the part of the address that one
    // machine cannot multiply (B/IP's UDP port and B/IPv6's VMAC it can),
    // into out (16 octets); returns its length.
    uint8_t (*peerHost)(const uint8_t *mac, uint8_t *out);
};

// An IP datalink's poll takes every datagram waiting in its socket, so
// that a busy network (a global Who-Is answered by hundreds of devices, a
// broadcast storm) is served rather than left to overflow the socket; two
// bounds keep one cycle's work short. At most kDatagramsPerPoll datagrams
// of the datalink's own type go on to the stack (12,800 a second at one
// poll per 5 ms cycle; one poll's take of small requests fits the stack's
// pool of received packets), and at most kReceivesPerPoll are read at all:
// what is not for the datalink is dropped at its first octet, so that a
// storm of it costs little more than its receives and does not crowd out
// requests.
inline constexpr uint32_t kDatagramsPerPoll = 64;
inline constexpr uint32_t kReceivesPerPoll = 256;

// What one receive from an IP datalink's socket brought.
enum class Received : uint8_t { kNothing, kDropped, kTaken };

// Receives until the socket is empty or a bound of the poll is reached;
// receiveOne() reads one datagram and hands it on. Nothing is read that
// could not be kept: a datagram is read only while the pool has a packet
// for the largest NPDU the datalink carries (largestNpdu; the pool has
// fewer large packets than a poll's take, and an earlier poll's may still
// be queued), and a datalink whose replies need a table entry per peer
// takes no more than the table has room for (maxTaken). What is left waits
// in the socket for the next poll.
template <typename ReceiveOne>
void datalinkReceiveWaiting(ReceiveOne receiveOne, uint32_t largestNpdu, uint32_t maxTaken = kDatagramsPerPoll) {
    uint32_t taken = 0;
    const uint32_t takes = maxTaken < kDatagramsPerPoll ? maxTaken : kDatagramsPerPoll;
    for (uint32_t received = 0; received < kReceivesPerPoll && taken < takes && poolHasRoomFor(largestNpdu);
         ++received) {
        const Received r = receiveOne();
        if (r == Received::kNothing) {
            return;
        }
        taken += r == Received::kTaken ? 1 : 0;
    }
}

// The devices the meter serves at most: the root and one per load.
inline constexpr uint32_t kOwnDevicesMax = 1 + 48;

// The receive buffer an IP datalink asks for its socket, whatever the
// system's default. It holds a burst of the meter's own making (a global
// Who-Is answered by every device it serves, a Who-Is it sends answered by
// as many peers) on top of one poll's receives, so that neither drops a
// request; it is no larger, so that when more comes than the meter can
// answer, what waits there is worked off within a few cycles and a new
// request never waits behind seconds of old ones. A small datagram takes
// about 1 KiB of the buffer; the kernel doubles the figure asked for its
// bookkeeping, which that 1 KiB already counts.
inline constexpr int kSocketReceiveBuffer = (kOwnDevicesMax + kReceivesPerPoll) * 1024 / 2;

extern const DatalinkOps mstpDatalink;
extern const DatalinkOps bipDatalink;
extern const DatalinkOps bipv6Datalink;

// The port switch. Until the first datalinkStart every port is served (so
// that the I-Am of an early caller goes out on each); afterwards only the
// started one. A port that is not served sends nothing and has a max APDU,
// max NPDU and own address of 0.
bool datalinkStart(uint8_t port, DeviceRecord *record);
void datalinkCloseAll();
void datalinkSend(uint8_t port, const uint8_t *mac, uint32_t length, const uint8_t *npdu,
                  bool expectingReply);
void datalinkPoll(uint32_t elapsedMs);
// Every tick: the datalinks' timers that count seconds, each by the whole
// seconds since it was armed (bacnet/stack/clock.h).
void datalinkSecond();
uint32_t datalinkMaxApdu(uint8_t port);
uint32_t datalinkMaxNpdu(uint8_t port);
uint8_t datalinkMaxApduCode(uint32_t length);
uint8_t datalinkGetMyAddress(uint8_t port, uint8_t *out);
// The host of a local peer heard on port at mac (see DatalinkOps::peerHost);
// a port without a datalink gives the MAC itself.
inline constexpr uint8_t kPeerHostLength = 16;
uint8_t datalinkPeerHost(uint8_t port, const uint8_t *mac, uint8_t macLength, uint8_t *out);
// The started port; kPortNone before a start, after a failed one and after
// the datalinks were closed.
uint8_t datalinkActivePort();
