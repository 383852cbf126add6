// The live-data import on TQR answers: where each value goes, how it is
// converted, and what a missing key, set or voltage input costs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "bacnet/stack/app.h"
#include "import_fixture.h"
#include "test_seed.h"

namespace {

using namespace importtest;
using devtest::DeviceTest;

// Rounds through float, for the expected values of objects that store single precision;
// EXPECT_DOUBLE_EQ then compares against the same rounding, for example 0.9 as a float.
double f(double v) {
    return static_cast<float>(v);
}

// A CT entry: "a" as given, then 1000, 2000, ... in the order of keys
// below, "ph" 1 radian.
json ctValues(double a, bool en = true) {
    // Traced: "a" gets `a`, then p 1000, s 2000, q 3000, wh 4000, and so on up to varh_ind_gen
    // 14000, thd 15000, demand 16000, pd 17000, apf 18000 and dpf 19000. The first test expects CT
    // power and energies divided by 1000 (p gives 1, wh 4, varh 6), while thd and dpf are stored
    // as sent (15000, 19000).
    json c = {{"en", en}};
    const char *keys[] = {"a",
                          "p",
                          "s",
                          "q",
                          "wh",
                          "vah",
                          "varh",
                          "wh_out",
                          "wh_in",
                          "vah_in",
                          "vah_out",
                          "varh_cap_dis",
                          "varh_cap_gen",
                          "varh_ind_dis",
                          "varh_ind_gen",
                          "thd",
                          "demand",
                          "pd",
                          "apf",
                          "dpf",
                          "ph"};
    // Only "a" breaks the step of 1000: after it the count starts again at 1000.
    double v = a;
    for (const char *key : keys) {
        c[key] = v;
        v = key == std::string("a") ? 1000 : v + 1000;
    }
    c["a"] = a;
    // 1 radian is expected as 57.29577951308232 degrees on the CT's angle object.
    c["ph"] = 1.0;
    return c;
}

// Totals in W, VA and var: tot_p 12345 becomes 12.345 kW, tot_s 2000 becomes 2 kVA and tot_q 3000
// becomes 3 kvar. Peak and present demand go the same way: 7000 gives 7 and 6000 gives 6.
json loadValues(int id, double totA, json cts) {
    json e = {{"id", id},       {"tot_p", 12345}, {"tot_a", totA},  {"tot_s", 2000},  {"tot_q", 3000},
              {"tot_apf", 0.9}, {"tot_dpf", 0.8}, {"tot_thd", 4.5}, {"tot_pd", 7000}, {"tot_demand", 6000}};
    const char *energies[] = {"tot_wh",           "tot_vah",          "tot_varh",        "tot_wh_in",
                              "tot_wh_out",       "tot_vah_in",       "tot_vah_out",     "tot_varh_cap_dis",
                              "tot_varh_ind_dis", "tot_varh_cap_gen", "tot_varh_ind_gen"};
    // The energies step by 100000 Wh in the order of the list: tot_wh 100 kWh, tot_wh_in 400,
    // tot_wh_out 500, cap_dis 800, ind_dis 900, cap_gen 1000, ind_gen 1100. Received is then 1000
    // + 800 = 1800, and delivered is 900 + 1100 = 2000.
    double v = 100000;
    for (const char *key : energies) {
        e[key] = v;
        v += 100000;
    }
    // The CT entries go under "cts" as given.
    e["cts"] = std::move(cts);
    return e;
}

// A load-data body with the member spelt "load".
std::string loadsBody(json entries) {
    return json({{"load", std::move(entries)}}).dump();
}

// An input-data body; "Input" is capitalised, and lower-case "input" is refused further down.
std::string inputsBody(json entries) {
    return json({{"Input", std::move(entries)}}).dump();
}

json inputValues(int id, bool en = true) {
    return {{"id", id},
            {"en", en},
            {"freq", 60.5},
            {"lines", json::array({{{"v", 121}, {"v_ll", 209}, {"ph", 1.0}, {"thd", 2}},
                                   {{"v", 122}},
                                   {{"v", 123}, {"v_ll", 211}},
                                   {{"v", 999}}})}};
}

// Every test starts from the meter mapping imported over a fresh DeviceTest.
class LiveImport : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        importMapping(meterMapping());
    }
    // at() throws for a vdi the current mapping has no Load for.
    Load &load(int32_t vdi) { return *loadMapping.at(vdi); }
};

TEST_F(LiveImport, LoadTotalsAndCtValuesReachTheirObjects) {
    // Input 0's six voltages (120 to 125) and frequency (60) are set before the load data is
    // parsed; load 1001 takes its voltages and frequency from the input when its data is stored,
    // so L1-N reads 120 and L3-L1 reads 125.
    Input &in = *inputMapping.at(0);
    for (size_t p = 0; p < 6; ++p) {
        in.analogInput(p)->setPresentValue(120.0 + p);
    }
    in.analogInput(12)->setPresentValue(60.0);
    const std::string body =
        loadsBody(json::array({loadValues(0, 30, json::array({ctValues(9), ctValues(10), ctValues(11)}))}));
    // ASSERT, so the table is not checked after a failed parse.
    ASSERT_EQ(nameOf(parse(tqrParseLoadData, body)), nameOf(Raised::Nothing));
    EXPECT_EQ(tqrResponseReceived[tqrFlagLoadData], 1);
    Load &l = load(1001);
    // Object indexes of load 1001 and the values they must show; energies and powers are in
    // k-units, so 100000 Wh is 100.
    const struct {
        const char *what;
        MeasuredValue *object;
        double value;
    } cases[] = {
        {"kW", l.analogInput(8), 12.345},
        {"A", l.analogInput(9), 30},
        {"L1-N from the input", l.analogInput(1), 120},
        {"L3-L1 from the input", l.analogInput(6), 125},
        {"frequency from the input", l.analogInput(7), 60},
        {"kVA", l.analogInput(13), 2},
        {"kvar", l.analogInput(10), 3},
        {"aPF", l.analogInput(11), f(0.9)},
        {"THD", l.analogInput(14), f(4.5)},
        {"peak demand", l.analogInput(15), 7},
        {"present demand", l.analogInput(17), 6},
        {"kWh FP64", l.largeAnalogValue(1), 100},
        {"kWh", l.analogInput(140), 100},
        {"import kWh+", l.largeAnalogValue(5), 400},
        {"export kWh-", l.largeAnalogValue(4), 500},
        {"Q4 (cap dis)", l.largeAnalogValue(9), 800},
        {"Q1 (ind dis)", l.largeAnalogValue(11), 900},
        {"Q3 (cap gen)", l.analogInput(147), 1000},
        {"Q2 (ind gen)", l.analogInput(149), 1100},
        {"received = Q3 + Q4", l.largeAnalogValue(13), 1800},
        {"received single", l.analogInput(152), 1800},
        {"delivered = Q1 + Q2", l.largeAnalogValue(12), 2000},
        {"delivered single", l.analogInput(151), 2000},
        {"unbalance", l.analogInput(16), 10},
        {"CT 1 amperage", l.analogInput(30), 9},
        {"CT 1 real power", l.analogInput(32), 1},
        {"CT 1 kWh", l.analogInput(38), 4},
        {"CT 1 kvarh", l.analogInput(39), 6},
        {"CT 1 Q3 (cap gen)", l.analogInput(45), 12},
        {"CT 1 Q4 (cap dis)", l.analogInput(46), 11},
        {"CT 1 received = Q3 + Q4", l.analogInput(52), 23},
        {"CT 1 delivered = Q1 + Q2", l.analogInput(51), 13 + 14},
        {"CT 1 distortion", l.analogInput(35), 15000},
        {"CT 1 peak demand", l.analogInput(49), 17},
        {"CT 1 dPF", l.analogInput(37), 19000},
        {"CT 1 phase angle in degrees", l.analogInput(50), f(57.29577951308232)},
        {"CT 3 amperage", l.analogInput(90), 11},
    };
    // Double comparison, because the float-rounded expectations differ from the JSON values in
    // their last bits.
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(c.object->getPresentValue(), c.value) << c.what;
    }
    // Another load's objects stay.
    EXPECT_EQ(load(1002).analogInput(8)->getPresentValue(), 0.0);
}

