// The import of TQR's live measurements into the present values of the
// object sets, once a second on the poller thread. The parsers only store
// values, each through the object's own setter and only into objects in
// service; they never change the sets.
#pragma once

#include <cstddef>

inline constexpr size_t tqrFlagLoadData = 8;
inline constexpr size_t tqrFlagInputData = 9;
inline constexpr size_t tqrFlagPulseData = 10;

// The magnitude conversion of a phase angle that TQR sends in radians.
inline constexpr double tqrDegreesPerRadian = 57.29577951308232;

// GET /api/v1/data/loads: {"load": [{"id", totals, "cts": [...]}, ...]}
// (the member's name in any letter case). The first entry of an id goes to
// the Load of that id: TQR lists the mapping's entries in order, and the
// first one of an id is the only one the meter can measure; a later entry
// of the id (a refused entry's empty record) is passed over. An entry
// lacking a key it needs is skipped whole. Without the member: a log line
// and nothing stored, the flag clear.
int tqrParseLoadData(const char *body, size_t size, size_t count, void *context);
// Gives every Load of the sets the values its id last had in the load data
// of this process, and every Input the lines its position last had in the
// input data, before the first poll of a start-up: a restart (a new
// mapping) shows no register of a load or input back at 0 until TQR
// answers. A Load given values is served (Load::valuesHeld); one whose id
// had none this process is not, until its live data come; and every
// PulseInput the count its position last had. A voltage input's measured
// objects and a pulse converter flag their values as none (status-flags
// fault) until the live data (or these) gave them theirs.
void tqrRestoreLoadData();
// Forgets what this process's live data gave, as a new process starts
// (tests).
void tqrForgetLiveData();
// GET /api/v1/data/inputs: {"Input": [{"id", "en", "freq", "lines"}, ...]},
// the element at position i for the Input held under i (none: skipped).
// Raises std::out_of_range when "Input" is missing.
int tqrParseInputData(const char *body, size_t size, size_t count, void *context);
// GET /api/v1/data/pulses: [{"count"}, ...], the element at position i for
// the pulse input of id i (none: skipped).
int tqrParsePulseData(const char *body, size_t size, size_t count, void *context);

// The load's 3-phase current unbalance in percent: the largest deviation
// of a CT's current from the total shared out over the CTs, against that
// share. 0 without CTs or without current.
double tqrCurrentUnbalance(float totalCurrent, const double *currents, size_t n);
