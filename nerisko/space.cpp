// Room on /data for the billing saves: see nerisko/space.h.
//
// How a save commits (space_save; F the file, B its backup, S the spare it
// writes into, L = S + ".old", T = F + ".link"; every name in /data):
//   1. the new image is written over S's bytes (S has the image's size: no
//      block is allocated) and S is fsynced;
//   2. with a backup to keep: B is linked as L (when there is a B), F as T,
//      and T renamed over B: B is now F's content, the old backup still
//      named by L; without: F is linked as L;
//   3. S is renamed over F, then L over S: the old backup (or the old file)
//      is the next save's spare;
//   4. /data is fsynced (a lazy save leaves it to the next save that does,
//      and a save that finds names not yet durable fsyncs first: its spare
//      may still be the durable file or backup).
// A link makes a name, never an inode or a block, and no rename here frees
// a file: at every step F and B each name a whole image (old or new), and
// the meter's files stay its own. A crash leaves at most L or T behind,
// which the next save sorts out before it starts (sort_out); a power cut
// takes back the names to the last fsync of /data, the files they name
// being whole as they were then.

#include "nerisko/space.h"
#include "nerisko/agg.h"
#include "nerisko/fault_log.h"
#include "nerisko/stats.h"
#include "nerisko/storage.h"

#include "meter/sysio.h"

#include <fcntl.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kBlock = 4096;

uint64_t blocks_of(uint64_t bytes) {
    return (bytes + kBlock - 1) / kBlock * kBlock;
}

// The saves run on one thread of the file writer, the trend appends on
// another: the spell is shared (never held while the trend storage's lock is
// taken), the reserve is the saves' alone.
std::mutex space_mutex;
std::mutex save_mutex;
// Tests: each file's spares at most this many bytes (0: no bound).
std::atomic<uint64_t> reserve_cap{0};
// Billing files whose save renamed names in /data that no fsync has made
// durable yet.
std::vector<std::string> names_unsynced;
// Whether /data was fsynced since this process started: the run before may
// have left renames in the page cache alone (a lazy save, then a kill), so
// that a spare may still be what the durable names call a file.
bool synced_since_start = false;
// The billing files' and spares' names that /data held when the reserve was
// last found whole: while it holds the same, a save (which keeps every name
// and size) left it whole, and one listing tells so.
std::optional<std::vector<std::string>> whole_names;

// The spell of a full /data: what was done to make room since it began.
struct Spell {
    bool on = false;
    uint32_t files = 0;
    uint64_t bytes = 0;
    uint32_t made_anew = 0;
    bool current_told = false;  // files the loads write removed, said
} spell;

void begin_spell_locked(const std::string &first) {
    if (!spell.on) {
        spell = Spell{};
        spell.on = true;
        sys_log(LOG_WARNING, "/data is full: %s; told again when it has room", first.c_str());
    }
}

bool room_again() {
    uint64_t free = 0;
    uint64_t files = 0;
    return space_free(&free) && free >= SPACE_ROOM_AGAIN && space_free_files(&files) && files >= SPACE_FILES_AGAIN;
}

void end_spell_if_room() {
    std::lock_guard lock(space_mutex);
    if (!spell.on || !room_again()) {
        return;
    }
    sys_log(LOG_NOTICE,
            "/data has room again: %" PRIu32 " oldest trend files (%" PRIu64
            " bytes) were removed and the space kept for billing saves given up %" PRIu32
            " times while it was full",
            spell.files, spell.bytes, spell.made_anew);
    spell = Spell{};
}

void count_removed(const std::string &what, uint32_t files, uint64_t bytes) {
    if (files == 0) {
        return;
    }
    std::lock_guard lock(space_mutex);
    begin_spell_locked("the oldest trend files (" + std::to_string(files) + ", " + std::to_string(bytes) +
                       " bytes) removed to make room for " + what);
    spell.files += files;
    spell.bytes += bytes;
}

std::string spare_path(uint32_t k) {
    return SPACE_RESERVE_PREFIX + std::to_string(k);
}

// The file a name gives (its device and inode), or none.
using Id = std::optional<std::pair<dev_t, ino_t>>;

