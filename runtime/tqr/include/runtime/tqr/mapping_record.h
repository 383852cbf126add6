// TQR's channel mapping (GET /api/v1/config/mapping) as the meter's mapping
// record, so that both servers judge its load entries by the rule the
// measurement program applies (libarvent's mapping_measure) and serve
// exactly the loads it measures.
#pragma once

#include <string>

#include "arvent.h"
#include "meter/json.h"

// The record of root's "loads" (the first 48 entries: id, "input" as the
// voltage set's id, active, the first three CT entries' channels and active
// flags) and "inputs" (the first two: id, active, the lines' active flags).
// TQR does not give the voltage channels: voltage input s is wired to sample
// channels 3s to 3s + 2. Whatever is missing or of no use reads as inactive
// (an entry, a CT, a line) or as an id that no load or set can have; nothing
// is refused or thrown.
mapping tqrMappingRecord(const JsonItem &root);

// Why entry l of m, which mapping_measure refused for its voltage set or a
// CT channel, is not measured ("its voltage input 1 is not measured", "CT
// channel 9 is taken by entry 0"); empty for the other verdicts.
std::string tqrNotMeasuredWhy(const mapping &m, uint32_t l, const mapping_verdict &v);
