#include "runtime/tqr/mapping_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <locale.h>
#include <stdlib.h>

namespace {

// A member that is a whole number from 0 to 2^32 - 1, else fallback.
uint32_t wholeOr(const JsonItem &object, const char *key, uint32_t fallback) {
    auto it = object.findChild(key);
    if (it == object.end() || it->getType() == JsonItemType::Null) {
        return fallback;
    }
    const double v = it->toDouble();
    if (!(v >= 0 && v <= 4294967295.0) || v != std::floor(v)) {
        return fallback;
    }
    return static_cast<uint32_t>(v);
}

bool isTrue(const JsonItem &object, const char *key) {
    auto it = object.findChild(key);
    return it != object.end() && it->toBoolean();
}

// The member key of root as the imports read it: an array (an object's
// members in order; anything else empty), an empty one when it is missing.
JsonItem arrayOf(const JsonItem &root, const char *key) {
    auto it = root.findChild(key);
    return it == root.end() ? JsonItem(JsonItemType::Array) : it->toArray();
}

// No set and no load has this id: the ids TQR gives that are no whole
// number are kept apart from one another.
constexpr uint32_t kNoId = UINT32_MAX;

}  // namespace

mapping tqrMappingRecord(const JsonItem &root) {
    mapping m{};
    const JsonItem inputs = arrayOf(root, "inputs");
    for (uint32_t s = 0; s < MAPPING_U_SET_ID_MAX && s < inputs.getSize(); ++s) {
        const JsonItem &entry = inputs.getChildAt(s);
        mapping_u_set &u = m.sets_u[s];
        u.id = wholeOr(entry, "id", kNoId);
        u.active = u.id != kNoId && isTrue(entry, "active");
        const JsonItem lines = arrayOf(entry, "lines");
        for (uint32_t k = 0; k < MAPPING_U_CH_MAX; ++k) {
            u.u[k].channel = 3 * s + k;
            u.u[k].active = k < lines.getSize() && isTrue(lines.getChildAt(k), "active");
        }
    }
    const JsonItem loads = arrayOf(root, "loads");
    for (uint32_t l = 0; l < MAPPING_I_SET_MAX && l < loads.getSize(); ++l) {
        const JsonItem &entry = loads.getChildAt(l);
        mapping_i_set &e = m.sets_i[l];
        const std::optional<double> id = tqrEntryId(entry);
        e.id = id && *id >= 0 && *id <= 4294967295.0 && *id == std::floor(*id) ? static_cast<uint32_t>(*id)
                                                                                : kNoId - l;
        e.u_set_id = wholeOr(entry, "input", kNoId);
        e.active = isTrue(entry, "active");
        const JsonItem cts = arrayOf(entry, "cts");
        for (uint32_t j = 0; j < MAPPING_I_CH_MAX && j < cts.getSize(); ++j) {
            const JsonItem &ct = cts.getChildAt(j);
            e.i[j].channel = wholeOr(ct, "channel", 0);
            e.i[j].active = isTrue(ct, "active");
        }
    }
    return m;
}

std::string tqrNotMeasuredWhy(const mapping &m, uint32_t l, const mapping_verdict &v) {
    switch (v.verdict) {
    case MAPPING_ENTRY_NO_VOLTAGE_SET:
        return "its voltage input " + std::to_string(m.sets_i[l].u_set_id) + " is not measured";
    case MAPPING_ENTRY_CT_TAKEN:
        if (v.detail == l) {
            return "CT channel " + std::to_string(v.channel) + " is used twice in it";
        }
        return "CT channel " + std::to_string(v.channel) + " is taken by entry " + std::to_string(v.detail);
    default:
        return {};
    }
}

std::optional<double> tqrEntryId(const JsonItem &entry) {
    auto it = entry.findChild("id");
    if (it == entry.end()) {
        return std::nullopt;
    }
    // The text first: the item's type is known once it is read.
    const std::string text = it->getText();
    switch (it->getType()) {
    case JsonItemType::Number:
        return it->toDouble();
    case JsonItemType::String: {
        // The library reads a text by strtod in the C locale; only a text
        // read whole is a number.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
        if (text.empty()) {
            return std::nullopt;
        }
        char *end = nullptr;
        (void)strtod_l(text.c_str(), &end, cLocale);
        if (end != text.c_str() + text.size()) {
            return std::nullopt;
        }
        return it->toDouble();
    }
    default:
        return std::nullopt;
    }
}

