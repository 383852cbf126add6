/*
 * Receives, parses and builds BACnet network-layer headers, and runs a small router role for one
 * virtual network. npduReceive copies each frame into a pool packet and queues it by the low two
 * bits of the control octet. npduProcess then drains those queues from priority 3 down and parses
 * each header, storing SNET and DNET in the packet's address. It either passes network messages to
 * routerHandleNetworkMessage or locates the APDU and moves the packet to the APDU queue. Outgoing
 * headers all go through writeHeader, and the router's port, Network-Number countdown and timer
 * mark are file-wide state that routerTick advances once per elapsed second.
 */
#include "bacnet/stack/npdu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "bacnet/enums.h"
#include "bacnet/stack/app.h"
#include "bacnet/stack/clock.h"
#include "bacnet/stack/stack.h"

namespace {

// Largest header writeHeader can produce. That is version and control (2), DNET and DLEN (3) with
// up to 8 DADR octets, SNET and SLEN (3) with up to 8 SADR octets, and the hop count (1): 25
// octets.
constexpr uint8_t kMaxHeader = 2 + 3 + 8 + 3 + 8 + 1;

// The router answers What-Is-Network-Number and announces a configured
// network number this many seconds after the question or its start, unless
// another device answered first.
constexpr uint16_t kNetworkNumberDelay = 9;
// Marks that no countdown is running. routerSecond does nothing at this value, and a
// What-Is-Network-Number only arms the countdown when it holds this value.
constexpr uint16_t kCountdownIdle = 255;
// The flag of a Network-Number-Is: the number was learned, or configured.
constexpr uint8_t kNetworkNumberLearned = 0;
constexpr uint8_t kNetworkNumberConfigured = 1;
// The network field of the Reject-Message-To-Network for an unknown message
// type.
constexpr uint16_t kRejectedNetwork = 203;

// Port on which the countdown's Network-Number-Is goes out; routerSecond only announces when it is
// kPortMstp or kPortBip.
uint16_t routerPort = kPortNone;
uint16_t networkNumberCountdown = kCountdownIdle;
// Mark from which routerTick takes elapsed seconds; it is re-armed each time the countdown starts.
StackTimerMark networkNumberCounted;

// Big-endian read: octets 0x01 0x2C give 300.
uint16_t read16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The header for a message to a, after octet 0 and the start bits of the
// control octet. Returns the length written; hopWithSnet is the hop count to
// use when an SNET is written.
uint32_t writeHeader(uint8_t *out, uint8_t control, const BACnetAddress *a, bool expectingReply,
                     uint8_t hopWithSnet) {
    uint32_t n = 0;
    out[n++] = kNpduVersion;
    // The control octet's slot is reserved now and filled last, once the expecting-reply, DNET and
    // SNET bits are known.
    uint32_t controlAt = n++;
    if (expectingReply) {
        control |= kNpduExpectingReply;
    }
    bool dnet = false;
    // A nonzero network means the destination is remote, so DNET, DLEN and DADR are written, with
    // DADR capped at 8 octets to stay within kMaxHeader.
    if (a->network != 0) {
        dnet = true;
        control |= kNpduDnetPresent;
        out[n++] = static_cast<uint8_t>(a->network >> 8);
        out[n++] = static_cast<uint8_t>(a->network);
        uint8_t dlen = a->remoteLength > 8 ? 8 : a->remoteLength;
        out[n++] = dlen;
        std::memcpy(out + n, a->remoteAddress, dlen);
        n += dlen;
    }
    bool snet = false;
    uint16_t vnet = vdevGetNetwork();
    // An SNET is written only when the message leaves the active port and its destinationNetwork
    // is the virtual network. Replies from virtual devices then name that network and their
    // virtual address as the source.
    if (a->port == stackActivePort() && a->destinationNetwork != 0 && a->destinationNetwork == vnet) {
        snet = true;
        control |= kNpduSnetPresent;
        out[n++] = static_cast<uint8_t>(vnet >> 8);
        out[n++] = static_cast<uint8_t>(vnet);
        uint8_t slen = a->virtualLength > 8 ? 8 : a->virtualLength;
        out[n++] = slen;
        std::memcpy(out + n, a->virtualAddress, slen);
        n += slen;
    }
    // The hop count follows only a DNET. hopWithSnet is used only when an SNET was written as
    // well.
    if (dnet) {
        out[n++] = snet ? hopWithSnet : kNpduHopCount;
    }
    out[controlAt] = control;
    return n;
}

void logLine(int priority, const char *text) {
    appSyslog(priority, text);
}

// Broadcasts a network-layer message on a port.
void sendNetworkMessage(uint8_t port, const uint8_t *npdu, uint32_t length) {
    datalinkSend(port, nullptr, length, npdu, false);
}

// Broadcast on the active port, listing only the virtual network.
void sendIAmRouter(uint16_t vnet) {
    const uint8_t msg[] = {kNpduVersion, kNpduNetworkMessage, kNetIAmRouterToNetwork,
                           static_cast<uint8_t>(vnet >> 8), static_cast<uint8_t>(vnet)};
    sendNetworkMessage(stackActivePort(), msg, sizeof msg);
}

// Sent back to the sender's MAC, or with a null MAC when its length is 0. If the request carried
// an SNET (stored as address.network), a DNET to that network is added so the reply can be routed.
// The worst case is 3+2+1+8+1+1+1+2 = 19 octets, which fits msg.
void sendRejectMessage(const NpduPacket *packet, uint8_t reason, uint16_t network) {
    uint8_t msg[32];
    uint32_t n = 0;
    const BACnetAddress &a = packet->address;
    msg[n++] = kNpduVersion;
    if (a.network != 0) {
        msg[n++] = kNpduNetworkMessage | kNpduDnetPresent;
        msg[n++] = static_cast<uint8_t>(a.network >> 8);
        msg[n++] = static_cast<uint8_t>(a.network);
        uint8_t dlen = a.remoteLength > 8 ? 8 : a.remoteLength;
        msg[n++] = dlen;
        std::memcpy(msg + n, a.remoteAddress, dlen);
        n += dlen;
        msg[n++] = kNpduHopCount;
    } else {
        msg[n++] = kNpduNetworkMessage;
    }
    msg[n++] = kNetRejectMessageToNetwork;
    msg[n++] = reason;
    // A zero network leaves the 2-octet network field out of the reject.
    if (network != 0) {
        msg[n++] = static_cast<uint8_t>(network >> 8);
        msg[n++] = static_cast<uint8_t>(network);
    }
    datalinkSend(a.port, a.macLength == 0 ? nullptr : a.mac, n, msg, false);
}

// Whether a list of 2-octet networks names the virtual network.
bool listNames(const uint8_t *p, uint32_t length, uint16_t vnet) {
    for (uint32_t i = 0; i + 2 <= length; i += 2) {
        if (read16(p + i) == vnet) {
            return true;
        }
    }
    return false;
}

void handleNetworkNumberIs(const NpduPacket *packet, const NpduHeader &header) {
    // The message is local only: one that came through a router (SNET) or was
    // addressed to a remote network says nothing about this network's number.
    if (header.hasDnet || header.hasSnet) {
        return;
    }
    // After the header come the message type, the 2-octet number and the flag, so 4 octets must
    // follow headerLength.
    uint32_t at = header.headerLength;
    if (packet->length < at + 4) {
        return;
    }
    uint16_t network = read16(packet->data + at + 1);
    uint8_t flag = packet->data[at + 3];
    // Any local Network-Number-Is cancels a pending countdown, even one whose content is then
    // ignored, so this device stays quiet once another device has answered.
    networkNumberCountdown = kCountdownIdle;
    char line[128];
    uint16_t vnet = vdevGetNetwork();
    if (vnet != 0 && network == vnet) {
        std::snprintf(line, sizeof line, "Detected a duplicate of VNET %d, please correct.", network);
        logLine(LOG_ERR, line);
        return;
    }
    // Only a configured number is adopted; one flagged as learned changes nothing.
    if (flag != kNetworkNumberConfigured) {
        return;
    }
    DeviceRecord &rec = stackDevice();
    uint16_t *number = nullptr;
    uint8_t *learned = nullptr;
    const char *name = nullptr;
    if (packet->address.port == kPortBip) {
        number = &rec.bipNetwork;
        learned = &rec.bipNetworkLearned;
        name = "B/IP";
    } else if (packet->address.port == kPortMstp) {
        number = &rec.mstpNetwork;
        learned = &rec.mstpNetworkLearned;
        name = "MS/TP";
    } else {
        return;
    }
    // routerStart clears the learned flags, so the first configured number after start overwrites
    // the stored one. After that, a different number is logged and the stored one is kept.
    if (*number == 0 || *learned == 0) {
        *number = network;
        *learned = 1;
        std::snprintf(line, sizeof line, "Configuring %s network to %d", name, network);
        logLine(LOG_INFO, line);
    } else if (network != *number) {
        std::snprintf(line, sizeof line, "%s network is configured as %d, ignoring new # %d", name, *number,
                      network);
        logLine(LOG_ERR, line);
    }
}

}  // namespace

