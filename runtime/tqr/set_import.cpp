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
constexpr size_t kMeterLoads = MAPPING_I_SET_MAX;

// An entry's "id" when it is a load id the meter measures.
std::optional<uint32_t> meterLoadId(const JsonItem &entry) {
    const std::optional<double> id = tqrEntryId(entry);
    if (!id || !(*id >= 0 && *id < static_cast<double>(kMeterLoads)) || *id != std::floor(*id)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(*id);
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

// judged is what the rule both servers share made of the entry at position.
void importLoad(const JsonItem &entry, size_t position, const TqrLoadEntry &judged) {
    using Kind = TqrLoadEntry::Kind;
    if (const std::optional<uint32_t> id = meterLoadId(entry)) {
        mappedLoads.ids.insert(*id);
    }
    if (const std::optional<uint32_t> instance = deviceInstance(entry)) {
        mappedLoads.instances.insert(*instance);
    }
    switch (judged.kind) {
    case Kind::inactive:
        return;
    case Kind::repeated:
        logMessage(LogLevel::Critical, "Mapping entry " + std::to_string(position) + " repeats load id " +
                                           judged.idText + " of entry " + std::to_string(judged.first) +
                                           ": refused");
        return;
    case Kind::skipped:
        logSkipped("Load", position, judged.why);
        return;
    case Kind::served:
        break;
    }
    // The root device's instance is Talvik's own: the other server has none.
    const uint32_t vdi = *deviceInstance(entry);
    if (vdi == communicationConfig.getBaseInstance()) {
        logSkipped("Load", position,
                   "vdi " + entry.requireChild("vdi").getText() + " is no virtual device instance");
        return;
    }
    if (loadMapping.count(static_cast<int32_t>(vdi)) != 0) {
        logSkipped("Load", position, "vdi " + entry.requireChild("vdi").getText() + " is taken already");
        return;
    }
    LoadSettings settings;
    settings.id = static_cast<int32_t>(judged.id);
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

}  // namespace

int tqrParseMapping(const char *body, size_t size, size_t count, void *) {
    const JsonItem root =
        tqrReadBody(body, size, count, "/api/v1/config/mapping return isn't valid JSON", LogLevel::Emergency);
    // Nothing is built from an answer that is no mapping, and its flag stays
    // clear: the start-up takes it for a missing answer and asks again.
    const TqrLoads judged = tqrJudgeLoads(root);
    if (judged.noMapping) {
        logMessage(LogLevel::Critical, std::string("No mapping in ") + kMappingWhere + ": " + *judged.noMapping);
        return static_cast<int>(size * count);
    }
    std::string version = "0";
    if (auto it = root.findChild("version"); it != root.end()) {
        version = it->getText();
    } else {
        logMessage(LogLevel::Notice, "No version in /data/mapping.");
    }
    logMessage(LogLevel::Debug, "Using mapping version v" + version);

    const JsonItem loads = root.findChild("loads")->toArray();
    for (size_t position = 0; position < judged.entries.size(); ++position) {
        // A stop ends the start-up within its normal time, whatever the
        // list holds; the start-up sees the stop and goes no further.
        if (shuttingDown.load()) {
            return static_cast<int>(size * count);
        }
        importLoad(loads.getChildAt(position).toObject(), position, judged.entries[position]);
    }
    if (judged.beyond) {
        logMessage(LogLevel::Critical,
                   "Ignoring loads beyond " + std::to_string(kMeterLoads) + " in " + kMappingWhere);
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
        pulse.scale = tqrPulseScaler(scaler);
        logMessage(LogLevel::Notice, "Pulse scaler is " + scaler);
        const std::string width = tqrNodeText(entry, "pulseWidth");
        pulse.pulseWidth = leadingInt(width);
        logMessage(LogLevel::Notice, "Pulse width is " + width);
        setsStorePulseInput(pulse);
    }
    tqrResponseReceived[tqrFlagPulseConfig].store(1);
    return static_cast<int>(size * count);
}