namespace {

constexpr size_t kMeterLoads = MAPPING_I_SET_MAX;
constexpr double kLastDeviceInstance = 4194302;  // 4194303: no instance

bool has(const JsonItem &object, const char *key) { return object.findChild(key) != object.end(); }

// An id as the lines give it: the whole number, else the answer's text.
std::string idText(const JsonItem &entry) {
    const std::optional<double> id = tqrEntryId(entry);
    if (id && *id == std::floor(*id) && std::fabs(*id) < 1e15) {
        return std::to_string(static_cast<long long>(*id));
    }
    auto it = entry.findChild("id");
    return it == entry.end() ? std::string() : it->getText();
}

}  // namespace

TqrLoads tqrJudgeLoads(const JsonItem &root) {
    using Kind = TqrLoadEntry::Kind;
    TqrLoads out;
    if (root.getType() != JsonItemType::Object) {
        out.noMapping = "the answer is no object";
        return out;
    }
    const auto member = root.findChild("loads");
    if (member == root.end()) {
        out.noMapping = "no loads node";
        return out;
    }
    (void)member->getText();
    if (member->getType() != JsonItemType::Array && member->getType() != JsonItemType::Object) {
        out.noMapping = "loads is no list";
        return out;
    }
    const mapping record = tqrMappingRecord(root);
    mapping_measured verdicts;
    mapping_measure(&record, &verdicts);
    const JsonItem loads = member->toArray();
    out.beyond = loads.getSize() > kMeterLoads;
    std::vector<double> instances;
    for (size_t l = 0; l < kMeterLoads && l < loads.getSize(); ++l) {
        const JsonItem entry = loads.getChildAt(l).toObject();
        const mapping_verdict &v = verdicts.loads[l];
        TqrLoadEntry &e = out.entries.emplace_back();
        auto skip = [&](std::string why) {
            e.kind = Kind::skipped;
            e.why = std::move(why);
        };
        if (!has(entry, "active")) {
            skip("active node not found");
            continue;
        }
        if (!entry.findChild("active")->toBoolean()) {
            continue;
        }
        if (!has(entry, "id")) {
            skip("id node not found");
            continue;
        }
        // Only the first active entry of an id can be the load: a second one
        // would show that load's values, or none, under a block of its own.
        if (v.verdict == MAPPING_ENTRY_REPEATED_ID) {
            e.kind = Kind::repeated;
            e.idText = idText(entry);
            e.first = v.detail;
            continue;
        }
        if (v.verdict == MAPPING_ENTRY_ID_NOT_A_LOAD) {
            skip("id " + entry.findChild("id")->getText() + " is no load id of the meter");
            continue;
        }
        bool complete = true;
        for (const char *key : {"vdi", "name", "input", "cts"}) {
            if (complete && !has(entry, key)) {
                skip(std::string(key) + " node not found");
                complete = false;
            }
        }
        if (!complete) {
            continue;
        }
        // An entry the meter does not measure has no values: served, it would
        // show zeros for a load that may draw power.
        if (v.verdict != MAPPING_ENTRY_MEASURED) {
            skip(tqrNotMeasuredWhy(record, static_cast<uint32_t>(l), v));
            continue;
        }
        const double vdi = entry.findChild("vdi")->toDouble();
        if (!(vdi >= 0 && vdi <= kLastDeviceInstance) || vdi != std::floor(vdi)) {
            skip("vdi " + entry.findChild("vdi")->getText() + " is no virtual device instance");
            continue;
        }
        if (std::find(instances.begin(), instances.end(), vdi) != instances.end()) {
            skip("vdi " + entry.findChild("vdi")->getText() + " is taken already");
            continue;
        }
        instances.push_back(vdi);
        e.kind = Kind::served;
        e.id = record.sets_i[l].id;
    }
    return out;
}

bool tqrPulseCount(const JsonItem &item, uint32_t &count) {
    const JsonItemType type = item.getType();
    if (type != JsonItemType::Number && type != JsonItemType::String) {
        return false;
    }
    const std::string text = item.getText();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
        // A text is read as whole digits only; a number in another form
        // (an exponent, a fraction) by its value.
        if (type == JsonItemType::String) {
            return false;
        }
        const double d = item.toDouble();
        if (!std::isfinite(d) || d <= -2147483649.0 || d >= 4294967296.0) {
            return false;
        }
        v = static_cast<int64_t>(d);
    }
    if (v < -2147483648LL || v > 4294967295LL) {
        return false;
    }
    count = static_cast<uint32_t>(v);
    return true;
}

double tqrPulseScaler(const std::string &text) {
    const double v = std::stod(text);
    if (!std::isfinite(v)) {
        throw std::invalid_argument("not a finite number");
    }
    return v;
}
