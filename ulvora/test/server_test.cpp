// The Modbus server over real connections. The clients here build and read
// their frames themselves (MBAP over TCP, RTU with its CRC over a pty pair
// made by socat), sharing nothing with the server or libmodbus.
#include "line_rate.h"
#include "meter/host.h"
#include "modbus_client.h"
#include "pty_pair.h"
#include "rtu_line.h"
#include "temp_root.h"
#include "test_seed.h"
#include "ulvora/poll.h"
#include "ulvora/records.h"
#include "ulvora/rtu_frame.h"
#include "ulvora/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ulvora_testing;

// Runs mbpoll, an outside Modbus client, once; its standard output.
std::string mbpoll(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    args.insert(args.begin(), "mbpoll");
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execvp("mbpoll", argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        text.append(buf, size_t(n));
    }
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// The value mbpoll printed for a reference, as text ("" when none).
std::string mbpoll_value(const std::string &output, int reference) {
    const std::string key = "[" + std::to_string(reference) + "]:";
    const size_t at = output.find(key);
    if (at == std::string::npos) {
        return {};
    }
    size_t begin = output.find_first_not_of(" \t", at + key.size());
    size_t end = output.find_first_of(" \t\r\n", begin);
    return output.substr(begin, end - begin);
}

modbus_config tcp_config() {
    modbus_config c{};
    c.active = true;
    c.backend = 0;
    std::strcpy(c.device, "127.0.0.1");
    c.port = 0; // the system chooses; the test asks the server which
    return c;
}

// The serving side as the main loop drives it, on its own thread.
class Served {
  public:
    explicit Served(const modbus_config &c, bool stop_first = false) {
        ulvora_stop_reset();
        if (stop_first) {
            ulvora_stop();
        }
        thread_ = std::thread([this, c] {
            if (!ulvora_setup(c)) {
                result_ = -2;
                ended_ = true;
                return;
            }
            result_ = ulvora_run();
            ulvora_cleanup();
            ended_ = true;
        });
    }
    ~Served() { stop(); }
    // A server that does not end after the stop ends the test program, with
    // a word of why, before ctest's bound would end it without one.
    int stop() {
        if (thread_.joinable()) {
            ulvora_stop();
            if (!wait_until([this] { return bool(ended_); }, 120)) {
                std::fprintf(stderr, "the server's thread did not end within 120 s of the stop\n");
                std::abort();
            }
            thread_.join();
        }
        return result_;
    }
    int port() {
        wait_until([] { return ulvora_tcp_port() != 0; });
        return ulvora_tcp_port();
    }
    int result() const { return result_; }

  private:
    std::thread thread_;
    std::atomic<int> result_{-1};
    std::atomic<bool> ended_{false};
};

// The test's own picture of the map for one scenario: register, value.
struct Expect {
    int reg;
    uint16_t value;
};

void scenario(std::vector<Expect> *expected) {
    MbRecords r{};
    mbCopyText("abc", r.header.site_name, 80);
    mbCopyText("ZOR12KEP", r.header.model, 16);
    mbCopyText("1970-01-01T05:30:00+0530", r.header.time, 24);
    r.header.demand_window = -1;
    r.header.active_loads = 5;
    r.loads[47].active = 1;
    r.loads[47].id = 48;
    r.loads[47].wh = 123456.0f;
    r.loads[47].cts[2].en = 1;
    r.loads[47].cts[2].channel = 48;
    r.loads[3].id = 4; // not active
    r.loads[3].p = 9.0f;
    r.pulses[1].count = 10;
    mbRecordsCommit(r);
    const int b = 300 + 280 * 47;
    const int c = b + 100 + 120;
    *expected = {{0, 0x6162}, {1, 0x6300}, {42, 0x5A4F}, {43, 0x5231}, {44, 0x324B}, {45, 0x4550},
                 {80, 0xFFFF}, {81, 0xFFFF}, {87, 5}, {255, 10},
                 {b + 1, 48}, {b + 23, 1}, {b + 24, 0x2000}, {b + 25, 0x47F1}, {c + 1, 48}, {c + 3, 1}};
    const char time[] = "1970-01-01T05:30:00+0530";
    for (int i = 0; i < 12; ++i) {
        expected->push_back({66 + i, uint16_t((uint8_t(time[2 * i]) << 8) | uint8_t(time[2 * i + 1]))});
    }
}

class UlvoraTcp : public ::testing::Test {
  protected:
    void SetUp() override { mbRecordsReset(); }
    meter::host::TempRoot root_;
};

TEST_F(UlvoraTcp, WholeMapReadInBlocksOf125EqualsTheTestsTable) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(tcp_config());
    TcpClient client(server.port());
    ASSERT_TRUE(client.connected());
    std::vector<uint16_t> regs;
    for (int address = 0; address < MB_INPUT_REGISTERS; address += 125) {
        const int count = std::min(125, MB_INPUT_REGISTERS - address);
        const auto part = client.read_registers(uint16_t(address), uint16_t(count));
        ASSERT_EQ(part.size(), size_t(count)) << "at " << address;
        regs.insert(regs.end(), part.begin(), part.end());
    }
    std::vector<int> want(regs.size(), -1);
    for (const Expect &e : expected) {
        want[e.reg] = e.value;
    }
    for (size_t n = 0; n < regs.size(); ++n) {
        ASSERT_EQ(regs[n], want[n] < 0 ? 0 : want[n]) << "register " << n;
    }
    EXPECT_EQ(server.stop(), 1);
}

