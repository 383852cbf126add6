// The device records the stack reads, the routing to the virtual devices,
// and the Device object's writes with what they push to TQR.
#include <gtest/gtest.h>
#include "http_client.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "bacnet/app_memory.h"
#include "bacnet/enums.h"
#include "bacnet/stack/apdu.h"
#include "bacnet/stack/app.h"
#include "device/application.h"
#include "device_fixture.h"
#include "irregulars.h"
#include "netns.h"
#include "runtime/tqr/transport.h"
#include "tqr/standin.h"

namespace {

using devtest::DeviceTest;
using devtest::LoadLayout;
using devtest::MeterLayout;

// Returns "(none)" for a null pointer so a failed expectation prints a marker instead of
// dereferencing it; otherwise it copies exactly length octets from chars(), so no terminating NUL
// is needed and embedded ones are kept.
std::string text(const CharString *s) {
    return s == nullptr ? "(none)" : std::string(s->chars(), s->length);
}

// Formats octets as two-digit upper-case hex separated by single spaces, e.g. {0xC0, 0x00} gives
// "C0 00"; n of 0 gives an empty string.
std::string octets(const uint8_t *p, size_t n) {
    std::string out;
    // Room for a leading space, two digits and the terminating NUL that snprintf writes.
    char two[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, i == 0 ? "%02X" : " %02X", p[i]);
        out += two;
    }
    return out;
}

// Fixture giving every test the same communication, static and site settings and a meter with two
// loads, instances 1001 and 1002, so record and routing expectations can be stated as fixed
// numbers.
class Records : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // Type 1 puts the configured network number on the B/IP side; RootRecordFields switches to
        // 3 to see it move to MS/TP.
        communicationConfig.type = 1;
        communicationConfig.setUdpPort(47809);
        communicationConfig.setPhysicalNetwork(7);
        communicationConfig.setBbmdAddress("192.0.2.1");
        communicationConfig.setBbmdTtl(600);
        communicationConfig.setMaxMaster(100);
        communicationConfig.setMacAddress(5);
        communicationConfig.setMaxInfoFrames(3);
        communicationConfig.setBaudRate(38400);
        staticConfig.setModel("M-48");
        staticConfig.setVersion("2.1.0");
        staticConfig.setSerial("SN42");
        siteInfo.setLoc1("Floor 2");
        siteInfo.setLoc2("Room 12");
        siteInfo.setPanel("P4");
        siteInfo.setType("Sub");
        MeterLayout layout;
        // Load instances 1001 "Pump House" and 1002 "Chiller" are the virtual devices the routing
        // and record tests expect by name and number.
        layout.loads = {LoadLayout{1, 1001, "Pump House", 0, {}}, LoadLayout{2, 1002, "Chiller", 1, {}}};
        layout.inputs = {devtest::InputLayout{0, 0}};
        devtest::buildSets(layout);
    }
};