// Zeroes h first, so nothing from an earlier parse survives. It returns false on a wrong version,
// truncation, DLEN or SLEN over 8, or an invalid SNET, and h may then hold the fields read before
// the failure. Example: a control with only kNpduDnetPresent, DNET 0xFFFF, DLEN 0 and a hop count
// gives headerLength 2+3+0+1 = 6.
bool npduParseHeader(const uint8_t *npdu, uint32_t length, NpduHeader *h) {
    *h = NpduHeader{};
    if (length < 2 || npdu[0] != kNpduVersion) {
        return false;
    }
    h->control = npdu[1];
    uint32_t n = 2;
    if (h->control & kNpduDnetPresent) {
        if (length < n + 3) {
            return false;
        }
        h->hasDnet = true;
        h->dnet = read16(npdu + n);
        h->dlen = npdu[n + 2];
        n += 3;
        // A DLEN of 0 is accepted; it is the broadcast form that npduLocateApdu checks later.
        if (h->dlen > 8 || length < n + h->dlen) {
            return false;
        }
        h->dadr = npdu + n;
        n += h->dlen;
    }
    if (h->control & kNpduSnetPresent) {
        if (length < n + 3) {
            return false;
        }
        h->hasSnet = true;
        h->snet = read16(npdu + n);
        h->slen = npdu[n + 2];
        n += 3;
        // An SNET names a real source: a zero SLEN or the global network is
        // not a valid source address.
        if (h->slen == 0 || h->slen > 8 || h->snet == 0 || h->snet == kGlobalNetwork ||
            length < n + h->slen) {
            return false;
        }
        h->sadr = npdu + n;
        n += h->slen;
    }
    // The hop count comes after both address blocks, and only when a DNET is present.
    if (h->hasDnet) {
        if (length < n + 1) {
            return false;
        }
        h->hopCount = npdu[n++];
    }
    h->headerLength = n;
    return true;
}

