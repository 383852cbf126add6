// Host models of the board behind the sys_* calls: driver nodes, board files
// under METER_ROOT, clock, log capture and fault injection.

#include "meter/sysio.h"
#include "meter/host.h"
#include "journal.h"
#include "serial_rate.h"
#include "sysio_impl.h"

#include "meter/root.h"
#include "mstp/emulator.h"
#include "prusim/prusim.h"

#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Kind { result_node, drdy, pulse_out, alarm_out, adc };

struct Node {
    Kind kind;
    std::string board_path;
};

struct Fault {
    bool armed = false;
    uint64_t step = 0;
    meter::host::Mode mode = meter::host::Mode::once;
    uint64_t counted = 0;
    bool fired = false;
};

// A folder whose files may hold at most `bytes` in all and take at most
// `files` inodes (0: no such limit), and what they hold (counted again from
// the disk when not known: after a power cut, or a write that the fault
// injection cut short).
struct Limit {
    uint64_t bytes = 0;
    uint64_t used = 0;
    uint64_t files = 0;
    uint64_t files_used = 0;
    bool known = false;
};

// Another program writing to a limited folder (see meter::host::other_writer).
struct OtherWriter {
    uint64_t bytes_per_second = 0;
    bool files = false;
    uint64_t credit = 0;  // bytes it may still take now
    time_t last = 0;      // the model's wall clock at its last take
    uint64_t made = 0;    // files it made to take inodes
};

struct State {
    std::mutex mutex;
    std::map<int, Node> nodes;              // model descriptors
    std::set<int> plain;                    // descriptors of plain files
    // Terminals and FIFOs under the root (the EX and RS-485 ports, the
    // keypad): the system's own calls, outside the lock, since they block.
    std::set<int> passthrough;
    std::vector<time_t> clock_settings;
    std::map<std::string, int> node_sizes;  // result node -> record size
    std::function<void()> node_write_pause;
    std::function<void(meter::host::LineCall, int)> line_pause;
    std::function<void(const std::string &)> name_pause;
    int noreplace_refusal = 0;  // errno of a system without the flag, or 0
    bool constant_rates_only = false;
    std::vector<int32_t> pulse_widths;
    std::vector<uint8_t> pulse_bytes;
    std::vector<uint8_t> alarm_bytes;
    std::vector<meter::host::AdcRequest> adc_requests;
    meter::host::AdcState adc;
    std::optional<time_t> clock;
    time_t advanced = 0;  // clock_advance's seconds: time that passed
    bool capture = false;
    std::vector<meter::host::LogLine> log;
    Fault fault;
    meter::host::PowerJournal journal;
    std::map<int, std::string> plain_paths;  // descriptor -> board path
    std::map<std::string, meter::host::FileIo> io;
    std::map<std::string, meter::host::Storage> storage;  // folder -> its file system's state
    std::map<std::string, Limit> limits;                  // folder -> its size
    std::map<std::string, OtherWriter> others;            // folder -> another writer
    std::atomic<unsigned> fsync_ms{0};
    std::atomic<unsigned> write_ms{0};
    State() { slow_flash_from_environment(); }
    void slow_flash_from_environment() {
        fsync_ms = milliseconds_of(meter::host::kFsyncMsVariable);
        write_ms = milliseconds_of(meter::host::kWriteMsVariable);
        limits.clear();
        others.clear();
        if (const char *text = std::getenv(meter::host::kDataBytesVariable)) {
            char *end = nullptr;
            const unsigned long long v = std::strtoull(text, &end, 10);
            if (end != text && *end == '\0' && v > 0) {
                limits["/data"].bytes = v;
            }
        }
    }
    static unsigned milliseconds_of(const char *variable) {
        const char *text = std::getenv(variable);
        if (text == nullptr) {
            return 0;
        }
        char *end = nullptr;
        const unsigned long v = std::strtoul(text, &end, 10);
        return end != text && *end == '\0' && v <= 60000 ? static_cast<unsigned>(v) : 0;
    }
};

