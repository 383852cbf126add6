// Benchmarks of the stack (run by hand from the release build):
//   in process: one ReadProperty, and a ReadPropertyMultiple ALL of the 116
//   objects of a virtual device, from the received NPDU to the sent reply
//   (a segmented one to its last segment, each acknowledged as the client
//   would);
//   over UDP: ReadProperty round trips against bacnet-testd (started on the
//   loopback interface) with 1 and 4 clients, with p50/p99 latency;
//   B/IPv6: a cycle's burst of 64 Who-Is from new peers into a full VMAC
//   table, with as many bound devices on B/IPv6 as the bindings hold;
//   the timer step with every transaction waiting for its answer;
//   the look-up of a new device in a full binding table.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bacnet/enums.h"
#include "bacnet/stack/bip.h"
#include "bacnet/stack/bipv6.h"
#include "bacnet/stack/tsm.h"
#include "bacnet/stack/npdu.h"
#include "bacnet/stack/packet.h"
#include "bacnet/stack/stack.h"
#include "harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The last frame the stack sent (BVLC header first): the in-process runs
// read the stack's answer from it.
Bytes lastSent;

int nullOpen(uint16_t) {
    return 3;
}
void nullClose(int) {}
void keepSend(int, const uint8_t *data, uint32_t length, uint32_t, uint16_t) {
    lastSent.assign(data, data + length);
}
ssize_t nullReceive(int, uint8_t *, uint32_t, uint32_t *, uint16_t *, uint32_t *) {
    return 0;
}
const BipSocketOps keepingOps{nullOpen, nullClose, keepSend, nullReceive};

