// The energy pulse output: how many pulses of the chosen load's register
// are due, reported to velsard on pulse channel 2.
//
// The settings are replaced on the IPC thread and read by the processing
// thread, so they are published under one lock as a whole; a configuration
// that the pulse driver refuses publishes nothing, one with bad values
// publishes what of it is sound (see agg_set_pulse_out). The baseline
// belongs to the settings it was taken under (load, register, energy per
// pulse): other settings make the next closed second take it again; the
// same settings applied again, as every measurement restart does, keep it
// with the part of a pulse owed.
//
// A baseline is taken on the register's own grid of pulses (the largest
// multiple of the energy per pulse not above the register): the output
// pulses whenever its register passes a multiple, so that a start, which has
// nothing but the registers to go on, owes the same part of a pulse as the
// run before it did.

#include "nerisko/agg.h"
#include "nerisko/agg_internal.h"

#include "arvent.h"
#include "meter/sysio.h"

#include <fcntl.h>
#include <syslog.h>

#include <climits>
#include <cmath>
#include <mutex>

namespace {

constexpr const char *kPulseOutPath = "/dev/zor_pulse/pulse_out";
constexpr unsigned long SET_PULSE_WIDTH = 0x40046d01;  // _IOW('m', 1, int)

constexpr int32_t PARAM_WH_IN = 19;
constexpr int32_t PARAM_VAH_IN = 240;
constexpr int32_t PARAM_VARH_DIS = 243;

std::mutex pulse_out_mutex;
agg_pulse_out_settings settings;  // in force
uint64_t generation = 0;          // bumped by every publication
// Processing side, under the same lock.
bool seeded = false;
double last = 0.0;
// The measurement restarted since the baseline was taken: the registers
// were reloaded, and the driving load's may have begun anew.
bool restarted = false;
// A load switched off in the mapping is missing every second until it comes
// back: one line says so, not one a second.
bool missing_logged = false;

bool same_count(const agg_pulse_out_settings &a, const agg_pulse_out_settings &b) {
    return a.enabled && b.enabled && a.load_id == b.load_id && a.param == b.param && a.scaler == b.scaler;
}

void publish(const agg_pulse_out_settings &s) {
    std::lock_guard lock(pulse_out_mutex);
    const bool keep = same_count(settings, s);
    settings = s;
    missing_logged = false;
    if (keep) {
        return;  // a step under way may still add its pulses to the baseline
    }
    ++generation;
    seeded = false;
    last = 0.0;
}

// The baseline for a register at v: the pulses of the whole multiples below
// it count as given.
double on_grid(double v, double scaler) {
    const double per_pulse = scaler * 1000.0;
    const double whole = std::floor(v / per_pulse) * per_pulse;
    return std::isfinite(whole) && whole <= v ? whole : v;
}

bool valid_param(int32_t p) { return p == PARAM_WH_IN || p == PARAM_VAH_IN || p == PARAM_VARH_DIS; }

double register_value(const data_p_set &p, int32_t param) {
    switch (param) {
    case PARAM_WH_IN: return p.wh_in.value;
    case PARAM_VAH_IN: return p.vah_in.value;
    case PARAM_VARH_DIS: return p.varh_ind_dis.value + p.varh_cap_dis.value;
    default: return 0.0;
    }
}

// The slot of the driving load in a result of this set, -1 when the set
// lacks it, -2 when the set has nothing to count: the load is
// looked up by the descriptor's entries, the set compared by the mapping's
// own voltage-set id, so that both sides speak of the same thing.
int driving_slot(const processing_set_t *set, const agg_pulse_out_settings &s) {
    if (s.load_id < 0) {
        return -2;  // no load given: said when the settings were applied
    }
    if (set == nullptr || set->uset == nullptr || set->uset->id != s.u_set_id) {
        return -2;  // another voltage set: not this output's business
    }
    for (uint32_t l = 0; l < MAPPING_I_SET_MAX && set->isets[l] != nullptr; ++l) {
        if (static_cast<int32_t>(set->isets[l]->id) == s.load_id) {
            return static_cast<int>(l);
        }
    }
    return -1;
}

}  // namespace

