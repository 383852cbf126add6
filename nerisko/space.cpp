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
// The reserve's files: a save gives up only what it needs, a few blocks.
constexpr uint64_t kChunk = 8 * kBlock;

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
} spell;

void begin_spell_locked(const std::string &first) {
    if (!spell.on) {
        spell = Spell{};
        spell.on = true;
        sys_log(LOG_WARNING, "/data is full: %s; told again when it has room", first.c_str());
    }
}

void end_spell_if_room() {
    std::lock_guard lock(space_mutex);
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

std::string chunk_path(uint32_t k) {
    return SPACE_RESERVE_PREFIX + std::to_string(k);
}
uint32_t chunks() {
    return static_cast<uint32_t>((reserve_bytes + kChunk - 1) / kChunk);
}
off_t chunk_want(uint32_t k) {
    return static_cast<off_t>(std::min<uint64_t>(kChunk, reserve_bytes - k * kChunk));
}

off_t size_of(const std::string &path) {
    struct stat st {};
    return sys_stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Makes chunk k whole (zeros appended), durably.
bool grow_chunk(uint32_t k, off_t have) {
    const std::string path = chunk_path(k);
    const int fd = sys_open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) {
        return false;
    }
    static const char zeros[kChunk] = {};
    const auto missing = static_cast<size_t>(chunk_want(k) - std::max<off_t>(have, 0));
    bool ok = sys_write_all(fd, zeros, missing) == static_cast<ssize_t>(missing);
    ok = ok && sys_fsync(fd) == 0;
    return sys_close(fd) == 0 && ok;
}

}  // namespace

uint64_t space_energy_need() {
    return 2 * blocks_of(sizeof(avg_buf_t));
}
uint64_t space_demand_need() {
    return 2 * blocks_of(sizeof(demand_values_t));
}
uint64_t space_billing_need() {
    return space_energy_need() + space_demand_need();
}

uint64_t space_reserve_bytes() {
    return reserve_bytes;
}

void space_set_reserve_bytes(uint64_t bytes) {
    // The files of a larger reserve beyond the new one go.
    for (uint32_t k = bytes == 0 ? chunks() : static_cast<uint32_t>((bytes + kChunk - 1) / kChunk);
         k < chunks() + 64; ++k) {
        sys_unlink(chunk_path(k).c_str());
    }
    reserve_bytes = bytes == 0 ? kDefaultReserve : bytes;
}

uint64_t space_reserve_held() {
    uint64_t held = 0;
    for (uint32_t k = 0; k < chunks(); ++k) {
        held += static_cast<uint64_t>(std::max<off_t>(size_of(chunk_path(k)), 0));
    }
    return held;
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
    if (!space_free(&free) || free >= need) {
        return;
    }
    uint64_t given = 0;
    for (uint32_t k = chunks(); k-- > 0 && free < need;) {
        const off_t size = size_of(chunk_path(k));
        if (size > 0 && sys_unlink(chunk_path(k).c_str()) == 0) {
            given += static_cast<uint64_t>(size);
            free += static_cast<uint64_t>(size);
        }
    }
    if (given > 0) {
        std::lock_guard lock(space_mutex);
        begin_spell_locked("the space kept for billing saves given up (" + std::to_string(given) +
                           " bytes) to save " + what);
        ++spell.reserve_given;
    }
}

void space_keep_reserve() {
    bool whole = true;
    bool created = false;
    // New names reach the disk with one fsync of /data for all of them.
    struct SyncAtEnd {
        bool &created;
        ~SyncAtEnd() {
            if (created) {
                sys_fsync_dir("/data");
            }
        }
    } sync_at_end{created};
    for (uint32_t k = 0; k < chunks(); ++k) {
        off_t have = size_of(chunk_path(k));
        const off_t want = chunk_want(k);
        if (have == want) {
            continue;
        }
        if (have > want && sys_unlink(chunk_path(k).c_str()) == 0) {  // of a larger setting
            have = -1;
        }
        whole = false;
        const auto missing = static_cast<uint64_t>(want - std::max<off_t>(have, 0));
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
                begin_spell_locked("the space kept for billing saves lacks " +
                                   std::to_string(missing - std::min(missing, free)) +
                                   " bytes, made again once /data has them");
                return;
            }
        }
        // Told once until it works: a read-only /data refuses it at every save.
        static bool grow_failed = false;
        if (!grow_chunk(k, have)) {
            if (!grow_failed) {
                sys_log(LOG_ERR, "Failed to make the space kept for billing saves %s; retried at each save",
                        chunk_path(k).c_str());
            }
            grow_failed = true;
            return;
        }
        grow_failed = false;
        created = created || have < 0;
        whole = true;
    }
    if (whole) {
        end_spell_if_room();
    }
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
