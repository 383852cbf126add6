// TQR's channel mapping (GET /api/v1/config/mapping) as the meter's mapping
// record, so that both servers judge its load entries by the rule the
// measurement program applies (libarvent's mapping_measure) and serve
// exactly the loads it measures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// An entry's "id" as a number: a JSON number, or a text that the JSON
// library's conversion reads whole as one ("2"); none for anything else
// (missing, null, a boolean, a list, a text that is no number).
std::optional<double> tqrEntryId(const JsonItem &entry);

// What both servers make of one load entry of a mapping answer.
struct TqrLoadEntry {
    enum class Kind {
        inactive,  // "active" false: nothing of it is judged
        served,    // the meter measures it and the entry holds what a server needs
        skipped,   // active and not served: why says why
        repeated,  // active, an earlier active entry (first) holds its id
    };
    Kind kind = Kind::inactive;
    uint32_t id = 0;     // served: the load id
    std::string idText;  // repeated: the id as the lines give it
    size_t first = 0;    // repeated: the entry that holds the id
    std::string why;     // skipped: "id node not found", "CT channel 7 is taken by entry 0", ...
};

// The loads of a mapping answer, judged once for Talvik and Ulvora alike, so
// that for every answer both serve the same loads, the ones the measurement
// program measures.
struct TqrLoads {
    // Set when the answer is no mapping (no object, no list of loads): why.
    std::optional<std::string> noMapping;
    // The first 48 entries of the list, by position.
    std::vector<TqrLoadEntry> entries;
    // The list holds more entries than the meter takes.
    bool beyond = false;
};

// A list is an array, or an object whose members are taken in order as the
// JSON library converts it. An active entry is served when it has "active",
// an id (tqrEntryId) that is a load id of the meter (0 to 47) and that no
// earlier active entry holds, "vdi" as a virtual device instance that no
// earlier served entry took, "name", "input" and "cts", and the meter
// measures it (mapping_measure); an inactive entry's id is not looked at.
TqrLoads tqrJudgeLoads(const JsonItem &root);

// ---- a pulse input's values, read alike by both servers ----

// A count of /data/pulses: the meter's free-running 32-bit counter, as a
// JSON number or a text of its decimal digits. A whole number from -2^31 to
// 2^32 - 1 is taken as its low 32 bits (a count that a signed writer
// wrapped reads back as the counter's own), a number's fraction truncated;
// false for anything else.
bool tqrPulseCount(const JsonItem &item, uint32_t &count);

// A pulse entry's "scaler" from its text, fraction included ("0.01" is a
// hundredth): the number the text starts with. Throws std::invalid_argument
// when it is no finite number (std::out_of_range past a double's range).
double tqrPulseScaler(const std::string &text);
