// The configuration parsers on JSON texts, and the fetch of the
// communication configuration against TQR at its own address.
#include "runtime/tqr/config_import.h"

#include <gtest/gtest.h>
#include "http_client.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "log_lines.h"
#include "netns.h"
#include "device/config.h"
#include "runtime/events.h"
#include "runtime/log.h"
#include "runtime/tqr/config_put.h"
#include "runtime/tqr/transport.h"
#include "tqr/standin.h"

namespace {

using logtest::Lines;
using logtest::textsOf;

// Adapts logMessage to the sink signature tqrSetLogSink takes, so lines the transport logs pass
// through the same log as the parsers' own and land in the captured stdout.
void toLog(int level, const std::string &text) { logMessage(level, text); }

// Which of the two exception types a parser let out, if any; the parsers report failure by
// throwing, never by their return value.
enum class Raised { Nothing, InvalidArgument, OutOfRange };

// Cases compare these names rather than the enum values, so a mismatch prints readable words.
const char *nameOf(Raised r) {
    return r == Raised::Nothing ? "nothing" : r == Raised::InvalidArgument ? "invalid_argument" : "out_of_range";
}

// Runs a parser on a body as tqrGet would: what it raised and the lines it
// (and the transport's shared functions) logged.
Raised parse(int (*parser)(const char *, size_t, size_t, void *), const std::string &body, Lines &lines) {
    // Level 6 lets the notice lines through, and the tests expect those lines along with the
    // warning, critical and emergency ones.
    logSetLevel(6);
    // The sink stays in place only for this one call and is cleared again at the end.
    tqrSetLogSink(toLog);
    Raised raised = Raised::Nothing;
    // Log lines are written to stdout, so capturing it is how the lines a parse logged are
    // collected.
    testing::internal::CaptureStdout();
    try {
        // The parser is called as a write callback: element size 1, the body length as the count,
        // no user pointer. A parser that returns normally must report every byte as taken; when it
        // throws, this check does not complete and the catch clauses record the exception instead.
        EXPECT_EQ(parser(body.data(), 1, body.size(), nullptr), static_cast<int>(body.size()));
    } catch (const std::invalid_argument &) {
        raised = Raised::InvalidArgument;
    } catch (const std::out_of_range &) {
        raised = Raised::OutOfRange;
    }
    // Read back after the try block, so the lines logged before an exception are still checked.
    lines = textsOf(testing::internal::GetCapturedStdout());
    // Cleared so later code does not log through a sink it did not set.
    tqrSetLogSink(nullptr);
    return raised;
}

// Matches whole lines only; a line that merely begins with the text does not count.
bool contains(const Lines &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- time ----

TEST(ConfigImport, TimeIsTqrsLocalTimeCountedOnceWhateverTheProcesssZone) {
    // The process's own zone must not enter: TQR's offset is the only one.
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // `text` is the stored time as text with TQR's offset written as ±hhmm, and `minutes` is that
    // offset in minutes. The date fields follow std::tm: the year counts from 1900 and the month
    // from 0. For example, 1700000000 with 19800 s gives 330 minutes (5 h 30), "+0530", tm_year
    // 123 for 2023 and tm_mon 10 for November.
    struct Case {
        const char *body;
        Raised raised;
        const char *text; // nullptr: the stored time stays as it was
        int minutes = 0;
        int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    } const cases[] = {
        {R"({"time":1700000000,"timezoneOffset":19800})", Raised::Nothing, "2023-11-15T03:43:20+0530", 330, 123, 10,
         15, 3, 43},
        {R"({"time":0,"timezoneOffset":-5400})", Raised::Nothing, "1969-12-31T22:30:00-0130", -90, 69, 11, 31, 22, 30},
        {R"({"time":1700000000,"timezoneOffset":-1800})", Raised::Nothing, "2023-11-14T21:43:20-0030", -30, 123, 10,
         14, 21, 43},
        // Past 2038 and past 2106: 64-bit seconds.
        {R"({"time":2147483648,"timezoneOffset":0})", Raised::Nothing, "2038-01-19T03:14:08+0000", 0, 138, 0, 19,
         3, 14},
        {R"({"time":4294967296,"timezoneOffset":-3600})", Raised::Nothing, "2106-02-07T05:28:16-0100", -60, 206, 1,
         7, 5, 28},
        {R"({"time":5000000000,"timezoneOffset":3600})", Raised::Nothing, "2128-06-11T09:53:20+0100", 60, 228, 5, 11,
         9, 53},
        {R"({"timezoneOffset":0})", Raised::OutOfRange, nullptr},
        {R"({"time":1700000000})", Raised::OutOfRange, nullptr},
        // A number sent as text is the same number; other text is none.
        {R"({"time":"1700000000","timezoneOffset":"19800"})", Raised::Nothing, "2023-11-15T03:43:20+0530", 330,
         123, 10, 15, 3, 43},
        {R"({"time":"1700000000.0","timezoneOffset":-1800})", Raised::Nothing, "2023-11-14T21:43:20-0030", -30,
         123, 10, 14, 21, 43},
        {R"({"time":"soon","timezoneOffset":0})", Raised::InvalidArgument, nullptr},
        {R"({"time":"1700000000s","timezoneOffset":0})", Raised::InvalidArgument, nullptr},
        {R"({"time":"","timezoneOffset":0})", Raised::InvalidArgument, nullptr},
        {R"({"time":1700000000,"timezoneOffset":"UTC"})", Raised::InvalidArgument, nullptr},
        {R"({"time":true,"timezoneOffset":0})", Raised::InvalidArgument, nullptr},
        {R"({"time":9223372036854775807,"timezoneOffset":3600})", Raised::InvalidArgument, nullptr},
        {R"(not json)", Raised::InvalidArgument, nullptr},
    };
    // A marker stored before each case, so a failing parse can be seen to leave the stored time
    // exactly as it was.
    const TqrTime before = [] {
        TqrTime t;
        t.tqrTimeText = "before";
        t.received = true;
        return t;
    }();
    for (const Case &c : cases) {
        // Both the store and the received flag are reset for every case; otherwise a failure could
        // pass on the flag or the time left by the previous success.
        tqrStoreTime(before);
        tqrResponseReceived[tqrFlagTime] = 0;
        Lines lines;
        // A failure must be one of the two exception types, and a success must throw nothing.
        EXPECT_EQ(nameOf(parse(tqrParseTime, c.body, lines)), nameOf(c.raised)) << c.body;
        const TqrTime got = tqrTimeSnapshot();
        // A failed parse keeps the marker, leaves the flag at 0 and logs at least one line.
        if (c.text == nullptr) {
            EXPECT_EQ(got.tqrTimeText, "before") << c.body;
            EXPECT_EQ(tqrResponseReceived[tqrFlagTime], 0) << c.body;
            EXPECT_FALSE(lines.empty()) << c.body;
            continue;
        }
        // On success the flag is set and the local time is TQR's own. With -1800 s, 1700000000
        // reads 21:43:20 on the 14th and carries "-0030", whatever TZ the process has set.
        EXPECT_EQ(tqrResponseReceived[tqrFlagTime], 1) << c.body;
        EXPECT_TRUE(got.received);
        EXPECT_EQ(got.tqrTimeText, c.text);
        EXPECT_EQ(got.tqrTimezoneMinutes, c.minutes) << c.body;
        const std::tm &t = got.tqrLocalTime;
        // Compared as vectors, so a mismatch prints all five fields together.
        EXPECT_EQ((std::vector<int>{t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min}),
                  (std::vector<int>{c.year, c.month, c.day, c.hour, c.minute}))
            << c.body;
    }
    // The exact texts logged for a body lacking a member and for a body that is not JSON at all.
    Lines lines;
    parse(tqrParseTime, R"({"time":1})", lines);
    EXPECT_EQ(lines, Lines{"critical time node not found in /time"});
    // An unclosed array is not JSON and gets the critical line, not the emergency line the
    // identity parser uses.
    parse(tqrParseTime, "[1", lines);
    EXPECT_EQ(lines, Lines{"critical /api/v1/time return isn't valid JSON"});
    ::unsetenv("TZ");
    ::tzset();
}

// ---- identity ----

TEST(ConfigImport, StaticIdentity) {
    // `lines` is the whole log, in order. The model number is written with at least two digits: 5
    // gives "ZOR05KEP" and 123 gives "ZOR123KEP". The fields are stored one after another, so with
    // the serial missing the model is already stored while the serial and version keep their old
    // values. A serial holding a byte that is not UTF-8 makes the whole body count as not JSON.
    struct Case {
        const char *body;
        Raised raised;
        const char *model, *serial, *version;
        bool flag;
        Lines lines;
    } const cases[] = {
        {R"({"model":5,"serial":"ZM-1","version":"2.1"})", Raised::Nothing, "ZOR05KEP", "ZM-1", "2.1", true,
         {"notice Model is ZOR05KEP", "notice S/N is ZM-1", "notice Version is 2.1"}},
        {R"({"model":123,"serial":"ZM-2","version":"3"})", Raised::Nothing, "ZOR123KEP", "ZM-2", "3", true,
         {"notice Model is ZOR123KEP", "notice S/N is ZM-2", "notice Version is 3"}},
        // Reported as a failure, not as a success with the flag clear.
        {R"({"model":7,"version":"9"})", Raised::OutOfRange, "ZOR07KEP", "old serial", "old version", false,
         {"notice Model is ZOR07KEP", "critical serial node not found in /config/static"}},
        {R"({"serial":"x"})", Raised::OutOfRange, "old model", "old serial", "old version", false,
         {"critical model node not found in /config/static"}},
        {R"(<html>)", Raised::InvalidArgument, "old model", "old serial", "old version", false,
         {"emergency /api/v1/config/static return isn't valid JSON"}},
        {"{\"model\":5,\"serial\":\"ZM-\xF4\",\"version\":\"2.1\"}", Raised::InvalidArgument, "old model",
         "old serial", "old version", false, {"emergency /api/v1/config/static return isn't valid JSON"}},
    };
    // Markers for each field, so the test can see which fields were stored before a failure.
    for (const Case &c : cases) {
        staticConfig.setModel("old model");
        staticConfig.setSerial("old serial");
        staticConfig.setVersion("old version");
        // The flag starts cleared, so a set flag can only come from this parse.
        tqrResponseReceived[tqrFlagStatic] = 0;
        Lines lines;
        EXPECT_EQ(nameOf(parse(tqrParseStatic, c.body, lines)), nameOf(c.raised)) << c.body;
        EXPECT_EQ(lines, c.lines) << c.body;
        EXPECT_EQ(staticConfig.getModel(), c.model) << c.body;
        EXPECT_EQ(staticConfig.getSerial(), c.serial) << c.body;
        EXPECT_EQ(staticConfig.getVersion(), c.version) << c.body;
        // The flag is set only when the parse stored all three fields.
        EXPECT_EQ(tqrResponseReceived[tqrFlagStatic] == 1, c.flag) << c.body;
    }
}

// ---- Ethernet ----

TEST(ConfigImport, EthernetIsLoggedAndOnlyTheIpv6AddressKept) {
    // This parser raises nothing even when members are missing. Each missing member logs a
    // critical line whose path is empty, then its notice line with empty text. "dhcp" given as the
    // text "true" counts as enabled, and the boolean false counts as disabled.
    struct Case {
        const char *body;
        const char *ipv6;
        Lines lines;
    } const cases[] = {
        {R"({"dhcp":"true","macAddress":"02:00:00:00:00:01","ipAddress":"192.0.2.10","subnetMask":"255.255.255.0",
             "gatewayAddress":"192.0.2.1","ipv6Address":"2001:db8::10"})",
         "2001:db8::10",
         {"notice DHCP is enabled", "notice MAC ID: 02:00:00:00:00:01", "notice IP Address: 192.0.2.10",
          "notice Subnet Mask: 255.255.255.0", "notice Def. Gateway: 192.0.2.1", "notice IPv6 Address :2001:db8::10"}},
        // A missing member reads as an empty text; a missing IPv6 address clears the kept one.
        {R"({"dhcp":false,"ipAddress":"192.0.2.10"})",
         "",
         {"notice DHCP is disabled", "critical macAddress node not found in ", "notice MAC ID: ",
          "notice IP Address: 192.0.2.10", "critical subnetMask node not found in ", "notice Subnet Mask: ",
          "critical gatewayAddress node not found in ", "notice Def. Gateway: ",
          "critical ipv6Address node not found in ", "notice IPv6 Address :"}},
    };
    for (const Case &c : cases) {
        // Preset, so the second case shows that a missing ipv6Address clears the kept address to
        // "" instead of leaving it.
        communicationConfig.setIpv6Address("fe80::1");
        tqrResponseReceived[tqrFlagEthernet] = 0;
        Lines lines;
        // The Ethernet parser is expected to raise nothing for both bodies.
        EXPECT_EQ(nameOf(parse(tqrParseEthernet, c.body, lines)), nameOf(Raised::Nothing));
        EXPECT_EQ(lines, c.lines) << c.body;
        EXPECT_EQ(communicationConfig.getIpv6Address(), c.ipv6);
        // The flag is set even when members were missing.
        EXPECT_EQ(tqrResponseReceived[tqrFlagEthernet], 1);
    }
}