TEST_F(LiveImport, CurrentUnbalance) {
    // With CTs of 9, 10 and 11 A the unbalance reads 10. A disabled CT and a fourth CT are left
    // out of it, and single phase, no CTs, no current or no enabled CT give 0.
    const struct {
        const char *what;
        int service;
        double totA;
        json cts;
        double unbalance;
    } cases[] = {
        {"wye", 1, 30, json::array({ctValues(9), ctValues(10), ctValues(11)}), 10},
        {"delta", 2, 30, json::array({ctValues(9), ctValues(10), ctValues(11)}), 10},
        {"single phase", 5, 30, json::array({ctValues(9), ctValues(10), ctValues(11)}), 0},
        {"a disabled CT does not count", 1, 20, json::array({ctValues(9), ctValues(50, false), ctValues(11)}),
         10},
        {"a fourth CT does not count", 1, 30,
         json::array({ctValues(9), ctValues(10), ctValues(11), ctValues(500)}), 10},
        {"no CTs", 1, 30, json::array(), 0},
        {"no current", 1, 0, json::array({ctValues(0), ctValues(0), ctValues(0)}), 0},
        {"every CT disabled", 1, 30, json::array({ctValues(9, false), ctValues(10, false)}), 0},
    };
    for (const auto &c : cases) {
        // The service is set on input 0, the input of load 1001.
        inputMapping.at(0)->setService(c.service);
        // -1 marks the object, so a stored 0 can be told from one never written.
        load(1001).analogInput(16)->setPresentValue(-1);
        parse(tqrParseLoadData, loadsBody(json::array({loadValues(0, c.totA, c.cts)})));
        EXPECT_DOUBLE_EQ(load(1001).analogInput(16)->getPresentValue(), c.unbalance) << c.what;
    }
}

TEST_F(LiveImport, TheTwoSpellingsOfDistortionAndPeakDemand) {
    // Lower case takes precedence when both spellings are present; the capitalised one is used
    // alone; with neither, 0 is stored and the previous case's value is not kept. The peak demand
    // is divided by 1000, so 5000 gives 5, and the distortion is stored as sent.
    const struct {
        std::vector<std::pair<const char *, double>> keys;
        double thd, pd;
    } cases[] = {
        {{{"tot_thd", 3}, {"tot_Thd", 9}, {"tot_pd", 5000}, {"tot_Pd", 9000}}, 3, 5},
        {{{"tot_Thd", 9}, {"tot_Pd", 9000}}, 9, 9},
        {{}, 0, 0},
    };
    for (const auto &c : cases) {
        // The lower-case members are removed first, so each case controls both spellings.
        json entry = loadValues(0, 30, json::array());
        entry.erase("tot_thd");
        entry.erase("tot_pd");
        for (const auto &[key, v] : c.keys) {
            entry[key] = v;
        }
        parse(tqrParseLoadData, loadsBody(json::array({entry})));
        EXPECT_DOUBLE_EQ(load(1001).analogInput(14)->getPresentValue(), c.thd) << entry.dump();
        EXPECT_DOUBLE_EQ(load(1001).analogInput(15)->getPresentValue(), c.pd) << entry.dump();
    }
}

TEST_F(LiveImport, AnObjectOutOfServiceKeepsAClientsValueWhichStillCounts) {
    Load &l = load(1001);
    // Out of service, each object keeps the value a client writes, and the parse must not
    // overwrite it.
    for (MeasuredValue *o :
         std::initializer_list<MeasuredValue *>{l.analogInput(8), l.largeAnalogValue(8), l.analogInput(30)}) {
        o->setOutOfService(true);
    }
    // A client's values: -5, 1 and 20.
    l.analogInput(8)->setPresentValue(-5);
    l.largeAnalogValue(8)->setPresentValue(1);
    l.analogInput(30)->setPresentValue(20);
    parse(
        tqrParseLoadData,
        loadsBody(json::array({loadValues(0, 30, json::array({ctValues(9), ctValues(10), ctValues(11)}))})));
    EXPECT_EQ(l.analogInput(8)->getPresentValue(), -5);
    // The current is still in service and takes the received 30.
    EXPECT_EQ(l.analogInput(9)->getPresentValue(), 30);
    // The received total adds the client's 1 kept in place of the received value, plus the 800
    // received for Q4: 801.
    EXPECT_EQ(l.largeAnalogValue(13)->getPresentValue(), 1 + 800);
    EXPECT_EQ(l.analogInput(30)->getPresentValue(), 20);
    // The received 9 A counts, not the client's 20.
    EXPECT_DOUBLE_EQ(l.analogInput(16)->getPresentValue(), 10);
}

// A fault in one entry costs that entry only: the entries after it are
// stored, every second.
TEST_F(LiveImport, AnEntryThatCannotBeStoredCostsOnlyItself) {
    // Each of these three broken entries goes first, ahead of a good entry for id 1.
    json noPower = loadValues(0, 30, json::array());
    noPower.erase("tot_q");
    json ctWithoutAngle = ctValues(9);
    ctWithoutAngle.erase("ph");
    json noId = loadValues(0, 30, json::array());
    noId.erase("id");
    const struct {
        const char *what;
        json first;
        const char *line;
    } cases[] = {
        {"a total missing", noPower, "critical tot_q node not found in /data/loads"},
        {"a CT value missing", loadValues(0, 30, json::array({ctValues(9), ctWithoutAngle})),
         "critical ph node not found in /data/loads"},
        {"no id", noId, "critical id node not found in /data/loads"},
        {"an entry matching no load", loadValues(77, 30, json::array()), nullptr},
    };
    // A fresh meter and mapping for each case, so no values of an earlier case remain.
    for (const auto &c : cases) {
        devtest::resetMeter();
        importMapping(meterMapping());
        tqrResponseReceived[tqrFlagLoadData] = 0;
        Lines lines;
        // The good second entry shows that parsing carries on past the broken first one.
        const std::string body = loadsBody(json::array({c.first, loadValues(1, 30, json::array())}));
        // A broken entry is logged and skipped; the parse itself raises nothing.
        EXPECT_EQ(nameOf(parse(tqrParseLoadData, body, &lines)), nameOf(Raised::Nothing)) << c.what;
        // Nothing of the bad entry, not even its first totals.
        EXPECT_EQ(load(1001).analogInput(8)->getPresentValue(), 0.0) << c.what;
        EXPECT_EQ(load(1001).analogInput(30)->getPresentValue(), 0.0) << c.what;
        EXPECT_DOUBLE_EQ(load(1002).analogInput(8)->getPresentValue(), 12.345) << c.what;
        // Only a load whose values were stored is served.
        EXPECT_FALSE(load(1001).valuesHeld()) << c.what;
        EXPECT_TRUE(load(1002).valuesHeld()) << c.what;
        // The flag is set because the second entry was stored.
        EXPECT_EQ(tqrResponseReceived[tqrFlagLoadData], 1) << c.what;
        // An id that matches no load is skipped without a line being checked.
        if (c.line != nullptr) {
            EXPECT_TRUE(contains(lines, c.line)) << c.what;
        }
    }
}

