// Demand statistics and the demand file.
//
// The demand file is replaced whole every minute (temporary file, fsync,
// rename), so a crash or power cut leaves the previous minute's peaks or the
// new ones, never a torn or empty file. Each save makes its rename durable
// itself (a fsync of /data): leaving that to the next energy save made the
// peaks' durability hang on where the energy saves fall against the minute
// results (those counted from the start may come just before the next
// result, a power cut in them took back the minute before as well) and on
// each energy save succeeding. A file taken at start is made durable first
// (its fsync and /data's): the run before may have left its last rename in
// the page cache alone, and a power cut right after the start would take the
// peaks back below what the run goes on from.
//
// Demands, peaks and minute rings belong to load ids, as the energy
// registers do (see agg_energy.cpp): the demand file names each slot's load
// in the slot's load demand field, which the file otherwise leaves 0 (the
// name word as its bits; 0 in an earlier build's file, read by slot), and
// agg_energy_follow_loads moves the statistics with the registers. Of two
// copies of a load's state (it changed voltage sets) the one of the set it
// was last measured on is taken, with the higher of the two peaks: each set
// saw the load for part of the cycle, and a reset clears both.
//
// The billing time is local time of the zone named in /config/timezone,
// converted from the zone's file of the time-zone database without touching
// the process's TZ; daylight saving is the one of the reset date itself.
// Only a zone written as a POSIX rule (no file) is converted by the C
// library with TZ set for the length of the conversion, under one lock. A
// billing time that a change of the clock repeats is its first occurrence,
// one that it skips is the instant the clock jumps to, and billing instants
// are compared with now as instants, never as local times.
//
// The peaks belong to a billing cycle, and each cycle resets them once. The
// cycle is kept as state with the peaks, in each demand file's first word:
// the last clock reading, known, at which they were checked (0: not known,
// as in an earlier build's file). A minute resets them when a billing
// instant lies after that reading and at or before now, whatever the steps
// of the clock, the restarts and the settings between: several instants
// passed while the meter was off or its clock lost are one reset, there is
// nothing to bill between them. A clock set back moves the reading back,
// and the instant passed back over comes again. A lost clock (one that
// reads before kClockFloor) is no reading: its minutes keep the peaks'
// reading as it is, so the reset owed is made once the clock is set,
// across any number of restarts. Files' modification times play no part:
// a kernel stamps them with whatever the clock says.

#include "nerisko/stats.h"
#include "nerisko/agg.h"
#include "nerisko/fault_log.h"
#include "nerisko/load_slots.h"
#include "nerisko/space.h"
#include "nerisko/writer.h"
#include "nerisko/tzfile.h"

#include "arvent.h"
#include "meter/sysio.h"

#include <fcntl.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace {

std::mutex stats_mutex;
demand_values_t demand_values[2];  // under stats_mutex
slot_names stats_names[2];         // whose each slot is; under stats_mutex

// The minute rings: processing thread only.
float demand_minutes[2][48][3][60];
uint32_t demand_ring_pos[2];
uint32_t demand_ring_count[2];
// When each slot's load was last measured on the set, as the count of
// minute results of both sets (0: not in this run): of a load's two copies
// the later one is its own recent minutes, the other holds zeros for them.
uint64_t minutes_seen;
uint64_t measured_at[2][48];

std::atomic<int32_t> demand_window{15};
std::atomic<uint32_t> billing_day{1};
std::atomic<uint32_t> billing_time{0};

// A reading before this is a lost clock, no time of this meter's life: the
// board's clock without its battery starts at 2000-01-01, a kernel without
// one at 1970.
constexpr time_t kClockFloor = 1577836800;  // 2020-01-01 00:00:00 UTC
bool clock_known(time_t t) { return t >= kClockFloor; }

