#include "runtime/tqr/mapping_record.h"

#include <cmath>
#include <cstdint>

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
        e.id = wholeOr(entry, "id", kNoId - l);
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
