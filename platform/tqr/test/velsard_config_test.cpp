// velsard's records as the stand-in serves them: every field that a reader
// of TQR takes comes from the record's own place.
#include "velsard_config.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

// Two voltage sets (the second inactive, 120 V delta, PT ratio 2.5, line 3
// off) and three loads: id 0 on set 0 with an inverted CT and an inactive
// one, id 47 on set 1 in position 1, and an inactive load in position 2.
GVariant *fixtureMapping() {
    // The builder's element type must match the set record inside the mapping type, or
    // g_variant_new below rejects the builder. Members 5 to 12 are zeros that no served field
    // reads.
    GVariantBuilder sets;
    g_variant_builder_init(&sets, G_VARIANT_TYPE("a(ubuuduuuuuuuua(ub))"));
    // Set 0 has id 0, is active, and has 230 V, service 1, ratio 1.0 and three active lines. Only
    // the flag of each line pair reaches the served output.
    g_variant_builder_add_parsed(&sets, "(uint32 0, true, uint32 230, uint32 1, 1.0, uint32 0, uint32 0, uint32 0,"
                                        " uint32 0, uint32 0, uint32 0, uint32 0, uint32 0,"
                                        " [(uint32 0, true), (1, true), (2, true)])");
    // Set 1 is inactive and its third line pair is false, which the cases check as
    // inputs/1/lines/2/active.
    g_variant_builder_add_parsed(&sets, "(uint32 1, false, uint32 120, uint32 2, 2.5, uint32 0, uint32 0, uint32 0,"
                                        " uint32 0, uint32 0, uint32 0, uint32 0, uint32 0,"
                                        " [(uint32 3, true), (4, true), (5, false)])");
    GVariantBuilder loads;
    g_variant_builder_init(&loads, G_VARIANT_TYPE("a(uuubsa(ububudddd))"));
    // Each CT tuple holds channel, active, type and inverse, then an unread u, then the rated
    // current served as maxRating. The last three doubles are not served.
    g_variant_builder_add_parsed(&loads, "(uint32 0, uint32 0, uint32 0, true, 'Load 1',"
                                         " [(uint32 6, true, uint32 9, false, uint32 0, 100.0, 333.0, 1.0, 0.0),"
                                         "  (uint32 7, true, 3, true, 0, 50.0, 333.0, 1.0, 0.0),"
                                         "  (uint32 8, false, 9, false, 0, 100.0, 333.0, 1.0, 0.0)])");
    // With the base of 1000 passed below, id 47 gives vdi 1000 + 1 + 47 = 1048.
    g_variant_builder_add_parsed(&loads, "(uint32 47, uint32 0, uint32 1, true, 'Feeder',"
                                         " [(uint32 53, true, uint32 9, false, uint32 0, 400.0, 333.0, 1.0, 0.0)])");
    // An empty array literal carries no element type, so the parser needs the @a(ububudddd)
    // annotation.
    g_variant_builder_add_parsed(&loads, "(uint32 5, uint32 0, uint32 0, false, 'Spare',"
                                         " @a(ububudddd) [])");
    // The trailing ai is required by the tuple type, but no served field comes from it.
    GVariantBuilder tail;
    g_variant_builder_init(&tail, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&tail, "i", 0);
    // Sinking the floating reference makes the caller the owner, so it can release the record with
    // g_variant_unref once it has been converted.
    return g_variant_ref_sink(
        g_variant_new("(ua(ubuuduuuuuuuua(ub))a(uuubsa(ububudddd))ai)", 7u, &sets, &loads, &tail));
}

