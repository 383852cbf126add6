#include "ulvora/server.h"

#include "ulvora/log.h"
#include "ulvora/records.h"
#include "ulvora/request.h"
#include "ulvora/rtu_frame.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int kTcpBackend = 0;
constexpr int kRtuBackend = 2;
// Bytes ahead of the function code: the MBAP header.
constexpr int kTcpHeader = 7;
// Each client holds a descriptor and a request buffer; clients are served
// on descriptors below FD_SETSIZE only, which bounds both.
constexpr int kDescriptorLimit = FD_SETSIZE;
constexpr auto kAcceptPause = std::chrono::seconds(1);
constexpr int kAcceptBurst = 64;
// A peer that vanished without a word (power cut, a NAT's state dropped)
// is found by the kernel's probes: the first after a minute without
// traffic, the connection closed after six unanswered ones 10 s apart.
constexpr int kKeepIdleS = 60;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepProbes = 6;

struct Server {
    modbus_config config{};
    modbus_t *ctx = nullptr;
    modbus_mapping_t *reg_map = nullptr;
    std::vector<uint8_t> query;
    int listen_socket = -1;
    uint64_t image_generation = 0;
};

Server mb_server;
std::atomic<bool> running{false};
std::atomic<bool> stop_pending{false};
std::atomic<int> tcp_port{0};
std::string last_failure; // the failure logged last; repeats are not logged again

int wake_fd() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void drain_wake() {
    uint64_t value;
    while (read(wake_fd(), &value, sizeof value) > 0) {
    }
}

// A failure of the set-up or of the start of serving: logged when it is not
// the one logged last, since the main loop retries it every second.
void failure(int priority, const std::string &text) {
    if (text != last_failure) {
        slog_string(priority, text);
        last_failure = text;
    }
}

std::string errno_text() { return modbus_strerror(errno); }


// A client connection with the request it is sending.
struct Client {
    int fd;
    MbTcpRequest request;
    std::chrono::steady_clock::time_point last_bytes{};
    uint64_t last_use = 0;  // the serving loop's count of events when it last sent or connected
};

void keep_alive(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
}

// The answer to one whole request. A refused one is answered here at once:
// libmodbus would rest its response time-out and then drop what the peer
// sent behind it. A request sent to every slave of the line is not answered.
int answer(Server &s, const uint8_t *request, int length, int header, bool broadcast) {
    const int refusal = mbRefusal(
        request + header, static_cast<size_t>(length - header) - (s.config.backend == kRtuBackend ? 2 : 0));
    if (refusal != 0) {
        return broadcast ? 0 : modbus_reply_exception(s.ctx, request, static_cast<unsigned>(refusal));
    }
    update_registers();
    return modbus_reply(s.ctx, request, length, s.reg_map);
}

// fds[0] the stop's wake-up, fds[1] the listening socket, then one entry per
// client, in the order of `clients`.
constexpr size_t kFirstClient = 2;

void close_client(std::vector<pollfd> &fds, std::vector<Client> &clients, size_t index, bool log) {
    const int fd = clients[index].fd;
    if (log) {
        slog_string(LOG_INFO, "Connection closed on socket " + std::to_string(fd) + "\n");
    }
    close(fd);
    clients.erase(clients.begin() + static_cast<long>(index));
    fds.erase(fds.begin() + static_cast<long>(kFirstClient + index));
}

