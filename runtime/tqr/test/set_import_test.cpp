// The mapping and pulse-configuration imports on TQR documents: the sets
// they build, the limits they give, and the entries they skip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bacnet/enums.h"
#include "bacnet/stack/apdu.h"
#include "bacnet/stack/app.h"
#include "device/application.h"
#include "import_fixture.h"
#include "test_seed.h"
#include "mapping_answers.h"
#include "meter/host.h"
#include "runtime/events.h"

namespace {

using namespace importtest;
using devtest::DeviceTest;

constexpr uint16_t AI = 0, BV = 5, NC = 15, MSV = 19, LAV = 46, PC = 24;
constexpr double kFloatMax = std::numeric_limits<float>::max();
constexpr double kDoubleMax = std::numeric_limits<double>::max();

class MappingImport : public DeviceTest {};

TEST_F(MappingImport, BuildsLoadsAndInputsWithTheirNamesCtNumbersAndLinks) {
    importMapping(meterMapping());
    ASSERT_EQ(loadMapping.size(), 3u);
    EXPECT_EQ(tqrResponseReceived[tqrFlagMapping], 1);

    // What a client sees of each load: 44 objects and 24 per configured CT.
    const struct {
        int32_t vdi;
        size_t objects;
        const char *voltageName;
        const char *firstCtName;
    } loads[] = {
        {1001, 116, "Vin1 Line 1 Measured Line-Neutral Voltage (L1-N)", "CT# 1 Amperage (A)"},
        {1002, 92, "Vin1 Line 1 Measured Line-Neutral Voltage (L1-N)", "CT# 4 Amperage (A)"},
        {1003, 68, "Vin2 Line 1 Measured Line-Neutral Voltage (L1-N)", "CT# 6 Amperage (A)"},
    };
    for (const auto &l : loads) {
        Load &load = *loadMapping.at(l.vdi);
        EXPECT_EQ(load.getVdi(), l.vdi);
        EXPECT_EQ(load.getObjectMap().size(), l.objects) << l.vdi;
        EXPECT_EQ(load.analogInput(1)->getObjectName(), l.voltageName);
        EXPECT_EQ(load.analogInput(30)->getObjectName(), l.firstCtName);
        for (const auto &[id, object] : load.getObjectMap()) {
            EXPECT_EQ(object->getDeviceInstance(), static_cast<uint32_t>(l.vdi)) << object->getObjectName();
            if (auto *m = dynamic_cast<MeasuredValue *>(object)) {
                EXPECT_EQ(m->getNotificationClassLink(), &load.notificationClass())
                    << object->getObjectName();
            }
        }
    }
    Load &two = *loadMapping.at(1002);
    EXPECT_EQ(objectMapFind(two.getObjectMap(), 90, AI), nullptr);
    EXPECT_EQ(objectMapFind(two.getObjectMap(), 3, BV), nullptr);
    EXPECT_EQ(two.analogInput(90)->getObjectName(), "CT# {id} Amperage (A)");
    EXPECT_EQ(two.analogInput(60)->getCtNumber(), 5);

    // The root: both inputs' objects, one notification class (the first's).
    ASSERT_EQ(inputMapping.size(), 2u);
    EXPECT_EQ(deviceObjectMap.size(), 17u + 16u);
    Input &first = *inputMapping.at(0);
    EXPECT_EQ(objectMapFind(deviceObjectMap, 1, NC), &first.notificationClass());
    EXPECT_EQ(objectMapFind(deviceObjectMap, 21, AI)->getObjectName(),
              "Vin2 Line 1 Measured Line-Neutral Voltage (L1-N)");
    EXPECT_EQ(objectMapFind(deviceObjectMap, 34, AI)->getObjectName(), "Vin2 Total Energy Usage");
    EXPECT_EQ(objectMapFind(deviceObjectMap, 2, LAV)->getObjectName(), "Vin2 Total Energy Usage - FP64");
    EXPECT_EQ(objectMapFind(deviceObjectMap, 2, MSV)->getObjectName(), "Vin2 Service Type");
    EXPECT_EQ(first.serviceType().getPresentValue(), 1u);
    EXPECT_EQ(first.serviceType().getStateText(2), "3-Wire delta");
    EXPECT_EQ(objectMapFind(deviceObjectMap, 7, AI)->getDeviceInstance(), 1000u);
}

// The root device shows one class, the first input's: every root object's
// events use its recipients and priorities, "Vin2 Total Energy Usage" and
// the pulse converters included, and the second input's own class stays
// off the root.
TEST_F(MappingImport, EveryRootObjectLinksToTheClassTheRootShows) {
    importMapping(meterMapping());
    parse(
        tqrParsePulseConfig,
        R"([{"id":"0","active":"true","out":"false","type":"0","param":"19","scaler":"1","pulseWidth":"100"}])");
    ASSERT_EQ(inputMapping.size(), 2u);
    NotificationClass &shown = inputMapping.at(0)->notificationClass();
    ASSERT_EQ(objectMapFind(deviceObjectMap, 1, NC), &shown);
    size_t linked = 0;
    for (const auto &[id, object] : deviceObjectMap) {
        const NotificationClass *link = nullptr;
        if (auto *m = dynamic_cast<MeasuredValue *>(object)) {
            link = m->getNotificationClassLink();
        } else if (auto *pc = dynamic_cast<PulseConverter *>(object)) {
            link = pc->getNotificationClassLink();
        } else {
            continue;
        }
        EXPECT_EQ(link, &shown) << object->getObjectName();
        ++linked;
    }
    // 14 analog inputs and a large analog value per input, one converter.
    EXPECT_EQ(linked, 2u * 15u + 1u);
    EXPECT_EQ(objectMapFind(deviceObjectMap, 34, AI), &inputMapping.at(1)->totalEnergySingle());
    for (const auto &[id, object] : deviceObjectMap) {
        EXPECT_NE(object, &inputMapping.at(1)->notificationClass());
    }
}

TEST_F(MappingImport, LimitsAndCovIncrements) {
    importMapping(mapping(json::array({load(0, 1001, 0, json::array({ct(6), ct(7, 3, false), ct(60)}))}),
                          json::array({input(0)})));
    Load &load = *loadMapping.at(1001);
    Input &in = *inputMapping.at(0);
    const double degreesCov = static_cast<double>(57.29578f) * M_PI * 0.1;
    const struct {
        const char *what;
        BACnetObject *object;
        double min, max, cov, deadband;
    } cases[] = {
        {"load voltage", load.analogInput(1), 0, 10000, 1, 0},
        {"L3-L1", load.analogInput(6), 0, 10000, 1, 0},
        {"frequency", load.analogInput(7), 40, 70, 1, 0},
        {"kW", load.analogInput(8), -kFloatMax, kFloatMax, 5, 0},
        {"kvar", load.analogInput(10), -kFloatMax, kFloatMax, 5, 0},
        {"kVA", load.analogInput(13), 0, kFloatMax, 5, 0},
        // One active 100 A CT on a valid channel and one on channel 60.
        {"total amperage", load.analogInput(9), 0, 6200, 620, 0},
        {"aPF", load.analogInput(11), -1, 1, 0.1, 0.1},
        {"THD", load.analogInput(14), 0, kFloatMax, 1, 10},
        {"peak demand", load.analogInput(15), 0, kDoubleMax, 1, 0},
        {"unbalance", load.analogInput(16), 0, 200, 1, 0},
        {"present demand", load.analogInput(17), -kFloatMax, kFloatMax, 1, 0},
        {"kWh FP64", load.largeAnalogValue(1), -kDoubleMax, kDoubleMax, 1, 0},
        {"kVAh FP64", load.largeAnalogValue(2), 0, kDoubleMax, 1, 0},
        {"kvarh FP64", load.largeAnalogValue(3), -kDoubleMax, kDoubleMax, 1, 0},
        {"export kVAh FP64", load.largeAnalogValue(6), 0, kFloatMax, 1, 0},
        {"kWh", load.analogInput(140), -kFloatMax, kFloatMax, 1, 0},
        {"kVAh", load.analogInput(141), 0, kFloatMax, 1, 0},
        {"kvarh", load.analogInput(142), -kFloatMax, kFloatMax, 1, 0},
        {"export kWh", load.analogInput(143), 0, kFloatMax, 1, 0},
        {"CT amperage", load.analogInput(30), 0, 100, 0, 0},
        {"inactive CT amperage", load.analogInput(60), 0, 0, 0, 0},
        {"CT demand", load.analogInput(31), -kFloatMax, kFloatMax, 0, 0},
        {"CT real power", load.analogInput(32), -kFloatMax, kFloatMax, 0, 0},
        {"CT kVA", load.analogInput(33), 0, kFloatMax, 0, 0},
        {"CT distortion", load.analogInput(35), 0, kFloatMax, 0, 0},
        {"CT power factor", load.analogInput(36), -1, 1, 0, 0},
        {"CT kWh", load.analogInput(38), -kFloatMax, kFloatMax, 0, 0},
        {"CT kvarh", load.analogInput(39), -kFloatMax, kFloatMax, 0, 0},
        {"CT export kWh", load.analogInput(41), 0, kFloatMax, 0, 0},
        {"CT peak demand", load.analogInput(49), 0, kFloatMax, 0, 0},
        {"CT phase angle", load.analogInput(50), -180, 180, degreesCov, 0},
        {"CT delivered kvarh", load.analogInput(51), 0, kFloatMax, 0, 0},
        {"input voltage", in.analogInput(0), 0, 100000, 1, 0},
        {"input phase angle", in.analogInput(6), -180, 180, degreesCov, 0},
        {"input distortion", in.analogInput(9), 0, kFloatMax, 1, 0},
        {"input frequency", in.analogInput(12), 40, 70, 1, 0},
        {"input energy FP64", &in.totalEnergy(), -kDoubleMax, kDoubleMax, 1, 0},
        {"input energy", &in.totalEnergySingle(), -kFloatMax, kFloatMax, 1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.object->getMinPresValue(), c.min) << c.what;
        EXPECT_EQ(c.object->getMaxPresValue(), c.max) << c.what;
        EXPECT_DOUBLE_EQ(c.object->getCovIncrement(), c.cov) << c.what;
        EXPECT_EQ(c.object->getDeadband(), c.deadband) << c.what;
    }
    EXPECT_TRUE(load.analogInput(11)->getUseAbsoluteValue());
    EXPECT_FALSE(load.analogInput(12)->getUseAbsoluteValue());
    EXPECT_FALSE(load.analogInput(50)->isUnitsReadOnly());
    EXPECT_FALSE(in.analogInput(8)->isUnitsReadOnly());
    EXPECT_TRUE(load.analogInput(30)->isUnitsReadOnly());
}

TEST_F(MappingImport, CtTypesGiveTheRating) {
    const struct {
        json ct;
        double amperageMax, totalMax;
    } cases[] = {
        {ct(6, 0), kFloatMax, 6000 + kFloatMax},
        {ct(6, 1), 20, 6020},
        {ct(6, 8), 6000, 12000},
        {{{"type", 9}, {"channel", 6}, {"active", true}, {"inverse", false}, {"maxRating", 250.5}},
         250.5,
         6250.5},
        // A type the meter does not know gives no rating: nothing raised.
        {ct(6, 10), 0, 6000},
        {ct(6, -1), 0, 6000},
    };
    for (const auto &c : cases) {
        devtest::resetMeter();
        importMapping(mapping(json::array({load(0, 1001, 0, json::array({c.ct}))}), json::array({input(0)})));
        Load &l = *loadMapping.at(1001);
        EXPECT_EQ(l.analogInput(30)->getMaxPresValue(), c.amperageMax) << c.ct.dump();
        EXPECT_EQ(l.analogInput(9)->getMaxPresValue(), c.totalMax) << c.ct.dump();
    }
}

// An unknown type after a known one, in one load and at the start of the
// next: no rating is taken over from the CT or the load before.
TEST_F(MappingImport, UnknownCtTypeTakesNoRatingFromTheCtBefore) {
    importMapping(mapping(json::array({load(0, 1001, 0, json::array({ct(6, 8), ct(7, 10)})),
                                       load(1, 1002, 0, json::array({ct(8, 10), ct(9, 1)}))}),
                          json::array({input(0)})));
    Load &first = *loadMapping.at(1001);
    Load &second = *loadMapping.at(1002);
    const struct {
        const char *what;
        BACnetObject *object;
        double min, max;
    } cases[] = {
        {"known type", first.analogInput(30), 0, 6000},
        {"unknown type after it", first.analogInput(60), 0, 0},
        {"total of the first load", first.analogInput(9), 0, 12000},
        {"unknown type of the next load", second.analogInput(30), 0, 0},
        {"known type after it", second.analogInput(60), 0, 20},
        {"total of the next load", second.analogInput(9), 0, 6020},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.object->getMinPresValue(), c.min) << c.what;
        EXPECT_EQ(c.object->getMaxPresValue(), c.max) << c.what;
    }
}

