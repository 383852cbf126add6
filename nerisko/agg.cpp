#include "nerisko/agg.h"
#include "nerisko/agg_internal.h"
#include "nerisko/stats.h"

#include "arvent.h"
#include "haldor/haldor.h"
#include "nerisko/acquisition.h"
#include "nerisko/processing.h"
#include "meter/sysio.h"

#include <syslog.h>

#include <atomic>
#include <cmath>
#include <cstring>

avg_buf_t five_cycle_avg_buf[2];

namespace {

std::atomic<uint32_t> pf_sign{0};
std::atomic<bool> outputs_suspended{false};
// Per set, load slot and CT: the weighted sum of the CT's currents in the
// open second, that is its share of the load's current sum, which a CT
// below its starting current gives back.
float ct_current_sum[2][48][3];

// x squared in double, back to float, times w.
float weighted_square(float x, float w) {
    const double d = x;
    return static_cast<float>(d * d) * w;
}

float mean_root(float sum, float weight) { return weight > 0.0f ? std::sqrt(sum / weight) : 0.0f; }
float mean(float sum, float weight) { return weight > 0.0f ? sum / weight : 0.0f; }

void thd(float harm, float fund, data_float_t *thd_f, data_float_t *thd_r) {
    if (fund > 0.0f) {
        thd_f->value = harm / fund * 100.0f;
        const double h = harm;
        const double f = fund;
        thd_r->value = static_cast<float>(h / std::sqrt(h * h + f * f) * 100.0);
    }
}

// Closes the fundamental and harmonic RMS of a line or CT with their
// distortion, the raw sums going into the set's or load's. Without a signal
// above its noise floor what the spectrum holds is noise, which as a
// distortion reads hundreds of percent: no fundamental, no harmonics, no
// distortion, and nothing into the sums.
template <typename T>
void close_spectrum(T &x, float weight, bool signal, float *sum_fund, float *sum_harm) {
    if (!signal) {
        x.rms_fund.value = 0.0f;
        x.rms_harm.value = 0.0f;
        return;
    }
    *sum_fund += x.rms_fund.value;
    x.rms_fund.value = mean_root(x.rms_fund.value, weight);
    *sum_harm += x.rms_harm.value;
    x.rms_harm.value = mean_root(x.rms_harm.value, weight);
    thd(x.rms_harm.value, x.rms_fund.value, &x.thd_f, &x.thd_r);
}

float total_thd(float sum_harm, float sum_fund) {
    return sum_harm > 0.0f && sum_fund > 0.0f ? std::sqrt(sum_harm) / std::sqrt(sum_fund) * 100.0f : 0.0f;
}

float apparent_pf(float w, float va) {
    if (std::fabs(va) > std::fabs(w)) {
        return w / va;
    }
    return w < 0.0f ? -1.0f : 1.0f;
}

void accumulate_ct(data_i &a, const data_i &r, float u_fund, float w, bool aggregated) {
    a.channel = r.channel;
    a.rms.value += weighted_square(r.rms.value, w);
    a.rms_u.value += weighted_square(r.rms_u.value, w);
    a.rms_fund.value += weighted_square(r.rms_fund.value, w);
    a.rms_harm.value += weighted_square(r.rms_harm.value, w);
    a.w.value += w * r.w.value;
    if (aggregated) {
        a.w_fund.value += w * r.w_fund.value;
        a.var.value += w * r.var.value;
        return;
    }
    const float ui = u_fund * r.rms_fund.value;
    a.w_fund.value += static_cast<float>(static_cast<double>(ui) * std::cos(static_cast<double>(r.phase.value)) *
                                         static_cast<double>(w));
    double q = 0.0;
    uint8_t aux = 0;
    if (hld_reactive_power_fund_calc(u_fund, r.rms_fund.value, r.phase.value, &q, &aux) == 0) {
        sys_log(LOG_ERR, "VAR calculation invalid phase: %f", static_cast<double>(r.phase.value));
    }
    a.var.value += w * static_cast<float>(q);
}

// One five-cycle record into the open second of set s.
void accumulate_second(avg_buf_t &a, uint32_t s, const data_set_t *r, float w) {
    agg_accumulate(&a, r, w, true, false);
    for (uint32_t l = 0; l < 48; ++l) {
        for (uint32_t j = 0; j < 3; ++j) {
            ct_current_sum[s][l][j] += w * r->sets_i[l].i[j].rms.value;
        }
    }
}

// A CT whose current over the second stays below its starting current
// registers nothing: it closes as a CT without current (no power, power
// factors 1, no distortion, no energy), and its load's sums are those of its
// other CTs. A current at the calibrated noise floor reads 0, but the floor
// drifts: the noise just above it is still no current of the circuit. Each
// CT is decided on its own, a load's phases carry different currents.
void below_starting_current(avg_buf_t &a, uint32_t s, const processing_set_t *ps) {
    if (ps == nullptr || !(a.weight > 0.0f)) {
        return;
    }
    for (uint32_t l = 0; l < 48 && ps->isets[l] != nullptr; ++l) {
        data_i_set &slot = a.data.sets_i[l];
        bool current_left = false;
        for (uint32_t j = 0; j < 3; ++j) {
            data_i &c = slot.i[j];
            const float start = ct_starting_current(&ps->isets[l]->i[j]);
            if (c.rms.value / a.weight >= start * start) {
                current_left = current_left || c.rms.value > 0.0f;
                continue;
            }
            c.rms.value = 0.0f;
            c.rms_u.value = 0.0f;
            slot.rms.value -= ct_current_sum[s][l][j];
        }
        if (!current_left || slot.rms.value < 0.0f) {
            slot.rms.value = 0.0f;
        }
    }
}

}  // namespace