// Checks that one fill of the root record carries both the stack's fixed limits and the values set
// in SetUp, then that the communication type alone changes the APDU size and which network number
// is set.
TEST_F(Records, RootRecordFields) {
    DeviceRecord r{};
    appFillDeviceRecord(&r);
    EXPECT_EQ(r.instance, 1000u);
    EXPECT_EQ(r.maxApdu, 1476u);
    EXPECT_EQ(r.apduTimeoutMs, 10000u);
    EXPECT_EQ(r.apduSegmentTimeoutMs, 30000u);
    EXPECT_EQ(r.maxSegmentsAccepted, 1u);
    EXPECT_EQ(r.apduRetries, 3);
    EXPECT_EQ(r.segmentationSupported, 1);
    EXPECT_EQ(r.proposedWindowSize, 1);
    // The revision counts the process's changes, earlier tests' too.
    EXPECT_EQ(r.databaseRevision, appDatabaseRevision());
    EXPECT_EQ(r.vendorId, 64999);
    // The supported-types bitmap is compared as raw octets so any added or dropped object type
    // shows up.
    EXPECT_EQ(octets(r.objectTypesSupported, 7), "80 81 10 80 00 02 00");
    EXPECT_EQ(text(r.objectName), "Meter");
    EXPECT_EQ(text(r.vendorName), "Krevo Systems, Inc.");
    EXPECT_EQ(text(r.modelName), "M-48");
    EXPECT_EQ(text(r.firmwareRevision), "2.1.0");
    EXPECT_EQ(text(r.applicationSoftwareVersion), "01.14.05");
    // The location joins loc1 and loc2 with one space; the description comes from the panel.
    EXPECT_EQ(text(r.location), "Floor 2 Room 12");
    EXPECT_EQ(text(r.description), "P4");
    EXPECT_EQ(r.profileName, nullptr);
    EXPECT_EQ(r.bipNetwork, 7);
    EXPECT_EQ(r.mstpNetwork, 0);
    EXPECT_EQ(r.udpPort, 47809);
    // The four octets of the dotted BBMD address set in SetUp, in network order.
    EXPECT_EQ(octets(r.bbmdAddress, 4), "C0 00 02 01");
    EXPECT_EQ(r.bbmdTtl, 600);
    // The TTY is not set by the fixture, so this is the record's default; the baud rate is given
    // as text.
    EXPECT_STREQ(r.mstpTty, "/dev/ttyO4");
    EXPECT_STREQ(r.mstpBaud, "38400");
    EXPECT_EQ(r.tolerance, 0);
    EXPECT_EQ(r.maxMaster, 100);
    EXPECT_EQ(r.mstpMac, 5);
    EXPECT_EQ(r.maxInfoFrames, 3);

    // Refilling the same record after switching the type: the APDU size drops to 480 and the
    // network number moves from the B/IP field to the MS/TP field.
    communicationConfig.type = 3;
    appFillDeviceRecord(&r);
    EXPECT_EQ(r.maxApdu, 480u);
    EXPECT_EQ(r.bipNetwork, 0);
    EXPECT_EQ(r.mstpNetwork, 7);
}

// A load's record keeps the root's vendor and model but has the load's own instance, name and
// supported-types bitmap; any instance that is not a load falls back to the root record.
TEST_F(Records, VirtualRecordReplacesInstanceNameAndTypes) {
    DeviceRecord r{};
    appFillVirtualDeviceRecord(1002, &r);
    EXPECT_EQ(r.instance, 1002u);
    EXPECT_EQ(text(r.objectName), "Chiller");
    EXPECT_EQ(octets(r.objectTypesSupported, 7), "84 81 00 00 00 02 00");
    EXPECT_EQ(r.vendorId, 64999);
    EXPECT_EQ(text(r.modelName), "M-48");
    // The root's own instance, -1 and an instance no load has: the root record.
    for (int32_t device : {-1, 1000, 4242}) {
        appFillVirtualDeviceRecord(device, &r);
        EXPECT_EQ(r.instance, 1000u) << device;
        EXPECT_EQ(text(r.objectName), "Meter") << device;
        EXPECT_EQ(octets(r.objectTypesSupported, 7), "80 81 10 80 00 02 00") << device;
    }
}

// The stack keeps the root record; a load's fill must not rename the root.
TEST_F(Records, AVirtualFillLeavesTheRootRecordsName) {
    DeviceRecord root{};
    appFillDeviceRecord(&root);
    DeviceRecord load{};
    appFillVirtualDeviceRecord(1001, &load);
    EXPECT_EQ(text(root.objectName), "Meter");
    EXPECT_EQ(text(load.objectName), "Pump House");
}

