// The parsers and the polling, fed with answers written by the test: what
// reaches the records, what a failing answer leaves (nothing), and the log
// lines of failures and ignored entries (once each).
#include "mapping_answers.h"
#include "meter/host.h"
#include "temp_root.h"
#include "test_seed.h"
#include "ulvora/parsers.h"
#include "ulvora/poll.h"
#include "ulvora/records.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using meter::host::log_count;
using meter::host::log_lines;

std::string load_entry(int id, const std::string &extra = "", const std::string &cts = "[]") {
    std::string e = "{\"id\":" + std::to_string(id) +
                    ",\"tot_p\":1500,\"tot_a\":1500,\"tot_s\":2000,\"tot_q\":500,\"tot_apf\":0.9,\"tot_dpf\":0.95,"
                    "\"tot_demand\":3000,\"tot_wh\":123456000,\"tot_wh_in\":1000,\"tot_wh_out\":0,\"tot_vah\":0,"
                    "\"tot_varh\":0,\"tot_vah_in\":0,\"tot_vah_out\":0,\"tot_varh_cap_dis\":0,"
                    "\"tot_varh_ind_dis\":7000,\"tot_varh_cap_gen\":0,\"tot_varh_ind_gen\":7000,\"cts\":" +
                    cts;
    return e + extra + "}";
}

std::string ct_entry(bool en, double ind_dis = 2000, double ind_gen = 500) {
    if (!en) {
        return "{\"en\":false}";
    }
    return "{\"en\":true,\"a\":10,\"p\":1000,\"s\":1200,\"q\":300,\"wh\":5000,\"vah\":0,\"varh\":0,\"wh_out\":0,"
           "\"wh_in\":5000,\"vah_in\":0,\"vah_out\":0,\"varh_cap_dis\":100,\"varh_cap_gen\":300,"
           "\"varh_ind_dis\":" +
           std::to_string(ind_dis) + ",\"varh_ind_gen\":" + std::to_string(ind_gen) +
           ",\"thd\":3.5,\"demand\":800,\"pd\":900,\"apf\":0.8,\"dpf\":0.9}";
}

// By default a CT channel of the load's own (6 + id, modulo the 48 CTs), on
// the first voltage input.
std::string mapping_load(int id, bool active, const std::string &cts = "") {
    const std::string own = "[{\"channel\":" + std::to_string(6 + (id % 48 + 48) % 48) +
                            ",\"active\":true,\"phaseCorrection\":false}]";
    return "{\"id\":" + std::to_string(id) + ",\"active\":" + (active ? "true" : "false") +
           ",\"vdi\":" + std::to_string(1001 + id) + ",\"name\":\"Load " + std::to_string(id) +
           "\",\"input\":0,\"cts\":" + (cts.empty() ? own : cts) + "}";
}

const std::string kLines = "[{\"active\":true},{\"active\":true},{\"active\":true}]";
const std::string kInputs = "[{\"id\":0,\"active\":true,\"service\":3,\"voltage\":230,\"voltageScaler\":1,"
                            "\"lines\":" + kLines + "},{\"id\":1,\"active\":false}]";

std::string mapping(const std::string &loads, const std::string &inputs = kInputs) {
    return "{\"version\":\"7\",\"loads\":[" + loads + "],\"inputs\":" + inputs + "}";
}

class UlvoraPoll : public ::testing::Test {
  protected:
    void SetUp() override {
        mbRecordsReset();
        tqr_poll_reset();
        tqr_set_fetch([this](const std::string &path) {
            events_.push_back(path);
            auto it = answers_.find(path);
            return it == answers_.end() ? TqrAnswer{404, {}, {}} : it->second;
        });
        // No test here waits for real: a pause is noted and over at once.
        tqr_set_pause([this](std::chrono::milliseconds time) {
            events_.push_back("pause " + std::to_string(time.count()) + " ms");
            return true;
        });
    }
    void TearDown() override {
        tqr_set_fetch(nullptr);
        tqr_set_pause(nullptr);
    }

    void answer(const std::string &path, const std::string &body) { answers_[path] = {200, body, {}}; }
    void fail(const std::string &path, int status, const std::string &why = {}) { answers_[path] = {status, {}, why}; }

    // Runs a parser directly; the exception's message, or "" on success.
    static std::string parse(int (*parser)(const char *, size_t, size_t, void *), const std::string &body) {
        try {
            parser(body.data(), 1, body.size(), nullptr);
        } catch (const std::exception &e) {
            return e.what();
        }
        return {};
    }

    size_t warnings() const {
        size_t n = 0;
        for (const auto &l : log_lines()) {
            n += l.priority <= LOG_WARNING ? 1 : 0;
        }
        return n;
    }

    meter::host::TempRoot root_;
    std::map<std::string, TqrAnswer> answers_;
    std::vector<std::string> events_; // requests and pauses, in order
};

TEST_F(UlvoraPoll, LocalTimeTextIsUtcPlusOffsetWhateverTheZone) {
    setenv("TZ", "America/New_York", 1);
    tzset();
    const struct {
        long long time, offset;
        const char *text;
    } cases[] = {
        {0, 19800, "1970-01-01T05:30:00+0530"},  {0, -18000, "1969-12-31T19:00:00-0500"},
        {0, 0, "1970-01-01T00:00:00+0000"},      {0, -1800, "1969-12-31T23:30:00-0030"},
        // Either side of the 32-bit signed end (2038) and of the unsigned one (2106).
        {2147483647LL, 0, "2038-01-19T03:14:07+0000"},
        {2147483648LL, 0, "2038-01-19T03:14:08+0000"},
        {2147483648LL, 19800, "2038-01-19T08:44:08+0530"},
        {4294967295LL, 0, "2106-02-07T06:28:15+0000"},
        {4294967296LL, -3600, "2106-02-07T05:28:16-0100"},
        {5000000000LL, 3600, "2128-06-11T09:53:20+0100"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mbLocalTimeText(c.time, c.offset), c.text) << c.time << " " << c.offset;
    }
    unsetenv("TZ");
    tzset();
}