TEST_F(MappingImport, ChannelsGiveCtNumbersOnlyFrom6To53) {
    const struct {
        int channel;
        int16_t number;  // -1: not a CT, the group stays unseen
        const char *name;
    } cases[] = {
        {6, 1, "CT# 1 Amperage (A)"},      {53, 48, "CT# 48 Amperage (A)"},
        {54, -1, "CT# {id} Amperage (A)"}, {5, -1, "CT# {id} Amperage (A)"},
        {-3, -1, "CT# {id} Amperage (A)"},
    };
    for (const auto &c : cases) {
        devtest::resetMeter();
        importMapping(mapping(json::array({load(0, 1001, 0, json::array({ct(c.channel, 3, true, true)}))}),
                              json::array({input(0)})));
        Load &l = *loadMapping.at(1001);
        EXPECT_EQ(l.analogInput(30)->getCtNumber(), c.number) << c.channel;
        EXPECT_EQ(l.analogInput(30)->getObjectName(), c.name) << c.channel;
        EXPECT_EQ(l.getObjectMap().size(), c.number < 0 ? 44u : 68u) << c.channel;
        // The total is raised for an active CT whatever its channel.
        EXPECT_EQ(l.analogInput(9)->getMaxPresValue(), 6100) << c.channel;
        EXPECT_EQ(l.polarity(1)->getPresentValue(), 1u) << c.channel;
        EXPECT_EQ(l.polarity(1)->getDeviceInstance(), 1001u) << c.channel;
    }
}