// The cut keeps at most 256 octets and never splits a UTF-8 character, so the two-octet one
// crossing the limit is dropped whole, leaving 255 octets, while the 300-octet panel is cut to
// exactly 256.
TEST_F(Records, LongTextsAreCutAtACharacterBoundary) {
    // 255 ASCII octets and a two-octet character across the 256th octet.
    std::string name(255, 'a');
    name += "\xC3\xBC";
    name += "tail";
    communicationConfig.setBaseName(name);
    siteInfo.setPanel(std::string(300, 'p'));
    DeviceRecord r{};
    appFillDeviceRecord(&r);
    EXPECT_EQ(text(r.objectName), std::string(255, 'a'));
    EXPECT_EQ(text(r.description), std::string(256, 'p'));
    // An embedded NUL ends the text: "ab\0cd" keeps only "ab".
    EXPECT_EQ(appCutText(std::string("ab\0cd", 5)), "ab");
    // With 4 octets the second three-octet character would be incomplete, so it is dropped whole
    // and only the first is kept.
    EXPECT_EQ(appCutText("\xE2\x82\xAC\xE2\x82\xAC", 4), "\xE2\x82\xAC");
}

// An empty, unparsable or trailing-garbage address must leave all four BBMD octets zero rather
// than a partial parse.
TEST_F(Records, AnEmptyOrBadBbmdAddressIsNoBbmd) {
    for (const char *bad : {"", "not an address", "255.255.255.255x"}) {
        communicationConfig.setBbmdAddress(bad);
        DeviceRecord r{};
        appFillDeviceRecord(&r);
        EXPECT_EQ(octets(r.bbmdAddress, 4), "00 00 00 00") << bad;
    }
}

// Serial number is answered by the application's read; model-name, read the same way, is an
// unknown property there.
TEST_F(Records, SerialNumberIsAnsweredByTheApplication) {
    PropertyValue v{};
    uint32_t cursor = 0;
    // -1 addresses the root device, as in the write tests where 1001 addresses a load.
    ASSERT_EQ(appReadProperty(-1, objectIdMake(8, 1000), kPropSerialNumber, kNoArrayIndex, &v, &cursor), 0u);
    EXPECT_EQ(v.datatype, kDtCharString);
    // The value is owned by the caller, who must release the block with appFree.
    EXPECT_EQ(v.ownsValue, 1);
    EXPECT_EQ(text(static_cast<CharString *>(v.value.block)), "SN42");
    appFree(v.value.block);
    EXPECT_EQ(appReadProperty(-1, objectIdMake(8, 1000), kPropModelName, kNoArrayIndex, &v, &cursor),
              kErrUnknownProperty);
}

