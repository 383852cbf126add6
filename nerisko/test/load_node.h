#pragma once
// The result node load/48 as a client reads it: whole, in one read, each
// active record that holds a result taken by its load id; and how a wait on
// it tells a program that stopped from one that is only slow.

#include <algorithm>
#include <chrono>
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

// Tells a program that stopped from one that is only slow, for a wait on
// the result node: the node's newest result time by the results' own clock,
// and by the wall clock since it last changed.
class ResultProgress {
public:
    // Empty while the program goes on; else why the wait should end: no new
    // result for five minutes, or results more than `allowed` simulated
    // seconds past those of the first view.
    std::string stopped(const std::map<uint32_t, LoadSeen> &view, double allowed) {
        uint64_t newest = 0;
        for (const auto &[id, l] : view) {
            newest = std::max(newest, l.ts);
        }
        const auto now = std::chrono::steady_clock::now();
        if (newest != 0 && newest != newest_) {  // a view without results (a start, a torn read) tells nothing
            newest_ = newest;
            changed_ = now;
            if (first_ == 0 || newest < first_) {
                first_ = newest;  // the first results, or those of a new run, whose clock starts again
            }
        }
        const double past = static_cast<double>(newest_ - first_) / 2e8;
        if (past > allowed) {
            return "results of " + std::to_string(past) + " simulated seconds went by";
        }
        if (now - changed_ > std::chrono::seconds(300)) {
            return "no new result for 300 s";
        }
        return {};
    }

private:
    uint64_t first_ = 0;
    uint64_t newest_ = 0;
    std::chrono::steady_clock::time_point changed_ = std::chrono::steady_clock::now();
};
