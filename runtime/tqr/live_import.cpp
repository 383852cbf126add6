/*
 * Takes TQR's live data for loads, voltage inputs and pulse inputs and stores it into the objects
 * that the mapping import built in loadMapping, inputMapping and pulseMapping. Each parser reads
 * one answer body, stores the values of every usable entry, keeps a copy of that entry under
 * lastEntriesMutex and then sets its flag in tqrResponseReceived. A load copies its voltages from
 * its input's objects, and an input's total energy is the sum of its loads' energies, so inputs'
 * lines must be stored before loads and loads before input energies. tqrRestoreLoadData replays
 * the kept entries in that order, and tqrForgetLiveData drops them.
 */
#include "runtime/tqr/live_import.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/object_sets.h"
#include "meter/json.h"
#include "runtime/log.h"
#include "runtime/tqr/mapping_record.h"
#include "runtime/tqr/parse_support.h"
#include "runtime/tqr/transport.h"

namespace {

// An object whose units equal this value gets TQR's phase angles as they come; phaseAngle converts
// them to degrees for any other units.
constexpr uint32_t kUnitsRadians = 103;

// TQR's values travel as single precision.
double valueOf(const JsonItem &item) {
    // The value is rounded to single precision and widened back, so 0.1 is stored as the float
    // nearest to it, not as the double 0.1.
    return static_cast<float>(item.toDouble());
}

// Stores v unless a client holds the object out of service.
void store(MeasuredValue *object, double v) {
    // A null object is ignored, so a row whose object the load lacks stores nothing.
    if (object != nullptr && !object->isOutOfService()) {
        object->setPresentValue(v);
    }
}

// The meter's value came: the object no longer flags its present value as
// none, and its subscribers hear of the changed flags.
void arrived(MeasuredValue &object) {
    // setAwaitingValue reports whether the flag changed, so subscribers are notified once, on the
    // first value, not on every poll.
    if (object.setAwaitingValue(false)) {
        object.notifyCovSubscribers();
    }
}

// A value of an object that waits for its first (a voltage input's).
void storeArrived(MeasuredValue *object, double v) {
    if (object != nullptr) {
        store(object, v);
        arrived(*object);
    }
}

// Converts with tqrDegreesPerRadian unless the object's units are kUnitsRadians, and rounds the
// result to single precision like valueOf.
double phaseAngle(const MeasuredValue &object, double radians) {
    if (object.getUnits() == kUnitsRadians) {
        return radians;
    }
    return static_cast<float>(radians * tqrDegreesPerRadian);
}

// The first of keys the object lacks, or null; logged as not found in where.
const char *missingKey(const JsonItem &object, std::initializer_list<const char *> keys, const char *where) {
    // Stops at the first missing key, so an entry logs one line however many keys it lacks, and
    // the order of keys sets which one is named.
    for (const char *key : keys) {
        if (object.findChild(key) == object.end()) {
            logMessage(LogLevel::Critical, std::string(key) + " node not found in " + where);
            return key;
        }
    }
    return nullptr;
}

// ---- loads ----

const char *const kLoadsWhere = "/data/loads";

// Totals read straight from the entry: key, analog input, large analog
// value (0: none), divided by 1000.
struct TotalRow {
    const char *key;
    uint32_t ai;
    uint32_t lav;
    bool kilo;
};

// storeLoad stores these rows, then copies the input's voltages, then stores kTotalsAfterVoltages.
const TotalRow kTotalsBeforeVoltages[] = {{"tot_p", 8, 0, true}, {"tot_a", 9, 0, false}};
const TotalRow kTotalsAfterVoltages[] = {
    {"tot_s", 13, 0, true},
    {"tot_q", 10, 0, true},
    {"tot_apf", 11, 0, false},
    {"tot_dpf", 12, 0, false},
};
// These rows must be stored before the sums in storeLoad, which read large analog values 8 to 11
// and analog inputs 147 to 150 back from the objects.
const TotalRow kEnergies[] = {
    {"tot_demand", 17, 0, true},        {"tot_wh", 140, 1, true},
    {"tot_vah", 141, 2, true},          {"tot_varh", 142, 3, true},
    {"tot_wh_in", 144, 5, true},        {"tot_wh_out", 143, 4, true},
    {"tot_vah_in", 146, 7, true},       {"tot_vah_out", 145, 6, true},
    {"tot_varh_cap_dis", 148, 9, true}, {"tot_varh_ind_dis", 150, 11, true},
    {"tot_varh_cap_gen", 147, 8, true}, {"tot_varh_ind_gen", 149, 10, true},
};

// One CT entry's values: key, position in the group, divided by 1000.
struct CtRow {
    const char *key;
    uint32_t p;
    bool kilo;
};

// These rows precede the two sums in storeCt, which read positions 15 to 18 back from the objects.
const CtRow kCtBeforeSums[] = {
    {"a", 0, false},
    {"p", 2, true},
    {"s", 3, true},
    {"q", 4, true},
    {"wh", 8, true},
    {"vah", 10, true},
    {"varh", 9, true},
    {"wh_out", 11, true},
    {"wh_in", 12, true},
    {"vah_in", 14, true},
    {"vah_out", 13, true},
    {"varh_cap_dis", 16, true},
    {"varh_cap_gen", 15, true},
    {"varh_ind_dis", 18, true},
    {"varh_ind_gen", 17, true},
};
const CtRow kCtAfterSums[] = {
    {"thd", 5, false}, {"demand", 1, true}, {"pd", 19, true}, {"apf", 6, false}, {"dpf", 7, false},
};

// tot_thd and tot_pd are not required: eitherKey reads 0 when neither spelling is present.
const std::initializer_list<const char *> kLoadKeys = {"id",
                                                       "tot_p",
                                                       "tot_a",
                                                       "tot_s",
                                                       "tot_q",
                                                       "tot_apf",
                                                       "tot_dpf",
                                                       "tot_demand",
                                                       "tot_wh",
                                                       "tot_vah",
                                                       "tot_varh",
                                                       "tot_wh_in",
                                                       "tot_wh_out",
                                                       "tot_vah_in",
                                                       "tot_vah_out",
                                                       "tot_varh_cap_dis",
                                                       "tot_varh_ind_dis",
                                                       "tot_varh_cap_gen",
                                                       "tot_varh_ind_gen",
                                                       "cts"};
// Required only of a CT entry whose "en" is true.
const std::initializer_list<const char *> kCtKeys = {"a",
                                                     "p",
                                                     "s",
                                                     "q",
                                                     "wh",
                                                     "vah",
                                                     "varh",
                                                     "wh_out",
                                                     "wh_in",
                                                     "vah_in",
                                                     "vah_out",
                                                     "varh_cap_dis",
                                                     "varh_cap_gen",
                                                     "varh_ind_dis",
                                                     "varh_ind_gen",
                                                     "thd",
                                                     "demand",
                                                     "pd",
                                                     "apf",
                                                     "dpf",
                                                     "ph"};

// Every key the entry's stores need, its first three CT entries included:
// an entry that lacks one is skipped before anything of it is stored.
bool loadEntryComplete(const JsonItem &entry) {
    // Checking every key first is what lets storeLoad use requireChild without a partly stored
    // load.
    if (missingKey(entry, kLoadKeys, kLoadsWhere) != nullptr) {
        return false;
    }
    const JsonItem cts = entry.requireChild("cts").toArray();
    size_t k = 0;
    for (const JsonItem &item : cts) {
        // Only positions 0, 1 and 2 are checked, the same CT entries that storeLoad stores.
        if (k++ > 2) {
            break;
        }
        const JsonItem ct = item.toObject();
        // "en" is needed even by a CT that is not enabled, because storeLoad reads it for every
        // one of the three.
        if (missingKey(ct, {"en"}, kLoadsWhere) != nullptr) {
            return false;
        }
        if (ct.requireChild("en").toBoolean() && missingKey(ct, kCtKeys, kLoadsWhere) != nullptr) {
            return false;
        }
    }
    return true;
}

void storeRow(Load &load, const JsonItem &entry, const TotalRow &row) {
    const double v = valueOf(entry.requireChild(row.key));
    // A kilo row divides by 1000: a tot_p of 1500 is stored as 1.5.
    const double stored = row.kilo ? v / 1000 : v;
    if (row.lav != 0) {
        store(load.largeAnalogValue(row.lav), stored);
    }
    store(load.analogInput(row.ai), stored);
}

// The first of the two spellings present, else 0.
double eitherKey(const JsonItem &entry, const char *key, const char *other) {
    // When both spellings are present, the first one given wins.
    if (auto it = entry.findChild(key); it != entry.end()) {
        return valueOf(*it);
    }
    if (auto it = entry.findChild(other); it != entry.end()) {
        return valueOf(*it);
    }
    return 0.0;
}

double presentOf(const MeasuredValue *object) {
    return object->getPresentValue();
}

void storeCt(Load &load, int group, const JsonItem &ct) {
    // Groups 1 to 3 start at analog inputs 30, 60 and 90; for the second CT, "a" goes to 60 and
    // its phase angle to 80.
    const uint32_t first = 30 * static_cast<uint32_t>(group);
    const auto at = [&](uint32_t p) { return load.analogInput(first + p); };
    for (const CtRow &row : kCtBeforeSums) {
        const double v = valueOf(ct.requireChild(row.key));
        store(at(row.p), row.kilo ? v / 1000 : v);
    }
    // Each sum reads back what was just stored, so an out-of-service part contributes its held
    // value: position 22 is 15 plus 16, and 21 is 18 plus 17.
    store(at(22), presentOf(at(15)) + presentOf(at(16)));
    store(at(21), presentOf(at(18)) + presentOf(at(17)));
    for (const CtRow &row : kCtAfterSums) {
        const double v = valueOf(ct.requireChild(row.key));
        store(at(row.p), row.kilo ? v / 1000 : v);
    }
    store(at(20), phaseAngle(*at(20), valueOf(ct.requireChild("ph"))));
}

void storeLoad(Load &load, const JsonItem &entry) {
    for (const TotalRow &row : kTotalsBeforeVoltages) {
        storeRow(load, entry, row);
    }
    // The load's voltages are its input's, as the last input poll left them.
    auto input = inputMapping.find(static_cast<uint32_t>(load.getInput()));
    const Input *source = input == inputMapping.end() ? nullptr : input->second.get();
    if (source != nullptr) {
        for (uint32_t i = 1; i <= 6; ++i) {
            store(load.analogInput(i), presentOf(source->analogInput(i - 1)));
        }
        store(load.analogInput(7), presentOf(source->analogInput(12)));
    }
    for (const TotalRow &row : kTotalsAfterVoltages) {
        storeRow(load, entry, row);
    }
    store(load.analogInput(14), eitherKey(entry, "tot_thd", "tot_Thd"));
    // The peak demand is divided by 1000, like the kilo rows.
    store(load.analogInput(15), eitherKey(entry, "tot_pd", "tot_Pd") / 1000);
    for (const TotalRow &row : kEnergies) {
        storeRow(load, entry, row);
    }
    // The same two sums as in storeCt, applied to the load's totals: large analog value 13 is 8
    // plus 9, analog input 152 is 147 plus 148, large analog value 12 is 11 plus 10, and analog
    // input 151 is 150 plus 149.
    store(load.largeAnalogValue(13),
          presentOf(load.largeAnalogValue(8)) + presentOf(load.largeAnalogValue(9)));
    store(load.analogInput(152), presentOf(load.analogInput(147)) + presentOf(load.analogInput(148)));
    store(load.largeAnalogValue(12),
          presentOf(load.largeAnalogValue(11)) + presentOf(load.largeAnalogValue(10)));
    store(load.analogInput(151), presentOf(load.analogInput(150)) + presentOf(load.analogInput(149)));

    // Stays 0 without CT entries or when the input's service is other than 1 or 2.
    double unbalance = 0.0;
    const JsonItem cts = entry.requireChild("cts").toArray();
    if (cts.getSize() > 0) {
        std::vector<double> currents;
        size_t k = 0;
        for (const JsonItem &item : cts) {
            // The position counts disabled CT entries too, so each CT keeps its own group: when
            // the second is disabled, the third still goes to group 3.
            const size_t position = k++;
            if (position > 2) {
                break;
            }
            const JsonItem ct = item.toObject();
            if (!ct.requireChild("en").toBoolean()) {
                continue;
            }
            // Only enabled CT entries' currents take part in the unbalance.
            currents.push_back(valueOf(ct.requireChild("a")));
            storeCt(load, static_cast<int>(position + 1), ct);
        }
        if (source != nullptr && (source->getService() == 1 || source->getService() == 2)) {
            const float total = static_cast<float>(entry.requireChild("tot_a").toDouble());
            unbalance = tqrCurrentUnbalance(total, currents.data(), currents.size());
        }
    }
    store(load.analogInput(16), unbalance);
    // Marks the load as fed, which storeInputEnergy requires of every load before it sums.
    load.setValuesHeld();
}

// The entry each load id last stored, for the next start-up's Loads.
std::mutex lastEntriesMutex;
// Keyed by load id, so one entry is kept per id, even when several Loads share that id.
std::map<int32_t, JsonItem> lastEntries;

// ---- voltage inputs ----

const char *const kInputsWhere = "/data/inputs";

// The element each voltage input position last stored, for the next
// start-up's Inputs (guarded by lastEntriesMutex).
std::map<uint32_t, JsonItem> lastInputEntries;

// Sums large analog value 1 of every load whose input equals id. With loads of 12 and 30 the total
// is 42. If any of those loads has not yet been fed, nothing is stored; with no such load, the
// input keeps awaiting its value.
void storeInputEnergy(Input &input, int id) {
    LargeAnalogValue &energy = input.totalEnergy();
    if (energy.isOutOfService()) {
        return;
    }
    double sum = 0.0;
    bool fed = false;
    for (const auto &[vdi, load] : loadMapping) {
        if (load->getInput() == id) {
            // A load without its values would add its 0: the sum would be
            // short by its energy.
            if (!load->valuesHeld()) {
                return;
            }
            sum += load->largeAnalogValue(1)->getPresentValue();
            fed = true;
        }
    }
    // Stored once, as the total: the partial sums are no value of the
    // input and would reach COV subscribers as such.
    if (fed) {
        energy.setPresentValue(sum);
        input.totalEnergySingle().setPresentValue(sum);
        arrived(energy);
        arrived(input.totalEnergySingle());
    }
}

void storeInputLines(Input &input, const JsonItem &entry) {
    // The frequency is optional and goes to analog input 12, which storeLoad copies to every load
    // of this input.
    if (auto it = entry.findChild("freq"); it != entry.end()) {
        storeArrived(input.analogInput(12), valueOf(*it));
    }
    const JsonItem lines = entry.requireChild("lines").toArray();
    size_t j = 0;
    for (const JsonItem &item : lines) {
        const size_t line = j++;
        // Line n's values go to analog inputs n, 3 + n, 6 + n and 9 + n; for the third line (n =
        // 2) these are 2, 5, 8 and 11.
        if (line > 2) {
            break;
        }
        const JsonItem values = item.toObject();
        if (auto it = values.findChild("v"); it != values.end()) {
            storeArrived(input.analogInput(line), valueOf(*it));
        }
        if (auto it = values.findChild("v_ll"); it != values.end()) {
            storeArrived(input.analogInput(3 + line), valueOf(*it));
        }
        if (auto it = values.findChild("ph"); it != values.end()) {
            AnalogInput *angle = input.analogInput(6 + line);
            storeArrived(angle, phaseAngle(*angle, valueOf(*it)));
        }
        if (auto it = values.findChild("thd"); it != values.end()) {
            storeArrived(input.analogInput(9 + line), valueOf(*it));
        }
    }
}

// The energy is summed from the loads as the last load poll left them, before this entry's lines
// are stored.
void storeInput(Input &input, int id, const JsonItem &entry) {
    storeInputEnergy(input, id);
    storeInputLines(input, entry);
}

// ---- pulse inputs ----

// The count each pulse position last stored, for the next start-up's
// PulseInputs (guarded by lastEntriesMutex).
std::map<int32_t, uint32_t> lastPulseCounts;

// The awaiting flag is cleared even for an out-of-service converter, whose count is then left
// unchanged. Subscribers hear of it only after the count is set.
void storeCount(PulseConverter &converter, uint32_t n) {
    const bool changed = converter.setAwaitingValue(false);
    if (!converter.isOutOfService()) {
        converter.setCount(n);
    }
    if (changed) {
        converter.notifyCovSubscribers();
    }
}

}  // namespace