// The peaks' reading and the billing instants around it, under reset_mutex.
std::mutex reset_mutex;
time_t peaks_at = 0;  // 0: not known
// bound_last <= peaks_at < bound_next under the settings and zone in force
// when they were computed (new settings compute them at once; a new zone at
// the next minute, by the time-zone file's time then).
bool bounds_known = false;
time_t bound_last = 0;
time_t bound_next = 0;
time_t tz_file_mtime = 0;
bool lost_told = false;
// The instants were computed again (new settings or zone, a new cycle, a
// clock set): the next minute rewrites every demand file, that of a set
// without minutes too, so that each keeps the reading of the same cycle.
bool rewrite_all = false;
// The sets whose demand file exists; processing thread (main at start-up).
bool file_kept[2] = {false, false};
// Each file's peaks' reading at a start that could not compute the
// instants (0: none to judge): a file older than the last instant before
// the newest one holds an ended cycle's peaks, which the first minute that
// computes the instants drops, as a start that can does at once.
time_t start_files_at[2] = {0, 0};
// The next reset as told (stats_get_reset_time).
time_t peak_reset_time = 0;
bool peak_reset_known = false;
// The wall clock and the monotonic one at the last minute: a wall clock
// that moved otherwise since was set (by the EX station, TQR, the
// network's time), which the log tells.
time_t clock_wall = 0;
time_t clock_mono = 0;
bool clock_seen = false;
constexpr time_t kClockStep = 5;  // seconds; less is the drift of a clock kept right

std::string demand_path(uint32_t set) { return "/data/stats_set_" + std::to_string(set); }

time_t tz_mtime() {
    struct stat st {};
    return sys_stat(STATS_TIMEZONE_PATH, &st) == 0 ? st.st_mtime : 0;
}

// The wall clock of t in the zone, as seconds counted like UTC's.
bool wall_of(const MeterZone &zone, time_t t, time_t *wall) {
    struct tm tm {};
    if (!zone.to_local(t, &tm)) {
        return false;
    }
    *wall = timegm(&tm);
    return true;
}

// The instant of a local time, whichever converter the zone has: a time that
// a change of the clock repeats is its first occurrence, one that it skips
// is the instant the clock jumps to (the first instant whose local time is
// later). -1 when it cannot be converted.
time_t billing_local_to_instant(const MeterZone &zone, struct tm local) {
    const time_t want = timegm(&local);  // normalises the fields
    if (want == static_cast<time_t>(-1)) {
        return -1;
    }
    // The offsets in force two days either side cover any change near it.
    time_t wall_before = 0;
    time_t wall_after = 0;
    if (!wall_of(zone, want - 2 * 86400, &wall_before) || !wall_of(zone, want + 2 * 86400, &wall_after)) {
        return -1;
    }
    const time_t off_before = wall_before - (want - 2 * 86400);
    const time_t off_after = wall_after - (want + 2 * 86400);
    time_t best = -1;
    for (const time_t candidate : {want - off_before, want - off_after}) {
        time_t w = 0;
        if (wall_of(zone, candidate, &w) && w == want && (best == -1 || candidate < best)) {
            best = candidate;
        }
    }
    if (best != -1) {
        return best;
    }
    // Skipped: the clock jumps from before want to after it somewhere
    // between the two offsets' instants.
    time_t lo = std::min(want - off_before, want - off_after);
    time_t hi = std::max(want - off_before, want - off_after);
    time_t w = 0;
    if (!wall_of(zone, lo, &w) || w > want || !wall_of(zone, hi, &w) || w <= want) {
        return -1;
    }
    while (hi - lo > 1) {  // wall(lo) <= want < wall(hi)
        const time_t mid = lo + (hi - lo) / 2;
        if (!wall_of(zone, mid, &w)) {
            return -1;
        }
        (w > want ? hi : lo) = mid;
    }
    return hi;
}

// A billing cycle is named by the month of the billing date that begins it,
// counted in months from January 1900.
struct Billing {
    int64_t cycle = 0;
    time_t at = 0;
};