// Drops without any report each frame that is malformed, too long for the port, or finds no pool
// slot large enough. Apart from the version octet, the header is parsed later by npduProcess, not
// here.
void npduReceive(uint8_t port, uint8_t macLength, const uint8_t *mac, const uint8_t *ownAddress,
                 uint32_t length, const uint8_t *npdu, bool receivedAsBroadcast) {
    (void)ownAddress;
    if (npdu == nullptr || length <= 1 || length > datalinkMaxNpdu(port) || macLength > 8 ||
        npdu[0] != kNpduVersion) {
        return;
    }
    if (macLength > 0 && mac == nullptr) {
        return;
    }
    NpduPacket *packet = poolAlloc(length);
    if (packet == nullptr) {
        return;
    }
    packet->address = BACnetAddress{};
    packet->address.port = port;
    packet->address.macLength = macLength;
    if (macLength > 0) {
        std::memcpy(packet->address.mac, mac, macLength);
    }
    packet->apdu = nullptr;
    packet->length = static_cast<uint16_t>(length);
    packet->reserved = 0;
    // The low two control bits select one of the four npduQueues; npduProcess serves queue 3
    // first.
    packet->priority = npdu[1] & 3;
    packet->receivedAsBroadcast = receivedAsBroadcast ? 1 : 0;
    std::memcpy(packet->data, npdu, length);
    BACnetAddress own{};
    own.port = port;
    own.macLength = datalinkGetMyAddress(port, own.mac);
    // An own MAC length over 8 is treated as empty so that the copy into own.mac is not trusted.
    if (own.macLength > 8) {
        own.macLength = 0;
    }
    appMonitorPdu(port, length, npdu, &own, &packet->address, 1);
    queuePush(&npduQueues[packet->priority], packet);
}

// Trims the packet so that apdu and length cover only the APDU, then decides whether it is
// accepted. If a later check fails, the packet is already trimmed; npduProcess frees it on false.
bool npduLocateApdu(NpduPacket *packet, const NpduHeader &h) {
    uint16_t vnet = vdevGetNetwork();
    // A directed DNET equal to the virtual network must name a device vdevLookup knows; a DLEN of
    // 0 skips this lookup.
    if (h.hasDnet && h.dnet != 0 && vnet != 0 && h.dnet == vnet && h.dlen != 0) {
        int32_t instance = -1;
        if (vdevLookup(h.dnet, h.dlen, h.dadr, &instance) < 0) {
            return false;
        }
    }
    if (h.headerLength >= packet->length) {
        return false;
    }
    packet->apdu = packet->data + h.headerLength;
    packet->length = static_cast<uint16_t>(packet->length - h.headerLength);
    // The PDU type is the high nibble of the first APDU octet. Unconfirmed requests pass even when
    // broadcast, while other types need a unicast to a single device.
    uint8_t type = packet->apdu[0] >> 4;
    if (type == kPduUnconfirmedRequest) {
        return true;
    }
    if (packet->receivedAsBroadcast) {
        return false;
    }
    if (h.hasDnet && h.dlen == 0) {
        return false;
    }
    return true;
}