// The largest absolute deviation of a CT current from the average share, as a percentage. A total
// of 30 over currents 12, 9 and 9 gives a share of 10, a deviation of 2 and a result of 20. No
// currents, a share of 0 or any result that is not finite gives 0.
double tqrCurrentUnbalance(float totalCurrent, const double *currents, size_t n) {
    if (n == 0) {
        return 0.0;
    }
    // The share is computed and rounded in single precision, like TQR's values.
    const double share = static_cast<float>(totalCurrent / static_cast<float>(n));
    if (share == 0.0 || !std::isfinite(share)) {
        return 0.0;
    }
    double deviation = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = currents[i] > share ? currents[i] - share : share - currents[i];
        if (d > deviation) {
            deviation = d;
        }
    }
    const double unbalance = deviation / share * 100;
    return std::isfinite(unbalance) ? unbalance : 0.0;
}

int tqrParseLoadData(const char *body, size_t size, size_t count, void *) {
    const JsonItem root =
        tqrReadBody(body, size, count, "/api/v1/data/loads return isn't valid JSON", LogLevel::Emergency);
    // The member as it is spelled: the presence test and the read must find
    // the same one.
    auto member = root.findChildIgnoringCase("Load");
    if (member == root.end()) {
        logMessage(LogLevel::Emergency, "No load in /data/loads.");
        logMessage(LogLevel::Debug, "Rec'd " + std::string(body, size * count));
        // Without the member, the flag stays clear and the body still reads as fully taken.
        return static_cast<int>(size * count);
    }
    const JsonItem entries = member->toArray();
    std::set<int32_t> listed;
    for (const JsonItem &item : entries) {
        const JsonItem entry = item.toObject();
        auto id = entry.findChild("id");
        if (id == entry.end()) {
            logMessage(LogLevel::Critical, std::string("id node not found in ") + kLoadsWhere);
            continue;
        }
        // Only the first entry of an id in the answer is used; later entries with that id are
        // passed over without a log line.
        const int32_t loadId = id->toInteger();
        if (!listed.insert(loadId).second) {
            continue;
        }
        bool checked = false;
        // Every Load with this id gets the entry. Completeness is checked once, at the first
        // match; an incomplete entry stores nothing and leaves the entry kept from before. An id
        // that no Load has is never checked.
        for (auto &[vdi, load] : loadMapping) {
            if (load->getId() != loadId) {
                continue;
            }
            if (!checked) {
                if (!loadEntryComplete(entry)) {
                    break;
                }
                checked = true;
            }
            storeLoad(*load, entry);
            std::lock_guard<std::mutex> lock(lastEntriesMutex);
            lastEntries.insert_or_assign(loadId, entry);
        }
    }
    // Set even when every entry was skipped.
    tqrResponseReceived[tqrFlagLoadData].store(1);
    return static_cast<int>(size * count);
}

