// The alarm import on TQR alarm lists, against the TQR stand-in at TQR's
// own address in a network namespace of the test's own: the settings each
// alarm type gives its objects, the entries they carry, and the states and
// list PUT back.
#include <gtest/gtest.h>
#include "http_client.h"

#include <optional>

#include "import_fixture.h"
#include "netns.h"
#include "runtime/tqr/config_import.h"
#include "tqr/standin.h"

namespace {

using namespace importtest;
using devtest::DeviceTest;

// Builds one alarm element as the list carries it. The defaults (no deadband, delay 5, state 2,
// LED on, relay off) let each case name only the fields it tests.
json alarm(int id, int source, int type, double setPoint, double deadband = 0, int delay = 5, int state = 2) {
    return {{"id", id},
            {"vinLineLoadOrCt", source},
            {"setPoint", setPoint},
            {"deadband", deadband},
            {"delay", delay},
            {"type", type},
            {"state", state},
            {"led", true},
            {"relay", false}};
}

// The element the import sends back for an alarm, in its key order.
json sentBack(const json &a, double setPoint, int state = 2) {
    // setPoint and state are arguments because the import may send them back changed: a partner's
    // limit, or state 2 after a reset. The key order matters because the tests compare whole
    // elements and dumps with what the import sends.
    return {{"id", a["id"]},
            {"vinLineLoadOrCt", a["vinLineLoadOrCt"]},
            {"led", a["led"]},
            {"relay", a["relay"]},
            {"type", a["type"]},
            {"state", state},
            {"delay", a["delay"]},
            {"setPoint", setPoint},
            {"deadband", a["deadband"]}};
}

// Each test gets its own network namespace, a mapping of three loads over two inputs, and the
// directories for every input and load id, which must exist before the import runs.
class AlarmImport : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        std::string why;
        // Without a namespace of its own the test cannot run apart from the host, so it is
        // skipped, not failed.
        if (!tqr_testing::enterOwnNetworkNamespace(why)) {
            GTEST_SKIP() << "no network namespace of its own: " << why;
        }
        tqrGlobalInit();
        tqr::Options options;
        options.port = tqrPort;
        // The server listens on tqrPort. control reaches it over loopback to clear and read the
        // log of requests it received.
        standIn.emplace(options);
        standIn->start();
        control.emplace("127.0.0.1", tqrPort);
        // Loads 0 and 1 on the first input (CTs 1..3, 4..5), load 2 on the
        // second (CT 6); the second input is a 208 V delta.
        json doc = meterMapping();
        // The second input becomes a 208 V delta before the import. Case 8 of
        // EachTypeConfiguresItsObjects relies on this: 90 % of 208 gives a low limit of 187.2.
        doc["inputs"][1]["service"] = 2;
        doc["inputs"][1]["voltage"] = 208;
        importMapping(doc);
        std::filesystem::create_directories(root.host("/config/talvik/inputs/0"));
        std::filesystem::create_directories(root.host("/config/talvik/inputs/1"));
        // Ids 0 to 2 are the three loads of meterMapping.
        for (int id = 0; id < 3; ++id) {
            std::filesystem::create_directories(root.host("/config/talvik/loads/" + std::to_string(id)));
        }
    }

    // Runs the import on the alarm list; the requests TQR saw, as
    // (method + target, body).
    std::vector<std::pair<std::string, json>> run(const json &alarms, Raised expected = Raised::Nothing,
                                                  Lines *lines = nullptr) {
        // Clearing the log and the flag first means each run reports only its own requests, and a
        // set flag can only come from this parse.
        control->Delete("/_stub/log");
        tqrResponseReceived[tqrFlagAlarms] = 0;
        // Comparing names of the outcome makes a failure print readable names, with the alarm list
        // attached.
        EXPECT_EQ(nameOf(parse(tqrParseAlarms, alarms.dump(), lines)), nameOf(expected)) << alarms.dump();
        std::vector<std::pair<std::string, json>> seen;
        auto res = control->Get("/_stub/log");
        EXPECT_TRUE(res);
        if (res) {
            const json log = json::parse(res->body);
            for (const auto &r : log["requests"]) {
                // A request without a body gets a null json, so callers can tell it apart from one
                // that had a body.
                seen.emplace_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>(),
                                  r.contains("body") ? json::parse(r["body"].get<std::string>()) : json());
            }
        }
        return seen;
    }

    // The list PUT back, or null when none was sent.
    static json listPut(const std::vector<std::pair<std::string, json>> &seen) {
        for (const auto &[request, body] : seen) {
            // The per-alarm state PUTs have other targets, so only the PUT of the whole list is
            // taken.
            if (request == "PUT /api/v1/config/alarms") {
                return body;
            }
        }
        // A null json has size 0, so a check such as ASSERT_EQ(put.size(), 1u) fails cleanly when
        // no list was sent.
        return json();
    }

    // at() throws for a vdi the mapping lacks, so a wrong vdi fails the test. The shown loads are
    // vdi 1001 to 1003.
    Load &load(int32_t vdi) { return *loadMapping.at(vdi); }

    // Optional, so that SetUp builds them only after it enters the namespace, and a skipped test
    // never builds them.
    std::optional<tqr::StandIn> standIn;
    std::optional<tqr_testing::HttpClient> control;
};