TEST_F(LiveImport, ALoadOnAVoltageInputThatIsNotConfiguredGetsNoVoltages) {
    devtest::resetMeter();
    // The meter measures input 1, but its entry lacks a key, so that no
    // Input holds it.
    json unbuilt = input(1);
    unbuilt.erase("voltage");
    // Load id 0 (vdi 1001) hangs on input 1, which has no Input; load id 1 (vdi 1002) hangs on
    // input 0.
    importMapping(mapping(json::array({importtest::load(0, 1001, 1, json::array({ct(6)})),
                                       importtest::load(1, 1002, 0, json::array())}),
                          json::array({input(0), unbuilt})));
    // Set on input 0, so load 1002 has a voltage to show.
    inputMapping.at(0)->analogInput(0)->setPresentValue(120);
    const std::string body = loadsBody(json::array(
        {loadValues(0, 30, json::array({ctValues(9), ctValues(10)})), loadValues(1, 30, json::array())}));
    EXPECT_EQ(nameOf(parse(tqrParseLoadData, body)), nameOf(Raised::Nothing));
    Load &orphan = load(1001);
    // The orphan's own totals and CTs are stored; only the values drawn from an input stay 0, the
    // voltage and the unbalance.
    EXPECT_DOUBLE_EQ(orphan.analogInput(8)->getPresentValue(), 12.345);
    EXPECT_EQ(orphan.analogInput(1)->getPresentValue(), 0.0);
    EXPECT_EQ(orphan.analogInput(30)->getPresentValue(), 9);
    EXPECT_EQ(orphan.analogInput(16)->getPresentValue(), 0.0);
    EXPECT_EQ(load(1002).analogInput(1)->getPresentValue(), 120);
    EXPECT_EQ(tqrResponseReceived[tqrFlagLoadData], 1);
}

// TQR lists a refused entry that repeats a load's id after the load's own
// entry, with no values: the load keeps the first entry's.
TEST_F(LiveImport, TheFirstEntryOfAnIdIsTheLoads) {
    // Every total is zeroed and its one CT is disabled; only the repeated id 0 remains.
    json refused = loadValues(0, 0, json::array({ctValues(0, false)}));
    for (auto &[key, value] : refused.items()) {
        if (key != "id" && key != "cts") {
            value = 0;
        }
    }
    const std::string body =
        loadsBody(json::array({loadValues(0, 30, json::array({ctValues(9)})), loadValues(1, 30, json::array()),
                               refused}));
    ASSERT_EQ(nameOf(parse(tqrParseLoadData, body)), nameOf(Raised::Nothing));
    // The load keeps its own entry's values instead of the zeros of the later entry.
    EXPECT_DOUBLE_EQ(load(1001).analogInput(8)->getPresentValue(), 12.345);
    EXPECT_DOUBLE_EQ(load(1001).largeAnalogValue(1)->getPresentValue(), 100.0);
    EXPECT_EQ(load(1001).analogInput(30)->getPresentValue(), 9);
}

// A restart (a new mapping) builds new Loads: each shows what its id last
// showed until the first poll, never 0, wherever the mapping put it; a
// client's value of an object out of service stays.
TEST_F(LiveImport, ARestartShowsWhatEachIdLastShowed) {
    // Input data before the load data, so there are input lines to restore after the restart.
    ASSERT_EQ(nameOf(parse(tqrParseInputData, inputsBody(json::array({inputValues(0), inputValues(1)})))),
              nameOf(Raised::Nothing));
    // Id 0 carries a 9 A CT and id 1 a 4 A CT; both have 100 kWh.
    const std::string body = loadsBody(json::array(
        {loadValues(0, 30, json::array({ctValues(9)})), loadValues(1, 30, json::array({ctValues(4)}))}));
    ASSERT_EQ(nameOf(parse(tqrParseLoadData, body)), nameOf(Raised::Nothing));

    devtest::resetMeter();
    // New mapping: id 1 becomes vdi 1005 on input 0, id 0 becomes vdi 1006 on input 1, and id 47,
    // never listed in any data, becomes vdi 1007 on input 0.
    importMapping(mapping(json::array({importtest::load(1, 1005, 0, json::array({ct(20)})),
                                       importtest::load(0, 1006, 1, json::array({ct(6)})),
                                       importtest::load(47, 1007, 0, json::array({ct(7)}))}),
                          json::array({input(0), input(1)})));
    for (int32_t vdi : {1005, 1006, 1007}) {
        EXPECT_FALSE(load(vdi).valuesHeld()) << vdi << ": a new Load holds no values";
    }
    // A client's value on an object out of service, set before the restore.
    load(1006).largeAnalogValue(2)->setOutOfService(true);
    load(1006).largeAnalogValue(2)->setPresentValue(5.0);
    // Replays each id's last stored values onto whichever Load now has that id.
    tqrRestoreLoadData();
    EXPECT_DOUBLE_EQ(load(1005).largeAnalogValue(1)->getPresentValue(), 100.0);
    // Vdi 1005 shows id 1's 4 A, not id 0's 9 A.
    EXPECT_DOUBLE_EQ(load(1005).analogInput(30)->getPresentValue(), 4);
    EXPECT_DOUBLE_EQ(load(1006).largeAnalogValue(1)->getPresentValue(), 100.0);
    EXPECT_DOUBLE_EQ(load(1006).analogInput(140)->getPresentValue(), 100.0);
    // The restore leaves the client's 5 in place.
    EXPECT_DOUBLE_EQ(load(1006).largeAnalogValue(2)->getPresentValue(), 5.0);
    EXPECT_TRUE(load(1005).valuesHeld());
    EXPECT_TRUE(load(1006).valuesHeld());
    // An id never listed shows nothing, and is not served.
    EXPECT_DOUBLE_EQ(load(1007).largeAnalogValue(1)->getPresentValue(), 0.0);
    EXPECT_FALSE(load(1007).valuesHeld());
    // The inputs' lines too, and so the loads' voltages; an input's energy
    // only where every load it feeds holds its values.
    for (uint32_t position : {0u, 1u}) {
        EXPECT_EQ(inputMapping.at(position)->analogInput(0)->getPresentValue(), 121) << position;
        EXPECT_EQ(inputMapping.at(position)->analogInput(12)->getPresentValue(), f(60.5)) << position;
    }
    EXPECT_EQ(load(1005).analogInput(1)->getPresentValue(), 121);
    EXPECT_EQ(load(1006).analogInput(7)->getPresentValue(), f(60.5));
    // Input 1 feeds only 1006, which holds 100; input 0 also feeds 1007, which holds nothing, so
    // input 0's energy is not summed and stays 0.
    EXPECT_DOUBLE_EQ(inputMapping.at(1)->totalEnergy().getPresentValue(), 100.0) << "load 1006's";
    EXPECT_EQ(inputMapping.at(0)->totalEnergy().getPresentValue(), 0.0) << "load 1007 holds no values";
}