// The lock is held throughout, so no poll can replace a kept entry halfway through the replay.
void tqrRestoreLoadData() {
    std::lock_guard<std::mutex> lock(lastEntriesMutex);
    // The inputs' lines first: a load's voltages are its input's.
    for (auto &[position, input] : inputMapping) {
        if (auto it = lastInputEntries.find(position); it != lastInputEntries.end()) {
            storeInputLines(*input, it->second);
        }
    }
    for (auto &[vdi, load] : loadMapping) {
        if (auto it = lastEntries.find(load->getId()); it != lastEntries.end()) {
            storeLoad(*load, it->second);
        }
    }
    // Pulse counts are replayed between the loads and the input energies, which need every load of
    // an input fed before they sum.
    for (auto &[id, pulse] : pulseMapping) {
        if (auto it = lastPulseCounts.find(id); it != lastPulseCounts.end()) {
            storeCount(pulse->converter(), it->second);
        }
    }
    // The inputs' energies last: the sums of their loads' energies.
    for (auto &[position, input] : inputMapping) {
        if (auto it = lastInputEntries.find(position); it != lastInputEntries.end()) {
            // Kept input entries always hold "id", since tqrParseInputData skips any entry without
            // it.
            storeInputEnergy(*input, it->second.requireChild("id").toInteger());
        }
    }
}