bool billing_of_cycle(const MeterZone &zone, int64_t cycle, uint32_t day, uint32_t seconds, Billing *out) {
    struct tm t {};
    const int64_t year = cycle >= 0 ? cycle / 12 : (cycle - 11) / 12;
    t.tm_year = static_cast<int>(year);
    t.tm_mon = static_cast<int>(cycle - year * 12);
    t.tm_mday = static_cast<int>(day);
    t.tm_sec = static_cast<int>(seconds);  // normalised into hours and minutes
    const time_t at = billing_local_to_instant(zone, t);
    if (at == static_cast<time_t>(-1)) {
        return false;
    }
    *out = Billing{cycle, at};
    return true;
}

// The last billing instant at or before now. Instants are compared as
// instants, never as local times: a local time that a change day repeats
// or skips lies an hour away from the instant it stands for.
bool billing_last(const MeterZone &zone, time_t now, uint32_t day, uint32_t seconds, Billing *out) {
    struct tm now_tm {};
    if (!zone.to_local(now, &now_tm)) {
        sys_log(LOG_ERR, "Error getting time info");
        return false;
    }
    const int64_t here = static_cast<int64_t>(now_tm.tm_year) * 12 + now_tm.tm_mon;
    for (int64_t c = here + 1; c >= here - 2; --c) {
        Billing b;
        if (!billing_of_cycle(zone, c, day, seconds, &b)) {
            return false;
        }
        if (b.at <= now) {
            *out = b;
            return true;
        }
    }
    return false;
}

// The first billing instant at or after now.
bool billing_next(const MeterZone &zone, time_t now, uint32_t day, uint32_t seconds, time_t *out) {
    Billing last;
    if (!billing_last(zone, now, day, seconds, &last)) {
        return false;
    }
    if (last.at == now) {
        *out = now;
        return true;
    }
    Billing next;
    if (!billing_of_cycle(zone, last.cycle + 1, day, seconds, &next)) {
        return false;
    }
    *out = next.at;
    return true;
}

// The instants around t: *last <= t < *next.
bool billing_bounds(const MeterZone &zone, time_t t, time_t *last, time_t *next) {
    const uint32_t day = billing_day.load();
    const uint32_t seconds = billing_time.load();
    Billing b;
    Billing n;
    if (!billing_last(zone, t, day, seconds, &b) || !billing_of_cycle(zone, b.cycle + 1, day, seconds, &n)) {
        return false;
    }
    *last = b.at;
    *next = n.at;
    return true;
}

// Computes the instants around the peaks' reading (around now while that is
// not known) with the settings and zone in force, and tells the next reset.
// Under reset_mutex.
void bounds_locked(time_t mtime) {
    tz_file_mtime = mtime;
    rewrite_all = true;
    const time_t at = peaks_at != 0 ? peaks_at : sys_time();
    bounds_known = false;
    if (!clock_known(at)) {
        peak_reset_known = false;  // no reset until the clock is set
        return;
    }
    MeterZone zone;
    if (!zone.load()) {
        // Said by the zone's read, once a spell. The peaks' reading stays,
        // and the first minute that reads the zone makes the reset owed:
        // late, never at an instant of a guessed zone.
        peak_reset_known = false;
        return;
    }
    bounds_known = billing_bounds(zone, at, &bound_last, &bound_next);
    if (!bounds_known) {
        sys_log(LOG_ERR, "Error setting new billing cycle");
        return;
    }
    peak_reset_time = bound_next;
    peak_reset_known = true;
    sys_log(LOG_INFO, "New peak demand reset on %llu", static_cast<unsigned long long>(bound_next));
}