// A voltage input's energy is the sum of its loads' energies only once each
// of them holds its values: a load without would add a 0.
TEST_F(LiveImport, AnInputsEnergyWaitsForEveryLoadItFeeds) {
    // -1 marks the energy, so keeping it can be told from writing 0.
    Input &first = *inputMapping.at(0);
    first.totalEnergy().setPresentValue(-1);
    // Only load 1001 holds values; load 1002 on the same input does not yet.
    load(1001).largeAnalogValue(1)->setPresentValue(10);
    load(1001).setValuesHeld();
    const std::string body = inputsBody(json::array({inputValues(0)}));
    ASSERT_EQ(nameOf(parse(tqrParseInputData, body)), nameOf(Raised::Nothing));
    EXPECT_EQ(first.totalEnergy().getPresentValue(), -1) << "load 1002 holds no values yet: kept";
    EXPECT_EQ(first.analogInput(0)->getPresentValue(), 121) << "the lines are stored";
    load(1002).largeAnalogValue(1)->setPresentValue(32);
    load(1002).setValuesHeld();
    ASSERT_EQ(nameOf(parse(tqrParseInputData, body)), nameOf(Raised::Nothing));
    // 10 + 32 = 42 once both loads hold values.
    EXPECT_EQ(first.totalEnergy().getPresentValue(), 42);
    EXPECT_EQ(first.totalEnergySingle().getPresentValue(), 42);
}

