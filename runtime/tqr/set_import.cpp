#include "runtime/tqr/set_import.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "meter/json.h"
#include "device/config.h"
#include "device/set_builder.h"
#include "runtime/events.h"
#include "runtime/log.h"
#include "runtime/tqr/mapping_record.h"
#include "runtime/tqr/parse_support.h"
#include "runtime/tqr/transport.h"

namespace {

// The largest instance a device may have; 4194303 means "unassigned".
constexpr int64_t kLastDeviceInstance = 4194302;

const char *const kMappingWhere = "/data/mapping";

// The first of keys that the object lacks, or null. Every key of an entry is
// checked before anything of it is built, so that a bad entry leaves nothing
// half made.
const char *missingKey(const JsonItem &object, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        if (object.findChild(key) == object.end()) {
            return key;
        }
    }
    return nullptr;
}

void logSkipped(const std::string &what, size_t position, const std::string &why) {
    logMessage(LogLevel::Critical,
               what + " " + std::to_string(position) + " in " + kMappingWhere + " skipped: " + why);
}

// ---- loads ----

// The current rating of a CT type in amperes; none for a type the meter
// does not know.
std::optional<double> ctRating(int type, const JsonItem &ct) {
    static const double ratings[] = {std::numeric_limits<float>::max(), 20, 50, 100, 200, 400, 1500, 3000, 6000};
    if (type >= 0 && type <= 8) {
        return ratings[type];
    }
    if (type == 9) {
        return ct.requireChild("maxRating").toDouble();
    }
    return std::nullopt;
}

// The loads the meter measures: the first entries of the list, as many as
// the mapping record holds, each with an id below that count.
constexpr size_t kMeterLoads = 48;