// ---- communication ----

std::string communicationBody(const std::string &type, const std::string &bacnetExtra = "",
                              const std::string &omit = "") {
    // ordered_json keeps the insertion order, so "modbus" is dumped as address, port, baudrate and
    // matches kTqrModbus verbatim; a sorted json would write baudrate second, and the text
    // replacements below would find nothing. network 70000 needs more than 16 bits and macAddress
    // 300 more than 8, which the test uses to check truncation.
    nlohmann::ordered_json bacnet = {{"port", 47809},        {"baseInstance", 1000},      {"baseName", "Meter"},
                                     {"network", 70000},     {"physicalnetwork", 2},      {"bbmdAddress", "192.0.2.1"},
                                     {"bbmdTtl", 300},       {"macAddress", 300},         {"maxMaster", 127},
                                     {"maxInfoFrames", 10},  {"bbmdIPv6Address", "::1"}, {"multiCastAddress", 3}};
    // Each member of the extra object overwrites or adds a bacnet member; for example,
    // {"baudrate":76800} adds a baud rate that takes precedence over the top-level 19200.
    if (!bacnetExtra.empty()) {
        const nlohmann::ordered_json extra = nlohmann::ordered_json::parse(bacnetExtra);
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            bacnet[it.key()] = it.value();
        }
    }
    // Removes one bacnet member to build a body that lacks it.
    if (!omit.empty()) {
        bacnet.erase(omit);
    }
    // The top-level baudrate 19200 is the one used when the bacnet object gives none, or gives one
    // out of range.
    nlohmann::ordered_json root = {{"type", type},
                                   {"baudrate", 19200},
                                   {"modbus", {{"address", 4}, {"port", 1502}, {"baudrate", 9600}}},
                                   {"bacnet", bacnet}};
    // Compact dump with no spaces, the form that kTqrModbus and the "Meter" search expect.
    return root.dump();
}

