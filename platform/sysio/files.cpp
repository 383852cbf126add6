// File calls composed of the primitive sys_* calls, so that on the host each
// of their steps is counted, and can be made to fail, like any other.

#include "meter/sysio.h"
#include "sysio_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Calls transfer(done) until count bytes have passed, going on after short
// transfers and EINTR; a transfer of nothing ends the loop early. Returns the
// bytes passed, or -1 when a transfer fails.
template <typename Transfer>
ssize_t transfer_all(size_t count, Transfer transfer) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = transfer(done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t sys_read_all(int fd, void *buf, size_t count) {
    auto *p = static_cast<uint8_t *>(buf);
    return transfer_all(count, [&](size_t done) { return sys_read(fd, p + done, count - done); });
}

ssize_t sys_write_all(int fd, const void *buf, size_t count) {
    const auto *p = static_cast<const uint8_t *>(buf);
    const ssize_t n = transfer_all(count, [&](size_t done) { return sys_write(fd, p + done, count - done); });
    if (n >= 0 && static_cast<size_t>(n) < count) {
        errno = EIO;  // the file took nothing
        return -1;
    }
    return n;
}

namespace {

// Moves the directory `from` to `to` unless something holds `to` (-1,
// EEXIST). Where the system refuses a rename that cannot replace, the name
// is claimed by an empty directory of our own, made atomically, that only
// the tree then replaces: another writer's thing there makes the claim fail,
// and one put into the claim makes the rename fail; either way nothing of
// theirs is replaced.
int move_without_replacing(const char *from, const char *to) {
    if (sys_rename_noreplace(from, to) == 0) {
        return 0;
    }
    const int refusal = errno;
    if (refusal != EINVAL && refusal != ENOSYS) {
        return -1;
    }
    if (sysio_noreplace_refusal_first()) {
        sys_log(LOG_WARNING,
                "The file system of %s refuses a rename that cannot replace (%s): names to move aside to are "
                "claimed with a directory first",
                sysio_folder_of(from).c_str(), std::strerror(refusal));
    }
    if (sys_mkdir(to, 0700) != 0) {
        return -1;
    }
    if (sys_rename(from, to) == 0) {
        return 0;
    }
    const int err = errno;
    sys_rmdir(to);  // the claim, while it is empty; a power cut takes it too
    // Something put into the claim, or in its place, took the name.
    errno = err == ENOTEMPTY || err == EEXIST || err == ENOTDIR ? EEXIST : err;
    return -1;
}

// Moves the tree at board_path to the first free "<name>.moved.<n>" beside
// it, a name no reader of the meter takes as its own file: the name it went
// to, or empty (errno) when the first hundred are taken or the move fails.
std::string move_tree_aside(const char *board_path) {
    for (int n = 0; n < 100; ++n) {
        std::string aside = std::string(board_path) + ".moved." + std::to_string(n);
        struct stat st {};
        if (sys_lstat(aside.c_str(), &st) == 0 || errno != ENOENT) {
            continue;
        }
        if (move_without_replacing(board_path, aside.c_str()) == 0) {
            return aside;
        }
        if (errno != EEXIST) {
            return {};
        }
    }
    return {};
}

// sys_remove_irregular, and with move_aside sys_free_own_name.
int free_name(const char *board_path, bool move_aside) {
    struct stat st {};
    if (sys_lstat(board_path, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (S_ISREG(st.st_mode)) {
        return 0;
    }
    const mode_t type = st.st_mode & S_IFMT;
    int rc = S_ISDIR(st.st_mode) ? sys_rmdir(board_path) : sys_unlink(board_path);
    int err = errno;
    if (rc != 0 && move_aside && S_ISDIR(st.st_mode) && (err == ENOTEMPTY || err == EEXIST)) {
        // What someone else keeps there stays whole, under a name of its own.
        const std::string aside = move_tree_aside(board_path);
        if (!aside.empty()) {
            sys_fsync_dir(sysio_folder_of(board_path).c_str());
            sysio_spell_ends(board_path);
            sys_log(LOG_NOTICE, "%s was a directory with entries, not a regular file: moved to %s, to be made again",
                    board_path, aside.c_str());
            return 0;
        }
        // The move's own failure says less than why the name stays taken.
    }
    if (rc != 0 && err != ENOENT) {
        if (sysio_removal_failure_first(board_path, type)) {
            sys_log(LOG_ERR, "%s is %s, not a regular file, and cannot be removed: %s", board_path,
                    sys_file_kind(type), std::strerror(err));
        }
        errno = err;
        return -1;
    }
    sysio_spell_ends(board_path);
    sys_log(LOG_NOTICE, "%s was %s, not a regular file: removed, to be made again", board_path,
            sys_file_kind(type));
    return 0;
}

int open_own(const char *board_path, int flags, mode_t mode, bool move_aside) {
    const int fd = sys_open_regular(board_path, flags, mode);
    if (fd >= 0 || errno != SYS_ENOTREG || free_name(board_path, move_aside) != 0) {
        return fd;
    }
    return sys_open_regular(board_path, flags, mode);
}

int rename_own(const char *from, const char *to, bool move_aside) {
    if (sys_rename(from, to) == 0) {
        return 0;
    }
    const int err = errno;
    struct stat st {};
    if ((err == EISDIR || err == ENOTEMPTY || err == EEXIST) && sys_lstat(to, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (free_name(to, move_aside) == 0) {
            return sys_rename(from, to);
        }
        errno = SYS_ENOTREG;  // a directory that stays, said once
        return -1;
    }
    errno = err;
    return -1;
}

}  // namespace

int sys_remove_irregular(const char *board_path) {
    return free_name(board_path, false);
}

int sys_free_own_name(const char *board_path) {
    return free_name(board_path, true);
}

int sys_open_own_regular(const char *board_path, int flags, mode_t mode) {
    return open_own(board_path, flags, mode, false);
}

int sys_open_owned(const char *board_path, int flags, mode_t mode) {
    return open_own(board_path, flags, mode, true);
}

int sys_rename_regular(const char *from, const char *to) {
    return rename_own(from, to, false);
}

int sys_rename_owned(const char *from, const char *to) {
    return rename_own(from, to, true);
}

namespace {

int replace_file(const char *board_path, const void *data, size_t size, mode_t mode, bool sync_folder) {
    const std::string tmp = std::string(board_path) + ".tmp";
    const int fd = sys_open_owned(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) {
        return -1;
    }
    bool written = sys_write_all(fd, data, size) == static_cast<ssize_t>(size) && sys_fsync(fd) == 0;
    int err = errno;
    // A failed close may mean that the data did not reach the disk.
    if (sys_close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (written) {
        if (sys_rename_owned(tmp.c_str(), board_path) == 0) {
            return sync_folder ? sys_fsync_dir(sysio_folder_of(board_path).c_str()) : 0;
        }
        err = errno;
    }
    sys_unlink(tmp.c_str());  // the target keeps its old content
    errno = err;
    return -1;
}

}  // namespace

int sys_replace_file(const char *board_path, const void *data, size_t size, mode_t mode) {
    return replace_file(board_path, data, size, mode, true);
}

int sys_replace_file_lazily(const char *board_path, const void *data, size_t size, mode_t mode) {
    return replace_file(board_path, data, size, mode, false);
}