// Entries that cannot be built are skipped; the others are built all the
// same, and the import ends as a success.
TEST_F(MappingImport, SkipsOnlyTheEntriesItCannotBuild) {
    json noVdi = load(1, 1002, 0, json::array());
    noVdi.erase("vdi");
    json noService = input(0);
    noService.erase("service");
    json shortLines = input(0);
    shortLines["lines"] = json::array({{{"active", true}}, {{"active", true}}});
    json ctNoChannel = ct(7);
    ctNoChannel.erase("channel");
    json ctNoRating = ct(8, 9);
    // The loads' voltage input: the meter measures only loads on one.
    const json measured = json::array({input(0)});
    const struct {
        const char *what;
        json loads;
        json inputs;
        std::vector<int32_t> vdis;
        std::vector<uint32_t> inputPositions;
    } cases[] = {
        {"load without vdi",
         json::array({noVdi, load(2, 1003, 0, json::array())}),
         measured,
         {1003},
         {0}},
        {"vdi past the last instance",
         json::array({load(1, 4194303, 0, json::array()), load(2, 1003, 0, json::array())}),
         measured,
         {1003},
         {0}},
        {"negative vdi", json::array({load(1, -1, 0, json::array())}), measured, {}, {0}},
        {"the root's instance",
         json::array({load(1, 1000, 0, json::array()), load(2, 4194302, 0, json::array())}),
         measured,
         {4194302},
         {0}},
        {"vdi taken",
         json::array({load(1, 1003, 0, json::array()), load(2, 1003, 0, json::array())}),
         measured,
         {1003},
         {0}},
        {"inactive load",
         json::array({load(1, 1002, 0, json::array(), false), load(2, 1003, 0, json::array())}),
         measured,
         {1003},
         {0}},
        {"input without service", json::array(), json::array({noService, input(1)}), {}, {1}},
        {"input with two lines", json::array(), json::array({shortLines, input(1)}), {}, {1}},
        {"CT without channel or rating",
         json::array({load(1, 1002, 0, json::array({ct(6), ctNoChannel, ctNoRating}))}),
         measured,
         {1002},
         {0}},
        {"an empty list of loads, no inputs", json::array(), json(), {}, {}},
    };
    for (const auto &c : cases) {
        devtest::resetMeter();
        json doc = {{"version", 2}};
        if (!c.loads.is_null()) {
            doc["loads"] = c.loads;
        }
        if (!c.inputs.is_null()) {
            doc["inputs"] = c.inputs;
        }
        communicationConfig.setBaseInstance(1000);
        tqrResponseReceived[tqrFlagMapping] = 0;
        Lines lines;
        EXPECT_EQ(nameOf(parse(tqrParseMapping, doc.dump(), &lines)), nameOf(Raised::Nothing)) << c.what;
        EXPECT_EQ(tqrResponseReceived[tqrFlagMapping], 1) << c.what;
        std::vector<int32_t> vdis;
        for (const auto &[vdi, l] : loadMapping) {
            vdis.push_back(vdi);
        }
        std::vector<uint32_t> positions;
        for (const auto &[position, i] : inputMapping) {
            positions.push_back(position);
        }
        EXPECT_EQ(vdis, c.vdis) << c.what;
        EXPECT_EQ(positions, c.inputPositions) << c.what;
    }
    // The CT entries that could not be read leave their groups unseen.
    Lines lines;
    devtest::resetMeter();
    parse(
        tqrParseMapping,
        mapping(json::array({load(1, 1002, 0, json::array({ct(6), ctNoChannel, ctNoRating}))}),
                json::array({input(0)}))
            .dump(),
        &lines);
    EXPECT_EQ(loadMapping.at(1002)->getObjectMap().size(), 68u);
    EXPECT_TRUE(contains(lines, "critical CT 1 in /data/mapping skipped: channel node not found (load #1)"));
    EXPECT_TRUE(
        contains(lines, "critical CT 2 in /data/mapping skipped: maxRating node not found (load #1)"));
}

