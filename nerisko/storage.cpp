// Trend files.
//
// How an append commits (file P of one load; layout in nerisko/storage.h):
//   the record (after the header when P is new) is written at P's end and P
//   is fsynced; nothing else of P is read or written. A new P also gets its
//   P_flag, and its folder is fsynced once, when its first append is durable.
//   An append never rewrites a byte that an earlier append made durable, so a
//   crash or power cut can only leave the interrupted record torn, zero-filled
//   (blocks the file system allocated but never wrote) or missing.
// How start-up tells a good file: P is good up to its last good record; its
// header must be whole, and a record is good when its time stamps (`time`
// and `ts_end`) are not zero and it comes after the record before it (a
// later time, or the same time and a later end). What follows the last good
// record is cut off (the good part copied to P.tmp, fsynced, renamed over P,
// folder fsynced); a P without a whole header holds no record and is removed
// with its companions (see remove_trend_file). storage_init (the newest file of each load folder), the
// first append of a run to P and the start of a new file (the files of its
// folder without a P_flag) check files this way.
// Files of the earlier commit rule (P copied to P_bu before each append,
// P_flag removed during it) are read and continued: a P without P_flag whose
// P_bu holds more good records than P is taken from P_bu, then P_bu goes.
//
// A file continued in a run whose mapping differs from its header is not
// continued: the records go to a new file named by the time of the append.
//
// What start-up must look at survives the run: an append that fails removes
// its file's P_flag (a removal needs no free space), and so does a check that
// finds a torn end it cannot cut yet; storage_init checks every file without
// its P_flag besides the newest of each folder, so a torn end left behind a
// day, zone or mapping change is cut after any restart, once /data lets it.
//
// Room: an append that finds /data short of its bytes or inodes and of what
// the billing saves need removes the oldest trend files of other days, then,
// when only the files the loads write are left, the oldest of those (their
// loads start them again at the same names: the newest records are kept),
// unless such a removal gave its room to another writer since /data last had
// room; it is refused when the bytes are not enough (a new file without an
// inode fails as it is made); the reserve kept for the billing saves may take
// the files the loads write too, last (nerisko/space.h).
//
// Removal (age, count, room, a file without a header): the companions first,
// the flag first of them, durably, then the file, so that a flag never
// outlives its file; a file left without its flag is judged again by the
// run (left_torn). A companion whose file is gone goes at the clean-up, and
// before a file is made at its name: a flag never vouches for a file made
// after it. The age of a file is that of the newer of its name and its last
// record.
//
// Names: only a regular file at a trend file's name or a companion's counts
// (a flag that is a directory vouches for nothing); anything else there is
// removed when the file is judged (sys_remove_irregular says it), so the file
// is made again at its own name, and a file whose name changed hands since its
// last append is judged again, never continued without its header. The
// clean-up (at start and at each day change of a load) does the same for
// every trend name of the folder, of any day, its file there or not.
// A directory with entries is another's: never emptied, never counted as
// room. One at a name of the file a load is to write sends the load's records
// to the next free name of the scheme (said once), until its next file starts
// at its own name (said too).

#include "nerisko/storage.h"
#include "nerisko/fault_log.h"
#include "nerisko/space.h"
#include "nerisko/storage_io.h"
#include "nerisko/tzfile.h"
#include "nerisko/writer.h"

#include "meter/sysio.h"

#include <fcntl.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

std::mutex storage_mutex;

char paths[STORAGE_SETS][STORAGE_LOADS][STORAGE_PATH_SIZE];
time_t next_day[STORAGE_SETS][STORAGE_LOADS];
// The local midnight that began the day of each load's current file: a clock
// set back before it starts the file of the day it was set to.
time_t day_begin[STORAGE_SETS][STORAGE_LOADS];
// Files that took records in this process although their names are older
// than the clean-up keeps (a clock lost and set later), each with the
// monotonic time of its last record: the clean-up leaves them until they
// are as old by that clock.
std::map<std::string, time_t> kept_files;
time_t last_write_tzfile[STORAGE_SETS][STORAGE_LOADS];
mapping storage_mapping;
// Files that an append which did not complete may have left torn, that no
// append continues (a new file was started after them) and whose check
// failed or has not run: each save of their set checks them again until
// they are whole (or gone), a failure counting as the save's.
std::set<std::string> left_torn[STORAGE_SETS];

bool make_folder(const std::string &path) {
    if (sys_mkdir(path.c_str(), 0755) == 0) {
        // The new name must survive a power cut, or the files in it go too.
        sys_fsync_dir(storage_folder_of(path).c_str());
        return true;
    }
    if (errno == EEXIST) {
        return true;
    }
    sys_log(LOG_ERR, "Failed to create folder %s", path.c_str());
    return false;
}

// The trend file's name that name is of: its own or a companion's ("" for
// any other name).
std::string trend_name_of(const std::string &name) {
    if (storage_is_trend_name(name)) {
        return name;
    }
    for (const char *suffix : STORAGE_COMPANIONS) {
        const size_t n = std::strlen(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0 &&
            storage_is_trend_name(name.substr(0, name.size() - n))) {
            return name.substr(0, name.size() - n);
        }
    }
    return {};
}

// A trend file's name or one of its companions'.
bool is_trend_or_companion(const std::string &name) { return !trend_name_of(name).empty(); }

// Every trend file's or companion's name of a load folder (names: its
// listing) that holds something else than a regular file is removed, said
// once, whatever day it is of and whether its file is there, and the removal
// made durable: a power cut cannot put a link back for a later open. A
// directory with entries stays (sys_remove_irregular says it once).
void clear_folder(const std::string &folder, const std::vector<std::string> &names) {
    bool removed = false;
    for (const std::string &name : names) {
        const std::string path = folder + "/" + name;
        if (is_trend_or_companion(name) && !storage_is_regular(path) && storage_file_size(path) >= 0) {
            removed = sys_remove_irregular(path.c_str()) == 0 || removed;
        }
    }
    if (removed) {
        sys_fsync_dir(folder.c_str());
    }
}