// The minute's check with the clock reading now: true when a billing instant
// lies after the peaks' reading and at or before now (the peaks reset). The
// peaks' reading becomes now, unless the clock is lost. ended[s]: set s
// holds an ended cycle's peaks (see start_files_at). Under reset_mutex.
bool check_locked(time_t now, time_t mtime, bool ended[2]) {
    if (!clock_known(now)) {
        if (!lost_told) {
            sys_log(LOG_WARNING, "The clock is not set (%lld): no peak demand reset until it is",
                    static_cast<long long>(now));
            lost_told = true;
        }
        return false;
    }
    lost_told = false;
    if (peaks_at == 0) {
        // Peaks of no known time (none yet, an earlier build's file, minutes
        // of a lost clock): they go on in the cycle of the first known time.
        peaks_at = now;
        bounds_locked(mtime);
        return false;
    }
    if (!bounds_known || mtime != tz_file_mtime) {
        bounds_locked(mtime);
        if (!bounds_known) {
            return false;  // the reading stays: the reset is made once they can be computed
        }
    }
    // The reading is still the newest file's: bound_last is the last
    // instant before it.
    for (uint32_t s = 0; s < 2; ++s) {
        ended[s] = start_files_at[s] != 0 && start_files_at[s] < bound_last;
        start_files_at[s] = 0;
    }
    const bool reset = now >= bound_next;
    const bool moved = reset || now < bound_last;
    peaks_at = now;
    if (moved) {
        bounds_locked(mtime);
    }
    return reset;
}

// The peaks' reading as the demand file keeps it: past February 2106 at the
// field's last second, which a start compares with its clock as the instant
// it is. A wrapped word would read as 1970, a time not known, and drop the
// reset owed for an instant passed while the meter was off.
uint32_t peaks_word() {
    std::lock_guard lock(reset_mutex);
    return sys_time_u32(peaks_at);
}

bool finite_peaks(const demand_values_t &v) {
    for (const demand_load_t &l : v.loads) {
        if (!std::isfinite(l.peak_demand) || !std::isfinite(l.demand)) {
            return false;
        }
        for (const demand_ct_t &c : l.ct) {
            if (!std::isfinite(c.peak_demand) || !std::isfinite(c.demand)) {
                return false;
            }
        }
    }
    return true;
}

// A demand file this program writes (or an earlier build wrote) leaves every
// demand field 0 but the loads', which all name their slot's load or are all
// 0: other contents are no peaks of this meter.
bool demand_fields_known(const demand_values_t &v) {
    bool all_zero = true;
    bool all_names = true;
    for (const demand_load_t &l : v.loads) {
        uint32_t word = 0;
        std::memcpy(&word, &l.demand, sizeof word);
        int32_t id = 0;
        all_zero = all_zero && word == 0;
        all_names = all_names && slot_name_of_word(word, &id);
        for (const demand_ct_t &c : l.ct) {
            uint32_t ct_word = 0;
            std::memcpy(&ct_word, &c.demand, sizeof ct_word);
            if (ct_word != 0) {
                return false;
            }
        }
    }
    return all_zero || all_names;
}

void clear_peaks(demand_values_t &v) {
    for (demand_load_t &l : v.loads) {
        l.peak_demand = 0.0f;
        for (demand_ct_t &c : l.ct) {
            c.peak_demand = 0.0f;
        }
    }
}

// A full or read-only /data fails every minute's write until it is over:
// told when it starts and when it ends.
FailureSpell demand_spells[2] = {FailureSpell("/data/stats_set_0"), FailureSpell("/data/stats_set_1")};

void write_demand_file(uint32_t s) {
    demand_values_t image{};
    image.peaks_at = peaks_word();
    {
        std::lock_guard lock(stats_mutex);
        for (uint32_t l = 0; l < 48; ++l) {
            image.loads[l].peak_demand = demand_values[s].loads[l].peak_demand;
            if (stats_names[s].named) {
                const uint32_t word = slot_name_word(stats_names[s].id[l]);
                std::memcpy(&image.loads[l].demand, &word, sizeof word);
            }
            for (uint32_t j = 0; j < 3; ++j) {
                image.loads[l].ct[j].peak_demand = demand_values[s].loads[l].ct[j].peak_demand;
            }
        }
    }
    // The file writer makes it, the newest image replacing one that waits;
    // durable (names and all) once the save returns.
    const std::string path = demand_path(s);
    file_kept[s] = true;
    writer_replace(path, [path, image, s] {
        StorageTry attempt(demand_spells[s]);
        const bool ok = space_save(space_demand_file(s), &image, false, true);
        if (!ok) {
            storage_log(LOG_ERR, "failed to write demand values");
        }
        space_keep_reserve();
        attempt.ok(ok);
    });
}

}  // namespace