// Random load data (of some ids), input data and restarts with random
// mappings: a Load is served exactly when its id had values stored in this
// process, and then shows its id's last energy; a voltage input's energy is
// the sum of its loads' only while each of them holds its values.
// LIVE_SEED=n repeats a run.
TEST_F(LiveImport, RandomDataAndRestartsServeOnlyHeldValues) {
    // A fresh seed for each run, unless LIVE_SEED is set.
    uint32_t seed = std::random_device{}();
    if (const char *given = std::getenv("LIVE_SEED")) {
        seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    }
    // Printed and added to the trace, so any failing step names the seed that repeats it.
    std::fprintf(stderr, "seed %u (LIVE_SEED=%u repeats it)\n", seed, seed);
    SCOPED_TRACE("LIVE_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    // Ids no other test of this process lists: what this process holds of
    // them is this test's alone.
    const std::vector<int> ids = {20, 21, 22, 23, 24};
    // The model: `energy` holds only ids stored while a Load of the then current mapping had that
    // id.
    std::map<int, double> energy;       // each id's last stored energy (kWh)
    std::map<uint32_t, double> inputs;  // each input position's expected energy
    // The expected energy of an input: the sum of its loads' energies when each of them holds
    // values; otherwise, or when no load hangs on it, the previous expectation for that position.
    const auto energyOf = [&](uint32_t position) {
        double sum = 0;
        bool fed = false;
        for (const auto &[vdi, l] : loadMapping) {
            if (l->getInput() == static_cast<int32_t>(position)) {
                if (energy.count(l->getId()) == 0) {
                    return inputs[position];
                }
                sum += energy[l->getId()];
                fed = true;
            }
        }
        return fed ? sum : inputs[position];
    };
    // A restart: each id gets a Load with chance 2 in 3, on input 0 or 1, with vdis from 1001 and
    // CT channels from 6. The last values are then restored and the inputs' expectations rebuilt.
    const auto restart = [&] {
        devtest::resetMeter();
        json loads = json::array();
        int vdi = 1001;
        int channel = 6;
        for (int id : ids) {
            if (random() % 3 != 0) {
                loads.push_back(importtest::load(id, vdi++, static_cast<int>(random() % 2),
                                                 json::array({ct(channel++)})));
            }
        }
        importMapping(mapping(loads, json::array({input(0), input(1)})));
        tqrRestoreLoadData();
        // Reset to 0 before being reckoned, because the Inputs are new and an input whose loads
        // are not all held shows 0.
        inputs = {{0, 0.0}, {1, 0.0}};
        for (uint32_t position : {0u, 1u}) {
            inputs[position] = energyOf(position);
        }
    };
    // Parsed once before the first restart, so the restored inputs have lines.
    const std::string inputData = inputsBody(json::array({inputValues(0), inputValues(1)}));
    ASSERT_EQ(nameOf(parse(tqrParseInputData, inputData)), nameOf(Raised::Nothing));
    restart();
    for (int step = 0; step < 200; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Load data, input data or a restart, with equal chance.
        switch (random() % 3) {
            case 0: {
                json entries = json::array();
                for (int id : ids) {
                    if (random() % 2 == 0) {
                        json e = loadValues(id, 30, json::array());
                        // A distinct energy for each id and step; for example step 4 and id 22
                        // give 5022 Wh, stored as 5.022 kWh.
                        const double wh = 1000.0 * (step + 1) + id;
                        e["tot_wh"] = wh;
                        entries.push_back(e);
                        // Recorded only when the current mapping has a Load with this id; data for
                        // ids without a Load leave the model unchanged.
                        if (std::any_of(loadMapping.begin(), loadMapping.end(),
                                        [id](const auto &l) { return l.second->getId() == id; })) {
                            // Rounded through float as the objects hold it, so the exact check
                            // below matches.
                            energy[id] = static_cast<double>(static_cast<float>(wh)) / 1000;
                        }
                    }
                }
                ASSERT_EQ(nameOf(parse(tqrParseLoadData, loadsBody(entries))), nameOf(Raised::Nothing));
                break;
            }
            case 1:
                ASSERT_EQ(nameOf(parse(tqrParseInputData, inputData)), nameOf(Raised::Nothing));
                for (uint32_t position : {0u, 1u}) {
                    // Recomputed after input data, the only step that sums the loads into the
                    // inputs apart from a restart.
                    inputs[position] = energyOf(position);
                }
                break;
            default:
                restart();
        }
        // After every step, a Load holds values and is served (vdevFind gives its vdi, otherwise
        // -1) exactly when its id has a recorded energy.
        for (const auto &[vdi, l] : loadMapping) {
            const bool held = energy.count(l->getId()) != 0;
            ASSERT_EQ(l->valuesHeld(), held) << "load " << l->getId();
            ASSERT_EQ(vdevFind(vdi), held ? vdi : -1) << "load " << l->getId();
            if (held) {
                ASSERT_EQ(l->largeAnalogValue(1)->getPresentValue(), energy[l->getId()]) << "load " << l->getId();
            }
        }
        for (uint32_t position : {0u, 1u}) {
            ASSERT_DOUBLE_EQ(inputMapping.at(position)->totalEnergy().getPresentValue(), inputs[position])
                << "input " << position;
        }
    }
}

TEST_F(LiveImport, TheLoadMemberInAnySpellingAndBodiesThatCannotBeRead) {
    // "LOAD" and "Load" are taken as "load"; "loads" is not, and logs an emergency line without
    // setting the flag; a truncated body raises and logs the invalid-JSON line.
    const struct {
        std::string body;
        Raised raised;
        bool stored;
        std::vector<std::string> lines;
    } cases[] = {
        {json({{"LOAD", json::array({loadValues(0, 30, json::array())})}}).dump(), Raised::Nothing, true, {}},
        {json({{"Load", json::array({loadValues(0, 30, json::array())})}}).dump(), Raised::Nothing, true, {}},
        {R"({"loads":[]})", Raised::Nothing, false, {"emergency No load in /data/loads."}},
        {R"({"load":[)",
         Raised::InvalidArgument,
         false,
         {"emergency /api/v1/data/loads return isn't valid JSON"}},
    };
    for (const auto &c : cases) {
        // Zeroed, so any stored value reads as nonzero.
        load(1001).analogInput(8)->setPresentValue(0);
        tqrResponseReceived[tqrFlagLoadData] = 0;
        Lines lines;
        EXPECT_EQ(nameOf(parse(tqrParseLoadData, c.body, &lines)), nameOf(c.raised)) << c.body;
        EXPECT_EQ(load(1001).analogInput(8)->getPresentValue() != 0.0, c.stored) << c.body;
        EXPECT_EQ(tqrResponseReceived[tqrFlagLoadData], c.stored ? 1 : 0) << c.body;
        EXPECT_EQ(lines, c.lines) << c.body;
    }
}

// ---- voltage inputs ----

TEST_F(LiveImport, InputValuesAndTheEnergyOfTheLoadsItFeeds) {
    // All three loads hold values. Input 0 feeds 1001 and 1002, whose 10 + 32 give 42; load 1003's
    // 5 does not count there.
    for (int32_t vdi : {1001, 1002, 1003}) {
        load(vdi).setValuesHeld();
    }
    load(1001).largeAnalogValue(1)->setPresentValue(10);
    load(1002).largeAnalogValue(1)->setPresentValue(32);
    load(1003).largeAnalogValue(1)->setPresentValue(5);
    Input &first = *inputMapping.at(0);
    Input &second = *inputMapping.at(1);
    // With these units set, the second input's phase angle stays in radians (1.0) instead of being
    // converted to degrees.
    second.analogInput(6)->setUnits(103);
    // -1 marks the energy, which must stay, because element 7 matches no load's input.
    second.totalEnergy().setPresentValue(-1);
    // The second element lands on position 1 by its place in the list, although its id is 7.
    ASSERT_EQ(nameOf(parse(tqrParseInputData, inputsBody(json::array({inputValues(0), inputValues(7)})))),
              nameOf(Raised::Nothing));
    EXPECT_EQ(tqrResponseReceived[tqrFlagInputData], 1);
    const struct {
        const char *what;
        MeasuredValue *object;
        double value;
    } cases[] = {
        {"energy of the two loads on input 0", &first.totalEnergy(), 42},
        {"its single-precision twin", &first.totalEnergySingle(), 42},
        {"no load on id 7: kept", &second.totalEnergy(), -1},
        {"frequency", first.analogInput(12), f(60.5)},
        {"L1-N", first.analogInput(0), 121},
        {"L1-L2", first.analogInput(3), 209},
        {"L2-N", first.analogInput(1), 122},
        {"L2-L3 not sent: kept", first.analogInput(4), 0},
        {"L3-L1", first.analogInput(5), 211},
        {"phase angle in degrees", first.analogInput(6), f(57.29577951308232)},
        {"phase angle in radians", second.analogInput(6), 1.0},
        {"distortion", first.analogInput(9), 2},
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(c.object->getPresentValue(), c.value) << c.what;
    }
    // Out of service, the large value keeps its value and so does its twin.
    first.totalEnergy().setOutOfService(true);
    // Changed, so recomputing would give 43; the single twin still shows 42.
    load(1001).largeAnalogValue(1)->setPresentValue(11);
    parse(tqrParseInputData, inputsBody(json::array({inputValues(0)})));
    EXPECT_EQ(first.totalEnergySingle().getPresentValue(), 42);
}

TEST_F(LiveImport, InputElementsThatCannotBeStoredCostOnlyThemselves) {
    // An element without "lines", one of the three faults each of which must cost only its own
    // element.
    json noLines = inputValues(0);
    noLines.erase("lines");
    const struct {
        const char *what;
        json first;
    } cases[] = {
        {"disabled", inputValues(0, false)},
        {"no lines", noLines},
        {"no id", json{{"en", true}, {"lines", json::array()}}},
    };
    // A fresh meter for each case; the bad element is first, the good element for position 1
    // second.
    for (const auto &c : cases) {
        devtest::resetMeter();
        importMapping(meterMapping());
        EXPECT_EQ(nameOf(parse(tqrParseInputData, inputsBody(json::array({c.first, inputValues(1)})))),
                  nameOf(Raised::Nothing))
            << c.what;
        // Position 0 keeps the 0 it started with.
        EXPECT_EQ(inputMapping.at(0)->analogInput(12)->getPresentValue(), 0.0) << c.what;
        // Position 1 still takes its element's 121.
        EXPECT_EQ(inputMapping.at(1)->analogInput(0)->getPresentValue(), 121) << c.what;
    }
    // An element at a position without an Input, before one with.
    devtest::resetMeter();
    importMapping(mapping(json::array(), json::array({input(0, 1, 120, false), input(1)})));
    parse(tqrParseInputData, inputsBody(json::array({inputValues(0), inputValues(1)})));
    // Element 1 is stored although element 0 had no Input at its position.
    EXPECT_EQ(inputMapping.at(1)->analogInput(0)->getPresentValue(), 121);
    EXPECT_EQ(tqrResponseReceived[tqrFlagInputData], 1);

    tqrResponseReceived[tqrFlagInputData] = 0;
    Lines lines;
    // Unlike "load", the member is not found under another case: "input" is refused, with nothing
    // stored and the flag left at 0.
    EXPECT_EQ(nameOf(parse(tqrParseInputData, R"({"input":[]})", &lines)), nameOf(Raised::OutOfRange));
    EXPECT_EQ(lines, Lines{"critical Input node not found in /data/inputs"});
    EXPECT_EQ(tqrResponseReceived[tqrFlagInputData], 0);
}

// ---- pulses ----

TEST_F(LiveImport, PulseCountsGoToThePulseInputOfTheirPosition) {
    // Only pulse input 1 is configured: the first element is no input's.
    parse(
        tqrParsePulseConfig,
        R"([{"id":"1","active":"true","out":"false","type":"","param":"95","scaler":"0.5","pulseWidth":"1"}])");
    // Only position 1 has a pulse input, so counts at position 0 fall on no converter.
    ASSERT_EQ(pulseMapping.count(1), 1u);
    // The same converter across all cases, so a case that stores no count keeps the previous one.
    PulseConverter &converter = pulseMapping.at(1)->converter();
    const struct {
        std::string body;
        uint32_t count;
    } cases[] = {
        {R"([{"count":7},{"count":40}])", 40},
        {R"([{"count":7},{"count":3000000000},{"count":9}])", 3000000000u},
        {R"([{"count":7}])", 3000000000u},
        {R"([{"count":7},{"nothing":1}])", 3000000000u},
    };
    for (const auto &c : cases) {
        tqrResponseReceived[tqrFlagPulseData] = 0;
        EXPECT_EQ(nameOf(parse(tqrParsePulseData, c.body)), nameOf(Raised::Nothing)) << c.body;
        EXPECT_EQ(converter.getCount(), c.count) << c.body;
        EXPECT_EQ(tqrResponseReceived[tqrFlagPulseData], 1) << c.body;
    }
    // Scaler 0.5 times 3000000000 gives 1500000000.
    EXPECT_DOUBLE_EQ(converter.getPresentValue(), 1500000000.0);
    // Out of service, the converter keeps its count against new data.
    converter.setOutOfService(true);
    parse(tqrParsePulseData, R"([{"count":1},{"count":2}])");
    EXPECT_EQ(converter.getCount(), 3000000000u);
}

// Before the live data of this process gave them values, a voltage
// input's measured objects and a pulse converter flag their present values
// as none (status-flags fault); the data clear the flag, and a restart of
// the same process shows what the data last gave, unflagged.
TEST_F(LiveImport, MeasuredObjectsFlagNoValueUntilTheirDataCame) {
    // Clears the live data earlier tests stored, so every object starts awaiting a value.
    tqrForgetLiveData();
    const std::string pulseConfig =
        R"([{"id":"0","active":"true","out":"false","type":"","param":"95","scaler":"2","pulseWidth":"1"}])";
    // The meter, the mapping, a pulse input at position 0 with scaler 2, then a restore of what
    // this process holds.
    const auto start = [&] {
        devtest::resetMeter();
        importMapping(meterMapping());
        parse(tqrParsePulseConfig, pulseConfig);
        tqrRestoreLoadData();
    };
    // Input 0's measured objects in order, then the converter last: 16 flags.
    const auto flags = [&] {
        std::vector<bool> awaiting;
        for (BACnetObject *o : inputMapping.at(0)->measuredObjects()) {
            awaiting.push_back(o->isAwaitingValue());
        }
        awaiting.push_back(pulseMapping.at(0)->converter().isAwaitingValue());
        return awaiting;
    };
    start();
    // The 13 lines' and frequency's objects, the two energies, the converter.
    EXPECT_EQ(flags(), std::vector<bool>(16, true));
    EXPECT_EQ(inputMapping.at(0)->analogInput(0)->getStatusFlags() & 0x40, 0x40) << "fault";
    ASSERT_EQ(nameOf(parse(tqrParsePulseData, "[]")), nameOf(Raised::Nothing));
    // An empty list sets no count, so the converter keeps awaiting.
    EXPECT_TRUE(pulseMapping.at(0)->converter().isAwaitingValue()) << "an empty list gives no count";
    ASSERT_EQ(nameOf(parse(tqrParsePulseData, R"([{"count":21}])")), nameOf(Raised::Nothing));
    // 21 counts at scaler 2 will read 42.
    ASSERT_EQ(nameOf(parse(tqrParseInputData, inputsBody(json::array({inputValues(0)})))), nameOf(Raised::Nothing));
    std::vector<bool> want(16, false);
    // The lines' values the element gives: v of every line, v_ll of
    // lines 1 and 3, ph and thd of line 1; the energies wait for the loads.
    for (size_t p : {4u, 7u, 8u, 10u, 11u}) {
        want[p] = true;
    }
    // The two energies stay awaiting while the loads hold no values.
    want[13] = want[14] = true;
    EXPECT_EQ(flags(), want);
    // Each load's data is sent alone, so every load of the mapping comes to hold values.
    for (auto &[vdi, l] : loadMapping) {
        (void)vdi;
        json e = loadValues(l->getId(), 30, json::array());
        ASSERT_EQ(nameOf(parse(tqrParseLoadData, loadsBody(json::array({e})))), nameOf(Raised::Nothing));
    }
    // Sent again, so the energies are summed now that every load holds values.
    ASSERT_EQ(nameOf(parse(tqrParseInputData, inputsBody(json::array({inputValues(0)})))), nameOf(Raised::Nothing));
    want[13] = want[14] = false;
    EXPECT_EQ(flags(), want);
    EXPECT_EQ(pulseMapping.at(0)->converter().getPresentValue(), 42);
    // A restart in the same process: new objects, with the restored values unflagged.
    start();
    EXPECT_EQ(flags(), want) << "a restart shows what the data last gave";
    EXPECT_EQ(pulseMapping.at(0)->converter().getCount(), 21u);
}

// Random pulse configurations (active or not, scalers with fractions, 0
// and large), counts across 2^31 and 2^32 in the forms TQR may write them,
// clients' writes of the scale and restarts (saved and loaded state files,
// as the start-up does): each converter's count, present value and scale
// are TQR's latest count and the latest configuration's scaler (or a
// client's, written since that configuration), and its value is flagged as
// none exactly until the data of this process gave it a count.
TEST_F(LiveImport, RandomPulseConfigurationsCountsWritesAndRestarts) {
    // The seed comes from testSeed with the name PULSE_SEED.
    std::mt19937 random(meter::host::testSeed("PULSE_SEED"));
    tqrForgetLiveData();
    // Scalers with fractions, 0, and values past 2^20 and 2^32.
    const double scalers[] = {1, 0, 0.5, 2.5, 0.25, 0.125, 3, 1000, 1048576.5, 4294967296.0};
    // Counts at 2^31 - 1, 2^31, 2^32 - 1 and others.
    const uint32_t counts[] = {0, 1, 2147483647u, 2147483648u, 4294967295u, 85194, 3000000000u};
    struct Config {
        bool active = false;
        double scaler = 1;
        uint32_t units = 95;
    };
    struct File {
        double scale;
        double configured;
    };
    // The current configuration of positions 0 and 1.
    Config config[2];
    std::map<int, File> files;                // by position: the last saved state file
    std::map<int, uint32_t> fed;              // by position: the last count this process stored
    std::map<int, double> scale;              // by position: what the converter's scale must be
    // Each scaler is sent either as a number or as its JSON text. A third entry with "out" set to
    // "true" is always added at position 2.
    const auto configBody = [&] {
        json doc = json::array();
        for (int k = 0; k < 2; ++k) {
            const bool asText = random() % 2 == 0;
            json scaler = config[k].scaler;
            if (asText) {
                scaler = json(config[k].scaler).dump();
            }
            doc.push_back({{"id", std::to_string(k)}, {"active", config[k].active ? "true" : "false"},
                           {"out", "false"}, {"type", "1"}, {"param", std::to_string(config[k].units)},
                           {"scaler", scaler}, {"pulseWidth", "0"}});
        }
        doc.push_back({{"id", "2"}, {"active", "true"}, {"out", "true"}, {"type", "0"}, {"param", "95"},
                       {"scaler", "1"}, {"pulseWidth", "100"}});
        return doc.dump();
    };
    // Talvik's restart: the clean-up saves, the start-up imports and loads
    // the state files twice, then restores this process's values.
    const auto restart = [&](bool newConfiguration) {
        // The state is saved before the meter is reset, as the clean-up would.
        for (auto &[position, input] : inputMapping) {
            input->saveObjects();
        }
        for (auto &[id, pulse] : pulseMapping) {
            // Records what each converter would carry over: its scale and the configured scale it
            // came with.
            files[id] = {pulse->converter().getScale(), pulse->converter().getConfiguredScale()};
        }
        // A converter is active with chance 3 in 4; the scaler is kept with chance 1 in 3; the
        // units are one of two.
        if (newConfiguration) {
            for (Config &c : config) {
                c.active = random() % 4 != 0;
                c.scaler = random() % 3 == 0 ? c.scaler : scalers[random() % std::size(scalers)];
                c.units = random() % 2 == 0 ? 95 : 82;
            }
        }
        devtest::resetMeter();
        importMapping(meterMapping());
        ASSERT_EQ(nameOf(parse(tqrParsePulseConfig, configBody())), nameOf(Raised::Nothing));
        // Loads the state twice; the expected scale below must hold all the same.
        for (int load = 0; load < 2; ++load) {
            for (auto &[position, input] : inputMapping) {
                input->loadObjects();
            }
        }
        tqrRestoreLoadData();
        scale.clear();
        for (int k = 0; k < 2; ++k) {
            if (!config[k].active) {
                continue;
            }
            auto f = files.find(k);
            // A saved scale survives only when it came with the same configured scaler: a file of
            // scale 7.5 configured at 0.5, with 0.5 configured again, gives 7.5; with 3 configured
            // instead, it gives 3.
            scale[k] = f != files.end() && f->second.configured == config[k].scaler ? f->second.scale : config[k].scaler;
        }
    };
    restart(true);
    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        switch (random() % 6) {
            case 0:
                restart(true);
                break;
            case 1:
                restart(false);
                break;
            case 2: {
                const int k = static_cast<int>(random() % 2);
                if (pulseMapping.count(k) != 0) {
                    // A client's scale: one of 0.25 to 10 in steps of 0.25.
                    const double s = 0.25 * (1 + random() % 40);
                    pulseMapping.at(k)->converter().setScale(s);
                    scale[k] = s;
                }
                break;
            }
            default: {
                json doc = json::array();
                // 0 to 3 elements; an element's position is its place in the list.
                const size_t n = random() % 4;
                for (size_t k = 0; k < n; ++k) {
                    uint32_t c = random() % 2 == 0 ? counts[random() % std::size(counts)] : static_cast<uint32_t>(random());
                    json count = c;
                    switch (random() % 3) {
                        case 0:
                            count = std::to_string(c);
                            break;
                        case 1:  // as a signed writer wraps it
                            // For example, 3000000000 is sent as -1294967296 and must be read as
                            // 3000000000 again.
                            count = static_cast<int32_t>(c);
                            break;
                        default:
                            break;
                    }
                    doc.push_back({{"count", count}});
                    // Recorded only for positions 0 and 1 where a converter exists.
                    if (k < 2 && pulseMapping.count(static_cast<int>(k)) != 0) {
                        fed[static_cast<int>(k)] = c;
                    }
                }
                ASSERT_EQ(nameOf(parse(tqrParsePulseData, doc.dump())), nameOf(Raised::Nothing));
            }
        }
        for (int k = 0; k < 2; ++k) {
            // A converter exists exactly for each active position.
            ASSERT_EQ(pulseMapping.count(k), config[k].active ? 1u : 0u) << "pulse " << k;
            if (!config[k].active) {
                continue;
            }
            const PulseConverter &pc = pulseMapping.at(k)->converter();
            ASSERT_EQ(pc.getScale(), scale[k]) << "pulse " << k;
            ASSERT_EQ(pc.getUnits(), config[k].units) << "pulse " << k;
            const bool held = fed.count(k) != 0;
            ASSERT_EQ(pc.isAwaitingValue(), !held) << "pulse " << k;
            if (held) {
                ASSERT_EQ(pc.getCount(), fed[k]) << "pulse " << k;
                // The present value is the count times the scale, compared exactly.
                ASSERT_EQ(pc.getPresentValue(), static_cast<double>(fed[k]) * scale[k]) << "pulse " << k;
            }
        }
    }
}