TEST_F(UlvoraTcp, ExceptionAnswers) {
    Served server(tcp_config());
    TcpClient client(server.port());
    const struct {
        const char *what;
        Bytes pdu;
        int code;
    } cases[] = {
        {"past the last register", read_pdu(27492, 1), 2},
        {"running past the end", read_pdu(27490, 3), 2},
        {"count 0", read_pdu(0, 0), 3},
        {"count 126", read_pdu(0, 126), 3},
        {"coils", read_pdu(0, 1, 1), 2},
        {"discrete inputs", read_pdu(0, 1, 2), 2},
        {"holding registers", read_pdu(0, 1, 3), 2},
        {"write one register", {6, 0, 0, 0, 1}, 2},
        {"write registers", {16, 0, 0, 0, 1, 2, 0, 1}, 2},
        {"unknown function", {0x41, 0, 0, 0, 1}, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(client.exception(c.pdu), c.code) << c.what;
    }
    EXPECT_EQ(client.read_registers(27491, 1).size(), 1u);
}

// Requests the server refuses, each followed in the same segment by the
// next: every one is answered in turn (none for a function code of 128 or
// more, which no exception can carry), and the read behind them too. A
// server that drops what follows a refused request, or closes the
// connection on one it has no answer for, leaves the read unanswered.
TEST_F(UlvoraTcp, RefusedRequestsAreAnsweredAndWhatFollowsThemToo) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(tcp_config());
    TcpClient client(server.port());
    constexpr int none = -1;
    const struct {
        const char *what;
        Bytes pdu;
        int code;
    } cases[] = {
        {"read exception status", {7}, 1},
        {"device identification", {0x2B, 0x0E, 1, 0}, 1},
        {"read of 0 registers", read_pdu(0, 0), 3},
        {"read of 126 registers", read_pdu(0, 126), 3},
        {"diagnostics echo", {8, 0, 0, 0x12, 0x34}, 1},
        {"report server id", {17}, 1},
        {"comm event counter", {11}, 1},
        {"comm event log", {12}, 1},
        {"read file record", {20, 7, 6, 0, 1, 0, 0, 0, 1}, 1},
        {"write file record", {21, 9, 6, 0, 1, 0, 0, 0, 1, 0, 5}, 1},
        {"read fifo queue", {24, 0, 1}, 1},
        {"write of 0 registers", {16, 0, 0, 0, 0, 0}, 3},
        {"read of 0 coils", read_pdu(0, 0, 1), 3},
        {"function 0", {0}, 1},
        {"function 0 with a read's fields", read_pdu(0, 1, 0), 1},
        {"function 0x84", read_pdu(0, 1, 0x84), none},
        {"function 0xFF", {0xFF}, none},
        // Frames longer than 260 bytes, taken whole by their header's length.
        {"write of 124 registers", write_pdu(16, 124, 248), 3},
        {"write of 127 registers", write_pdu(16, 127, 254), 3},
        {"write and read, 122 written", write_read_pdu(1, 122), 3},
        {"write of 1969 coils", write_pdu(15, 1969, 247), 3},
        {"write of 2040 coils", write_pdu(15, 2040, 255), 3},
        {"read of 2001 coils", read_pdu(0, 2001, 1), 3},
        {"read of 2001 discrete inputs", read_pdu(0, 2001, 2), 3},
        {"read of 126 holding registers", read_pdu(0, 126, 3), 3},
        // The header's length cuts a write's fields short.
        {"write without its values", {16, 0, 0, 0, 2, 4}, 3},
    };
    Bytes segment;
    uint16_t tid = 100;
    for (const auto &c : cases) {
        const Bytes frame = mbap(++tid, c.pdu);
        segment.insert(segment.end(), frame.begin(), frame.end());
    }
    const Bytes read_frame = mbap(++tid, read_pdu(87, 1));
    segment.insert(segment.end(), read_frame.begin(), read_frame.end());
    ASSERT_TRUE(client.send_raw(segment));
    uint16_t want_tid = 100;
    for (const auto &c : cases) {
        ++want_tid;
        if (c.code == none) {
            continue;
        }
        uint8_t answer[9];
        ASSERT_TRUE(read_exact(client.fd(), answer, sizeof answer)) << c.what;
        EXPECT_EQ((answer[0] << 8) | answer[1], want_tid) << c.what;
        EXPECT_EQ(answer[5], 3) << c.what;
        EXPECT_EQ(answer[7], c.pdu[0] | 0x80) << c.what;
        EXPECT_EQ(answer[8], c.code) << c.what;
    }
    uint8_t read[11];
    ASSERT_TRUE(read_exact(client.fd(), read, sizeof read));
    EXPECT_EQ((read[0] << 8) | read[1], want_tid + 1);
    EXPECT_EQ(Bytes(read + 7, read + 11), (Bytes{4, 2, 0, 5}));
    // The connection stays.
    EXPECT_EQ(client.exception({7}), 1);
    EXPECT_EQ(client.read_registers(87, 1), std::vector<uint16_t>{5});
}

// The invariant: every whole request in a client's stream gets the answer
// the protocol gives it (the registers read, exception 01 or 03, or none
// for a function code of 128 or more), in order, and the request after it
// is framed from its first byte; the connection stays. Random streams of
// reads, counts out of the protocol's limits (in frames of up to 272
// bytes), fields cut short or running on, accesses to what the meter has
// none of, function 0, functions it does not serve (with payloads of any
// length) and codes of 128 or more, cut into random pieces on two
// connections at once, each ended by a read. ULVORA_STREAM_SEED=n repeats a
// sequence.
TEST_F(UlvoraTcp, RandomRequestStreamsAreAnsweredInOrder) {
    uint32_t seed = std::random_device{}();
    if (const char *given = std::getenv("ULVORA_STREAM_SEED")) {
        seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    }
    std::printf("seed %u (ULVORA_STREAM_SEED=%u repeats it)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(tcp_config());
    const uint8_t unserved[] = {0, 7, 8, 11, 12, 17, 20, 21, 24, 43, 0x41, 0x64, 0x7F};
    constexpr int none = -1;
    struct Want {
        uint16_t tid;
        uint8_t function;
        int code;  // 0: a read of `count` registers answered; none: no answer
        uint16_t count;
    };
    auto payload = [&](Bytes pdu, size_t most) {
        for (size_t n = rng() % (most + 1); n > 0; --n) {
            pdu.push_back(uint8_t(rng()));
        }
        return pdu;
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TcpClient clients[2] = {TcpClient(server.port()), TcpClient(server.port())};
        Bytes streams[2];
        std::vector<Want> wants[2];
        for (int c = 0; c < 2; ++c) {
            const int requests = 1 + int(rng() % 30);
            for (int q = 0; q <= requests; ++q) {
                const uint16_t tid = uint16_t(rng());
                Bytes pdu;
                Want want{tid, 0, 0, 0};
                switch (q == requests ? 0 : rng() % 10) {
                    case 0: {
                        const uint16_t count = uint16_t(1 + rng() % 125);
                        pdu = read_pdu(uint16_t(rng() % (MB_INPUT_REGISTERS - count + 1)), count);
                        want.count = count;
                        break;
                    }
                    case 1:
                        pdu = read_pdu(0, rng() % 2 ? 0 : uint16_t(126 + rng() % 1000));
                        want.code = 3;
                        break;
                    case 2:
                        pdu = read_pdu(0, 1, uint8_t(1 + rng() % 3));
                        want.code = 2;
                        break;
                    case 3:
                        pdu = {16, 0, 0, 0, 0, 0};
                        want.code = 3;
                        break;
                    case 4:
                        pdu = {6, 0, 1, 0, 2};
                        want.code = 2;
                        break;
                    case 5: {
                        // Over the protocol's counts, up to what the byte
                        // count can carry.
                        const uint16_t over = uint16_t(rng() % 4);
                        switch (rng() % 4) {
                            case 0: pdu = write_pdu(16, uint16_t(124 + over), uint8_t(2 * (124 + over))); break;
                            case 1: pdu = write_read_pdu(uint16_t(1 + rng() % 125), uint16_t(122 + over)); break;
                            case 2: {
                                const uint16_t count = uint16_t(1969 + rng() % 72);
                                pdu = write_pdu(15, count, uint8_t((count + 7) / 8));
                                break;
                            }
                            default: pdu = read_pdu(0, uint16_t(2001 + rng() % 63535), uint8_t(1 + rng() % 2));
                        }
                        want.code = 3;
                        break;
                    }
                    case 6: {
                        // A read whose header's length ends it early or late.
                        pdu = read_pdu(0, 1);
                        if (rng() % 2) {
                            pdu.resize(1 + rng() % 4);
                        } else {
                            pdu = payload(pdu, 20);
                            pdu.push_back(uint8_t(rng()));
                        }
                        want.code = 3;
                        break;
                    }
                    case 7:
                        pdu = payload({uint8_t(0x80 + rng() % 128)}, 40);
                        want.code = none;
                        break;
                    default:
                        pdu = payload({unserved[rng() % sizeof unserved]}, 40);
                        want.code = 1;
                }
                want.function = pdu[0];
                const Bytes frame = mbap(tid, pdu);
                streams[c].insert(streams[c].end(), frame.begin(), frame.end());
                if (want.code != none) {
                    wants[c].push_back(want);
                }
            }
        }
        // Interleaved pieces of both streams.
        size_t at[2] = {0, 0};
        while (at[0] < streams[0].size() || at[1] < streams[1].size()) {
            const int c = at[0] < streams[0].size() && (at[1] == streams[1].size() || rng() % 2) ? 0 : 1;
            const size_t piece = std::min<size_t>(1 + rng() % 64, streams[c].size() - at[c]);
            ASSERT_TRUE(clients[c].send_raw(
                Bytes(streams[c].begin() + long(at[c]), streams[c].begin() + long(at[c] + piece))));
            at[c] += piece;
        }
        for (int c = 0; c < 2; ++c) {
            for (size_t q = 0; q < wants[c].size(); ++q) {
                const Want &w = wants[c][q];
                uint8_t head[7];
                ASSERT_TRUE(read_exact(clients[c].fd(), head, 7)) << "client " << c << ", answer " << q;
                ASSERT_EQ((head[0] << 8) | head[1], w.tid) << "client " << c << ", answer " << q;
                Bytes body(size_t((head[4] << 8) | head[5]) - 1);
                ASSERT_TRUE(read_exact(clients[c].fd(), body.data(), body.size()));
                if (w.code != 0) {
                    EXPECT_EQ(body, (Bytes{uint8_t(w.function | 0x80), uint8_t(w.code)}))
                        << "client " << c << ", answer " << q;
                } else {
                    EXPECT_EQ(body.size(), 2u + 2u * w.count) << "client " << c << ", answer " << q;
                    EXPECT_EQ(body[0], 4);
                }
            }
            // Nothing more: the stream's last read was its last answer.
            pollfd p{clients[c].fd(), POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 0) << "client " << c;
        }
    }
}

// The server's end of a client's connection, found among the process's
// descriptors by the client's port; -1 when there is none.
int server_end(const TcpClient &client) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    getsockname(client.fd(), reinterpret_cast<sockaddr *>(&mine), &len);
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        sockaddr_in peer{};
        len = sizeof peer;
        if (fd != client.fd() && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == mine.sin_port) {
            return fd;
        }
    }
    return -1;
}

