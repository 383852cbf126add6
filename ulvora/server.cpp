#include "ulvora/server.h"

#include "ulvora/log.h"
#include "ulvora/records.h"
#include "ulvora/request.h"
#include "ulvora/rtu_frame.h"
#include "meter/sysio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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
// on descriptors below FD_SETSIZE only, which bounds both, and below the
// numbers Ulvora keeps for what it opens while serving, whatever the table
// holds: a TQR request (curl's wake-up pair and its connection, 3; a host
// given by name would add a connection over the other IP version, the
// resolver's pair, a DNS socket and the file the resolver reads: 10),
// syslog's socket, which it opens for every line while no log daemon
// listens (1), the context GLib makes for a call to velsard (2), a
// connection accepted before it takes an old one's number (1). Twice that,
// for what a library opens that is not counted here. What is open when
// serving starts sits below the clients and takes room of the table, not
// of these.
constexpr int kDescriptorLimit = FD_SETSIZE;
constexpr int kOwnDescriptors = 32;
constexpr auto kAcceptPause = std::chrono::seconds(1);
constexpr int kAcceptBurst = 64;
// A peer that vanished without a word (power cut, a NAT's state dropped)
// is found by the kernel's probes: the first after a minute without
// traffic, the connection closed after six unanswered ones 10 s apart.
constexpr int kKeepIdleS = 60;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepProbes = 6;
// The RTU thread's reply is ready within this of its request's end, as far
// as the thread can know that end, or the request is not answered: a master
// gives up after its response time-out (100 ms for the shortest the meter
// is meant to serve) and asks again or asks another slave, and a reply
// after that is read as the answer to what it asked next. Half of it is
// left for what the thread cannot see: the port's delivery of the last
// byte, the reply's way from the last look at the clock onto the line.
constexpr int kRtuAnswerWithinMs = 50;
// The longest the RTU thread waits without looking at its clock, however
// quiet the line. Bytes may have come at any time since it last found the
// line empty, and it knows that time only if it wakes: a thread woken late
// (a busy processor, no real-time priority) sees a long gap between two
// wake-ups and answers nothing it read after it.
constexpr auto kRtuTick = std::chrono::milliseconds(20);
// The RTU thread's SCHED_FIFO priority, so that it keeps to that bound on
// a processor busy with measuring: above every thread of normal scheduling
// (Nerisko's processing, Talvik, TQR), below the kernel's interrupt
// threads (50) and Nerisko's PRU copy threads, which must not lose a half.
// Without it the thread is late more often, which its rule sees.
constexpr int kRtuPriority = 40;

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
std::atomic<uint64_t> rtu_waits{0};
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
// sent behind it. A request sent to every slave of the line is not answered,
// nor one whose function code no exception can carry.
int answer(Server &s, const uint8_t *request, int length, int header, bool broadcast) {
    const int refusal = mbRefusal(
        request + header, static_cast<size_t>(length - header) - (s.config.backend == kRtuBackend ? 2 : 0));
    if (refusal == kMbNoReply) {
        return 0;
    }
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

// The first descriptor number no client may hold: below it the table, from
// it up to the process's limit the numbers Ulvora keeps for itself. The
// limit is read at every round of accepts and when the wait refuses the
// set it watches, so that one lowered while serving (prlimit) is kept too.
int client_bound() {
    rlim_t usable = kDescriptorLimit;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < usable) {
        usable = limit.rlim_cur;
    }
    return static_cast<int>(usable) - kOwnDescriptors;
}

// The TCP serving loop's account of its clients and its listener.
struct Table {
    uint64_t events = 0;  // connections and requests so far: the clients' order of use
    int bound = kDescriptorLimit - kOwnDescriptors;
    bool full = false;  // an episode of a full table, warned of once
    size_t full_at = 0;  // the clients it held when the episode began
    bool accept_failing = false;
    std::chrono::steady_clock::time_point accept_again{};