// The meter measures the loads of the first 48 entries, each id once: the
// first active entry of an id is its load, a later active one is refused with
// one line, an inactive one is none.
TEST_F(MappingImport, ServesTheLoadsTheMeterMeasuresEachIdOnce) {
    json longList = json::array();
    for (int k = 0; k < 2004; ++k) {
        longList.push_back(load(k % 48, 1001 + k, 0, json::array({ct(6 + k % 48)})));
    }
    json firstInactive = longList;
    firstInactive[0]["active"] = false;
    json noActive = load(7, 1001, 0, json::array());
    noActive.erase("active");
    const std::string beyond = "critical Ignoring loads beyond 48 in /data/mapping";
    std::vector<int32_t> first48;
    for (int k = 0; k < 48; ++k) {
        first48.push_back(1001 + k);
    }
    const struct {
        const char *what;
        json loads;
        std::vector<int32_t> vdis;  // served
        Lines lines;
        std::set<uint32_t> ids;        // held by the entries taken
        std::set<uint32_t> instances;  // held by the entries taken
    } cases[] = {
        {"2,004 entries", longList, first48, {beyond}, {}, {}},
        // The 49th entry is not taken to make up for an inactive one.
        {"2,004 entries, the first inactive",
         firstInactive,
         std::vector<int32_t>(first48.begin() + 1, first48.end()),
         {beyond},
         {},
         {}},
        {"ids the meter does not measure",
         json::array({load(100, 1001, 0, json::array()), load(-5, 1002, 0, json::array()),
                      load(48, 1003, 0, json::array()), load(47, 1004, 0, json::array())}),
         {1004},
         {"critical Load 0 in /data/mapping skipped: id 100 is no load id of the meter",
          "critical Load 1 in /data/mapping skipped: id -5 is no load id of the meter",
          "critical Load 2 in /data/mapping skipped: id 48 is no load id of the meter"},
         {47},
         {1001, 1002, 1003, 1004}},
        {"a repeated id",
         json::array({load(1, 1001, 0, json::array({ct(6)})), load(1, 1002, 0, json::array({ct(7)})),
                      load(2, 1003, 0, json::array())}),
         {1001, 1003},
         {"critical Mapping entry 1 repeats load id 1 of entry 0: refused"},
         {1, 2},
         {1001, 1002, 1003}},
        {"an inactive entry before the active one of its id",
         json::array({load(1, 1001, 0, json::array(), false), load(1, 1002, 0, json::array())}),
         {1002},
         {},
         {1},
         {1001, 1002}},
        {"an inactive entry between two active ones of an id",
         json::array({load(1, 1001, 0, json::array()), load(1, 1002, 0, json::array(), false),
                      load(1, 1003, 0, json::array()), load(1, 1004, 0, json::array())}),
         {1001},
         {"critical Mapping entry 2 repeats load id 1 of entry 0: refused",
          "critical Mapping entry 3 repeats load id 1 of entry 0: refused"},
         {1},
         {1001, 1002, 1003, 1004}},
        // The meter does not measure them: no values to show.
        {"a CT channel an earlier entry reads",
         json::array({load(1, 1001, 0, json::array({ct(6)})), load(2, 1002, 0, json::array({ct(7), ct(6)})),
                      load(3, 1003, 0, json::array({ct(7)}))}),
         {1001, 1003},
         {"critical Load 1 in /data/mapping skipped: CT channel 6 is taken by entry 0"},
         {1, 2, 3},
         {1001, 1002, 1003}},
        {"a CT channel twice in an entry",
         json::array({load(1, 1001, 0, json::array({ct(8), ct(8, 3, false), ct(8)}))}),
         {},
         {"critical Load 0 in /data/mapping skipped: CT channel 8 is used twice in it"},
         {1},
         {1001}},
        {"a voltage input the meter does not measure",
         json::array({load(1, 1001, 1, json::array({ct(6)})), load(2, 1002, 0, json::array({ct(6)}))}),
         {1002},
         {"critical Load 0 in /data/mapping skipped: its voltage input 1 is not measured"},
         {1, 2},
         {1001, 1002}},
        // Not built, yet the entry is there: its id keeps its state.
        {"an entry without active",
         json::array({noActive}),
         {},
         {"critical Load 0 in /data/mapping skipped: active node not found"},
         {7},
         {1001}},
        // Its device cannot be served, yet the meter measures it: the id stays its.
        {"the first active entry of an id with a vdi that is no instance",
         json::array({load(1, 4194303, 0, json::array()), load(1, 1002, 0, json::array())}),
         {},
         {"critical Load 0 in /data/mapping skipped: vdi 4194303 is no virtual device instance",
          "critical Mapping entry 1 repeats load id 1 of entry 0: refused"},
         {1},
         {1002}},
    };
    for (const auto &c : cases) {
        devtest::resetMeter();
        communicationConfig.setBaseInstance(1000);
        tqrResponseReceived[tqrFlagMapping] = 0;
        Lines lines;
        EXPECT_EQ(nameOf(parse(tqrParseMapping, mapping(c.loads, json::array({input(0)})).dump(), &lines)),
                  nameOf(Raised::Nothing))
            << c.what;
        EXPECT_EQ(tqrResponseReceived[tqrFlagMapping], 1) << c.what;
        std::vector<int32_t> vdis;
        for (const auto &[vdi, l] : loadMapping) {
            vdis.push_back(vdi);
            EXPECT_EQ(l->getName(), "Load " + std::to_string(l->getId())) << c.what;
        }
        EXPECT_EQ(vdis, c.vdis) << c.what;
        Lines critical;
        for (const std::string &line : lines) {
            if (line.rfind("critical ", 0) == 0) {
                critical.push_back(line);
            }
        }
        EXPECT_EQ(critical, c.lines) << c.what;
        if (c.ids.empty()) {
            std::set<uint32_t> all;
            for (uint32_t id = 0; id < 48; ++id) {
                all.insert(id);
            }
            EXPECT_EQ(mappedLoads.ids, all) << c.what;
            EXPECT_EQ(mappedLoads.instances.size(), 48u) << c.what;
            EXPECT_EQ(*mappedLoads.instances.rbegin(), 1048u) << c.what;
        } else {
            EXPECT_EQ(mappedLoads.ids, c.ids) << c.what;
            EXPECT_EQ(mappedLoads.instances, c.instances) << c.what;
        }
    }
    // The first entry's load keeps its own CTs.
    devtest::resetMeter();
    importMapping(
        mapping(json::array({load(1, 1001, 0, json::array({ct(6)})), load(1, 1002, 0, json::array({ct(7)}))}),
                json::array({input(0)})));
    EXPECT_EQ(loadMapping.at(1001)->analogInput(30)->getObjectName(), "CT# 1 Amperage (A)");
}