// ---- ranges ----

// One CT as the meter measures it: the current a at the angle phi
// (radians) behind a voltage of 230 V, for an hour. phi in (0, pi/2) is an
// inductive load, (-pi/2, 0) a capacitive one, beyond pi/2 either way an
// exporting one. The meter's phase angle is that of the current against
// the voltage, within -pi..pi; a small fundamental under harmonics reads
// far above 100 % of distortion.
json ctMeasured(double a, double phi) {
    // Apparent power is 230 V times the current; p and q follow from phi, so phi in (0, pi/2)
    // gives p > 0 and q > 0.
    const double s = 230 * a;
    const double p = s * std::cos(phi);
    const double q = s * std::sin(phi);
    json c = {{"en", true}, {"a", a}, {"p", p}, {"s", s}, {"q", q}};
    c["wh"] = p;
    c["vah"] = s;
    c["varh"] = q;
    // Import takes positive real energy and export negative, each as a magnitude.
    c["wh_in"] = p > 0 ? p : 0;
    c["wh_out"] = p < 0 ? -p : 0;
    c["vah_in"] = p > 0 ? s : 0;
    c["vah_out"] = p < 0 ? s : 0;
    // The four reactive quadrants: ind_dis for p and q both positive, ind_gen for p < 0 and q > 0,
    // cap_gen for both negative, cap_dis for p > 0 and q < 0.
    c["varh_ind_dis"] = p > 0 && q > 0 ? q : 0;
    c["varh_ind_gen"] = p < 0 && q > 0 ? q : 0;
    c["varh_cap_gen"] = p < 0 && q < 0 ? -q : 0;
    c["varh_cap_dis"] = p > 0 && q < 0 ? -q : 0;
    c["thd"] = 180;
    c["demand"] = p;
    c["pd"] = p > 0 ? p : 0;
    c["apf"] = p / s;
    c["dpf"] = std::cos(phi);
    // The angle of the current against the voltage, the negative of phi: phi = 0.5 gives -0.5, and
    // phi = pi gives -pi, which reads -180 degrees.
    c["ph"] = -std::atan2(q, p);
    return c;
}

