// One client reading 125 input registers every 10 ms while N other clients
// send requests that the server refuses (half Read Device Identification,
// which discovery tools send, half a read of 0 registers), each sending its
// next request as soon as the answer to the last one came. An iteration is
// one read of the reading client; its time is that read's latency. The
// counters give the reads' median and maximum latency in ms and the reads
// not answered, and the refused requests answered per second.
// Run by hand from the release build:
//   build/release/ulvora/ulvora_refused_bench
#include "ulvora/records.h"
#include "ulvora/server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads one whole answer (MBAP header and its length); false when none
// came within the bound.
bool read_answer(int fd, std::vector<uint8_t> &answer, int bound_ms) {
    answer.assign(7, 0);
    size_t got = 0;
    size_t want = 7;
    const auto end = Clock::now() + std::chrono::milliseconds(bound_ms);
    while (got < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        const ssize_t n = recv(fd, answer.data() + got, want - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
        if (got == 7 && want == 7) {
            want = 6 + static_cast<size_t>((answer[4] << 8) | answer[5]);
            answer.resize(want);
        }
    }
    return true;
}

// The clients whose requests are refused, on one thread: each has one
// request out at a time, sent again as soon as its answer is read whole.
class Refusers {
  public:
    Refusers(int port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = connect_to(port);
            if (fd >= 0) {
                fds_.push_back({fd, POLLIN, 0});
            }
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Refusers() {
        done_ = true;
        thread_.join();
        for (const pollfd &p : fds_) {
            close(p.fd);
        }
    }
    size_t connected() const { return fds_.size(); }
    uint64_t answered() const { return answered_; }

  private:
    static void send_request(int fd, size_t which, uint16_t tid) {
        // FC43/14 Read Device Identification (basic, object 0); FC4 of 0 registers.
        const uint8_t device_id[] = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, 5, 1, 0x2B, 0x0E, 1, 0};
        const uint8_t count_0[] = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, 6, 1, 4, 0, 0, 0, 0};
        if (which % 2 == 0) {
            (void)!send(fd, device_id, sizeof device_id, MSG_NOSIGNAL);
        } else {
            (void)!send(fd, count_0, sizeof count_0, MSG_NOSIGNAL);
        }
    }
    void run() {
        std::vector<std::vector<uint8_t>> partial(fds_.size());
        uint16_t tid = 0;
        for (size_t i = 0; i < fds_.size(); ++i) {
            send_request(fds_[i].fd, i, ++tid);
        }
        while (!done_) {
            if (poll(fds_.data(), fds_.size(), 50) <= 0) {
                continue;
            }
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i].revents == 0) {
                    continue;
                }
                uint8_t buf[300];
                const ssize_t n = recv(fds_[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    fds_[i].events = 0;  // closed by the server: left alone
                    continue;
                }
                std::vector<uint8_t> &p = partial[i];
                p.insert(p.end(), buf, buf + n);
                // Each refusal is an MBAP header and two bytes.
                while (p.size() >= 9) {
                    p.erase(p.begin(), p.begin() + 9);
                    ++answered_;
                    send_request(fds_[i].fd, i, ++tid);
                }
            }
        }
    }

    std::vector<pollfd> fds_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> answered_{0};
};

void BM_ReadBesideRefusedRequests(benchmark::State &state) {
    mbRecordsReset();
    modbus_config c{};
    c.active = true;
    c.backend = 0;
    std::strcpy(c.device, "127.0.0.1");
    ulvora_stop_reset();
    std::thread server([&] {
        if (ulvora_setup(c)) {
            ulvora_run();
            ulvora_cleanup();
        }
    });
    while (ulvora_tcp_port() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int port = ulvora_tcp_port();
    std::vector<double> latencies;
    int unanswered = 0;
    uint64_t refused_before = 0;
    Clock::time_point start;
    {
        Refusers refusers(port, static_cast<int>(state.range(0)));
        const int reader = connect_to(port);
        if (reader < 0 || refusers.connected() != size_t(state.range(0))) {
            state.SkipWithError("connect failed");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the refusals under way
        refused_before = refusers.answered();
        start = Clock::now();
        uint16_t tid = 0;
        std::vector<uint8_t> answer;
        for (auto _ : state) {
            ++tid;
            const uint8_t read[] = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, 6, 1, 4, 0, 0, 0, 125};
            const auto asked = Clock::now();
            const bool sent = send(reader, read, sizeof read, MSG_NOSIGNAL) == ssize_t(sizeof read);
            const bool ok = sent && read_answer(reader, answer, 10000) && answer.size() == 9 + 250 &&
                            answer[0] == read[0] && answer[1] == read[1] && answer[7] == 4;
            const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
            state.SetIterationTime(seconds);
            latencies.push_back(seconds * 1000);
            if (!ok) {
                ++unanswered;
                break;  // the stream is out of step
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["refused_per_s"] = double(refusers.answered() - refused_before) / elapsed;
        close(reader);
    }
    ulvora_stop();
    server.join();
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.empty() ? 0 : latencies.back();
    state.counters["unanswered"] = unanswered;
}
BENCHMARK(BM_ReadBesideRefusedRequests)
    ->Arg(0)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBesideRefusedRequests)
    ->Arg(20)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBesideRefusedRequests)
    ->Arg(100)
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
