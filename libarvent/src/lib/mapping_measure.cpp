// Which voltage sets and load entries of a mapping are measured. Free of
// GLib, so that the fuzz targets of the programs' parsers build it in.
#include "arvent.h"

#include <cstring>

// Each verdict starts zeroed by the memset and keeps that value unless a check below writes
// another. Every loop stops at the first such write, so only the first fault found is reported.
void mapping_measure(const mapping *m, mapping_measured *out) {
    std::memset(out, 0, sizeof *out);
    // Holds the voltage channels of sets already measured, and later the CT channels of loads
    // already measured.
    bool used[MAPPING_CHANNELS] = {};
    for (uint32_t s = 0; s < MAPPING_U_SET_ID_MAX; ++s) {
        const mapping_u_set &u = m->sets_u[s];
        mapping_verdict &v = out->sets[s];
        if (!u.active) {
            v.verdict = MAPPING_SET_INACTIVE;
            continue;
        }
        if (!u.u[0].active) {
            v.verdict = MAPPING_SET_FIRST_ENTRY_INACTIVE;
            continue;
        }
        // Collects this set's channels. They join `used` only if the whole set passes, so a set
        // rejected halfway blocks no later set.
        bool mine[MAPPING_VOLTAGE_CHANNELS] = {};
        for (uint32_t j = 0; j < MAPPING_U_CH_MAX && v.verdict == MAPPING_SET_MEASURED; ++j) {
            if (!u.u[j].active) {
                continue;
            }
            const uint32_t ch = u.u[j].channel;
            if (ch >= MAPPING_VOLTAGE_CHANNELS) {
                // Both fields hold the channel.
                v = {MAPPING_SET_NOT_A_VOLTAGE_CHANNEL, ch, ch};
            } else if (used[ch] || mine[ch]) {
                // Here the second field is the entry index. For example, if set 0 took channels 0
                // to 2 and this set's entry 1 names channel 2, the verdict is {CHANNEL_TWICE, 1,
                // 2}.
                v = {MAPPING_SET_CHANNEL_TWICE, j, ch};
            } else {
                mine[ch] = true;
            }
        }
        if (v.verdict == MAPPING_SET_MEASURED) {
            for (uint32_t ch = 0; ch < MAPPING_VOLTAGE_CHANNELS; ++ch) {
                used[ch] = used[ch] || mine[ch];
            }
        }
    }

    // The entry that took each CT channel.
    uint32_t holder[MAPPING_CHANNELS] = {};
    for (uint32_t l = 0; l < MAPPING_I_SET_MAX; ++l) {
        const mapping_i_set &e = m->sets_i[l];
        mapping_verdict &v = out->loads[l];
        if (!e.active) {
            v.verdict = MAPPING_ENTRY_INACTIVE;
            continue;
        }
        // This compares against every earlier active entry, measured or not. The first match wins,
        // so k is the earliest entry with this id.
        for (uint32_t k = 0; k < l && v.verdict == MAPPING_ENTRY_MEASURED; ++k) {
            if (m->sets_i[k].active && m->sets_i[k].id == e.id) {
                v = {MAPPING_ENTRY_REPEATED_ID, k, 0};
            }
        }
        if (v.verdict != MAPPING_ENTRY_MEASURED) {
            continue;
        }
        if (e.id >= MAPPING_I_SET_MAX) {
            v.verdict = MAPPING_ENTRY_ID_NOT_A_LOAD;
            continue;
        }
        // A voltage set with a matching id counts only if it was measured.
        bool set_measured = false;
        for (uint32_t s = 0; s < MAPPING_U_SET_ID_MAX; ++s) {
            set_measured = set_measured ||
                           (out->sets[s].verdict == MAPPING_SET_MEASURED && m->sets_u[s].id == e.u_set_id);
        }
        if (!set_measured) {
            v.verdict = MAPPING_ENTRY_NO_VOLTAGE_SET;
            continue;
        }
        // Only CT channels are checked. Active entries naming a voltage channel or one past
        // MAPPING_CHANNELS are skipped, not rejected.
        for (uint32_t j = 0; j < MAPPING_I_CH_MAX && v.verdict == MAPPING_ENTRY_MEASURED; ++j) {
            const uint32_t ch = e.i[j].channel;
            if (!e.i[j].active || ch < MAPPING_VOLTAGE_CHANNELS || ch >= MAPPING_CHANNELS) {
                continue;
            }
            if (used[ch]) {
                v = {MAPPING_ENTRY_CT_TAKEN, holder[ch], ch};
            }
            for (uint32_t k = 0; k < j && v.verdict == MAPPING_ENTRY_MEASURED; ++k) {
                if (e.i[k].active && e.i[k].channel == ch) {
                    // A channel repeated within this entry reports the entry's own index.
                    v = {MAPPING_ENTRY_CT_TAKEN, l, ch};
                }
            }
        }
        if (v.verdict != MAPPING_ENTRY_MEASURED) {
            continue;
        }
        // Channels are claimed only after every one has passed.
        for (const mapping_i_channel &ct : e.i) {
            if (ct.active && ct.channel >= MAPPING_VOLTAGE_CHANNELS && ct.channel < MAPPING_CHANNELS) {
                used[ct.channel] = true;
                holder[ct.channel] = l;
            }
        }
    }
}