// A load's totals as the sums of its CTs.
json loadMeasured(int id, json cts) {
    // Sums the CTs' values into the totals.
    json e = {{"id", id}};
    double a = 0;
    double p = 0;
    double s = 0;
    double q = 0;
    const char *energies[] = {"wh",           "vah",          "varh",         "wh_in",       "wh_out",      "vah_in",
                              "vah_out",      "varh_cap_dis", "varh_ind_dis", "varh_cap_gen", "varh_ind_gen"};
    for (const json &c : cts) {
        a += c["a"].get<double>();
        p += c["p"].get<double>();
        s += c["s"].get<double>();
        q += c["q"].get<double>();
        for (const char *key : energies) {
            // value() supplies 0 for the first CT, when the total is not there yet.
            e[std::string("tot_") + key] = e.value(std::string("tot_") + key, 0.0) + c[key].get<double>();
        }
    }
    e["tot_p"] = p;
    e["tot_a"] = a;
    e["tot_s"] = s;
    e["tot_q"] = q;
    // The power factors come from the summed powers, not from the CTs' own.
    e["tot_apf"] = p / s;
    e["tot_dpf"] = std::cos(std::atan2(q, p));
    e["tot_thd"] = 150;
    e["tot_pd"] = p > 0 ? p : 0;
    e["tot_demand"] = p;
    e["cts"] = std::move(cts);
    return e;
}