    void note_full(size_t clients) {
        if (!full) {
            slog_string(LOG_WARNING, "Client table full: the connection unused longest makes room for each new one");
            full = true;
            full_at = clients;
        }
    }
    // A new client found a place of its own. The episode ends once more
    // clients have left than Ulvora's own descriptors can hold places of
    // the table for a while: a place one of those gave back is no room.
    void note_place(size_t clients) {
        if (full && (clients + kOwnDescriptors <= full_at || full_at == 0)) {
            slog_string(LOG_WARNING, "Client table has room again");
            full = false;
        }
    }
};

size_t longest_unused(const std::vector<Client> &clients) {
    const auto oldest = std::min_element(clients.begin(), clients.end(),
                                         [](const Client &a, const Client &b) { return a.last_use < b.last_use; });
    return static_cast<size_t>(oldest - clients.begin());
}

// Makes the table fit the process's limit as it is now; true when that
// closed clients. When the limit was lowered, the clients beyond the
// smaller table hold the numbers Ulvora keeps for itself.
bool fit_limit(std::vector<pollfd> &fds, std::vector<Client> &clients, Table &table) {
    const int bound = client_bound();
    const size_t had = clients.size();
    if (bound < table.bound) {
        for (size_t i = clients.size(); i-- > 0;) {
            if (clients[i].fd >= bound) {
                table.note_full(clients.size());
                close_client(fds, clients, i, true);
            }
        }
    }
    table.bound = bound;
    return clients.size() != had;
}