// The time a slow flash takes for one call, spent when it goes out of scope:
// declared before the call's lock, it waits after the lock is released.
struct SlowStep {
    unsigned ms = 0;
    SlowStep() = default;
    SlowStep(const SlowStep &) = delete;
    SlowStep &operator=(const SlowStep &) = delete;
    ~SlowStep() {
        if (ms != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }
};

State &state() {
    static State s;
    return s;
}

// What the limited folders hold is counted again at its next use.
void forget_counts(State &s) {
    for (auto &entry : s.limits) {
        entry.second.known = false;
    }
}

constexpr const char *kDrdyPath = "/dev/zor_pulse/drdy_out_of_sync";

// Creates the folders above a file under the root, as the board has them.
void make_parents(const std::string &host_path) {
    for (size_t pos = host_path.find('/', 1); pos != std::string::npos;
         pos = host_path.find('/', pos + 1)) {
        ::mkdir(host_path.substr(0, pos).c_str(), 0755);
    }
}

// Replaces a file's whole content so that another process reading it sees
// either the old or the new bytes. The temporary name is the call's own:
// threads replacing one file at once (a test raising the data-ready node
// while a restart resets it) must not write into each other's file.
bool replace_file(const std::string &host_path, const void *data, size_t size) {
    static std::atomic<unsigned long> replacements{0};
    make_parents(host_path);
    const std::string tmp =
        host_path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(++replacements);
    FILE *f = std::fopen(tmp.c_str(), "wbe");
    if (f == nullptr) {
        return false;
    }
    const bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written || ::rename(tmp.c_str(), host_path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> read_file(const std::string &host_path) {
    FILE *f = std::fopen(host_path.c_str(), "rbe");
    if (f == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    std::fclose(f);
    return out;
}

// A result node's file is replaced whole by every record: the record goes
// into a new file of the writer's own beside the node, which then trades
// places with the node's file. A reader, in this process or another, that
// opened the node before reads the old record to its end, one that opens it
// after reads the new one, and none takes a lock, as none does on a driver's
// node: written in place, even under a lock that the writer takes, a reader
// that takes none could read a new time stamp with the old values. No file
// is ever written again once it was the node's.
//
// The trade (an exchange, then the old file removed) rather than a rename
// over the node: ext4 writes out a file's data at once when it is renamed
// over another (milliseconds a record on the disk that scripts/run uses),
// while the old record's file goes before any of it reaches the disk.
// Nothing is synced: the driver keeps its records in RAM, which a power cut
// empties anyway, so these files are no flash writes and the host's counts
// leave them out.
//
// The writer's file is named after the node and the process, so that no two
// processes write one file; the model's lock keeps the writes of a process
// one at a time. A writer killed in a write leaves its file, which the
// node's next sizing removes.
std::string node_temp_prefix(const std::string &host_path) {
    const size_t slash = host_path.rfind('/') + 1;
    return host_path.substr(0, slash) + "." + host_path.substr(slash) + ".";
}

bool write_node_file(State &s, const std::string &host_path, const void *data, size_t size) {
    const std::string tmp = node_temp_prefix(host_path) + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) {
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    const bool ready = ::close(fd) == 0 && written;
    if (ready && s.node_write_pause) {
        s.node_write_pause();
    }
    bool placed = false;
    if (ready) {
        placed = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, host_path.c_str(), RENAME_EXCHANGE) == 0;
        if (!placed && errno == EINVAL) {  // a file system that cannot exchange
            placed = ::rename(tmp.c_str(), host_path.c_str()) == 0;
        }
    }
    ::unlink(tmp.c_str());
    return placed;
}

void remove_node_leftovers(const std::string &host_path) {
    const std::string prefix = node_temp_prefix(host_path);
    const size_t slash = prefix.rfind('/');
    const std::string name = prefix.substr(slash + 1);
    DIR *d = ::opendir(prefix.substr(0, slash).c_str());
    if (d == nullptr) {
        return;
    }
    while (const dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, name.c_str(), name.size()) == 0) {
            ::unlinkat(::dirfd(d), e->d_name, 0);
        }
    }
    ::closedir(d);
}

// Which model a /dev/zor_* path names, or nothing when the driver has no
// such node.
std::optional<Kind> model_of(const std::string &p) {
    if (p == kDrdyPath) {
        return Kind::drdy;
    }
    if (p == "/dev/zor_pulse/pulse_out") {
        return Kind::pulse_out;
    }
    if (p == "/dev/zor_pulse/alarm_out") {
        return Kind::alarm_out;
    }
    if (p == "/dev/zor_adc") {
        return Kind::adc;
    }
    struct Family {
        const char *prefix;
        unsigned last;  // the all-record node
    };
    for (const Family f : {Family{"/dev/zor_data/ct/", 48}, Family{"/dev/zor_data/load/", 48},
                           Family{"/dev/zor_data/input/", 2}}) {
        const std::string prefix = f.prefix;
        if (p.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string num = p.substr(prefix.size());
        if (num.empty() || num.size() > 2 || num.find_first_not_of("0123456789") != std::string::npos ||
            (num.size() > 1 && num[0] == '0')) {
            return std::nullopt;
        }
        if (static_cast<unsigned>(std::stoul(num)) > f.last) {
            return std::nullopt;
        }
        return Kind::result_node;
    }
    return std::nullopt;
}

bool is_driver_path(const std::string &p) { return p.rfind("/dev/zor_", 0) == 0; }

// What the armed fault makes of one step on a plain file.
enum class Step {
    run,        // as asked
    fail,       // not done: EIO
    interrupt,  // not done: EINTR
    partial,    // a read or write of half the bytes
};

// Counts one step on a plain file. The power cut happens here, before the
// step that it stops.
void feed_others(State &s);

// Set while the name pause runs: its calls are another program's.
thread_local bool in_name_pause = false;

Step next_step(State &s) {
    using meter::host::Mode;
    if (in_name_pause) {
        return Step::run;
    }
    feed_others(s);
    Fault &f = s.fault;
    if (!f.armed) {
        return Step::run;
    }
    const uint64_t step = f.counted++;
    if (f.fired && (f.mode == Mode::crash || f.mode == Mode::power_cut)) {
        return Step::fail;
    }
    if (step != f.step) {
        return Step::run;
    }
    f.fired = true;
    switch (f.mode) {
    case Mode::interrupt:
        return Step::interrupt;
    case Mode::partial:
        return Step::partial;
    case Mode::power_cut:
        s.journal.cut();
        forget_counts(s);
        return Step::fail;
    case Mode::once:
    case Mode::crash:
        break;
    }
    return Step::fail;
}

bool stopped(Step step) { return step == Step::fail || step == Step::interrupt; }

int fail(int err) {
    errno = err;
    return -1;
}

int refuse(Step step) { return fail(step == Step::interrupt ? EINTR : EIO); }

// What a full or read-only file system makes of a change of a board path:
// the error it fails with, or 0. `creates`: the change makes a new name.
bool is_under(const std::string &board_path, const std::string &folder) {
    return board_path == folder ||
           (board_path.rfind(folder, 0) == 0 && (folder.ends_with('/') || board_path[folder.size()] == '/'));
}

// The size limit that holds for a board path, or nullptr.
std::pair<const std::string, Limit> *limit_of(State &s, const std::string &board_path) {
    for (auto &entry : s.limits) {
        if (is_under(board_path, entry.first)) {
            return &entry;
        }
    }
    return nullptr;
}

// The bytes of the plain files under a folder and the inodes of everything
// under it, each file once whatever names it has.
struct Usage {
    uint64_t bytes = 0;
    uint64_t files = 0;
};

Usage usage_under(const std::string &host_folder) {
    namespace fs = std::filesystem;
    Usage u;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(host_folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) {
            continue;
        }
        ++u.files;
        u.bytes += S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    }
    return u;
}

uint64_t bytes_under(const std::string &host_folder) { return usage_under(host_folder).bytes; }

Limit &counted(std::pair<const std::string, Limit> &entry) {
    Limit &l = entry.second;
    if (!l.known) {
        const Usage u = usage_under(meter::meter_path(entry.first));
        l.used = u.bytes;
        l.files_used = u.files;
        l.known = true;
    }
    return l;
}

// The size of a plain file on the host, or -1.
off_t host_size(const std::string &host_path) {
    struct stat st {};
    return ::lstat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

// What removing the name host_path gives back: its file's bytes and inode
// when no other name keeps the file ({-1, false} for none).
struct Freed {
    off_t bytes = -1;
    bool inode = false;
};

Freed freed_by(const State &s, const std::string &host_path) {
    struct stat st {};
    if (::lstat(host_path.c_str(), &st) != 0 || st.st_nlink > (s.journal.keeps(st) ? 2u : 1u)) {
        return {};
    }
    return {S_ISREG(st.st_mode) ? st.st_size : 0, true};
}

// A name of a limited folder goes with its file's bytes and inode.
void bytes_go(State &s, const std::string &board_path, Freed freed) {
    if (auto *entry = limit_of(s, board_path)) {
        Limit &l = counted(*entry);
        if (freed.bytes > 0) {
            l.used -= std::min<uint64_t>(l.used, static_cast<uint64_t>(freed.bytes));
        }
        if (freed.inode && l.files_used > 0) {
            --l.files_used;
        }
    }
}

// A truncation gives back the file's bytes, keeping its inode.
void bytes_go(State &s, const std::string &board_path, off_t size) {
    bytes_go(s, board_path, Freed{size, false});
}

// A new name that makes a new inode in a limited folder.
void file_made(State &s, const std::string &board_path) {
    if (auto *entry = limit_of(s, board_path)) {
        ++counted(*entry).files_used;
    }
}

// Before each step: the other writers take what they find free.
void feed_others(State &s) {
    for (auto &[folder, o] : s.others) {
        auto *entry = limit_of(s, folder);
        if (entry == nullptr) {
            continue;
        }
        Limit &l = counted(*entry);
        const std::string host = meter::meter_path(folder);
        uint64_t take = l.bytes > l.used ? l.bytes - l.used : 0;
        if (o.bytes_per_second != meter::host::kEveryByte) {
            const time_t now = s.clock.value_or(::time(nullptr));
            if (now > o.last) {
                // A writer held up by a full folder waits with a second's data.
                const auto passed = static_cast<uint64_t>(now - o.last);
                o.credit = std::min(o.bytes_per_second, o.credit + o.bytes_per_second * std::min<uint64_t>(passed, 2));
            }
            o.last = now;
            take = std::min(take, o.credit);
            o.credit -= take;
        }
        const std::string file = host + "/other_writer";
        struct stat st {};
        const bool exists = ::lstat(file.c_str(), &st) == 0;
        const int fd = take == 0 || (!exists && l.files != 0 && l.files_used >= l.files)
                           ? -1
                           : ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const off_t size = exists ? st.st_size : 0;
            if (::ftruncate(fd, size + static_cast<off_t>(take)) == 0) {
                l.used += take;
                l.files_used += exists ? 0 : 1;
            }
            ::close(fd);
        }
        if (o.files && l.files != 0) {
            while (l.files_used < l.files) {
                const std::string name = host + "/other_writer_" + std::to_string(o.made++);
                const int made = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (made < 0) {
                    break;
                }
                ::close(made);
                ++l.files_used;
            }
        }
    }
}

int storage_refusal(const State &s, const std::string &board_path, bool creates) {
    for (const auto &[folder, state] : s.storage) {
        if (!is_under(board_path, folder)) {
            continue;
        }
        if (state == meter::host::Storage::read_only) {
            return EROFS;
        }
        if (state == meter::host::Storage::full && creates) {
            return ENOSPC;
        }
    }
    return 0;
}

// A new name in a limited folder that its files fill, by bytes or inodes:
// ENOSPC, else 0.
int limit_refusal(State &s, const std::string &board_path) {
    auto *entry = limit_of(s, board_path);
    if (entry == nullptr) {
        return 0;
    }
    const Limit &l = counted(*entry);
    return (l.bytes != 0 && l.used >= l.bytes) || (l.files != 0 && l.files_used >= l.files) ? ENOSPC : 0;
}

bool exists_on_host(const std::string &board_path, bool follow = true) {
    struct stat st {};
    const std::string host = meter::meter_path(board_path);
    return (follow ? ::stat(host.c_str(), &st) : ::lstat(host.c_str(), &st)) == 0;
}

// One call on a board path: a step, refused when the armed fault says so,
// else call(state) under the lock.
template <typename Call>
int path_call(Call call) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    const Step step = next_step(s);
    if (stopped(step)) {
        return refuse(step);
    }
    return call(s);
}