// State 5 is reset: the import first PUTs state 2 for alarm 3, then sends the list back with state
// 2.
TEST_F(AlarmImport, TheExampleAlarmIsResetConfiguredAndSentBack) {
    const json a = {{"id", 3},    {"vinLineLoadOrCt", 2}, {"type", 10},     {"setPoint", 80}, {"deadband", 2},
                    {"delay", 5}, {"led", true},          {"relay", false}, {"state", 5}};
    Lines lines;
    const auto seen = run(json::array({a}), Raised::Nothing, &lines);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "PUT /api/v1/config/alarm/3/state");
    EXPECT_EQ(seen[0].second, json({{"state", 2}}));
    EXPECT_EQ(
        seen[1].second.dump(),
        R"([{"id":3,"vinLineLoadOrCt":2,"led":true,"relay":false,"type":10,"state":2,"delay":5,"setPoint":80,"deadband":2}])");
    EXPECT_TRUE(contains(lines, "notice Portal alarms successfully updated."));
    EXPECT_EQ(tqrResponseReceived[tqrFlagAlarms], 1);

    // Source 2 picks the third load, vdi 1003, and this type lands on its analogInput(9) as a high
    // limit.
    AnalogInput &amps = *load(1003).analogInput(9);
    EXPECT_TRUE(amps.isHighLimitEnabled());
    EXPECT_EQ(amps.getHighLimit(), 80);
    EXPECT_EQ(amps.getDeadband(), 2);
    EXPECT_EQ(amps.getTimeDelay(), 5u);
    EXPECT_EQ(amps.getTimeDelayNormal(), 5u);
    // A delay of 5 gives a remaining time of 5000, a factor of 1000.
    EXPECT_EQ(amps.getTimeDelayRemaining(), 5000u);
    EXPECT_TRUE(amps.getEventDetectionEnable());
    EXPECT_FALSE(amps.getEventAlgorithmInhibit());
    EXPECT_TRUE(amps.isToOffnormalEventEnabled());
    EXPECT_TRUE(amps.isToFaultEventEnabled());
    EXPECT_TRUE(amps.isToNormalEventEnabled());
    // The alarm gives the load's notification class one recipient.
    EXPECT_EQ(load(1003).notificationClass().getRecipientCount(), 1u);
    ASSERT_EQ(amps.alarmEntries.size(), 1u);
    const AlarmEntry &entry = *amps.alarmEntries[0];
    EXPECT_EQ(entry.getId(), 3);
    EXPECT_EQ(entry.getState(), 2);
    EXPECT_EQ(entry.getSourceIndex(), 2);
    EXPECT_EQ(entry.getSourceKind(), 0);
    // High-limit alarms follow states 2 and 6. The low-limit cases below follow 2 and 5.
    EXPECT_EQ(entry.followedStates, (std::vector<int32_t>{2, 6}));
}