json inputMeasured(int id, double frequency) {
    json lines = json::array();
    // Three lines at 0 and at ±2.0943951 rad (±120°).
    for (const double ph : {0.0, -2.0943951, 2.0943951}) {
        lines.push_back({{"v", 229.5}, {"v_ll", 397.5}, {"ph", ph}, {"thd", 120}});
    }
    return {{"id", id}, {"en", true}, {"freq", frequency}, {"lines", lines}};
}

// Every present value the meter's values give lies within the object's own
// min-pres-value..max-pres-value: inductive, capacitive and exporting
// loads, angles up to -180 degrees, one CT carrying nearly all the current,
// inputs whose loads export more than they draw, frequencies at both ends
// of what the meter takes.
TEST_F(LiveImport, EveryPresentValueLiesWithinItsOwnRange) {
    for (const double frequency : {40.01, 69.99}) {
        SCOPED_TRACE(frequency);
        const std::string inputs =
            inputsBody(json::array({inputMeasured(0, frequency), inputMeasured(1, frequency)}));
        const std::string loads = loadsBody(json::array(
            {loadMeasured(0, json::array({ctMeasured(100, 0.5), ctMeasured(0.2, -0.5), ctMeasured(0.2, 2.9)})),
             loadMeasured(1, json::array({ctMeasured(80, M_PI - 0.2), ctMeasured(70, -(M_PI - 0.2))})),
             loadMeasured(2, json::array({ctMeasured(20, M_PI)}))}));
        // Twice: the inputs' totals take the loads' energies of the poll before.
        for (int poll = 0; poll < 2; ++poll) {
            // Input data then load data, twice over.
            ASSERT_EQ(nameOf(parse(tqrParseInputData, inputs)), nameOf(Raised::Nothing));
            ASSERT_EQ(nameOf(parse(tqrParseLoadData, loads)), nameOf(Raised::Nothing));
        }
        // These checks show that the extremes were reached, so the range checks below run on them.
        ASSERT_LT(load(1002).analogInput(kLoadRealPower)->getPresentValue(), 0) << "an exporting load";
        ASSERT_LT(inputMapping.at(0)->totalEnergy().getPresentValue(), 0) << "an input feeding more export";
        // A single CT at phi = pi reads -180 degrees.
        ASSERT_DOUBLE_EQ(load(1003).analogInput(30 + kCtPhaseAngle)->getPresentValue(), -180);
        // CTs of 100, 0.2 and 0.2 A on one load push the unbalance above 190.
        ASSERT_GT(load(1001).analogInput(kLoadCurrentUnbalance)->getPresentValue(), 190);

        // The Device's own objects, then each Load's objects.
        std::vector<const ObjectMap *> maps = {&deviceObjectMap};
        for (const auto &[vdi, l] : loadMapping) {
            maps.push_back(&l->getObjectMap());
        }
        size_t checked = 0;
        for (const ObjectMap *map : maps) {
            for (const auto &[id, object] : *map) {
                // Objects that are not MeasuredValue have no present value to check here and are
                // skipped.
                const auto *measured = dynamic_cast<const MeasuredValue *>(object);
                if (measured == nullptr) {
                    continue;
                }
                const double v = measured->getPresentValue();
                EXPECT_GE(v, object->getMinPresValue()) << object->getObjectName();
                EXPECT_LE(v, object->getMaxPresValue()) << object->getObjectName();
                // Counted, so a map that lost objects would show in the total below.
                ++checked;
            }
        }
        // 15 per input; 43 per load and 23 per CT.
        EXPECT_EQ(checked, 2u * 15u + 3u * 43u + 6u * 23u);
    }
}

// ---- documents of the wrong shape ----

// Whatever shape TQR's answers take, the parsers neither crash nor raise
// anything but their two failures; run under the sanitizers.
TEST_F(LiveImport, DocumentsOfTheWrongShape) {
    const struct {
        Parser parser;
        const char *body;
    } cases[] = {
        {tqrParseMapping, R"({"loads":5,"inputs":"x"})"},
        {tqrParseMapping, R"({"loads":[7,null,[],{"active":true}],"inputs":[[1],{"active":"yes"}]})"},
        {tqrParseMapping,
         R"({"loads":[{"active":true,"id":"a","vdi":"2000","name":7,"input":{},"cts":{"x":1}}]})"},
        {tqrParseMapping,
         R"({"loads":[{"active":true,"id":1,"vdi":3000.5,"name":"n","input":0,"cts":[]}],"inputs":[{"active":true,"id":0,"voltage":1e300,"service":99,"lines":[1,2,3]}]})"},
        {tqrParseMapping,
         R"({"inputs":[{"active":true,"id":0,"voltage":-5,"service":-1,"lines":[{"active":1},{"active":0},{"active":null}]}]})"},
        {tqrParsePulseConfig, R"({"id":1})"},
        {tqrParsePulseConfig,
         R"([1,"x",{"active":"true","out":"false","id":"300","param":"-1","scaler":"1e400","pulseWidth":"0"}])"},
        {tqrParseLoadData, R"({"load":5})"},
        {tqrParseLoadData, R"({"load":[1,{"id":0},{"id":0,"cts":7}]})"},
        {tqrParseLoadData, R"({"load":{"a":{"id":0}}})"},
        {tqrParseInputData,
         R"({"Input":[{"id":0,"en":true,"lines":5},{"id":"x","en":"true","lines":[[],{"v":"1e999"}]}]})"},
        {tqrParsePulseData, R"({"count":5})"},
        {tqrParsePulseData, R"([null,{"count":-1},{"count":1e30},{"count":"7"}])"},
    };
    // Configures pulse inputs 0 and 1 first, so the pulse-data cases have converters to reach.
    parse(
        tqrParsePulseConfig,
        R"([{"id":"0","active":"true","out":"false","type":"","param":"95","scaler":"1","pulseWidth":"1"},{"id":"1","active":"true","out":"false","type":"","param":"95","scaler":"1","pulseWidth":"1"}])");
    for (const auto &c : cases) {
        // Only the outcome is checked: a return or one of the two exceptions; anything else ends
        // the test.
        const Raised raised = parse(c.parser, c.body);
        EXPECT_TRUE(raised == Raised::Nothing || raised == Raised::InvalidArgument ||
                    raised == Raised::OutOfRange)
            << c.body;
    }
}

}  // namespace