// A stop ends the import at the next entry: no load is built after it, and
// the start-up is not told that the mapping came.
TEST_F(MappingImport, AStopEndsTheImport) {
    json loads = json::array();
    for (int k = 0; k < 2004; ++k) {
        loads.push_back(load(k % 48, 1001 + k, 0, json::array({ct(6), ct(7), ct(8)})));
    }
    communicationConfig.setBaseInstance(1000);
    tqrResponseReceived[tqrFlagMapping] = 0;
    shuttingDown = true;
    Lines lines;
    EXPECT_EQ(nameOf(parse(tqrParseMapping, mapping(loads, json::array({input(0)})).dump(), &lines)),
              nameOf(Raised::Nothing));
    shuttingDown = false;
    EXPECT_TRUE(loadMapping.empty());
    EXPECT_TRUE(inputMapping.empty());
    EXPECT_EQ(tqrResponseReceived[tqrFlagMapping], 0);
    EXPECT_FALSE(contains(lines, "critical Ignoring loads beyond 48 in /data/mapping"));
}

// The root device's instance is none that a load entry holds, served or
// not: switched on, that load would find its instance taken.
TEST_F(MappingImport, TheRootTakesNoInstanceALoadEntryHolds) {
    importMapping(
        mapping(json::array({load(0, 1001, 0, json::array()), load(1, 1005, 0, json::array(), false),
                             load(0, 1006, 0, json::array()), load(100, 1007, 0, json::array())}),
                json::array({input(0)})));
    ASSERT_EQ(loadMapping.size(), 1u);
    const struct {
        uint32_t instance;
        uint32_t error;
    } cases[] = {
        {1001, kErrorValueOutOfRange},  // served
        {1005, kErrorValueOutOfRange},  // switched off
        {1006, kErrorValueOutOfRange},  // refused: a repeated id
        {1007, kErrorValueOutOfRange},  // refused: an id the meter does not measure
        {4194303, kErrorValueOutOfRange}, {1008, 0},
    };
    for (const auto &c : cases) {
        const uint32_t before = communicationConfig.getBaseInstance();
        PropertyValue v{};
        v.datatype = kDtObjectId;
        v.value.u = objectIdMake(8, c.instance);
        EXPECT_EQ(appWriteProperty(-1, objectIdMake(8, before), kPropObjectIdentifier, kNoArrayIndex, &v),
                  c.error)
            << c.instance;
        EXPECT_EQ(communicationConfig.getBaseInstance(), c.error == 0 ? c.instance : before) << c.instance;
    }
}

