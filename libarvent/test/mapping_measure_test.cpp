// Which voltage sets and load entries of a mapping are measured: the rule
// the measurement program and both servers share.
#include "arvent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Two voltage sets on channels 0-2 and 3-5; entries 0 and 1 on set 0 (CTs
// 6-8, 9-11), entry 2 on set 1 (CTs 12-14); ids 0, 1, 2.
mapping base() {
    // Value-initialized, so every set and entry not filled below stays inactive with zero ids and
    // channels; the cases rely on entries 3 to 47 reading as inactive.
    mapping m{};
    for (uint32_t s = 0; s < 2; ++s) {
        m.sets_u[s].id = s;
        m.sets_u[s].active = true;
        for (uint32_t k = 0; k < 3; ++k) {
            // Set 0 gets voltage channels 0, 1, 2 and set 1 gets 3, 4, 5; CT channels start at 6,
            // so no case clashes by accident.
            m.sets_u[s].u[k] = {3 * s + k, true, {}};
        }
    }
    for (uint32_t l = 0; l < 3; ++l) {
        mapping_i_set &e = m.sets_i[l];
        e.id = l;
        e.u_set_id = l == 2 ? 1 : 0;
        e.active = true;
        for (uint32_t j = 0; j < 3; ++j) {
            // For l = 2, j = 0..2 gives channels 12, 13, 14.
            e.i[j].channel = 6 + 3 * l + j;
            e.i[j].active = true;
        }
    }
    return m;
}

// One expected verdict for the set or entry at index entry; detail and channel are compared only
// for the verdicts that carry them, so their defaults of 0 matter only there.
struct Expected {
    uint32_t entry;
    uint32_t verdict;
    uint32_t detail = 0;
    uint32_t channel = 0;
};

struct Case {
    const char *name;
    // Edits a fresh copy of base() before it is measured.
    std::function<void(mapping &)> change;
    std::vector<Expected> loads;         // entries not named: measured when 0..2, inactive beyond
    std::vector<Expected> sets = {};     // sets not named: measured
};