// After this, a restore finds nothing and leaves every object as it is.
void tqrForgetLiveData() {
    std::lock_guard<std::mutex> lock(lastEntriesMutex);
    lastEntries.clear();
    lastInputEntries.clear();
    lastPulseCounts.clear();
}

int tqrParseInputData(const char *body, size_t size, size_t count, void *) {
    const JsonItem root =
        tqrReadBody(body, size, count, "/api/v1/data/inputs return isn't valid JSON", LogLevel::Emergency);
    // Unlike the load answer, the member's case must match exactly, and its absence throws.
    auto member = root.findChild("Input");
    if (member == root.end()) {
        logMessage(LogLevel::Critical, std::string("Input node not found in ") + kInputsWhere);
        throw std::out_of_range("Input node not found");
    }
    const JsonItem entries = member->toArray();
    uint32_t position = 0;
    for (const JsonItem &item : entries) {
        // The position counts every element, the skipped ones included, so it stays aligned with
        // the positions of the mapping's inputs.
        const uint32_t i = position++;
        const JsonItem entry = item.toObject();
        if (missingKey(entry, {"id", "en"}, kInputsWhere) != nullptr ||
            !entry.requireChild("en").toBoolean()) {
            continue;
        }
        if (missingKey(entry, {"lines"}, kInputsWhere) != nullptr) {
            continue;
        }
        // Only inputs the mapping built are stored; the entry's "id" is passed on so
        // storeInputEnergy can match it to the loads' inputs.
        auto input = inputMapping.find(i);
        if (input == inputMapping.end()) {
            continue;  // a voltage input the mapping does not use
        }
        storeInput(*input->second, entry.requireChild("id").toInteger(), entry);
        std::lock_guard<std::mutex> lock(lastEntriesMutex);
        lastInputEntries.insert_or_assign(i, entry);
    }
    tqrResponseReceived[tqrFlagInputData].store(1);
    return static_cast<int>(size * count);
}