// A peer that vanished is found by the connection's keepalive probes
// within minutes.
TEST_F(UlvoraTcp, AcceptedConnectionsProbeAQuietPeer) {
    Served server(tcp_config());
    TcpClient client(server.port());
    ASSERT_EQ(client.read_registers(0, 1).size(), 1u);
    const int fd = server_end(client);
    ASSERT_GE(fd, 0);
    int on = 0;
    int idle = 0;
    int interval = 0;
    int probes = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &len);
    EXPECT_EQ(on, 1);
    EXPECT_GT(idle, 0);
    EXPECT_GT(probes, 0);
    EXPECT_LE(idle + interval * probes, 300);
}

TEST_F(UlvoraTcp, BrokenFramesCloseOnlyTheirConnection) {
    Served server(tcp_config());
    const int port = server.port();
    TcpClient steady(port);
    ASSERT_EQ(steady.read_registers(0, 1).size(), 1u);
    std::mt19937 random(19);
    const Bytes frames[] = {
        {0, 1, 0},                                           // cut short, then closed
        {0, 1, 0, 0, 0, 200, 1, 4, 0},                       // claims more than it sends
        {0, 1, 0, 0, 0x7F, 0xFF, 1, 4, 0, 0, 0, 1},          // a header longer than any request
        {0, 1, 0, 0, 0, 1, 1, 4, 0, 0, 0, 1},                // a header without a function code
    };
    for (const Bytes &frame : frames) {
        TcpClient bad(port);
        ASSERT_TRUE(bad.send_raw(frame));
        // Left open: the server gives up on the rest and closes it.
        EXPECT_TRUE(bad.closed_by_server());
        EXPECT_EQ(steady.read_registers(1, 2).size(), 2u);
    }
    for (int round = 0; round < 50; ++round) {
        TcpClient noise(port);
        Bytes junk(1 + random() % 300);
        for (auto &b : junk) {
            b = uint8_t(random());
        }
        noise.send_raw(junk);
        shutdown(noise.fd(), SHUT_WR);
        noise.closed_by_server();
    }
    EXPECT_EQ(steady.read_registers(0, 125).size(), 125u);
}

TEST_F(UlvoraTcp, TwoClientsAtOnceAndAStopClosesThem) {
    Served server(tcp_config());
    TcpClient a(server.port());
    TcpClient b(server.port());
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(a.read_registers(uint16_t(i), 3).size(), 3u);
        ASSERT_EQ(b.read_registers(uint16_t(100 + i), 5).size(), 5u);
    }
    EXPECT_EQ(server.stop(), 1);
    EXPECT_TRUE(a.closed_by_server());
    EXPECT_TRUE(b.closed_by_server());
}

// A client that sends its request a byte at a time holds only itself. Its
// next byte goes out only once the other client's read is answered, so a
// server that waits on the slow client's bytes holds that answer for its
// whole wait between bytes (libmodbus's: 0.5 s) at every byte; a busy
// machine holds an answer past the bound below now and then, not at
// every byte.
TEST_F(UlvoraTcp, AClientSendingByteByByteDelaysNoOtherClient) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(tcp_config());
    TcpClient slow(server.port());
    TcpClient quick(server.port());
    ASSERT_TRUE(slow.connected());
    ASSERT_EQ(quick.read_registers(87, 1), std::vector<uint16_t>{5});
    const struct {
        const char *what;
        Bytes request;
        Bytes answer;
    } cases[] = {
        {"read of register 87", {0, 7, 0, 0, 0, 6, 1, 4, 0, 87, 0, 1}, {0, 7, 0, 0, 0, 5, 1, 4, 2, 0, 5}},
        // Its length comes from its byte count, two steps into the request.
        {"write of two registers", {0, 8, 0, 0, 0, 11, 1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2},
         {0, 8, 0, 0, 0, 3, 1, 0x90, 2}},
    };
    int bytes = 0;
    int late = 0; // answers after 200 ms
    for (const auto &c : cases) {
        for (size_t i = 0; i < c.request.size(); ++i, ++bytes) {
            ASSERT_TRUE(slow.send_raw({c.request[i]}));
            const auto asked = std::chrono::steady_clock::now();
            ASSERT_EQ(quick.read_registers(87, 1), std::vector<uint16_t>{5}) << c.what << ", byte " << i;
            late += std::chrono::steady_clock::now() - asked >= std::chrono::milliseconds(200) ? 1 : 0;
        }
        Bytes answer(c.answer.size());
        ASSERT_TRUE(read_exact(slow.fd(), answer.data(), answer.size())) << c.what;
        EXPECT_EQ(answer, c.answer) << c.what;
    }
    EXPECT_LE(late, 2) << late << " of " << bytes << " answers after 200 ms";
}

// The local port of a test's socket: the server's socket of that
// connection has it as its peer's.
uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
}

uint16_t peer_port(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    return getpeername(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
}

// Holds a server's thread before a call on a line or socket (the host
// model's line pause) that `when` picks, as a busy processor does: once for
// each arm, the first from the start; the test releases it.
class ThreadHold {
  public:
    using When = std::function<bool(meter::host::LineCall, int fd)>;
    // The first call of one kind.
    static When at(meter::host::LineCall kind) {
        return [kind](meter::host::LineCall call, int) { return call == kind; };
    }
    // The end of the first wait that ends with bytes on the line: the
    // thread was woken by them and is held before it runs on.
    static When woken_by_bytes() {
        return [](meter::host::LineCall call, int fd) {
            int waiting = 0;
            return call == meter::host::LineCall::woken && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
        };
    }
    explicit ThreadHold(When when) : state_(std::make_shared<State>()) {
        meter::host::set_line_pause([state = state_, when = std::move(when)](meter::host::LineCall call, int fd) {
            std::unique_lock lock(state->mutex);
            if (!state->armed || !when(call, fd)) {
                return;
            }
            state->armed = false;
            state->held = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return !state->held; });
        });
    }
    ~ThreadHold() {
        release();
        meter::host::set_line_pause(nullptr);
    }
    void arm() {
        std::lock_guard lock(state_->mutex);
        state_->armed = true;
    }
    bool held() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return state_->held; });
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->held = false;
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = true;
        bool held = false;
    };
    std::shared_ptr<State> state_;
};