// Without a first input the second one's class stands as the root's: its
// objects link to it and the root device shows it.
TEST_F(MappingImport, ASecondInputWithoutAFirstShowsItsOwnClass) {
    importMapping(mapping(json::array(), json::array({input(0, 1, 120, false), input(1, 2, 208)})));
    ASSERT_EQ(inputMapping.count(1), 1u);
    Input &second = *inputMapping.at(1);
    EXPECT_EQ(objectMapFind(deviceObjectMap, 1, NC), &second.notificationClass());
    EXPECT_EQ(objectMapFind(deviceObjectMap, 21, AI), second.analogInput(0));
    EXPECT_EQ(second.analogInput(0)->getNotificationClassLink(), &second.notificationClass());
    EXPECT_EQ(second.totalEnergy().getNotificationClassLink(), &second.notificationClass());
    EXPECT_EQ(deviceObjectMap.size(), 17u);
    EXPECT_EQ(tqrResponseReceived[tqrFlagMapping], 1);

    // The pulse converters link to it too.
    parse(
        tqrParsePulseConfig,
        R"([{"id":"0","active":"true","out":"false","type":"0","param":"19","scaler":"1","pulseWidth":"100"}])");
    EXPECT_EQ(pulseMapping.at(0)->converter().getNotificationClassLink(), &second.notificationClass());
}

TEST_F(MappingImport, HeaderLinesAndABodyThatIsNotJson) {
    const struct {
        std::string body;
        Raised raised;
        std::vector<std::string> lines;
    } cases[] = {
        {R"({"loads":[],"inputs":[]})", Raised::Nothing, {"notice No version in /data/mapping."}},
        {R"({"version":7,"loads":[],"inputs":[])",
         Raised::InvalidArgument,
         {"emergency /api/v1/config/mapping return isn't valid JSON"}},
        // A load's name is no UTF-8: its object names would differ from it.
        {"{\"version\":7,\"loads\":[{\"id\":0,\"vdi\":1001,\"name\":\"Load \xE9\",\"input\":0}],\"inputs\":[]}",
         Raised::InvalidArgument,
         {"emergency /api/v1/config/mapping return isn't valid JSON"}},
    };
    for (const auto &c : cases) {
        devtest::resetMeter();
        tqrResponseReceived[tqrFlagMapping] = 0;
        Lines lines;
        EXPECT_EQ(nameOf(parse(tqrParseMapping, c.body, &lines)), nameOf(c.raised)) << c.body;
        EXPECT_EQ(lines, c.lines) << c.body;
        EXPECT_EQ(tqrResponseReceived[tqrFlagMapping], c.raised == Raised::Nothing ? 1 : 0) << c.body;
    }
}

// An answer without a list of loads is no mapping: one line, nothing built
// from it (its inputs neither), and its flag stays clear, so that the
// start-up asks again.
TEST_F(MappingImport, AnAnswerWithoutAListOfLoadsIsNoMapping) {
    const json inputs = json::array({input(0)});
    const struct {
        std::string body;
        std::string why;
    } cases[] = {
        {R"({"version":"9"})", "no loads node"},
        {"{}", "no loads node"},
        {"[]", "the answer is no object"},
        {R"([{"loads":[]}])", "the answer is no object"},
        {json{{"loads", nullptr}, {"inputs", inputs}}.dump(), "loads is no list"},
        {json{{"loads", "x"}, {"inputs", inputs}}.dump(), "loads is no list"},
        {json{{"loads", 3}, {"inputs", inputs}}.dump(), "loads is no list"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        devtest::resetMeter();
        communicationConfig.setBaseInstance(1000);
        tqrResponseReceived[tqrFlagMapping] = 0;
        Lines lines;
        EXPECT_EQ(nameOf(parse(tqrParseMapping, c.body, &lines)), nameOf(Raised::Nothing));
        EXPECT_EQ(lines, Lines{"critical No mapping in /data/mapping: " + c.why});
        EXPECT_EQ(tqrResponseReceived[tqrFlagMapping], 0);
        EXPECT_TRUE(loadMapping.empty());
        EXPECT_TRUE(inputMapping.empty());
        EXPECT_TRUE(mappedLoads.ids.empty());
    }
    // An empty list (or object) is a mapping of no loads; an entry past the
    // ones the meter takes is read by no program of the meter, with an id or
    // not.
    json noId = load(1, 1002, 0, json::array({ct(6)}));
    noId.erase("id");
    json longList = json::array();
    for (int k = 0; k < 48; ++k) {
        longList.push_back(load(k, 1001 + k, 0, json::array()));
    }
    longList.push_back(noId);
    for (const json &loads : {json::array(), json::object(), longList}) {
        devtest::resetMeter();
        tqrResponseReceived[tqrFlagMapping] = 0;
        importMapping(mapping(loads, inputs));
        EXPECT_EQ(tqrResponseReceived[tqrFlagMapping], 1);
        EXPECT_EQ(loadMapping.size(), loads.size() == 0 ? 0u : 48u);
        EXPECT_EQ(inputMapping.size(), 1u);
    }
}

// The answers both servers are held to: the loads Talvik builds are those of
// the table, and each entry it does not serve has its one line.
TEST_F(MappingImport, OddLoadEntriesCostThemselvesOnlyAsInUlvora) {
    for (const mapping_answers::Case &c : mapping_answers::cases()) {
        SCOPED_TRACE(c.what);
        devtest::resetMeter();
        communicationConfig.setBaseInstance(1000);
        tqrResponseReceived[tqrFlagMapping] = 0;
        Lines lines;
        EXPECT_EQ(nameOf(parse(tqrParseMapping, c.body, &lines)), nameOf(Raised::Nothing));
        EXPECT_EQ(tqrResponseReceived[tqrFlagMapping], 1);
        std::set<uint32_t> served, want;
        for (const auto &[vdi, load] : loadMapping) {
            served.insert(static_cast<uint32_t>(load->getId()));
        }
        for (const auto &[position, id] : c.served) {
            want.insert(id);
        }
        EXPECT_EQ(served, want);
        Lines expected;
        for (const std::string &line : mapping_answers::linesAt(c, "/data/mapping")) {
            expected.push_back("critical " + line);
        }
        EXPECT_EQ(lines, expected);
    }
}

// ---- pulse configuration ----

class PulseConfigImport : public DeviceTest {};

std::string pulseEntry(const std::string &id, bool active, bool out, const std::string &scaler = "\"1\"",
                       const std::string &param = "\"19\"") {
    return R"({"id":")" + id + R"(","active":")" + (active ? "true" : "false") + R"(","out":")" +
           (out ? "true" : "false") + R"(","type":"kWh","param":)" + param + R"(,"scaler":)" + scaler +
           R"(,"pulseWidth":"100"})";
}