int run_tcp() {
    Server &s = mb_server;
    s.listen_socket = modbus_tcp_listen(s.ctx, 5);
    if (s.listen_socket == -1) {
        failure(LOG_ERR, "failed to setup TCP listener: " + errno_text());
        return 0;
    }
    fcntl(s.listen_socket, F_SETFD, FD_CLOEXEC);
    fcntl(s.listen_socket, F_SETFL, fcntl(s.listen_socket, F_GETFL) | O_NONBLOCK);
    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    if (getsockname(s.listen_socket, reinterpret_cast<sockaddr *>(&bound), &bound_len) == 0) {
        tcp_port = ntohs(bound.sin_port);
    }
    last_failure.clear();
    slog_string(LOG_DEBUG, "Waiting on a client connection...");

    // A request may pause between its bytes as long as libmodbus's own
    // receive lets it (its byte time-out); then its connection is closed.
    uint32_t pause_s = 0;
    uint32_t pause_us = 0;
    modbus_get_byte_timeout(s.ctx, &pause_s, &pause_us);
    const auto byte_pause = std::chrono::seconds(pause_s) + std::chrono::microseconds(pause_us);

    std::vector<pollfd> fds = {{wake_fd(), POLLIN, 0}, {s.listen_socket, POLLIN, 0}};
    std::vector<Client> clients;
    uint64_t events = 0;
    bool accept_failing = false;
    bool table_full = false;
    std::chrono::steady_clock::time_point accept_again{};
    while (!stop_pending) {
        const auto now = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point wake_at = std::chrono::steady_clock::time_point::max();
        if (accept_failing) {
            if (accept_again <= now) {
                fds[1].events = POLLIN;
            } else {
                fds[1].events = 0;
                wake_at = accept_again;
            }
        }
        // Clients whose request has paused too long are closed, as
        // libmodbus's receive gave up on them.
        for (size_t i = clients.size(); i-- > 0;) {
            if (clients[i].request.size() == 0 || byte_pause.count() == 0) {
                continue;
            }
            const auto deadline = clients[i].last_bytes + byte_pause;
            if (deadline <= now) {
                close_client(fds, clients, i, true);
            } else {
                wake_at = std::min(wake_at, deadline);
            }
        }
        int timeout = -1;
        if (wake_at != std::chrono::steady_clock::time_point::max()) {
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count());
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            slog_string(LOG_INFO, "Server select failure.");
            break;
        }
        if (fds[0].revents != 0) {
            drain_wake();
            continue;
        }
        // Every waiting connection is taken at once: with a backlog of 5 a
        // queue left full makes new clients wait for their SYN to be resent.
        for (int taken = 0; (fds[1].revents & POLLIN) != 0 && taken < kAcceptBurst; ++taken) {
            sockaddr_in peer{};
            socklen_t peer_len = sizeof peer;
            const int fd = accept4(s.listen_socket, reinterpret_cast<sockaddr *>(&peer), &peer_len,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
                    // No descriptor left, for example: accepting again at
                    // once would only fail again, so the listener rests.
                    if (!accept_failing) {
                        slog_string(LOG_WARNING, std::string("Server accept() error: ") + std::strerror(errno));
                    }
                    accept_failing = true;
                    accept_again = std::chrono::steady_clock::now() + kAcceptPause;
                }
                break;
            }
            char address[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
            const std::string from = std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
            if (accept_failing) {
                slog_string(LOG_WARNING, "Server accept() works again");
                accept_failing = false;
                fds[1].events = POLLIN;
            }
            keep_alive(fd);
            ++events;
            if (fd < kDescriptorLimit) {
                if (table_full) {
                    slog_string(LOG_WARNING, "Client table has room again");
                    table_full = false;
                }
                fds.push_back({fd, POLLIN, 0});
                clients.push_back({fd, {}, {}, events});
                slog_string(LOG_INFO,
                            "New connection from " + from + " on socket " + std::to_string(fd) + "\n");
                continue;
            }
            // The table is full: the connection unused longest gives its
            // place (and its descriptor number) to the new one, so that
            // idle and vanished clients never lock the others out.
            const auto oldest =
                std::min_element(clients.begin(), clients.end(),
                                 [](const Client &a, const Client &b) { return a.last_use < b.last_use; });
            if (oldest == clients.end() || dup3(fd, oldest->fd, O_CLOEXEC) < 0) {
                if (!table_full) {
                    slog_string(LOG_WARNING, "Connection from " + from + " closed: socket " +
                                                 std::to_string(fd) + " is beyond the " +
                                                 std::to_string(kDescriptorLimit) + " that can be served");
                    table_full = true;
                }
                close(fd);
                continue;
            }
            close(fd);
            if (!table_full) {
                slog_string(LOG_WARNING,
                            "Client table full: the connection unused longest makes room for each new one");
                table_full = true;
            }
            slog_string(LOG_INFO, "Connection closed on socket " + std::to_string(oldest->fd) + "\n");
            oldest->request.clear();
            oldest->last_bytes = {};
            oldest->last_use = events;
            // What this round's wait saw was the old connection's.
            fds[kFirstClient + static_cast<size_t>(oldest - clients.begin())].revents = 0;
            slog_string(LOG_INFO,
                        "New connection from " + from + " on socket " + std::to_string(oldest->fd) + "\n");
        }
        // Backwards, so that a closed client leaves the positions ahead
        // unchanged. A client's request is answered once it is whole; one
        // request per client and wake-up, so that none is served before the
        // others while it has more waiting.
        for (size_t i = clients.size(); i-- > 0;) {
            if (fds[kFirstClient + i].revents == 0) {
                continue;
            }
            Client &client = clients[i];
            const size_t had = client.request.size();
            const MbTcpRequest::Read got = client.request.readFrom(client.fd);
            if (client.request.size() != had) {
                client.last_use = ++events;
            }
            if (got == MbTcpRequest::Read::Partial) {
                if (client.request.size() != had) {
                    client.last_bytes = std::chrono::steady_clock::now();
                }
                continue;
            }
            if (got != MbTcpRequest::Read::Whole) {
                close_client(fds, clients, i, true);
                continue;
            }
            modbus_set_socket(s.ctx, client.fd);
            const int sent =
                answer(s, client.request.data(), static_cast<int>(client.request.size()), kTcpHeader, false);
            client.request.clear();
            // A client that does not take its replies must not hold the
            // others: a reply its socket has no room for closes it.
            if (sent == -1) {
                close_client(fds, clients, i, true);
            }
        }
    }
    // Only this thread closes the sockets, so none is closed twice or
    // served after its number was given to another descriptor.
    for (size_t i = clients.size(); i-- > 0;) {
        close_client(fds, clients, i, false);
    }
    modbus_set_socket(s.ctx, -1);
    close(s.listen_socket);
    s.listen_socket = -1;
    tcp_port = 0;
    running = false;
    return 1;
}