int stats_next_reset(uint32_t day, uint32_t seconds, time_t *out) {
    MeterZone zone;
    time_t t = 0;
    if (!zone.load() || !billing_next(zone, sys_time(), day, seconds, &t)) {
        return 0;
    }
    *out = t;
    sys_log(LOG_INFO, "New peak demand reset on %llu", static_cast<unsigned long long>(t));
    return 1;
}

int stats_last_reset(uint32_t day, uint32_t seconds, time_t *out) {
    MeterZone zone;
    Billing last;
    if (!zone.load() || !billing_last(zone, sys_time(), day, seconds, &last)) {
        return 0;
    }
    *out = last.at;
    return 1;
}

int stats_load(demand_values_t *dst, int set) {
    const std::string path = demand_path(static_cast<uint32_t>(set));
    const int fd = sys_open_regular(path.c_str(), O_RDONLY);
    if (fd < 0) {
        sys_log(LOG_ERR, "failed to open %s for reading", path.c_str());
        return 0;
    }
    demand_values_t v{};
    const ssize_t n = sys_read_all(fd, &v, sizeof v);
    sys_close(fd);
    if (n != static_cast<ssize_t>(sizeof v)) {
        sys_log(LOG_ERR, "failed load to demand values");
        return 0;
    }
    if (!finite_peaks(v)) {
        sys_log(LOG_ERR, "Demand file %s holds values that are not numbers", path.c_str());
        return 0;
    }
    if (!demand_fields_known(v)) {
        sys_log(LOG_ERR, "Demand file %s holds demands where none are kept: refused", path.c_str());
        return 0;
    }
    *dst = v;
    return 1;
}