// Routing maps a network, a MAC and an optionally known instance to a load's instance, or -1, and
// walks the loads in instance order.
TEST_F(Records, Routing) {
    MeterLayout more;
    more.loads = {LoadLayout{5, 1005, "Five", 0, {}}};
    // Adds load 1005 beside the fixture's 1001 and 1002; 1001 is still found afterwards.
    devtest::buildSets(more);
    // A load's MAC is six octets ending in its instance in big-endian order: 0x03E9 is 1001 and
    // 0x1092 is 4242.
    const uint8_t mac1001[6] = {0, 0, 0, 0, 0x03, 0xE9};
    const uint8_t mac4242[6] = {0, 0, 0, 0, 0x10, 0x92};
    const uint8_t mac3[3] = {0, 0x03, 0xE9};
    struct Case {
        const char *what;
        uint16_t network;
        uint8_t macLength;
        const uint8_t *mac;
        int32_t known;
        int32_t expected;
    };
    // Network 100 is the virtual network. A known instance other than -1 decides alone: 1005 is
    // found with no network or MAC, and 4242 gives -1 even beside 1001's MAC. The unassigned
    // 0x3FFFFF also gives -1 despite a valid MAC. Only a six-octet MAC is decoded.
    const Case cases[] = {
        {"6-octet MAC of a load", 100, 6, mac1001, -1, 1001},
        {"6-octet MAC of no load", 100, 6, mac4242, -1, -1},
        {"empty MAC: the lowest load", 100, 0, nullptr, -1, 1001},
        {"another network", 101, 6, mac1001, -1, -1},
        {"3-octet MAC", 100, 3, mac3, -1, -1},
        {"7-octet MAC", 100, 7, mac1001, -1, -1},
        {"no instance assigned", 100, 6, mac1001, 0x3FFFFF, -1},
        {"known load", 0, 0, nullptr, 1005, 1005},
        {"known instance of no load", 100, 6, mac1001, 4242, -1},
    };
    for (const Case &c : cases) {
        int32_t known = c.known;
        EXPECT_EQ(vdevLookup(c.network, c.macLength, c.mac, &known), c.expected) << c.what;
        // The known instance is passed by pointer, yet lookup must leave it unchanged.
        EXPECT_EQ(known, c.known) << c.what << ": the instance is an input only";
    }
    EXPECT_EQ(vdevGetNetwork(), 100);
    // The root's own instance is not a virtual device.
    EXPECT_EQ(vdevFind(1000), -1);
    EXPECT_EQ(vdevFind(1001), 1001);
    EXPECT_EQ(vdevFind(4242), -1);
    uint16_t network = 9;
    uint8_t length = 9;
    uint8_t mac[8];
    // Filling with 0xAA shows that all eight octets are written, the two past the six-octet MAC as
    // zeros.
    std::memset(mac, 0xAA, sizeof mac);
    vdevGetAddress(1001, &network, &length, mac);
    EXPECT_EQ(network, 100);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(octets(mac, 8), "00 00 00 00 03 E9 00 00");
    // For an instance of no load, network and length come back zero.
    vdevGetAddress(4242, &network, &length, mac);
    EXPECT_EQ(network, 0);
    EXPECT_EQ(length, 0);
    // vdevNext walks loads upward: -1 starts the walk, the last load gives -1, and an absent
    // instance gives the next higher load.
    EXPECT_EQ(vdevNext(-1), 1001);
    EXPECT_EQ(vdevNext(1002), 1005);
    EXPECT_EQ(vdevNext(1005), -1);
    EXPECT_EQ(vdevNext(1003), 1005) << "an instance of no load: the next higher one";
    // With the sets emptied no load is served, so both the walk and an empty-MAC lookup give -1.
    devtest::clearSets();
    EXPECT_EQ(vdevNext(-1), -1);
    int32_t none = -1;
    EXPECT_EQ(vdevLookup(100, 0, nullptr, &none), -1);
}

// A load's device is reached only once its objects hold its values: before,
// its measured objects would read 0. Not reached, it is still the meter's.
TEST_F(Records, ALoadDeviceIsServedOnlyOnceItHoldsItsValues) {
    // The sixth layout field marks whether a load starts with its values held; only 1002 does, so
    // at first it is the only load served.
    devtest::clearSets();
    MeterLayout layout;
    layout.loads = {LoadLayout{1, 1001, "One", 0, {}, false}, LoadLayout{2, 1002, "Two", 0, {}, true},
                    LoadLayout{3, 1003, "Three", 0, {}, false}};
    devtest::buildSets(layout);
    const uint8_t mac1001[6] = {0, 0, 0, 0, 0x03, 0xE9};
    // lowest is what the empty-MAC lookup and the start of the walk should give; afterTwo is the
    // load after 1002; 1001 counts as served exactly when it is the lowest.
    const auto check = [&](const char *when, int32_t lowest, int32_t afterTwo) {
        SCOPED_TRACE(when);
        const bool held = lowest == 1001;
        int32_t none = -1;
        EXPECT_EQ(vdevLookup(100, 0, nullptr, &none), lowest) << "empty MAC: the lowest served";
        EXPECT_EQ(vdevLookup(100, 6, mac1001, &none), held ? 1001 : -1);
        int32_t known = 1001;
        EXPECT_EQ(vdevLookup(0, 0, nullptr, &known), held ? 1001 : -1);
        EXPECT_EQ(vdevFind(1001), held ? 1001 : -1);
        uint16_t network = 9;
        uint8_t length = 9;
        uint8_t mac[8] = {};
        vdevGetAddress(1001, &network, &length, mac);
        EXPECT_EQ(network, held ? 100 : 0);
        EXPECT_EQ(length, held ? 6 : 0);
        EXPECT_EQ(vdevNext(-1), lowest);
        EXPECT_EQ(vdevNext(1002), afterTwo);
        // A load not yet served is never gone; it is still the meter's.
        EXPECT_FALSE(vdevGone(1001));
        EXPECT_FALSE(vdevGone(1003));
    };
    // 1002 alone is served: it is lowest and nothing follows it. After 1001's values come it
    // becomes lowest, and after 1003's the walk continues past 1002 to 1003.
    check("loads 1001 and 1003 without values", 1002, -1);
    appFindLoad(1001)->setValuesHeld();
    check("load 1001's values came", 1001, -1);
    appFindLoad(1003)->setValuesHeld();
    check("load 1003's values came", 1001, 1003);
}

