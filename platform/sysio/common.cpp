// The parts of the sys_* calls that are the same on the board and on the
// host, built into each implementation.

#include "meter/sysio.h"
#include "sysio_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

// The kernel chooses the address because the hint is nullptr; a failure returns MAP_FAILED, as
// mmap(2) does.
void *sys_mmap(size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(nullptr, length, prot, flags, fd, offset);
}

int sys_munmap(void *address, size_t length) { return ::munmap(address, length); }

// pthread_setschedparam returns its error number rather than setting errno, so rc itself goes to
// strerror. On a refusal, such as EPERM without the privilege, a warning is logged and false is
// returned.
bool sysio_request_fifo(pthread_t thread, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    const int rc = pthread_setschedparam(thread, SCHED_FIFO, &param);
    if (rc != 0) {
        sys_log(LOG_WARNING, "Real-time scheduling not permitted (%s), thread keeps normal scheduling",
                std::strerror(rc));
        return false;
    }
    return true;
}

// "/a/b" gives "/a", "/a" gives "/" (the slash is at 0), "name" gives ".", and "a/" gives "a".
std::string sysio_folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// readdir returns nullptr both at the end and on an error, so errno is cleared first and only a
// nonzero errno afterwards means failure. That errno is kept across closedir. names is cleared
// only after the folder has opened.
int sysio_list_dir(const std::string &path, std::vector<std::string> *names) {
    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    names->clear();
    errno = 0;
    while (const dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names->emplace_back(e->d_name);
        }
    }
    const int err = errno;
    ::closedir(dir);
    errno = err;
    return err == 0 ? 0 : -1;
}

// The folder is opened only to get a descriptor for fsync. fsync's errno is kept across close so
// the caller sees why the sync failed.
int sysio_fsync_dir(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    errno = err;
    return rc;
}

// f_bavail counts the blocks free to an unprivileged writer, in units of f_frsize. Both are
// widened to 64 bits before multiplying: 1,000,000 blocks of 4096 bytes give 4,096,000,000.
int sysio_free_space(const std::string &path, uint64_t *bytes) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        return -1;
    }
    *bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    return 0;
}

int sysio_free_files(const std::string &path, uint64_t *files) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        return -1;
    }
    *files = static_cast<uint64_t>(st.f_favail);
    return 0;
}

namespace {

// After EINTR, poll starts again with the whole timeout, so the total wait can exceed timeout_ms.
// A 0 from poll is the timeout. POLLNVAL (fd not open) becomes -1 with EBADF. POLLHUP or POLLERR
// count as ready, so the caller's read or write reports them.
int wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) {
        return rc;
    }
    if ((p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

}  // namespace

int sysio_wait_readable(int fd, int timeout_ms) { return wait_for(fd, POLLIN, timeout_ms); }
int sysio_wait_writable(int fd, int timeout_ms) { return wait_for(fd, POLLOUT, timeout_ms); }

void sys_log(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    sys_vlog(priority, format, args);
    va_end(args);
}

// The text goes to standard error as well as the log. abort then ends the process without running
// destructors or atexit handlers.
void sys_invariant_failed(const char *text) {
    sys_log(LOG_CRIT, "%s", text);
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

// A null report silences say. A load failing with EEXIST counts as loaded. A missing or unraised
// interrupt thread only warns (level 4). The result is false only when the module cannot be
// loaded.
bool sysio_mstp_prepare(const SysioMstpOps &ops, SysReport report) {
    const auto say = [report](int level, const std::string &text) {
        if (report != nullptr) {
            report(level, text);
        }
    };
    if (!ops.module_loaded()) {
        if (ops.load_module() != 0 && errno != EEXIST) {
            say(1, std::string("MS/TP: cannot load ") + sys_mstp_module_file + ": " + std::strerror(errno));
            return false;
        }
    }
    const int pid = ops.irq_thread();
    if (pid < 0) {
        // Without it the token passing runs at normal priority: it works,
        // but may miss its timing under load.
        say(4, "MS/TP: no UART interrupt thread found to raise: " + std::string(std::strerror(errno)));
        return true;
    }
    say(6, "MS/TP: Setting " + std::to_string(pid) + " to a high priority.");
    if (ops.raise_irq_thread(pid, 98) != 0) {
        say(4, "MS/TP: cannot raise " + std::to_string(pid) + " to priority 98: " + std::strerror(errno));
    }
    return true;
}

// O_NOFOLLOW stops a link from leading elsewhere. O_NONBLOCK stops a FIFO or device from blocking
// the open. O_NOCTTY stops a terminal from becoming the controlling one. *type stays 0 unless the
// name is found irregular.
int sysio_open_regular(const std::string &path, int flags, mode_t mode, mode_t *type) {
    *type = 0;
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    struct stat st {};
    if (fd < 0) {
        // What open says of a link (O_NOFOLLOW), a directory opened to write,
        // a FIFO without a reader or a socket, a device without its driver,
        // or any of them where O_EXCL wants a new name: the name tells.
        const int err = errno;
        // Any of these errors may come from a non-regular name. Only when lstat finds the name and
        // it is not regular does the result become SYS_ENOTREG with its type. Otherwise, for
        // example EEXIST on a regular file, open's own errno is restored.
        const bool maybe = err == ELOOP || err == EISDIR || err == ENXIO || err == ENODEV || err == EEXIST ||
                           err == EWOULDBLOCK || err == ETXTBSY;
        if (maybe && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            *type = st.st_mode & S_IFMT;
            errno = SYS_ENOTREG;
            return -1;
        }
        errno = err;
        return -1;
    }
    // A FIFO, device or directory opened read-only gets past open. fstat on the descriptor
    // decides, and such a descriptor is closed again.
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        *type = st.st_mode & S_IFMT;
        errno = SYS_ENOTREG;
        return -1;
    }
    // O_NONBLOCK was added only for the open. It is cleared unless the caller asked for it; if
    // clearing fails, the descriptor is closed.
    if ((flags & O_NONBLOCK) == 0) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
    }
    return fd;
}

