// File helpers that the trend storage and its migration share.

#include "nerisko/storage_io.h"
#include "nerisko/storage.h"

#include "meter/sysio.h"

#include <fcntl.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Returns the text before the last slash, and "/" when there is no slash or the only slash comes
// first. For example, "/data/set_0/123" gives "/data/set_0", while "/x" and "x" both give "/".
std::string storage_folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Makes sure the flag file exists and writes nothing to it. O_CREAT without O_TRUNC keeps any
// earlier contents. The call succeeds only when both the open and the close succeed.
bool storage_create_flag(const std::string &flag) {
    const int fd = sys_open_own_regular(flag.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
        return false;
    }
    return sys_close(fd) == 0;
}

// Accepts 1 to 20 decimal digits. For example, "0042" passes, but "", "12a" and any 21-digit name
// are refused.
bool storage_is_trend_name(const std::string &name) {
    if (name.empty() || name.size() > 20) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the name itself holds: a link is not followed, so that another's file
// behind a link at a trend name is never taken for the meter's records.
off_t storage_file_size(const std::string &path) {
    // Returns -1 when lstat fails for any reason, so a missing name and an unreadable one look the
    // same to callers that test for < 0.
    struct stat st {};
    if (sys_lstat(path.c_str(), &st) != 0) {
        return -1;
    }
    return st.st_size;
}

bool storage_is_regular(const std::string &path) {
    struct stat st {};
    // A link to a regular file is false here too, because lstat describes the link itself.
    return sys_lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool storage_remove_name(const std::string &path) {
    // errno is read straight after the failed unlink, before any other call can change it. A name
    // that is already gone counts as removed.
    if (sys_unlink(path.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    // A directory (unlink refuses it): not the meter's, said as it goes.
    return sys_remove_irregular(path.c_str()) == 0 && storage_file_size(path) < 0;
}

bool storage_clear_names(const std::string &path) {
    // A name counts as cleared when it is absent, or when it is a regular file (left in place), or
    // when the non-regular thing there was removed.
    const auto clear = [](const std::string &name) {
        struct stat st {};
        return sys_lstat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode) || sys_remove_irregular(name.c_str()) == 0;
    };
    // A companion that stays is judged as absent where it is read.
    for (const char *suffix : STORAGE_COMPANIONS) {
        // Companion results are ignored; only the main name's result is returned.
        clear(path + suffix);
    }
    return clear(path);
}

// A negative limit copies the whole source. Otherwise exactly limit bytes are copied, and a
// shorter source fails. The copy goes to a temporary file, which is fsynced, closed and renamed
// over `to`, so `to` never holds a partial copy.
bool storage_copy_durably(const std::string &from, const std::string &to, off_t limit, const std::string &tmp_name) {
    const int in = sys_open_regular(from.c_str(), O_RDONLY);
    if (in < 0) {
        return false;
    }
    const std::string tmp = tmp_name.empty() ? to + ".tmp" : tmp_name;
    const int out = sys_open_own_regular(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        sys_close(in);
        return false;
    }
    std::vector<char> buf(64 * 1024);
    bool ok = true;
    off_t copied = 0;
    while (limit < 0 || copied < limit) {
        size_t want = buf.size();
        // The last chunk is cut to what the limit still allows. With limit 100000, the reads are
        // 65536 and then 34464, after which copied equals the limit and the loop stops.
        if (limit >= 0 && static_cast<off_t>(want) > limit - copied) {
            want = static_cast<size_t>(limit - copied);
        }
        const ssize_t n = sys_read_all(in, buf.data(), want);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            ok = limit < 0;  // the source ends before the length asked for
            break;
        }
        if (sys_write_all(out, buf.data(), static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
        copied += n;
    }
    sys_close(in);
    ok = ok && sys_fsync(out) == 0;
    // The close comes first in this expression so it always runs, even after a failed fsync, and
    // the descriptor is never leaked.
    ok = sys_close(out) == 0 && ok;
    ok = ok && sys_rename(tmp.c_str(), to.c_str()) == 0;
    if (!ok) {
        // On any failure the temporary file is removed and `to` is left as it was.
        sys_unlink(tmp.c_str());
        return false;
    }
    // The rename becomes durable only when the folder is synced. A failure here returns false even
    // though `to` already holds the copy.
    return sys_fsync_dir(storage_folder_of(to).c_str()) == 0;
}

void storage_make_record(storage_record_t *r, uint32_t time, const data_set_t *d, const data_i_set *load) {
    // Zeroing the record first makes padding bytes zero, so two records built from the same input
    // are equal byte for byte.
    std::memset(r, 0, sizeof *r);
    r->time = time;
    r->set = d->set;
    r->ts_begin = d->ts_begin;
    r->ts_end = d->ts_end;
    // Only the low 8 bits of the flags are kept.
    r->flags = static_cast<uint8_t>(d->flags & 0xFF);
    r->samples = d->samples;
    r->frequency = d->frequency;
    r->set_u = d->set_u;
    r->load = *load;
}