// A request whose bytes pause longer than the server waits between bytes
// (libmodbus's byte time-out, 0.5 s) is given up and its connection closed.
// One whose rest came in time is answered, also when the server was held
// up past that wait meanwhile (by another client's request, a busy
// processor): the server's own lateness is not the client's pause.
TEST_F(UlvoraTcp, OnlyARequestThatPausedTooLongItselfIsGivenUp) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(tcp_config());
    const Bytes request = mbap(7, read_pdu(87, 1));
    const Bytes answer = {0, 7, 0, 0, 0, 5, 1, 4, 2, 0, 5};
    const Bytes head(request.begin(), request.begin() + 4);
    const Bytes rest(request.begin() + 4, request.end());
    const auto answered = [&](TcpClient &client) {
        Bytes got(answer.size());
        return read_exact(client.fd(), got.data(), got.size()) && got == answer;
    };
    {
        TcpClient paused(server.port());
        ASSERT_TRUE(paused.send_raw(head));
        EXPECT_TRUE(paused.closed_by_server()) << "a request that stopped half way";
    }
    // b first, a second: each round reads a's socket before b's.
    TcpClient b(server.port());
    ASSERT_EQ(b.read_registers(87, 1), std::vector<uint16_t>{5});
    TcpClient a(server.port());
    ASSERT_EQ(a.read_registers(87, 1), std::vector<uint16_t>{5});
    // Held before a read of b's connection that finds one request waiting.
    ThreadHold hold([port = local_port(b.fd()), size = int(request.size())](meter::host::LineCall call, int fd) {
        int waiting = 0;
        return call == meter::host::LineCall::read && peer_port(fd) == port && ioctl(fd, FIONREAD, &waiting) == 0 &&
               waiting == size;
    });
    // Held on b's request: meanwhile a's request begins and b's next comes,
    // so that the next round reads the start of a's, then b's.
    ASSERT_TRUE(b.send_raw(request));
    ASSERT_TRUE(hold.held());
    hold.arm();
    ASSERT_TRUE(a.send_raw(head));
    ASSERT_TRUE(b.send_raw(request));
    hold.release();
    // Held on b's next request, after the start of a's: the rest of a's
    // comes at once, and the server goes on only after its wait is over.
    ASSERT_TRUE(hold.held());
    ASSERT_TRUE(a.send_raw(rest));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    hold.release();
    EXPECT_TRUE(answered(b));
    EXPECT_TRUE(answered(b));
    EXPECT_TRUE(answered(a)) << "a request whose bytes came in time";
}

// A client that asks without ever reading its answers fills its socket's
// buffers; the server then closes it rather than wait for room, and the
// other client is answered at once throughout. The test never waits on the
// silent client: its requests go out as far as its socket takes them.
TEST_F(UlvoraTcp, AClientThatTakesNoAnswersDelaysNoOtherClient) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(tcp_config());
    // A small receive buffer, so that its answers pile up soon.
    const int deaf_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(deaf_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(deaf_fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    TcpClient deaf(TcpClient::Adopt{}, deaf_fd);
    TcpClient quick(server.port());
    Bytes batch;
    for (uint16_t tid = 0; tid < 1000; ++tid) {
        const Bytes request = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, 6, 1, 4, 0, 0, 0, 125};
        batch.insert(batch.end(), request.begin(), request.end());
    }
    Bytes pending;
    bool closed = false;
    int round = 0;
    int slow = 0; // rounds answered after 200 ms
    for (; round < 100000 && !closed; ++round) {
        if (pending.empty()) {
            pending = batch;
        }
        const ssize_t n = send(deaf_fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            pending.erase(pending.begin(), pending.begin() + n);
        }
        closed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(quick.read_registers(87, 1), std::vector<uint16_t>{5}) << "round " << round;
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_LT(took, std::chrono::seconds(5)) << "round " << round;
        slow += took >= std::chrono::milliseconds(200) ? 1 : 0;
    }
    EXPECT_TRUE(closed) << "after " << round << " rounds";
    // A server that waits for the silent client's room holds round after
    // round; a busy machine holds one here and there.
    EXPECT_LE(slow, std::max(2, round / 100)) << slow << " of " << round << " rounds answered after 200 ms";
}

// What an outside client makes of the encodings.
TEST_F(UlvoraTcp, MbpollReadsTextsIntegersAndFloats) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(tcp_config());
    const std::string port = std::to_string(server.port());
    auto read = [&](const std::string &type, int reference, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-m", "tcp", "-p", port, "-a", "1", "-0", "-r", std::to_string(reference),
                                         "-c", "1", "-t", type, "-1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("127.0.0.1");
        const std::string out = mbpoll(args);
        return mbpoll_value(out, reference) + (mbpoll_value(out, reference).empty() ? out : "");
    };
    EXPECT_EQ(read("3:hex", 0), "0x6162");
    EXPECT_EQ(read("3:hex", 1), "0x6300");
    EXPECT_EQ(read("3:float", 300 + 280 * 47 + 24), "123456");
    EXPECT_EQ(read("3:int", 80, {"-B"}), "-1");
    EXPECT_EQ(read("3:int", 86, {"-B"}), "5");
    EXPECT_EQ(read("3:hex", 13746), "0x0000");
}

// The image is built at the set-up: while the records' lock is held, the
// replies come from it, not from zeros, and two in a row are the same.
TEST_F(UlvoraTcp, ImageIsBuiltBeforeServing) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(tcp_config());
    TcpClient client(server.port());
    std::lock_guard lock(mbRecordsMutex);
    const auto first = client.read_registers(0, 2);
    EXPECT_EQ(first, (std::vector<uint16_t>{0x6162, 0x6300}));
    EXPECT_EQ(client.read_registers(0, 2), first);
}

// A TQR request that hangs holds no lock the replies need: they all come
// while it is still under way.
TEST_F(UlvoraTcp, RepliesGoOnWhileATqrRequestHangs) {
    std::vector<Expect> expected;
    scenario(&expected);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bool hanging = false;
    tqr_set_fetch([&](const std::string &) {
        std::unique_lock lock(m);
        hanging = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return TqrAnswer{0, {}, "timed out"};
    });
    Served server(tcp_config());
    std::thread poller([] { tqr_poll_data(); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return hanging; });
    }
    TcpClient client(server.port());
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(client.read_registers(0, 2), (std::vector<uint16_t>{0x6162, 0x6300}));
    }
    {
        std::lock_guard lock(m);
        EXPECT_FALSE(release); // still hanging after every reply
        release = true;
    }
    cv.notify_all();
    poller.join();
    tqr_set_fetch(nullptr);
    tqr_poll_reset();
}

// A stop that comes before or during the set-up is not lost.
TEST_F(UlvoraTcp, StopBeforeTheRunHolds) {
    Served server(tcp_config(), true);
    wait_until([&] { return server.result() != -1; });
    EXPECT_EQ(server.result(), 1);
    EXPECT_EQ(ulvora_is_running(), 0);
}