// The modbus member exactly as communicationBody dumps it. It serves both as the text to find and
// as the expected kept text when the body is unchanged.
constexpr const char *kTqrModbus = R"({"address":4,"port":1502,"baudrate":9600})";

// The B/IP document with TQR's "modbus" member written as `modbus`.
std::string communicationBodyWithModbus(const std::string &modbus) {
    // The replacement is raw text, so it may be anything, including text that is not JSON, which
    // is what several cases need.
    std::string body = communicationBody("bac_ip");
    // find must succeed here; this relies on the fixed member order of communicationBody.
    return body.replace(body.find(kTqrModbus), std::string(kTqrModbus).size(), modbus);
}

// The B/IP document with the base name written as `name`.
std::string withBaseName(const std::string &name) {
    // The name is spliced in as raw text, quotes included, so escapes and bytes that are not UTF-8
    // reach the parser exactly as written.
    std::string body = communicationBody("bac_ip");
    // 7 is the length of "Meter" with its two quotes.
    return body.replace(body.find(R"("Meter")"), 7, name);
}

TEST(ConfigImport, CommunicationIsCheckedWholeBeforeAnythingIsStored) {
    // Type codes as the cases expect them: bac_ip 1, bac_mstp 3, mb_tcp 4, and 0 for an unknown
    // name, so matching is case-sensitive ("BAC_IP" gives 0). `baseName` null marks a body that
    // must be refused whole.
    struct Case {
        const char *name;
        std::string body;
        Raised raised;
        uint32_t type;
        uint32_t baud;
        const char *baseName; // nullptr: the record is left as it was
        // TQR's member as kept ("" none) and the one line logged, if any.
        const char *modbus = kTqrModbus;
        // The one line expected on success, or none. Out-of-range values and modbus members that
        // are not JSON each log exactly one line.
        const char *line = nullptr;
        // 77 is the instance of the record set before each case, expected where a received
        // instance is passed over. An empty base name becomes "Device " plus the instance, as in
        // "Device 1000".
        uint32_t baseInstance = 1000;
    } const cases[] = {
        {"B/IP", communicationBody("bac_ip"), Raised::Nothing, 1, 19200, "Meter"},
        {"Modbus TCP as TQR answers it", communicationBody("mb_tcp"), Raised::Nothing, 4, 19200, "Meter"},
        {"a name other than the six read ones", communicationBody("BAC_IP"), Raised::Nothing, 0, 19200, "Meter"},
        {"the baud rate of the bacnet object wins", communicationBody("bac_mstp", R"({"baudrate":76800})"),
         Raised::Nothing, 3, 76800, "Meter"},
        {"a baud rate that takes all 32 bits is kept whole",
         communicationBody("bac_mstp", R"({"baudrate":4294967295})"), Raised::Nothing, 3, 4294967295u, "Meter"},
        // Stored, it would go back to TQR as another number.
        {"a negative baud rate is passed over", communicationBody("bac_mstp", R"({"baudrate":-19200})"),
         Raised::Nothing, 3, 19200, "Meter", kTqrModbus, "critical baudrate in /config/communication out of range"},
        {"a baud rate past 32 bits is passed over", communicationBody("bac_mstp", R"({"baudrate":4294967296})"),
         Raised::Nothing, 3, 19200, "Meter", kTqrModbus, "critical baudrate in /config/communication out of range"},
        {"a base instance past 32 bits is passed over", communicationBody("bac_ip", R"({"baseInstance":-1})"),
         Raised::Nothing, 1, 19200, "Meter", kTqrModbus, "critical baseInstance in /config/communication out of range",
         77},
        // A device instance has 22 bits: cut, 5000000 would answer as 805696.
        {"a base instance past 22 bits is passed over, not cut",
         communicationBody("bac_ip", R"({"baseInstance":5000000})"), Raised::Nothing, 1, 19200, "Meter", kTqrModbus,
         "critical baseInstance in /config/communication out of range", 77},
        {"the instance that names no device is passed over",
         communicationBody("bac_ip", R"({"baseInstance":4194303})"), Raised::Nothing, 1, 19200, "Meter", kTqrModbus,
         "critical baseInstance in /config/communication out of range", 77},
        {"the last device instance is taken", communicationBody("bac_ip", R"({"baseInstance":4194302})"),
         Raised::Nothing, 1, 19200, "Meter", kTqrModbus, nullptr, 4194302},
        {"an empty base name is named after the instance", communicationBody("bac_ip", R"({"baseName":""})"),
         Raised::Nothing, 1, 19200, "Device 1000"},
        {"a bacnet member missing", communicationBody("bac_ip", "", "network"), Raised::OutOfRange, 0, 0, nullptr},
        {"the type missing", R"({"bacnet":{}})", Raised::OutOfRange, 0, 0, nullptr},
        {"not JSON", "communication", Raised::InvalidArgument, 0, 0, nullptr},
        {"a modbus member of every kind of JSON value is kept as it came",
         communicationBodyWithModbus(R"({"name":"Z\u00e9ro \"1\"/\u00e9","list":[1.5e3,-0,true,null,{},[]]})"),
         Raised::Nothing, 1, 19200, "Meter",
         R"({"name":"Z\u00e9ro \"1\"/\u00e9","list":[1.5e3,-0,true,null,{},[]]})"},
        // Not JSON as it stands: it would go back verbatim in the PUT.
        {"a modbus member with a word that is none", communicationBodyWithModbus(R"({"address":4x})"),
         Raised::Nothing, 1, 19200, "Meter", "", "critical modbus in /config/communication isn't valid JSON"},
        {"a modbus member without a colon", communicationBodyWithModbus(R"({"address" 4})"), Raised::Nothing, 1,
         19200, "Meter", "", "critical modbus in /config/communication isn't valid JSON"},
        {"a modbus member with numbers JSON has not", communicationBodyWithModbus(R"({"address":04,"port":0x5DE})"),
         Raised::Nothing, 1, 19200, "Meter", "", "critical modbus in /config/communication isn't valid JSON"},
        {"a modbus member with an escape JSON has not", communicationBodyWithModbus(R"({"parity":"\x45"})"),
         Raised::Nothing, 1, 19200, "Meter", "", "critical modbus in /config/communication isn't valid JSON"},
        {"a modbus member with a tab in a string", communicationBodyWithModbus("{\"parity\":\"E\tN\"}"),
         Raised::Nothing, 1, 19200, "Meter", "", "critical modbus in /config/communication isn't valid JSON"},
        {"a modbus member with a trailing comma", communicationBodyWithModbus(R"({"address":4,})"), Raised::Nothing,
         1, 19200, "Meter", "", "critical modbus in /config/communication isn't valid JSON"},
        {"a modbus member that is no object is passed over", communicationBodyWithModbus("[4]"), Raised::Nothing, 1,
         19200, "Meter", ""},
        // A name is stored, served and sent back as one and the same text.
        {"a base name with a byte that is not UTF-8", withBaseName("\"M\xF4ter\""), Raised::InvalidArgument, 0, 0,
         nullptr},
        {"a byte escape in the base name is its Latin-1 letter", withBaseName(R"("M\xF4ter")"), Raised::Nothing, 1,
         19200, "M\xC3\xB4ter"},
    };
    // A record that differs from every body in type, name, instance and network, so any partial
    // store before a refusal would show.
    for (const Case &c : cases) {
        CommunicationConfig before;
        before.type = 2;
        before.setBaseName("Earlier");
        before.setBaseInstance(77);
        before.setNetwork(5);
        // Assigned whole, so each case starts from the same record.
        communicationConfig = before;
        tqrResponseReceived[tqrFlagCommunication] = 0;
        Lines lines;
        // Only a missing member or text that is not JSON raises; out-of-range numbers and a bad
        // modbus member are logged and parsing goes on.
        EXPECT_EQ(nameOf(parse(tqrParseCommunication, c.body, lines)), nameOf(c.raised)) << c.name;
        // A refused body leaves all four markers, leaves the flag at 0 and logs exactly one line.
        if (c.baseName == nullptr) {
            EXPECT_EQ(communicationConfig.type, 2u) << c.name;
            EXPECT_EQ(communicationConfig.getBaseName(), "Earlier") << c.name;
            EXPECT_EQ(communicationConfig.getBaseInstance(), 77u) << c.name;
            EXPECT_EQ(communicationConfig.getNetwork(), 5u) << c.name;
            EXPECT_EQ(tqrResponseReceived[tqrFlagCommunication], 0) << c.name;
            EXPECT_EQ(lines.size(), 1u) << c.name;
            continue;
        }
        // No lines on a clean success; otherwise exactly the case's one line.
        EXPECT_EQ(lines, c.line != nullptr ? Lines{c.line} : Lines{}) << c.name;
        EXPECT_EQ(tqrResponseReceived[tqrFlagCommunication], 1) << c.name;
        const CommunicationConfig &got = communicationConfig;
        EXPECT_EQ(got.type, c.type) << c.name;
        EXPECT_EQ(got.getBaudRate(), c.baud) << c.name;
        EXPECT_EQ(got.getBaseName(), c.baseName) << c.name;
        // These members come unchanged from communicationBody in every successful case.
        EXPECT_EQ(got.getUdpPort(), 47809);
        EXPECT_EQ(got.getBaseInstance(), c.baseInstance) << c.name;
        // Only the low 16 bits of 70000 are kept: 70000 & 0xFFFF is 4464.
        EXPECT_EQ(got.getNetwork(), 70000 & 0xFFFF);
        EXPECT_EQ(got.getPhysicalNetwork(), 2);
        EXPECT_EQ(got.getBbmdAddress(), "192.0.2.1");
        EXPECT_EQ(got.getBbmdTtl(), 300);
        // 300 - 256 = 44.
        EXPECT_EQ(got.getMacAddress(), 44); // 300 in 8 bits
        EXPECT_EQ(got.getMaxMaster(), 127);
        EXPECT_EQ(got.getMaxInfoFrames(), 10);
        EXPECT_EQ(got.getBbmdIpv6Address(), "::1");
        EXPECT_EQ(got.getMulticastScope(), 3);
        EXPECT_EQ(got.getModbus().toCompactText(), c.modbus) << c.name;
        // What goes back to TQR is JSON whatever TQR sent: its own member,
        // or the defaults when it had none that could go back.
        const std::string put = tqrCommunicationBody(got);
        // The PUT body is built from the stored record and must be JSON in every case, including
        // those where TQR's modbus text was not.
        ASSERT_TRUE(nlohmann::json::accept(put)) << c.name << ": " << put;
        // Both sides are parsed and dumped again, so spelling differences such as 1.5e3 against
        // 1500.0 do not matter. When nothing was kept, the defaults address 1, port 502 and baud
        // rate 19200 go in their place.
        EXPECT_EQ(nlohmann::json::parse(put)["modbus"].dump(),
                  *c.modbus != '\0' ? nlohmann::json::parse(c.modbus).dump()
                                    : R"({"address":1,"baudrate":19200,"port":502})")
            << c.name;
        // The base name goes back as the same text it was stored as; for the Latin-1 escape that
        // is the UTF-8 "Môter".
        EXPECT_EQ(nlohmann::json::parse(put)["bacnet"]["baseName"], c.baseName) << c.name;
    }
    // The exact line for a missing bacnet member names the member and the path.
    Lines lines;
    parse(tqrParseCommunication, communicationBody("bac_ip", "", "maxMaster"), lines);
    EXPECT_EQ(lines, Lines{"critical maxMaster node not found in /config/communication"});
}