// An entry's "id" when it is a load id the meter measures.
std::optional<uint32_t> meterLoadId(const JsonItem &entry) {
    auto it = entry.findChild("id");
    if (it == entry.end()) {
        return std::nullopt;
    }
    const double id = it->toDouble();
    if (!(id >= 0 && id < static_cast<double>(kMeterLoads)) || id != std::floor(id)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(id);
}

// The entry's "vdi" when it is a virtual device instance.
std::optional<uint32_t> deviceInstance(const JsonItem &entry) {
    auto it = entry.findChild("vdi");
    if (it == entry.end()) {
        return std::nullopt;
    }
    const double vdi = it->toDouble();
    if (!(vdi >= 0 && vdi <= kLastDeviceInstance) || vdi != std::floor(vdi)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(vdi);
}

// The entry's position in the list, and whether the meter measures it (the
// rule the measurement program applies to the same mapping).
struct EntryVerdict {
    const mapping &record;
    size_t position;
    const mapping_verdict &verdict;
};

void importLoad(const JsonItem &entry, const EntryVerdict &judged) {
    const size_t position = judged.position;
    const std::optional<uint32_t> id = meterLoadId(entry);
    if (id) {
        mappedLoads.ids.insert(*id);
    }
    if (const std::optional<uint32_t> instance = deviceInstance(entry)) {
        mappedLoads.instances.insert(*instance);
    }
    if (const char *key = missingKey(entry, {"active"})) {
        logSkipped("Load", position, std::string(key) + " node not found");
        return;
    }
    if (!entry.requireChild("active").toBoolean()) {
        return;
    }
    if (const char *key = missingKey(entry, {"id"})) {
        logSkipped("Load", position, std::string(key) + " node not found");
        return;
    }
    // Only the first active entry of an id can be the load: a second one
    // would show that load's values, or none, under a device of its own.
    if (judged.verdict.verdict == MAPPING_ENTRY_REPEATED_ID) {
        logMessage(LogLevel::Critical, "Mapping entry " + std::to_string(position) + " repeats load id " +
                                           (id ? std::to_string(*id) : entry.requireChild("id").getText()) +
                                           " of entry " +
                                           std::to_string(judged.verdict.detail) + ": refused");
        return;
    }
    if (!id || judged.verdict.verdict == MAPPING_ENTRY_ID_NOT_A_LOAD) {
        logSkipped("Load", position,
                   "id " + entry.requireChild("id").getText() + " is no load id of the meter");
        return;
    }
    if (const char *key = missingKey(entry, {"vdi", "name", "input", "cts"})) {
        logSkipped("Load", position, std::string(key) + " node not found");
        return;
    }
    // An entry the meter does not measure has no values: served, it would
    // show zeros for a load that may draw power.
    if (judged.verdict.verdict != MAPPING_ENTRY_MEASURED) {
        logSkipped("Load", position,
                   tqrNotMeasuredWhy(judged.record, static_cast<uint32_t>(position), judged.verdict));
        return;
    }
    const double vdi = entry.requireChild("vdi").toDouble();
    if (!(vdi >= 0 && vdi <= kLastDeviceInstance) || vdi != std::floor(vdi) ||
        static_cast<uint32_t>(vdi) == communicationConfig.getBaseInstance()) {
        logSkipped("Load", position,
                   "vdi " + entry.requireChild("vdi").getText() + " is no virtual device instance");
        return;
    }
    if (loadMapping.count(static_cast<int32_t>(vdi)) != 0) {
        logSkipped("Load", position, "vdi " + entry.requireChild("vdi").getText() + " is taken already");
        return;
    }
    LoadSettings settings;
    settings.id = static_cast<int32_t>(*id);
    settings.vdi = static_cast<int32_t>(vdi);
    settings.name = entry.requireChild("name").getText();
    settings.input = entry.requireChild("input").toInteger();
    std::unique_ptr<Load> load = setsMakeLoad(settings);

    const JsonItem cts = entry.requireChild("cts").toArray();
    size_t i = 0;
    for (const JsonItem &item : cts) {
        const size_t k = i++;
        if (k > 2) {
            break;  // the meter has three CT groups per load
        }
        const JsonItem ct = item.toObject();
        if (const char *key = missingKey(ct, {"type", "channel", "active", "inverse"})) {
            logSkipped("CT", k,
                       std::string(key) + " node not found (load #" + std::to_string(load->getId()) + ")");
            continue;
        }
        const int type = ct.requireChild("type").toInteger();
        if (type == 9 && ct.findChild("maxRating") == ct.end()) {
            logSkipped("CT", k, "maxRating node not found (load #" + std::to_string(load->getId()) + ")");
            continue;
        }
        CtSettings group;
        group.rating = ctRating(type, ct);
        group.channel = static_cast<uint32_t>(ct.requireChild("channel").toInteger());
        group.active = ct.requireChild("active").toBoolean();
        group.inverse = ct.requireChild("inverse").toBoolean();
        if (group.active && !group.rating) {
            logMessage(LogLevel::Critical, "CT type " + std::to_string(type) + " of load #" +
                                               std::to_string(load->getId()) + " is unknown: no current limits");
        }
        setsAddCtGroup(*load, static_cast<int>(k + 1), group);
    }
    setsStoreLoad(std::move(load));
}

// ---- voltage inputs ----

void importInput(const JsonItem &entry, uint32_t position) {
    if (const char *key = missingKey(entry, {"active"})) {
        logSkipped("Input", position, std::string(key) + " node not found");
        return;
    }
    if (!entry.requireChild("active").toBoolean()) {
        return;
    }
    if (const char *key = missingKey(entry, {"id", "voltage", "service", "lines"})) {
        logSkipped("Input", position, std::string(key) + " node not found");
        return;
    }
    const JsonItem lines = entry.requireChild("lines").toArray();
    bool lineActive[3] = {false, false, false};
    for (size_t j = 0; j < 3; ++j) {
        if (j >= lines.getSize() || lines.getChildAt(j).findChild("active") == lines.getChildAt(j).end()) {
            logSkipped("Input", position, "line " + std::to_string(j + 1) + " has no active node");
            return;
        }
        lineActive[j] = lines.getChildAt(j).requireChild("active").toBoolean();
    }
    InputSettings settings;
    settings.id = entry.requireChild("id").toInteger();
    settings.voltage = entry.requireChild("voltage").toInteger();
    settings.service = entry.requireChild("service").toInteger();
    for (size_t j = 0; j < 3; ++j) {
        settings.lineActive[j] = lineActive[j];
    }
    setsStoreInput(position, settings);
}

// Whether the item is a number. It is read first: a number that fails its
// check turns null only then.
bool holdsNumber(const JsonItem &item) {
    (void)item.getText();
    return item.getType() == JsonItemType::Number;
}

// Why the answer is no mapping, or null when it is one: a list of loads
// whose entries the meter takes (the first kMeterLoads) are objects, each
// with a number as its "id". Whatever else is wrong with an entry costs that
// entry only; an answer without the list, or with entries that name no load,
// would otherwise stand for "no load is configured" and be taken as such.
// A list where only some entries lack their id is no mapping either: it is
// no answer TQR gives, and which of its loads are meant cannot be told.
std::optional<std::string> noMapping(const JsonItem &root) {
    if (root.getType() != JsonItemType::Object) {
        return std::string("the answer is no object");
    }
    const auto loads = root.findChild("loads");
    if (loads == root.end()) {
        return std::string("no loads node");
    }
    if (loads->getType() != JsonItemType::Array) {
        return std::string("loads is no list");
    }
    size_t position = 0;
    for (const JsonItem &entry : *loads) {
        if (position == kMeterLoads) {
            break;
        }
        const auto id = entry.getType() == JsonItemType::Object ? entry.findChild("id") : entry.end();
        if (id == entry.end() || !holdsNumber(*id)) {
            return "load " + std::to_string(position) + " has no id";
        }
        ++position;
    }
    return std::nullopt;
}

}  // namespace

int tqrParseMapping(const char *body, size_t size, size_t count, void *) {
    const JsonItem root =
        tqrReadBody(body, size, count, "/api/v1/config/mapping return isn't valid JSON", LogLevel::Emergency);
    // Nothing is built from an answer that is no mapping, and its flag stays
    // clear: the start-up takes it for a missing answer and asks again.
    if (const std::optional<std::string> why = noMapping(root)) {
        logMessage(LogLevel::Critical, std::string("No mapping in ") + kMappingWhere + ": " + *why);
        return static_cast<int>(size * count);
    }
    std::string version = "0";
    if (auto it = root.findChild("version"); it != root.end()) {
        version = it->getText();
    } else {
        logMessage(LogLevel::Notice, "No version in /data/mapping.");
    }
    logMessage(LogLevel::Debug, "Using mapping version v" + version);

    if (auto it = root.findChild("loads"); it != root.end()) {
        const JsonItem loads = it->toArray();
        const mapping record = tqrMappingRecord(root);
        mapping_measured verdicts;
        mapping_measure(&record, &verdicts);
        size_t position = 0;
        for (const JsonItem &entry : loads) {
            if (position == kMeterLoads) {
                logMessage(LogLevel::Critical,
                           "Ignoring loads beyond " + std::to_string(kMeterLoads) + " in " + kMappingWhere);
                break;
            }
            // A stop ends the start-up within its normal time, whatever the
            // list holds; the start-up sees the stop and goes no further.
            if (shuttingDown.load()) {
                return static_cast<int>(size * count);
            }
            importLoad(entry.toObject(), EntryVerdict{record, position, verdicts.loads[position]});
            ++position;
        }
    }
    if (auto it = root.findChild("inputs"); it != root.end()) {
        const JsonItem inputs = it->toArray();
        uint32_t position = 0;
        for (const JsonItem &entry : inputs) {
            importInput(entry.toObject(), position++);
        }
    } else {
        logMessage(LogLevel::Notice, "No inputs in /data/mapping.");
    }
    mappedLoads.arrived = true;
    tqrResponseReceived[tqrFlagMapping].store(1);
    return static_cast<int>(size * count);
}

// ---- pulse configuration ----

namespace {

// A number's leading decimal digits, as the pulse configuration gives them.
int leadingInt(const std::string &text) {
    return std::stoi(text);
}

// A number, fraction included ("0.01" is a hundredth).
double leadingNumber(const std::string &text) {
    const double v = std::stod(text);
    if (!std::isfinite(v)) {
        throw std::invalid_argument("not a finite number");
    }
    return v;
}

}  // namespace

int tqrParsePulseConfig(const char *body, size_t size, size_t count, void *) {
    const JsonItem root =
        tqrReadBody(body, size, count, "/api/v1/config/pulse return isn't valid JSON", LogLevel::Emergency);
    const JsonItem entries = root.toArray();
    for (const JsonItem &item : entries) {
        const JsonItem entry = item.toObject();
        const bool active = stringToBool(tqrNodeText(entry, "active"));
        const bool out = stringToBool(tqrNodeText(entry, "out"));
        if (!active || out) {
            continue;
        }
        PulseSettings pulse;
        const std::string idText = tqrNodeText(entry, "id");
        pulse.id = leadingInt(idText);
        logMessage(LogLevel::Notice, "Pulse ID is " + idText);
        pulse.out = out;
        logMessage(LogLevel::Notice, "Pulse is output: " + boolToString(out));
        pulse.active = active;
        logMessage(LogLevel::Notice, "Pulse is active: " + boolToString(active));
        pulse.type = tqrNodeText(entry, "type");
        logMessage(LogLevel::Notice, "Pulse type is " + pulse.type);
        const std::string param = tqrNodeText(entry, "param");
        pulse.units = static_cast<uint32_t>(leadingInt(param));
        logMessage(LogLevel::Notice, "Pulse units is " + param);
        const std::string scaler = tqrNodeText(entry, "scaler");
        pulse.scale = leadingNumber(scaler);
        logMessage(LogLevel::Notice, "Pulse scaler is " + scaler);
        const std::string width = tqrNodeText(entry, "pulseWidth");
        pulse.pulseWidth = leadingInt(width);
        logMessage(LogLevel::Notice, "Pulse width is " + width);
        setsStorePulseInput(pulse);
    }
    tqrResponseReceived[tqrFlagPulseConfig].store(1);
    return static_cast<int>(size * count);
}
