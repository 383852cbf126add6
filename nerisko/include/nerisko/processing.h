#pragma once
// The processing thread: for each active voltage set of the mapping it cuts
// the calibrated channel rings into consecutive windows of five fundamental
// cycles and computes one five-cycle result per window (frequency, RMS,
// line-to-line RMS, fundamental, harmonics and phase of every voltage; RMS,
// fundamental, harmonics, phase and real power of every CT, with the load
// totals), which it hands to the five-cycle event list. It also drains the
// rings that the mapping does not use, so that no ring fills.
//
// The mapping is checked when processing starts. Which voltage sets and
// load entries are measured is libarvent's rule (mapping_measure), which the
// servers apply too: a voltage set whose first entry is inactive or whose
// channels are not voltage channels or are used twice is not measured, nor
// a load entry that repeats an earlier active entry's id, has an id of 48
// or more, has no measured voltage set or a CT channel used twice; each is
// left out with a log line. Of a measured load, a CT whose channel is not a
// CT ring of this front end or whose scale is not a finite positive number
// is not read. A PT
// ratio that is not applied is named in a warning once per mapping started.
//
// A set whose voltage gives no frequency evaluates its currents at the
// grid's frequency as last measured on either set (the default frequency
// only before any was measured), with the default-frequency flag set.

#include "arvent.h"
#include "nerisko/processing_set.h"

#include <cstdint>

constexpr uint32_t PROCESSING_WINDOW = 2048;        // window and FFT length, samples
constexpr uint32_t PROCESSING_CYCLES = 5;           // fundamental cycles per result
constexpr float PROCESSING_WINDOW_TOLERANCE = 5.0f;  // samples
constexpr double PROCESSING_VOLTAGE_BASE = 0.0001451642;           // V per ring unit at PT ratio 1
constexpr double PROCESSING_CT_BASE = 1.959007906626506e-06;       // V at the CT input per ring unit

// Amperes per ring unit of a CT entry by its sensor type; 0 for an unknown
// type. Type 9 (rated current and millivolts) and 10 (factor) can give a
// zero, infinite or NaN scale for bad entries: the caller refuses those.
float ct_scale(const mapping_i_channel *ct);
// Sensor types whose output is di/dt and is integrated first.
bool ct_is_flexible(uint32_t ct_type);
// The starting current of a CT entry, in amperes: below it the CT registers
// nothing. It is 0.1 % of the rated current, the starting current of the
// accuracy class 0.5S of transformer-operated meters: what remains of the
// noise once the calibrated floor drifted (temperature, age) stays below it,
// while every current a meter of that class must register is above it. The
// rated current is the entry's own for type 9; types 1 to 8 are rated 20,
// 50, 100, 200 and 400 A, the flexible sensors 1500, 3000 and 6000 A (one
// scale for all three: it cannot tell their rating); types 0 and 10 take the
// current that gives the input's rated 333 mV at their scale. 0 for an entry
// without a usable rating.
float ct_starting_current(const mapping_i_channel *ct);
// Whether a PT ratio is applied: 0.001..1000, both included.
bool pt_ratio_usable(double pt_ratio);
// Volts per ring unit for a PT ratio; a ratio that is not applied (outside
// 0.001..1000, or not a number) gives the scale of ratio 1: the voltages
// on the wire, never the ring units taken for volts.
float voltage_scale(double pt_ratio);

// A ratio as the log shows it: the shortest text that reads back as the
// same double (1000.0000001, not 1000).
struct ratio_text {
    char text[32];
};
ratio_text exact_ratio(double ratio);

// Window, FFT and frequency set-ups and the ring cursors; after acquisition_init.
bool processing_init();
// Copies and checks the mapping, builds the processing sets and starts the
// thread; true when it runs. Refused (false) while processing runs.
bool processing_start(const mapping *m);
// Stops the thread and waits for its end, including the pass under way and
// its callbacks. Safe when nothing runs.
void processing_stop();
// Waits for the thread's end (processing_stop already does).
void processing_join();
// Stops processing if needed, releases the buffers and set-ups, then the
// acquisition (rings, calibration kernel).
void processing_cleanup();

// Offline driving, for a caller that feeds the rings itself on the same
// thread (the benchmark and tests): processing_start_offline sets up as
// processing_start but starts no thread; each processing_pass runs one pass
// of the thread (every processing set, then the drain of unused rings) and
// tells whether a result was produced. processing_stop ends it.
bool processing_start_offline(const mapping *m);
bool processing_pass();

// The processing sets of the running mapping (slot 0, 1); for tests.
const processing_set_t *processing_get_set(uint32_t slot);
// Whether the ring of channel ch is read by the running mapping.
bool processing_channel_used(uint32_t ch);