TEST_F(PulseConfigImport, ActiveInputsBecomeConvertersOfTheRootDevice) {
    importMapping(mapping(json::array(), json::array({input(0)})));
    const std::string body = "[" + pulseEntry("1", true, false, "0.01", "95") + "," +
                             pulseEntry("0", true, true) + "," + pulseEntry("2", false, false) + "," +
                             pulseEntry("3", true, false, "\"2.5\"") + "," +
                             pulseEntry("1", true, false, "7") + "]";
    ASSERT_EQ(nameOf(parse(tqrParsePulseConfig, body)), nameOf(Raised::Nothing));
    EXPECT_EQ(tqrResponseReceived[tqrFlagPulseConfig], 1);
    ASSERT_EQ(pulseMapping.size(), 2u);
    const struct {
        int32_t id;
        uint32_t instance;
        const char *name;
        uint32_t units;
        double scale;
    } cases[] = {
        // A fraction of a scaler counts: a hundredth is not 0.
        {1, 2, "Pulse Input #2", 95, 0.01},
        {3, 4, "Pulse Input #4", 19, 2.5},
    };
    for (const auto &c : cases) {
        PulseConverter &converter = pulseMapping.at(c.id)->converter();
        EXPECT_EQ(converter.getInstance(), c.instance);
        EXPECT_EQ(converter.getObjectName(), c.name);
        EXPECT_EQ(converter.getUnits(), c.units);
        EXPECT_DOUBLE_EQ(converter.getScale(), c.scale) << c.name;
        EXPECT_EQ(converter.getDeviceInstance(), 1000u);
        EXPECT_EQ(converter.getNotificationClassLink(), &inputMapping.at(0)->notificationClass());
        EXPECT_EQ(objectMapFind(deviceObjectMap, c.instance, PC), &converter);
    }
}

TEST_F(PulseConfigImport, NumbersThatCannotBeReadEndTheImportKeepingWhatWasBuilt) {
    const struct {
        std::string second;
        Raised raised;
    } cases[] = {
        {pulseEntry("x", true, false), Raised::InvalidArgument},
        {pulseEntry("2", true, false, "\"fast\""), Raised::InvalidArgument},
        {pulseEntry("2", true, false, "\"1\"", "\"99999999999\""), Raised::OutOfRange},
    };
    for (const auto &c : cases) {
        devtest::resetMeter();
        tqrResponseReceived[tqrFlagPulseConfig] = 0;
        const std::string body = "[" + pulseEntry("0", true, false) + "," + c.second + "]";
        EXPECT_EQ(nameOf(parse(tqrParsePulseConfig, body)), nameOf(c.raised)) << c.second;
        EXPECT_EQ(pulseMapping.size(), 1u) << c.second;
        EXPECT_EQ(deviceObjectMap.size(), 1u) << c.second;
        EXPECT_EQ(tqrResponseReceived[tqrFlagPulseConfig], 0) << c.second;
        // Without voltage inputs there is no class to link to.
        EXPECT_EQ(pulseMapping.at(0)->converter().getNotificationClassLink(), nullptr);
    }
}

// ---- the database revision ----

class DatabaseRevision : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        std::filesystem::create_directories(root.host("/config/talvik"));
    }
    // A start-up as the runtime makes it: the sets built afresh from the
    // mapping and the pulse configuration, then the revision settled.
    uint32_t start(const std::vector<std::string> &pulseIds, const json &mappingDocument = meterMapping()) {
        devtest::resetMeter();
        importMapping(mappingDocument);
        std::string body = "[";
        for (const std::string &id : pulseIds) {
            body += (body.size() > 1 ? "," : "") + pulseEntry(id, true, false);
        }
        parse(tqrParsePulseConfig, body + "]");
        appSettleDatabaseRevision();
        return appDatabaseRevision();
    }
};

