#pragma once
// What the parts of the aggregation share among themselves and with tests.

#include "nerisko/agg.h"

// The pulse output after agg_init: the baseline and the part of a pulse
// owed are kept; the next closed second of the driving load takes the
// baseline again only when the restored register is below it.
void agg_pulse_out_restart();
// Before a closed second's energies are added: takes the baseline from the
// driving load's register when none is held.
void agg_pulse_out_seed(const processing_set_t *set, const avg_buf_t *a);
// After the one-second list: reports the pulses due.
void agg_pulse_out_step(const processing_set_t *set, const avg_buf_t *a);

// Settings of the pulse output as they are in force (tests).
struct agg_pulse_out_settings {
    bool enabled = false;
    int32_t param = 0;
    double scaler = -1.0;
    int32_t load_id = -1;
    uint32_t u_set_id = 0;  // the mapping's id of the load's voltage set
};
agg_pulse_out_settings agg_pulse_out_get();
// The baseline (Wh, VAh or varh) and whether one is held (tests).
double agg_pulse_out_baseline(bool *seeded);

// At a set's first result after agg_init (processing thread): moves the
// registers, and the demand statistics, to the slots of the loads of ps, by
// load id (see agg_energy.cpp). Nothing while EX measures on its own mapping.
void agg_energy_follow_loads(uint32_t set, const processing_set_t *ps);

// Tests: forgets that a save failed or was asked for and that registers are
// held, so that agg_init loads from the files.
void agg_forget_failed_saves();