TEST_F(UlvoraPoll, TimeRegistersMoveOnlyWithAppliedLoadAndInputData) {
    answer("/api/v1/system/time", "{\"time\":0,\"timezoneOffset\":19800}");
    tqr_poll_config();
    fail("/api/v1/data/loads", 500);
    answer("/api/v1/data/inputs", "{\"Input\":[]}");
    tqr_poll_data();
    EXPECT_EQ(mbFieldText(mbRecordsSnapshot().header.time, 24), "");
    answer("/api/v1/data/loads", "{\"load\":[]}");
    tqr_poll_config();
    tqr_poll_data();
    EXPECT_EQ(mbFieldText(mbRecordsSnapshot().header.time, 24), "1970-01-01T05:30:00+0530");
    // Times past 2038 and past 2106 are read whole.
    const struct {
        const char *body, *text;
    } later[] = {
        {"{\"time\":2147483648,\"timezoneOffset\":0}", "2038-01-19T03:14:08+0000"},
        {"{\"time\":4294967296,\"timezoneOffset\":0}", "2106-02-07T06:28:16+0000"},
        {"{\"time\":5000000000,\"timezoneOffset\":0}", "2128-06-11T08:53:20+0000"},
    };
    for (const auto &c : later) {
        answer("/api/v1/system/time", c.body);
        tqr_poll_config();
        tqr_poll_data();
        EXPECT_EQ(mbFieldText(mbRecordsSnapshot().header.time, 24), c.text) << c.body;
    }
}

TEST_F(UlvoraPoll, StaticIdentityIsWrittenWholeOrNotAtAll) {
    EXPECT_EQ(parse(mbParseStatic, "{\"model\":12,\"serial\":\"S1\",\"version\":\"1.2\"}"), "");
    MbRecords r = mbRecordsSnapshot();
    EXPECT_EQ(mbFieldText(r.header.model, 16), "ZOR12KEP");
    EXPECT_EQ(mbFieldText(r.header.serial, 16), "S1");
    EXPECT_EQ(parse(mbParseStatic, "{\"model\":5,\"version\":\"2.0\"}"), "serial node not found in /config/static");
    r = mbRecordsSnapshot();
    EXPECT_EQ(mbFieldText(r.header.model, 16), "ZOR12KEP");
    EXPECT_EQ(mbFieldText(r.header.version, 16), "1.2");
}

TEST_F(UlvoraPoll, SiteInformationAndDefaults) {
    EXPECT_EQ(parse(mbParseInfo, "{\"siteInfo\":{\"name\":\"\",\"site\":\"s\",\"addr1\":\"a\",\"addr2\":\"b\","
                                 "\"loc1\":\"l\",\"loc2\":\"m\",\"panel\":\"p\",\"type\":\"t\"},"
                                 "\"defaults\":{\"backlight\":1,\"powerFactorSign\":-1,\"frequency\":50,"
                                 "\"demandWindow\":15,\"billingCycleDay\":3,\"billingCycleTime\":3600}}"),
              "");
    MbRecords r = mbRecordsSnapshot();
    EXPECT_EQ(mbFieldText(r.header.site_name, 80), "Krevo Power Meter");
    EXPECT_EQ(r.header.power_factor_sign, 0);
    EXPECT_EQ(r.header.demand_window, 15);
    EXPECT_EQ(r.header.billing_cycle_day, 3);
    EXPECT_EQ(r.header.billing_cycle_time, 3600);
    // A site block without "panel" changes nothing, not even the name.
    EXPECT_EQ(parse(mbParseInfo, "{\"siteInfo\":{\"name\":\"abc\",\"site\":\"s\",\"addr1\":\"a\",\"addr2\":\"b\","
                                 "\"loc1\":\"l\",\"loc2\":\"m\",\"type\":\"t\"}}"),
              "panel node not found in /config/info");
    EXPECT_EQ(mbFieldText(mbRecordsSnapshot().header.site_name, 80), "Krevo Power Meter");
    EXPECT_EQ(parse(mbParseInfo, "{\"other\":1}"), "");
}

TEST_F(UlvoraPoll, MappingNumbersLoadsChannelsAndInputs) {
    const std::string cts = "[{\"channel\":6,\"phaseCorrection\":true},{\"channel\":53,\"phaseCorrection\":false},"
                            "{\"channel\":5,\"phaseCorrection\":false}]";
    const std::string data = "{\"load\":[" + load_entry(4) + "," + load_entry(9) + "," + load_entry(2) + "]}";
    ASSERT_EQ(parse(mbParseMapping, mapping(mapping_load(4, true, cts) + "," + mapping_load(9, false) + "," +
                                            mapping_load(2, true, "[{\"channel\":54,\"phaseCorrection\":0}]"))),
              "");
    // Numbered, and waiting for their values: a block without them would
    // read 0 in every register.
    MbRecords r = mbRecordsSnapshot();
    EXPECT_EQ(r.header.active_loads, 0);
    EXPECT_EQ(r.loads[0].id, 5);
    EXPECT_EQ(r.loads[0].active, 0);
    EXPECT_EQ(r.loads[2].id, 3);
    EXPECT_EQ(r.loads[2].active, 0);
    ASSERT_EQ(parse(mbParseLoadData, data), "");
    r = mbRecordsSnapshot();
    EXPECT_EQ(r.header.active_loads, 2);
    EXPECT_EQ(r.loads[0].id, 5);
    EXPECT_EQ(r.loads[0].active, 1);
    EXPECT_EQ(r.loads[0].input, 1);
    EXPECT_EQ(mbFieldText(r.loads[0].name, 40), "Load 4");
    EXPECT_EQ(r.loads[0].cts[0].channel, 1);
    EXPECT_EQ(r.loads[0].cts[0].phase_correction, 1);
    EXPECT_EQ(r.loads[0].cts[1].channel, 48);
    EXPECT_EQ(r.loads[0].cts[2].channel, 0);
    EXPECT_EQ(r.loads[1].active, 0);
    EXPECT_EQ(r.loads[2].cts[0].channel, 0);
    EXPECT_EQ(r.inputs[0].id, 1);
    EXPECT_EQ(r.inputs[0].active, 1);
    EXPECT_EQ(r.inputs[0].voltage, 230);
    EXPECT_EQ(r.inputs[1].id, 2);
    EXPECT_EQ(r.inputs[1].active, 0);

    // The first load turns inactive, the third leaves the list: neither is
    // served. The second is new to the mapping: it waits for its data.
    ASSERT_EQ(parse(mbParseMapping, mapping(mapping_load(4, false) + "," + mapping_load(9, true))), "");
    r = mbRecordsSnapshot();
    EXPECT_EQ(r.header.active_loads, 0);
    EXPECT_EQ(r.loads[0].active, 0);
    EXPECT_EQ(r.loads[0].id, 0);
    EXPECT_EQ(r.loads[1].active, 0);
    EXPECT_EQ(r.loads[1].id, 10);
    EXPECT_EQ(r.loads[2].active, 0);
    ASSERT_EQ(parse(mbParseLoadData, data), "");
    r = mbRecordsSnapshot();
    EXPECT_EQ(r.header.active_loads, 1);
    EXPECT_EQ(r.loads[1].active, 1);
    EXPECT_FLOAT_EQ(r.loads[1].p, 1.5f);

    // Without its voltage input the meter does not measure the load: not served.
    ASSERT_EQ(parse(mbParseMapping, mapping(mapping_load(4, false) + "," + mapping_load(9, true), "[]")), "");
    r = mbRecordsSnapshot();
    EXPECT_EQ(r.header.active_loads, 0);
    EXPECT_EQ(r.loads[1].active, 0);
    EXPECT_EQ(r.inputs[0].active, 0);
}