// A load device is gone only when a mapping came without it: a start
// without a mapping serves no load yet knows none gone, and a load the
// mapping switched off is still the meter's.
TEST_F(Records, ALoadDeviceIsGoneOnlyWhenAMappingCameWithoutIt) {
    // Gone depends on whether a mapping arrived: 1004 is neither a load nor in the mapping list,
    // so it is gone only once a mapping has come.
    MeterLayout more;
    more.loads = {LoadLayout{5, 1005, "Five", 0, {}}};
    devtest::buildSets(more);
    // The mapping lists 1001, 1003 and 1005; the cases set only whether it arrived.
    mappedLoads.instances = {1001, 1003, 1005};
    const struct {
        bool arrived;
        int32_t device;
        bool gone;
        const char *what;
    } cases[] = {
        {true, 1001, false, "served"},
        {true, 1003, false, "switched off in the mapping"},
        {true, 1004, true, "not in the mapping"},
        {false, 1004, false, "no mapping came"},
        {false, 1001, false, "no mapping came, served"},
    };
    for (const auto &c : cases) {
        mappedLoads.arrived = c.arrived;
        EXPECT_EQ(vdevGone(c.device), c.gone) << c.what;
    }
    // Clearing the sets also forgets the mapping, so nothing counts as gone.
    devtest::clearSets();
    EXPECT_FALSE(vdevGone(1004)) << "the sets emptied: no mapping known";
}

// ---- Device object writes, pushed to TQR on its own address ----

// A FIFO, a device, a link or a directory at the revision file's name
// neither holds the settling of the revision nor leads its write elsewhere:
// the revision stays, the file is made again as a regular one (another's
// tree moved aside whole), and the thing is said once however often the
// revision is settled.
TEST_F(Records, TheRevisionFileIsMadeAgainWhateverHoldsItsName) {
    // Both directories must exist before settling so the revision file can be written at all.
    std::filesystem::create_directories(root.host("/config/talvik"));
    std::filesystem::create_directories(root.host("/data"));
    // The first settle fixes the revision number and the file's contents that every case must find
    // again.
    appSettleDatabaseRevision();
    const uint32_t revision = appDatabaseRevision();
    const std::string kept = root.get(appDatabaseRevisionFile);
    const std::string file = root.host(appDatabaseRevisionFile);
    const std::string beside = root.host("/data/else");
    std::vector<meter::testing::Irregular> things = meter::testing::irregulars();
    things.push_back(meter::testing::anothersTree());  // moved aside whole
    for (const meter::testing::Irregular &c : things) {
        if (c.type == 0) {
            continue;
        }
        SCOPED_TRACE(c.what);
        // Each case starts with nothing at the file's name and nothing beside it, so no case sees
        // another's leftovers.
        std::filesystem::remove(file);
        std::filesystem::remove_all(beside);
        // A case whose irregular thing cannot be made is skipped.
        if (!c.make(file, beside)) {
            continue;
        }
        // What lies beside the file is read now so a write through a link into it can be detected.
        const std::string before = meter::testing::slurp(beside);
        // The log is cleared and the revision settled three times so the count below shows the
        // thing is reported once, not on every settle.
        meter::host::log_clear();
        for (int k = 0; k < 3; ++k) {
            appSettleDatabaseRevision();
            EXPECT_EQ(appDatabaseRevision(), revision);
        }
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
        EXPECT_EQ(root.get(appDatabaseRevisionFile), kept);
        EXPECT_EQ(meter::testing::slurp(beside), before) << "nothing written through a link";
        EXPECT_EQ(meter::testing::saidNotRegular(meter::host::log_lines(), appDatabaseRevisionFile), 1u);
        // The tree case is recognised by its make function; another's tree must survive whole
        // under the ".moved.0" name.
        if (c.make == meter::testing::anothersTree().make) {
            EXPECT_TRUE(meter::testing::treeKept(file + ".moved.0"));
        }
    }
}