Id id_of(const std::string &path, struct stat *out = nullptr) {
    struct stat st {};
    if (sys_lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    if (out != nullptr) {
        *out = st;
    }
    return std::make_pair(st.st_dev, st.st_ino);
}

bool exists(const std::string &path) {
    return id_of(path).has_value();
}

// A spare a save can write into: a file of the image's size.
bool usable_spare(const BillingFile &f, uint32_t k) {
    struct stat st {};
    return id_of(spare_path(k), &st) && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(f.size);
}

// The files of f that are not spares and are there (a backup that is the
// file itself is not one).
uint32_t kept_present(const BillingFile &f) {
    const Id file = id_of(f.path);
    const Id backup = f.backup.empty() ? std::nullopt : id_of(f.backup);
    return (file ? 1u : 0u) + (backup && backup != file ? 1u : 0u);
}

uint32_t spares_wanted(const BillingFile &f) {
    const uint32_t want = f.count - std::min(f.count, kept_present(f));
    const uint64_t cap = reserve_cap;
    return cap == 0 ? want : std::min<uint32_t>(want, static_cast<uint32_t>(cap / f.size));
}

const std::vector<BillingFile> &billing_files() {
    static const std::vector<BillingFile> files = {space_energy_file(0), space_energy_file(1), space_demand_file(0),
                                                   space_demand_file(1)};
    return files;
}

// What a crash in a save left behind (see the note at the top), put back
// to the names of the steady state: the file, its backup, its spares.
void sort_out(const BillingFile &f) {
    sys_unlink((f.path + ".link").c_str());  // only ever a second name of the file
    // A FIFO, a link or a directory at a name the saves keep is no content
    // of theirs: the name is made free for the file (said there; a directory
    // with entries, kept by someone else, is moved aside whole).
    for (const std::string &p : {f.path, f.backup}) {
        struct stat st {};
        if (!p.empty() && id_of(p, &st) && !S_ISREG(st.st_mode)) {
            sys_free_own_name(p.c_str());
        }
    }
    const Id file = id_of(f.path);
    for (uint32_t k = f.first; k < f.first + f.count; ++k) {
        const std::string spare = spare_path(k);
        const std::string left = spare + ".old";
        const Id old = id_of(left);
        if (!old) {
            continue;
        }
        const Id backup = f.backup.empty() ? std::nullopt : id_of(f.backup);
        if (!exists(spare)) {
            sys_rename(left.c_str(), spare.c_str());  // the last rename of a save
        } else if (old == file || old == backup) {
            sys_unlink(left.c_str());  // a second name only
        } else if (backup && backup == file) {
            sys_rename(left.c_str(), f.backup.c_str());  // the backup before the save
        } else {
            sys_unlink(left.c_str());
        }
    }
    // No spare and no backup may be the file itself: a save writes its spare.
    const Id backup = f.backup.empty() ? std::nullopt : id_of(f.backup);
    if (backup && backup == file) {
        sys_unlink(f.backup.c_str());
    }
    for (uint32_t k = f.first; k < f.first + f.count; ++k) {
        const Id spare = id_of(spare_path(k));
        if (spare && (spare == file || spare == (f.backup.empty() ? std::nullopt : id_of(f.backup)))) {
            sys_unlink(spare_path(k).c_str());
        }
    }
}

// Writes the image over spare k's bytes (or into a new file of that name).
bool write_spare(const BillingFile &f, uint32_t k, const void *image, bool create) {
    const std::string path = spare_path(k);
    const int fd = create ? sys_open_owned(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                          : sys_open_regular(path.c_str(), O_WRONLY);
    if (fd < 0) {
        return false;
    }
    bool ok = sys_write_all(fd, image, f.size) == static_cast<ssize_t>(f.size) && sys_fsync(fd) == 0;
    ok = sys_close(fd) == 0 && ok;
    if (!ok && create) {
        sys_unlink(path.c_str());
    }
    return ok;
}

bool sync_names() {
    if (sys_fsync_dir("/data") != 0) {
        return false;
    }
    names_unsynced.clear();
    synced_since_start = true;
    return true;
}

bool unsynced(const BillingFile &f) {
    return std::find(names_unsynced.begin(), names_unsynced.end(), f.path) != names_unsynced.end();
}

// Makes spare k whole (zeros appended), durably.
bool grow_spare(const BillingFile &f, uint32_t k, off_t have) {
    const std::string path = spare_path(k);
    const int fd = sys_open_owned(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) {
        return false;
    }
    const std::vector<char> zeros(f.size - static_cast<size_t>(std::max<off_t>(have, 0)), 0);
    bool ok = sys_write_all(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size());
    ok = ok && sys_fsync(fd) == 0;
    return sys_close(fd) == 0 && ok;
}

}  // namespace

BillingFile space_energy_file(uint32_t set) {
    return BillingFile{"/data/energy_set_" + std::to_string(set), "/data/energy_set_bu" + std::to_string(set),
                       sizeof(avg_buf_t), 3 * set, 3};
}

BillingFile space_demand_file(uint32_t set) {
    return BillingFile{"/data/stats_set_" + std::to_string(set), "", sizeof(demand_values_t), 6 + 2 * set, 2};
}

bool space_save(const BillingFile &f, const void *image, bool old_whole, bool sync_folder) {
    std::lock_guard lock(save_mutex);
    // A save stopped halfway may leave the backup a second name of the file
    // and the old backup under another name: the same names as a whole
    // reserve, so the reserve is checked anew, not judged by them.
    struct Unfinished {
        bool done = false;
        ~Unfinished() {
            if (!done) {
                whole_names.reset();
            }
        }
    } unfinished;
    sort_out(f);
    // The spare may be what the durable names still call the file or the backup.
    if ((unsynced(f) || !synced_since_start) && !sync_names()) {
        storage_log(LOG_ERR, "Failed to sync /data before saving %s", f.path.c_str());
        return false;
    }
    std::optional<uint32_t> spare;
    for (uint32_t k = f.first; k < f.first + f.count && !spare; ++k) {
        if (usable_spare(f, k)) {
            spare = k;
        }
    }
    const bool keep_backup = !f.backup.empty() && old_whole && exists(f.path);
    bool fresh = false;
    if (!spare) {
        whole_names.reset();  // the reserve is checked whole again after the save
    }
    if (!spare && keep_backup && exists(f.backup)) {
        // No spare: the backup is, the file being whole meanwhile.
        for (uint32_t k = f.first; k < f.first + f.count && !spare; ++k) {
            if (!exists(spare_path(k)) && sys_rename(f.backup.c_str(), spare_path(k).c_str()) == 0) {
                spare = k;
            }
        }
    }
    if (!spare) {
        // Made anew from the room there is.
        for (uint32_t k = f.first; k < f.first + f.count && !spare; ++k) {
            if (!exists(spare_path(k))) {
                spare = k;
            }
        }
        if (!spare) {
            spare = f.first;
            sys_unlink(spare_path(f.first).c_str());  // of another size
        }
        space_for_billing(f.path.c_str(), blocks_of(f.size), 1);
        std::lock_guard spell_lock(space_mutex);
        ++spell.made_anew;
        fresh = true;
    }
    if (!write_spare(f, *spare, image, fresh)) {
        return false;
    }
    const std::string s = spare_path(*spare);
    const std::string left = s + ".old";
    bool linked = false;
    if (keep_backup) {
        if (exists(f.backup)) {
            if (sys_link(f.backup.c_str(), left.c_str()) != 0) {
                return false;
            }
            linked = true;
        }
        const std::string second = f.path + ".link";
        if (sys_link(f.path.c_str(), second.c_str()) != 0 || sys_rename(second.c_str(), f.backup.c_str()) != 0) {
            return false;
        }
    } else if (exists(f.path)) {
        if (sys_link(f.path.c_str(), left.c_str()) != 0) {
            return false;
        }
        linked = true;
    }
    if (!unsynced(f)) {
        names_unsynced.push_back(f.path);
    }
    if (sys_rename(s.c_str(), f.path.c_str()) != 0) {
        return false;
    }
    if (linked) {
        sys_rename(left.c_str(), s.c_str());  // else sorted out by the next save
    }
    unfinished.done = true;
    return !sync_folder || sync_names();
}

uint64_t space_energy_need() {
    return 2 * blocks_of(sizeof(avg_buf_t));
}
uint64_t space_demand_need() {
    return 2 * blocks_of(sizeof(demand_values_t));
}
uint64_t space_billing_need() {
    return space_energy_need() + space_demand_need();
}
uint64_t space_billing_files() {
    return 4;
}

uint64_t space_reserve_bytes() {
    uint64_t bytes = 0;
    for (const BillingFile &f : billing_files()) {
        bytes += spares_wanted(f) * f.size;
    }
    return bytes;
}

void space_set_reserve_bytes(uint64_t bytes) {
    std::lock_guard lock(save_mutex);
    reserve_cap = bytes;
    whole_names.reset();
}

uint64_t space_reserve_held() {
    uint64_t held = 0;
    for (const BillingFile &f : billing_files()) {
        for (uint32_t k = f.first; k < f.first + f.count; ++k) {
            struct stat st {};
            held += id_of(spare_path(k), &st) ? static_cast<uint64_t>(st.st_size) : 0;
        }
    }
    return held;
}

bool space_free(uint64_t *bytes) {
    return sys_free_space("/data", bytes) == 0;
}

bool space_free_files(uint64_t *files) {
    return sys_free_files("/data", files) == 0;
}

void space_for_billing(const char *what, uint64_t need, uint64_t files) {
    uint64_t free = 0;
    uint64_t free_files = 0;
    if (!space_free(&free) || !space_free_files(&free_files) || (free >= need && free_files >= files)) {
        return;
    }
    // History is worth less than billing.
    uint32_t removed = 0;
    const uint64_t bytes = storage_make_room(need, files, true, &removed);
    count_removed(what, removed, bytes);
}

// The names a save stopped halfway leaves behind for f (see the note at the
// top).
std::vector<std::string> leftover_names(const BillingFile &f) {
    std::vector<std::string> out{f.path + ".link"};
    for (uint32_t k = f.first; k < f.first + f.count; ++k) {
        out.push_back(spare_path(k) + ".old");
    }
    return out;
}

// The billing files', spares' and leftovers' names in /data now (sorted),
// or none.
std::optional<std::vector<std::string>> billing_names() {
    std::vector<std::string> all;
    if (sys_list_dir("/data", &all) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> ours;
    const auto add = [&](const std::string &p) {
        if (!p.empty() && std::find(all.begin(), all.end(), p.substr(6)) != all.end()) {
            ours.push_back(p);
        }
    };
    for (const BillingFile &f : billing_files()) {
        add(f.path);
        add(f.backup);
        for (uint32_t k = f.first; k < f.first + f.count; ++k) {
            add(spare_path(k));
        }
        for (const std::string &p : leftover_names(f)) {
            add(p);
        }
    }
    std::sort(ours.begin(), ours.end());
    return ours;
}

void space_keep_reserve() {
    std::lock_guard save_lock(save_mutex);
    const auto names = billing_names();
    if (names && whole_names && *names == *whole_names) {
        end_spell_if_room();
        return;
    }
    whole_names.reset();
    // What a save stopped halfway left (by a kill, before this start, or a
    // failed step) is put back first: a backup that is still a second name
    // of the file would count as missing, and a spare made for it would be
    // one too many once the old backup got its name back.
    for (const BillingFile &f : billing_files()) {
        const std::vector<std::string> left = leftover_names(f);
        if (!names || std::any_of(left.begin(), left.end(), [&](const std::string &p) {
                return std::binary_search(names->begin(), names->end(), p);
            })) {
            sort_out(f);
        }
    }
    bool created = false;
    // New names reach the disk with one fsync of /data for all of them.
    struct SyncAtEnd {
        bool &created;
        ~SyncAtEnd() {
            if (created) {
                sync_names();
            }
        }
    } sync_at_end{created};
    // Told once until it works: a read-only /data refuses it at every save.
    static bool grow_failed = false;
    for (const BillingFile &f : billing_files()) {
        uint32_t want = spares_wanted(f);
        for (uint32_t k = f.first; k < f.first + f.count; ++k) {
            struct stat st {};
            const bool there = id_of(spare_path(k), &st).has_value();
            if (there && (want == 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(f.size))) {
                // More than the file keeps, or not a spare of its size.
                S_ISREG(st.st_mode) ? sys_unlink(spare_path(k).c_str()) : sys_free_own_name(spare_path(k).c_str());
                if (want == 0) {
                    continue;
                }
            } else if (there && st.st_size == static_cast<off_t>(f.size)) {
                --want;
                continue;
            }
            if (want == 0) {
                continue;
            }
            const off_t have = there && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(f.size)
                                   ? st.st_size
                                   : -1;
            const bool makes = !exists(spare_path(k));
            const auto missing = static_cast<uint64_t>(static_cast<off_t>(f.size) - std::max<off_t>(have, 0));
            uint64_t free = 0;
            uint64_t free_files = 0;
            if (!space_free(&free) || !space_free_files(&free_files)) {
                return;
            }
            const uint64_t files = makes ? 1 : 0;
            if (free < missing || free_files < files) {
                uint32_t removed = 0;
                const uint64_t bytes = storage_make_room(missing, files, true, &removed);
                count_removed("the space kept for billing saves", removed, bytes);
                if (!space_free(&free) || !space_free_files(&free_files) || free < missing || free_files < files) {
                    std::lock_guard lock(space_mutex);
                    begin_spell_locked(free < missing ? "the space kept for billing saves lacks " +
                                                            std::to_string(missing - std::min(missing, free)) +
                                                            " bytes, made again once /data has them"
                                                      : "the space kept for billing saves lacks a file, made "
                                                        "again once /data has one");
                    return;
                }
            }
            if (!grow_spare(f, k, have)) {
                if (!grow_failed) {
                    sys_log(LOG_ERR, "Failed to make the space kept for billing saves %s; retried at each save",
                            spare_path(k).c_str());
                }
                grow_failed = true;
                if (makes) {
                    sys_unlink(spare_path(k).c_str());
                }
                return;
            }
            grow_failed = false;
            created = created || makes;
            --want;
        }
    }
    whole_names = billing_names();
    end_spell_if_room();
}

void space_check_room() {
    end_spell_if_room();
}

void space_refused(const std::string &what, uint64_t free, uint64_t wanted, bool current_gave_way) {
    std::lock_guard lock(space_mutex);
    begin_spell_locked("no room for " + what + " (" + std::to_string(free) + " bytes free, " +
                       std::to_string(wanted) + " wanted), " +
                       (current_gave_way ? "the files the loads write gave way first"
                                         : "the files the loads write are kept"));
}

void space_trend_files_removed(const std::string &what, uint32_t files, uint64_t bytes) {
    count_removed(what, files, bytes);
}

void space_current_trend_files_removed(const std::string &what, uint32_t files, uint64_t bytes) {
    count_removed(what, files, bytes);
    std::lock_guard lock(space_mutex);
    if (files > 0 && !spell.current_told) {
        spell.current_told = true;
        sys_log(LOG_WARNING,
                "/data is full of the trend files the loads write: the oldest of them give way to %s, "
                "the newest records kept; told again in the next spell",
                what.c_str());
    }
}

bool space_make_durable(const std::string &path) {
    const int fd = sys_open_regular(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const bool synced = sys_fsync(fd) == 0;
    const bool closed = sys_close(fd) == 0;
    std::lock_guard lock(save_mutex);
    // Every name in /data is durable already when nothing was renamed since
    // this process's last fsync of it.
    const bool names_durable = synced_since_start && names_unsynced.empty();
    return (names_durable || sync_names()) && synced && closed;
}

void space_forget() {
    {
        std::lock_guard save_lock(save_mutex);
        names_unsynced.clear();
        synced_since_start = false;
        whole_names.reset();
    }
    std::lock_guard lock(space_mutex);
    spell = Spell{};
}
