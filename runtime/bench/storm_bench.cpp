// Talvik under a storm on its BACnet/IP port. Talvik and the TQR stand-in
// programs run in a network namespace of their own (eth0 192.0.2.10/24), the
// velsard stand-in on a private bus; from a second namespace (192.0.2.20/24)
// one client floods port 47808 with datagrams (2,000 a second unless the
// case names its rate) while a probe client asks one ReadProperty a second
// (load device 1001, analog input 8, present value) and waits at most 2 s
// for its answer. The TQR stand-in's meter has 48 loads, so the meter
// serves 49 devices. The floods: none, 64-octet datagrams that are not
// BACnet/IP, legal ReadPropertyMultiple requests to the load devices, and
// global Who-Is broadcasts (each one reaches all 49 devices). Reported: the
// probes answered within the 2 s, their median and longest answer time, the
// flood's datagrams sent and answered (I-Am broadcasts heard, for Who-Is),
// Talvik's CPU time during the flood and the datagrams its BACnet/IP socket
// dropped meanwhile (the drops column of its /proc/net/udp line). The
// clients build their frames themselves and share nothing with Talvik. Run
// as root: scripts/build release, then build/release/runtime/talvik_storm_bench.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_wire.h"
#include "test_bus.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kVnet = 1000;       // the TQR stand-in's loads' virtual network
constexpr uint32_t kFirstLoad = 1001;  // its load 0
constexpr uint32_t kLoads = 48;        // its meter's loads (--loads)
constexpr uint32_t kTotalPower = 8;    // a load's "Total Real Power (kW)"

constexpr int kFloodRate = 2000;  // datagrams a second, unless the case names its rate
constexpr int kProbes = 15;       // one a second
constexpr auto kProbeTimeout = 2s;
constexpr auto kWarmUp = 1s;  // flood before the first probe

enum Flood : int64_t { kQuiet, kGarbage, kReadPropertyMultiple, kGlobalWhoIs };

// The run's programs and namespaces, made once for every case.
struct Meter {
    tu::VethPair net{"st", std::to_string(getpid())};
    fs::path dir = fs::temp_directory_path() / ("talvik-storm-" + std::to_string(getpid()));
    pid_t tqr = -1;
    pid_t talvik = -1;
    std::string failed;
};
Meter *meter = nullptr;

// Starts a program in the background with its output in a file.
pid_t spawnLogged(const std::vector<std::string> &argv, const fs::path &log) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        tu::execOrExit(argv);
    }
    return pid;
}