// An answer without a list of loads fails: the records stay as they were,
// not half replaced.
TEST_F(UlvoraPoll, MappingWithoutAListOfLoadsChangesNothing) {
    ASSERT_EQ(parse(mbParseMapping, mapping(mapping_load(1, true))), "");
    ASSERT_EQ(parse(mbParseLoadData, "{\"load\":[" + load_entry(1) + "]}"), "");
    const MbRecords before = mbRecordsSnapshot();
    ASSERT_EQ(before.loads[0].active, 1);
    const struct {
        std::string body, failure;
    } cases[] = {
        {"{\"inputs\":[]}", "loads node not found in /config/mapping"},
        {"[" + mapping(mapping_load(3, true)) + "]", "loads node not found in /config/mapping"},
        {"{\"loads\":7,\"inputs\":" + kInputs + "}", "loads node is no list in /config/mapping"},
        {"not json", "/api/v1/config/mapping return isn't valid JSON"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse(mbParseMapping, c.body), c.failure);
        const MbRecords after = mbRecordsSnapshot();
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << c.failure;
    }
}

// The answers Talvik's import is held to as well: the same loads served,
// each entry not served said once.
TEST_F(UlvoraPoll, OddLoadEntriesCostThemselvesOnlyAsInTalvik) {
    std::string data;
    for (int id = 0; id < MB_LOAD_MAX; ++id) {
        data += (id ? "," : "") + load_entry(id);
    }
    for (const mapping_answers::Case &c : mapping_answers::cases()) {
        SCOPED_TRACE(c.what);
        mbRecordsReset();
        meter::host::log_clear();
        ASSERT_EQ(parse(mbParseMapping, c.body), "");
        ASSERT_EQ(parse(mbParseLoadData, "{\"load\":[" + data + "]}"), "");
        const MbRecords r = mbRecordsSnapshot();
        std::vector<std::pair<size_t, uint32_t>> served;
        for (int k = 0; k < MB_LOAD_MAX; ++k) {
            if (r.loads[k].active == 1) {
                served.emplace_back(size_t(k), uint32_t(r.loads[k].id - 1));
            }
        }
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(r.header.active_loads, int(c.served.size()));
        EXPECT_EQ(mbTakeNotes(), mapping_answers::linesAt(c, "/config/mapping"));
    }
}

// A CT or an input that lacks a key shows nothing of it; the load is served.
TEST_F(UlvoraPoll, ACtOrInputLackingAKeyCostsItselfOnly) {
    const std::string inputs = "[{\"id\":0,\"active\":true,\"service\":3,\"voltage\":230,\"voltageScaler\":1,"
                               "\"lines\":" + kLines + "},{\"id\":1,\"active\":true,\"service\":1,\"voltage\":1,"
                               "\"lines\":" + kLines + "}]";
    ASSERT_EQ(parse(mbParseMapping, mapping(mapping_load(3, true, "[{\"channel\":7},{\"phaseCorrection\":true}]"),
                                            inputs)),
              "");
    ASSERT_EQ(parse(mbParseLoadData, "{\"load\":[" + load_entry(3) + "]}"), "");
    const MbRecords r = mbRecordsSnapshot();
    EXPECT_EQ(r.loads[0].active, 1);
    EXPECT_EQ(r.loads[0].cts[0].channel, 2);
    EXPECT_EQ(r.loads[0].cts[0].phase_correction, 0);
    EXPECT_EQ(r.loads[0].cts[1].channel, 0);
    EXPECT_EQ(r.inputs[0].active, 1);
    EXPECT_EQ(r.inputs[1].active, 0);
    EXPECT_EQ(r.inputs[1].id, 2);
    EXPECT_EQ(mbTakeNotes(), std::vector<std::string>{"Input 1 in /config/mapping skipped: voltageScaler node not found"});
}

TEST_F(UlvoraPoll, EntriesWithoutARecordAreIgnoredAndNotedOnce) {
    std::string loads;
    for (int i = 0; i < 50; ++i) {
        loads += (i ? "," : "") + mapping_load(i, true);
    }
    answer("/api/v1/config/mapping",
           mapping(loads, "[{\"id\":0,\"active\":true,\"service\":3,\"voltage\":230,\"voltageScaler\":1,\"lines\":" +
                              kLines + "},{\"id\":1,\"active\":false},{\"id\":2,\"active\":false}]"));
    answer("/api/v1/config/pulse",
           "[{\"id\":0,\"active\":true,\"out\":false,\"scaler\":3,\"param\":10,\"type\":1},"
           "{\"id\":2,\"active\":true,\"out\":true},{\"id\":5,\"active\":true,\"out\":false}]");
    std::string data;
    for (int id = 0; id < MB_LOAD_MAX; ++id) {
        data += (id ? "," : "") + load_entry(id);
    }
    answer("/api/v1/data/loads", "{\"load\":[" + data + "]}");
    answer("/api/v1/data/inputs", "{\"input\":[]}");
    tqr_poll_config();
    tqr_poll_data();
    tqr_poll_config();
    MbRecords r = mbRecordsSnapshot();
    EXPECT_EQ(r.header.active_loads, 48);
    EXPECT_EQ(r.loads[47].id, 48);
    EXPECT_EQ(log_count("Ignoring loads beyond 48 in /config/mapping"), 1u);
    EXPECT_EQ(log_count("Ignoring inputs beyond 2 in /config/mapping"), 1u);
    EXPECT_EQ(log_count("Ignoring pulse input id 5 in /config/pulse"), 1u);
    EXPECT_EQ(r.pulses[0].active, 1);
    EXPECT_EQ(r.pulses[0].scaler, 3);
    EXPECT_EQ(mbFieldText(r.pulses[0].unit, 16), "MVA");
    EXPECT_EQ(mbFieldText(r.pulses[0].meter_kind, 16), "water");
    EXPECT_EQ(r.pulses[1].active, 0);
}