int agg_set_pf_sign() {
    device_config c{};
    if (ipc_device_config_get(&c) == 0) {
        sys_log(LOG_ERR, "Failed to get device config from IPC");
        return -1;
    }
    if (!agg_set_pf_sign_value(c.values[1])) {
        sys_log(LOG_ERR, "Invalid power factor sign type");
        return 0;
    }
    sys_log(LOG_INFO, "Setting power factor sign to %u", pf_sign.load());
    return 1;
}

bool agg_set_pf_sign_value(uint32_t sign) {
    if (sign > 1) {
        return false;
    }
    pf_sign.store(sign);
    return true;
}

uint32_t agg_get_pf_sign() { return pf_sign.load(); }

void agg_accumulate(avg_buf_t *a, const data_set_t *r, float w, bool samples_weight, bool aggregated) {
    data_set_t &d = a->data;
    d.flags |= r->flags & DATA_FLAG_DEFAULT_FREQUENCY;
    d.samples += samples_weight ? w : r->samples;
    d.frequency.value += w * r->frequency.value;
    for (uint32_t k = 0; k < 3; ++k) {
        data_u &s = d.set_u.u[k];
        const data_u &x = r->set_u.u[k];
        s.channel = x.channel;
        s.phase.value += w * x.phase.value;
        s.rms_ln.value += weighted_square(x.rms_ln.value, w);
        s.rms_ll.value += weighted_square(x.rms_ll.value, w);
        s.rms_fund.value += weighted_square(x.rms_fund.value, w);
        s.rms_harm.value += weighted_square(x.rms_harm.value, w);
    }
    for (uint32_t l = 0; l < 48; ++l) {
        data_i_set &s = d.sets_i[l];
        const data_i_set &x = r->sets_i[l];
        s.load_id = x.load_id;
        for (uint32_t j = 0; j < 3; ++j) {
            accumulate_ct(s.i[j], x.i[j], r->set_u.u[j].rms_fund.value, w, aggregated);
        }
        s.p.w.value += w * x.p.w.value;
        s.rms.value += w * x.rms.value;
    }
    a->weight += w;
}

void agg_finish(avg_buf_t *a) {
    data_set_t &d = a->data;
    const float W = a->weight;
    d.frequency.value = mean(d.frequency.value, W);
    float sum_fund = 0.0f;
    float sum_harm = 0.0f;
    for (data_u &u : d.set_u.u) {
        u.rms_ln.value = mean_root(u.rms_ln.value, W);
        u.phase.value = mean(u.phase.value, W);
        u.rms_ll.value = mean_root(u.rms_ll.value, W);
        close_spectrum(u, W, u.rms_ln.value > 0.0f, &sum_fund, &sum_harm);
    }
    d.set_u.thd.value = total_thd(sum_harm, sum_fund);

    const uint32_t sign = pf_sign.load();
    for (data_i_set &l : d.sets_i) {
        float load_fund = 0.0f;
        float load_harm = 0.0f;
        float va_dpf = 0.0f;
        float idle_w = 0.0f;  // what CTs without power put into the load's sum
        bool live = false;
        for (uint32_t j = 0; j < 3; ++j) {
            data_i &c = l.i[j];
            c.rms.value = mean_root(c.rms.value, W);
            const bool current = c.rms.value > 0.0f;
            close_spectrum(c, W, current, &load_fund, &load_harm);
            c.rms_u.value = mean_root(c.rms_u.value, W);
            c.var.value = mean(c.var.value, W);
            c.w_fund.value = mean(c.w_fund.value, W);
            c.w.value = mean(c.w.value, W);
            c.va.value = d.set_u.u[j].rms_ln.value * c.rms.value;
            // Power needs both a current and its line's voltage. Without one
            // of them what the products hold is noise: it would turn the phase,
            // the quadrant and the power factors every second and count
            // energy into registers the circuit never drew. Such a CT has no
            // power (its current, when it has one, is still measured).
            if (!current || !(d.set_u.u[j].rms_ln.value > 0.0f)) {
                idle_w += c.w.value;
                c.w.value = 0.0f;
                c.w_fund.value = 0.0f;
                c.var.value = 0.0f;
                c.phase.value = 0.0f;
                c.var_quadrant = 0;
                c.apf.value = 1.0f;
                c.dpf.value = 1.0f;
                continue;
            }
            live = true;
            l.p.var.value += c.var.value;
            c.phase.value = std::atan2(-c.var.value, c.w_fund.value);
            uint8_t q = 0;
            if (hld_reactive_power_quadrant(c.phase.value, &q) != 0) {
                c.var_quadrant = q;
            }
            l.p.va.value += c.va.value;
            float apf = apparent_pf(c.w.value, c.va.value);
            if (sign == 1) {
                apf = std::fabs(apf);
                if (hld_angles_wrap_to_pi(c.phase.value) > 0.0f) {
                    apf = -apf;
                }
            }
            c.apf.value = apf;
            auto dpf = static_cast<float>(std::cos(static_cast<double>(c.phase.value)));
            if ((apf < 0.0f && dpf > 0.0f) || (apf > 0.0f && dpf < 0.0f)) {
                dpf = -dpf;
            }
            c.dpf.value = dpf;
            va_dpf += c.va.value * c.dpf.value;
        }
        l.rms.value = mean(l.rms.value, W);
        l.p.w.value = live ? mean(l.p.w.value, W) - idle_w : 0.0f;
        l.thd.value = total_thd(load_harm, load_fund);
        float apf = apparent_pf(l.p.w.value, l.p.va.value);
        if (sign == 1) {
            apf = std::fabs(apf);
            if (l.p.var.value < 0.0f) {
                apf = -apf;
            }
        }
        l.p.apf.value = apf;
        l.p.dpf.value = l.p.va.value > 0.0f ? va_dpf / l.p.va.value : 1.0f;
    }
}