// Tells the journal what an open is about to change: a file it creates, or
// one it truncates.
void note_open(State &s, const std::string &host_path, int flags) {
    if ((flags & (O_CREAT | O_TRUNC)) == 0 || !s.journal.tracking()) {
        return;
    }
    struct stat st {};
    // An open that follows no link changes no file a link at the name
    // points to, nor anything but a regular file.
    const bool follow = (flags & O_NOFOLLOW) == 0;
    const bool exists = (follow ? ::stat(host_path.c_str(), &st) : ::lstat(host_path.c_str(), &st)) == 0;
    if (!exists && (flags & O_CREAT) != 0) {
        s.journal.before_folder_change(sysio_folder_of(host_path));
    }
    if (exists && (follow || S_ISREG(st.st_mode)) && (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
        s.journal.before_truncate(host_path);
    }
}

// The simulated chain reports a loss of step through the data-ready node,
// as the pulse driver does on the board.
void join_drdy_to_chain() {
    prusim::set_drdy_hook([](bool out_of_sync) {
        if (out_of_sync) {
            meter::host::drdy_raise(1);
        }
    });
}

int open_model(State &s, const std::string &board_path, Kind kind) {
    if (kind == Kind::drdy) {
        join_drdy_to_chain();
        const std::string host = meter::meter_path(board_path);
        if (::access(host.c_str(), F_OK) != 0) {
            const uint8_t zero = 0;
            if (!replace_file(host, &zero, 1)) {
                return fail(EIO);
            }
        }
    }
    // A real descriptor keeps model numbers apart from the process's files.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    s.nodes[fd] = Node{kind, board_path};
    return fd;
}

ssize_t model_write(State &s, const Node &n, const void *buf, size_t count) {
    const auto *bytes = static_cast<const uint8_t *>(buf);
    switch (n.kind) {
    case Kind::result_node: {
        auto it = s.node_sizes.find(n.board_path);
        if (it == s.node_sizes.end() || static_cast<size_t>(it->second) != count) {
            return fail(EINVAL);
        }
        if (!write_node_file(s, meter::meter_path(n.board_path), buf, count)) {
            return fail(EIO);
        }
        return static_cast<ssize_t>(count);
    }
    case Kind::drdy: {
        static const char kReset[4] = {'r', 's', 't', '\0'};
        if (count != sizeof kReset || std::memcmp(buf, kReset, sizeof kReset) != 0) {
            return fail(EINVAL);
        }
        const uint8_t zero = 0;
        if (!replace_file(meter::meter_path(n.board_path), &zero, 1)) {
            return fail(EIO);
        }
        return static_cast<ssize_t>(count);
    }
    case Kind::pulse_out:
        s.pulse_bytes.insert(s.pulse_bytes.end(), bytes, bytes + count);
        return static_cast<ssize_t>(count);
    case Kind::alarm_out:
        if (count != 1) {
            return fail(EINVAL);
        }
        s.alarm_bytes.push_back(bytes[0]);
        return 1;
    case Kind::adc:
        return fail(EINVAL);
    }
    return fail(EINVAL);
}

ssize_t model_read(const Node &n, void *buf, size_t count) {
    if (count == 0) {
        return 0;
    }
    switch (n.kind) {
    case Kind::drdy: {
        auto content = read_file(meter::meter_path(n.board_path));
        if (!content) {
            return fail(EIO);
        }
        *static_cast<uint8_t *>(buf) = content->empty() ? 0 : static_cast<uint8_t>((*content)[0]);
        return 1;
    }
    case Kind::result_node: {
        auto content = read_file(meter::meter_path(n.board_path));
        if (!content) {
            return 0;
        }
        const size_t len = std::min(count, content->size());
        std::memcpy(buf, content->data(), len);
        return static_cast<ssize_t>(len);
    }
    default:
        return fail(EINVAL);
    }
}

int model_ioctl(State &s, const Node &n, unsigned long request, void *arg) {
    const int32_t *value = static_cast<const int32_t *>(arg);
    switch (n.kind) {
    case Kind::result_node: {
        if (request != meter::host::ZOR_SET_SIZE) {
            return fail(ENOTTY);
        }
        if (value == nullptr || *value <= 0) {
            return fail(EINVAL);
        }
        // A new size is a new file: readers see the old record or the zeros.
        const std::string host = meter::meter_path(n.board_path);
        remove_node_leftovers(host);
        std::vector<uint8_t> zeros(static_cast<size_t>(*value), 0);
        if (!replace_file(host, zeros.data(), zeros.size())) {
            return fail(EIO);
        }
        s.node_sizes[n.board_path] = *value;
        return 0;
    }
    case Kind::pulse_out:
        if (request != meter::host::ZOR_SET_PULSE_WIDTH) {
            return fail(ENOTTY);
        }
        if (value == nullptr) {
            return fail(EFAULT);
        }
        s.pulse_widths.push_back(*value);
        return 0;
    case Kind::adc: {
        meter::host::AdcState &a = s.adc;
        // The requests reach the simulated daisy chain as they reach the ADCs.
        switch (request) {
        case meter::host::ZOR_ADC_RESET:
            ++a.resets;
            prusim::adc_reset();
            break;
        case meter::host::ZOR_ADC_ENABLE_DAISY:
            a.daisy = true;
            prusim::adc_daisy(true);
            break;
        case meter::host::ZOR_ADC_DISABLE_DAISY:
            a.daisy = false;
            prusim::adc_daisy(false);
            break;
        case meter::host::ZOR_ADC_ENABLE_CS:
        case meter::host::ZOR_ADC_DISABLE_CS:
            if (value == nullptr) {
                return fail(EFAULT);
            }
            if (*value < 2 || *value > 9) {
                return fail(EINVAL);
            }
            if (request == meter::host::ZOR_ADC_ENABLE_CS) {
                a.chip_selects |= 1u << *value;
            } else {
                a.chip_selects &= ~(1u << *value);
            }
            prusim::adc_chip_select(*value, request == meter::host::ZOR_ADC_ENABLE_CS);
            break;
        case meter::host::ZOR_ADC_SET_CLK:
            if (value == nullptr) {
                return fail(EFAULT);
            }
            if (*value <= 0) {
                return fail(EINVAL);
            }
            a.clock_hz = *value;
            prusim::adc_clock(*value);
            break;
        default:
            return fail(ENOTTY);
        }
        s.adc_requests.push_back({request, value != nullptr ? *value : 0});
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

}  // namespace

// ---- the sys_* calls ----

namespace {

// The open of a plain file, under the lock: a step of the fault injection,
// refused by a full or read-only file system where the host's would refuse
// it, told to the journal, then open(host path), whose descriptor is counted
// as a plain file's. flags tell what the open changes (O_NOFOLLOW: nothing
// that a link at the name points to).
template <typename Open>
int open_plain(State &s, const std::string &path, int flags, Open open) {
    const Step step = next_step(s);
    if (stopped(step)) {
        return refuse(step);
    }
    const bool changes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
    bool creates = false;
    if (changes) {
        creates = (flags & O_CREAT) != 0 && !exists_on_host(path, (flags & O_NOFOLLOW) == 0);
        int err = storage_refusal(s, path, creates);
        if (err == 0 && creates) {
            err = limit_refusal(s, path);
        }
        if (err != 0 && (err == EROFS || creates)) {
            return fail(err);
        }
    }
    const std::string host = meter::meter_path(path);
    const bool truncates = (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY;
    const off_t old_size = truncates ? host_size(host) : -1;
    note_open(s, host, flags);
    const int fd = open(host);
    if (fd >= 0) {
        s.plain.insert(fd);
        s.plain_paths[fd] = path;
        bytes_go(s, path, old_size);
        if (creates) {
            file_made(s, path);
        }
    }
    return fd;
}

// A terminal or FIFO under the root: opened without the lock (opening a
// FIFO may wait for its writer) and without counting a step.
bool is_passthrough(const std::string &host_path) {
    struct stat st {};
    return ::stat(host_path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

bool passthrough_fd(int fd) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.passthrough.count(fd) != 0;
}

// A descriptor that is neither a model's node nor a plain file: a line
// (a terminal under the root, or one a library opened). Before a call on
// one, the test's line pause holds the calling thread.
void line_pause(int fd, meter::host::LineCall call) {
    State &s = state();
    std::function<void(meter::host::LineCall, int)> pause;
    {
        std::lock_guard lock(s.mutex);
        if (!s.line_pause || s.nodes.count(fd) != 0 || s.plain.count(fd) != 0) {
            return;
        }
        pause = s.line_pause;
    }
    // Outside the lock: the test moves the clock while it holds the thread.
    pause(call, fd);
}

// Before a step that makes the name board_path: the test's name pause, as
// another program taking the name just then.
void name_pause(const char *board_path) {
    State &s = state();
    std::function<void(const std::string &)> pause;
    {
        std::lock_guard lock(s.mutex);
        if (!s.name_pause || in_name_pause) {
            return;
        }
        pause = s.name_pause;
    }
    in_name_pause = true;
    pause(board_path);
    in_name_pause = false;
}

}  // namespace

int sys_open(const char *board_path, int flags, mode_t mode) {
    State &s = state();
    const std::string path = board_path;
    if (!is_driver_path(path) && path != "/dev/mem" && is_passthrough(meter::meter_path(path))) {
        const int fd = ::open(meter::meter_path(path).c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) {
            std::lock_guard lock(s.mutex);
            s.passthrough.insert(fd);
        }
        return fd;
    }
    std::lock_guard lock(s.mutex);
    if (is_driver_path(path)) {
        auto kind = model_of(path);
        if (!kind) {
            return fail(ENOENT);
        }
        return open_model(s, path, *kind);
    }
    if (path == "/dev/mem" && !meter::host::dev_mem_ready()) {
        return fail(EIO);
    }
    return open_plain(s, path, flags, [&](const std::string &host) {
        return ::open(host.c_str(), flags | O_CLOEXEC, mode);
    });
}

int sys_open_regular(const char *board_path, int flags, mode_t mode, mode_t *found) {
    State &s = state();
    const std::string path = board_path;
    mode_t type = 0;
    int fd = -1;
    {
        std::lock_guard lock(s.mutex);
        if (is_driver_path(path) || path == "/dev/mem") {
            // The models' nodes are the board's devices.
            type = S_IFCHR;
            errno = SYS_ENOTREG;
        } else {
            // Under the lock: nothing at the name makes this open wait.
            fd = open_plain(s, path, flags | O_NOFOLLOW, [&](const std::string &host) {
                return sysio_open_regular(host, flags, mode, &type);
            });
        }
    }
    return sysio_regular_outcome(board_path, fd, type, found);
}

int sys_close(int fd) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (s.nodes.erase(fd) != 0 || s.passthrough.erase(fd) != 0) {
        return ::close(fd);
    }
    s.plain_paths.erase(fd);
    const Step step = s.plain.erase(fd) != 0 ? next_step(s) : Step::run;
    if (stopped(step)) {
        // The descriptor is gone whatever close reports, as with the kernel.
        ::close(fd);
        return refuse(step);
    }
    return ::close(fd);
}

ssize_t sys_read(int fd, void *buf, size_t count) {
    line_pause(fd, meter::host::LineCall::read);
    if (passthrough_fd(fd)) {
        return ::read(fd, buf, count);
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.nodes.find(fd);
    if (it != s.nodes.end()) {
        return model_read(it->second, buf, count);
    }
    const Step step = s.plain.count(fd) != 0 ? next_step(s) : Step::run;
    if (stopped(step)) {
        return refuse(step);
    }
    if (step == Step::partial && count > 1) {
        count /= 2;
    }
    return ::read(fd, buf, count);
}

ssize_t sys_write(int fd, const void *buf, size_t count) {
    if (passthrough_fd(fd)) {
        return ::write(fd, buf, count);
    }
    State &s = state();
    SlowStep slow;
    std::lock_guard lock(s.mutex);
    auto it = s.nodes.find(fd);
    if (it != s.nodes.end()) {
        return model_write(s, it->second, buf, count);
    }
    const bool plain = s.plain.count(fd) != 0;
    const Step step = plain ? next_step(s) : Step::run;
    if (plain) {
        slow.ms = s.write_ms;
    }
    if (step == Step::fail && s.fault.mode != meter::host::Mode::power_cut && count > 1) {
        // The device failed or the program died in the middle of the write.
        forget_counts(s);
        s.journal.before_write(fd, count / 2);
        ssize_t ignored = ::write(fd, buf, count / 2);
        (void)ignored;
    }
    if (stopped(step)) {
        return refuse(step);
    }
    if (step == Step::partial && count > 1) {
        count /= 2;
    }
    if (plain && count > 0) {
        if (const int err = storage_refusal(s, s.plain_paths[fd], true); err != 0) {
            return fail(err);
        }
    }
    // How far the write takes the file past its end: what a size limit counts.
    auto *limit = plain ? limit_of(s, s.plain_paths[fd]) : nullptr;
    struct stat before {};
    off_t at = 0;
    if (limit != nullptr && ::fstat(fd, &before) == 0) {
        at = (::fcntl(fd, F_GETFL) & O_APPEND) != 0 ? before.st_size : ::lseek(fd, 0, SEEK_CUR);
        Limit &l = counted(*limit);
        const off_t grows = std::max<off_t>(0, at + static_cast<off_t>(count) - before.st_size);
        // Bytes written over the file's own need no block: a folder that a
        // power cut left holding more than its size still takes them.
        if (l.bytes != 0 && grows > 0 && l.used + static_cast<uint64_t>(grows) > l.bytes) {
            return fail(ENOSPC);
        }
    }
    s.journal.before_write(fd, count);
    const ssize_t n = ::write(fd, buf, count);
    if (limit != nullptr && n > 0) {
        counted(*limit).used += static_cast<uint64_t>(std::max<off_t>(0, at + n - before.st_size));
    }
    if (plain && n > 0) {
        meter::host::FileIo &io = s.io[s.plain_paths[fd]];
        io.bytes += static_cast<uint64_t>(n);
        ++io.writes;
    }
    return n;
}

off_t sys_lseek(int fd, off_t offset, int whence) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (s.nodes.count(fd) != 0) {
        return fail(ESPIPE);
    }
    const Step step = s.plain.count(fd) != 0 ? next_step(s) : Step::run;
    if (stopped(step)) {
        return refuse(step);
    }
    return ::lseek(fd, offset, whence);
}

int sys_fsync(int fd) {
    State &s = state();
    SlowStep slow;
    std::lock_guard lock(s.mutex);
    if (s.nodes.count(fd) != 0) {
        return 0;
    }
    const bool plain = s.plain.count(fd) != 0;
    const Step step = plain ? next_step(s) : Step::run;
    if (stopped(step)) {
        return refuse(step);
    }
    const int rc = ::fsync(fd);
    if (rc == 0) {
        s.journal.fsynced(fd);
    }
    if (plain) {
        slow.ms = s.fsync_ms;
        ++s.io[s.plain_paths[fd]].syncs;
    }
    return rc;
}

int sys_rename(const char *from_board_path, const char *to_board_path) {
    name_pause(to_board_path);
    return path_call([&](State &s) {
        if (storage_refusal(s, from_board_path, false) == EROFS ||
            storage_refusal(s, to_board_path, false) == EROFS) {
            return fail(EROFS);
        }
        const std::string from = meter::meter_path(from_board_path);
        const std::string to = meter::meter_path(to_board_path);
        s.journal.before_folder_change(sysio_folder_of(from));
        s.journal.before_folder_change(sysio_folder_of(to));
        s.journal.before_name_goes(from);
        s.journal.before_name_goes(to);
        struct stat a {};
        struct stat b {};
        const bool same = ::lstat(from.c_str(), &a) == 0 && ::lstat(to.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
                          a.st_dev == b.st_dev;
        const Freed replaced = same ? Freed{} : freed_by(s, to);
        const int rc = ::rename(from.c_str(), to.c_str());
        if (rc == 0) {
            if (sysio_folder_of(from) != sysio_folder_of(to)) {
                s.journal.moved(from, to);
            }
            if (limit_of(s, from_board_path) != limit_of(s, to_board_path)) {
                forget_counts(s);
            } else {
                bytes_go(s, to_board_path, replaced);
            }
        }
        return rc;
    });
}

// Journaled as a rename; the model's lock keeps the check and the rename
// one step where the build machine's file system lacks the flag.
int sys_rename_noreplace(const char *from_board_path, const char *to_board_path) {
    name_pause(to_board_path);
    return path_call([&](State &s) {
        if (s.noreplace_refusal != 0) {
            return fail(s.noreplace_refusal);
        }
        if (storage_refusal(s, from_board_path, false) == EROFS ||
            storage_refusal(s, to_board_path, false) == EROFS) {
            return fail(EROFS);
        }
        const std::string from = meter::meter_path(from_board_path);
        const std::string to = meter::meter_path(to_board_path);
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0) {
            return fail(EEXIST);
        }
        s.journal.before_folder_change(sysio_folder_of(from));
        s.journal.before_folder_change(sysio_folder_of(to));
        s.journal.before_name_goes(from);
        int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            rc = ::rename(from.c_str(), to.c_str());
        }
        if (rc == 0 && sysio_folder_of(from) != sysio_folder_of(to)) {
            s.journal.moved(from, to);
        }
        if (rc == 0 && limit_of(s, from_board_path) != limit_of(s, to_board_path)) {
            forget_counts(s);
        }
        return rc;
    });
}

int sys_unlink(const char *board_path) {
    return path_call([&](State &s) {
        if (storage_refusal(s, board_path, false) == EROFS) {
            return fail(EROFS);
        }
        const std::string path = meter::meter_path(board_path);
        s.journal.before_folder_change(sysio_folder_of(path));
        s.journal.before_name_goes(path);
        const Freed freed = freed_by(s, path);
        const int rc = ::unlink(path.c_str());
        if (rc == 0) {
            bytes_go(s, board_path, freed);
        }
        return rc;
    });
}

int sys_link(const char *from_board_path, const char *to_board_path) {
    return path_call([&](State &s) {
        if (storage_refusal(s, to_board_path, false) == EROFS) {
            return fail(EROFS);
        }
        const std::string to = meter::meter_path(to_board_path);
        s.journal.before_folder_change(sysio_folder_of(to));
        const int rc = ::link(meter::meter_path(from_board_path).c_str(), to.c_str());
        if (rc == 0 && limit_of(s, from_board_path) != limit_of(s, to_board_path)) {
            forget_counts(s);
        }
        return rc;
    });
}

int sys_stat(const char *board_path, struct stat *st) {
    return path_call([&](State &) { return ::stat(meter::meter_path(board_path).c_str(), st); });
}

int sys_lstat(const char *board_path, struct stat *st) {
    return path_call([&](State &) { return ::lstat(meter::meter_path(board_path).c_str(), st); });
}

int sys_mkdir(const char *board_path, mode_t mode) {
    name_pause(board_path);
    return path_call([&](State &s) {
        if (exists_on_host(board_path)) {
            return fail(EEXIST);
        }
        int err = storage_refusal(s, board_path, true);
        if (err == 0) {
            err = limit_refusal(s, board_path);
        }
        if (err != 0) {
            return fail(err);
        }
        const std::string path = meter::meter_path(board_path);
        s.journal.before_folder_change(sysio_folder_of(path));
        const int rc = ::mkdir(path.c_str(), mode);
        if (rc == 0) {
            file_made(s, board_path);
        }
        return rc;
    });
}

int sys_rmdir(const char *board_path) {
    return path_call([&](State &s) {
        const std::string path = meter::meter_path(board_path);
        s.journal.before_folder_change(sysio_folder_of(path));
        const int rc = ::rmdir(path.c_str());
        if (rc == 0) {
            bytes_go(s, board_path, Freed{0, true});
        }
        return rc;
    });
}

int sys_list_dir(const char *board_path, std::vector<std::string> *names) {
    return path_call([&](State &) {
        if (sysio_list_dir(meter::meter_path(board_path), names) != 0) {
            return -1;
        }
        std::erase(*names, meter::host::PowerJournal::kAttic);
        return 0;
    });
}

int sys_fsync_dir(const char *board_path) {
    SlowStep slow;
    return path_call([&](State &s) {
        const std::string path = meter::meter_path(board_path);
        const int rc = sysio_fsync_dir(path);
        if (rc == 0) {
            s.journal.folder_fsynced(path);
        }
        slow.ms = s.fsync_ms;
        ++s.io[board_path].syncs;
        return rc;
    });
}

int sys_free_space(const char *board_path, uint64_t *bytes) {
    return path_call([&](State &s) {
        if (auto *entry = limit_of(s, board_path); entry != nullptr && entry->second.bytes != 0) {
            const Limit &l = counted(*entry);
            *bytes = l.bytes > l.used ? l.bytes - l.used : 0;
            return 0;
        }
        return sysio_free_space(meter::meter_path(board_path), bytes);
    });
}

int sys_free_files(const char *board_path, uint64_t *files) {
    return path_call([&](State &s) {
        if (auto *entry = limit_of(s, board_path); entry != nullptr && entry->second.files != 0) {
            const Limit &l = counted(*entry);
            *files = l.files > l.files_used ? l.files - l.files_used : 0;
            return 0;
        }
        return sysio_free_files(meter::meter_path(board_path), files);
    });
}

int sys_ioctl(int fd, unsigned long request, void *arg) {
    if (passthrough_fd(fd)) {
        // A pseudo-terminal answers what the system gives (no serial driver
        // behind it: TIOCGSERIAL fails).
        return ::ioctl(fd, request, arg);
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.nodes.find(fd);
    if (it == s.nodes.end()) {
        return fail(ENOTTY);
    }
    return model_ioctl(s, it->second, request, arg);
}

time_t sys_time() {
    State &s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.clock) {
            return *s.clock;
        }
    }
    return ::time(nullptr);
}

time_t sys_monotonic() {
    State &s = state();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard lock(s.mutex);
    return now.tv_sec + s.advanced;
}

int64_t sys_monotonic_ns() {
    State &s = state();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard lock(s.mutex);
    return (static_cast<int64_t>(now.tv_sec) + s.advanced) * 1'000'000'000 + now.tv_nsec;
}

uint32_t sys_serial_set_rate(int fd, uint32_t baud) {
    bool constants_only;
    {
        std::lock_guard lock(state().mutex);
        constants_only = state().constant_rates_only;
    }
    return sysio_serial_set_rate(fd, baud, constants_only);
}

int sys_wait_readable(int fd, int timeout_ms) {
    line_pause(fd, meter::host::LineCall::wait);
    return sysio_wait_readable(fd, timeout_ms);
}
int sys_wait_writable(int fd, int timeout_ms) { return sysio_wait_writable(fd, timeout_ms); }
int sys_wait_lines(pollfd *fds, unsigned long count, const timespec *timeout) {
    const int ready = ::ppoll(fds, count, timeout, nullptr);
    const int error = errno;
    if (count > 0) {
        line_pause(fds[0].fd, meter::host::LineCall::woken);
    }
    errno = error;
    return ready;
}
int sys_tcgetattr(int fd, struct termios *settings) { return ::tcgetattr(fd, settings); }
int sys_tcsetattr(int fd, int when, const struct termios *settings) { return ::tcsetattr(fd, when, settings); }
int sys_tcflush(int fd, int queue) { return ::tcflush(fd, queue); }

int sys_set_clock(time_t t) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.clock_settings.push_back(t);
    // Also for a test in another process than the program.
    const std::string record = meter::meter_path(meter::host::kClockSettingsFile);
    make_parents(record);
    if (FILE *f = std::fopen(record.c_str(), "ae")) {
        std::fprintf(f, "%lld\n", static_cast<long long>(t));
        std::fclose(f);
    }
    return 0;
}

namespace {

// board_ms, or the environment's longer bound of at most `most` ms.
int lengthened_ms(const char *variable, int board_ms, unsigned long most) {
    const char *text = std::getenv(variable);
    if (text == nullptr || *text < '0' || *text > '9') {
        return board_ms;
    }
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || v > most) {
        sys_log(LOG_ERR, "%s=%s is not a wait of 0 to %lu ms, the board's is kept", variable, text, most);
        return board_ms;
    }
    return std::max(board_ms, static_cast<int>(v));
}

}  // namespace