// Removes whatever is at path; true when it is gone.
bool remove_if_there(const std::string &path) { return storage_remove_name(path); }

// Whether the file's flag vouches for it: only a regular file at its name does.
bool flagged(const std::string &path, const std::set<std::string> &present, const std::string &name) {
    return present.count(name + "_flag") != 0 && storage_is_regular(path + "_flag");
}

bool sync_file(const std::string &path) {
    const int fd = sys_open_regular(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const bool synced = sys_fsync(fd) == 0;
    return sys_close(fd) == 0 && synced;
}

// The file's end may be torn and no check has cut it: without its flag it is
// checked after any restart. Told nowhere: the failure that caused it is.
void mark_maybe_torn(const std::string &path) {
    if (sys_unlink((path + "_flag").c_str()) == 0) {
        sys_fsync_dir(storage_folder_of(path).c_str());
    }
}

// The files of a load folder that start a new file: every other trend file
// whose last append did not complete is repaired. Each file is judged by its
// own companions only.
void sweep_folder(const std::string &folder, const std::string &except) {
    std::vector<std::string> names;
    if (sys_list_dir(folder.c_str(), &names) != 0) {
        return;
    }
    const std::set<std::string> present(names.begin(), names.end());
    for (const std::string &name : names) {
        if (!storage_is_trend_name(name) || folder + "/" + name == except) {
            continue;
        }
        const bool flag = flagged(folder + "/" + name, present, name);
        const bool loose = present.count(name + "_bu") != 0 || present.count(name + "_bu.tmp") != 0 ||
                           present.count(name + ".tmp") != 0;
        if (!flag || loose) {
            storage_repair(folder + "/" + name);
        }
    }
}

// The file each load's appends go to, as far as this run has checked it.
struct Current {
    std::string path;  // "" until checked
    off_t length = 0;  // header and records
};
Current current[STORAGE_SETS][STORAGE_LOADS];

// Whether the checked file still holds what this run appended: its name may
// have changed hands since (removed, something else put there).
bool still_there(const Current &c) {
    struct stat st {};
    return sys_lstat(c.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= c.length;
}

// Whether a directory holds a trend name: once an empty one was removed,
// one with entries, another's tree, never emptied here.
bool is_directory(const std::string &path) {
    struct stat st {};
    return sys_lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a directory holds a name the file cannot do without: its own,
// its flag's or its backup's (a temporary name has a stand-in: cut_name).
bool held_by_directory(const std::string &path) {
    return is_directory(path) || is_directory(path + "_flag") || is_directory(path + "_bu");
}

// The set a trend file's path is of (STORAGE_SETS for a folder of none).
uint32_t set_of(const std::string &path) {
    unsigned s = STORAGE_SETS;
    return std::sscanf(path.c_str(), "/data/set_%u/", &s) == 1 && s < STORAGE_SETS ? s : STORAGE_SETS;
}

// A removed file leaves no state behind: a load writing it starts it anew.
void forget_file(const std::string &path) {
    for (uint32_t s = 0; s < STORAGE_SETS; ++s) {
        left_torn[s].erase(path);
        for (Current &c : current[s]) {
            if (c.path == path) {
                c = Current{};
            }
        }
    }
    kept_files.erase(path);
}

// The file is (or may be) left without its flag by this run: no load
// continues it unjudged, and its set's saves judge it again until it is
// whole or gone, as after a failed append.
void judge_again(const std::string &path) {
    const int saved = errno;
    for (auto &set : current) {
        for (Current &c : set) {
            if (c.path == path) {
                c = Current{};
            }
        }
    }
    const uint32_t s = set_of(path);
    if (s < STORAGE_SETS && storage_is_regular(path)) {
        left_torn[s].insert(path);
    }
    errno = saved;
}

// Removes the companions of a trend file (a directory with entries at one
// of their names is another's and stays, said by its removal) and makes
// their removal durable; false when one of the meter's stays.
bool remove_companions(const std::string &path) {
    bool removed = false;
    for (const char *suffix : STORAGE_COMPANIONS) {
        const std::string name = path + suffix;
        if (storage_file_size(name) < 0) {
            continue;
        }
        if (!storage_remove_name(name) && !is_directory(name)) {
            return false;
        }
        removed = true;
    }
    return !removed || sys_fsync_dir(storage_folder_of(path).c_str()) == 0;
}

// Removes a trend file with its companions in the one order that never
// leaves a flag or a backup without its file, whatever fails and wherever
// the power goes: the companions first (the flag first of them), durably,
// then the file. A failure or a power cut in between leaves the file
// without its flag: judged again by this run and by any start. True when
// the file is gone; the caller makes that durable (one folder sync for a
// whole clean-up).
bool remove_trend_file(const std::string &path) {
    if (!remove_companions(path) || !storage_remove_name(path)) {
        judge_again(path);
        return false;
    }
    return true;
}

// Whether nothing at all holds the file's name or its companions'.
bool all_free(const std::string &path);

// The temporary name a copy over the trend file at path is made at: its own
// .tmp, or while another's tree holds that, the .tmp of a free trend name
// after it, so that a cut or a restore never waits for another to free a
// name. Left by a crash, it is a companion without its file: the clean-up
// removes it, and a file started at its name removes it first.
std::string cut_name(const std::string &path) {
    if (!is_directory(path + ".tmp")) {
        return path + ".tmp";
    }
    const std::string folder = storage_folder_of(path);
    for (long long t = std::strtoll(path.c_str() + folder.size() + 1, nullptr, 10) + 1;; ++t) {
        const std::string q = folder + "/" + std::to_string(t);
        if (all_free(q)) {
            return q + ".tmp";
        }
    }
}

// Whether nothing at all holds the file's name or its companions'.
bool all_free(const std::string &path) {
    return storage_file_size(path) < 0 &&
           std::all_of(std::begin(STORAGE_COMPANIONS), std::end(STORAGE_COMPANIONS),
                       [&](const char *suffix) { return storage_file_size(path + suffix) < 0; });
}

// The name each load's records went to while a directory held the name of
// its file ("" when they go to its own names): the spell's end is said at
// the next file that starts at its own name.
std::string moved_to[STORAGE_SETS][STORAGE_LOADS];

// A name for the load's records beside a file they cannot continue.
std::string fresh_path(uint32_t s, uint32_t l, time_t now) {
    char p[STORAGE_PATH_SIZE];
    for (time_t t = now;; ++t) {
        storage_path(s, l, t, p);
        if (all_free(p)) {
            return p;
        }
    }
}

// Appends one record to the load's current file; false (logged) when it
// could not be written, and the file is checked again before the next.
bool append_record(uint32_t s, uint32_t l, time_t now, const storage_record_t &record) {
    Current &c = current[s][l];
    std::string p = paths[s][l];
    if (c.path == p && !still_there(c)) {
        c.path.clear();  // judged again, and made again at its name when it is gone
    }
    if (c.path != p) {
        TrendState st;
        if (!storage_repair(p, &storage_mapping, &st)) {
            storage_log(LOG_ERR, "failed to open data storage file %s", p.c_str());
            return false;
        }
        if (!moved_to[s][l].empty() && p != moved_to[s][l] && !st.held) {
            sys_log(LOG_NOTICE, "Trend records of /data/set_%u/%u go to a file of their own name again: %s", s, l,
                    p.c_str());
            moved_to[s][l].clear();
        }
        if (st.held) {
            // Its records go on beside it, at a name of the same scheme.
            p = fresh_path(s, l, now);
            sys_log(LOG_WARNING,
                    "Trend file %s or a companion's name is a directory that is not the meter's, left as it is: "
                    "records go to %s",
                    paths[s][l], p.c_str());
            moved_to[s][l] = p;
            std::snprintf(paths[s][l], STORAGE_PATH_SIZE, "%s", p.c_str());
        } else if (st.length > 0 && !st.header_matches) {
            // Its records were taken under another mapping.
            p = fresh_path(s, l, now);
            storage_log(LOG_INFO, "Trend file %s has another mapping, records go to %s", paths[s][l],
                        p.c_str());
            std::snprintf(paths[s][l], STORAGE_PATH_SIZE, "%s", p.c_str());
            st.length = 0;
        }
        c.path = p;
        c.length = st.length;
    }
    const bool fresh = c.length == 0;
    const std::string folder = storage_folder_of(p);
    if (fresh) {
        sweep_folder(folder, p);
    }
    c.path.clear();  // until the append is durable
    // A new file that took no durable record holds nothing; any other may
    // have a torn end now.
    const auto left_behind = [&] {
        if (fresh) {
            sys_unlink(p.c_str());
        } else {
            mark_maybe_torn(p);
        }
    };
    // Only a new file is made here: one that went since it was judged is
    // judged again at the next append, never continued without its header.
    const int fd = fresh ? sys_open_own_regular(p.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644)
                         : sys_open_regular(p.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) {
        storage_log(LOG_ERR, "failed to open data storage file %s", p.c_str());
        return false;
    }
    if (fresh &&
        sys_write_all(fd, &storage_mapping, STORAGE_HEADER_SIZE) != static_cast<ssize_t>(STORAGE_HEADER_SIZE)) {
        storage_log(LOG_ERR, "failed to write header");
        storage_log(LOG_ERR, "failed to write header to data storage file %s", p.c_str());
        sys_close(fd);
        left_behind();
        return false;
    }
    if (sys_write_all(fd, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
        storage_log(LOG_ERR, "failed to write data");
        storage_log(LOG_ERR, "failed to write data to data storage file %s", p.c_str());
        sys_close(fd);
        left_behind();
        return false;
    }
    if (sys_fsync(fd) != 0) {
        storage_log(LOG_ERR, "failed to sync data storage file %s", p.c_str());
        sys_close(fd);
        left_behind();
        return false;
    }
    if (sys_close(fd) != 0) {
        storage_log(LOG_ERR, "failed to close data storage file %s", p.c_str());
        mark_maybe_torn(p);  // its record was synced
        return false;
    }
    if (fresh) {
        if (!storage_create_flag(p + "_flag")) {
            storage_log(LOG_ERR, "Failed to create the enery flag file - %s", (p + "_flag").c_str());
            return false;
        }
        if (sys_fsync_dir(folder.c_str()) != 0) {
            storage_log(LOG_ERR, "failed to sync data storage folder %s", folder.c_str());
            return false;
        }
    }
    c.path = p;
    c.length = (fresh ? static_cast<off_t>(STORAGE_HEADER_SIZE) : c.length) + static_cast<off_t>(sizeof record);
    return true;
}

// Calls visit(set, folder, names) for every load folder that can be listed.
template <typename Visit>
void each_load_folder(Visit visit) {
    for (uint32_t s = 0; s < STORAGE_SETS; ++s) {
        for (uint32_t l = 0; l < STORAGE_LOADS; ++l) {
            const std::string folder = "/data/set_" + std::to_string(s) + "/" + std::to_string(l);
            std::vector<std::string> names;
            if (sys_list_dir(folder.c_str(), &names) == 0) {
                visit(s, folder, names);
            }
        }
    }
}

void recover_folders() {
    each_load_folder([](uint32_t s, const std::string &folder, const std::vector<std::string> &names) {
        unsigned long long newest = 0;
        std::string newest_name;
        for (const std::string &name : names) {
            const unsigned long long t = std::strtoull(name.c_str(), nullptr, 10);
            if (storage_is_trend_name(name) && (newest_name.empty() || t > newest)) {
                newest = t;
                newest_name = name;
            }
        }
        // A listing is cheap; only these files are read.
        const std::set<std::string> present(names.begin(), names.end());
        for (const std::string &name : names) {
            const std::string p = folder + "/" + name;
            if (!storage_is_trend_name(name) ||
                (name != newest_name && flagged(p, present, name) && storage_is_regular(p))) {
                continue;
            }
            if (!storage_repair(p)) {  // said there
                left_torn[s].insert(p);
            }
        }
    });
}

bool tz_mtime(time_t *out) {
    struct stat st {};
    if (sys_stat(TZFILE_METER_ZONE, &st) != 0) {
        return false;
    }
    *out = st.st_mtime;
    return true;
}

// The local midnight that began t's day (t when it cannot be computed).
time_t day_start(const MeterZone &zone, time_t t) {
    struct tm local {};
    if (!zone.to_local(t, &local)) {
        return t;
    }
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    const time_t start = zone.from_local(local);
    return start == static_cast<time_t>(-1) || start > t ? t : start;
}

// Whether the clean-up must leave the file at path: a load's current file,
// or one that took records in this process (see kept_files).
bool kept_by_this_run(const std::string &path) {
    for (const auto &set : paths) {
        for (const char *p : set) {
            if (path == p) {
                return true;
            }
        }
    }
    const auto it = kept_files.find(path);
    if (it == kept_files.end()) {
        return false;
    }
    if (sys_monotonic() - it->second <= STORAGE_MAX_AGE) {
        return true;
    }
    kept_files.erase(it);
    return false;
}

void cut_to_newest(const std::string &folder) {
    std::vector<std::string> names;
    if (sys_list_dir(folder.c_str(), &names) != 0) {
        return;
    }
    std::vector<unsigned long long> times;
    for (const std::string &name : names) {
        if (storage_is_trend_name(name)) {
            times.push_back(std::strtoull(name.c_str(), nullptr, 10));
        }
    }
    if (times.size() <= STORAGE_MAX_FILES) {
        return;
    }
    sys_log(LOG_INFO, "Too many files in data folder %s. Cleanup", folder.c_str());
    std::sort(times.begin(), times.end());
    for (size_t k = 0; k < times.size() - STORAGE_MAX_FILES; ++k) {
        const std::string path = folder + "/" + std::to_string(times[k]);
        if (is_directory(path)) {
            continue;  // another's tree, said where its removal failed
        }
        sys_log(LOG_INFO, "Cleanup old data file %s", path.c_str());
        if (!remove_trend_file(path)) {
            sys_log(LOG_ERR, "Error removing data file %s (error %d)", path.c_str(), errno);
        }
    }
    sys_fsync_dir(folder.c_str());  // see storage_remove_old
}

}  // namespace

namespace {

bool record_follows(const storage_record_t &r, const storage_record_t *before) {
    if (r.time == 0 || r.ts_end == 0) {
        return false;
    }
    return before == nullptr || r.time > before->time || (r.time == before->time && r.ts_end > before->ts_end);
}

bool read_record(int fd, off_t at, storage_record_t *r) {
    return sys_lseek(fd, at, SEEK_SET) == at && sys_read_all(fd, r, sizeof *r) == static_cast<ssize_t>(sizeof *r);
}

// The good part of a trend file (see the note at the top). A torn or
// zero-filled tail is at most a few records long, so the file is read from
// its end back to the last record that follows the one before it.
struct TrendScan {
    off_t size = -1;  // -1: no file
    off_t good = 0;   // header and good records; 0 without a whole header
    bool header_matches = false;
};

bool scan_trend(const std::string &path, const mapping *want, TrendScan *out) {
    *out = TrendScan{};
    out->size = storage_file_size(path);
    if (out->size < static_cast<off_t>(STORAGE_HEADER_SIZE)) {
        return true;
    }
    const int fd = sys_open_regular(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    static mapping header;
    bool ok = sys_read_all(fd, &header, sizeof header) == static_cast<ssize_t>(sizeof header);
    out->header_matches = ok && want != nullptr && std::memcmp(&header, want, sizeof header) == 0;
    const auto first = static_cast<off_t>(STORAGE_HEADER_SIZE);
    const auto size = static_cast<off_t>(sizeof(storage_record_t));
    off_t k = (out->size - first) / size;
    out->good = first;
    storage_record_t r{};
    storage_record_t before{};
    while (ok && k > 0) {
        const off_t at = first + (k - 1) * size;
        ok = read_record(fd, at, &r);
        if (ok && record_follows(r, nullptr)) {
            if (k == 1) {
                out->good = at + size;
                break;
            }
            ok = read_record(fd, at - size, &before);
            if (ok && record_follows(r, &before)) {
                out->good = at + size;
                break;
            }
        }
        --k;
    }
    sys_close(fd);
    return ok;
}

}  // namespace

bool storage_repair(const std::string &p) { return storage_repair(p, nullptr, nullptr); }

bool storage_repair(const std::string &p, const mapping *want, TrendState *out) {
    const std::string flag = p + "_flag";
    const std::string backup = p + "_bu";
    TrendScan scan;
    // Only the meter's own regular files stand at its names.
    const bool cleared = storage_clear_names(p);
    if (held_by_directory(p)) {
        // Another's tree at one of the file's names, said where its removal
        // failed: the file cannot be made, vouched for or cut there.
        if (out != nullptr) {
            *out = TrendState{};
            out->held = true;
        }
        return true;
    }
    if (!cleared || !scan_trend(p, want, &scan)) {
        storage_log(LOG_ERR, "Failed to repair %s", p.c_str());
        return false;
    }
    const bool have_flag = storage_is_regular(flag);
    const off_t bu_size = storage_is_regular(backup) ? storage_file_size(backup) : -1;
    bool changed = false;
    TrendScan bu;
    if (!have_flag && scan.size >= 0 && bu_size >= 0 && scan_trend(backup, want, &bu) && bu.good > scan.good) {
        // An append of the earlier rule did not complete and the file lost
        // more than it.
        storage_log(LOG_INFO, "Found a backup file - %s", backup.c_str());
        if (!storage_copy_durably(backup, p, bu.good, cut_name(p))) {
            storage_log(LOG_ERR, "Failed to restore %s from its backup", p.c_str());
            return false;
        }
        storage_log(LOG_INFO, "Energy file created from backup file - %s", p.c_str());
        scan = bu;
        scan.size = bu.good;
        changed = true;
    } else if (scan.size >= 0 && scan.good == 0) {
        // Killed before its header was whole (a new file's first append): it
        // holds no record and no reader could tell whose it is.
        if (!remove_trend_file(p)) {
            storage_log(LOG_ERR, "Failed to repair %s", p.c_str());
            return false;
        }
        sys_fsync_dir(storage_folder_of(p).c_str());
        storage_log(LOG_ERR, "Trend file %s has no whole header, removed", p.c_str());
        if (out != nullptr) {
            *out = TrendState{};
        }
        return true;
    } else if (scan.size > scan.good) {
        if (!storage_copy_durably(p, p, scan.good, cut_name(p))) {
            storage_log(LOG_ERR, "Failed to repair %s", p.c_str());
            mark_maybe_torn(p);
            return false;
        }
        storage_log(LOG_ERR, "Trend file %s ends in a torn record, cut to %lld bytes", p.c_str(),
                    static_cast<long long>(scan.good));
        scan.size = scan.good;
        changed = true;
    }
    if (out != nullptr) {
        out->length = std::max<off_t>(scan.size, 0);
        out->header_matches = scan.header_matches;
    }
    if (scan.size < 0) {
        // No file: what stands at its companions' names is left over, and
        // goes (durably) before a file is made there, or a flag of no file
        // would vouch for the new one, a backup be taken for its records.
        if (!remove_companions(p)) {
            storage_log(LOG_ERR, "Failed to repair %s", p.c_str());
            return false;
        }
        return true;
    }
    if (have_flag && bu_size < 0 && !changed) {
        return true;
    }
    // The file is whole again: mark it so, then drop what recovery used. A
    // file taken as it is may hold bytes that only the page cache has (its
    // append was killed before its fsync): they reach the disk before the
    // flag vouches for them.
    if (!changed && !sync_file(p)) {
        storage_log(LOG_ERR, "Failed to repair %s", p.c_str());
        return false;
    }
    if (!storage_create_flag(flag)) {
        storage_log(LOG_ERR, "Failed to create the enery flag file - %s", flag.c_str());
        return false;
    }
    if (!remove_if_there(backup)) {
        storage_log(LOG_ERR, "Failed to remove the backup file - %s", backup.c_str());
    }
    remove_if_there(backup + ".tmp");
    remove_if_there(p + ".tmp");
    sys_fsync_dir(storage_folder_of(p).c_str());
    return true;
}

void storage_path(uint32_t set, uint32_t load, time_t time, char out[STORAGE_PATH_SIZE]) {
    // long long: a 32-bit long would wrap the name in 2038.
    std::snprintf(out, STORAGE_PATH_SIZE, "/data/set_%u/%u/%lld", set, load, static_cast<long long>(time));
}

namespace {

// The local midnight that ends t's day in the zone.
bool next_day_in(const MeterZone &zone, time_t t, time_t *out) {
    struct tm local {};
    if (!zone.to_local(t, &local)) {
        sys_log(LOG_ERR, "failed to get time info");
        return false;
    }
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_mday += 1;
    const time_t next = zone.from_local(local);
    if (next == static_cast<time_t>(-1) || next <= t) {
        sys_log(LOG_ERR, "failed to get time info");
        return false;
    }
    *out = next;
    return true;
}

}  // namespace

bool storage_next_day(time_t t, time_t *out) {
    MeterZone zone;
    return zone.load() && next_day_in(zone, t, out);  // an unread zone is said by its read
}

int storage_compare_ts(const void *a, const void *b) {
    const auto x = *static_cast<const int64_t *>(a);
    const auto y = *static_cast<const int64_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

namespace {

// Whether every record of the trend file is older than the clean-up keeps.
// Its name (its start) does not tell: records go on in a file past its day
// while the zone cannot be read, and a clock set back puts newer records in
// a file named earlier; nor does its last record: a clock set back within
// the day appends older records after newer ones. Every good record's time
// is read (once a file is past the age by its name: a day's file of the
// load at its day change). The name counts too, so that a record stamped
// before its file's name (a clock that was behind) never removes a file
// sooner than its name says. One that cannot be read is kept until it can.
bool past_age(const std::string &path, time_t oldest) {
    if (std::strtoll(std::strrchr(path.c_str(), '/') + 1, nullptr, 10) >= oldest) {
        return false;
    }
    TrendScan scan;
    if (!scan_trend(path, nullptr, &scan)) {
        return false;
    }
    const auto first = static_cast<off_t>(STORAGE_HEADER_SIZE);
    const off_t size = sizeof(storage_record_t);
    if (scan.good <= first) {
        return true;
    }
    const int fd = sys_open_regular(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    bool old = true;
    std::vector<storage_record_t> records(64);
    for (off_t at = first; old && at < scan.good;) {
        const auto n = static_cast<size_t>(std::min<off_t>(64, (scan.good - at) / size));
        const auto bytes = static_cast<ssize_t>(n * sizeof(storage_record_t));
        if (sys_lseek(fd, at, SEEK_SET) != at || sys_read_all(fd, records.data(), static_cast<size_t>(bytes)) != bytes) {
            old = false;
            break;
        }
        old = std::all_of(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(n),
                          [&](const storage_record_t &r) { return static_cast<time_t>(r.time) < oldest; });
        at += bytes;
    }
    sys_close(fd);
    return old;
}

}  // namespace

void storage_remove_old(const char *folder) {
    const time_t now = sys_time();
    std::vector<std::string> names;
    if (sys_list_dir(folder, &names) != 0) {
        storage_log(LOG_ERR, "Error opening set folder for cleanup");
        return;
    }
    // Whatever day a name is of: an earlier day's is looked at nowhere else.
    clear_folder(folder, names);
    bool removed = false;
    std::set<std::string> files;  // the trend names that something still holds
    for (const std::string &name : names) {
        if (!storage_is_trend_name(name)) {
            continue;
        }
        files.insert(name);
        const std::string path = std::string(folder) + "/" + name;
        if (!storage_is_regular(path) || kept_by_this_run(path) || !past_age(path, now - STORAGE_MAX_AGE)) {
            continue;  // another's tree (anything else went above), or kept
        }
        removed = true;
        if (remove_trend_file(path)) {
            forget_file(path);
            files.erase(name);
        } else {
            storage_log(LOG_ERR, "Error removing data file %s (error %d)", path.c_str(), errno);
        }
    }
    // A companion whose file is gone vouches for nothing and would vouch for
    // a file made later at its name: it goes.
    for (const std::string &name : names) {
        const std::string of = trend_name_of(name);
        const std::string path = std::string(folder) + "/" + name;
        if (of.empty() || of == name || files.count(of) != 0 || !storage_is_regular(path)) {
            continue;
        }
        if (storage_remove_name(path)) {
            removed = true;
        } else {
            storage_log(LOG_ERR, "Error removing data file %s (error %d)", path.c_str(), errno);
        }
    }
    if (removed) {
        // Durable before records take the room: a power cut must not bring
        // the files back beside them, /data holding more than it has.
        sys_fsync_dir(folder);
    }
}

void storage_cleanup(bool all, uint32_t load) {
    std::vector<std::string> names;
    if (sys_list_dir("/data", &names) != 0) {
        storage_log(LOG_ERR, "Error opening data folder for cleanup");
        return;
    }
    for (const std::string &name : names) {
        if (name.rfind("set_", 0) != 0) {
            continue;
        }
        const std::string set_folder = "/data/" + name;
        if (!all) {
            storage_remove_old((set_folder + "/" + std::to_string(load)).c_str());
            continue;
        }
        for (uint32_t l = 0; l < STORAGE_LOADS; ++l) {
            const std::string folder = set_folder + "/" + std::to_string(l);
            storage_remove_old(folder.c_str());
            cut_to_newest(folder);
        }
    }
}

bool storage_init(const mapping *m) {
    // Records of the run before go to its files first.
    writer_flush();
    std::lock_guard lock(storage_mutex);
    const time_t now = sys_time();
    if (now == static_cast<time_t>(-1)) {
        sys_log(LOG_ERR, "failed to get timestamp");
        return false;
    }
    // A zone that cannot be read now leaves the day of the new files
    // unnamed (next_day 0): their records go on in them until the zone is read.
    MeterZone zone;
    time_t next = 0;
    if (zone.load() && !next_day_in(zone, now, &next)) {
        sys_log(LOG_ERR, "failed to get next timestamp");
        return false;
    }
    time_t mtime = 0;
    const bool tz_known = tz_mtime(&mtime);
    for (uint32_t s = 0; s < STORAGE_SETS; ++s) {
        for (uint32_t l = 0; l < STORAGE_LOADS; ++l) {
            next_day[s][l] = next;
            day_begin[s][l] = zone.known() ? day_start(zone, now) : now;
            storage_path(s, l, now, paths[s][l]);
            // New files start here anyway: a zone change seen before them
            // must not start yet another one at the first append.
            last_write_tzfile[s][l] = tz_known ? mtime : 0;
        }
    }
    std::memcpy(&storage_mapping, m, sizeof storage_mapping);
    for (auto &set : current) {
        for (Current &c : set) {
            c = Current{};
        }
    }
    make_folder("/data");
    for (uint32_t s = 0; s < STORAGE_SETS; ++s) {
        const std::string set_folder = "/data/set_" + std::to_string(s);
        make_folder(set_folder);
        for (uint32_t l = 0; l < STORAGE_LOADS; ++l) {
            make_folder(set_folder + "/" + std::to_string(l));
        }
    }
    storage_migrate();
    // Cheap (a file's end is read), and a run that ended in a crash may have
    // left the last record of a file that no later run continues.
    recover_folders();
    storage_cleanup(true, 0);
    return true;
}

void storage_recover() {
    std::lock_guard lock(storage_mutex);
    recover_folders();
}

namespace {

using Batch = std::vector<std::pair<uint32_t, storage_record_t>>;  // load id, record

bool is_current(const std::string &path) {
    for (const auto &set : paths) {
        for (const char *p : set) {
            if (path == p) {
                return true;
            }
        }
    }
    return false;
}


// The bytes a removal frees: those of the regular files only (a directory
// at a companion's name is another's and stays).
off_t size_with_companions(const std::string &path) {
    const auto bytes = [](const std::string &name) {
        struct stat st {};
        return sys_lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : off_t{0};
    };
    off_t sum = bytes(path);
    for (const char *suffix : STORAGE_COMPANIONS) {
        sum += bytes(path + suffix);
    }
    return sum;
}

// Free bytes and inodes of /data, as much as can be had (a file system that
// tells no inodes keeps none short).
struct Room {
    uint64_t bytes = 0;
    uint64_t files = UINT64_MAX;
};

bool room_of(Room *r) {
    if (!space_free(&r->bytes)) {
        return false;
    }
    if (!space_free_files(&r->files)) {
        r->files = UINT64_MAX;
    }
    return true;
}

// Removes the trend files of one kind (the loads' current files or the
// others), oldest name first, until want bytes and want_files inodes are free.
// in_vain (when given): set when /data gained fewer bytes than the removals
// freed (another writer took them), which ends the removals: a removal frees
// at least its files' bytes, and nothing else of the meter takes room
// meanwhile (the billing saves write into their own files).
uint64_t remove_oldest(uint64_t want, uint64_t want_files, bool current_ones, uint32_t *files,
                       bool *in_vain = nullptr) {
    Room free;
    if (!room_of(&free) || (free.bytes >= want && free.files >= want_files)) {
        return 0;
    }
    std::vector<std::tuple<unsigned long long, std::string, uint32_t>> oldest;  // name time, path, set
    each_load_folder([&](uint32_t s, const std::string &folder, const std::vector<std::string> &names) {
        for (const std::string &name : names) {
            const std::string path = folder + "/" + name;
            // Only the meter's files give room: a directory at a trend name is another's.
            if (storage_is_trend_name(name) && is_current(path) == current_ones && storage_is_regular(path)) {
                oldest.emplace_back(std::strtoull(name.c_str(), nullptr, 10), path, s);
            }
        }
    });
    std::sort(oldest.begin(), oldest.end());
    const Room start = free;
    uint64_t removed = 0;
    std::set<std::string> emptied;  // the folders whose removals are not durable yet
    for (const auto &[t, path, s] : oldest) {
        const off_t size = size_with_companions(path);
        if (!remove_trend_file(path)) {
            storage_log(LOG_ERR, "Error removing data file %s (error %d)", path.c_str(), errno);
            continue;
        }
        forget_file(path);
        emptied.insert(storage_folder_of(path));
        ++*files;
        removed += static_cast<uint64_t>(size);
        Room now;
        if (!room_of(&now) || (now.bytes >= want && now.files >= want_files)) {
            break;  // room enough
        }
        const bool taken = now.bytes < start.bytes + removed;
        if (in_vain != nullptr && taken) {
            *in_vain = true;
            break;
        }
        if (now.bytes <= free.bytes && now.files <= free.files) {
            break;  // the space is not the files' to give
        }
        free = now;
    }
    // The room is taken by durable writes next (records, a billing spare):
    // a power cut must not bring back the files that held it, or /data
    // would hold more than it has.
    for (const std::string &folder : emptied) {
        sys_fsync_dir(folder.c_str());
    }
    return removed;
}

// Set when removing a file a load writes gave no room (another writer took
// it): such files are kept, for the trend records and the billing reserve
// alike, until /data has room of its own again, so that history is not
// handed to another program a file a batch or a save.
bool current_in_vain = false;

// The files the loads write go last, whatever their names say: a clock set
// back names them older than the history before them.
uint64_t make_room_locked(uint64_t want, uint64_t want_files, bool current_too, uint32_t *files) {
    *files = 0;
    bool in_vain = false;
    uint64_t removed = remove_oldest(want, want_files, false, files, &in_vain);
    if (current_too && !in_vain && !current_in_vain) {
        removed += remove_oldest(want, want_files, true, files, &current_in_vain);
    }
    return removed;
}

// Room for a batch of trend records: the oldest files of other days first;
// when only the files the loads write are left and /data is still short
// (its own current files fill it), the oldest of them, so that the newest
// records are kept rather than none: their load starts its file again.
// Said once a spell. True when the files the loads write were offered.
bool make_room_for_records(uint32_t s, uint64_t want, uint64_t want_files) {
    Room free;
    if (room_of(&free) && free.bytes >= want && free.files >= want_files) {
        current_in_vain = false;
        return false;
    }
    const std::string what = "trend records of /data/set_" + std::to_string(s);
    uint32_t files = 0;
    bool in_vain = false;
    uint64_t bytes = remove_oldest(want, want_files, false, &files, &in_vain);
    space_trend_files_removed(what, files, bytes);
    if (in_vain || current_in_vain) {
        return false;
    }
    uint32_t current_files = 0;
    const uint64_t current_bytes = remove_oldest(want, want_files, true, &current_files, &current_in_vain);
    space_current_trend_files_removed(what, current_files, current_bytes);
    return !current_in_vain;
}

// The writes of one five-minute result, on the file writer.
// A full or read-only /data fails every batch until it is over: told when
// it starts and when it ends.
FailureSpell trend_spells[STORAGE_SETS] = {FailureSpell("trend records of /data/set_0"),
                                           FailureSpell("trend records of /data/set_1")};

void store_batch(uint32_t s, time_t now, const Batch &batch) {
    std::lock_guard lock(storage_mutex);
    StorageTry attempt(trend_spells[s]);
    bool ok = true;
    // Room for the records (a new file and its flag each, at most), and
    // left for the billing saves.
    const uint64_t want = batch.size() * (STORAGE_HEADER_SIZE + sizeof(storage_record_t)) + space_billing_need();
    const uint64_t want_files = 2 * batch.size() + space_billing_files();
    const bool current_offered = make_room_for_records(s, want, want_files);
    uint64_t free = 0;
    if (space_free(&free) && free < want) {
        // History never takes the room the billing saves need.
        storage_log(LOG_ERR, "No room for trend records of /data/set_%u: %llu bytes free, %llu wanted", s,
                    static_cast<unsigned long long>(free), static_cast<unsigned long long>(want));
        space_refused("trend records of /data/set_" + std::to_string(s), free, want, current_offered);
        attempt.ok(false);
        return;
    }
    time_t mtime = 0;
    const bool tz_known = tz_mtime(&mtime);
    // Read once a batch, and only when a day is to be named.
    MeterZone zone;
    bool zone_read = false;
    const auto zone_known = [&] {
        if (!zone_read) {
            zone_read = true;
            zone.load();
        }
        return zone.known();
    };
    for (const auto &[l, record] : batch) {
        const bool zone_changed = tz_known ? mtime != last_write_tzfile[s][l] : last_write_tzfile[s][l] != 0;
        // A day that cannot be named (the zone unread) starts no file: its
        // records go on in the current one, whose name is its first moment,
        // rather than into a file named by a midnight of a guessed zone. The
        // first batch that reads the zone names the day, and the change.
        if (next_day[s][l] == 0 && zone_known()) {
            const time_t from = day_begin[s][l];
            day_begin[s][l] = day_start(zone, from);
            next_day_in(zone, from, &next_day[s][l]);
        }
        // A clock set on or back changes the day as midnight does.
        const bool day_passed = next_day[s][l] != 0 && (now >= next_day[s][l] || now < day_begin[s][l]);
        if ((day_passed || zone_changed) && zone_known()) {
            last_write_tzfile[s][l] = tz_known ? mtime : 0;
            // Its last append did not complete, or its name changed hands.
            if (current[s][l].path != paths[s][l] || !still_there(current[s][l])) {
                left_torn[s].insert(paths[s][l]);
            }
            storage_cleanup(false, l);
            const time_t old_name = std::strtoll(std::strrchr(paths[s][l], '/') + 1, nullptr, 10);
            if (old_name < now - STORAGE_MAX_AGE) {
                const time_t mono = sys_monotonic();
                std::erase_if(kept_files,
                              [mono](const auto &e) { return mono - e.second > STORAGE_MAX_AGE; });
                kept_files[paths[s][l]] = mono;
            }
            // A new day's file is named by the midnight that began the day
            // the record is of; one started by a change of zone by the moment
            // of the change.
            day_begin[s][l] = day_start(zone, now);
            storage_path(s, l, day_passed ? day_begin[s][l] : now, paths[s][l]);
            time_t next = 0;
            if (next_day_in(zone, now, &next)) {
                next_day[s][l] = next;
            } else {
                // Named at a later batch: a stale end would start a file at every one.
                next_day[s][l] = 0;
                day_begin[s][l] = now;
                storage_log(LOG_ERR, "failed to get next timestamp");
            }
        }
        ok = append_record(s, l, now, record) && ok;
    }
    for (auto it = left_torn[s].begin(); it != left_torn[s].end();) {
        if (storage_repair(*it)) {
            it = left_torn[s].erase(it);
        } else {
            ok = false;
            ++it;
        }
    }
    if (ok) {
        space_check_room();
    }
    attempt.ok(ok);
}

}  // namespace

void storage_forget_run() {
    std::lock_guard lock(storage_mutex);
    for (auto &set : left_torn) {
        set.clear();
    }
    for (auto &set : current) {
        for (Current &c : set) {
            c = Current{};
        }
    }
    kept_files.clear();
    current_in_vain = false;
    for (auto &set : moved_to) {
        for (std::string &m : set) {
            m.clear();
        }
    }
}

uint64_t storage_make_room(uint64_t free_wanted, uint64_t files_wanted, bool current_too, uint32_t *files) {
    std::lock_guard lock(storage_mutex);
    return make_room_locked(free_wanted, files_wanted, current_too, files);
}

void storage_store_five_minutes(event_data_t *ev) {
    const data_set_t *d = ev->data;
    const uint32_t s = d->set;
    if (s >= STORAGE_SETS) {
        sys_log(LOG_ERR, "Invalid voltage set %u, no trend records", s);
        return;
    }
    const time_t now = sys_time();
    if (now == static_cast<time_t>(-1)) {
        sys_log(LOG_ERR, "failed to get timestamp");
        return;
    }
    // The records are made here, the files written by the file writer.
    auto batch = std::make_shared<Batch>();
    for (uint32_t slot = 0; slot < MAPPING_I_SET_MAX; ++slot) {
        if (ev->set == nullptr || ev->set->isets[slot] == nullptr) {
            continue;
        }
        const uint32_t l = d->sets_i[slot].load_id;
        if (l >= STORAGE_LOADS) {
            sys_log(LOG_ERR, "Invalid load id %u in slot %u, no trend record", l, slot);
            continue;
        }
        batch->emplace_back(l, storage_record_t{});
        // Past 2106 the records stay at the field's last second and follow
        // each other by their end tick; a wrap would make them older than the file.
        storage_make_record(&batch->back().second, sys_time_u32(now), d, &d->sets_i[slot]);
    }
    writer_queue([s, now, batch] { store_batch(s, now, *batch); });
}

std::string storage_current_path(uint32_t set, uint32_t load) {
    std::lock_guard lock(storage_mutex);
    if (set >= STORAGE_SETS || load >= STORAGE_LOADS) {
        return {};
    }
    return paths[set][load];
}