// Descriptors open in this process, the in-process server's included.
size_t open_descriptors() {
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// The test's own end of a connection, above the numbers the server takes.
std::unique_ptr<TcpClient> high_client(int port) {
    const int low = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int fd = fcntl(low, F_DUPFD_CLOEXEC, 2048);
    close(low);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return std::make_unique<TcpClient>(TcpClient::Adopt{}, fd);
}

// The test's own ends of its connections sit from 2048 up, above every
// number the server may take.
class UlvoraTcpWide : public UlvoraTcp {
  protected:
    void SetUp() override {
        UlvoraTcp::SetUp();
        getrlimit(RLIMIT_NOFILE, &old_);
        rlimit wide = old_;
        wide.rlim_cur = 4096;
        wide.rlim_max = std::max<rlim_t>(old_.rlim_max, 4096);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
    }
    void TearDown() override { setrlimit(RLIMIT_NOFILE, &old_); }
    rlimit old_{};
};

const std::string kTableFull = "Client table full: the connection unused longest makes room for each new one";

// Clients connect and read in turn until the table is full. Each new
// client then takes the place of the one that has gone unused longest,
// which is not always the one connected first.
TEST_F(UlvoraTcpWide, ANewClientTakesThePlaceOfTheLongestUnusedWhenTheTableIsFull) {
    Served server(tcp_config());
    const int port = server.port();
    std::vector<std::unique_ptr<TcpClient>> used;
    while (meter::host::log_count(kTableFull) == 0) {
        ASSERT_LT(used.size(), size_t(FD_SETSIZE));
        used.push_back(high_client(port));
        ASSERT_EQ(used.back()->read_registers(0, 1).size(), 1u) << "client " << used.size() - 1;
    }
    EXPECT_TRUE(used[0]->closed_by_server());
    ASSERT_EQ(used[1]->read_registers(0, 1).size(), 1u);  // used[2] is now unused longest
    std::vector<std::unique_ptr<TcpClient>> fresh;
    for (size_t k = 2; k < 5; ++k) {
        fresh.push_back(high_client(port));
        ASSERT_EQ(fresh.back()->read_registers(87, 1).size(), 1u) << "new client " << k;
        EXPECT_TRUE(used[k]->closed_by_server()) << "client " << k;
    }
    EXPECT_EQ(used[1]->read_registers(0, 1).size(), 1u);
    for (auto &c : fresh) {
        EXPECT_EQ(c->read_registers(0, 1).size(), 1u);
    }
    EXPECT_EQ(meter::host::log_count(kTableFull), 1u);
    // The episode ends once more clients have left than Ulvora's own
    // descriptors could hold places of (32): a few that leave make room,
    // but say nothing; a new client after 40 more have left says it.
    const std::string room = "Client table has room again";
    const struct {
        size_t leaving;
        size_t lines;
    } steps[] = {{5, 0}, {40, 1}};
    size_t at = 5;
    for (const auto &step : steps) {
        const size_t descriptors = open_descriptors();
        used.erase(used.begin() + long(at), used.begin() + long(at + step.leaving));
        // Both ends of each closed: the test's at once, the server's when it sees that.
        ASSERT_TRUE(wait_until([&] { return open_descriptors() <= descriptors - 2 * step.leaving; }));
        fresh.push_back(high_client(port));
        EXPECT_EQ(fresh.back()->read_registers(0, 1).size(), 1u);
        EXPECT_EQ(meter::host::log_count(room), step.lines) << step.leaving << " left";
    }
    EXPECT_EQ(meter::host::log_count(kTableFull), 1u);
}

// The process has no descriptor left for a new connection (what Ulvora
// opens for itself took more than it keeps for that): the connection
// unused longest gives up its own, and the new client is served on it.
TEST_F(UlvoraTcpWide, ANewClientTakesTheDescriptorOfTheLongestUnusedWhenNoneIsLeft) {
    Served server(tcp_config());
    const int port = server.port();
    std::vector<std::unique_ptr<TcpClient>> used;
    for (int i = 0; i < 3; ++i) {
        used.push_back(high_client(port));
        ASSERT_EQ(used.back()->read_registers(0, 1).size(), 1u);
    }
    ASSERT_EQ(used[0]->read_registers(0, 1).size(), 1u);  // used[1] is now unused longest
    const int low = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int fd = fcntl(low, F_DUPFD_CLOEXEC, 2048);
    close(low);
    ASSERT_GE(fd, 2048);
    TcpClient late(TcpClient::Adopt{}, fd);
    std::vector<int> fillers;
    for (int filler; (filler = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        fillers.push_back(filler);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(late.read_registers(87, 1).size(), 1u);
    EXPECT_TRUE(used[1]->closed_by_server());
    for (const size_t k : {size_t(0), size_t(2)}) {
        EXPECT_EQ(used[k]->read_registers(0, 1).size(), 1u) << "client " << k;
    }
    for (int filler : fillers) {
        close(filler);
    }
    EXPECT_EQ(meter::host::log_count(kTableFull), 1u);
    EXPECT_EQ(meter::host::log_count("Server accept() error: Too many open files"), 0u);
}

// The test's own 1100 clients count against the same limit as the server.
TEST_F(UlvoraTcpWide, ClientsBeyondTheDescriptorLimitTakeThePlaceOfTheFirst) {
    Served server(tcp_config());
    const int port = server.port();
    const size_t descriptors_served_alone = open_descriptors();
    // Connected side by side: one after the other, each connect that
    // meets the listener's full backlog of 5 waits for its SYN to be resent.
    std::vector<std::unique_ptr<TcpClient>> clients;
    std::vector<pollfd> pending;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 1100; ++i) {
        // From 2048 up, so that how many of the server's fit in its table
        // does not hang on which thread ran first.
        const int low = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(low, 0);
        const int fd = fcntl(low, F_DUPFD_CLOEXEC, 2048);
        close(low);
        ASSERT_GE(fd, 2048);
        const int r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
        clients.push_back(std::make_unique<TcpClient>(TcpClient::Adopt{}, fd));
        pending.push_back({fd, POLLOUT, 0});
    }
    while (!pending.empty()) {
        ASSERT_GT(poll(pending.data(), pending.size(), 60000), 0);
        for (size_t i = pending.size(); i-- > 0;) {
            if (pending[i].revents != 0) {
                int error = 0;
                socklen_t len = sizeof error;
                getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &error, &len);
                ASSERT_EQ(error, 0);
                fcntl(pending[i].fd, F_SETFL, fcntl(pending[i].fd, F_GETFL) & ~O_NONBLOCK);
                pending.erase(pending.begin() + long(i));
            }
        }
    }
    size_t served = 0;
    size_t closed = 0;
    for (auto &c : clients) {
        if (c->read_registers(0, 2).size() == 2) {
            ++served;
        } else {
            ++closed;
        }
    }
    EXPECT_GT(served, 900u);
    EXPECT_GT(closed, 0u);
    EXPECT_EQ(served + closed, 1100u);
    // One warning for the whole episode, not one per connection.
    size_t lines = 0;
    for (const auto &l : meter::host::log_lines()) {
        lines += l.priority <= LOG_WARNING ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(meter::host::log_count(kTableFull), 1u);
    clients.clear();
    // The server lets go of a client's descriptor when it sees that end
    // closed; until it has, a new client could still land beyond the table.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (open_descriptors() > descriptors_served_alone && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_LE(open_descriptors(), descriptors_served_alone);
    TcpClient after(port);
    EXPECT_EQ(after.read_registers(0, 1).size(), 1u);
}

// No descriptor left for accept: one line, the listener rests, and the
// waiting connections are taken once descriptors are free again.
TEST_F(UlvoraTcp, AcceptWithoutDescriptorsDoesNotSpin) {
    Served server(tcp_config());
    const int port = server.port();
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    std::vector<int> sockets;
    for (int i = 0; i < 5; ++i) {
        sockets.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    int highest = 0;
    for (int fd = 0; fd < 65536 && fd < int(old.rlim_cur); ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            highest = fd;
        }
    }
    rlimit tight = old;
    tight.rlim_cur = rlim_t(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Every lower number taken too, so that accept finds none.
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        fillers.push_back(fd);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : sockets) {
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    EXPECT_TRUE(wait_until([] { return meter::host::log_count("Server accept() error: Too many open files") == 1; }));
    for (int fd : fillers) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &old);
    const Bytes request = {0, 1, 0, 0, 0, 6, 1, 4, 0, 0, 0, 1};
    for (int fd : sockets) {
        ASSERT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
        uint8_t answer[11];
        EXPECT_TRUE(read_exact(fd, answer, sizeof answer));
        close(fd);
    }
    EXPECT_EQ(meter::host::log_count("Server accept() error: Too many open files"), 1u);
    EXPECT_EQ(meter::host::log_count("Server accept() works again"), 1u);
}

TEST_F(UlvoraTcp, PortInUseFailsTheRunAndIsLoggedOnce) {
    // The port is held by a listener of the test's own.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
    modbus_config c = tcp_config();
    c.port = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
        ulvora_stop_reset();
        ASSERT_EQ(ulvora_setup(c), 1);
        EXPECT_EQ(ulvora_run(), 0);
        ulvora_cleanup();
    }
    close(holder);
    EXPECT_EQ(meter::host::log_count("failed to setup TCP listener: Address already in use"), 1u);
}

// ---- Modbus RTU over a pty pair ----

// The bound within which the server answers, lengthened for these tests so
// that a busy machine's delays cost no answer; the tests of lateness move
// the clock past it.
constexpr int kAnswerWithinMs = 10000;

// The line's end waits on no signal of the relay's: a relay that heeds
// none (stopped here) still ends with it, and no end of it is left.
TEST(RtuLine, EndsARelayThatHeedsNoSignal) {
    auto line = std::make_unique<PtyPair>();
    ASSERT_TRUE(line->ok());
    const pid_t relay = line->relay();
    const std::string server = line->server();
    ASSERT_EQ(kill(relay, SIGSTOP), 0);
    std::atomic<bool> ended{false};
    std::thread end([&] {
        line.reset();
        ended = true;
    });
    const bool in_time = wait_until([&] { return bool(ended); });
    if (!in_time) {
        kill(relay, SIGKILL);
    }
    end.join();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(kill(relay, 0), -1); // reaped
    EXPECT_FALSE(std::filesystem::exists(server));
}

// A relay that cannot start is seen as gone, not waited for until the bound.
TEST(RtuLine, ARelayThatCannotStartIsReaped) {
    PtyPair line("/nonexistent/socat");
    EXPECT_FALSE(line.ok());
    EXPECT_EQ(line.relay(), -1);
}

class UlvoraRtu : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv(meter::host::kAnswerWithinMsVariable, std::to_string(kAnswerWithinMs).c_str(), 1);
        mbRecordsReset();
        line_ = std::make_unique<PtyPair>();
        ASSERT_TRUE(line_->ok());
        client_ = open(line_->client().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(client_, 0);
        termios t{};
        tcgetattr(client_, &t);
        cfmakeraw(&t);
        tcsetattr(client_, TCSANOW, &t);
    }
    void TearDown() override {
        if (client_ >= 0) {
            close(client_);
        }
        if (server_side_ >= 0) {
            close(server_side_);
        }
        line_.reset();
    }

    modbus_config config(uint8_t address) const {
        modbus_config c{};
        c.active = true;
        c.backend = 2;
        std::snprintf(c.device, sizeof c.device, "%s", line_->server().c_str());
        c.baud = 19200;
        c.address = address;
        c.parity = 'N';
        c.databits = 8;
        c.stopbits = 1;
        return c;
    }

    // Bounded: a line that takes nothing more fails the test instead of
    // holding it until ctest's bound.
    void send(const Bytes &frame) {
        pollfd p{client_, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1) << "the line took no bytes for 20 s";
        ASSERT_EQ(write(client_, frame.data(), frame.size()), ssize_t(frame.size()));
    }

    // The answer to a read of count registers, checked for its CRC.
    std::vector<uint16_t> answer(uint8_t slave, uint16_t count) {
        Bytes r(5 + 2 * count);
        std::vector<uint16_t> regs;
        if (!read_exact(client_, r.data(), 3) || r[0] != slave || r[1] != 4 ||
            !read_exact(client_, r.data() + 3, r.size() - 3) ||
            rtu_crc(r.data(), r.size() - 2) != (r[r.size() - 2] | (r[r.size() - 1] << 8))) {
            return regs;
        }
        for (size_t i = 0; i < count; ++i) {
            regs.push_back(uint16_t((r[3 + 2 * i] << 8) | r[4 + 2 * i]));
        }
        return regs;
    }

    // Bytes waiting for the server on its end of the line, unread.
    int queued() {
        if (server_side_ < 0) {
            server_side_ = open(line_->server().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        int n = -1;
        return ioctl(server_side_, TIOCINQ, &n) == 0 ? n : -1;
    }

    // Time passing for the server while its thread is held: past the bound.
    static void make_late() {
        meter::host::clock_advance(kAnswerWithinMs / 1000 + 1);
        meter::host::clock_release();
    }

    meter::host::TempRoot root_;
    std::unique_ptr<PtyPair> line_;
    int client_ = -1;
    int server_side_ = -1;
};

TEST_F(UlvoraRtu, AnswersItsAddressOnlyAndGoodFramesAfterBadOnes) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(config(17));
    send(rtu_frame(17, read_pdu(0, 2)));
    EXPECT_EQ(answer(17, 2), (std::vector<uint16_t>{0x6162, 0x6300}));
    // Another address (answered on the line by its own slave) and a bad
    // CRC get no answer: the next answer read is the one to the good frame
    // that follows them.
    send(rtu_frame(18, read_pdu(0, 2)));
    send(rtu_frame(18, {4, 4, 0, 1, 0, 2}));
    send(rtu_frame(17, read_pdu(0, 2), true));
    send(rtu_frame(17, read_pdu(42, 4)));
    EXPECT_EQ(answer(17, 4), (std::vector<uint16_t>{0x5A4F, 0x5231, 0x324B, 0x4550}));
    // The same registers as over TCP, the whole head of the map.
    std::vector<uint16_t> want(125, 0);
    for (const Expect &e : expected) {
        if (e.reg < 125) {
            want[e.reg] = e.value;
        }
    }
    send(rtu_frame(17, read_pdu(0, 125)));
    EXPECT_EQ(answer(17, 125), want);
    EXPECT_EQ(server.stop(), 1);
}

// A refused request is answered at once and the line does not go deaf: a
// good request sent right behind it is answered too. A request sent to
// every slave (address 0) is not answered, refused or not, and a function
// code of 128 or more (an exception reply's) is not answered at all.
TEST_F(UlvoraRtu, ARefusedRequestIsAnsweredAndTheNextOneToo) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(config(17));
    const struct {
        const char *what;
        Bytes pdu;
        int code; // 0: no answer
    } cases[] = {
        {"read of 0 registers", read_pdu(0, 0), 3},
        {"read of 126 registers", read_pdu(0, 126), 3},
        {"read exception status", {7}, 1},
        {"report server id", {17}, 1},
        {"write of 0 registers", {16, 0, 0, 0, 0, 0}, 3},
        // Functions whose frames libmodbus cuts short: the rest of the frame
        // must not spoil the next one.
        {"device identification", {0x2B, 0x0E, 1, 0}, 1},
        {"diagnostics echo", {8, 0, 0, 0x12, 0x34}, 1},
        {"read fifo queue", {24, 0, 1}, 1},
        {"function 0", {0}, 1},
        {"function 0 with four bytes of fields", {0, 0, 1, 0, 2}, 1},
        // Counts beyond the limits: frames of 257 bytes, taken whole.
        {"write of 124 registers", cat({16, 0, 0, 0, 124, 248}, Bytes(248, 7)), 3},
        {"read/write with a write count of 122", cat({23, 0, 0, 0, 1, 0, 0, 0, 122, 244}, Bytes(244, 7)), 3},
        {"function 0x84", {0x84, 2}, 0},
        {"function 128", {0x80, 1}, 0},
        {"function 255", {0xFF, 0, 0, 0, 1}, 0},
    };
    for (const auto &c : cases) {
        send(rtu_frame(0, c.pdu));
        send(rtu_frame(17, c.pdu));
        if (c.code == 0) {
            send(rtu_frame(17, read_pdu(87, 1)));
            EXPECT_EQ(answer(17, 1), std::vector<uint16_t>{5}) << c.what;
            continue;
        }
        uint8_t refusal[5];
        ASSERT_TRUE(read_exact(client_, refusal, sizeof refusal)) << c.what;
        EXPECT_EQ(Bytes(refusal, refusal + 3), (Bytes{17, uint8_t(c.pdu[0] | 0x80), uint8_t(c.code)}))
            << c.what;
        EXPECT_EQ(rtu_crc(refusal, 3), refusal[3] | (refusal[4] << 8)) << c.what;
        send(rtu_frame(17, read_pdu(87, 1)));
        EXPECT_EQ(answer(17, 1), std::vector<uint16_t>{5}) << c.what;
    }
    EXPECT_EQ(server.stop(), 1);
}

