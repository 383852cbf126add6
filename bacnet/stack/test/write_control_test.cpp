// WriteProperty, WritePropertyMultiple, DeviceCommunicationControl and
// ReinitializeDevice.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "bacnet/stack/apdu.h"
#include "bacnet/stack/device_control.h"
#include "bacnet/stack/stack.h"
#include "test_util.h"

using harness::Bytes;
using namespace tu;

namespace {

Bytes realValue(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return Bytes{0x44, static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                 static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
}

Bytes wp(uint8_t invokeId, const Bytes &body) {
    return local(cat(Bytes{0x00, 0x05, invokeId, kSvcWriteProperty}, body));
}

Bytes wpm(uint8_t invokeId, const Bytes &body) {
    return local(cat(Bytes{0x00, 0x05, invokeId, kSvcWritePropertyMultiple}, body));
}

// One property value of a WriteProperty request (object, property, value).
Bytes wpBody(uint32_t objectId, uint32_t property, const Bytes &value) {
    return cat(cat(cat(ctxObjectId(0, objectId), ctxUnsigned(1, property)), Bytes{0x3E}), cat(value, Bytes{0x3F}));
}

// One WriteAccessSpecification with one property.
Bytes wpmSpec(uint32_t objectId, uint32_t property, const Bytes &value) {
    return cat(cat(ctxObjectId(0, objectId), Bytes{0x1E}),
               cat(cat(ctxUnsigned(0, property), Bytes{0x2E}), cat(value, Bytes{0x2F, 0x1F})));
}

// A cov-increment write of the object with `index` between the property and
// the value.
Bytes withIndex(uint32_t objectId, const Bytes &index) {
    return cat(cat(cat(ctxObjectId(0, objectId), ctxUnsigned(1, kPropCovIncrement)), index),
               cat(Bytes{0x3E}, cat(realValue(1), Bytes{0x3F})));
}

TEST(WriteProperty, AnswersAndPriority) {
    harness::Stack stack;
    const Bytes covIncrement = wpBody(analogInput(2), kPropCovIncrement, realValue(1.0f));
    struct Case {
        const char *name;
        Bytes request;
        std::string reply;
    };
    const Case cases[] = {
        {"written", wp(1, covIncrement), "20 01 0F"},
        {"with priority", wp(2, cat(covIncrement, ctxUnsigned(4, 8))), "20 02 0F"},
        {"no value", wp(3, cat(ctxObjectId(0, analogInput(2)), ctxUnsigned(1, kPropCovIncrement))), "60 03 04"},
        {"closing tag missing", wp(4, Bytes(covIncrement.begin(), covIncrement.end() - 1)), "60 04 04"},
        {"application tag as object", wp(5, cat(Bytes{0xC4, 0, 0, 0, 1}, ctxUnsigned(1, 85))), "60 05 04"},
        {"opening tag as property", wp(6, cat(ctxObjectId(0, analogInput(2)), Bytes{0x1E, 0x1F})), "60 06 04"},
        {"read-only", wp(7, wpBody(analogInput(2), kPropUnits, Bytes{0x91, 0x30})), "50 07 0F 91 02 91 28"},
        {"unknown object", wp(8, wpBody(objectIdMake(kObjBinaryValue, 1), 85, Bytes{0x91, 1})),
         "50 08 0F 91 01 91 1F"},
        {"index on a non-array", wp(9, cat(cat(cat(ctxObjectId(0, analogInput(2)), ctxUnsigned(1, kPropCovIncrement)),
                                               ctxUnsigned(2, 1)), cat(Bytes{0x3E}, cat(realValue(1), Bytes{0x3F})))),
         "50 09 0F 91 02 91 32"},
        {"wrong datatype", wp(10, wpBody(analogInput(2), kPropCovIncrement, Bytes{0x21, 0x05})),
         "50 0A 0F 91 02 91 09"},
        {"index as an application unsigned", wp(12, withIndex(analogInput(2), Bytes{0x21, 0x01})), "60 0C 04"},
        {"empty index", wp(13, withIndex(analogInput(2), Bytes{0x28})), "60 0D 04"},
        // The object is checked before the index is read.
        {"empty index of an unknown object", wp(14, withIndex(objectIdMake(kObjBinaryValue, 1), Bytes{0x28})),
         "50 0E 0F 91 01 91 1F"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(stack, c.request), c.reply);
    }
    EXPECT_EQ(testapp::lastWrite().priority, 8);
    answer(stack, wp(11, covIncrement));
    EXPECT_EQ(testapp::lastWrite().priority, 0);
}

TEST(WritePropertyMultiple, FirstFailureIsReportedAndEarlierWritesStay) {
    harness::Stack stack;
    uint64_t before = testapp::lastWrite().count;
    Bytes request = cat(wpmSpec(analogInput(1), kPropCovIncrement, realValue(2.0f)),
                        wpmSpec(analogInput(3), kPropUnits, Bytes{0x91, 0x30}));
    EXPECT_EQ(answer(stack, wpm(1, request)), "50 01 10 0E 91 02 91 28 0F 1E 0C 00 00 00 03 19 75 1F");
    EXPECT_EQ(testapp::lastWrite().count, before + 1);
    EXPECT_EQ(testapp::lastWrite().objectId, analogInput(1));
    EXPECT_EQ(answer(stack, wpm(2, wpmSpec(analogInput(1), kPropCovIncrement, realValue(2.0f)))), "20 02 10");
}

TEST(WritePropertyMultiple, WithoutAnyWriteAccessSpecificationIsAcknowledged) {
    harness::Stack stack;
    uint64_t before = testapp::lastWrite().count;
    EXPECT_EQ(answer(stack, wpm(2, Bytes{})), "20 02 10");
    EXPECT_EQ(testapp::lastWrite().count, before);
}

TEST(WritePropertyMultiple, MalformedBeforeAndAfterAWrite) {
    harness::Stack stack;
    Bytes good = wpmSpec(analogInput(1), kPropCovIncrement, realValue(2.0f));
    Bytes bad = wpmSpec(analogInput(2), kPropCovIncrement, Bytes{0x44, 0x00});
    EXPECT_EQ(answer(stack, wpm(1, bad)), "60 01 04");
    EXPECT_EQ(answer(stack, wpm(3, cat(good, bad))), "50 03 10 0E 91 05 91 39 0F 1E 0C 00 00 00 02 19 16 1F");
    // Cut off after the first write.
    EXPECT_EQ(answer(stack, wpm(4, cat(good, Bytes{0x0C, 0x00}))),
              "50 04 10 0E 91 05 91 39 0F 1E 0C 00 00 00 01 19 16 1F");
}

TEST(DatabaseRevision, CountedForNamesAndIdentifiersAndKeptAcrossDeviceWrites) {
    harness::Stack stack;
    uint32_t before = stackDevice().databaseRevision;
    Bytes location = cat(Bytes{0x75, 0x04, 0x00}, Bytes{'L', 'a', 'b'});
    EXPECT_EQ(answer(stack, wp(1, wpBody(deviceObjectId(1234), kPropLocation, location))), "20 01 0F");
    EXPECT_EQ(stackDevice().databaseRevision, before);
    stackDevice().databaseRevision = before + 5;
    stackRefreshDevice();
    EXPECT_EQ(stackDevice().databaseRevision, before + 5);
}

// The APDUs of DeviceCommunicationControl (minutes -1: no duration) and
// ReinitializeDevice.
Bytes dccApdu(uint8_t invokeId, int minutes, uint8_t state, const char *password) {
    Bytes body;
    if (minutes >= 0)
        body = ctxUnsigned(0, static_cast<uint32_t>(minutes));
    body = cat(body, ctxUnsigned(1, state));
    if (password != nullptr) {
        Bytes s{0x2D, static_cast<uint8_t>(std::strlen(password) + 1), 0x00};
        s.insert(s.end(), password, password + std::strlen(password));
        body = cat(body, s);
    }
    return cat(Bytes{0x00, 0x05, invokeId, kSvcDeviceCommunicationControl}, body);
}

Bytes reinitApdu(uint8_t invokeId, uint8_t state, const char *password) {
    Bytes body = ctxUnsigned(0, state);
    if (password != nullptr) {
        Bytes s{0x1D, static_cast<uint8_t>(std::strlen(password) + 1), 0x00};
        s.insert(s.end(), password, password + std::strlen(password));
        body = cat(body, s);
    }
    return cat(Bytes{0x00, 0x05, invokeId, kSvcReinitializeDevice}, body);
}

Bytes dcc(uint8_t invokeId, int minutes, uint8_t state, const char *password) {
    return local(dccApdu(invokeId, minutes, state, password));
}

Bytes reinit(uint8_t invokeId, uint8_t state, const char *password) {
    return local(reinitApdu(invokeId, state, password));
}

class Control : public ::testing::Test {
  protected:
    harness::Stack stack;
    void TearDown() override { dccResetAll(); }
    bool answersReads() { return !answer(stack, local(rp(40, analogInput(1), kPropPresentValue))).empty(); }
};

TEST_F(Control, TimedDisableSilencesTheDeviceUntilItRunsOut) {
    testapp::clearLog();
    EXPECT_EQ(answer(stack, dcc(1, 2, 1, "secret")), "20 01 11");
    EXPECT_TRUE(testapp::logContains("Rcv'd DCC mode = 1, Enable = FALSE, Disable = TRUE, Disable-Initiation = TRUE"));
    EXPECT_FALSE(answersReads());
    EXPECT_TRUE(stack.request(local(Bytes{0x10, 0x08}, false), true).empty());
    stack.advance(119000, 1000);
    EXPECT_FALSE(answersReads());
    stack.advance(1000, 1000);
    EXPECT_TRUE(answersReads());
}

TEST_F(Control, LongestDurationDoesNotOverflow) {
    EXPECT_EQ(answer(stack, dcc(1, 65535, 2, "secret")), "20 01 11");
    EXPECT_EQ(dccTimeLeftMs(-1), int64_t{65535} * 60000);
    EXPECT_FALSE(dccInitiates(-1));
    // About 45 days later initiation is still disabled.
    stack.advance(45u * 24 * 3600 * 1000, 3600u * 1000);
    EXPECT_FALSE(dccInitiates(-1));
    stack.advance(uint32_t{1} * 24 * 3600 * 1000, 3600u * 1000);
    EXPECT_TRUE(dccInitiates(-1));
}

TEST_F(Control, PasswordsAndStates) {
    testapp::clearLog();
    struct Case {
        const char *name;
        Bytes request;
        std::string reply;
    };
    const Case cases[] = {
        {"no password", dcc(1, -1, 1, nullptr), "50 01 11 91 04 91 1A"},
        {"wrong password", dcc(2, -1, 1, "guess"), "50 02 11 91 04 91 1A"},
        {"undefined state", dcc(3, -1, 3, "secret"), "60 03 08"},
        {"state missing", local(Bytes{0x00, 0x05, 4, kSvcDeviceCommunicationControl, 0x09, 0x01}), "60 04 04"},
        {"password of 65 characters",
         dcc(5, -1, 1, "01234567890123456789012345678901234567890123456789012345678901234"), "60 05 04"},
        {"password as application string", local(cat(Bytes{0x00, 0x05, 6, kSvcDeviceCommunicationControl, 0x19, 0x01},
                                                       Bytes{0x75, 0x02, 0x00, 'x'})),
         "60 06 04"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(stack, c.request), c.reply);
        EXPECT_TRUE(dccCommunicates(-1));
    }
    EXPECT_TRUE(testapp::logContains("Received BACnet DCC, password check failure"));
    // Disabled without a duration: until enabled again.
    EXPECT_EQ(answer(stack, dcc(7, -1, 1, "secret")), "20 07 11");
    stack.advance(3600000, 60000);
    EXPECT_FALSE(answersReads());
    EXPECT_EQ(answer(stack, dcc(8, -1, 0, "secret")), "20 08 11");
    EXPECT_TRUE(answersReads());
}

TEST_F(Control, ReinitializeDevice) {
    struct Case {
        const char *name;
        Bytes request;
        std::string reply;
    };
    const Case cases[] = {
        {"state 7", reinit(1, 7, "secret"), "60 01 06"},
        {"wrong password", reinit(2, 1, "nope"), "50 02 14 91 04 91 1A"},
        {"backup refused", reinit(3, 2, "secret"), "50 03 14 91 05 91 1D"},
        {"password of 21 characters", reinit(4, 1, "012345678901234567890"), "60 04 04"},
        {"application tag", local(Bytes{0x00, 0x05, 5, kSvcReinitializeDevice, 0x91, 0x01}), "60 05 04"},
        {"coldstart", reinit(6, 0, "secret"), "20 06 14"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(stack, c.request), c.reply);
    }
    // While initiation is disabled backup is refused as communication-disabled,
    // while warm start reaches the application, and lifts the restriction.
    EXPECT_EQ(answer(stack, dcc(9, -1, 2, "secret")), "20 09 11");
    EXPECT_EQ(answer(stack, reinit(10, 2, "secret")), "50 0A 14 91 05 91 53");
    testapp::takeWarmStartRequest();
    EXPECT_EQ(answer(stack, reinit(11, 1, "secret")), "20 0B 14");
    EXPECT_TRUE(testapp::takeWarmStartRequest());
    EXPECT_TRUE(dccInitiates(-1));
}

// ---- each device's own state ----

constexpr int32_t kWriteRoot = 1234;
constexpr uint16_t kVnet = 100;

// A request to a device: the root on the local network, a virtual device
// behind the router.
Bytes to(int32_t device, const Bytes &apdu) {
    return device == kWriteRoot ? local(apdu) : toVirtual(kVnet, static_cast<uint32_t>(device), apdu);
}

// The instances that answered with I-Am, ascending.
std::set<int32_t> iAms(const std::vector<harness::Datagram> &sent) {
    std::set<int32_t> out;
    for (const auto &d : sent) {
        Bytes apdu = apduOf(d);
        if (apdu.size() >= 7 && apdu[0] == 0x10 && apdu[1] == kSvcIAm && apdu[2] == 0xC4)
            out.insert(static_cast<int32_t>(
                (uint32_t{apdu[3]} << 24 | uint32_t{apdu[4]} << 16 | uint32_t{apdu[5]} << 8 | apdu[6]) &
                kMaxInstance));
    }
    return out;
}

// A global Who-Is (DNET 0xFFFF), which the virtual devices answer too; as
// if no Who-Is had come within the interval in which each device answers
// only once.
std::set<int32_t> whoIsAnswers(harness::Stack &stack) {
    svcWhoIsReset();
    return iAms(stack.request(Bytes{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, kSvcWhoIs}, true));
}

// Whether a device's unconfirmed COV notification to the client is held
// back as initiation disabled.
bool covHeldBack(int32_t device) {
    CovSubscriber s{};
    s.subscriber = clientPeer();
    s.monitoredObject = analogInput(1);
    return svcSendCovNotification(device, &s) == kSendInitiationDisabled;
}

// What the state of each device should be: the requests addressed to it and
// its own timer alone make it.
struct Expected {
    uint8_t state = kDccEnable;
    int64_t leftMs = 0;
};

class OwnState : public ::testing::Test {
  protected:
    harness::Stack stack;
    void TearDown() override {
        dccResetAll();
        testapp::takeWarmStartRequest();
        testapp::configure(testapp::Config{});
    }
    bool answersRead(int32_t device) {
        return !answer(stack, to(device, rp(40, analogInput(1), kPropPresentValue))).empty();
    }
};

// A reinitialisation of a virtual device lifts that device's restriction
// only. One of the root, warm or cold, restarts every device of the process
// and lifts every device's: a load device disabled without a duration would
// otherwise stay deaf, the table outliving the restart.
TEST_F(OwnState, AReinitializationOfTheRootLiftsEveryDevicesRestriction) {
    const struct {
        const char *what;
        uint8_t state;
    } starts[] = {{"warm start", 1}, {"cold start", 0}};
    uint8_t invoke = 0;
    for (const auto &start : starts) {
        SCOPED_TRACE(start.what);
        EXPECT_EQ(answer(stack, to(kWriteRoot, dccApdu(++invoke, -1, kDccDisable, "secret"))).substr(0, 2), "20");
        EXPECT_EQ(answer(stack, to(42, dccApdu(++invoke, -1, kDccDisable, "secret"))).substr(0, 2), "20");
        EXPECT_EQ(answer(stack, to(43, dccApdu(++invoke, -1, kDccDisableInitiation, "secret"))).substr(0, 2), "20");
        EXPECT_EQ(answer(stack, to(44, dccApdu(++invoke, -1, kDccDisable, "secret"))).substr(0, 2), "20");
        // Backup is refused for a restricted device, not for another.
        EXPECT_NE(answer(stack, to(43, reinitApdu(++invoke, 2, "secret"))).find("91 05 91 53"), std::string::npos);
        EXPECT_NE(answer(stack, to(kWriteRoot, reinitApdu(++invoke, 2, "secret"))).find("91 05 91 53"),
                  std::string::npos);
        EXPECT_EQ(answer(stack, to(42, reinitApdu(++invoke, 0, "secret"))).substr(0, 2), "20");
        EXPECT_TRUE(answersRead(42));
        EXPECT_FALSE(answersRead(kWriteRoot));
        EXPECT_FALSE(answersRead(44));
        EXPECT_EQ(dccState(43), kDccDisableInitiation);
        // A wrong password lifts nothing.
        EXPECT_NE(answer(stack, to(kWriteRoot, reinitApdu(++invoke, start.state, "guess"))).find("91 04 91 1A"),
                  std::string::npos);
        EXPECT_EQ(dccRestrictedCount(), 3u);
        EXPECT_EQ(answer(stack, to(kWriteRoot, reinitApdu(++invoke, start.state, "secret"))).substr(0, 2), "20");
        testapp::takeWarmStartRequest();
        for (int32_t d : {kWriteRoot, 42, 43, 44}) {
            EXPECT_TRUE(answersRead(d)) << d;
            EXPECT_EQ(dccState(d), kDccEnable) << d;
            EXPECT_FALSE(covHeldBack(d)) << d;
        }
        EXPECT_EQ(whoIsAnswers(stack), (std::set<int32_t>{kWriteRoot, 42, 43, 44}));
        EXPECT_EQ(dccRestrictedCount(), 0u);
        harness::takeSent();
    }
}

// An I-Am's binding serves every device's notifications: it is taken while
// the root is disabled and a virtual device is not, not once all are.
TEST_F(OwnState, AnIAmBindsWhileADeviceItReachesCommunicates) {
    const Bytes iAm5{0x01, 0x00, 0x10, 0x00, 0xC4, 0x02, 0x00, 0x00,
                     0x05, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x07};
    Bytes iAm6 = iAm5;
    iAm6[8] = 6;
    bindingFind(5);
    bindingFind(6);
    dccApply(-1, kDccDisable, 0);
    stack.request(iAm5, true);
    EXPECT_NE(bindingFind(5), kBindingNotBound);
    for (int32_t d : {42, 43, 44})
        dccApply(d, kDccDisable, 0);
    stack.request(iAm6, true);
    EXPECT_EQ(bindingFind(6), kBindingNotBound);
    EXPECT_EQ(bindingCountBound(), 1);
}

// A disabled device answers no segment of a request either, while another
// device answers.
TEST_F(OwnState, ADisabledDeviceAnswersNoSegment) {
    const Bytes segmented{0x0C, 0x05, 0x21, 0x00, 0x04, 0x0C, 0x0C, 0, 0, 0, 1};
    dccApply(43, kDccDisable, 0);
    EXPECT_EQ(answer(stack, to(43, segmented)), "");
    EXPECT_EQ(answer(stack, to(42, segmented)), "71 21 04");
    EXPECT_EQ(answer(stack, to(kWriteRoot, segmented)), "71 21 04");
}

// The binding Who-Is of the stack goes out from a device that may initiate.
TEST_F(OwnState, TheBindingWhoIsGoesOutFromADeviceThatMayInitiate) {
    harness::takeSent();
    dccApply(-1, kDccDisableInitiation, 0);
    svcSendWhoIs(5, 5);
    auto sent = harness::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    NpduHeader h;
    Bytes npdu = npduOf(sent[0]);
    ASSERT_TRUE(npduParseHeader(npdu.data(), static_cast<uint32_t>(npdu.size()), &h));
    ASSERT_TRUE(h.hasSnet);
    EXPECT_EQ(h.sadr[5], 42);
    for (int32_t d : {42, 43, 44})
        dccApply(d, kDccDisable, 0);
    svcSendWhoIs(5, 5);
    EXPECT_TRUE(harness::takeSent().empty());
}

// The invariant: every device's state is the one its own requests and its
// own timer made, whatever the others receive (but a reinitialisation of
// the root, which restarts them all), and a device that goes takes
// its state along (one that comes back under the same instance starts
// enabled). A device is gone only when a list of the devices came without
// it: a start that could not learn the list serves none of them, yet each
// keeps its state, its time running on, until the list is back. Random
// requests to every device, time, restarts of the stack, starts without the
// list and virtual devices coming and going are checked against a model of
// each device alone. DCC_SEED=n repeats a sequence.
TEST_F(OwnState, RandomSequencesKeepEachDeviceToItsOwnRequests) {
    uint32_t seed = std::random_device{}();
    if (const char *given = std::getenv("DCC_SEED"))
        seed = static_cast<uint32_t>(std::strtoul(given, nullptr, 10));
    std::printf("seed %u (DCC_SEED=%u repeats it)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };

    const int32_t universe[] = {kWriteRoot, 42, 43, 44, 45};
    testapp::Config config;
    config.virtualDevices = {42, 43, 44};
    std::map<int32_t, Expected> expected{{kWriteRoot, {}}, {42, {}}, {43, {}}, {44, {}}};
    // The restricted devices that are not served now, while the list is
    // not known; the last list known.
    std::map<int32_t, Expected> kept;
    std::vector<int32_t> listed = config.virtualDevices;
    auto tick = [&](uint32_t ms) {
        for (auto &[d, e] : expected)
            if (e.leftMs > 0 && (e.leftMs -= ms) <= 0)
                e = Expected{};
        for (auto it = kept.begin(); it != kept.end();)
            it = it->second.leftMs > 0 && (it->second.leftMs -= ms) <= 0 ? kept.erase(it) : std::next(it);
    };
    // The application's new configuration, seen at a restart of the stack
    // or within a second of running.
    auto reconfigure = [&](bool restart, const std::string &event) {
        if (restart) {
            stackShutdown();
            testapp::configure(config);
            ASSERT_TRUE(stackInit(1)) << event;
        } else {
            testapp::configure(config);
            stack.advance(1000, 1000);
            tick(1000);
        }
    };
    uint8_t invoke = 0;
    for (int step = 0; step < 300; ++step) {
        const int32_t device = universe[pick(5)];
        const bool present = expected.count(device) != 0;
        std::string event;
        switch (pick(6)) {
            case 0:
            case 1: {
                const uint8_t state = static_cast<uint8_t>(pick(4));
                const int minutes = static_cast<int>(pick(3)) - 1;
                const bool right = pick(8) != 0;
                event = "DCC " + std::to_string(state) + " for " + std::to_string(minutes) + " to " +
                        std::to_string(device) + (right ? "" : " (wrong password)");
                const std::string reply =
                    answer(stack, to(device, dccApdu(++invoke, minutes, state, right ? "secret" : "guess")));
                if (!present) {
                    EXPECT_EQ(reply, "") << event;
                } else if (!right) {
                    EXPECT_NE(reply.find("91 04 91 1A"), std::string::npos) << event << ": " << reply;
                } else if (state > kDccDisableInitiation) {
                    EXPECT_EQ(reply.substr(0, 2), "60") << event << ": " << reply;
                } else {
                    EXPECT_EQ(reply.substr(0, 2), "20") << event << ": " << reply;
                    expected[device] =
                        state == kDccEnable ? Expected{} : Expected{state, minutes > 0 ? minutes * 60000 : 0};
                }
                break;
            }
            case 2: {
                const uint8_t state = static_cast<uint8_t>(pick(3));
                event = "reinitialize " + std::to_string(state) + " " + std::to_string(device);
                const std::string reply = answer(stack, to(device, reinitApdu(++invoke, state, "secret")));
                testapp::takeWarmStartRequest();
                if (!present) {
                    EXPECT_EQ(reply, "") << event;
                } else if (state < 2) {
                    EXPECT_EQ(reply.substr(0, 2), "20") << event << ": " << reply;
                    // The root's restarts every device.
                    if (device == kWriteRoot) {
                        for (auto &[d, e] : expected)
                            e = Expected{};
                        kept.clear();
                    } else {
                        expected[device] = Expected{};
                    }
                } else {
                    const bool restricted = expected[device].state != kDccEnable;
                    EXPECT_NE(reply.find(restricted ? "91 53" : "91 1D"), std::string::npos)
                        << event << ": " << reply;
                }
                break;
            }
            case 3: {
                const uint32_t ms = (1 + pick(90)) * 1000;
                event = "time " + std::to_string(ms) + " ms";
                stack.advance(ms, 1000);
                for (uint32_t t = 0; t < ms; t += 1000)
                    tick(1000);
                break;
            }
            case 4: {
                if (device == kWriteRoot)
                    continue;
                // A list comes that lacks a virtual device or adds one: the
                // others come back with what they kept.
                const bool listedBefore = std::find(listed.begin(), listed.end(), device) != listed.end();
                if (listedBefore) {
                    listed.erase(std::find(listed.begin(), listed.end(), device));
                } else {
                    listed.push_back(device);
                }
                const bool restart = pick(2) == 0;
                event = std::string(listedBefore ? "without " : "with ") + std::to_string(device) +
                        (config.devicesKnown ? "" : ", the list back") + (restart ? ", restarted" : "");
                std::map<int32_t, Expected> had = kept;
                for (auto it = expected.begin(); it != expected.end();) {
                    if (it->first == kWriteRoot) {
                        ++it;
                        continue;
                    }
                    had[it->first] = it->second;
                    it = expected.erase(it);
                }
                for (int32_t d : listed)
                    expected[d] = had.count(d) != 0 ? had[d] : Expected{};
                kept.clear();
                config.virtualDevices = listed;
                config.devicesKnown = true;
                reconfigure(restart, event);
                break;
            }
            default: {
                // A start that cannot learn the list: no virtual device is
                // served, none is gone.
                const bool restart = pick(4) != 0;
                event = std::string("without the list") + (restart ? ", restarted" : "");
                for (auto it = expected.begin(); it != expected.end();) {
                    if (it->first == kWriteRoot) {
                        ++it;
                        continue;
                    }
                    if (it->second.state != kDccEnable)
                        kept[it->first] = it->second;
                    it = expected.erase(it);
                }
                config.virtualDevices.clear();
                config.devicesKnown = false;
                reconfigure(restart, event);
                break;
            }
        }
        harness::takeSent();
        SCOPED_TRACE("after step " + std::to_string(step) + ": " + event);
        std::set<int32_t> answering;
        size_t restricted = 0;
        for (const auto &[d, e] : expected) {
            ASSERT_EQ(dccState(d), e.state) << d;
            ASSERT_EQ(dccTimeLeftMs(d), e.leftMs) << d;
            ASSERT_EQ(answersRead(d), e.state != kDccDisable) << d;
            ASSERT_EQ(covHeldBack(d), e.state != kDccEnable) << d;
            restricted += e.state != kDccEnable ? 1 : 0;
            if (e.state != kDccDisable)
                answering.insert(d);
        }
        for (const auto &[d, e] : kept) {
            ASSERT_EQ(dccState(d), e.state) << d << " (not served)";
            ASSERT_EQ(dccTimeLeftMs(d), e.leftMs) << d << " (not served)";
            ++restricted;
        }
        ASSERT_EQ(whoIsAnswers(stack), answering);
        ASSERT_EQ(dccRestrictedCount(), restricted);
        harness::takeSent();
    }
}

}  // namespace