const Case kCases[] = {
    {"the base mapping", [](mapping &) {}, {}},
    {"a repeated id: the first active entry keeps it",
     [](mapping &m) { m.sets_i[1].id = 0; },
     {{1, MAPPING_ENTRY_REPEATED_ID, 0}}},
    {"a repeated id whose first entry is not measured: the id is measured by none",
     [](mapping &m) {
         // With set 1 refused, entries 0 and 2 lose their voltage set, yet entry 0 still claims id
         // 0 and entry 1 is refused against it.
         m.sets_u[1].active = false;
         m.sets_i[0].u_set_id = 1;  // holds id 0 first, on the inactive set
         m.sets_i[1].id = 0;
     },
     {{0, MAPPING_ENTRY_NO_VOLTAGE_SET}, {1, MAPPING_ENTRY_REPEATED_ID, 0}, {2, MAPPING_ENTRY_NO_VOLTAGE_SET}},
     {{1, MAPPING_SET_INACTIVE}}},
    {"an inactive entry holds no id",
     [](mapping &m) {
         m.sets_i[0].active = false;
         // Entry 0 is inactive, so entry 1 keeps id 0 and is measured.
         m.sets_i[1].id = 0;
     },
     {{0, MAPPING_ENTRY_INACTIVE}}},
    {"an id out of range, repeated",
     [](mapping &m) {
         // Id 60 is refused as no load but still counts as held: entry 1 is refused as a repeat,
         // with detail 0 naming entry 0, not the id.
         m.sets_i[0].id = 60;
         m.sets_i[1].id = 60;
     },
     {{0, MAPPING_ENTRY_ID_NOT_A_LOAD}, {1, MAPPING_ENTRY_REPEATED_ID, 0}}},
    {"ids 47 and 48",
     [](mapping &m) {
         // Load ids run up to 47: entry 0 on 47 is measured, while entry 1 on 48 is not a load.
         m.sets_i[0].id = 47;
         m.sets_i[1].id = 48;
     },
     {{1, MAPPING_ENTRY_ID_NOT_A_LOAD}}},
    {"a CT channel of an earlier measured entry",
     [](mapping &m) { m.sets_i[2].i[1].channel = 8; },
     {{2, MAPPING_ENTRY_CT_TAKEN, 0, 8}}},
    {"a CT channel twice in one entry",
     [](mapping &m) { m.sets_i[1].i[2].channel = 9; },
     {{1, MAPPING_ENTRY_CT_TAKEN, 1, 9}}},
    {"the channels of an entry not measured stay free",
     [](mapping &m) {
         m.sets_i[1].id = 0;               // refused
         m.sets_i[2].i[0].channel = 9;     // entry 1's channel
     },
     {{1, MAPPING_ENTRY_REPEATED_ID, 0}}},
    {"a refused entry takes no channel from a later one",
     [](mapping &m) {
         // The expected detail 0 names the entry already holding the channel, and channel 12 names
         // the channel itself.
         m.sets_i[0].i[0].channel = 12;  // entry 2's: entry 0 comes first
     },
     {{2, MAPPING_ENTRY_CT_TAKEN, 0, 12}}},
    {"inactive CT entries take nothing",
     [](mapping &m) {
         // Entry 0's CT 2 is off, so channel 8 is free for entry 1's CT 0; entry 1's inactive CT 1
         // stays on 10 beside its active CT 2 without a clash.
         m.sets_i[0].i[2].active = false;
         m.sets_i[1].i[0].channel = 8;
         m.sets_i[1].i[1].active = false;
         m.sets_i[1].i[2].channel = 10;
         m.sets_i[2].i[0].channel = 10;  // entry 1's active CT 2, not its inactive CT 1
     },
     {{2, MAPPING_ENTRY_CT_TAKEN, 1, 10}}},
    {"CT entries on no CT channel count for nothing",
     [](mapping &m) {
         // Channel 3 is a voltage channel and 54 is none of the CT channels, so two CTs sharing
         // either refuse no entry.
         m.sets_i[0].i[2].channel = 3;
         m.sets_i[1].i[2].channel = 3;
         m.sets_i[1].i[1].channel = 54;
         m.sets_i[2].i[1].channel = 54;
     },
     {}},
    {"an inactive voltage set", [](mapping &m) { m.sets_u[1].active = false; },
     {{2, MAPPING_ENTRY_NO_VOLTAGE_SET}},
     {{1, MAPPING_SET_INACTIVE}}},
    {"a voltage set whose first entry is inactive", [](mapping &m) { m.sets_u[1].u[0].active = false; },
     {{2, MAPPING_ENTRY_NO_VOLTAGE_SET}},
     {{1, MAPPING_SET_FIRST_ENTRY_INACTIVE}}},
    {"a voltage set with an inactive later entry", [](mapping &m) { m.sets_u[1].u[2].active = false; }, {}},
    {"a voltage channel of an earlier set",
     [](mapping &m) { m.sets_u[1].u[1].channel = 2; },
     {{2, MAPPING_ENTRY_NO_VOLTAGE_SET}},
     {{1, MAPPING_SET_CHANNEL_TWICE, 1}}},
    {"a voltage channel twice in one set",
     [](mapping &m) { m.sets_u[0].u[2].channel = 0; },
     {{0, MAPPING_ENTRY_NO_VOLTAGE_SET}, {1, MAPPING_ENTRY_NO_VOLTAGE_SET}},
     {{0, MAPPING_SET_CHANNEL_TWICE, 2}}},
    {"a refused set leaves its channels to a later set",
     [](mapping &m) {
         // Set 0 is refused for its inactive first entry, so set 1 may take its channel 1; loads 0
         // and 1 lose their voltage set, while load 2 is measured.
         m.sets_u[0].u[0].active = false;
         m.sets_u[1].u[0].channel = 1;
     },
     {{0, MAPPING_ENTRY_NO_VOLTAGE_SET}, {1, MAPPING_ENTRY_NO_VOLTAGE_SET}},
     {{0, MAPPING_SET_FIRST_ENTRY_INACTIVE}}},
    {"a set channel that is no voltage channel",
     [](mapping &m) { m.sets_u[0].u[2].channel = 6; },
     {{0, MAPPING_ENTRY_NO_VOLTAGE_SET}, {1, MAPPING_ENTRY_NO_VOLTAGE_SET}},
     {{0, MAPPING_SET_NOT_A_VOLTAGE_CHANNEL, 6}}},
    {"a load names its set by the set's id, not its position",
     [](mapping &m) {
         // Position 0 now has id 7 and position 1 has id 0: entry 2 finds position 0 through id 7,
         // entries 0 and 1 find position 1 through id 0, and all stay measured.
         m.sets_u[0].id = 7;
         m.sets_u[1].id = 0;
         m.sets_i[2].u_set_id = 7;
     },
     {}},
    {"a set id that no set has", [](mapping &m) { m.sets_i[0].u_set_id = 2; },
     {{0, MAPPING_ENTRY_NO_VOLTAGE_SET}}},
    {"the last entry, repeating the first",
     [](mapping &m) {
         // The copy also shares entry 2's CTs 12 to 14, yet the expected verdict is the repeated
         // id, so the id is judged before the channels.
         m.sets_i[47] = m.sets_i[2];
         m.sets_i[47].id = 0;
     },
     {{47, MAPPING_ENTRY_REPEATED_ID, 0}}},
};

