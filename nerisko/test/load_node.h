#pragma once
// The result node load/48 as a client reads it: whole, in one read, each
// active record that holds a result taken by its load id.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

struct LoadSeen {
    uint64_t ts = 0;
    double energy[11] = {};
    float w = 0.0f, va = 0.0f, peak = 0.0f, demand = 0.0f;
};

// The active records that hold a result, by load id (the first record of an
// id); false while the node is not whole.
inline bool loads_by_id(const std::string &node, std::map<uint32_t, LoadSeen> *out) {
    std::ifstream in(node, std::ios::binary);
    const std::string b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (b.size() != 48 * 736) {
        return false;
    }
    out->clear();
    for (size_t m = 0; m < 48; ++m) {
        const char *r = b.data() + 736 * m;
        LoadSeen l;
        uint32_t id = 0;
        std::memcpy(&id, r, 4);
        std::memcpy(&l.ts, r + 48, 8);
        if (r[44] == 0 || l.ts == 0 || out->count(id) != 0) {
            continue;
        }
        std::memcpy(l.energy, r + 632, sizeof l.energy);
        std::memcpy(&l.w, r + 616, 4);
        std::memcpy(&l.va, r + 620, 4);
        std::memcpy(&l.peak, r + 728, 4);
        std::memcpy(&l.demand, r + 732, 4);
        (*out)[id] = l;
    }
    return true;
}