// ---- against TQR at 127.0.0.1:8160, in a network namespace of the test's own ----

class OwnTqr : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!tqr_testing::enterOwnNetworkNamespace(why)) {
            GTEST_SKIP() << "no network namespace of its own: " << why;
        }
        tqrGlobalInit();
        logSetLevel(6);
        runtimeUseRestarts(&restarts);
    }
    // A stop is the process's for good; a test's stop is not the next one's.
    void TearDown() override {
        // Detached first, because `restarts` is a member of this fixture and is destroyed with it.
        runtimeUseRestarts(nullptr);
        // Cleared so a stop requested by one test does not end the fetches of the next.
        shuttingDown = false;
    }
    std::atomic<bool> restartFlag{false};
    // The clock is the steady "now", so dueAt reflects only what the code under test requested.
    RestartRequests restarts{restartFlag, [] { return RestartRequests::Clock::now(); }};
    // Started on demand, so a fetch can first meet a port where nothing listens. The control
    // client talks to the same address, for the /_stub endpoints.
    void startTqr() {
        tqr::Options options;
        options.port = tqrPort;
        standIn.emplace(options);
        standIn->start();
        control.emplace("127.0.0.1", tqrPort);
    }
    // Sets one stubbed answer, a status or a body, for the path after "/_stub/". The ASSERTs end
    // only this helper, so callers go on after a failure.
    void stub(const std::string &what, const std::string &body) {
        auto res = control->Put(("/_stub/" + what).c_str(), body, "text/plain");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << what;
    }
    void clearStubs() { ASSERT_TRUE(control->Delete("/_stub/endpoints")); }
    nlohmann::json requests() {
        auto res = control->Get("/_stub/log");
        EXPECT_TRUE(res);
        return res ? nlohmann::json::parse(res->body)["requests"] : nlohmann::json::array();
    }
    // Both optional, so that neither the server nor the client exists until startTqr.
    std::optional<tqr::StandIn> standIn;
    std::optional<tqr_testing::HttpClient> control;
};