// Takes at most one packet from each priority queue per call, from 3 down to 0.
void npduProcess() {
    uint16_t vnet = vdevGetNetwork();
    for (int priority = 3; priority >= 0; --priority) {
        NpduPacket *packet = queuePop(&npduQueues[priority]);
        if (packet == nullptr) {
            continue;
        }
        NpduHeader h;
        // A DNET of 0 is not a valid destination, so the packet is dropped.
        if (!npduParseHeader(packet->data, packet->length, &h) || (h.hasDnet && h.dnet == 0)) {
            poolFree(packet);
            continue;
        }
        BACnetAddress &a = packet->address;
        // The parsed addresses go into the fields that writeHeader, npduEncodeReply and
        // sendRejectMessage later read to address a reply. DNET and DADR become destinationNetwork
        // and virtualAddress; SNET and SADR become network and remoteAddress.
        if (h.hasDnet) {
            a.destinationNetwork = h.dnet;
            a.virtualLength = h.dlen;
            std::memcpy(a.virtualAddress, h.dadr, h.dlen);
        }
        if (h.hasSnet) {
            a.network = h.snet;
            a.remoteLength = h.slen;
            std::memcpy(a.remoteAddress, h.sadr, h.slen);
        }
        if (h.control & kNpduNetworkMessage) {
            // A network message is handled only if it is local or sent to the global network and
            // has a message-type octet after the header.
            if ((!h.hasDnet || h.dnet == kGlobalNetwork) && h.headerLength < packet->length) {
                routerHandleNetworkMessage(packet, h);
            }
            poolFree(packet);
            continue;
        }
        bool toVirtual = h.hasDnet && vnet != 0 && h.dnet == vnet;
        // An application PDU whose DNET is neither global nor the virtual network is dropped.
        if (h.hasDnet && h.dnet != kGlobalNetwork && !toVirtual) {
            poolFree(packet);
            continue;
        }
        if (!npduLocateApdu(packet, h)) {
            poolFree(packet);
            continue;
        }
        queuePush(&apduQueue, packet);
        // Once a packet for the virtual network is queued, the pass ends, and lower-priority
        // queues wait for the next call.
        if (toVirtual) {
            return;
        }
    }
}

// Uses buffer->control as the start of the control octet and kNpduRoutedHopCount when an SNET is
// written. Returns 1 if the append fails; otherwise it sets cursor just past the buffer's data and
// returns 0.
int pduWriteNpduHeader(PduBuffer *buffer, const BACnetAddress *address, bool expectingReply) {
    uint8_t header[kMaxHeader];
    uint32_t n = writeHeader(header, buffer->control, address, expectingReply, kNpduRoutedHopCount);
    if (pduAppendBytes(buffer, n, header) != 0) {
        return 1;
    }
    buffer->cursor = buffer->writeBase + buffer->length;
    return 0;
}

// Returns the position just past the header, where the APDU goes.
uint8_t *npduEncodeHeader(uint8_t *out, const BACnetAddress *address, bool expectingReply) {
    return out + writeHeader(out, 0, address, expectingReply, kNpduHopCount);
}

// Rewrites the packet in place as the header of a reply to its own sender. The stored address and
// the received priority bits are reused. Afterwards length counts only the header, and apdu points
// just after it for the caller to append to.
void npduEncodeReply(NpduPacket *packet, uint8_t extraControl) {
    uint8_t header[kMaxHeader];
    uint32_t n = writeHeader(header, static_cast<uint8_t>((packet->priority & 3) | extraControl),
                             &packet->address, false, kNpduHopCount);
    std::memcpy(packet->data, header, n);
    packet->apdu = packet->data + n;
    packet->length = static_cast<uint16_t>(n);
}

