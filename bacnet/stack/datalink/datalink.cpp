// The port switch over the datalinks' operation records.

#include "bacnet/stack/datalink.h"

#include <atomic>
#include <cstring>

#include "bacnet/stack/apdu.h"
#include "bacnet/stack/app.h"

namespace {

// Indexed by DatalinkPort.
const DatalinkOps *const kDatalinks[] = {&mstpDatalink, &bipDatalink, &bipv6Datalink};
// The table is indexed by port number, so it must hold exactly one datalink for each port below
// kPortNone.
static_assert(sizeof kDatalinks / sizeof kDatalinks[0] == kPortNone);

std::atomic<uint8_t> activePort{kPortNone};
// Set until the first datalinkStart, so every port is served before any start; datalinkStart
// clears it and no function here sets it again.
std::atomic<uint8_t> allPortsEnabled{1};

const DatalinkOps *datalinkOf(uint8_t port) {
    return port < kPortNone ? kDatalinks[port] : nullptr;
}

// The datalink of a port that is served, or null.
const DatalinkOps *served(uint8_t port) {
    const DatalinkOps *ops = datalinkOf(port);
    // While allPortsEnabled is set, any known port passes; after a start, only activePort does,
    // and an unknown port never does.
    return ops != nullptr && (allPortsEnabled || port == activePort) ? ops : nullptr;
}

}  // namespace

uint8_t datalinkActivePort() {
    return activePort;
}

bool datalinkStart(uint8_t port, DeviceRecord *record) {
    // Cleared even when the start fails, so a failed start leaves no port served at all.
    allPortsEnabled = 0;
    const DatalinkOps *ops = datalinkOf(port);
    bool ok = ops != nullptr && ops->start(record);
    // A failed start must not leave the port of an earlier run looking live.
    activePort = ok ? port : static_cast<uint8_t>(kPortNone);
    return ok;
}

void datalinkCloseAll() {
    activePort = kPortNone;
    for (const DatalinkOps *ops : kDatalinks) {
        // Stop is called on each datalink, started or not, after activePort is cleared.
        ops->stop();
    }
}

void datalinkSend(uint8_t port, const uint8_t *mac, uint32_t length, const uint8_t *npdu,
                  bool expectingReply) {
    const DatalinkOps *ops = served(port);
    if (ops == nullptr || npdu == nullptr || length == 0) {
        return;
    }
    // The frame is sent first; the copy for the monitor follows, with an empty destination MAC
    // when mac is null (a broadcast).
    ops->send(mac, length, npdu, expectingReply);
    BACnetAddress destination{};
    destination.port = port;
    if (mac != nullptr) {
        destination.macLength = ops->macLength;
        std::memcpy(destination.mac, mac, ops->macLength);
    }
    BACnetAddress source{};
    source.port = port;
    uint8_t own[8];
    uint8_t n = ops->ownAddress(own);
    // The own address is read into eight octets; a longer answer leaves the monitor's source
    // without a MAC.
    if (n <= 8) {
        source.macLength = n;
        std::memcpy(source.mac, own, n);
    }
    appMonitorPdu(port, length, npdu, &destination, &source, 0);
}

void datalinkPoll(uint32_t elapsedMs) {
    for (const DatalinkOps *ops : kDatalinks) {
        if (served(ops->port) != nullptr) {
            ops->poll(elapsedMs);
        }
    }
}

void datalinkSecond() {
    for (const DatalinkOps *ops : kDatalinks) {
        // A datalink with no per-second step leaves this entry null; this loop does not check
        // whether the port is served.
        if (ops->second != nullptr) {
            ops->second();
        }
    }
}

uint32_t datalinkMaxApdu(uint8_t port) {
    const DatalinkOps *ops = served(port);
    return ops != nullptr ? ops->maxApdu() : 0;
}

uint32_t datalinkMaxNpdu(uint8_t port) {
    const DatalinkOps *ops = served(port);
    return ops != nullptr ? ops->maxNpdu() : 0;
}

uint8_t datalinkMaxApduCode(uint32_t length) {
    // The smallest of the six defined lengths that holds length; beyond the
    // largest, the code of the smallest.
    for (uint8_t code = 0; code < kMaxApduCodes; ++code) {
        if (length <= apduMaxApduByCode(code)) {
            return code;
        }
    }
    return 0;
}

uint8_t datalinkGetMyAddress(uint8_t port, uint8_t *out) {
    const DatalinkOps *ops = served(port);
    return ops != nullptr ? ops->ownAddress(out) : 0;
}

uint8_t datalinkPeerHost(uint8_t port, const uint8_t *mac, uint8_t macLength, uint8_t *out) {
    const DatalinkOps *ops = datalinkOf(port);
    // Uses datalinkOf, not served, so a host can be named on a port that is not running; for
    // B/IPv6 a learned 3-octet VMAC yields its 16-octet address.
    if (ops != nullptr && macLength == ops->macLength) {
        return ops->peerHost(mac, out);
    }
    // A MAC of a length foreign to the port is copied as it is, cut to kPeerHostLength octets.
    const uint8_t n = macLength < kPeerHostLength ? macLength : kPeerHostLength;
    std::memcpy(out, mac, n);
    return n;
}
