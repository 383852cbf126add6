#include "nerisko/load_slots.h"

namespace {

// "LD" and the id in the low half; the id 0xFFFF names no load.
constexpr uint32_t kTag = 0x4C440000u;
constexpr uint32_t kEmptyId = 0xFFFFu;

}  // namespace

int slots_find(const slot_names &names, int32_t id) {
    for (uint32_t s = 0; s < SLOTS_PER_SET; ++s) {
        if (names.id[s] == id) {
            return static_cast<int>(s);
        }
    }
    return -1;
}

uint32_t slot_name_word(int32_t id) {
    return kTag | (id >= 0 && id < static_cast<int32_t>(kEmptyId) ? static_cast<uint32_t>(id) : kEmptyId);
}

bool slot_name_of_word(uint32_t word, int32_t *id) {
    if ((word & 0xFFFF0000u) != kTag) {
        return false;
    }
    const uint32_t low = word & 0xFFFFu;
    *id = low == kEmptyId ? SLOT_EMPTY : static_cast<int32_t>(low);
    return true;
}

void slots_plan(uint32_t n, slot_names names[2], const processing_set_t *ps, slot_ahead other_is_ahead,
                slot_plan *out) {
    *out = slot_plan{};
    slot_names &own = names[n];
    const slot_names &other = names[1 - n];
    uint32_t active = 0;
    while (active < SLOTS_PER_SET && ps->isets[active] != nullptr) {
        ++active;
    }
    if (!own.named) {
        for (uint32_t s = 0; s < SLOTS_PER_SET; ++s) {
            own.id[s] = s < active ? static_cast<int32_t>(ps->isets[s]->id) : SLOT_EMPTY;
        }
        own.named = true;
    }
    slot_names next;
    next.named = true;
    bool used[SLOTS_PER_SET] = {};
    for (uint32_t k = 0; k < SLOTS_PER_SET; ++k) {
        next.id[k] = SLOT_EMPTY;
    }
    for (uint32_t k = 0; k < active; ++k) {
        const auto id = static_cast<int32_t>(ps->isets[k]->id);
        if (slots_find(next, id) >= 0) {
            continue;  // the id twice in the mapping: one state, for its first entry
        }
        next.id[k] = id;
        const int s = slots_find(own, id);
        const int t = other.named ? slots_find(other, id) : -1;
        if (t >= 0 &&
            (s < 0 || other_is_ahead(n, static_cast<uint32_t>(s), 1 - n, static_cast<uint32_t>(t)))) {
            out->from[k] = {static_cast<int32_t>(1 - n), t};
            if (s >= 0) {
                out->behind[k] = {static_cast<int32_t>(n), s};
            }
        } else if (s >= 0) {
            out->from[k] = {static_cast<int32_t>(n), s};
            if (t >= 0) {
                out->behind[k] = {static_cast<int32_t>(1 - n), t};
            }
        }
        if (s >= 0) {
            used[s] = true;  // an older copy of the load's state is not kept
        }
    }
    // Loads that left the set's mapping keep their state: in their old slot
    // when the active loads leave it free, else in the first free one.
    auto parked = [&](uint32_t s) {
        return !used[s] && own.id[s] != SLOT_EMPTY && slots_find(next, own.id[s]) < 0;
    };
    auto place = [&](uint32_t s, uint32_t to) {
        next.id[to] = own.id[s];
        out->from[to] = {static_cast<int32_t>(n), static_cast<int32_t>(s)};
        used[s] = true;
    };
    for (uint32_t s = active; s < SLOTS_PER_SET; ++s) {
        if (parked(s)) {
            place(s, s);
        }
    }
    uint32_t to = active;
    for (uint32_t s = 0; s < SLOTS_PER_SET; ++s) {
        if (!parked(s)) {
            continue;
        }
        while (to < SLOTS_PER_SET && next.id[to] != SLOT_EMPTY) {
            ++to;
        }
        if (to == SLOTS_PER_SET) {
            break;  // more loads than slots, which ids below 48 rule out
        }
        place(s, to);
    }
    for (uint32_t s = 0; s < SLOTS_PER_SET; ++s) {
        out->kept[s] = used[s];
    }
    own = next;
}