int sys_result_wait_ms(int board_ms) {
    return lengthened_ms(meter::host::kResultWaitMsVariable, board_ms, meter::host::kResultWaitMsMost);
}

int sys_answer_within_ms(int board_ms) {
    return lengthened_ms(meter::host::kAnswerWithinMsVariable, board_ms, meter::host::kAnswerWithinMsMost);
}

bool sys_set_realtime(pthread_t thread, int priority) {
    const char *allow = std::getenv("METER_REALTIME");
    if (allow == nullptr || std::strcmp(allow, "1") != 0) {
        sys_log(LOG_INFO, "Real-time scheduling not used on this host, thread keeps normal scheduling");
        return false;
    }
    return sysio_request_fifo(thread, priority);
}

void sys_vlog(int priority, const char *format, va_list args) {
    State &s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.capture) {
            // setlogmask(0) reads the mask without changing it.
            if ((setlogmask(0) & LOG_MASK(LOG_PRI(priority))) != 0) {
                va_list copy;
                va_copy(copy, args);
                char buf[1024];
                std::vsnprintf(buf, sizeof buf, format, copy);
                va_end(copy);
                s.log.push_back({LOG_PRI(priority), buf});
            }
            return;
        }
    }
    vsyslog(priority, format, args);
}

// ---- the test handles ----