Bytes ctxUnsigned(uint8_t tag, uint32_t v) {
    Bytes value;
    if (v > 0xFFFFFF)
        value.push_back(static_cast<uint8_t>(v >> 24));
    if (v > 0xFFFF)
        value.push_back(static_cast<uint8_t>(v >> 16));
    if (v > 0xFF)
        value.push_back(static_cast<uint8_t>(v >> 8));
    value.push_back(static_cast<uint8_t>(v));
    Bytes out{static_cast<uint8_t>(tag << 4 | 0x08 | value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes ctxObjectId(uint32_t id) {
    return {0x0C, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
            static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

Bytes readProperty(uint8_t invokeId, uint32_t objectId, uint32_t property) {
    Bytes npdu{0x01, 0x04, 0x00, 0x05, invokeId, kSvcReadProperty};
    Bytes o = ctxObjectId(objectId);
    npdu.insert(npdu.end(), o.begin(), o.end());
    Bytes p = ctxUnsigned(1, property);
    npdu.insert(npdu.end(), p.begin(), p.end());
    return npdu;
}

void startInProcess(const testapp::Config &config) {
    testapp::configure(config);
    bipSetSocketOps(&keepingOps);
    bipOwnAddress = harness::ip(192, 0, 2, 10);
    bipBroadcastAddress = harness::ip(192, 0, 2, 255);
    stackInit(kPortBip);
}

// The APDU of the last frame the stack sent; empty for none or a network
// message.
std::span<const uint8_t> sentApdu() {
    constexpr size_t kBvlc = 4;
    NpduHeader header{};
    if (lastSent.size() <= kBvlc ||
        !npduParseHeader(lastSent.data() + kBvlc, static_cast<uint32_t>(lastSent.size() - kBvlc), &header) ||
        (header.control & kNpduNetworkMessage) != 0)
        return {};
    return std::span<const uint8_t>(lastSent).subspan(kBvlc + header.headerLength);
}

// Hands the stack one confirmed request from the client and plays that client
// until the answer is whole: each segment of a segmented ComplexACK is
// acknowledged with the window the stack proposed, the last one too, which
// frees the stack's transfer for the next request with the same invoke id.
// Whether a whole ComplexACK to the request came.
bool answered(const Bytes &request) {
    const uint8_t mac[6] = {192, 0, 2, 20, 0xBA, 0xC0};
    NpduHeader header{};
    if (!npduParseHeader(request.data(), static_cast<uint32_t>(request.size()), &header) ||
        request.size() < header.headerLength + 4)
        return false;
    const uint8_t invokeId = request[header.headerLength + 2];
    Bytes ack(request.begin(), request.begin() + header.headerLength);
    ack[1] = static_cast<uint8_t>(ack[1] & ~kNpduExpectingReply);
    ack.insert(ack.end(), {apduFirstOctet(kPduSegmentAck), invokeId, 0, 0});
    auto deliver = [&](const Bytes &npdu) {
        lastSent.clear();
        npduReceive(kPortBip, 6, mac, nullptr, static_cast<uint32_t>(npdu.size()), npdu.data(), false);
        stackProcess();
    };
    deliver(request);
    for (;;) {
        std::span<const uint8_t> apdu = sentApdu();
        if (apdu.size() < 3 || apdu[0] >> 4 != kPduComplexAck || apdu[1] != invokeId)
            return false;
        if ((apdu[0] & kApduSegmentedMessage) == 0)
            return true;
        if (apdu.size() < 5)
            return false;
        const bool last = (apdu[0] & kApduMoreFollows) == 0;
        // The segment's sequence number and the window the stack proposed.
        ack[ack.size() - 2] = apdu[2];
        ack[ack.size() - 1] = apdu[3];
        deliver(ack);
        if (last)
            return lastSent.empty();
    }
}

void BM_ReadPropertyInProcess(benchmark::State &state) {
    startInProcess(testapp::Config{});
    Bytes npdu = readProperty(1, objectIdMake(kObjAnalogInput, 1), kPropPresentValue);
    int64_t unanswered = 0;
    for (auto _ : state)
        unanswered += !answered(npdu);
    if (unanswered != 0)
        state.SkipWithError("not every request was answered");
    stackShutdown();
    bipSetSocketOps(nullptr);
}
BENCHMARK(BM_ReadPropertyInProcess);

void BM_ReadPropertyMultipleAll116InProcess(benchmark::State &state) {
    testapp::Config config;
    config.virtualObjects = 115;  // with the Device object, 116 objects
    startInProcess(config);
    // One ReadAccessSpecification with ALL per object of virtual device 42.
    Bytes npdu{0x01, 0x24, 0x00, 0x64, 0x06, 0, 0, 0, 0, 0, 42, 0xFF, 0x02, 0x75, 0x01, 14};
    auto addAccess = [&](uint32_t objectId) {
        Bytes o = ctxObjectId(objectId);
        npdu.insert(npdu.end(), o.begin(), o.end());
        npdu.insert(npdu.end(), {0x1E, 0x09, 0x08, 0x1F});
    };
    addAccess(objectIdMake(kObjDevice, 42));
    for (uint32_t i = 1; i <= 115; ++i)
        addAccess(i);
    int64_t unanswered = 0;
    for (auto _ : state)
        unanswered += !answered(npdu);
    if (unanswered != 0)
        state.SkipWithError("not every request was answered");
    state.counters["request_octets"] = static_cast<double>(npdu.size());
    stackShutdown();
    bipSetSocketOps(nullptr);
}
BENCHMARK(BM_ReadPropertyMultipleAll116InProcess);

int v6Open() {
    return 3;
}
int v6Join(int, const uint8_t *, uint32_t) {
    return 0;
}
int v6Bind(int, uint16_t, uint32_t) {
    return 0;
}
ssize_t v6SendTo(int, const uint8_t *, uint32_t length, const uint8_t *, uint16_t, uint32_t) {
    return length;
}
ssize_t v6Receive(int, uint8_t *, uint32_t, uint8_t *) {
    return 0;
}
const Bipv6SocketOps nullV6Ops{v6Open, v6Join, v6Bind, nullClose, v6SendTo, v6Receive};

// The learning of new peers is what grows with the table: each new peer in a
// full table takes the entry heard least recently that nothing awaits.
void BM_Bipv6BurstOfNewPeersIntoAFullTable(benchmark::State &state) {
    testapp::Config config;
    config.rootInstance = 291;
    config.bipv6Address = "2001:db8::10";
    config.bipv6Multicast = "ff02::bac0";
    testapp::configure(config);
    bipv6SetSocketOps(&nullV6Ops);
    stackInit(kPortBipv6);
    auto datagram = [](uint8_t function, uint32_t peer, const Bytes &rest) {
        Bytes m{0x82, function, 0, 0, 0x01, static_cast<uint8_t>(peer >> 8), static_cast<uint8_t>(peer)};
        m.insert(m.end(), rest.begin(), rest.end());
        m[2] = static_cast<uint8_t>(m.size() >> 8);
        m[3] = static_cast<uint8_t>(m.size());
        return m;
    };
    auto from = [](uint32_t peer) {
        uint8_t a[16] = {0x20, 0x01, 0x0D, 0xB8};
        a[13] = static_cast<uint8_t>(peer >> 16);
        a[14] = static_cast<uint8_t>(peer >> 8);
        a[15] = static_cast<uint8_t>(peer);
        return std::vector<uint8_t>(a, a + 16);
    };
    // Bound devices, each learned by its Address-Resolution answer.
    for (uint32_t i = 0; i < kBindingEntries; ++i) {
        BACnetAddress a{};
        a.port = kPortBipv6;
        a.macLength = 3;
        a.mac[0] = 0x01;
        a.mac[1] = static_cast<uint8_t>(i >> 8);
        a.mac[2] = static_cast<uint8_t>(i);
        bindingStore(1000 + i, &a, 7);
        bipv6HandleDatagram(datagram(0x05, i, {0x00, 0x01, 0x23}).data(), 10, from(i).data());
    }
    const Bytes whoIs{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
    uint32_t peer = kBindingEntries;
    for (uint32_t i = 0; i < kVmacTableSize; ++i, ++peer)
        bipv6HandleDatagram(datagram(0x02, peer, whoIs).data(), 7 + 8, from(peer).data());
    stackProcess();
    for (auto _ : state) {
        for (uint32_t i = 0; i < kDatagramsPerPoll; ++i, peer = peer + 1 < 0xFFFF ? peer + 1 : kBindingEntries)
            bipv6HandleDatagram(datagram(0x02, peer, whoIs).data(), 7 + 8, from(peer).data());
        stackProcess();
    }
    state.counters["table"] = static_cast<double>(bipv6VmacCount());
    stackShutdown();
    bipv6SetSocketOps(nullptr);
}
BENCHMARK(BM_Bipv6BurstOfNewPeersIntoAFullTable);

// One timer step of 1 ms with every transaction of the table timed (none
// runs out): the cost the timers add to each cycle of the main loop.
void BM_TickWithEveryTransactionTimed(benchmark::State &state) {
    testapp::Config config;
    config.apduTimeoutMs = 3'600'000;
    startInProcess(config);
    BACnetAddress peer{};
    peer.port = kPortBip;
    peer.macLength = 6;
    const uint8_t mac[6] = {192, 0, 2, 20, 0xBA, 0xC0};
    std::copy(mac, mac + 6, peer.mac);
    int stored = 0;
    for (int i = 0; i < kTransactionEntries; ++i) {
        const int id = tsmAllocInvokeId(kSvcConfirmedEventNotification, nullptr);
        PduBuffer b;
        const uint8_t apdu[] = {0x00, 0x05, static_cast<uint8_t>(id), kSvcConfirmedEventNotification};
        stored += id >= 0 && pduInit(&b) == 0 && pduWriteNpduHeader(&b, &peer, true) == 0 &&
                  pduAppendBytes(&b, sizeof apdu, apdu) == 0 && tsmStoreAndSend(&peer, &b, id) == 0;
        pduFree(&b);
    }
    if (stored != kTransactionEntries)
        state.SkipWithError("the table did not fill");
    for (auto _ : state)
        stackTick(1);
    stackShutdown();
    bipSetSocketOps(nullptr);
}
BENCHMARK(BM_TickWithEveryTransactionTimed);

// A look-up of a device without an entry in a full binding table (a
// notification to a device never bound makes one): the entry given away is
// the one looked up longest ago among the devices no recipient list names.
// With no device named, and with 49 lists of five naming 245.
void BM_BindingLookUpOfANewDeviceInAFullTable(benchmark::State &state) {
    startInProcess(testapp::Config{});
    std::vector<uint32_t> named;
    for (int64_t i = 0; i < state.range(0); ++i)
        named.push_back(1000 + static_cast<uint32_t>(i));
    bindingNamesChange(nullptr, 0, named.data(), named.size());
    for (uint32_t i = 0; i < kBindingEntries; ++i) {
        BACnetAddress a{};
        a.port = kPortBip;
        a.macLength = 6;
        a.mac[2] = static_cast<uint8_t>(i >> 8);
        a.mac[3] = static_cast<uint8_t>(i);
        bindingStore(1000 + i, &a, 7);
    }
    uint32_t device = 100000;
    for (auto _ : state)
        benchmark::DoNotOptimize(bindingFind(device++ & kMaxInstance));
    bindingNamesChange(named.data(), named.size(), nullptr, 0);
    stackShutdown();
    bipSetSocketOps(nullptr);
}
BENCHMARK(BM_BindingLookUpOfANewDeviceInAFullTable)->Arg(0)->Arg(245);

// bacnet-testd on the loopback interface, started once for the UDP runs.
struct Daemon {
    pid_t pid = -1;
    uint16_t port = 0;
    Daemon() {
        std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bacnet-testd";
        port = static_cast<uint16_t>(48000 + getpid() % 1000);
        std::string portText = std::to_string(port);
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            execl(self.c_str(), self.c_str(), "--address", "127.0.0.1", "--broadcast", "127.255.255.255",
                  "--port", portText.c_str(), "--objects", "20", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buffer[16] = {};
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0 || read(fds[0], buffer, sizeof buffer - 1) <= 0)
            pid = -1;
        close(fds[0]);
    }
    ~Daemon() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

Daemon &daemon() {
    static Daemon d;
    return d;
}

void BM_ReadPropertyUdp(benchmark::State &state) {
    Daemon &d = daemon();
    if (d.pid <= 0) {
        state.SkipWithError("bacnet-testd did not start");
        return;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(d.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<double> latencies;
    uint8_t invokeId = static_cast<uint8_t>(state.thread_index() * 50);
    uint64_t lost = 0;
    for (auto _ : state) {
        Bytes npdu = readProperty(++invokeId, objectIdMake(kObjAnalogInput, 1), kPropPresentValue);
        Bytes message{0x81, 0x0A, 0x00, static_cast<uint8_t>(npdu.size() + 4)};
        message.insert(message.end(), npdu.begin(), npdu.end());
        auto start = std::chrono::steady_clock::now();
        sendto(s, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        bool answered = false;
        while (!answered) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                break;
            uint8_t buffer[1600];
            ssize_t n = recv(s, buffer, sizeof buffer, 0);
            answered = n > 6 && buffer[6] == 0x30 && buffer[7] == invokeId;
        }
        if (!answered) {
            ++lost;
            continue;
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    close(s);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_us"] =
            benchmark::Counter(latencies[latencies.size() / 2], benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] =
            benchmark::Counter(latencies[latencies.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    }
    state.counters["lost"] = benchmark::Counter(static_cast<double>(lost), benchmark::Counter::kAvgThreads);
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadPropertyUdp)->Threads(1)->Threads(4)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