void stats_init() {
    std::memset(demand_minutes, 0, sizeof demand_minutes);
    std::memset(demand_ring_pos, 0, sizeof demand_ring_pos);
    std::memset(demand_ring_count, 0, sizeof demand_ring_count);
    std::memset(measured_at, 0, sizeof measured_at);
    minutes_seen = 0;
    const time_t mtime = tz_mtime();
    const time_t now = sys_time();
    time_t file_at[2] = {0, 0};  // each loaded file's peaks' reading, 0: none known
    time_t newest = 0;
    {
        std::lock_guard lock(stats_mutex);
        std::memset(demand_values, 0, sizeof demand_values);
        for (uint32_t s = 0; s < 2; ++s) {
            stats_names[s] = slot_names{};
            file_kept[s] = false;
            const std::string path = demand_path(s);
            struct stat st {};
            if (sys_stat(path.c_str(), &st) != 0) {
                continue;
            }
            if (stats_load(&demand_values[s], static_cast<int>(s)) == 0) {
                continue;
            }
            file_kept[s] = true;
            // The run before may have renamed it without a fsync of /data
            // (its lazy save, then a kill): what this run goes on from
            // must survive a power cut right after the start.
            if (!space_make_durable(path)) {
                sys_log(LOG_ERR, "Failed to sync %s", path.c_str());
            }
            stats_names[s].named = true;
            for (uint32_t l = 0; l < 48 && stats_names[s].named; ++l) {
                uint32_t word = 0;
                std::memcpy(&word, &demand_values[s].loads[l].demand, sizeof word);
                stats_names[s].named = slot_name_of_word(word, &stats_names[s].id[l]);
            }
            // Demands restart from the minutes measured from now on.
            for (demand_load_t &l : demand_values[s].loads) {
                l.demand = 0.0f;
                for (demand_ct_t &c : l.ct) {
                    c.demand = 0.0f;
                }
            }
            // The field's last second stands for itself or any later
            // reading: the cycles past the first instant after it look
            // alike, and a start past that instant resets, on the safe side.
            const auto at = static_cast<time_t>(demand_values[s].peaks_at);
            file_at[s] = clock_known(at) ? at : 0;
            newest = std::max(newest, file_at[s]);
        }
    }
    // The peaks go on from now, or while the clock is lost from the newest
    // reading the files keep. A file whose reading lies before the last
    // instant of that time holds peaks of a cycle that has ended: its set
    // starts without them. So does one whose reading lies before the last
    // instant of the other file's: that reset was made (and told) before
    // this start, and its write of this set was lost; it is only completed.
    bool cleared[2] = {false, false};
    bool announce = false;
    const time_t from = clock_known(now) ? now : newest;
    {
        std::lock_guard lock(reset_mutex);
        lost_told = false;
        clock_seen = false;
        peaks_at = from;
        start_files_at[0] = start_files_at[1] = 0;
        MeterZone zone;
        const bool zone_known = zone.load();
        Billing last;
        Billing kept;  // the last instant before the newest file's reading
        if (zone_known && from != 0 && billing_last(zone, from, billing_day.load(), billing_time.load(), &last) &&
            (newest == 0 || billing_last(zone, newest, billing_day.load(), billing_time.load(), &kept))) {
            for (uint32_t s = 0; s < 2; ++s) {
                cleared[s] = file_at[s] != 0 && (file_at[s] < last.at || (newest != 0 && file_at[s] < kept.at));
            }
            announce = clock_known(now) && (cleared[0] || cleared[1]) && newest < last.at;
        } else if (from != 0) {
            // The instants cannot be computed: the files' readings stay, and
            // the first minute that can compute them makes the reset owed.
            peaks_at = newest;
            start_files_at[0] = file_at[0];
            start_files_at[1] = file_at[1];
        }
        bounds_locked(mtime);
    }
    if (announce) {
        sys_log(LOG_INFO, "Resetting peak demand");
    }
    for (uint32_t s = 0; s < 2; ++s) {
        if (cleared[s]) {
            std::lock_guard lock(stats_mutex);
            clear_peaks(demand_values[s]);
        }
        // The new reading is kept at once: a stop before the set's next
        // minute would otherwise leave the reset to be made again, or the
        // reading of a clock that was set back since.
        if (file_kept[s] && (cleared[s] || file_at[s] != from)) {
            write_demand_file(s);
        }
    }
}

int stats_update_config() {
    device_config c{};
    if (ipc_device_config_get(&c) == 0) {
        sys_log(LOG_ERR, "Failed to get device config from IPC");
        return -1;
    }
    const auto window = static_cast<int32_t>(c.values[3]);
    if (window < 1) {
        sys_log(LOG_ERR, "Invalid peak demand window %d, keeping %d minutes", window, demand_window.load());
    } else if (window <= 60) {
        demand_window = window;
    }
    billing_day = c.values[5] >= 1 && c.values[5] <= 28 ? c.values[5] : 1;
    billing_time = c.values[6] <= 86399 ? c.values[6] : 0;
    sys_log(LOG_INFO, "Setting peak demand window to %d minutes", demand_window.load());
    // New settings apply from the peaks' reading on: an instant they put
    // before it counts as passed, one after it resets at the next minute.
    const time_t mtime = tz_mtime();
    std::lock_guard lock(reset_mutex);
    bounds_locked(mtime);
    return 1;
}

void stats_reset_peak_demand() {
    sys_log(LOG_INFO, "Resetting peak demand");
    // The registers at the end of a billing period are made durable.
    agg_energy_save_soon();
    std::lock_guard lock(stats_mutex);
    clear_peaks(demand_values[0]);
    clear_peaks(demand_values[1]);
}