// A load's registers belong to its id: an active entry repeating an id an
// earlier active entry holds is not served, and said so once while the
// mapping stays; an inactive entry with the id is no conflict.
TEST_F(UlvoraPoll, AnActiveEntryRepeatingALoadIdIsNotServed) {
    answer("/api/v1/config/mapping",
           mapping(mapping_load(3, false) + "," + mapping_load(1, true) + "," + mapping_load(3, true) + "," +
                   mapping_load(1, true) + "," + mapping_load(3, true)));
    std::string other = load_entry(1);
    other.replace(other.find("\"tot_p\":1500"), 12, "\"tot_p\":9999");
    answer("/api/v1/data/loads", "{\"load\":[" + load_entry(1) + "," + load_entry(3) + "," + other + "]}");
    answer("/api/v1/data/inputs", "{\"input\":[]}");
    for (int second = 0; second < 3; ++second) {
        tqr_poll_config();
        tqr_poll_data();
    }
    MbRecords r = mbRecordsSnapshot();
    EXPECT_EQ(r.header.active_loads, 2);
    EXPECT_EQ(r.loads[1].active, 1);
    EXPECT_EQ(r.loads[1].id, 2);
    EXPECT_FLOAT_EQ(r.loads[1].p, 1.5f);  // the first data entry of id 1
    EXPECT_EQ(r.loads[2].active, 1);
    EXPECT_EQ(r.loads[2].id, 4);
    EXPECT_FLOAT_EQ(r.loads[2].p, 1.5f);
    EXPECT_EQ(r.loads[3].active, 0);
    EXPECT_EQ(r.loads[4].active, 0);
    EXPECT_EQ(log_count("Mapping entry 3 repeats load id 1 of entry 1: refused"), 1u);
    EXPECT_EQ(log_count("Mapping entry 4 repeats load id 3 of entry 2: refused"), 1u);
    size_t repeats = 0;
    for (const auto &l : log_lines()) {
        repeats += l.text.find("repeats load id") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(repeats, 2u);
    std::vector<uint16_t> image(MB_INPUT_REGISTERS);
    mbBuildImage(r, image.data());
    for (int k = 3; k < 5; ++k) {
        EXPECT_EQ(image[300 + 280 * k + 1], 0) << "entry " << k << " is served";
    }
    EXPECT_EQ(image[300 + 280 * 1 + 1], 2);
}

// Nerisko measures ids 0 to 47: an entry with another id is not served, and
// said so once; the entries around it are served as ever.
TEST_F(UlvoraPoll, AnEntryWithNoLoadIdOfTheMeterIsNotServed) {
    answer("/api/v1/config/mapping",
           mapping(mapping_load(100, true) + "," + mapping_load(-5, true) + "," + mapping_load(48, true) + "," +
                   mapping_load(47, true)));
    answer("/api/v1/data/loads", "{\"load\":[" + load_entry(47) + "]}");
    answer("/api/v1/data/inputs", "{\"input\":[]}");
    for (int second = 0; second < 3; ++second) {
        tqr_poll_config();
        tqr_poll_data();
    }
    const MbRecords r = mbRecordsSnapshot();
    EXPECT_EQ(r.header.active_loads, 1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(r.loads[k].active, 0) << "entry " << k;
    }
    EXPECT_EQ(r.loads[3].active, 1);
    EXPECT_EQ(r.loads[3].id, 48);
    for (const char *line : {"Load 0 in /config/mapping skipped: id 100 is no load id of the meter",
                             "Load 1 in /config/mapping skipped: id -5 is no load id of the meter",
                             "Load 2 in /config/mapping skipped: id 48 is no load id of the meter"}) {
        EXPECT_EQ(log_count(line), 1u) << line;
    }
}

// Only the entries the meter measures are served: an entry whose CT channel
// an earlier measured entry reads, or whose voltage input is not measured,
// has no values; it is said once, and the entries around it are served.
TEST_F(UlvoraPoll, AnEntryTheMeterDoesNotMeasureIsNotServed) {
    const std::string ct7 = "[{\"channel\":7,\"active\":true,\"phaseCorrection\":false}]";
    const std::string ct30 = "[{\"channel\":30,\"active\":true,\"phaseCorrection\":false}]";
    const std::string twice = "[{\"channel\":9,\"active\":true,\"phaseCorrection\":false},"
                              "{\"channel\":9,\"active\":true,\"phaseCorrection\":false}]";
    const std::string second =
        "{\"id\":1,\"active\":true,\"service\":3,\"voltage\":230,\"voltageScaler\":1,\"lines\":" + kLines + "}";
    const std::string firstLineOff = "[{\"id\":0,\"active\":true,\"service\":3,\"voltage\":230,\"voltageScaler\":1,"
                                     "\"lines\":[{\"active\":false},{\"active\":true},{\"active\":true}]}," +
                                     second + "]";
    const std::string inputOff = "[{\"id\":0,\"active\":false}," + second + "]";
    std::string onSecond = mapping_load(5, true);
    onSecond.replace(onSecond.find("\"input\":0"), 9, "\"input\":1");
    const struct {
        const char *what;
        std::string inputs;
        std::string loads;
        std::vector<int> served;  // entries
        std::vector<std::string> lines;
    } cases[] = {
        {"a CT channel an earlier entry reads", kInputs,
         mapping_load(1, true, ct7) + "," + mapping_load(2, true, ct7) + "," + mapping_load(3, true),
         {0, 2},
         {"Load 1 in /config/mapping skipped: CT channel 7 is taken by entry 0"}},
        {"a CT channel twice in the entry", kInputs, mapping_load(1, true, twice) + "," + mapping_load(2, true),
         {1},
         {"Load 0 in /config/mapping skipped: CT channel 9 is used twice in it"}},
        {"a refused entry takes no channel", kInputs,
         mapping_load(1, true) + "," + mapping_load(1, true, ct30) + "," + mapping_load(2, true, ct30),
         {0, 2},
         {"Mapping entry 1 repeats load id 1 of entry 0: refused"}},
        {"an inactive voltage input", inputOff, mapping_load(1, true) + "," + onSecond,
         {1},
         {"Load 0 in /config/mapping skipped: its voltage input 0 is not measured"}},
        {"a voltage input whose first line is inactive", firstLineOff, mapping_load(1, true) + "," + onSecond,
         {1},
         {"Load 0 in /config/mapping skipped: its voltage input 0 is not measured"}},
    };
    answer("/api/v1/data/inputs", "{\"input\":[]}");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mbRecordsReset();
        tqr_poll_reset();
        meter::host::log_clear();
        answer("/api/v1/config/mapping", mapping(c.loads, c.inputs));
        answer("/api/v1/data/loads", "{\"load\":[" + load_entry(1) + "," + load_entry(2) + "," + load_entry(3) + "," +
                                         load_entry(5) + "]}");
        for (int second = 0; second < 3; ++second) {
            tqr_poll_config();
            tqr_poll_data();
        }
        const MbRecords r = mbRecordsSnapshot();
        std::vector<int> served;
        for (int k = 0; k < MB_LOAD_MAX; ++k) {
            if (r.loads[k].active == 1) {
                served.push_back(k);
                EXPECT_FLOAT_EQ(r.loads[k].p, 1.5f) << "entry " << k;
            }
        }
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(r.header.active_loads, static_cast<int>(c.served.size()));
        for (const std::string &line : c.lines) {
            EXPECT_EQ(log_count(line), 1u) << line;
        }
    }
}