class DeviceWrites : public Records {
  protected:
    void SetUp() override {
        std::string why;
        if (!tqr_testing::enterOwnNetworkNamespace(why)) {
            GTEST_SKIP() << "no network namespace of its own: " << why;
        }
        Records::SetUp();
        tqrGlobalInit();
        tqr::Options options;
        options.port = 8160;
        standIn = std::make_unique<tqr::StandIn>(options);
        standIn->start();
        control = std::make_unique<tqr_testing::HttpClient>("127.0.0.1", 8160);
        control->Delete("/_stub/log");
    }
    void TearDown() override {
        standIn.reset();
        Records::TearDown();
    }
    // The (target, body) of every request TQR got since the last call.
    std::vector<std::pair<std::string, nlohmann::json>> pushed() {
        std::vector<std::pair<std::string, nlohmann::json>> out;
        auto res = control->Get("/_stub/log");
        EXPECT_TRUE(res);
        if (res) {
            const nlohmann::json log = nlohmann::json::parse(res->body);
            for (const auto &r : log["requests"]) {
                out.emplace_back(r["target"].get<std::string>(),
                                 nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false));
            }
        }
        // Clearing after each read makes every call return only the requests since the previous
        // one.
        control->Delete("/_stub/log");
        return out;
    }

    std::unique_ptr<tqr::StandIn> standIn;
    std::unique_ptr<tqr_testing::HttpClient> control;
};

PropertyValue unsignedValue(uint32_t u) {
    PropertyValue v{};
    v.datatype = kDtUnsigned;
    v.value.u = u;
    return v;
}

// Builds a character-string value whose block points into this object's own store, so the value is
// usable only while this NameValue lives.
struct NameValue {
    CharStringStore<128> store;
    PropertyValue value{};
    NameValue(const std::string &text, uint8_t charSet = 0) {
        // The length comes from the text, not from a terminating NUL, so the store holds no NUL.
        store.str.length = static_cast<uint32_t>(text.size());
        store.str.charSet = charSet;
        std::memcpy(store.room, text.data(), text.size());
        value.datatype = kDtCharString;
        value.value.block = &store.str;
    }
};