// The limit a case expects enabled; the other one must stay disabled.
enum Limit { Low, High };

TEST_F(AlarmImport, EachTypeConfiguresItsObjects) {
    const struct {
        const char *what;
        json alarm;
        std::vector<MeasuredValue *> objects;
        Limit limit;
        // Several limits are derived from the set point: 0.9 * 208 = 187.2 in case 8, 110 % of 120
        // = 132 in case 9, and 85 becomes 0.85 in case 12. Case 4 expects a limit of 0 and no
        // delay, whatever set point 50 and delay 9 it sends.
        double value;
        // Several types expect a deadband of 0 even though their alarm sends 3 or 9.
        double deadband;
        uint32_t delay;
        std::vector<int32_t> followed;
        // The cases give 0 for load objects, 1 for input energy, 2 for CT objects and 3 for input
        // lines.
        int32_t kind;
        // Case 0 expects 100.1 narrowed to float, about 100.0999985. That is about 1.5e-6 from
        // 100.1, more than the 1e-6 tolerance used below, so a double sent back would fail.
        double sentSetPoint;
    } cases[] = {
        {"0: load real power high, single precision back",
         alarm(1, 0, 0, 100.1, 1.5, 7),
         {load(1001).analogInput(8)},
         High,
         100.1,
         1.5,
         7,
         {2, 6},
         0,
         static_cast<float>(100.1)},
        {"1: load real power low",
         alarm(1, 1, 1, -20, 1, 3),
         {load(1002).analogInput(8)},
         Low,
         -20,
         1,
         3,
         {2, 5},
         0,
         -20},
        {"2: input energy pair",
         alarm(1, 0, 2, 5000, 9),
         {&inputMapping.at(0)->totalEnergy(), &inputMapping.at(0)->totalEnergySingle()},
         High,
         5000,
         0,
         5,
         {2, 6},
         1,
         5000},
        {"3: load energy pair",
         alarm(1, 2, 3, 7000, 9),
         {load(1003).largeAnalogValue(1), load(1003).analogInput(140)},
         High,
         7000,
         0,
         5,
         {2, 6},
         0,
         7000},
        {"4: CT real power at once, below 0",
         alarm(1, 4, 4, 50, 3, 9),
         {load(1002).analogInput(62)},
         Low,
         0,
         0,
         0,
         {2, 5},
         2,
         50},
        {"5: CT amperage low",
         alarm(1, 1, 5, 2.5, 3, 4),
         {load(1001).analogInput(60)},
         Low,
         2.5,
         0,
         4,
         {2, 5},
         2,
         2.5},
        {"6: CT amperage high",
         alarm(1, 5, 6, 90, 3, 4),
         {load(1003).analogInput(30)},
         High,
         90,
         0,
         4,
         {2, 6},
         2,
         90},
        {"7: unbalance on a wye input",
         alarm(1, 0, 7, 15, 3),
         {load(1001).analogInput(16)},
         High,
         15,
         0,
         5,
         {2, 6},
         0,
         15},
        {"8: a line of the second input (delta: line-to-line)",
         alarm(1, 4, 8, 90, 3),
         {inputMapping.at(1)->analogInput(4)},
         Low,
         0.9 * 208,
         0,
         5,
         {2, 5},
         3,
         90},
        {"9: 110 % of 120 V",
         alarm(1, 0, 9, 110),
         {inputMapping.at(0)->analogInput(0)},
         High,
         132,
         0,
         5,
         {2, 6},
         3,
         110},
        {"11: peak demand",
         alarm(1, 0, 11, 40, 2),
         {load(1001).analogInput(15)},
         High,
         40,
         2,
         5,
         {2, 6},
         0,
         40},
        {"12: power factor in percent",
         alarm(1, 1, 12, 85, 2),
         {load(1002).analogInput(11)},
         Low,
         0.85,
         0,
         5,
         {2, 5},
         0,
         85},
    };
    for (const auto &c : cases) {
        // All cases share one fixture, so each run starts from whatever state the earlier cases
        // left.
        const auto seen = run(json::array({c.alarm}));
        for (MeasuredValue *o : c.objects) {
            const std::string what = std::string(c.what) + ": " + o->getObjectName();
            EXPECT_EQ(c.limit == High ? o->isHighLimitEnabled() : o->isLowLimitEnabled(), true) << what;
            EXPECT_EQ(c.limit == High ? o->isLowLimitEnabled() : o->isHighLimitEnabled(), false) << what;
            // A tolerance is used because derived limits such as 0.9 * 208 are floating products.
            EXPECT_NEAR(c.limit == High ? o->getHighLimit() : o->getLowLimit(), c.value, 1e-9) << what;
            EXPECT_EQ(o->getDeadband(), c.deadband) << what;
            EXPECT_EQ(o->getTimeDelay(), c.delay) << what;
            EXPECT_TRUE(o->getEventDetectionEnable()) << what;
            ASSERT_EQ(o->alarmEntries.size(), 1u) << what;
            EXPECT_EQ(o->alarmEntries[0]->followedStates, c.followed) << what;
            EXPECT_EQ(o->alarmEntries[0]->getSourceKind(), c.kind) << what;
            // The next case starts from no alarm.
            o->clearAlarmEntries();
        }
        const json put = listPut(seen);
        ASSERT_EQ(put.size(), 1u) << c.what;
        EXPECT_NEAR(put[0]["setPoint"].get<double>(), c.sentSetPoint, 1e-6) << c.what;
    }
}