// A load's registers are its id's wherever the mapping puts it: moved to
// another entry, or refused for a while and given back, its block shows the
// values it showed, never 0 until its next data.
TEST_F(UlvoraPoll, ALoadKeepsItsRegistersThroughMappingChanges) {
    answer("/api/v1/data/inputs", "{\"input\":[]}");
    answer("/api/v1/config/mapping", mapping(mapping_load(1, true) + "," + mapping_load(2, true)));
    answer("/api/v1/data/loads", "{\"load\":[" + load_entry(1) + "," + load_entry(2) + "]}");
    tqr_poll_config();
    tqr_poll_data();
    ASSERT_FLOAT_EQ(mbRecordsSnapshot().loads[1].wh, 123456.0f);
    // TQR has no data of either until the meter measured the new mapping.
    answer("/api/v1/data/loads", "{\"load\":[]}");
    const std::string ct7 = "[{\"channel\":7,\"active\":true,\"phaseCorrection\":false}]";
    const struct {
        const char *what;
        std::string loads;
        int block;  // of load 2, -1: not served
    } steps[] = {
        {"moved to the first entry", mapping_load(2, true, ct7) + "," + mapping_load(1, true), 0},
        {"refused: its CT channel is taken", mapping_load(1, true, ct7) + "," + mapping_load(2, true, ct7), -1},
        {"given back at a third entry", mapping_load(1, true) + "," + mapping_load(3, true) + "," + mapping_load(2, true),
         2},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        answer("/api/v1/config/mapping", mapping(step.loads));
        tqr_poll_config();
        tqr_poll_data();
        const MbRecords r = mbRecordsSnapshot();
        for (int k = 0; k < MB_LOAD_MAX; ++k) {
            if (r.loads[k].active == 1 && r.loads[k].id == 3) {
                EXPECT_EQ(k, step.block);
                EXPECT_FLOAT_EQ(r.loads[k].wh, 123456.0f);
                EXPECT_FLOAT_EQ(r.loads[k].varh_ind_dis, 7.0f);
            }
        }
        if (step.block >= 0) {
            EXPECT_EQ(r.loads[step.block].id, 3);
            EXPECT_EQ(r.loads[step.block].active, 1);
            EXPECT_EQ(mbFieldText(r.loads[step.block].name, 40), "Load 2");
        }
    }
    // A load never served shows nothing it did not measure.
    EXPECT_FLOAT_EQ(mbRecordsSnapshot().loads[1].wh, 0.0f);
}