// Another slave's exchange of a function whose fields libmodbus does not
// know, an exception reply or a noise byte cost the meter's next request
// nothing: it is answered, and no frame before it is.
TEST_F(UlvoraRtu, AnotherSlavesTrafficOrNoiseDoesNotCostTheNextRequest) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(config(17));
    const Bytes ident_reply = {43, 14, 1, 1, 0, 0, 1, 0, 5, 'M', 'a', 'k', 'e', 'r'};
    Bytes glued = rtu_frame(18, {4, 2, 0, 7});
    glued.push_back(0xFF);
    const struct {
        const char *what;
        std::vector<Bytes> before;
    } cases[] = {
        {"device identification and its reply", {rtu_frame(18, {43, 14, 1, 0}), rtu_frame(18, ident_reply)}},
        {"diagnostics and its echo", {rtu_frame(18, {8, 0, 0, 0x12, 0x34}), rtu_frame(18, {8, 0, 0, 0x12, 0x34})}},
        {"read file record and its reply",
         {rtu_frame(18, {20, 7, 6, 0, 4, 0, 1, 0, 2}), rtu_frame(18, {20, 6, 5, 6, 0, 1, 0, 2})}},
        {"an exception reply", {rtu_frame(18, read_pdu(0, 2)), rtu_frame(18, {0x84, 2})}},
        {"a noise byte", {{0x55}}},
        {"a noise byte glued to a reply", {rtu_frame(18, read_pdu(0, 1)), glued}},
        {"a reply with a bad CRC", {rtu_frame(18, read_pdu(0, 1)), rtu_frame(18, {4, 2, 0, 7}, true)}},
    };
    for (const auto &c : cases) {
        for (const Bytes &b : c.before) {
            send(b);
        }
        send(rtu_frame(17, read_pdu(87, 1)));
        EXPECT_EQ(answer(17, 1), std::vector<uint16_t>{5}) << c.what;
    }
    EXPECT_EQ(server.stop(), 1);
}