TEST(MappingMeasure, EachSetAndEntryGetsItsVerdict) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh base mapping, so no change leaks into the next case.
        mapping m = base();
        c.change(m);
        mapping_measured out;
        // A field the function leaves unwritten holds this fill rather than a zero that could
        // match an expected value.
        std::memset(&out, 0xA5, sizeof out);
        mapping_measure(&m, &out);
        for (uint32_t s = 0; s < MAPPING_U_SET_ID_MAX; ++s) {
            Expected want{s, MAPPING_SET_MEASURED};
            for (const Expected &e : c.sets) {
                // A set named twice takes its last match; unnamed sets expect MEASURED.
                want = e.entry == s ? e : want;
            }
            EXPECT_EQ(out.sets[s].verdict, want.verdict) << "set " << s;
            // These three verdicts carry no detail, so theirs is not compared.
            if (want.verdict != MAPPING_SET_MEASURED && want.verdict != MAPPING_SET_INACTIVE &&
                want.verdict != MAPPING_SET_FIRST_ENTRY_INACTIVE) {
                EXPECT_EQ(out.sets[s].detail, want.detail) << "set " << s;
            }
        }
        for (uint32_t l = 0; l < MAPPING_I_SET_MAX; ++l) {
            // The default follows the changed mapping, so entry 47, made active in the last case,
            // would expect MEASURED if it were not named.
            Expected want{l, m.sets_i[l].active ? MAPPING_ENTRY_MEASURED : MAPPING_ENTRY_INACTIVE};
            for (const Expected &e : c.loads) {
                want = e.entry == l ? e : want;
            }
            EXPECT_EQ(out.loads[l].verdict, want.verdict) << "entry " << l;
            if (want.verdict == MAPPING_ENTRY_REPEATED_ID || want.verdict == MAPPING_ENTRY_CT_TAKEN) {
                EXPECT_EQ(out.loads[l].detail, want.detail) << "entry " << l;
            }
            if (want.verdict == MAPPING_ENTRY_CT_TAKEN) {
                EXPECT_EQ(out.loads[l].channel, want.channel) << "entry " << l;
            }
        }
    }
}

// Whatever the mapping, a load id is measured by one entry at most, and no
// two measured entries read the same CT channel.
TEST(MappingMeasure, NoIdAndNoCtChannelIsMeasuredTwice) {
    // A fixed seed makes the 2000 rounds repeat exactly on every run.
    uint32_t seed = 1;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        // Takes the high bits of the linear congruential state, because its low bits cycle with
        // short periods.
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 2000; ++round) {
        mapping m{};
        for (uint32_t s = 0; s < 2; ++s) {
            // Ids 0 to 2 produce repeated set ids, and loads that name a set id no set has.
            m.sets_u[s].id = next(3);
            m.sets_u[s].active = next(4) != 0;
            for (mapping_u_channel &u : m.sets_u[s].u) {
                // Channels 0 to 7 reach into CT channels 6 and 7.
                u = {next(8), next(5) != 0, {}};
            }
        }
        for (mapping_i_set &e : m.sets_i) {
            // Ids up to 51 include 48 to 51, which are no loads.
            e.id = next(52);
            e.u_set_id = next(3);
            e.active = next(3) != 0;
            for (mapping_i_channel &ct : e.i) {
                // Channels 4 to 55 cover voltage channels 4 and 5 as well as CT channels.
                ct.channel = 4 + next(52);
                ct.active = next(4) != 0;
            }
        }
        mapping_measured out;
        mapping_measure(&m, &out);
        bool id_seen[MAPPING_I_SET_MAX] = {};
        bool channel_seen[MAPPING_CHANNELS] = {};
        for (uint32_t l = 0; l < MAPPING_I_SET_MAX; ++l) {
            if (out.loads[l].verdict != MAPPING_ENTRY_MEASURED) {
                continue;
            }
            const mapping_i_set &e = m.sets_i[l];
            ASSERT_TRUE(e.active);
            // The id is checked below 48 before it indexes id_seen.
            ASSERT_LT(e.id, 48u);
            ASSERT_FALSE(id_seen[e.id]) << "round " << round << ": id " << e.id << " twice";
            id_seen[e.id] = true;
            for (const mapping_i_channel &ct : e.i) {
                // Only active CTs on CT channels claim one, matching the cases where inactive CTs
                // and channels 3 and 54 count for nothing.
                if (ct.active && ct.channel >= 6 && ct.channel < MAPPING_CHANNELS) {
                    ASSERT_FALSE(channel_seen[ct.channel]) << "round " << round << ": channel " << ct.channel;
                    channel_seen[ct.channel] = true;
                }
            }
        }
    }
}

}  // namespace