// The invariants: a load id is served by one block at most, the first active
// entry's, whatever the list repeats, and a block is served only once it
// holds its load's values. An entry is served when no active entry ahead of
// it holds its id and its id's live data came since the start. Random lists
// of few ids, entries active or not, each taken twice, with live data that
// leave out random ids: every refusal is said, and said only once while the
// list stays. ULVORA_MAPPING_SEED=n repeats a sequence.
TEST_F(UlvoraPoll, RandomMappingsServeEachLoadIdOnce) {
    uint32_t seed = std::random_device{}();
    if (const char *given = std::getenv("ULVORA_MAPPING_SEED")) {
        seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    }
    std::printf("seed %u (ULVORA_MAPPING_SEED=%u repeats it)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    answer("/api/v1/data/inputs", "{\"input\":[]}");
    std::vector<std::string> said_before;
    std::vector<bool> valued(6, false);  // by id: its values came while it was mapped
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int entries = 1 + int(rng() % MB_LOAD_MAX);
        std::vector<int> ids(size_t(entries), 0);
        std::vector<bool> active(size_t(entries), false);
        std::string loads;
        std::string data;
        std::vector<std::string> refusals;
        std::vector<bool> listed(6, false);  // by id: in this round's live data
        for (int id = 0; id < 6; ++id) {
            listed[size_t(id)] = rng() % 4 != 0;
        }
        int served = 0;
        for (int k = 0; k < entries; ++k) {
            ids[size_t(k)] = int(rng() % 6);
            active[size_t(k)] = rng() % 4 != 0;
            loads += (k ? "," : "") + mapping_load(ids[size_t(k)], active[size_t(k)]);
            if (listed[size_t(ids[size_t(k)])]) {
                data += (data.empty() ? "" : ",") + load_entry(ids[size_t(k)]);
            }
            if (!active[size_t(k)]) {
                continue;
            }
            int first = -1;
            for (int j = 0; j < k && first < 0; ++j) {
                first = active[size_t(j)] && ids[size_t(j)] == ids[size_t(k)] ? j : -1;
            }
            if (first >= 0) {
                refusals.push_back("Mapping entry " + std::to_string(k) + " repeats load id " +
                                   std::to_string(ids[size_t(k)]) + " of entry " + std::to_string(first) +
                                   ": refused");
            } else {
                valued[size_t(ids[size_t(k)])] = valued[size_t(ids[size_t(k)])] || listed[size_t(ids[size_t(k)])];
                served += valued[size_t(ids[size_t(k)])] ? 1 : 0;
            }
        }
        answer("/api/v1/config/mapping", mapping(loads));
        answer("/api/v1/data/loads", "{\"load\":[" + data + "]}");
        meter::host::log_clear();
        for (int poll = 0; poll < 2; ++poll) {
            tqr_poll_config();
            tqr_poll_data();
        }
        // A refusal the last list had too was said then.
        for (const std::string &line : refusals) {
            const bool said = std::find(said_before.begin(), said_before.end(), line) != said_before.end();
            EXPECT_EQ(log_count(line), said ? 0u : 1u) << line;
        }
        said_before = refusals;
        const MbRecords r = mbRecordsSnapshot();
        EXPECT_EQ(r.header.active_loads, served);
        std::vector<uint16_t> image(MB_INPUT_REGISTERS);
        mbBuildImage(r, image.data());
        std::map<int, int> blocks;  // id + 1 served -> blocks serving it
        for (int k = 0; k < MB_LOAD_MAX; ++k) {
            const uint16_t *b = image.data() + MB_LOAD_START + 280 * k;
            if (b[23] == 1) {
                ++blocks[b[1]];
                EXPECT_TRUE(k < entries && active[size_t(k)] && ids[size_t(k)] + 1 == b[1]) << "block " << k;
                EXPECT_TRUE(valued[size_t(b[1] - 1)]) << "block " << k << " has no values";
                EXPECT_FLOAT_EQ(r.loads[k].p, 1.5f) << "block " << k;
            }
        }
        EXPECT_EQ(int(blocks.size()), served);
        for (const auto &[id, count] : blocks) {
            EXPECT_EQ(count, 1) << "load id " << id - 1;
        }
    }
}

TEST_F(UlvoraPoll, PulseConfigurationKeepsTextsOfUnknownCodes) {
    ASSERT_EQ(parse(mbParsePulseConfig, "[{\"id\":1,\"active\":true,\"out\":false,\"scaler\":2,\"param\":241,\"type\":5}]"), "");
    ASSERT_EQ(parse(mbParsePulseConfig, "[{\"id\":1,\"active\":true,\"out\":false,\"scaler\":2,\"param\":1,\"type\":9}]"), "");
    MbRecords r = mbRecordsSnapshot();
    EXPECT_EQ(mbFieldText(r.pulses[1].unit, 16), "MVAh");
    EXPECT_EQ(mbFieldText(r.pulses[1].meter_kind, 16), "event counter");
    // The output entry only clears its own record; an input left out is not active.
    ASSERT_EQ(parse(mbParsePulseConfig, "[{\"id\":1,\"active\":true,\"out\":true}]"), "");
    EXPECT_EQ(mbRecordsSnapshot().pulses[1].active, 0);
}

TEST_F(UlvoraPoll, LoadDataByMappedIdWithCtSums) {
    ASSERT_EQ(parse(mbParseMapping, mapping(mapping_load(7, true) + "," + mapping_load(8, true))), "");
    const std::string cts = "[" + ct_entry(true) + "," + ct_entry(false) + "," + ct_entry(true) + "]";
    ASSERT_EQ(parse(mbParseLoadData, "{\"LOAD\":[" + load_entry(7, ",\"tot_Thd\":4", cts) + "," +
                                         load_entry(99) + "]}"),
              "");
    MbRecords r = mbRecordsSnapshot();
    const mb_load &l = r.loads[0];
    EXPECT_FLOAT_EQ(l.p, 1.5f);
    EXPECT_FLOAT_EQ(l.a, 1500.0f);
    EXPECT_FLOAT_EQ(l.wh, 123456.0f);
    EXPECT_FLOAT_EQ(l.thd, 4.0f);
    EXPECT_FLOAT_EQ(l.pd, 0.0f);
    EXPECT_FLOAT_EQ(l.cts[0].varh_ind_dis, 2.0f);
    EXPECT_FLOAT_EQ(l.cts[0].varh_ind_gen, 0.5f);
    EXPECT_FLOAT_EQ(l.cts[0].varh_ind, 2.5f);
    EXPECT_FLOAT_EQ(l.cts[0].varh_cap, 0.4f);
    EXPECT_FLOAT_EQ(l.varh_ind, 5.0f);
    EXPECT_FLOAT_EQ(l.varh_cap, 0.8f);
    EXPECT_EQ(l.cts[0].en, 1);
    EXPECT_EQ(l.cts[1].en, 0);
    EXPECT_EQ(l.cts[2].en, 1);
    EXPECT_FLOAT_EQ(r.loads[1].p, 0.0f); // id 8 was not in the answer

    // A CT the answer no longer carries is not enabled; a disabled one keeps its values.
    ASSERT_EQ(parse(mbParseLoadData, "{\"load\":[" + load_entry(7, ",\"tot_pd\":2000", "[" + ct_entry(false) + "]") + "]}"), "");
    r = mbRecordsSnapshot();
    EXPECT_EQ(r.loads[0].cts[0].en, 0);
    EXPECT_FLOAT_EQ(r.loads[0].cts[0].a, 10.0f);
    EXPECT_EQ(r.loads[0].cts[2].en, 0);
    EXPECT_FLOAT_EQ(r.loads[0].varh_ind, 0.0f);
    EXPECT_FLOAT_EQ(r.loads[0].pd, 2.0f);
}