// The revision survives a restart and counts up once for each start-up
// whose objects differ from the one before: a pulse input added or
// removed, a load's objects renamed.
TEST_F(DatabaseRevision, KeptAcrossRestartsAndCountedWhenTheObjectsChange) {
    json renamed = meterMapping();
    renamed["loads"][0]["cts"][0]["channel"] = 20;  // CT# 15 in place of CT# 1
    const struct {
        const char *what;
        std::vector<std::string> pulses;
        json mapping;
        uint32_t revision;
    } starts[] = {
        {"the first start", {}, meterMapping(), 1},
        {"a restart", {}, meterMapping(), 1},
        {"a pulse input added", {"0"}, meterMapping(), 2},
        {"a restart", {"0"}, meterMapping(), 2},
        {"another pulse input in its place", {"1"}, meterMapping(), 3},
        {"a CT on another channel", {"1"}, renamed, 4},
        {"a restart", {"1"}, renamed, 4},
    };
    for (const auto &s : starts) {
        EXPECT_EQ(start(s.pulses, s.mapping), s.revision) << s.what;
    }
    // What the file keeps is what a start of the program takes.
    json kept = json::parse(root.get(appDatabaseRevisionFile));
    kept["database-revision"] = 41;
    root.put(appDatabaseRevisionFile, kept.dump());
    appForgetCountedRevision();
    EXPECT_EQ(start({"1"}, renamed), 41u);
    root.put(appDatabaseRevisionFile, "{\"database-revision\":4");
    appForgetCountedRevision();
    EXPECT_EQ(start({"1"}, renamed), 1u) << "a damaged file counts as none";
}

// Two different object sets never share a revision, and the revision never
// goes back, through random start-ups of four object sets, a flash that
// fills (every write of the file fails) and empties again, and starts of
// the program (which know only the file) after a start-up that could
// write it (DATABASE_REVISION_SEED=n repeats a run).
TEST_F(DatabaseRevision, NoTwoObjectSetsShareARevisionWhenTheFlashFills) {
    const unsigned seed = meter::host::testSeed("DATABASE_REVISION_SEED");
    SCOPED_TRACE("DATABASE_REVISION_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::vector<std::string> sets[] = {{}, {"0"}, {"1"}, {"0", "1"}};
    std::map<uint32_t, size_t> setOf;  // revision -> the object set it was counted for
    uint32_t highest = 0;
    bool full = false;
    bool fileWritable = true;  // the last start-up could write the file
    for (int event = 0; event < 300; ++event) {
        SCOPED_TRACE("event " + std::to_string(event));
        const unsigned what = rng() % 8;
        if (what == 0) {
            full = !full;
            meter::host::storage_size("/config", full ? meter::host::storage_used("/config") : 0);
            continue;
        }
        if (what == 1 && fileWritable) {
            appForgetCountedRevision();
        }
        const size_t set = rng() % std::size(sets);
        const uint32_t revision = start(sets[set]);
        fileWritable = !full;
        ASSERT_GE(revision, highest);
        highest = revision;
        const auto [at, added] = setOf.emplace(revision, set);
        ASSERT_EQ(at->second, set) << "revision " << revision << " counted for two object sets";
    }
    meter::host::storage_size("/config", 0);
}

// A Device object-name write counts up and is kept: the next start-up,
// with TQR's new name, counts nothing more.
TEST_F(DatabaseRevision, ADeviceNameWriteIsKept) {
    ASSERT_EQ(start({}), 1u);
    CharStringStore<16> name;
    std::memcpy(name.room, "Plant", 5);
    name.str.length = 5;
    PropertyValue v{};
    v.datatype = kDtCharString;
    v.value.block = &name.str;
    ASSERT_EQ(appWriteProperty(-1, objectIdMake(kObjDevice, 1000), kPropObjectName, kNoArrayIndex, &v), 0u);
    EXPECT_EQ(appDatabaseRevision(), 2u);
    devtest::resetMeter();
    communicationConfig.setBaseName("Plant");
    importMapping(meterMapping());
    appSettleDatabaseRevision();
    EXPECT_EQ(appDatabaseRevision(), 2u);
}

// A power cut at any step of the write leaves the old revision or the new
// one: the next start-up, with the same objects, reads the new revision.
TEST_F(DatabaseRevision, APowerCutAtAnyStepLosesNoCount) {
    for (uint64_t step = 0;; ++step) {
        SCOPED_TRACE("power cut at step " + std::to_string(step));
        std::filesystem::remove_all(root.host("/config/talvik"));
        std::filesystem::create_directories(root.host("/config/talvik"));
        meter::host::reset();
        appForgetCountedRevision();
        ASSERT_EQ(start({}), 1u);
        meter::host::fault_arm(step, meter::host::Mode::power_cut);
        start({"0"});
        const bool fired = meter::host::fault_fired();
        meter::host::fault_disarm();
        appForgetCountedRevision();  // the cut ended the program
        EXPECT_EQ(start({"0"}), 2u);
        if (!fired) {
            EXPECT_GT(step, 3u) << "the write took too few steps to be tested";
            break;
        }
        ASSERT_LT(step, 50u);
    }
}

}  // namespace