TEST_F(DeviceWrites, AnswersAndWhatReachesTqr) {
    const uint32_t revision = appDatabaseRevision();
    PropertyValue objectId{};
    objectId.datatype = kDtObjectId;
    struct Case {
        const char *what;
        uint32_t property;
        PropertyValue value;
        uint32_t expected;
        std::vector<std::string> targets;  // what TQR got, in order
    };
    const std::vector<std::string> communication = {"/api/v1/config/communication"};
    const std::vector<std::string> both = {"/api/v1/config/communication", "/api/v1/config/info"};
    NameValue name80(std::string(80, 'n'));
    NameValue name81(std::string(81, 'n'));
    // Built from a C string, "\0abc" stops at the NUL and gives an empty name of length 0.
    NameValue emptyName("\0abc");
    NameValue wideName("Name", 4);
    NameValue latin1Name("Salle \xF4");
    NameValue cutName("Z\xC3");
    NameValue overlongName("\xC0\xAF");
    NameValue surrogateName("\xED\xA0\x80");
    PropertyValue instance5 = objectId;
    instance5.value.u = objectIdMake(0, 5);
    PropertyValue unassigned = objectId;
    unassigned.value.u = objectIdMake(8, 0x3FFFFF);
    PropertyValue loadsInstance = objectId;
    loadsInstance.value.u = objectIdMake(8, 1001);
    PropertyValue real{};
    real.datatype = kDtReal;
    // Max-master must lie between the MAC, 5, and 127. Max-info-frames goes up to 100. An object
    // name may hold 1 to 80 octets of valid UTF-8 in character set 0. The identifier must be a
    // Device instance that is neither unassigned nor a load's. Location cannot be written.
    const Case cases[] = {
        {"max-master 127 with MAC 5", kPropMaxMaster, unsignedValue(127), 0, communication},
        {"max-master 128", kPropMaxMaster, unsignedValue(128), kErrorValueOutOfRange, {}},
        {"max-master below the MAC", kPropMaxMaster, unsignedValue(4), kErrorValueOutOfRange, {}},
        {"max-master as a real", kPropMaxMaster, real, kErrorInvalidDataType, {}},
        {"max-info-frames 100", kPropMaxInfoFrames, unsignedValue(100), 0, communication},
        {"max-info-frames 101", kPropMaxInfoFrames, unsignedValue(101), kErrorValueOutOfRange, {}},
        {"max-info-frames as a real", kPropMaxInfoFrames, real, kErrorInvalidDataType, {}},
        {"object-name of 80", kPropObjectName, name80.value, 0, both},
        {"object-name of 81", kPropObjectName, name81.value, kErrorValueOutOfRange, {}},
        {"empty object-name", kPropObjectName, emptyName.value, kErrorValueOutOfRange, {}},
        {"object-name in UCS-2", kPropObjectName, wideName.value, kErrorValueOutOfRange, {}},
        {"object-name with a Latin-1 byte", kPropObjectName, latin1Name.value, kErrorValueOutOfRange, {}},
        {"object-name ending inside a character", kPropObjectName, cutName.value, kErrorValueOutOfRange, {}},
        {"object-name with an overlong form", kPropObjectName, overlongName.value, kErrorValueOutOfRange, {}},
        {"object-name with a surrogate", kPropObjectName, surrogateName.value, kErrorValueOutOfRange, {}},
        {"object-name as unsigned", kPropObjectName, unsignedValue(1), kErrorInvalidDataType, {}},
        {"object-identifier unassigned", kPropObjectIdentifier, unassigned, kErrorValueOutOfRange, {}},
        {"object-identifier of a load", kPropObjectIdentifier, loadsInstance, kErrorValueOutOfRange, {}},
        {"object-identifier as unsigned", kPropObjectIdentifier, unsignedValue(5), kErrorInvalidDataType, {}},
        {"object-identifier (analog-input, 5)", kPropObjectIdentifier, instance5, 0, communication},
        {"location", kPropLocation, name80.value, kErrWriteAccessDenied, {}},
    };
    for (const Case &c : cases) {
        PropertyValue v = c.value;
        // The identifier is rebuilt from the current base instance because the successful
        // identifier case moves the device to 5 and the location case must address it there.
        const uint32_t id = objectIdMake(8, communicationConfig.getBaseInstance());
        EXPECT_EQ(appWriteProperty(-1, id, c.property, kNoArrayIndex, &v), c.expected) << c.what;
        std::vector<std::string> targets;
        // Only the targets are compared; a failed write must push nothing, and a name write pushes
        // communication then info.
        for (const auto &[target, body] : pushed()) {
            targets.push_back(target);
        }
        EXPECT_EQ(targets, c.targets) << c.what;
    }
    // The failing cases left the values from the last accepted writes in place.
    EXPECT_EQ(communicationConfig.getMaxMaster(), 127);
    EXPECT_EQ(communicationConfig.getMaxInfoFrames(), 100);
    EXPECT_EQ(communicationConfig.getBaseName(), std::string(80, 'n'));
    EXPECT_EQ(siteInfo.getName(), std::string(80, 'n'));
    EXPECT_EQ(communicationConfig.getBaseInstance(), 5u);
    // The name and the identifier changed the database; the rest did not.
    EXPECT_EQ(appDatabaseRevision(), revision + 2);
    DeviceRecord r{};
    appFillDeviceRecord(&r);
    // The revision a fill reports is the one the writes raised, not a fresh count.
    EXPECT_EQ(r.databaseRevision, revision + 2) << "kept across fills";
    EXPECT_EQ(r.instance, 5u);
}