// Random traffic of other slaves (requests and replies of every function,
// exception replies), noise bursts, spoiled frames and frames in pieces,
// the meter's requests among it after a silence: each is answered as it
// should be and nothing else is, an answer out of turn showing up ahead of
// the one awaited. The sleeps only shape the line: a silence the server
// misses costs nothing, since the meter's requests here are of the
// functions it serves, which are found behind anything. A silence the
// test's own lateness puts inside a request would cut it, though, as a
// master's UART never does: the meter's requests go in one write (the
// framer's own test takes them in pieces, on its clock).
TEST_F(UlvoraRtu, OnASharedLineEveryRequestToTheMeterAndNothingElseIsAnswered) {
    const char *text = std::getenv("ULVORA_RTU_LINE_SEED");
    const uint32_t seed = text != nullptr ? uint32_t(std::strtoul(text, nullptr, 0)) : std::random_device{}();
    std::printf("ULVORA_RTU_LINE_SEED=%u\n", seed);
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(config(17));
    const auto gap = mbRtuFrameGap(19200);
    LineTraffic traffic(seed, 17);
    int request = 0;
    for (const LineItem &item : traffic.draw(30, true, true)) {
        if (item.kind != LineItem::Meter) {
            for (const LinePiece &piece : item.pieces) {
                std::this_thread::sleep_for(gap * piece.gap_before);
                send(piece.bytes);
            }
            continue;
        }
        std::this_thread::sleep_for(gap * item.pieces.front().gap_before);
        send(item.bytes);
        Bytes got(item.answer_length);
        ASSERT_TRUE(read_exact(client_, got.data(), got.size())) << "request " << request << ", seed " << seed;
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), item.answer_head) << "request " << request << ", seed " << seed;
        EXPECT_EQ(rtu_crc(got.data(), got.size() - 2), got[got.size() - 2] | (got[got.size() - 1] << 8))
            << "request " << request << ", seed " << seed;
        ++request;
    }
    EXPECT_EQ(server.stop(), 1);
}

// Only the last frame before a silence is answered, and only a request:
// each case is one write of the master, the line quiet after it. The next
// poll's answer is the next thing on the line, so an answer to a frame
// that should have none shows up in its place.
TEST_F(UlvoraRtu, OnlyTheLastRequestBeforeASilenceIsAnswered) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(config(17));
    const Bytes site = rtu_frame(17, read_pdu(0, 2));
    const Bytes model = rtu_frame(17, read_pdu(42, 2));
    const std::vector<uint16_t> site_regs = {0x6162, 0x6300};
    const std::vector<uint16_t> model_regs = {0x5A4F, 0x5231};
    const struct {
        const char *what;
        Bytes sent;
        std::vector<uint16_t> answer; // empty: none
    } cases[] = {
        {"a request", site, site_regs},
        {"a request and the master's retry", cat(site, site), site_regs},
        {"polls piled up", cat(cat(site, model), site), site_regs},
        {"a request and another master's request to slave 3", cat(site, rtu_frame(3, read_pdu(0, 2))), {}},
        {"another slave's write ending in a request to the meter",
         ending_in({9, 16, 0, 0, 0, 8, 16}, Bytes(10, 0x21), site), {}},
        {"another slave's reply ending in a request to the meter", ending_in({2, 4, 10}, Bytes(4, 0x42), site), {}},
    };
    for (const auto &c : cases) {
        send(c.sent);
        if (!c.answer.empty()) {
            EXPECT_EQ(answer(17, 2), c.answer) << c.what;
        }
        send(model);
        EXPECT_EQ(answer(17, 2), model_regs) << c.what;
    }
    EXPECT_EQ(server.stop(), 1);
}

// A request is answered only while its master can still be waiting, as far
// as the server knows: not when its thread was held after the request woke
// it, between the line's news and its read, or before its reply, for
// longer than the bound, nor when the line moved on before the reply; a
// short hold costs nothing.
TEST_F(UlvoraRtu, ARequestIsAnsweredOnlyWhileItsMasterWaits) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(config(17));
    using meter::host::LineCall;
    const Bytes site = rtu_frame(17, read_pdu(0, 2));
    const Bytes model = rtu_frame(17, read_pdu(42, 2));
    const Bytes to_slave3 = rtu_frame(3, read_pdu(0, 2));
    const auto woken_idle = [](LineCall call, int fd) {
        int waiting = -1;
        return call == LineCall::woken && ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
    };
    const struct {
        const char *what;
        ThreadHold::When at;
        bool held_first; // the request comes while the thread is held
        bool late;       // the clock moves past the bound while held
        bool moved_on;   // another master asks slave 3 while held
        bool answered;
    } cases[] = {
        {"woken by the request and held, briefly", ThreadHold::woken_by_bytes(), false, false, false, true},
        {"held before the read, briefly", ThreadHold::at(LineCall::read), false, false, false, true},
        {"held before the reply, briefly", ThreadHold::at(LineCall::wait), false, false, false, true},
        {"woken by the request and held past the bound", ThreadHold::woken_by_bytes(), false, true, false, false},
        // The wait found nothing: what comes while the thread is held came
        // after the wait, but the thread cannot tell how long after.
        {"woken with nothing to read and held past the bound as the request comes", woken_idle, true, true, false,
         false},
        {"held before the read, past the bound", ThreadHold::at(LineCall::read), false, true, false, false},
        {"held before the reply, past the bound", ThreadHold::at(LineCall::wait), false, true, false, false},
        {"held before the reply while another master asks slave 3", ThreadHold::at(LineCall::wait), false, false,
         true, false},
    };
    for (const auto &c : cases) {
        uint64_t waits;
        {
            ThreadHold hold(c.at);
            if (c.held_first) {
                ASSERT_TRUE(hold.held()) << c.what;
                send(site);
                ASSERT_TRUE(wait_until([&] { return queued() >= int(site.size()); })) << c.what;
            } else {
                send(site);
                ASSERT_TRUE(hold.held()) << c.what;
            }
            if (c.moved_on) {
                send(to_slave3);
                // Unread: at a hold before the reply the request was read.
                ASSERT_TRUE(wait_until([&] { return queued() >= int(to_slave3.size()); })) << c.what;
            }
            if (c.late) {
                make_late();
            }
            waits = ulvora_rtu_waits();
        }
        if (c.answered) {
            EXPECT_EQ(answer(17, 2), (std::vector<uint16_t>{0x6162, 0x6300})) << c.what;
        } else {
            // The next poll comes once the server waits again: what it finds
            // on coming back from a hold may have waited as long.
            ASSERT_TRUE(wait_until([&] { return ulvora_rtu_waits() > waits; })) << c.what;
        }
        send(model);
        EXPECT_EQ(answer(17, 2), (std::vector<uint16_t>{0x5A4F, 0x5231})) << c.what;
    }
    EXPECT_EQ(server.stop(), 1);
}