// The board's MS/TP module and interrupt thread are the emulation's.
bool sys_mstp_prepare(SysReport report) {
    static const SysioMstpOps ops{
        mstpemu::moduleLoaded, mstpemu::loadModule, [] { return mstpemu::kIrqThreadPid; },
        [](int, int priority) { return mstpemu::setIrqThreadPriority(priority); }};
    return sysio_mstp_prepare(ops, report);
}

namespace meter::host {

void reset() {
    prusim::reset();
    join_drdy_to_chain();
    sysio_spells_forget();
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.node_sizes.clear();
    s.node_write_pause = nullptr;
    s.line_pause = nullptr;
    s.name_pause = nullptr;
    s.noreplace_refusal = 0;
    s.constant_rates_only = false;
    s.pulse_widths.clear();
    s.pulse_bytes.clear();
    s.alarm_bytes.clear();
    s.adc_requests.clear();
    s.adc = AdcState{};
    s.clock.reset();
    s.clock_settings.clear();
    s.capture = false;
    s.log.clear();
    s.fault = Fault{};
    s.journal.start(meter::meter_root());
    s.io.clear();
    s.storage.clear();
    s.slow_flash_from_environment();
}

void storage_set(const std::string &folder, Storage to) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (to == Storage::normal) {
        s.storage.erase(folder);
    } else {
        s.storage[folder] = to;
    }
}