// The second input's energy alarm reaches the recipient of the class the
// root device shows, not a class that no client can see.
TEST_F(AlarmImport, AnEnergyAlarmOnTheSecondInputGivesTheRootClassItsRecipient) {
    // Source 1 with type 2 picks the second input's energy pair, at a set point of 0.05.
    run(json::array({alarm(1, 1, 2, 0.05)}));
    Input &second = *inputMapping.at(1);
    EXPECT_TRUE(second.totalEnergySingle().isHighLimitEnabled());
    EXPECT_EQ(inputMapping.at(0)->notificationClass().getRecipientCount(), 1u);
    EXPECT_EQ(second.notificationClass().getRecipientCount(), 0u);
}

TEST_F(AlarmImport, AlarmsWithoutTheirObjectConfigureNothingAndStillGoBack) {
    // With service 5 on the first input, the unbalance alarm finds no object.
    inputMapping.at(0)->setService(5);
    const json alarms = json::array({
        alarm(1, 0, 7, 15),   // unbalance on a single-phase input
        alarm(2, 9, 0, 10),   // no load 9
        alarm(3, 40, 5, 10),  // no CT 41
        alarm(4, 7, 9, 110),  // line index 4 of the second input
        alarm(5, 1, 13, 10),  // no such type
        7,                    // no alarm at all
        "x",
    });
    const auto seen = run(alarms);
    // All seven elements go back, the number 7 and "x" unchanged in place.
    ASSERT_EQ(listPut(seen).size(), 7u);
    EXPECT_EQ(listPut(seen)[5], 7);
    EXPECT_EQ(listPut(seen)[6], "x");
    EXPECT_FALSE(load(1001).analogInput(16)->isHighLimitEnabled());
    EXPECT_TRUE(load(1001).analogInput(16)->alarmEntries.empty());
    // No object of any load holds an entry, so none of the alarms configured anything.
    for (const auto &[vdi, l] : loadMapping) {
        for (const auto &[id, object] : l->getObjectMap()) {
            EXPECT_TRUE(object->alarmEntries.empty()) << object->getObjectName();
        }
    }
    // The unknown type still goes back, rebuilt in sentBack's key order with state 2.
    EXPECT_EQ(listPut(seen)[4], sentBack(alarms[4], 10));
}