TEST_F(UlvoraPoll, LoadDataFailingHalfWayChangesNothing) {
    ASSERT_EQ(parse(mbParseMapping, mapping(mapping_load(1, true) + "," + mapping_load(2, true))), "");
    ASSERT_EQ(parse(mbParseLoadData, "{\"load\":[" + load_entry(1) + "]}"), "");
    const MbRecords before = mbRecordsSnapshot();
    std::string broken = load_entry(2);
    broken.replace(broken.find("\"tot_s\""), 7, "\"tot_x\"");
    const struct {
        std::string body, failure;
    } cases[] = {
        {"{\"load\":[" + load_entry(1, ",\"tot_wh\":1") + "," + broken + "]}", "tot_s node not found in /data/loads"},
        {"{\"load\":[" + load_entry(1, "", "[{\"en\":true,\"a\":1}]") + "]}", "p node not found in /data/loads"},
        {"{\"other\":[]}", "No load in /data/loads."},
        {"[1,", "/api/v1/data/loads return isn't valid JSON"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse(mbParseLoadData, c.body), c.failure);
        const MbRecords after = mbRecordsSnapshot();
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << c.failure;
    }
}

TEST_F(UlvoraPoll, InputAndPulseData) {
    ASSERT_EQ(parse(mbParseInputData,
                    "{\"Input\":[{\"id\":0,\"en\":true,\"freq\":50,\"lines\":[{\"v\":230,\"v_ll\":400,\"ph\":3.14159265,"
                    "\"thd\":1},{\"v\":231},{\"v\":232},{\"v\":999}]},{\"id\":1,\"en\":false,\"lines\":[]}]}"),
              "");
    MbRecords r = mbRecordsSnapshot();
    EXPECT_FLOAT_EQ(r.inputs[0].freq, 50.0f);
    EXPECT_FLOAT_EQ(r.inputs[0].v[2], 232.0f);
    EXPECT_NEAR(r.inputs[0].ph[0], 180.0f, 1e-3);
    EXPECT_FLOAT_EQ(r.inputs[0].v_ll[1], 0.0f);
    EXPECT_EQ(parse(mbParseInputData, "{\"Input\":[{\"id\":0,\"en\":true}]}"), "lines node not found in /data/inputs");

    ASSERT_EQ(parse(mbParsePulseConfig,
                    "[{\"id\":0,\"active\":true,\"out\":false,\"scaler\":3,\"param\":2,\"type\":0},"
                    "{\"id\":1,\"active\":true,\"out\":false,\"scaler\":8,\"param\":2,\"type\":0}]"),
              "");
    ASSERT_EQ(parse(mbParsePulseData, "[{\"count\":10},{\"count\":1073741824},{\"count\":5}]"), "");
    r = mbRecordsSnapshot();
    EXPECT_EQ(r.pulses[0].scaled_count, 30);
    EXPECT_EQ(r.pulses[1].count, 1073741824);
    EXPECT_EQ(r.pulses[1].scaled_count, 0); // 2^33: the low 32 bits
    EXPECT_EQ(parse(mbParsePulseData, "[{\"count\":1},{}]"), "count node not found in /data/pulses");
    EXPECT_EQ(mbRecordsSnapshot().pulses[0].count, 10);
}

// Random pulse configurations (inputs switched on and off, scalers with
// fractions, 0 and large), counts across 2^31 and 2^32 in the forms TQR may
// write them, and restarts: a pulse block reads active exactly when it is
// configured active and its data came since the start; its count registers
// carry the count's 32 bits, its scaled count the low 32 bits of count x
// scaler (fraction included, truncated), its scaler register the scaler
// truncated (held at the int32 ends), all from TQR's latest answers.
TEST_F(UlvoraPoll, RandomPulseConfigurationsCountsAndRestarts) {
    std::mt19937 rng(meter::host::testSeed("ULVORA_PULSE_SEED"));
    // Each a whole number of eighths: the test's products are exact.
    const double scalers[] = {1, 0, 0.5, 2.5, 0.25, 0.125, 3, 1000, 1048576.5, 4294967296.0};
    const uint32_t counts[] = {0, 1, 2147483647u, 2147483648u, 4294967295u, 85194, 3000000000u};
    struct Config {
        bool active = false;
        double scaler = 0;
    } config[2];
    uint32_t count[2] = {0, 0};
    bool fed[2] = {false, false};
    const auto configure = [&] {
        std::string doc = "[";
        for (int k = 0; k < 2; ++k) {
            config[k].active = rng() % 4 != 0;
            config[k].scaler = rng() % 3 == 0 ? config[k].scaler : scalers[rng() % std::size(scalers)];
            char scaler[64];
            std::snprintf(scaler, sizeof scaler, rng() % 2 == 0 ? "%.17g" : "\"%.17g\"", config[k].scaler);
            doc += "{\"id\":" + std::to_string(k) + ",\"active\":" + (config[k].active ? "true" : "false") +
                   ",\"out\":false,\"scaler\":" + scaler + ",\"param\":19,\"type\":1},";
        }
        answer("/api/v1/config/pulse", doc + "{\"id\":2,\"active\":true,\"out\":true,\"scaler\":1,\"param\":19,\"type\":0}]");
    };
    const auto data = [&] {
        std::string doc = "[";
        const size_t n = rng() % 4;
        for (size_t k = 0; k < n; ++k) {
            const uint32_t c = rng() % 2 == 0 ? counts[rng() % std::size(counts)] : static_cast<uint32_t>(rng());
            switch (rng() % 3) {
                case 0:
                    doc += "{\"count\":\"" + std::to_string(c) + "\"}";
                    break;
                case 1:  // as a signed writer wraps it
                    doc += "{\"count\":" + std::to_string(static_cast<int32_t>(c)) + "}";
                    break;
                default:
                    doc += "{\"count\":" + std::to_string(c) + "}";
            }
            doc += k + 1 < n ? "," : "";
            if (k < 2) {
                count[k] = c;
                fed[k] = true;
            }
        }
        answer("/api/v1/data/pulses", doc + "]");
    };
    answer("/api/v1/data/pulses", "[]");
    configure();
    tqr_poll_config();
    std::vector<uint16_t> regs(MB_INPUT_REGISTERS, 0);
    const auto int32At = [&](int reg) { return static_cast<uint32_t>(regs[size_t(reg)]) << 16 | regs[size_t(reg) + 1]; };
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        switch (rng() % 5) {
            case 0:  // a restart: nothing of the last run is kept
                mbRecordsReset();
                tqr_poll_reset();
                fed[0] = fed[1] = false;
                count[0] = count[1] = 0;
                answer("/api/v1/data/pulses", "[]");
                tqr_poll_config();
                break;
            case 1:
                configure();
                tqr_poll_config();
                break;
            default:
                data();
                tqr_poll_data();
        }
        mbBuildImage(mbRecordsSnapshot(), regs.data());
        for (int k = 0; k < 2; ++k) {
            const int b = 200 + 32 * k;
            ASSERT_EQ(int32At(b), config[k].active && fed[k] ? 1u : 0u) << "pulse " << k;
            if (!config[k].active) {
                continue;
            }
            const double s = config[k].scaler;
            const int32_t scalerRegister = s >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(s);
            ASSERT_EQ(int32At(b + 20), static_cast<uint32_t>(scalerRegister)) << "pulse " << k << " scaler " << s;
            ASSERT_EQ(int32At(b + 22), count[k]) << "pulse " << k;
            // s = whole + eighths / 8: the whole part's product wraps in 64
            // bits (its low 32 are the product's), the eighths' stays below
            // 2^35.
            const auto whole = static_cast<uint64_t>(s);
            const auto eighths = static_cast<uint64_t>((s - static_cast<double>(whole)) * 8);
            const auto scaled = static_cast<uint32_t>(count[k] * whole + count[k] * eighths / 8);
            ASSERT_EQ(int32At(b + 18), scaled) << "pulse " << k << ": " << count[k] << " x " << s;
        }
    }
}