namespace {

void set_limit(const std::string &folder, uint64_t Limit::*field, uint64_t value) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    Limit l = s.limits.count(folder) != 0 ? s.limits[folder] : Limit{};
    l.*field = value;
    l.known = false;
    if (l.bytes == 0 && l.files == 0) {
        s.limits.erase(folder);
    } else {
        s.limits[folder] = l;
    }
}

}  // namespace

void storage_size(const std::string &folder, uint64_t bytes) { set_limit(folder, &Limit::bytes, bytes); }

void storage_files(const std::string &folder, uint64_t files) { set_limit(folder, &Limit::files, files); }

uint64_t storage_files_used(const std::string &folder) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    return usage_under(meter::meter_path(folder)).files;
}

void other_writer(const std::string &folder, uint64_t bytes_per_second, bool files) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (bytes_per_second != 0 || files) {
        s.others[folder] = OtherWriter{bytes_per_second, files, 0, s.clock.value_or(::time(nullptr)), 0};
        return;
    }
    // It stops, and its files go with it.
    const auto it = s.others.find(folder);
    if (it == s.others.end()) {
        return;
    }
    const std::string host = meter::meter_path(folder);
    ::unlink((host + "/other_writer").c_str());
    for (uint64_t n = 0; n < it->second.made; ++n) {
        ::unlink((host + "/other_writer_" + std::to_string(n)).c_str());
    }
    s.others.erase(it);
    forget_counts(s);
}