// One frame of the line, answered at once when it is a request to the
// meter, refused or not: the master moves on to another slave after its
// time-out, and an answer later than that would go out onto a bus that
// another slave is using.
void serve_rtu_frame(Server &s, const MbRtuFramer::Frame &frame) {
    const int answer = mbRtuAnswer(frame.data(), frame.size(), s.config.address);
    if (answer < 0) {
        return;
    }
    if (answer > 0) {
        modbus_reply_exception(s.ctx, frame.data(), static_cast<unsigned>(answer));
    } else {
        update_registers();
        modbus_reply(s.ctx, frame.data(), static_cast<int>(frame.size()), s.reg_map);
    }
    slog_string(LOG_INFO, "RTU running");
}

// The line is read as the port delivers it and cut into frames by the
// meter's own framer: libmodbus's receive cuts a frame by the fields it
// knows of its function, so a frame of any other function, a reply of
// another slave or a noise byte left the next frame cut in the wrong place.
void rtu_thread() {
    Server &s = mb_server;
    const int line = modbus_get_socket(s.ctx);
    MbRtuFramer framer(s.config.address, mbRtuFrameGap(s.config.baud));
    std::array<uint8_t, 512> bytes{};
    while (running && !stop_pending) {
        pollfd fds[2] = {{line, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
        const auto quiet = framer.quietAt();
        timespec wait{};
        if (quiet != MbRtuClock::time_point::max()) {
            const auto left = std::max(quiet - MbRtuClock::now(), MbRtuClock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        const int ready = ppoll(fds, 2, quiet == MbRtuClock::time_point::max() ? nullptr : &wait, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure(LOG_ERR, "RTU receive failed: " + errno_text());
            break;
        }
        if (fds[1].revents != 0) {
            drain_wake();
            continue;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = read(line, bytes.data(), bytes.size());
            if (n > 0) {
                framer.take(bytes.data(), static_cast<size_t>(n), MbRtuClock::now());
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            if (n == 0) {
                errno = ECONNRESET;
            }
            failure(LOG_ERR, "RTU receive failed: " + errno_text());
            break;
        }
        for (const MbRtuFramer::Frame &frame : framer.frames(MbRtuClock::now())) {
            serve_rtu_frame(s, frame);
        }
    }
    running = false;
}

int run_rtu() {
    Server &s = mb_server;
    if (modbus_connect(s.ctx) == -1) {
        failure(LOG_ERR, "failed to open " + std::string(s.config.device) + ": " + errno_text());
        return 0;
    }
    last_failure.clear();
    std::thread thread;
    try {
        thread = std::thread(rtu_thread);
    } catch (const std::system_error &e) {
        slog_string(LOG_DEBUG, "failed to start rtu_thread: " + std::to_string(e.code().value()));
        modbus_close(s.ctx);
        return 0;
    }
    thread.join();
    modbus_close(s.ctx);
    return 1;
}

} // namespace

void update_registers() {
    Server &s = mb_server;
    std::unique_lock lock(mbRecordsMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    const uint64_t generation = mbRecordsGeneration();
    if (generation == s.image_generation) {
        return; // the image already shows these records
    }
    mbBuildImage(mbRecordsLocked(), s.reg_map->tab_input_registers);
    s.image_generation = generation;
}

int ulvora_setup(modbus_config config) {
    Server &s = mb_server;
    s.config = config;
    s.listen_socket = -1;
    slog_string(LOG_DEBUG, "Number of registers: " + std::to_string(MB_INPUT_REGISTERS / 2));
    s.reg_map = modbus_mapping_new(0, 0, 0, MB_INPUT_REGISTERS);
    if (s.reg_map == nullptr) {
        failure(LOG_ERR, "failed to allocate mapping: " + errno_text());
        return 0;
    }
    if (config.backend == kTcpBackend) {
        s.ctx = modbus_new_tcp(config.device, static_cast<int>(config.port));
        if (s.ctx == nullptr) {
            failure(LOG_ERR, "TCP failed to create libmodbus context: " + errno_text());
        }
        s.query.assign(MODBUS_TCP_MAX_ADU_LENGTH, 0);
    } else if (config.backend == kRtuBackend) {
        s.ctx = modbus_new_rtu(config.device, static_cast<int>(config.baud), config.parity, config.databits,
                               config.stopbits);
        if (s.ctx == nullptr) {
            failure(LOG_ERR, "RTU failed to create libmodbus context: " + errno_text());
        } else {
            modbus_set_slave(s.ctx, config.address);
        }
        s.query.assign(MODBUS_RTU_MAX_ADU_LENGTH, 0);
    } else {
        failure(LOG_ERR, "no Modbus server for backend " + std::to_string(config.backend));
    }
    if (s.ctx == nullptr) {
        modbus_mapping_free(s.reg_map);
        s.reg_map = nullptr;
        return 0;
    }
    // The first reply must not go out from an empty image while the lock
    // happens to be busy.
    {
        std::lock_guard lock(mbRecordsMutex);
        mbBuildImage(mbRecordsLocked(), s.reg_map->tab_input_registers);
        s.image_generation = mbRecordsGeneration();
    }
    running = !stop_pending;
    return 1;
}

int ulvora_run() {
    if (stop_pending) {
        running = false;
        return 1;
    }
    switch (mb_server.config.backend) {
    case kTcpBackend: return run_tcp();
    case kRtuBackend: return run_rtu();
    default: return 0;
    }
}

void ulvora_cleanup() {
    Server &s = mb_server;
    running = false;
    if (s.reg_map != nullptr) {
        modbus_mapping_free(s.reg_map);
        s.reg_map = nullptr;
    }
    if (s.ctx != nullptr) {
        modbus_free(s.ctx);
        s.ctx = nullptr;
    }
    s.query.clear();
}

void ulvora_stop() {
    stop_pending = true;
    running = false;
    const uint64_t one = 1;
    if (write(wake_fd(), &one, sizeof one) < 0) {
        // The counter is full: a wake-up is pending anyway.
    }
}

bool ulvora_stop_requested() { return stop_pending; }

void ulvora_stop_reset() {
    stop_pending = false;
    drain_wake();
}

int ulvora_is_running() { return running ? 1 : 0; }

int ulvora_tcp_port() { return tcp_port; }