// A voltage input that is not configured costs its alarm only: the later
// alarms are configured and the whole list goes back.
TEST_F(AlarmImport, AMissingVoltageInputCostsOnlyItsAlarm) {
    // A new mapping with one load, vdi 1001, on input 1 with CT 6. Input 1 lacks its voltage, so
    // no Input is built for it.
    devtest::resetMeter();
    // The meter measures input 1, but its entry lacks a key, so that no
    // Input holds it.
    json unbuilt = input(1);
    unbuilt.erase("voltage");
    importMapping(mapping(json::array({importtest::load(0, 1001, 1, json::array({ct(6)}))}),
                          json::array({input(0), unbuilt})));
    std::filesystem::create_directories(root.host("/config/talvik/loads/0"));
    std::filesystem::create_directories(root.host("/config/talvik/inputs/0"));
    json lacking = alarm(9, 0, 10, 5);
    lacking.erase("relay");
    // Source 3 with type 9 falls on the second input: the earlier test gives source 7 as line
    // index 4 there, so 3 is its index 0.
    const json alarms = json::array({alarm(1, 0, 7, 15), alarm(2, 3, 9, 110), lacking, alarm(3, 0, 10, 80)});
    const auto seen = run(alarms);
    EXPECT_EQ(tqrResponseReceived[tqrFlagAlarms], 1);
    const json put = listPut(seen);
    ASSERT_EQ(put.size(), 4u);
    // Neither the unbalance alarm on the unbuilt input's load nor the line alarm configures
    // anything (see the check of analogInput(16) below), yet both go back rebuilt with state 2.
    EXPECT_EQ(put[0], sentBack(alarms[0], 15));
    EXPECT_EQ(put[1], sentBack(alarms[1], 110));
    // Lacking a key: back as received, nothing configured.
    EXPECT_EQ(put[2], lacking);
    // The alarm after the failures is still configured.
    AnalogInput &amps = *loadMapping.at(1001)->analogInput(9);
    EXPECT_TRUE(amps.isHighLimitEnabled());
    EXPECT_EQ(amps.getHighLimit(), 80);
    ASSERT_EQ(amps.alarmEntries.size(), 1u);
    EXPECT_EQ(amps.alarmEntries[0]->getId(), 3);
    EXPECT_FALSE(loadMapping.at(1001)->analogInput(16)->isHighLimitEnabled());
}

// Two alarms on the same object, one per limit. The first goes back with the second's delay 8 and
// its deadband (0 for CT amperage), but keeps its own set point.
TEST_F(AlarmImport, PartnersOnTheOtherLimitTakeWhatIsInEffect) {
    const struct {
        const char *what;
        json first, second;
        json firstBack;
    } cases[] = {
        {"load real power", alarm(1, 0, 0, 50, 1, 5), alarm(2, 0, 1, 10, 2, 8),
         sentBack(alarm(1, 0, 0, 50, 2, 8), 50)},
        {"CT amperage: no deadband", alarm(1, 0, 6, 90, 1, 5), alarm(2, 0, 5, 10, 2, 8),
         sentBack(alarm(1, 0, 6, 90, 0, 8), 90)},
        {"line voltage in percent", alarm(1, 1, 9, 110, 1, 5), alarm(2, 1, 8, 90, 2, 8),
         sentBack(alarm(1, 1, 9, 110, 2, 8), 110)},
    };
    for (const auto &c : cases) {
        const json put = listPut(run(json::array({c.first, c.second})));
        ASSERT_EQ(put.size(), 2u) << c.what;
        EXPECT_EQ(put[0]["delay"], c.firstBack["delay"]) << c.what;
        EXPECT_EQ(put[0]["deadband"], c.firstBack["deadband"]) << c.what;
        EXPECT_NEAR(put[0]["setPoint"].get<double>(), c.firstBack["setPoint"].get<double>(), 1e-4) << c.what;
    }
    // Both limits stand on the object, with the later alarm's delays.
    AnalogInput &power = *load(1001).analogInput(8);
    // Entries left by the loop's first case are cleared before it runs again.
    power.clearAlarmEntries();
    run(json::array({cases[0].first, cases[0].second}));
    EXPECT_TRUE(power.isHighLimitEnabled() && power.isLowLimitEnabled());
    EXPECT_EQ(power.getHighLimit(), 50);
    EXPECT_EQ(power.getLowLimit(), 10);
    // The later alarm's delay of 8 is the one in effect.
    EXPECT_EQ(power.getTimeDelay(), 8u);
    EXPECT_EQ(power.alarmEntries.size(), 2u);
}