// Only the S_IFMT bits are compared, so permission bits do not matter.
const char *sys_file_kind(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFDIR:
        return "a directory";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    default:
        return "of an unknown kind";
    }
}

namespace {

// A name found holding something else than a regular file, until it holds
// one again or is gone: what was said of it.
struct Spell {
    // The S_IFMT type last found at the name. A different type starts a new spell.
    mode_t type = 0;
    // Set by sysio_removal_failure_first, so that a failed removal is logged once per spell.
    bool removal_failure_said = false;
};

// All fields are guarded by mutex. names is keyed by board path.
struct Spells {
    std::mutex mutex;
    std::map<std::string, Spell> names;
    bool noreplace_refusal_said = false;
};

// A function-local static, built on first use; its initialisation is thread-safe in C++11.
Spells &spells() {
    static Spells s;
    return s;
}

// The names are the programs' own few files; a table grown past this holds
// names that are gone, and starts again (at worst a spell is said again).
constexpr size_t kMostSpells = 256;

}  // namespace

// errno is saved first and restored at the end, because the log may change it. A success or ENOENT
// ends the spell. SYS_ENOTREG logs only for a new spell or a changed type: a FIFO refused twice is
// logged once, then a link there is logged again. Other errors leave the table alone. Logging
// happens outside the lock.
int sysio_regular_outcome(const char *board_path, int fd, mode_t type, mode_t *found) {
    const int err = errno;
    if (found != nullptr) {
        *found = type;
    }
    bool say = false;
    {
        Spells &s = spells();
        std::lock_guard lock(s.mutex);
        if (fd >= 0 || err == ENOENT) {
            s.names.erase(board_path);
        } else if (err == SYS_ENOTREG) {
            // A name already in the full table keeps its spell, so its refusal is not said again.
            if (s.names.size() >= kMostSpells && s.names.count(board_path) == 0) {
                s.names.clear();
            }
            auto [it, fresh] = s.names.try_emplace(board_path);
            say = fresh || it->second.type != type;
            it->second.type = type;
        }
    }
    if (say) {
        sys_log(LOG_WARNING, "%s is %s, not a regular file: not opened", board_path, sys_file_kind(type));
    }
    errno = err;
    return fd;
}

// Whether a failure to remove the name is to be said: once a spell.
bool sysio_removal_failure_first(const char *board_path, mode_t type) {
    Spells &s = spells();
    std::lock_guard lock(s.mutex);
    if (s.names.size() >= kMostSpells && s.names.count(board_path) == 0) {
        s.names.clear();
    }
    // operator[] creates the entry for a new name. A stored type that differs from type resets the
    // spell, so a failure about a new kind of thing is said afresh.
    Spell &spell = s.names[board_path];
    if (spell.type != type) {
        spell = Spell{type, false};
    }
    const bool first = !spell.removal_failure_said;
    spell.removal_failure_said = true;
    return first;
}

// A removed name starts afresh.
void sysio_spell_ends(const char *board_path) {
    Spells &s = spells();
    std::lock_guard lock(s.mutex);
    s.names.erase(board_path);
}

// Only the first caller gets true, until sysio_spells_forget.
bool sysio_noreplace_refusal_first() {
    Spells &s = spells();
    std::lock_guard lock(s.mutex);
    const bool first = !s.noreplace_refusal_said;
    s.noreplace_refusal_said = true;
    return first;
}

// After this, every refusal, failure and noreplace refusal is logged once again.
void sysio_spells_forget() {
    Spells &s = spells();
    std::lock_guard lock(s.mutex);
    s.names.clear();
    s.noreplace_refusal_said = false;
}