void stats_collect_demand(event_data_t *ev) {
    const data_set_t *r = ev->data;
    const uint32_t s = r->set;
    if (s >= 2) {
        return;
    }
    // A changed or removed time-zone file moves the billing instants; the
    // peaks reset when one lies after their reading and at or before now.
    const time_t mtime = tz_mtime();
    const time_t now = sys_time();
    const time_t mono = sys_monotonic();
    bool due = false;
    bool ended[2] = {false, false};
    bool rewrite = false;
    {
        std::lock_guard lock(reset_mutex);
        const long long step =
            clock_seen ? static_cast<long long>(now - clock_wall) - static_cast<long long>(mono - clock_mono)
                       : 0;
        if (step > kClockStep || step < -kClockStep) {
            sys_log(LOG_INFO, "The clock moved by %lld s", step);
        }
        clock_wall = now;
        clock_mono = mono;
        clock_seen = true;
        due = check_locked(now, mtime, ended);
        rewrite = rewrite_all;
        rewrite_all = false;
    }
    if (due) {
        stats_reset_peak_demand();
    } else if (ended[0] || ended[1]) {
        // The reset of that cycle was made before the start; only this
        // set's write of it was lost.
        std::lock_guard lock(stats_mutex);
        for (uint32_t k = 0; k < 2; ++k) {
            if (ended[k]) {
                clear_peaks(demand_values[k]);
            }
        }
    }

    const uint32_t pos = demand_ring_pos[s];
    ++minutes_seen;
    bool measured[48] = {};
    for (uint32_t l = 0; l < 48; ++l) {
        for (uint32_t j = 0; j < 3; ++j) {
            demand_minutes[s][l][j][pos] = r->sets_i[l].i[j].w.value;
        }
        // Without a descriptor (a caller feeding minutes alone) every slot is measured.
        measured[l] = ev->set == nullptr || ev->set->isets[l] != nullptr;
        if (measured[l]) {
            measured_at[s][l] = minutes_seen;
        }
    }
    demand_ring_count[s] = demand_ring_count[s] < 60 ? demand_ring_count[s] + 1 : 60;
    demand_ring_pos[s] = (pos + 1) % 60;

    const int32_t window = demand_window.load();
    if (window >= 1 && static_cast<uint32_t>(window) <= demand_ring_count[s]) {
        std::lock_guard lock(stats_mutex);
        for (uint32_t l = 0; l < 48; ++l) {
            demand_load_t &load = demand_values[s].loads[l];
            float total = 0.0f;
            for (uint32_t j = 0; j < 3; ++j) {
                float sum = 0.0f;
                uint32_t k = pos;
                for (int32_t n = 0; n < window; ++n) {
                    sum += demand_minutes[s][l][j][k];
                    k = k == 0 ? 59 : k - 1;
                }
                demand_ct_t &c = load.ct[j];
                c.demand = sum / static_cast<float>(window);
                // A slot whose load is not measured here (it left the set, or
                // is measured on the other one) holds zeros for the minutes
                // since: a demand of them is no demand of the load's, and
                // would stand as a peak it never had.
                if (measured[l] && c.demand > c.peak_demand) {
                    c.peak_demand = c.demand;
                }
                total += c.demand;
            }
            load.demand = total;
            if (measured[l] && total > load.peak_demand) {
                load.peak_demand = total;
            }
        }
    }
    write_demand_file(s);
    if (rewrite && file_kept[1 - s]) {
        write_demand_file(1 - s);
    }
}

namespace {

// Of two copies of a load's demand state (it changed sets), the one of the
// set it was measured on last: its ring holds the load's recent minutes.
bool measured_later(uint32_t set_a, uint32_t slot_a, uint32_t set_b, uint32_t slot_b) {
    return measured_at[set_b][slot_b] > measured_at[set_a][slot_a];
}

// The cycle's peak of a load is the higher of its two copies': each set saw
// the load for part of the cycle, and a reset clears both.
void keep_higher_peaks(demand_load_t &to, const demand_load_t &other) {
    to.peak_demand = std::max(to.peak_demand, other.peak_demand);
    for (uint32_t j = 0; j < 3; ++j) {
        to.ct[j].peak_demand = std::max(to.ct[j].peak_demand, other.ct[j].peak_demand);
    }
}

}  // namespace

