#pragma once
// Which load each slot of a voltage set's per-load state belongs to.
//
// A result holds its set's loads in slots, the set's active loads in
// mapping order; a mapping change moves loads to other slots, and a load's
// state (energy registers, demand minutes, demands and peaks) must move
// with it. Each owner of such state keeps, per set, the id of the load
// whose state each slot holds (its names) and, when a set's first result of
// a mapping comes, moves the state to the mapping's slots by id:
// slots_plan says from where.
//
// Files keep a slot's name as a word in bytes they left zero before: 0 in
// an earlier build's file, whose slots are then the loads in that order of
// the mapping the file is first read under (by slot, as it was written).

#include "nerisko/processing_set.h"

#include <cstdint>

constexpr uint32_t SLOTS_PER_SET = 48;
constexpr int32_t SLOT_EMPTY = -1;  // the slot holds no load's state

struct slot_names {
    bool named = false;  // false: by slot, as an earlier build's file
    int32_t id[SLOTS_PER_SET] = {};
};

// The word a file keeps for a slot holding load id (or SLOT_EMPTY).
uint32_t slot_name_word(int32_t id);
// The id a word names; false for a word that is no name (0 in earlier files).
bool slot_name_of_word(uint32_t word, int32_t *id);

// The slot that holds load id (or SLOT_EMPTY), or -1.
int slots_find(const slot_names &names, int32_t id);

// Where one new slot's state comes from: slot `slot` of set `set`, or
// nowhere (set < 0: the load is new, its state starts at 0).
struct slot_source {
    int32_t set = -1;
    int32_t slot = -1;
};

struct slot_plan {
    slot_source from[SLOTS_PER_SET];
    // The copy of the same load that was not taken (it is behind the one
    // in `from`), or nowhere: what a new slot's peaks are weighed against.
    slot_source behind[SLOTS_PER_SET];
    // Set n's old slots whose state lives on: moved to a new slot, or its
    // load's newer copy taken from the other set. The rest is dropped.
    bool kept[SLOTS_PER_SET] = {};
};

// Whether the state in slot b of set set_b is ahead of (newer than) the
// state in slot a of set set_a; both hold the same load.
using slot_ahead = bool (*)(uint32_t set_a, uint32_t slot_a, uint32_t set_b, uint32_t slot_b);

// The state of set n arranged for the active loads of ps: each active load
// in its slot, from wherever its id is held, set n or, when the load
// changed sets, the other set (of two copies the one other_is_ahead
// prefers); loads that left keep their state in the slots after the active
// ones (their own slot when it is free). State of no load is dropped.
// names[n] becomes the new arrangement (an unnamed set n is first named by
// ps); the other set keeps its copy, which a later arrangement weighs again.
void slots_plan(uint32_t n, slot_names names[2], const processing_set_t *ps, slot_ahead other_is_ahead,
                slot_plan *out);