// A name write sends two bodies in order: the communication one carrying it as bacnet.baseName and
// the info one as siteinfo.name.
TEST_F(DeviceWrites, BodiesCarryTheNewValues) {
    NameValue name("Main Meter");
    PropertyValue v = name.value;
    ASSERT_EQ(appWriteProperty(-1, objectIdMake(8, 1000), kPropObjectName, kNoArrayIndex, &v), 0u);
    auto got = pushed();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second["bacnet"]["baseName"], "Main Meter") << got[0].second.dump();
    EXPECT_EQ(got[1].second["siteinfo"]["name"], "Main Meter") << got[1].second.dump();
}

// Multi-octet UTF-8 characters of two, three and four octets must pass the name checks and reach
// both bodies octet for octet.
TEST_F(DeviceWrites, AUtf8NameReachesTqrUnchanged) {
    const std::string text = "Z\xC3\xA4hler \xE2\x82\xAC \xF0\x9F\x94\x8C";
    NameValue name(text);
    PropertyValue v = name.value;
    ASSERT_EQ(appWriteProperty(-1, objectIdMake(8, 1000), kPropObjectName, kNoArrayIndex, &v), 0u);
    auto got = pushed();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second["bacnet"]["baseName"], text) << got[0].second.dump();
    EXPECT_EQ(got[1].second["siteinfo"]["name"], text) << got[1].second.dump();
}

// A new instance is written to every object in the device object map, and only the new number is
// the root device afterwards.
TEST_F(DeviceWrites, ANewInstanceReachesTheRootObjects) {
    PropertyValue v{};
    v.datatype = kDtObjectId;
    v.value.u = objectIdMake(8, 77);
    ASSERT_EQ(appWriteProperty(-1, objectIdMake(8, 1000), kPropObjectIdentifier, kNoArrayIndex, &v), 0u);
    for (const auto &[id, object] : deviceObjectMap) {
        EXPECT_EQ(object->getDeviceInstance(), 77u) << object->getObjectName();
    }
    EXPECT_TRUE(appIsRootDevice(77));
    EXPECT_FALSE(appIsRootDevice(1000));
}

// Writes addressed to a load's device are refused before anything reaches TQR.
TEST_F(DeviceWrites, AVirtualDeviceObjectIsReadOnly) {
    PropertyValue v = unsignedValue(10);
    EXPECT_EQ(appWriteProperty(1001, objectIdMake(8, 1001), kPropMaxInfoFrames, kNoArrayIndex, &v),
              kErrWriteAccessDenied);
    EXPECT_TRUE(pushed().empty());
}

TEST_F(DeviceWrites, AFailedPushStillAnswersAndLogs) {
    standIn.reset();
    testing::internal::CaptureStdout();
    PropertyValue v = unsignedValue(50);
    EXPECT_EQ(appWriteProperty(-1, objectIdMake(8, 1000), kPropMaxInfoFrames, kNoArrayIndex, &v), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("critical Communication configuration not stored by TQR"), std::string::npos) << out;
    EXPECT_EQ(communicationConfig.getMaxInfoFrames(), 50);
}

}  // namespace