void stats_follow_loads(uint32_t n, const processing_set_t *ps) {
    if (n >= 2 || ps == nullptr) {
        return;
    }
    static demand_load_t values[48];
    static float minutes[48][3][60];
    static uint64_t seen[48];
    std::lock_guard lock(stats_mutex);
    slot_plan plan;
    slots_plan(n, stats_names, ps, measured_later, &plan);
    std::memset(values, 0, sizeof values);
    std::memset(minutes, 0, sizeof minutes);
    std::memset(seen, 0, sizeof seen);
    for (uint32_t k = 0; k < 48; ++k) {
        const slot_source &from = plan.from[k];
        if (from.set < 0) {
            continue;
        }
        const auto m = static_cast<uint32_t>(from.set);
        values[k] = demand_values[m].loads[from.slot];
        seen[k] = measured_at[m][from.slot];
        if (const slot_source &b = plan.behind[k]; b.set >= 0) {
            keep_higher_peaks(values[k], demand_values[b.set].loads[b.slot]);
        }
        // The minutes line up newest with newest: the other set's ring
        // stands at its own place.
        for (uint32_t j = 0; j < 3; ++j) {
            for (uint32_t d = 0; d < 60; ++d) {
                minutes[k][j][(demand_ring_pos[n] + 59 - d) % 60] =
                    demand_minutes[m][from.slot][j][(demand_ring_pos[m] + 59 - d) % 60];
            }
        }
    }
    std::memcpy(demand_values[n].loads, values, sizeof values);
    std::memcpy(demand_minutes[n], minutes, sizeof minutes);
    std::memcpy(measured_at[n], seen, sizeof seen);
}

namespace {

float demand_of(uint32_t set, uint32_t slot, int32_t ct, bool peak) {
    if (set >= 2 || slot >= 48 || ct > 2) {
        return 0.0f;
    }
    std::lock_guard lock(stats_mutex);
    const demand_load_t &l = demand_values[set].loads[slot];
    if (ct < 0) {
        return peak ? l.peak_demand : l.demand;
    }
    return peak ? l.ct[ct].peak_demand : l.ct[ct].demand;
}

}  // namespace

float stats_get_demand(uint32_t set, uint32_t slot, int32_t ct) { return demand_of(set, slot, ct, false); }

float stats_get_peak_demand(uint32_t set, uint32_t slot, int32_t ct) { return demand_of(set, slot, ct, true); }

void stats_fill(uint32_t set, data_set_t *d) {
    if (set >= 2) {
        return;
    }
    std::lock_guard lock(stats_mutex);
    for (uint32_t l = 0; l < 48; ++l) {
        const demand_load_t &v = demand_values[set].loads[l];
        data_i_set &r = d->sets_i[l];
        for (uint32_t j = 0; j < 3; ++j) {
            r.i[j].demand.value = v.ct[j].demand;
            r.i[j].peak_demand.value = v.ct[j].peak_demand;
        }
        r.p.demand.value = v.demand;
        r.p.peak_demand.value = v.peak_demand;
    }
}

int32_t stats_get_window() { return demand_window.load(); }
uint32_t stats_get_billing_day() { return billing_day.load(); }
uint32_t stats_get_billing_time() { return billing_time.load(); }

bool stats_get_reset_time(time_t *out) {
    const time_t now = sys_time();
    std::lock_guard lock(reset_mutex);
    // An instant passed since the last minute: the reset is owed, at the next.
    *out = clock_known(now) ? std::max(peak_reset_time, now) : peak_reset_time;
    return peak_reset_known;
}