void agg_outputs_suspend(bool on) { outputs_suspended = on; }
bool agg_outputs_suspended() { return outputs_suspended.load(); }

void agg_fill_demand(avg_buf_t *a, uint32_t set) { stats_fill(set, &a->data); }

void agg_collect_one_second(event_data_t *ev) {
    const data_set_t *r = ev->data;
    const uint32_t s = r->set;
    if (s >= 2) {
        sys_log(LOG_ERR, "Result of an unknown voltage set %u ignored", s);
        return;
    }
    if (!agg_outputs_suspended()) {
        agg_energy_follow_loads(s, ev->set);
    }
    avg_buf_t &a = five_cycle_avg_buf[s];
    if (a.data.ts_begin == 0) {
        std::memset(ct_current_sum[s], 0, sizeof ct_current_sum[s]);
        a.data.set = s;
        a.data.ts_begin = r->ts_begin;
        a.data.ts_end = r->ts_begin + AGG_TICKS_PER_SECOND;
    }
    const uint64_t end = a.data.ts_end;
    if (r->ts_end < end) {
        accumulate_second(a, s, r, r->samples);
        return;
    }
    // The part of r before the boundary, in samples, never more than r has:
    // a record that begins after the boundary (the window before it was
    // skipped) gives nothing to the second that closes.
    const uint32_t tps = acquisition_get_ts_per_sample();
    float w1 = 0.0f;
    if (r->ts_begin < end && tps > 0) {
        w1 = static_cast<float>((static_cast<double>(end) - static_cast<double>(r->ts_begin)) /
                                static_cast<double>(tps));
    }
    w1 = std::fmin(std::fmax(w1, 0.0f), r->samples);
    accumulate_second(a, s, r, w1);
    // A second without samples (a gap right after the record that ended on
    // its start) measured nothing: it is absent, not a second of zeros.
    if (a.weight > 0.0f) {
        below_starting_current(a, s, ev->set);
        agg_finish(&a);
        // Read once: a second is either the meter's or a test run's throughout.
        const bool suspended = agg_outputs_suspended();
        if (!suspended) {
            agg_pulse_out_seed(ev->set, &a);
            agg_advance_energy(&a);
        }
        agg_fill_demand(&a, s);
        event_data_t one_second{ev->set, &a.data};
        event_exec(&one_second, EVENT_ONE_SECOND);
        if (!suspended) {
            agg_pulse_out_step(ev->set, &a);
            agg_energy_second_closed(&a, s);
        }
    }

    // The registers go on into the next second; nothing else does.
    static avg_buf_t carried[2];
    std::memset(&carried[s], 0, sizeof carried[s]);
    agg_copy_energy(&a, &carried[s]);
    std::memset(&a, 0, sizeof a);
    agg_copy_energy(&carried[s], &a);
    a.data.set = s;
    // A gap (skipped windows) starts the next second at the record, not at
    // a boundary that lies in the past.
    a.data.ts_begin = r->ts_begin > end ? r->ts_begin : end;
    a.data.ts_end = a.data.ts_begin + AGG_TICKS_PER_SECOND;
    std::memset(ct_current_sum[s], 0, sizeof ct_current_sum[s]);
    accumulate_second(a, s, r, r->samples - w1);
}
