// Room on /data for the billing saves: see nerisko/space.h.

#include "nerisko/space.h"
#include "nerisko/agg.h"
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
#include <string>

namespace {

constexpr uint64_t kBlock = 4096;

uint64_t blocks_of(uint64_t bytes) {
    return (bytes + kBlock - 1) / kBlock * kBlock;
}

// Every billing file of both voltage sets written anew at once (the first
// saves on an empty /data: energy file and backup, each beside its
// temporary copy, and the demand file), and a block for the names.
const uint64_t kDefaultReserve =
    2 * (2 * blocks_of(sizeof(avg_buf_t)) + blocks_of(sizeof(demand_values_t))) + kBlock;

// The saves run on one thread of the file writer, the trend appends on
// another: the spell is shared (never held while the trend storage's lock is
// taken), the reserve is the saves' alone.
std::mutex space_mutex;
std::atomic<uint64_t> reserve_bytes{kDefaultReserve};

// The spell of a full /data: what was done to make room since it began.
struct Spell {
    bool on = false;
    uint32_t files = 0;
    uint64_t bytes = 0;
    uint32_t reserve_given = 0;
    bool short_told = false;
} spell;

void begin_spell_locked(const std::string &first) {
    if (!spell.on) {
        spell = Spell{};
        spell.on = true;
        sys_log(LOG_WARNING, "/data is full: %s; told again when it has room", first.c_str());
    }
}

void end_spell_if_room_locked() {
    uint64_t free = 0;
    if (!spell.on || !space_free(&free) || free < SPACE_ROOM_AGAIN) {
        return;
    }
    sys_log(LOG_NOTICE,
            "/data has room again: %" PRIu32 " oldest trend files (%" PRIu64
            " bytes) were removed and the space kept for billing saves given up %" PRIu32
            " times while it was full",
            spell.files, spell.bytes, spell.reserve_given);
    spell = Spell{};
}

void end_spell_if_room() {
    std::lock_guard lock(space_mutex);
    end_spell_if_room_locked();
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

off_t reserve_size() {
    struct stat st {};
    return sys_stat(SPACE_RESERVE_PATH, &st) == 0 ? st.st_size : -1;
}

// Appends `missing` zero bytes to the reserve, durably.
bool grow_reserve(off_t have, uint64_t missing) {
    const int fd = sys_open(SPACE_RESERVE_PATH, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) {
        return false;
    }
    static const char zeros[kBlock] = {};
    bool ok = true;
    for (uint64_t done = 0; ok && done < missing;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, missing - done));
        ok = sys_write_all(fd, zeros, n) == static_cast<ssize_t>(n);
        done += n;
    }
    ok = ok && sys_fsync(fd) == 0;
    ok = sys_close(fd) == 0 && ok;
    if (ok && have < 0) {
        ok = sys_fsync_dir("/data") == 0;
    }
    return ok;
}

}  // namespace

uint64_t space_billing_need() {
    return 2 * blocks_of(sizeof(avg_buf_t)) + blocks_of(sizeof(demand_values_t));
}

uint64_t space_reserve_bytes() {
    return reserve_bytes;
}

void space_set_reserve_bytes(uint64_t bytes) {
    reserve_bytes = bytes == 0 ? kDefaultReserve : bytes;
}

bool space_free(uint64_t *bytes) {
    return sys_free_space("/data", bytes) == 0;
}

void space_for_billing(const char *what, uint64_t need) {
    uint64_t free = 0;
    if (!space_free(&free) || free >= need) {
        return;
    }
    // History first: it is worth less than the space kept for billing.
    uint32_t files = 0;
    const uint64_t bytes = storage_make_room(need, true, &files);
    count_removed(what, files, bytes);
    if (space_free(&free) && free >= need) {
        return;
    }
    const off_t have = reserve_size();
    if (have > 0 && sys_unlink(SPACE_RESERVE_PATH) == 0) {
        std::lock_guard lock(space_mutex);
        begin_spell_locked("the space kept for billing saves (" + std::to_string(have) +
                           " bytes) given up to save " + what);
        ++spell.reserve_given;
    }
}

void space_keep_reserve() {
    off_t have = reserve_size();
    const auto want = static_cast<off_t>(reserve_bytes);
    if (have == want) {
        end_spell_if_room();
        return;
    }
    if (have > want) {  // a larger one of an earlier setting
        if (sys_unlink(SPACE_RESERVE_PATH) != 0) {
            return;
        }
        have = -1;
    }
    const uint64_t missing = static_cast<uint64_t>(want - std::max<off_t>(have, 0));
    uint64_t free = 0;
    if (!space_free(&free)) {
        return;
    }
    if (free < missing) {
        uint32_t files = 0;
        const uint64_t bytes = storage_make_room(missing, true, &files);
        count_removed("the space kept for billing saves", files, bytes);
        if (!space_free(&free) || free < missing) {
            std::lock_guard lock(space_mutex);
            begin_spell_locked("no room for the space kept for billing saves");
            if (!spell.short_told) {
                spell.short_told = true;
                sys_log(LOG_WARNING,
                        "/data lacks %" PRIu64
                        " bytes for the space kept for billing saves; made once it has them",
                        missing - std::min(missing, free));
            }
            return;
        }
    }
    // Told once until it works: a read-only /data refuses it at every save.
    static bool grow_failed = false;
    if (!grow_reserve(have, missing)) {
        if (!grow_failed) {
            sys_log(LOG_ERR, "Failed to make the space kept for billing saves %s; retried at each save",
                    SPACE_RESERVE_PATH);
        }
        grow_failed = true;
        return;
    }
    grow_failed = false;
    end_spell_if_room();
}

void space_check_room() {
    end_spell_if_room();
}

void space_trend_files_removed(const std::string &what, uint32_t files, uint64_t bytes) {
    count_removed(what, files, bytes);
}

void space_forget() {
    std::lock_guard lock(space_mutex);
    spell = Spell{};
}