// A master polling two registers in turn, its requests piling up while the
// server's thread is held: none of them is answered then, and every later
// poll gets its own answer, none another's. Also when more piled up than
// one read of the server takes (512 bytes): a full read says nothing of
// how long what follows it waited.
TEST_F(UlvoraRtu, AfterAHoldEveryPollGetsItsOwnAnswer) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(config(17));
    const Bytes polls[] = {rtu_frame(17, read_pdu(0, 2)), rtu_frame(17, read_pdu(42, 2))};
    const std::vector<uint16_t> answers[] = {{0x6162, 0x6300}, {0x5A4F, 0x5231}};
    send(polls[0]);
    ASSERT_EQ(answer(17, 2), answers[0]);
    for (const int piled : {3, 81}) {
        uint64_t waits;
        {
            ThreadHold hold(ThreadHold::at(meter::host::LineCall::read));
            send(polls[1]);
            ASSERT_TRUE(hold.held()) << piled;
            // The master's time-outs pass: it polls again, and again.
            for (int i = 1; i < piled; ++i) {
                send(polls[(i + 1) % 2]);
            }
            ASSERT_TRUE(wait_until([&] { return queued() >= piled * int(polls[0].size()); })) << piled;
            make_late();
            waits = ulvora_rtu_waits();
        }
        ASSERT_TRUE(wait_until([&] { return ulvora_rtu_waits() > waits; })) << piled;
        for (int i = 0; i < 6; ++i) {
            send(polls[i % 2]);
            EXPECT_EQ(answer(17, 2), answers[i % 2]) << piled << " piled up, poll " << i;
        }
    }
    EXPECT_EQ(server.stop(), 1);
}

// A master polls 1,000 times with the shortest time-out the meter serves:
// twice its bound (100 ms on the board; here twice the lengthened bound,
// on the host model's clock). At random polls the server's thread is held
// after the request woke it, as a busy processor without real-time
// priority holds it: shorter than the bound, between the bound and the
// master's time-out, or beyond that. An answer to a request the master
// gave up on would be read as the answer to its next poll: every answer
// read is the one to the poll just sent, and none comes after the master
// gave up. The master is the test's own, a raw RTU client that takes the
// line as it comes, never flushing it.
TEST_F(UlvoraRtu, AMasterWithTheShortestTimeOutNeverReadsAnotherPollsAnswer) {
    const unsigned seed = meter::host::testSeed("ULVORA_RTU_LATE_SEED");
    std::mt19937 rng(seed);
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(config(17));
    constexpr int kMasterTimeoutS = 2 * kAnswerWithinMs / 1000;
    const struct Poll {
        Bytes request;
        std::vector<uint16_t> answer;
    } polls[] = {
        {rtu_frame(17, read_pdu(0, 2)), {0x6162, 0x6300}},
        {rtu_frame(17, read_pdu(42, 2)), {0x5A4F, 0x5231}},
        {rtu_frame(17, read_pdu(86, 2)), {0, 5}},
    };
    // Seconds the server's clock moves while held; 0: not held.
    const int holds[] = {0, kAnswerWithinMs / 2000, kAnswerWithinMs / 1000 + 1, kMasterTimeoutS + 1};
    int answered = 0;
    int given_up = 0;
    for (int i = 0; i < 1000; ++i) {
        const Poll &poll_now = polls[rng() % 3];
        const int held = rng() % 4 == 0 ? holds[1 + rng() % 3] : 0;
        if (held == 0) {
            send(poll_now.request);
            EXPECT_EQ(answer(17, 2), poll_now.answer) << "poll " << i << ", seed " << seed;
            ++answered;
            continue;
        }
        uint64_t waits;
        {
            ThreadHold hold(ThreadHold::woken_by_bytes());
            send(poll_now.request);
            ASSERT_TRUE(hold.held()) << "poll " << i;
            meter::host::clock_advance(held);
            meter::host::clock_release();
            waits = ulvora_rtu_waits();
        }
        if (held * 1000 < kAnswerWithinMs) {
            EXPECT_EQ(answer(17, 2), poll_now.answer) << "poll " << i << ", seed " << seed;
            ++answered;
            continue;
        }
        // Not answered: the master gives up (at once, or at its time-out
        // after a hold shorter than that) and polls again once the server
        // has decided, having waited twice more. An answer that came all the
        // same would be read as the answer to that next poll.
        ASSERT_TRUE(wait_until([&] { return ulvora_rtu_waits() >= waits + 2; })) << "poll " << i;
        ++given_up;
    }
    send(polls[0].request);
    EXPECT_EQ(answer(17, 2), polls[0].answer) << "the poll after the last, seed " << seed;
    EXPECT_GT(given_up, 0);
    std::printf("%d polls answered, %d given up\n", answered, given_up);
    EXPECT_EQ(server.stop(), 1);
}

// libmodbus runs the port at 9600 for a rate it has no constant for: the
// server sets the rate configured exactly, read back from the port here, or
// refuses the configuration with one line when the port cannot take it.
TEST_F(UlvoraRtu, ThePortRunsAtTheRateConfiguredOrIsRefused) {
    for (const uint32_t rate : {14400u, 28800u}) {
        modbus_config c = config(17);
        c.baud = rate;
        {
            Served server(c);
            send(rtu_frame(17, read_pdu(87, 1)));
            EXPECT_EQ(answer(17, 1).size(), 1u) << rate;
            LineRate got;
            ASSERT_TRUE(queued() >= 0 && line_rate(server_side_, &got)) << rate;
            EXPECT_EQ(got.output, rate);
            EXPECT_EQ(got.input, rate);
            EXPECT_TRUE(got.other) << rate;
            EXPECT_EQ(server.stop(), 1);
        }
        meter::host::serial_constant_rates_only(true);
        const std::string line = "Modbus baudrate " + std::to_string(rate) + " not supported by " + c.device +
                                 " (the port runs at 9600)";
        for (int i = 0; i < 2; ++i) {
            ulvora_stop_reset();
            ASSERT_EQ(ulvora_setup(c), 1);
            EXPECT_EQ(ulvora_run(), 0) << rate;
            ulvora_cleanup();
        }
        EXPECT_EQ(meter::host::log_count(line), 1u) << rate;
        meter::host::serial_constant_rates_only(false);
    }
}

TEST_F(UlvoraRtu, MbpollReadsTheSameRegistersAsOverTcp) {
    std::vector<Expect> expected;
    scenario(&expected);
    Served server(config(17));
    close(client_); // mbpoll takes the line
    client_ = -1;
    const std::string out = mbpoll({"-m", "rtu", "-a", "17", "-b", "19200", "-P", "none", "-0", "-r", "42", "-c",
                                    "4", "-t", "3:hex", "-1", line_->client()});
    EXPECT_EQ(mbpoll_value(out, 42), "0x5A4F") << out;
    EXPECT_EQ(mbpoll_value(out, 45), "0x4550") << out;
    EXPECT_EQ(server.stop(), 1);
}

TEST_F(UlvoraRtu, StopEndsAQuietLine) {
    Served server(config(17));
    send(rtu_frame(17, read_pdu(0, 1)));
    EXPECT_EQ(answer(17, 1).size(), 1u);
    EXPECT_EQ(server.stop(), 1);
}

} // namespace