bool waitForText(const fs::path &file, const std::string &text) {
    for (int i = 0; i < 1200; ++i) {
        if (tu::fileText(file.string()).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string startMeter(Meter &m) {
    std::string failed = m.net.create();
    if (!failed.empty()) {
        return failed;
    }
    fs::create_directories(m.dir / "root");
    setenv("METER_ROOT", (m.dir / "root").c_str(), 1);
    velsard_testing::TestBus::get().start_velsard();
    m.tqr = spawnLogged({"ip", "netns", "exec", m.net.serverNs, TQR_PATH, "--listen", "127.0.0.1:8160",
                         "--notify-velsard", "--live", "generated", "--loads", std::to_string(kLoads)},
                        m.dir / "tqr.log");
    if (!waitForText(m.dir / "tqr.log", "tqr: listening on 127.0.0.1:8160")) {
        return "the TQR stand-in did not start";
    }
    m.talvik = spawnLogged({"ip", "netns", "exec", m.net.serverNs, TALVIK_PATH}, m.dir / "talvik.log");
    if (!waitForText(m.dir / "talvik.log", "Talvik started.")) {
        return "Talvik did not start";
    }
    // This thread and the clients' threads it starts stay in the client's
    // namespace from here on.
    return m.net.enterClient() ? "" : "cannot enter the client's namespace";
}

void stopMeter(Meter &m) {
    tu::stop(m.talvik);
    tu::stop(m.tqr);
    m.net.destroy();
    velsard_testing::TestBus::get().stop_velsard();
    fs::remove_all(m.dir);
}

// Talvik's CPU time so far in seconds (user and system).
double talvikCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3.. after the name; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) {
            utime = std::stoull(field);
        } else if (n == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The drops counter of the socket on UDP port 47808 in the network
// namespace of pid: what arrived for it and never went into its receive
// buffer (the buffer was full, or a socket filter refused the datagram).
// -1 when there is no such socket.
long long socketDrops(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        if (local.size() < 5 || local.substr(local.size() - 5) != ":BAC0") {
            continue;
        }
        std::string field;
        std::string last;
        while (fields >> field) {
            last = field;
        }
        return std::stoll(last);
    }
    return -1;
}

int clientSocket() {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.20", &any.sin_addr);
    if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

void sendTo(int sock, const e2e::Bytes &datagram, const char *address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(47808);
    inet_pton(AF_INET, address, &to.sin_addr);
    (void)sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

void sendToMeter(int sock, const e2e::Bytes &datagram) {
    sendTo(sock, datagram, "192.0.2.10");
}

// The APDU of an answer from the meter, empty for anything else.
e2e::Bytes answerApdu(int sock) {
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(sock, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &length);
    if (n <= 0 || from.sin_addr.s_addr != inet_addr("192.0.2.10")) {
        return {};
    }
    return e2e::apduOf(e2e::Bytes(buffer, buffer + n));
}

bool isAck(const e2e::Bytes &apdu, uint8_t service) {
    return apdu.size() >= 3 && apdu[0] == (kPduComplexAck << 4) && apdu[2] == service;
}

// A 64-octet datagram that is not BACnet/IP: a pattern that changes with
// every datagram, with a first octet that no BVLL has.
e2e::Bytes garbage(uint64_t n) {
    e2e::Bytes d(64);
    uint64_t x = 0x9E3779B97F4A7C15ull * (n + 1);
    for (uint8_t &octet : d) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        octet = static_cast<uint8_t>(x);
    }
    d[0] = 0x45;
    return d;
}

// A ReadPropertyMultiple of one load device, taking the loads in turn: the
// present value, status flags and units of its analog inputs 1 and 8.
e2e::Bytes readMultiple(uint64_t n) {
    const uint32_t device = kFirstLoad + static_cast<uint32_t>(n % kLoads);
    std::vector<e2e::AccessSpec> specs;
    for (uint32_t ai : {1u, kTotalPower}) {
        specs.push_back({e2e::analogInput(ai), {{kPropPresentValue}, {kPropStatusFlags}, {kPropUnits}}});
    }
    return e2e::bvll(kBvlcOriginalUnicastNpdu,
                     e2e::toVirtual(kVnet, device, e2e::rpm(static_cast<uint8_t>(n), specs)));
}

// A global Who-Is, broadcast on the client's network.
e2e::Bytes globalWhoIs() {
    return e2e::bvll(kBvlcOriginalBroadcastNpdu, e2e::Bytes{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08});
}

// A socket that hears the broadcasts to port 47808 on the client's network
// (the meter's I-Am answers).
int broadcastListener() {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int size = 4 << 20;
    (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(47808);
    if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

bool isIAm(const e2e::Bytes &apdu) {
    return apdu.size() >= 2 && apdu[0] == (kPduUnconfirmedRequest << 4) && apdu[1] == kSvcIAm;
}

struct FloodCounts {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> answered{0};
};

// Sends at kFloodRate until stop; a late thread catches up, as a real
// storm comes in bursts.
void flood(Flood kind, int rate, const std::atomic<bool> &stop, FloodCounts &counts) {
    const int sock = clientSocket();
    if (sock < 0) {
        return;
    }
    // Who-Is is answered by broadcasts, which the sending socket (bound to
    // its unicast address) does not hear.
    const int listener = kind == kGlobalWhoIs ? broadcastListener() : sock;
    std::thread answers([&] {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            const e2e::Bytes apdu = answerApdu(listener);
            if (kind == kGlobalWhoIs ? isIAm(apdu) : isAck(apdu, kSvcReadPropertyMultiple)) {
                counts.answered.fetch_add(1);
            }
        }
    });
    const auto start = Clock::now();
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / rate);
    for (uint64_t n = 0; !stop; ++n) {
        std::this_thread::sleep_until(start + n * interval);
        if (kind == kGlobalWhoIs) {
            sendTo(sock, globalWhoIs(), "192.0.2.255");
        } else {
            sendToMeter(sock, kind == kGarbage ? garbage(n) : readMultiple(n));
        }
        counts.sent.fetch_add(1);
    }
    answers.join();
    if (listener != sock && listener >= 0) {
        close(listener);
    }
    close(sock);
}

void BM_ProbeDuringFlood(benchmark::State &state) {
    if (meter == nullptr || !meter->failed.empty()) {
        state.SkipWithError(meter != nullptr ? meter->failed.c_str() : "no meter");
        return;
    }
    const auto kind = static_cast<Flood>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    const int probe = clientSocket();
    if (probe < 0) {
        state.SkipWithError("no client socket");
        return;
    }
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        FloodCounts counts;
        const double cpuBefore = talvikCpuSeconds(meter->talvik);
        const long long dropsBefore = socketDrops(meter->talvik);
        std::thread flooder;
        if (kind != kQuiet) {
            flooder = std::thread(flood, kind, rate, std::cref(stop), std::ref(counts));
        }
        std::this_thread::sleep_for(kWarmUp);

        // Probes go out once a second whatever came back; answers are
        // matched by invoke id on a thread of their own.
        std::vector<Clock::time_point> sentAt(kProbes);
        std::vector<Clock::time_point> answeredAt(kProbes);
        std::vector<bool> answered(kProbes, false);
        std::mutex mutex;
        std::atomic<bool> probing{true};
        std::thread reader([&] {
            while (probing) {
                pollfd p{probe, POLLIN, 0};
                if (poll(&p, 1, 10) <= 0) {
                    continue;
                }
                const auto at = Clock::now();
                const e2e::Bytes apdu = answerApdu(probe);
                if (!isAck(apdu, kSvcReadProperty) || apdu[1] == 0 || apdu[1] > kProbes) {
                    continue;
                }
                std::lock_guard lock(mutex);
                const int i = apdu[1] - 1;
                if (!answered[i]) {
                    answered[i] = true;
                    answeredAt[i] = at;
                }
            }
        });
        const auto first = Clock::now();
        for (int i = 0; i < kProbes; ++i) {
            std::this_thread::sleep_until(first + i * 1s);
            {
                std::lock_guard lock(mutex);
                sentAt[i] = Clock::now();
            }
            sendToMeter(probe, e2e::bvll(kBvlcOriginalUnicastNpdu,
                                         e2e::toVirtual(kVnet, kFirstLoad,
                                                        e2e::rp(static_cast<uint8_t>(i + 1),
                                                                e2e::analogInput(kTotalPower), kPropPresentValue))));
        }
        std::this_thread::sleep_until(first + (kProbes - 1) * 1s + kProbeTimeout);
        probing = false;
        reader.join();
        stop = true;
        if (flooder.joinable()) {
            flooder.join();
        }
        const double cpu = talvikCpuSeconds(meter->talvik) - cpuBefore;
        const long long drops = socketDrops(meter->talvik) - dropsBefore;

        std::vector<double> latencies;
        for (int i = 0; i < kProbes; ++i) {
            const double s = std::chrono::duration<double>(answeredAt[i] - sentAt[i]).count();
            if (answered[i] && s <= std::chrono::duration<double>(kProbeTimeout).count()) {
                latencies.push_back(s);
            }
        }
        std::sort(latencies.begin(), latencies.end());
        const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
        state.SetIterationTime(median);
        state.counters["probes"] = kProbes;
        state.counters["answered"] = static_cast<double>(latencies.size());
        state.counters["median_ms"] = median * 1000;
        state.counters["max_ms"] = latencies.empty() ? 0 : latencies.back() * 1000;
        state.counters["flood_sent"] = static_cast<double>(counts.sent);
        state.counters["flood_answered"] = static_cast<double>(counts.answered);
        state.counters["talvik_cpu_s"] = cpu;
        state.counters["socket_drops"] = static_cast<double>(drops);
        // What the flood left in the meter's socket goes before the next case.
        std::this_thread::sleep_for(3s);
        pollfd left{probe, POLLIN, 0};
        while (poll(&left, 1, 0) > 0) {
            (void)answerApdu(probe);
        }
    }
    close(probe);
}
BENCHMARK(BM_ProbeDuringFlood)
    ->ArgNames({"flood", "rate"})
    ->Args({kQuiet, 0})
    ->Args({kGarbage, kFloodRate})
    ->Args({kReadPropertyMultiple, kFloodRate})
    ->Args({kGlobalWhoIs, 500})
    ->Args({kGlobalWhoIs, 1000})
    ->Args({kGlobalWhoIs, 2000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Meter m;
    m.failed = startMeter(m);
    if (!m.failed.empty()) {
        std::fprintf(stderr, "talvik_storm_bench: %s\n", m.failed.c_str());
    }
    meter = &m;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    meter = nullptr;
    stopMeter(m);
    return m.failed.empty() ? 0 : 1;
}