TEST_F(AlarmImport, StatesAndTheReset) {
    // Limits of alarms no longer configured start disabled.
    for (AnalogInput *o :
         {load(1001).analogInput(8), load(1002).analogInput(62), inputMapping.at(1)->analogInput(5)}) {
        o->enableHighLimit();
        o->enableLowLimit();
    }
    // An empty list sends no request at all, not even a list PUT, yet the flag is still set.
    EXPECT_TRUE(run(json::array()).empty());
    EXPECT_EQ(tqrResponseReceived[tqrFlagAlarms], 1);
    for (AnalogInput *o :
         {load(1001).analogInput(8), load(1002).analogInput(62), inputMapping.at(1)->analogInput(5)}) {
        EXPECT_FALSE(o->isHighLimitEnabled() || o->isLowLimitEnabled()) << o->getObjectName();
    }

    const struct {
        int state;
        bool reset;
    } states[] = {{2, false}, {3, true}, {4, true}, {6, true}, {7, false}, {0, false}};
    for (const auto &s : states) {
        const auto seen = run(json::array({alarm(4, 0, 10, 5, 0, 1, s.state)}));
        ASSERT_EQ(seen.size(), s.reset ? 2u : 1u) << s.state;
        if (s.reset) {
            EXPECT_EQ(seen[0].first, "PUT /api/v1/config/alarm/4/state");
        }
        EXPECT_EQ(listPut(seen)[0]["state"], s.reset ? 2 : s.state) << s.state;
        // Type 10 on source 0 lands on this object, so its entries are cleared for the next state.
        load(1001).analogInput(9)->clearAlarmEntries();
    }

    // Not JSON: nothing reset, nothing sent, the flag clear.
    load(1001).analogInput(8)->enableHighLimit();
    Lines lines;
    control->Delete("/_stub/log");
    tqrResponseReceived[tqrFlagAlarms] = 0;
    // The two-character text is not JSON, so the parse raises InvalidArgument, logs only the
    // emergency line, and sets nothing.
    EXPECT_EQ(nameOf(parse(tqrParseAlarms, "[{", &lines)), nameOf(Raised::InvalidArgument));
    EXPECT_EQ(lines, Lines{"emergency /api/v1/config/alarms return isn't valid JSON"});
    // The limit enabled just before stays enabled, because the parse fails before any reset.
    EXPECT_TRUE(load(1001).analogInput(8)->isHighLimitEnabled());
    EXPECT_EQ(tqrResponseReceived[tqrFlagAlarms], 0);
}

// What the alarms set is in the state files when the import ends, for the
// second load of the start-up to find.
TEST_F(AlarmImport, TheSettingsAreSavedForTheNextLoad) {
    run(json::array({alarm(1, 0, 10, 80, 2), alarm(2, 0, 9, 110)}));
    json doc = meterMapping();
    doc["inputs"][1]["service"] = 2;
    // clearSets drops the built objects, so the limits read next can come only from what the first
    // run saved.
    devtest::clearSets();
    importMapping(doc);
    for (auto &[vdi, l] : loadMapping) {
        l->loadObjects();
    }
    inputMapping.at(0)->loadObjects();
    EXPECT_EQ(load(1001).analogInput(9)->getHighLimit(), 80);
    EXPECT_EQ(load(1001).analogInput(9)->getDeadband(), 2);
    // 132 is 110 % of the first input's 120 V, as in case 9.
    EXPECT_EQ(inputMapping.at(0)->analogInput(0)->getHighLimit(), 132);
}

}  // namespace