// Every kind of failure is asked again a second later; the wait is said
// once a spell however many tries it takes, its end once, and it asks for no
// restart (nothing has started yet). While it lasts the Device object's
// answers count as missing.
TEST_F(OwnTqr, TheCommunicationFetchAsksAgainAfterEveryKindOfFailure) {
    // Reset, so the values checked at the end can only come from this fetch.
    communicationConfig = CommunicationConfig();
    // What goes wrong at each attempt; the attempt after the last succeeds.
    const std::vector<std::function<void()>> failures = {
        [] {}, // nothing listens yet
        [&] { stub("status/api/v1/config/communication", "500"); },
        [&] { stub("status/api/v1/config/communication", "204"); },
        [&] { stub("body/api/v1/config/communication", "garbage"); },
        [&] { stub("body/api/v1/config/communication", R"({"baudrate":9600})"); },
        [&] { stub("status/api/v1/config/communication", "404"); },
    };
    // Traced run: attempt 1 fails because nothing listens. Pause n then sets up failures[n] for
    // attempt n+1, so attempts 2 to 6 meet 500, 204, garbage, an incomplete body and 404. At pause
    // 6 the stubs are cleared and nothing new is set, so attempt 7 succeeds after exactly 6
    // pauses.
    size_t pauses = 0;
    size_t pausesWhileMissing = 0;
    testing::internal::CaptureStdout();
    // The callable stands in for the one-second wait between attempts; returning true lets the
    // fetch try again.
    const int result = runtimeFetchCommunication([&] {
        ++pauses;
        // Counts the pauses during which the Device object's answers count as missing; every one
        // should.
        pausesWhileMissing += tqrDeviceAnswerMissing() ? 1 : 0;
        if (pauses == 1) {
            // TQR is started only at the first pause, which is why the first attempt found nothing
            // listening.
            startTqr();
        } else {
            clearStubs();
        }
        if (pauses < failures.size()) {
            failures[pauses]();
        }
        return true;
    });
    // Once the configuration has come, the answers no longer count as missing.
    EXPECT_FALSE(tqrDeviceAnswerMissing());
    // A second spell, of one failure, at a later start-up.
    stub("status/api/v1/config/communication", "500");
    // A 500 for the first attempt; the pause clears it, so the second attempt succeeds and the
    // fetch returns 1.
    EXPECT_EQ(runtimeFetchCommunication([&] {
                  clearStubs();
                  return true;
              }),
              1);
    // And one in time: nothing said.
    EXPECT_EQ(runtimeFetchCommunication([] { return false; }), 1);
    // Taken after all three fetches, so the counts below cover them all.
    const Lines lines = textsOf(testing::internal::GetCapturedStdout());
    EXPECT_EQ(result, 1);
    EXPECT_EQ(pauses, failures.size());
    EXPECT_EQ(pausesWhileMissing, failures.size());
    // Said once in each spell of failures, however many attempts the spell took: two spells, two
    // lines.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "emergency Retrying TQR connection in 1 second."), 2);
    // Also said only after a spell; the third fetch succeeded at once and logged neither line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "notice The communication configuration from TQR came."), 2);
    // Failures before anything has started request no restart at all.
    EXPECT_FALSE(restarts.dueAt().has_value());
    EXPECT_FALSE(restarts.take());
    EXPECT_EQ(tqrResponseReceived[tqrFlagCommunication], 1);
    EXPECT_EQ(communicationConfig.type, 1u);
    EXPECT_EQ(communicationConfig.getBaseInstance(), 1000u);
    EXPECT_EQ(communicationConfig.getBaseName(), "Meter");
}