uint64_t storage_used(const std::string &folder) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    return bytes_under(meter::meter_path(folder));
}

void slow_flash(unsigned fsync_ms, unsigned write_ms) {
    State &s = state();
    s.fsync_ms = fsync_ms;
    s.write_ms = write_ms;
}

std::map<std::string, FileIo> io_counts() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.io;
}

void io_clear() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.io.clear();
}

bool dev_mem_ready() {
    // Sparse: only the pages of the DDR buffer ever take space.
    constexpr off_t kEnd = 0x88000000;
    const std::string host = meter::meter_path("/dev/mem");
    make_parents(host);
    int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && (st.st_size >= kEnd || ::ftruncate(fd, kEnd) == 0);
    ::close(fd);
    return ok;
}

std::string node_content(const std::string &board_path) {
    return read_file(meter::meter_path(board_path)).value_or(std::string());
}

void set_node_write_pause(std::function<void()> pause) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.node_write_pause = std::move(pause);
}

void set_line_pause(std::function<void(LineCall, int)> pause) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.line_pause = std::move(pause);
}

void set_name_pause(std::function<void(const std::string &)> pause) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.name_pause = std::move(pause);
}

void rename_noreplace_refused(int err) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.noreplace_refusal = err;
}

void serial_constant_rates_only(bool on) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.constant_rates_only = on;
}

