/*
 * Replaces the BACnet/IP datalink's socket calls with in-memory queues and puts the stack on a
 * clock that only tests move. Tests push datagrams with inject, and fakeReceive hands them out one
 * per call. Each datagram the stack sends is kept until takeSent or installFakeSocket clears it.
 * One mutex guards both queues, the one-shot open failure and the descriptor counter. FakeLink
 * starts the stack on these fakes, then feeds it one message at a time with pump or steps it
 * through fixed ticks with advance.
 */
#include "fake_link.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "bacnet/enums.h"
#include "bacnet/stack/bip.h"
#include "bacnet/stack/clock.h"
#include "bacnet/stack/mstp.h"
#include "mstp/emulator.h"
#include "bacnet/stack/packet.h"
#include "bacnet/stack/stack.h"

namespace harness {
namespace {

struct Incoming {
    Datagram datagram;
    uint32_t destination;
};

// Nanoseconds from the steady_clock epoch. Only moveStackClock changes it, so every reading
// between two moves is the same instant.
std::atomic<int64_t> stackClockNs{0};

std::chrono::steady_clock::time_point standingStackClock() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(stackClockNs.load()));
}

// Runs during static initialization, so the stack reads this clock before main starts. The bool
// only gives the lambda a place to run.
[[maybe_unused]] const bool standingStackClockInstalled = [] {
    stackSetClock(standingStackClock);
    return true;
}();

std::mutex fakeMutex;
std::deque<Incoming> incoming;
std::vector<Datagram> sent;
bool openFails = false;
int nextSocket = 0;

// A requested failure is used up by one open, so the next open succeeds. Descriptors cycle 0, 1,
// 2, 3, 0, and so on.
int fakeOpen(uint16_t) {
    std::lock_guard lock(fakeMutex);
    if (openFails) {
        openFails = false;
        return -1;
    }
    // Descriptor 0 is handed out first on purpose: it is a valid descriptor.
    return nextSocket++ % 4;
}

void fakeClose(int) {}

void fakeSendTo(int, const uint8_t *data, uint32_t length, uint32_t address, uint16_t p) {
    std::lock_guard lock(fakeMutex);
    sent.push_back(Datagram{address, p, Bytes(data, data + length)});
}

// Gives back 0 when nothing waits. The byte count returned is the full datagram's, even when fewer
// bytes were copied: a 1500-byte datagram read into 1024 bytes of room copies 1024 and returns
// 1500.
ssize_t fakeReceive(int, uint8_t *buffer, uint32_t capacity, uint32_t *sourceAddress, uint16_t *sourcePort,
                    uint32_t *destinationAddress) {
    std::lock_guard lock(fakeMutex);
    if (incoming.empty()) {
        return 0;
    }
    Incoming in = std::move(incoming.front());
    incoming.pop_front();
    size_t n = in.datagram.data.size();
    std::memcpy(buffer, in.datagram.data.data(), n < capacity ? n : capacity);
    *sourceAddress = in.datagram.address;
    *sourcePort = in.datagram.port;
    *destinationAddress = in.destination;
    return static_cast<ssize_t>(n);
}

const BipSocketOps fakeOps{fakeOpen, fakeClose, fakeSendTo, fakeReceive};

const MstpTtyOps emulatedTty{mstpemu::open, mstpemu::close, mstpemu::ioctl,
                             mstpemu::read, mstpemu::write, mstpemu::pause};

}  // namespace

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t o[4] = {a, b, c, d};
    uint32_t v;
    std::memcpy(&v, o, 4);
    return v;
}

uint16_t port(uint16_t hostOrder) {
    return htons(hostOrder);
}

// Clears what an earlier test left queued or sent. It also resets the counter, so the first open
// after this returns descriptor 0.
void installFakeSocket() {
    {
        std::lock_guard lock(fakeMutex);
        incoming.clear();
        sent.clear();
        openFails = false;
        nextSocket = 0;
    }
    bipSetSocketOps(&fakeOps);
}

void uninstallFakeSocket() {
    bipSetSocketOps(nullptr);
}

void installMstpEmulator() {
    mstpSetTtyOps(&emulatedTty);
}

void uninstallMstpEmulator() {
    mstpSetTtyOps(nullptr);
}

void failNextOpen() {
    std::lock_guard lock(fakeMutex);
    openFails = true;
}

void inject(const Bytes &datagram, uint32_t sourceAddress, uint16_t sourcePort, uint32_t destinationAddress) {
    std::lock_guard lock(fakeMutex);
    incoming.push_back(Incoming{Datagram{sourceAddress, sourcePort, datagram}, destinationAddress});
}

size_t pendingReceive() {
    std::lock_guard lock(fakeMutex);
    return incoming.size();
}

std::vector<Datagram> takeSent() {
    std::lock_guard lock(fakeMutex);
    std::vector<Datagram> out;
    out.swap(sent);
    return out;
}

size_t sentCount() {
    std::lock_guard lock(fakeMutex);
    return sent.size();
}

// The big-endian length counts the 4-byte header as well: a 6-byte NPDU gives 0x00 0x0A.
Bytes bvll(uint8_t function, const Bytes &payload) {
    Bytes out(payload.size() + 4);
    out[0] = kBvllTypeBip;
    out[1] = function;
    out[2] = static_cast<uint8_t>((payload.size() + 4) >> 8);
    out[3] = static_cast<uint8_t>(payload.size() + 4);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

void moveStackClock(std::chrono::nanoseconds by) {
    stackClockNs += by.count();
}

// Keeps going while a datagram waits in the fake or any APDU or NPDU queue holds a packet. tick(0)
// moves no timer, so only work already queued is done. The guard ends the loop after 10000 rounds
// if the stack keeps making new work.
void pump() {
    for (int guard = 0; guard < 10000; ++guard) {
        bool queued = apduQueue.count != 0;
        for (const auto &q : npduQueues) {
            queued = queued || q.count != 0;
        }
        if (pendingReceive() == 0 && !queued) {
            return;
        }
        stackTick(0);
        stackProcess();
    }
}

// The socket and the own and broadcast addresses must be in place before stackInit, which opens
// the socket.
FakeLink::FakeLink(uint8_t p) {
    installFakeSocket();
    bipOwnAddress = ip(kOwn[0], kOwn[1], kOwn[2], kOwn[3]);
    bipBroadcastAddress = ip(kBroadcast[0], kBroadcast[1], kBroadcast[2], kBroadcast[3]);
    started_ = stackInit(p);
}

FakeLink::~FakeLink() {
    stackShutdown();
    takeSent();
    uninstallFakeSocket();
}

// Clears earlier sends first, so the result holds only what this message caused. The destination
// address tells the stack whether the message was broadcast or unicast.
std::vector<Datagram> FakeLink::datagram(const Bytes &message, uint32_t from, uint16_t fromPort,
                                      bool broadcast) {
    takeSent();
    inject(message, from, fromPort, broadcast ? bipBroadcastAddress : bipOwnAddress);
    pump();
    return takeSent();
}

std::vector<Datagram> FakeLink::request(const Bytes &npdu, bool broadcast) {
    return datagram(bvll(broadcast ? kBvlcOriginalBroadcastNpdu : kBvlcOriginalUnicastNpdu, npdu),
                    ip(kClient[0], kClient[1], kClient[2], kClient[3]), port(47808), broadcast);
}

// Rounds ms up to whole steps: advance(10, 3) ticks four times, 12 ms in all.
void FakeLink::advance(uint32_t ms, uint32_t step) {
    for (uint32_t t = 0; t < ms; t += step) {
        stackTick(step);
        stackProcess();
    }
}

}  // namespace harness
