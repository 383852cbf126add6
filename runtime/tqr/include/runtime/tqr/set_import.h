// The imports that build Talvik's object sets from TQR: the channel mapping
// (the Loads with their virtual devices, the voltage Inputs on the root
// device) and the pulse configuration (the PulseInputs). They read TQR's
// documents and hand what they read to the sets' builder
// (device/set_builder.h). Both are TqrParsers that run under tqrMutex during
// start-up, while the maps are empty and no thread walks them; they fill
// loadMapping, inputMapping, pulseMapping, the loads' ObjectMaps and
// deviceObjectMap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/object_sets.h"

inline constexpr size_t tqrFlagPulseConfig = 3;
inline constexpr size_t tqrFlagMapping = 6;

// GET /api/v1/config/mapping: one Load per active "loads" entry (keyed by
// its "vdi"), one Input per active "inputs" entry (keyed by its position).
// Only the first 48 "loads" entries are the meter's, as the rest of the meter
// takes them (one line for the others); their ids and instances, active or
// not, go to mappedLoads. An entry lacking a key, an id the meter does not
// measure (outside 0..47), an active entry repeating the id of an earlier
// active one, an input with fewer than three "lines", a vdi that is no
// virtual device instance (outside 0..4194302, or the root's) or one taken
// already is skipped with a log line; the rest is built. A stop
// (shuttingDown) ends it before the next load entry, its flag left clear.
// Raises only std::invalid_argument for a body that is not JSON.
int tqrParseMapping(const char *body, size_t size, size_t count, void *context);

// GET /api/v1/config/pulse: an array of pulse entries; each active input
// ("active" true, "out" false) becomes a PulseInput whose converter joins
// the root device, linked to the first voltage input's notification class
// (none without inputs). A number that cannot be read raises
// std::invalid_argument (std::out_of_range beyond int), keeping the pulse
// inputs built before it.
int tqrParsePulseConfig(const char *body, size_t size, size_t count, void *context);