TEST(VelsardConfig, EveryServedFieldComesFromItsPlaceInTheRecords) {
    GVariant *mapping = fixtureMapping();
    // Every entry's first member is 0, yet the served ids are 0, 1 and 2, so the id comes from the
    // entry's position.
    GVariant *pulse = g_variant_ref_sink(g_variant_new_parsed(
        "[(0, true, false, 1, 82, 10.0, 0, 0, uint32 0, uint32 0, uint32 0, uint32 0, uint32 0, uint32 0, uint32 0,"
        "  uint32 0),"
        " (0, false, false, 0, 19, 1.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),"
        " (0, true, true, 0, 243, 0.5, 120, 3, 0, 0, 0, 0, 0, 0, 0, 0)]"));
    // Member 4 is 9 and is not served, so billingCycleDay 12 and billingCycleTime 3600 confirm
    // that members 5 and 6 are read past it.
    GVariant *device = g_variant_ref_sink(
        g_variant_new("(uuuuuuuuuuuuuuu)", 80u, 1u, 50u, 30u, 9u, 12u, 3600u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u));
    // Gathering the three results in one object lets each case reach any of them through a JSON
    // pointer.
    const Json served = {{"mapping", tqr::mappingFromVelsard(mapping, 1000)},
                         {"pulse", tqr::pulseFromVelsard(pulse)},
                         {"defaults", tqr::defaultsFromVelsard(device)}};
    // The records can be released here because the served JSON holds its own values.
    g_variant_unref(mapping);
    g_variant_unref(pulse);
    g_variant_unref(device);

    const struct {
        const char *pointer;
        Json value;
    } cases[] = {
        {"/mapping/version", "7"},
        // Every entry in velsard's order, inactive ones too: entry m is the
        // m-th load record of Nerisko's result node.
        {"/mapping/loads/0/id", 0},
        {"/mapping/loads/0/vdi", 1001},
        {"/mapping/loads/0/name", "Load 1"},
        {"/mapping/loads/0/input", 0},
        {"/mapping/loads/0/active", true},
        {"/mapping/loads/0/cts/0/channel", 6},
        {"/mapping/loads/0/cts/0/type", 9},
        {"/mapping/loads/0/cts/0/maxRating", 100.0},
        {"/mapping/loads/0/cts/1/channel", 7},
        {"/mapping/loads/0/cts/1/type", 3},
        {"/mapping/loads/0/cts/1/inverse", true},
        {"/mapping/loads/0/cts/2/channel", 8},
        {"/mapping/loads/0/cts/2/active", false},
        {"/mapping/loads/1/id", 47},
        {"/mapping/loads/1/vdi", 1048},
        {"/mapping/loads/1/name", "Feeder"},
        {"/mapping/loads/1/input", 1},
        {"/mapping/loads/1/cts/0/channel", 53},
        {"/mapping/loads/1/cts/0/maxRating", 400.0},
        {"/mapping/loads/2/id", 5},
        {"/mapping/loads/2/active", false},
        {"/mapping/loads/2/cts", Json::array()},
        {"/mapping/inputs/0/id", 0},
        {"/mapping/inputs/0/voltage", 230},
        {"/mapping/inputs/0/service", 1},
        {"/mapping/inputs/0/voltageScaler", 1.0},
        {"/mapping/inputs/1/active", false},
        {"/mapping/inputs/1/id", 1},
        {"/mapping/inputs/1/voltage", 120},
        {"/mapping/inputs/1/service", 2},
        {"/mapping/inputs/1/voltageScaler", 2.5},
        {"/mapping/inputs/1/lines/2/active", false},
        {"/pulse/0/id", 0},
        {"/pulse/0/active", true},
        {"/pulse/0/out", false},
        {"/pulse/0/type", 1},
        {"/pulse/0/param", 82},
        {"/pulse/0/scaler", 10.0},
        {"/pulse/1/active", false},
        {"/pulse/2/id", 2},
        {"/pulse/2/out", true},
        {"/pulse/2/param", 243},
        {"/pulse/2/pulseWidth", 120},
        {"/defaults/backlight", 80},
        {"/defaults/powerFactorSign", 1},
        {"/defaults/frequency", 50},
        {"/defaults/demandWindow", 30},
        {"/defaults/billingCycleDay", 12},
        {"/defaults/billingCycleTime", 3600},
    };
    // ASSERT ends the test at the first absent pointer, so EXPECT_EQ never reads a missing path.
    // Each failure is tagged with its pointer.
    for (const auto &c : cases) {
        const Json::json_pointer at(c.pointer);
        ASSERT_TRUE(served.contains(at)) << c.pointer;
        EXPECT_EQ(served.at(at), c.value) << c.pointer;
    }
    // Inactive load and set records are kept, so these counts equal the record counts.
    EXPECT_EQ(served["mapping"]["loads"].size(), 3u);
    EXPECT_EQ(served["mapping"]["inputs"].size(), 2u);
}

// The id in each form TQR gives, picked by the entry's second member; the
// device instance follows the id whatever its form.
TEST(VelsardConfig, AnEntrysIdIsWrittenInTheFormItsSecondMemberPicks) {
    // Both the set array and the tail stay empty. The mapping type accepts empty arrays, and only
    // the loads are examined.
    GVariantBuilder sets;
    g_variant_builder_init(&sets, G_VARIANT_TYPE("a(ubuuduuuuuuuua(ub))"));
    GVariantBuilder loads;
    g_variant_builder_init(&loads, G_VARIANT_TYPE("a(uuubsa(ububudddd))"));
    // Form 9 lies outside the known forms and must still give a plain number. The active flag
    // alternates only so that the records differ.
    for (guint32 form : {0u, 1u, 2u, 3u, 9u}) {
        // Ids run as 7 + form, giving 7, 8, 9, 10 and 16.
        g_variant_builder_add(&loads, "(uuubs@a(ububudddd))", 7u + form, form, 0u, form % 2 == 0, "L",
                              g_variant_new_array(G_VARIANT_TYPE("(ububudddd)"), nullptr, 0));
    }
    GVariantBuilder tail;
    g_variant_builder_init(&tail, G_VARIANT_TYPE("ai"));
    GVariant *mapping = g_variant_ref_sink(
        g_variant_new("(ua(ubuuduuuuuuuua(ub))a(uuubsa(ububudddd))ai)", 1u, &sets, &loads, &tail));
    const Json served = tqr::mappingFromVelsard(mapping, 1000);
    g_variant_unref(mapping);
    const Json &list = served["loads"];
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0]["id"], 7);
    EXPECT_EQ(list[1]["id"], "8");
    EXPECT_EQ(list[2]["id"], nullptr);
    // Form 3 removes the key, so the entry has no id at all rather than a null one.
    EXPECT_FALSE(list[3].contains("id"));
    EXPECT_EQ(list[4]["id"], 16);
    // vdi is 1000 + 1 + id whatever the id form; for example, form 9 gives 1000 + 1 + 16 = 1017.
    const int vdi[] = {1008, 1009, 1010, 1011, 1017};
    for (size_t k = 0; k < list.size(); ++k) {
        EXPECT_EQ(list[k]["vdi"], vdi[k]) << k;
    }
}

TEST(VelsardConfig, ARecordOfAnotherTypeIsRefused) {
    // A one-member tuple matches none of the three record types, so each converter throws before
    // it reads a member.
    GVariant *wrong = g_variant_ref_sink(g_variant_new("(u)", 1u));
    EXPECT_THROW(tqr::mappingFromVelsard(wrong, 1000), std::runtime_error);
    EXPECT_THROW(tqr::pulseFromVelsard(wrong), std::runtime_error);
    EXPECT_THROW(tqr::defaultsFromVelsard(wrong), std::runtime_error);
    // A null record is refused in the same way instead of being read.
    EXPECT_THROW(tqr::mappingFromVelsard(nullptr, 1000), std::runtime_error);
    g_variant_unref(wrong);
}

} // namespace