// Down, an error status, garbage: one line when the failure starts, one
// when the endpoint answers again, the last values kept meanwhile.
TEST_F(UlvoraPoll, FailuresAreLoggedWhenTheyStartAndEnd) {
    answer("/api/v1/config/mapping", mapping(mapping_load(1, true)));
    answer("/api/v1/data/loads", "{\"load\":[" + load_entry(1) + "]}");
    tqr_poll_config();
    tqr_poll_data();
    const float p = mbRecordsSnapshot().loads[0].p;
    meter::host::log_clear();
    const struct {
        TqrAnswer answer;
        std::string line;
    } cases[] = {
        {{0, {}, "Couldn't connect to TQR server at http://127.0.0.1:8160/api/v1/data/loads"},
         "Couldn't connect to TQR server at http://127.0.0.1:8160/api/v1/data/loads"},
        {{0, {}, {}}, "No answer from TQR server at http://127.0.0.1:8160/api/v1/data/loads"},
        {{500, {}, {}}, "Received 500 for http://127.0.0.1:8160/api/v1/data/loads"},
        {{200, "<html>", {}}, "/api/v1/data/loads return isn't valid JSON"},
    };
    for (const auto &c : cases) {
        answers_["/api/v1/data/loads"] = c.answer;
        for (int i = 0; i < 3; ++i) {
            tqr_poll_data();
        }
        EXPECT_EQ(log_count(c.line), 1u) << c.line;
        EXPECT_FLOAT_EQ(mbRecordsSnapshot().loads[0].p, p);
        answer("/api/v1/data/loads", "{\"load\":[" + load_entry(1) + "]}");
        tqr_poll_data();
        tqr_poll_data();
        EXPECT_EQ(log_count("TQR answers /api/v1/data/loads again"), 1u) << c.line;
        meter::host::log_clear();
    }
}

// A TQR that fails is asked about once a second, not eight times: every
// request that brings nothing is followed by a second's pause, except for a
// configuration that has been had once and keeps serving.
TEST_F(UlvoraPoll, FailingRequestsArePausedAfter) {
    const std::vector<std::string> config = {"/api/v1/system/time", "/api/v1/config/static", "/api/v1/config/info",
                                             "/api/v1/config/mapping", "/api/v1/config/pulse"};
    const std::vector<std::string> data = {"/api/v1/data/loads", "/api/v1/data/inputs", "/api/v1/data/pulses"};
    const std::string wait = "pause 1000 ms";
    const auto cycle = [&](const std::vector<std::string> &paused) {
        events_.clear();
        tqr_poll_config();
        tqr_poll_data();
        std::vector<std::string> expected;
        for (const auto *list : {&config, &data}) {
            for (const std::string &path : *list) {
                expected.push_back(path);
                if (std::find(paused.begin(), paused.end(), path) != paused.end()) {
                    expected.push_back(wait);
                }
            }
        }
        return events_ == expected;
    };
    const auto all = [&](bool up) {
        for (const auto *list : {&config, &data}) {
            for (const std::string &path : *list) {
                answers_[path] = up ? TqrAnswer{200, "{}", {}} : TqrAnswer{0, {}, "Couldn't connect"};
            }
        }
    };
    // TQR down from the start: eight requests and eight seconds of pauses a
    // cycle, with the poll thread's own second nine: under one a second.
    all(false);
    std::vector<std::string> every = config;
    every.insert(every.end(), data.begin(), data.end());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(cycle(every)) << ::testing::PrintToString(events_);
    }
    // The time answers, the rest keeps failing: the time no longer waits.
    answer("/api/v1/system/time", "{\"time\":0,\"timezoneOffset\":0}");
    std::vector<std::string> rest(every.begin() + 1, every.end());
    EXPECT_TRUE(cycle(rest)) << ::testing::PrintToString(events_);
    // Every configuration had once, then TQR goes down: the live data
    // still wait, the configurations (kept and served) do not.
    answers_["/api/v1/config/static"] = {200, "{\"model\":1,\"serial\":\"s\",\"version\":\"v\"}", {}};
    answers_["/api/v1/config/info"] = {200, "{}", {}};
    answers_["/api/v1/config/mapping"] = {200, mapping(mapping_load(1, true)), {}};
    answers_["/api/v1/config/pulse"] = {200, "[]", {}};
    events_.clear();
    tqr_poll_config();
    ASSERT_EQ(events_, config) << "every configuration answered";
    all(false);
    EXPECT_TRUE(cycle(data)) << ::testing::PrintToString(events_);
    // A garbled answer is a failure too.
    all(false);
    answers_["/api/v1/data/loads"] = {200, "<html>", {}};
    EXPECT_TRUE(cycle(data)) << ::testing::PrintToString(events_);
}

} // namespace
