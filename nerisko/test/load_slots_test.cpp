// Which load each slot's state belongs to, and where a mapping change
// takes it from.

#include "nerisko/load_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The set's active loads with these ids, in this order.
struct SlotLoads {
    explicit SlotLoads(const std::vector<uint32_t> &ids) {
        for (size_t k = 0; k < ids.size(); ++k) {
            entries[k].id = ids[k];
            entries[k].active = true;
            set.isets[k] = &entries[k];
        }
    }
    mapping_i_set entries[MAPPING_I_SET_MAX] = {};
    processing_set_t set{};
};

slot_names named(const std::vector<int32_t> &ids) {
    slot_names n;
    n.named = true;
    for (uint32_t s = 0; s < SLOTS_PER_SET; ++s) {
        n.id[s] = s < ids.size() ? ids[s] : SLOT_EMPTY;
    }
    return n;
}

// The copy in the other set is ahead when this is set (tests only weigh
// one pair at a time).
bool other_ahead = false;
bool ahead(uint32_t, uint32_t, uint32_t, uint32_t) {
    return other_ahead;
}

TEST(LoadSlots, NameWords) {
    for (int32_t id : {0, 1, 47, SLOT_EMPTY}) {
        int32_t back = 99;
        ASSERT_TRUE(slot_name_of_word(slot_name_word(id), &back)) << id;
        EXPECT_EQ(back, id);
    }
    int32_t id = 99;
    EXPECT_FALSE(slot_name_of_word(0, &id)) << "an earlier build's zero";
    EXPECT_FALSE(slot_name_of_word(0x3F800000u, &id)) << "a float 1.0";
    EXPECT_EQ(id, 99);
}

// Each case: the names of the set's slots and of the other set's, the
// active loads; for each new slot where its state comes from ("n.s": set
// n's slot s, "-": nowhere, it starts at 0) and the names afterwards.
TEST(LoadSlots, Plans) {
    struct Case {
        const char *what;
        bool own_named;
        std::vector<int32_t> own;
        bool other_named;
        std::vector<int32_t> other;
        bool other_is_ahead;
        std::vector<uint32_t> active;
        std::vector<std::string> from;  // of slots 0.. (the rest: "-")
        std::vector<int32_t> after;     // names of slots 0.. (the rest: empty)
        std::vector<std::string> behind = {};  // the copy not taken, of slots 0.. (the rest: "-")
        std::vector<uint32_t> dropped = {};    // old slots of set 0 whose state is lost
    } const cases[] = {
        // clang-format off
        {"same mapping", true, {0, 1, 2}, false, {}, false, {0, 1, 2}, {"0.0", "0.1", "0.2"}, {0, 1, 2}},
        {"an earlier build's file: by slot", false, {}, false, {}, false, {4, 7}, {"0.0", "0.1"}, {4, 7}},
        {"the first load leaves, it keeps its slot's state past the active ones",
         true, {0, 1, 2}, false, {}, false, {1, 2}, {"0.1", "0.2", "0.0"}, {1, 2, 0}},
        {"the middle load leaves", true, {0, 1, 2}, false, {}, false, {0, 2}, {"0.0", "0.2", "0.1"}, {0, 2, 1}},
        {"it comes back", true, {0, 2, 1}, false, {}, false, {0, 1, 2}, {"0.0", "0.2", "0.1"}, {0, 1, 2}},
        {"a left load stays where it is when that slot is free",
         true, {0, 1, 2, 9, SLOT_EMPTY, 8}, false, {}, false, {1, 2}, {"0.1", "0.2", "0.0", "0.3", "-", "0.5"},
         {1, 2, 0, 9, SLOT_EMPTY, 8}},
        {"a new load starts at 0", true, {0, 1}, false, {}, false, {1, 5, 0}, {"0.1", "-", "0.0"}, {1, 5, 0}},
        {"a load from the other set", true, {0}, true, {3, 4}, false, {0, 4}, {"0.0", "1.1"}, {0, 4}},
        {"in both sets, this one's copy ahead", true, {4}, true, {4}, false, {4}, {"0.0"}, {4}, {"1.0"}},
        {"in both sets, the other's copy ahead: this one's is replaced, not dropped",
         true, {9, 4}, true, {4}, true, {4}, {"1.0", "0.0"}, {4, 9}, {"0.1"}},
        {"the other's copy ahead of a load that moved back, beside a new load",
         true, {2, 4, 6}, true, {7, 4}, true, {6, 4, 8}, {"0.2", "1.1", "-", "0.0"}, {6, 4, 8, 2}, {"-", "0.1"}},
        {"an unnamed other set is not searched", true, {0}, false, {3}, true, {3}, {"-", "0.0"}, {3, 0}},
        {"an id twice in the mapping: one state", true, {6}, false, {}, false, {6, 6}, {"0.0"}, {6}},
        {"state of no load is dropped", true, {SLOT_EMPTY, 1}, false, {}, false, {1}, {"0.1"}, {1}, {}, {0}},
        {"an id twice in the old names (an earlier build's run): the second is dropped",
         true, {3, 3}, false, {}, false, {3}, {"0.0"}, {3}, {}, {1}},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        slot_names names[2] = {c.own_named ? named(c.own) : slot_names{},
                               c.other_named ? named(c.other) : slot_names{}};
        const slot_names other_before = names[1];
        other_ahead = c.other_is_ahead;
        SlotLoads loads(c.active);
        slot_plan plan;
        slots_plan(0, names, &loads.set, ahead, &plan);
        for (uint32_t k = 0; k < SLOTS_PER_SET; ++k) {
            const std::string want = k < c.from.size() ? c.from[k] : "-";
            const slot_source &f = plan.from[k];
            const std::string got = f.set < 0 ? "-" : std::to_string(f.set) + "." + std::to_string(f.slot);
            EXPECT_EQ(got, want) << "slot " << k;
            EXPECT_EQ(names[0].id[k], k < c.after.size() ? c.after[k] : SLOT_EMPTY) << "slot " << k;
            const std::string behind = k < c.behind.size() ? c.behind[k] : "-";
            const slot_source &b = plan.behind[k];
            EXPECT_EQ(b.set < 0 ? "-" : std::to_string(b.set) + "." + std::to_string(b.slot), behind)
                << "slot " << k;
            const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), k) != c.dropped.end();
            const bool held = c.own_named ? k < c.own.size() && c.own[k] != SLOT_EMPTY : k < c.active.size();
            EXPECT_EQ(plan.kept[k], held && !dropped) << "old slot " << k;
        }
        EXPECT_TRUE(names[0].named);
        EXPECT_EQ(names[1].named, other_before.named);
        for (uint32_t k = 0; k < SLOTS_PER_SET; ++k) {
            EXPECT_EQ(names[1].id[k], other_before.id[k]) << "the other set keeps its copy";
        }
    }
}

}  // namespace