// Broadcasts the virtual network if one is set. Clearing both learned flags lets the next
// configured Network-Number-Is set the numbers. It then asks What-Is-Network-Number on the active
// port and starts the countdown.
void routerStart() {
    uint16_t vnet = vdevGetNetwork();
    if (vnet != 0) {
        sendIAmRouter(vnet);
    }
    routerPort = stackActivePort();
    DeviceRecord &rec = stackDevice();
    rec.bipNetworkLearned = 0;
    rec.mstpNetworkLearned = 0;
    const uint8_t what[] = {kNpduVersion, kNpduNetworkMessage, kNetWhatIsNetworkNumber};
    sendNetworkMessage(stackActivePort(), what, sizeof what);
    networkNumberCountdown = kNetworkNumberDelay;
    networkNumberCounted.arm();
}

namespace {

// The countdown's second.
void routerSecond() {
    if (networkNumberCountdown == 0 || networkNumberCountdown == kCountdownIdle) {
        return;
    }
    if (--networkNumberCountdown != 0) {
        return;
    }
    networkNumberCountdown = kCountdownIdle;
    DeviceRecord &rec = stackDevice();
    uint16_t number = 0;
    uint8_t learned = 0;
    if (routerPort == kPortMstp) {
        number = rec.mstpNetwork;
        learned = rec.mstpNetworkLearned;
    } else if (routerPort == kPortBip) {
        number = rec.bipNetwork;
        learned = rec.bipNetworkLearned;
    } else {
        return;
    }
    if (number == 0 || learned != 0) {
        return;
    }
    // The announcement has always carried the flag 0, although the number
    // is a configured one; peers that read it are left as they are.
    const uint8_t msg[] = {kNpduVersion,
                           kNpduNetworkMessage,
                           kNetNetworkNumberIs,
                           static_cast<uint8_t>(number >> 8),
                           static_cast<uint8_t>(number),
                           kNetworkNumberLearned};
    sendNetworkMessage(static_cast<uint8_t>(routerPort), msg, sizeof msg);
}

}  // namespace

void routerTick() {
    // Whole seconds since the countdown began; a stall of more than an
    // hour is worth no more.
    const uint32_t seconds = std::min<uint32_t>(networkNumberCounted.take(1000), 3600);
    // Each elapsed second runs routerSecond once: after a 3-second gap, a countdown of 9 falls to
    // 6.
    for (uint32_t i = 0; i < seconds; ++i) {
        routerSecond();
    }
}

void routerHandleNetworkMessage(NpduPacket *packet, const NpduHeader &header) {
    uint32_t at = header.headerLength;
    if (at >= packet->length) {
        return;
    }
    uint8_t type = packet->data[at];
    // The network list starts after the message-type octet and runs to the end of the packet.
    const uint8_t *list = packet->data + at + 1;
    uint32_t listLength = packet->length - at - 1;
    uint16_t vnet = vdevGetNetwork();
    switch (type) {
        case kNetWhoIsRouterToNetwork:
            // A Who-Is-Router-To-Network with no list (fewer than 2 octets) asks about all
            // networks, so it is answered too.
            if (vnet != 0 && (listLength < 2 || listNames(list, listLength, vnet))) {
                sendIAmRouter(vnet);
            }
            break;
        case kNetIAmRouterToNetwork:
            // Another router claims a route to the virtual network.
            if (vnet != 0 && listNames(list, listLength, vnet)) {
                char line[96];
                std::snprintf(line, sizeof line, "Detected a duplicate route to %d, please correct.", vnet);
                logLine(LOG_ERR, line);
            }
            break;
        case kNetWhatIsNetworkNumber:
            // Asked through a router or of all networks, the question is not
            // about the network this port is on: only a local one is answered.
            if (!header.hasDnet && !header.hasSnet && networkNumberCountdown == kCountdownIdle) {
                networkNumberCountdown = kNetworkNumberDelay;
                networkNumberCounted.arm();
                routerPort = packet->address.port;
            }
            break;
        case kNetNetworkNumberIs:
            handleNetworkNumberIs(packet, header);
            break;
        default:
            // Unhandled types up to kNetNetworkNumberIs are ignored; higher types get a reject.
            if (type > kNetNetworkNumberIs) {
                sendRejectMessage(packet, kNetRejectUnknownMessageType, kRejectedNetwork);
            }
            break;
    }
}

// Returns kCountdownIdle when no countdown runs.
uint16_t routerNetworkNumberCountdown() {
    return networkNumberCountdown;
}

// Cancels any countdown without touching the learned flags or the timer mark.
void routerReset() {
    routerPort = stackActivePort();
    networkNumberCountdown = kCountdownIdle;
}