int agg_set_pulse_out() {
    pulse_config pc{};
    if (ipc_pulse_config_get(&pc) == 0) {
        sys_log(LOG_ERR, "Failed to get pulse config");
        return -1;
    }
    const pulse_config_entry &e = pc.entries[2];
    if (!e.flag_1 || !e.flag_2) {
        publish(agg_pulse_out_settings{});
        return 1;
    }
    static mapping m;  // 11 KB: not on the caller's stack
    static std::mutex mapping_mutex;
    std::lock_guard mapping_lock(mapping_mutex);
    if (arvent_get(&m) == 0) {
        sys_log(LOG_ERR, "Failed to get mapping");
        return -1;
    }
    // Settings that cannot be applied whole are applied as far as they are
    // sound, so that the output never counts a load it was not given: an id
    // that no measured entry holds leaves it without a load (silent until a
    // mapping holds the id: every new mapping applies the settings again),
    // and a bad code or energy per pulse keeps the earlier ones with the new
    // load.
    agg_pulse_out_settings next = agg_pulse_out_get();
    next.load_id = -1;
    // The load measured under the id: an entry switched off may still hold
    // the id of a load that was removed, and another entry holds it now.
    for (const mapping_i_set &l : m.sets_i) {
        if (e.load_id >= 0 && l.active && static_cast<int32_t>(l.id) == e.load_id) {
            next.load_id = e.load_id;
            next.u_set_id = l.u_set_id;
            break;
        }
    }
    if (next.load_id < 0) {
        sys_log(LOG_ERR, "Faild to find pulse out load");
        publish(next);
        return 0;
    }
    if (!(e.scaler > 0.0) || !std::isfinite(e.scaler)) {
        sys_log(LOG_ERR, "Pulse out scaler invalid");
        publish(next);
        return 0;
    }
    if (!valid_param(e.param)) {
        sys_log(LOG_ERR, "Pulse out param invalid");
        publish(next);
        return 0;
    }
    next.scaler = e.scaler;
    next.param = e.param;
    next.enabled = true;
    const int fd = sys_open(kPulseOutPath, O_WRONLY);
    if (fd < 0) {
        sys_log(LOG_ERR, "failed to open %s", kPulseOutPath);
        return 0;
    }
    sys_log(LOG_INFO, "Setting pulse width to: %d", e.pulse_width);
    int32_t width = e.pulse_width;
    const int r = sys_ioctl(fd, SET_PULSE_WIDTH, &width);
    sys_close(fd);
    // The driver refuses with 1; a failed call gives -1.
    if (r == 1 || r < 0) {
        sys_log(LOG_ERR, "failed to send SET_PULSE_WIDTH");
        return 0;
    }
    publish(next);
    return 1;
}

void agg_pulse_out_off() { publish(agg_pulse_out_settings{}); }

bool agg_pulse_out_enabled() {
    std::lock_guard lock(pulse_out_mutex);
    return settings.enabled;
}

agg_pulse_out_settings agg_pulse_out_get() {
    std::lock_guard lock(pulse_out_mutex);
    return settings;
}

double agg_pulse_out_baseline(bool *is_seeded) {
    std::lock_guard lock(pulse_out_mutex);
    if (is_seeded != nullptr) {
        *is_seeded = seeded;
    }
    return last;
}

void agg_pulse_out_restart() {
    std::lock_guard lock(pulse_out_mutex);
    restarted = true;
}

void agg_pulse_out_seed(const processing_set_t *set, const avg_buf_t *a) {
    std::lock_guard lock(pulse_out_mutex);
    if (!settings.enabled || (seeded && !restarted)) {
        return;
    }
    const int slot = driving_slot(set, settings);
    if (slot < 0) {
        return;
    }
    // The registers before this second's energies: the pulses of this very
    // second are counted by the step that follows.
    const double v = register_value(a->data.sets_i[slot].p, settings.param);
    // The registers only rise: one below the baseline after a restart began
    // anew (the load's registers were not kept), and waiting for it to pass
    // the old baseline would keep the output silent for all that energy.
    if (!seeded || v < last) {
        last = on_grid(v, settings.scaler);
        seeded = true;
    }
    restarted = false;
}

void agg_pulse_out_step(const processing_set_t *set, const avg_buf_t *a) {
    agg_pulse_out_settings s;
    double base = 0.0;
    uint64_t gen = 0;
    {
        std::lock_guard lock(pulse_out_mutex);
        if (!settings.enabled) {
            return;
        }
        s = settings;
        const int slot = driving_slot(set, s);
        if (slot == -2) {
            return;
        }
        if (slot < 0) {
            if (!missing_logged) {
                sys_log(LOG_ERR, "Invalid load id for pulse out (%u)", static_cast<uint32_t>(s.load_id));
                missing_logged = true;
            }
            return;
        }
        missing_logged = false;
        const double v = register_value(a->data.sets_i[slot].p, s.param);
        if (!seeded) {
            seeded = true;
            last = on_grid(v, s.scaler);
            return;
        }
        base = v - last;
        gen = generation;
    }
    const double due = std::floor((base / 1000.0) / s.scaler);
    if (!(due > 0.0)) {
        return;
    }
    const int n = due >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(due);
    if (ipc_pulse_count_update(2, n) == 0) {
        sys_log(LOG_ERR, "Failed to generate %d pulses", n);
        return;  // due again next second
    }
    std::lock_guard lock(pulse_out_mutex);
    if (generation == gen && seeded) {
        last += n * s.scaler * 1000.0;
    }
}