// Takes every waiting connection at once: with a backlog of 5 a queue left
// full makes new clients wait for their SYN to be resent. The table's rule
// holds under any file limit: a client never holds a number from the bound
// up, and when the process has no descriptor left for a new connection the
// connection unused longest gives up its own, so that idle and vanished
// clients lock out neither the others nor Ulvora's own requests to TQR.
void accept_waiting(std::vector<pollfd> &fds, std::vector<Client> &clients, Table &table) {
    Server &s = mb_server;
    fit_limit(fds, clients, table);
    bool made_room = false;  // a connection was closed for the accept that follows
    for (int taken = 0; taken < kAcceptBurst; ++taken) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const int fd =
            accept4(s.listen_socket, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE) {
                // The descriptor is taken before the queue is looked at:
                // this says nothing of a connection waiting.
                pollfd waiting{s.listen_socket, POLLIN, 0};
                if (poll(&waiting, 1, 0) != 1) {
                    return;
                }
                if (!made_room && !clients.empty()) {
                    // No descriptor for it: the connection unused longest
                    // gives up its own, and the accept is tried again. Once
                    // only: when even that fails, something else takes what
                    // is freed, and the clients must not all go.
                    table.note_full(clients.size());
                    close_client(fds, clients, longest_unused(clients), true);
                    made_room = true;
                    continue;
                }
            }
            if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK && error != ECONNABORTED) {
                // Accepting again at once would only fail again, so the
                // listener rests.
                if (!table.accept_failing) {
                    slog_string(LOG_WARNING, std::string("Server accept() error: ") + std::strerror(error));
                }
                table.accept_failing = true;
                table.accept_again = std::chrono::steady_clock::now() + kAcceptPause;
            }
            return;
        }
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        const std::string from = std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
        if (table.accept_failing) {
            slog_string(LOG_WARNING, "Server accept() works again");
            table.accept_failing = false;
            fds[1].events = POLLIN;
        }
        keep_alive(fd);
        ++table.events;
        if (fd < table.bound) {
            if (!made_room) {
                table.note_place(clients.size());
            }
            made_room = false;
            fds.push_back({fd, POLLIN, 0});
            clients.push_back({fd, {}, {}, table.events});
            slog_string(LOG_INFO, "New connection from " + from + " on socket " + std::to_string(fd) + "\n");
            continue;
        }
        made_room = false;
        // The table is full: the connection unused longest gives its place
        // (and its descriptor number) to the new one.
        const size_t oldest = longest_unused(clients);
        if (oldest == clients.size() || dup3(fd, clients[oldest].fd, O_CLOEXEC) < 0) {
            if (!table.full) {
                slog_string(LOG_WARNING, "Connection from " + from + " closed: socket " + std::to_string(fd) +
                                             " is beyond the " + std::to_string(table.bound) +
                                             " that can be served");
                table.full = true;
                table.full_at = clients.size();
            }
            close(fd);
            continue;
        }
        close(fd);
        table.note_full(clients.size());
        Client &client = clients[oldest];
        slog_string(LOG_INFO, "Connection closed on socket " + std::to_string(client.fd) + "\n");
        client.request.clear();
        client.last_bytes = {};
        client.last_use = table.events;
        // What this round's wait saw was the old connection's.
        fds[kFirstClient + oldest].revents = 0;
        slog_string(LOG_INFO, "New connection from " + from + " on socket " + std::to_string(client.fd) + "\n");
    }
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
    Table table;
    while (!stop_pending) {
        const auto now = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point wake_at = std::chrono::steady_clock::time_point::max();
        if (table.accept_failing) {
            if (table.accept_again <= now) {
                fds[1].events = POLLIN;
            } else {
                fds[1].events = 0;
                wake_at = table.accept_again;
            }
        }
        // The wait ends by the time the first request under way has paused
        // too long.
        for (const Client &client : clients) {
            if (client.request.size() != 0 && byte_pause.count() != 0) {
                wake_at = std::min(wake_at, std::max(now, client.last_bytes + byte_pause));
            }
        }
        int timeout = -1;
        if (wake_at != std::chrono::steady_clock::time_point::max()) {
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count());
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            // More descriptors watched than the process may now have: its
            // limit was lowered while serving.
            if (errno == EINTR || (errno == EINVAL && fit_limit(fds, clients, table))) {
                continue;
            }
            slog_string(LOG_INFO, "Server select failure.");
            break;
        }
        if (fds[0].revents != 0) {
            drain_wake();
            continue;
        }
        // A request that has paused too long is given up, as libmodbus's
        // receive gives up on it; but only when this wait, begun after its
        // deadline, found nothing more of it. A server held up elsewhere
        // (answering another client, a busy processor) is late itself: the
        // bytes it finds waiting may have come in time.
        for (size_t i = clients.size(); i-- > 0;) {
            if (clients[i].request.size() != 0 && byte_pause.count() != 0 &&
                clients[i].last_bytes + byte_pause <= now && fds[kFirstClient + i].revents == 0) {
                close_client(fds, clients, i, true);
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            accept_waiting(fds, clients, table);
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
            const MbTcpRequest::Read got = client.request.readFrom(client.fd, sys_read);
            if (client.request.size() != had) {
                client.last_use = ++table.events;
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

// The RTU thread's clock: the steady clock's time, as the board edge gives it.
MbRtuClock::time_point rtu_now() { return MbRtuClock::time_point(std::chrono::nanoseconds(sys_monotonic_ns())); }

// The last frame before a silence, answered at once when it is a request
// to the meter, refused or not, and only while its master can still be
// waiting: the master moves on after its time-out, and an answer later
// than that would go out onto a bus that another slave is using and be
// taken as the answer to the master's next request. Bytes on the line
// since the frame mean that someone already speaks after it.
void serve_rtu_frame(Server &s, const MbRtuFramer &framer, const MbRtuFramer::Frame &frame, int line,
                     MbRtuClock::duration within) {
    const int answer = mbRtuAnswer(frame.data(), frame.size(), s.config.address);
    if (answer < 0) {
        return;
    }
    if (answer == 0) {
        update_registers();
    }
    if (sys_wait_readable(line, 0) != 0 || !framer.inTime(rtu_now(), within)) {
        return;
    }
    if (answer > 0) {
        modbus_reply_exception(s.ctx, frame.data(), static_cast<unsigned>(answer));
    } else {
        modbus_reply(s.ctx, frame.data(), static_cast<int>(frame.size()), s.reg_map);
    }
    slog_string(LOG_INFO, "RTU running");
}

// The line is read as the port delivers it and cut into frames by the
// meter's own framer: libmodbus's receive cuts a frame by the fields it
// knows of its function, so a frame of any other function, a reply of
// another slave or a noise byte left the next frame cut in the wrong place.
//
// The thread knows of its own lateness what its clock shows, read before
// each look at the line: the bytes of a read may have come at any moment
// since the last look that found the line empty, however late the thread
// woke from its wait or came to its read. Its wait ends at least every
// kRtuTick, so that on a quiet line that moment is recent: a longer gap
// is lateness, and what is read after it is too old to answer.
void rtu_thread(uint32_t rate) {
    Server &s = mb_server;
    const int line = modbus_get_socket(s.ctx);
    MbRtuFramer framer(s.config.address, mbRtuFrameGap(rate));
    const auto within = std::chrono::milliseconds(sys_answer_within_ms(kRtuAnswerWithinMs));
    std::array<uint8_t, 512> bytes{};
    auto empty_at = rtu_now();  // the clock before the last look that found the line empty
    while (running && !stop_pending) {
        pollfd fds[2] = {{line, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
        const auto entered = rtu_now();
        const auto until = std::min(framer.quietAt(), entered + kRtuTick);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::max(until - entered, MbRtuClock::duration::zero()))
                            .count();
        const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        const int ready = sys_wait_lines(fds, 2, &wait);
        const auto woke = rtu_now();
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
            const auto before_read = rtu_now();
            const ssize_t n = sys_read(line, bytes.data(), bytes.size());
            const auto read_at = rtu_now();
            if (n > 0) {
                framer.take(bytes.data(), static_cast<size_t>(n), read_at, read_at - empty_at);
                // A read that took less than it could left the line empty;
                // a full one says nothing of what waits behind it.
                if (static_cast<size_t>(n) < bytes.size()) {
                    empty_at = before_read;
                }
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
        // The wait ended with nothing on the line, at some moment after it
        // began; one more look tells a later moment.
        empty_at = entered;
        const auto looked = rtu_now();
        pollfd probe{line, POLLIN, 0};
        if (poll(&probe, 1, 0) == 0) {
            empty_at = looked;
        }
        ++rtu_waits;
        const MbRtuFramer::Frame frame = framer.lastFrame(woke);
        if (!frame.empty()) {
            serve_rtu_frame(s, framer, frame, line, within);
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
    // libmodbus knows only the rates that have a termios constant and runs
    // the port at 9600 for any other: the rate is set exactly here, and the
    // port runs at the rate configured or is not served.
    const uint32_t rate = sys_serial_set_rate(modbus_get_socket(s.ctx), s.config.baud);
    if (rate != s.config.baud) {
        failure(LOG_ERR, "Modbus baudrate " + std::to_string(s.config.baud) + " not supported by " +
                             std::string(s.config.device) + " (the port runs at " + std::to_string(rate) + ")");
        modbus_close(s.ctx);
        return 0;
    }
    last_failure.clear();
    std::thread thread;
    try {
        thread = std::thread(rtu_thread, rate);
    } catch (const std::system_error &e) {
        slog_string(LOG_DEBUG, "failed to start rtu_thread: " + std::to_string(e.code().value()));
        modbus_close(s.ctx);
        return 0;
    }
    static bool said = false;
    if (!sys_set_realtime(thread.native_handle(), kRtuPriority) && !said) {
        slog_string(LOG_WARNING, "RTU thread runs without real-time priority: requests it reads late are not answered");
        said = true;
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

uint64_t ulvora_rtu_waits() { return rtu_waits; }