TEST_F(OwnTqr, AStopEndsTheCommunicationFetch) {
    // Set as if left by an earlier start-up; the fetch must clear it, because this start-up has no
    // configuration of its own.
    tqrResponseReceived[tqrFlagCommunication] = 1; // from an earlier start-up
    int attempts = 0;
    testing::internal::CaptureStdout();
    // Nothing listens, the first attempt fails, and the pause returns false, so the fetch gives up
    // with 0 after one pause.
    EXPECT_EQ(runtimeFetchCommunication([&] {
                  ++attempts;
                  return false; // the pause ended by a stop
              }),
              0);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(tqrResponseReceived[tqrFlagCommunication], 0);
    // The real pause ends at once once a stop was requested, and no request is made.
    std::thread stopper([] { runtimeRequestStop(); });
    // Joined before the fetch, so the stop is already requested when the fetch begins.
    stopper.join();
    // Called without a pause callable, the real pause is used; a stop already requested ends it at
    // once.
    EXPECT_EQ(runtimeFetchCommunication(), 0);
    // The captured output is only ended, not checked.
    testing::internal::GetCapturedStdout();
}

TEST_F(OwnTqr, TheSiteNameBecomesTheBaseNameAndIsPutBackOnlyWhenThisStartUpHasTqrsSettings) {
    startTqr();
    // "defaults" has no powerFactorSign member, so every case logs the critical line for it.
    const std::string site = R"({"siteInfo":{"name":"%s","site":"S","addr1":"A1","addr2":"A2","loc1":"L1",
        "loc2":"L2","panel":"P","type":"T"},"defaults":{"backlight":100,"frequency":60,"demandWindow":15}})";
    // The name is put into the template as raw text.
    const auto body = [&](const std::string &name) {
        std::string b = site;
        b.replace(b.find("%s"), 2, name);
        return b;
    };
    // `received` sets the communication flag before the parse. `puts` is how many PUTs of
    // /config/communication the parse must send: none when the name is unchanged or when this
    // start-up has no configuration of its own, one otherwise.
    struct Case {
        const char *name;
        std::string body;
        bool received; // the communication configuration of this start-up
        const char *baseName;
        size_t puts;
    } const cases[] = {
        {"the same name", body("Meter"), true, "Meter", 0},
        {"another name", body("Plant 4"), true, "Plant 4", 1},
        {"an empty name", body(""), true, "No Panel Name", 1},
        {"another name without TQR's settings", body("Plant 5"), false, "Plant 5", 0},
    };
    // The same record for every case: name "Meter", instance 1000, type 1. The PUT must then carry
    // these same values.
    for (const Case &c : cases) {
        communicationConfig = CommunicationConfig();
        communicationConfig.setBaseName("Meter");
        communicationConfig.setBaseInstance(1000);
        communicationConfig.type = 1;
        tqrResponseReceived[tqrFlagCommunication] = c.received ? 1 : 0;
        // Cleared, so the flag the test checks can only come from this parse.
        tqrResponseReceived[tqrFlagInfo] = 0;
        ASSERT_TRUE(control->Delete("/_stub/log"));
        Lines lines;
        EXPECT_EQ(nameOf(parse(tqrParseInfo, c.body, lines)), nameOf(Raised::Nothing)) << c.name;
        // The info flag is set whether or not the name was sent.
        EXPECT_EQ(tqrResponseReceived[tqrFlagInfo], 1) << c.name;
        // An empty site name becomes "No Panel Name", both in siteInfo and as the base name.
        EXPECT_EQ(siteInfo.getName(), c.baseName) << c.name;
        EXPECT_EQ(communicationConfig.getBaseName(), c.baseName) << c.name;
        // addr1 and addr2 are joined with nothing between them, loc1 and loc2 with one space.
        EXPECT_EQ(siteInfo.getAddress(), "A1A2");
        EXPECT_EQ(siteInfo.getLocation(), "L1 L2");
        EXPECT_EQ(siteInfo.getPanel(), "P");
        EXPECT_EQ(siteInfo.getType(), "T");
        const nlohmann::json sent = requests();
        // ASSERT, so sent[0] is never read when the count is wrong.
        ASSERT_EQ(sent.size(), c.puts) << c.name << " " << sent.dump();
        if (c.puts == 1) {
            EXPECT_EQ(sent[0]["method"], "PUT");
            EXPECT_EQ(sent[0]["target"], "/api/v1/config/communication");
            // The logged body is a string, parsed again here.
            const auto put = nlohmann::json::parse(sent[0]["body"].get<std::string>());
            EXPECT_EQ(put["bacnet"]["baseName"], c.baseName);
            EXPECT_EQ(put["bacnet"]["baseInstance"], 1000);
            // Type 1 goes back to TQR as "bac_ip".
            EXPECT_EQ(put["type"], "bac_ip");
        }
        // The warning is logged exactly when the name could not be sent.
        EXPECT_EQ(contains(lines, "warning Site name not sent to TQR: its communication configuration did not arrive"),
                  !c.received)
            << c.name;
        // The defaults are logged, the missing one with its line.
        EXPECT_TRUE(contains(lines, "notice Backlight level is 100")) << c.name;
        EXPECT_TRUE(contains(lines, "critical powerFactorSign node not found in /config/info")) << c.name;
        EXPECT_TRUE(contains(lines, "notice Demand Window is 15")) << c.name;
    }

    // Texts missing: nothing of the site is stored.
    siteInfo.setName("kept");
    // With addr1 missing, neither the name nor the panel may change, although the name comes
    // before addr1 in the body.
    siteInfo.setPanel("kept");
    tqrResponseReceived[tqrFlagInfo] = 0;
    Lines lines;
    EXPECT_EQ(nameOf(parse(tqrParseInfo, R"({"siteInfo":{"name":"New","site":"S"}})", lines)),
              nameOf(Raised::OutOfRange));
    // The whole parse stops at the first missing member, so exactly one line is logged.
    EXPECT_EQ(lines, Lines{"critical addr1 node not found in /config/info"});
    EXPECT_EQ(siteInfo.getName(), "kept");
    EXPECT_EQ(siteInfo.getPanel(), "kept");
    // The info flag stays 0 on failure.
    EXPECT_EQ(tqrResponseReceived[tqrFlagInfo], 0);
}

} // namespace