int tqrParsePulseData(const char *body, size_t size, size_t count, void *) {
    const JsonItem root =
        tqrReadBody(body, size, count, "/api/v1/data/pulses return isn't valid JSON", LogLevel::Emergency);
    const JsonItem entries = root.toArray();
    int32_t position = 0;
    for (const JsonItem &item : entries) {
        // Positions count every element, so the i-th element always belongs to pulse input i.
        const int32_t i = position++;
        auto pulse = pulseMapping.find(i);
        if (pulse == pulseMapping.end()) {
            continue;  // a pulse channel that is no configured input
        }
        const JsonItem entry = item.toObject();
        auto it = entry.findChild("count");
        uint32_t n = 0;
        // tqrPulseCount reads a wrapped signed count as the counter's own: -1 becomes 4294967295.
        if (it == entry.end() || !tqrPulseCount(*it, n)) {
            logMessage(LogLevel::Critical,
                       "count of pulse " + std::to_string(i) + " in /data/pulses missing or unusable");
            continue;
        }
        storeCount(pulse->second->converter(), n);
        std::lock_guard<std::mutex> lock(lastEntriesMutex);
        lastPulseCounts.insert_or_assign(i, n);
    }
    tqrResponseReceived[tqrFlagPulseData].store(1);
    return static_cast<int>(size * count);
}