void drdy_raise(uint8_t value) {
    replace_file(meter::meter_path(kDrdyPath), &value, 1);
}

uint8_t drdy_value() {
    auto c = read_file(meter::meter_path(kDrdyPath));
    return c && !c->empty() ? static_cast<uint8_t>((*c)[0]) : 0;
}

std::vector<int32_t> pulse_widths() {
    std::lock_guard lock(state().mutex);
    return state().pulse_widths;
}

std::vector<uint8_t> pulse_out_bytes() {
    std::lock_guard lock(state().mutex);
    return state().pulse_bytes;
}

std::vector<uint8_t> alarm_out_bytes() {
    std::lock_guard lock(state().mutex);
    return state().alarm_bytes;
}

std::vector<AdcRequest> adc_requests() {
    std::lock_guard lock(state().mutex);
    return state().adc_requests;
}

AdcState adc_state() {
    std::lock_guard lock(state().mutex);
    return state().adc;
}

void clock_set(time_t t) {
    std::lock_guard lock(state().mutex);
    state().clock = t;
}

void clock_advance(time_t seconds) {
    std::lock_guard lock(state().mutex);
    State &s = state();
    s.clock = s.clock.value_or(::time(nullptr)) + seconds;
    if (seconds > 0) {
        s.advanced += seconds;
    }
}

std::vector<time_t> clock_settings() {
    std::lock_guard lock(state().mutex);
    return state().clock_settings;
}

void clock_release() {
    std::lock_guard lock(state().mutex);
    state().clock.reset();
}

void log_capture(bool on) {
    std::lock_guard lock(state().mutex);
    state().capture = on;
}

std::vector<LogLine> log_lines() {
    std::lock_guard lock(state().mutex);
    return state().log;
}

bool log_has(const std::string &text) { return log_count(text) != 0; }

bool log_has(int priority, const std::string &text) {
    for (const LogLine &l : log_lines()) {
        if (l.priority == priority && l.text == text) {
            return true;
        }
    }
    return false;
}

size_t log_count(const std::string &text) {
    size_t n = 0;
    for (const LogLine &l : log_lines()) {
        n += l.text == text ? 1 : 0;
    }
    return n;
}

void log_clear() {
    std::lock_guard lock(state().mutex);
    state().log.clear();
}

void fault_arm(uint64_t step, Mode mode) {
    std::lock_guard lock(state().mutex);
    state().fault = Fault{true, step, mode, 0, false};
}

void fault_disarm() {
    std::lock_guard lock(state().mutex);
    state().fault = Fault{};
}

void power_cut() {
    std::lock_guard lock(state().mutex);
    State &s = state();
    s.journal.cut();
    forget_counts(s);
    s.fault = Fault{true, 0, Mode::power_cut, 0, true};
}

bool fault_fired() {
    std::lock_guard lock(state().mutex);
    return state().fault.fired;
}

uint64_t fault_steps() {
    std::lock_guard lock(state().mutex);
    return state().fault.counted;
}

}  // namespace meter::host
