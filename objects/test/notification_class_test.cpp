// Notification class: priorities, the recipient list, MAC texts and the
// state file with every kind of recipient.

#include "fake_stack.h"
#include "objects/notification_class.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using meter::host::TempRoot;

// The class files live under kNcDir, and kNcMain is the one file there that saveConfig writes and
// loadConfig reads, as root.get and root.put show. Every log line below quotes this full path.
const std::string kNcDir = "/config/talvik/loads/3";
const std::string kNcMain = kNcDir + "/notification-class-1";

// Zeroes every byte of the destination first, so the address fields a device recipient leaves
// unused are zero and two destinations built from the same arguments hold the same bytes.
// processId defaults to 0, which is also what a recipient without "process" in the file loads as.
BACnetDestination device(uint32_t instance, uint32_t processId = 0) {
    BACnetDestination d;
    std::memset(&d, 0, sizeof d);
    d.validDays = 0x7C;  // Tuesday to Saturday
    // As the load test below shows, 0xA0 is the first and third of the three transitions in the
    // file's order, with the first array element as the top bit.
    d.transitions = 0xA0;
    d.issueConfirmed = 1;
    d.processId = processId;
    // Each time has four fields, matching the four numbers of fromtime and totime in the file, so
    // this window runs from 06:30:00.00 to 18:00:00.00.
    d.from = {6, 30, 0, 0};
    d.to = {18, 0, 0, 0};
    d.recipient.choice = kRecipientDevice;
    d.recipient.device = objectIdMake(kObjDevice, instance);
    return d;
}

// Starts from device() so the days, transitions, window and confirmation match a device recipient.
// It then clears the device identifier, so only the network and the MAC octets tell two address
// recipients apart.
BACnetDestination address(uint16_t network, std::initializer_list<uint8_t> mac, uint32_t processId = 0) {
    BACnetDestination d = device(0, processId);
    d.recipient.choice = kRecipientAddress;
    d.recipient.device = 0;
    d.recipient.network = network;
    d.recipient.macLength = static_cast<uint16_t>(mac.size());
    std::copy(mac.begin(), mac.end(), d.recipient.mac);
    return d;
}

// The tests compare recipient lists through DestinationImage, so EXPECT_EQ on two such vectors
// checks every recipient and their order.
std::vector<DestinationImage> images(const std::vector<BACnetDestination> &list) {
    std::vector<DestinationImage> out;
    for (const auto &d : list) {
        out.push_back(destinationImage(d));
    }
    return out;
}

// Index 0 is to-offnormal and index 2 is to-normal: the two named getters below read back what was
// written at those indices.
TEST(NotificationClass, Priorities) {
    NotificationClass nc(1, "Event Notification Class", 1);
    EXPECT_EQ(nc.getObjectType(), kObjNotificationClass);
    EXPECT_EQ(nc.getClassNumber(), 1u);
    // Before any write, each of the three priorities reads 255.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(nc.getPriority(i), 255u) << "set before any write";
    }
    struct Case {
        uint32_t value, index;
        PackedError result;
    } const cases[] = {{255, 2, 0}, {0, 0, 0}, {256, 0, 0x20025}, {7, 3, 0x20025}};
    for (const Case &c : cases) {
        EXPECT_EQ(nc.setPriority(c.value, c.index), c.result) << c.value << " at " << c.index;
    }
    EXPECT_EQ(nc.getToOffnormalPriority(), 0u);
    EXPECT_EQ(nc.getToNormalPriority(), 255u);
    // An index past the three answers 256, not any stored priority.
    EXPECT_EQ(nc.getPriority(3), 256u);
    // Ack-required is a set of bits. Setting to-normal, setting to-offnormal, then clearing
    // to-offnormal leaves only 0x04, so each setter touches its own bit and to-normal is 0x04.
    nc.setAckRequiredToNormal(true);
    nc.setAckRequiredToOffnormal(true);
    nc.setAckRequiredToOffnormal(false);
    EXPECT_EQ(nc.getAckRequired(), 0x04);
    EXPECT_TRUE(nc.isAckRequiredToNormal());
}

// The list holds at most five recipients. It merges an equal destination into the one already
// there and keeps its entries sorted by destinationLess, whatever order they were added in.
TEST(NotificationClass, RecipientListKeepsFiveDistinctInImageOrder) {
    NotificationClass nc(1, "N", 1);
    EXPECT_TRUE(nc.addRecipient(device(9)));
    EXPECT_TRUE(nc.addRecipient(device(3)));
    // Adding an equal destination still returns true, because it is merged rather than refused.
    EXPECT_TRUE(nc.addRecipient(device(3)));
    EXPECT_EQ(nc.getRecipientCount(), 2u) << "an equal destination is merged";
    EXPECT_TRUE(nc.addRecipient(address(0, {1})));
    // The default recipient is the broadcast destination whose saved form the file test below
    // shows in full.
    EXPECT_TRUE(nc.addDefaultRecipient());
    EXPECT_EQ(nc.getRecipientCount(), 4u);
    // With four entries a fifth place is free, so device 9 is taken again and then merged, leaving
    // four. Device 10 then fills the fifth place, and device 11 is refused.
    EXPECT_TRUE(nc.addRecipient(device(9))) << "the fifth place takes a duplicate that then merges";
    EXPECT_EQ(nc.getRecipientCount(), 4u);
    EXPECT_TRUE(nc.addRecipient(device(10)));
    EXPECT_FALSE(nc.addRecipient(device(11)));
    // The default recipient is already in the list here; the call answers true and the count stays
    // at five.
    EXPECT_TRUE(nc.addDefaultRecipient()) << "true even when the list is full";
    const auto list = nc.getRecipients();
    ASSERT_EQ(list.size(), 5u);
    // Every neighbour pair is strictly ordered, so the list is sorted and holds no equal entries.
    for (size_t i = 1; i < list.size(); ++i) {
        EXPECT_TRUE(destinationLess(list[i - 1], list[i]));
    }

    // Six distinct destinations exceed the five places, so the whole list is refused and the five
    // already held stay.
    EXPECT_FALSE(nc.replaceRecipients({device(1), device(2), device(3), device(4), device(5), device(6)}));
    EXPECT_EQ(nc.getRecipientCount(), 5u) << "a refused list changes nothing";
    // Three entries with device 2 given twice become device 1 then device 2: duplicates merge and
    // the result is sorted.
    EXPECT_TRUE(nc.replaceRecipients({device(2), device(1), device(2)}));
    EXPECT_EQ(images(nc.getRecipients()), images({device(1), device(2)}));
}

// Formatting writes each octet as two lower-case hex digits joined by colons, and an empty MAC
// gives an empty string.
TEST(NotificationClass, MacTexts) {
    EXPECT_EQ(NotificationClass::formatMacAddress(address(0, {0xC0, 0xA8, 1, 10, 0xBA, 0xC0})), "c0:a8:01:0a:ba:c0");
    EXPECT_EQ(NotificationClass::formatMacAddress(address(5, {0x7F})), "7f");
    EXPECT_EQ(NotificationClass::formatMacAddress(address(0xFFFF, {})), "");

    // length is the octet count the caller expects, and the text must hold exactly that many
    // colon-separated octets of one or two hex digits in either case. The refused cases are: five
    // octets where six are expected, dashes, seven octets, a three-digit octet, an empty text, a
    // length of 0 and a non-hex digit. octets has eight places, with the unused ones zero.
    struct Case {
        const char *text;
        size_t length;
        bool ok;
        std::array<uint8_t, 8> octets;
    } const cases[] = {
        {"C0:A8:1:A:BA:C0", 6, true, {0xC0, 0xA8, 1, 10, 0xBA, 0xC0}},
        {"7f", 1, true, {0x7F}},
        {"01:02:03:04:05:06:07:08", 8, true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"c0:a8:01:0a:ba", 6, false, {}},
        {"c0-a8-01-0a-ba-c0", 6, false, {}},
        {"c0:a8:01:0a:ba:c0:11", 6, false, {}},
        {"100:a8:01:0a:ba:c0", 6, false, {}},
        {"", 1, false, {}},
        {"7f", 0, false, {}},
        {"7g", 1, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ok) {
            // All eight octets are compared, so the places past length must come back zero.
            EXPECT_EQ(NotificationClass::parseMacAddress(c.text, c.length), c.octets);
        } else {
            try {
                // A parse that returns instead of throwing fails the case.
                NotificationClass::parseMacAddress(c.text, c.length);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error &e) {
                // The message repeats the text exactly as given, followed by a fixed phrase.
                EXPECT_EQ(std::string(e.what()), std::string(c.text) + " is an invalid MAC address");
            }
        }
    }
}

// Each test starts with fake_stack's recorded logs cleared and the class directory made under a
// fresh temporary root, because saveConfig writes into kNcDir.
class NotificationClassFile : public ::testing::Test {
protected:
    void SetUp() override {
        fake_stack::reset();
        std::filesystem::create_directories(root.host(kNcDir));
    }
    TempRoot root;
};

// Saves a class holding the default recipient, two address recipients and a device recipient, then
// loads the file into a new class and compares.
TEST_F(NotificationClassFile, EveryKindOfRecipientReloadsToEqualImages) {
    NotificationClass nc(1, "Event Notification Class", 1);
    nc.setPriority(100, 0);
    nc.setPriority(150, 1);
    nc.setPriority(200, 2);
    nc.addDefaultRecipient();
    nc.addRecipient(address(5, {0x21}, 77));                               // MS/TP
    // Process 0x10000 needs seventeen bits, so its round trip shows the process identifier is not
    // cut to sixteen.
    nc.addRecipient(address(0, {192, 168, 1, 10, 0xBA, 0xC0}, 0x10000));  // B/IP
    nc.addRecipient(device(1234, 3));
    nc.saveConfig(kNcDir);
    const std::string text = root.get(kNcMain);
    // This is the default recipient as written: network 65535 with an empty MAC, process 0,
    // unconfirmed, every transition and every day, and a window from 0:00:00.00 to 23:59:59.99.
    EXPECT_NE(text.find(R"({"addr":{"net":65535,"maclen":0,"mac":""},"process":0,"confirmed":false,)"
                        R"("transitions":[true,true,true],"validdays":[true,true,true,true,true,true,true],)"
                        R"("fromtime":[0,0,0,0],"totime":[23,59,59,99]})"),
              std::string::npos)
        << text;

    NotificationClass back(1, "Event Notification Class", 1);
    EXPECT_TRUE(back.loadConfig(kNcDir));
    // Equal images mean every field of every recipient came back, in the same order.
    EXPECT_EQ(images(back.getRecipients()), images(nc.getRecipients()));
    EXPECT_EQ(back.getPriority(0), 100u);
    EXPECT_EQ(back.getPriority(1), 150u);
    EXPECT_EQ(back.getPriority(2), 200u);
    // A clean load logs nothing at level 1.
    EXPECT_TRUE(fake_stack::logTexts(1).empty());

    // Loading the same file again into a class that already holds those four recipients merges
    // each of them, so the count stays at four.
    EXPECT_TRUE(back.loadConfig(kNcDir));
    EXPECT_EQ(back.getRecipientCount(), 4u) << "a second load merges into the same list";
}

// A recipient without "process" loads with process 0. The file's validdays of five true then two
// false becomes 0xF8, and transitions [true,false,true] becomes 0xA0, so each array fills the bits
// from the top down. The file's object-name "N" is not applied; the name given to the constructor
// stays.
TEST_F(NotificationClassFile, ARecipientWithoutProcessLoadsAsZero) {
    root.put(kNcMain, R"({"notification-class-1":{"object-name":"N","priority":[1,2,3],"recipient-list":[)"
                    R"({"device":12,"confirmed":true,"transitions":[true,false,true],)"
                    R"("validdays":[true,true,true,true,true,false,false],"fromtime":[0,0,0,0],"totime":[23,59,59,99]}]}})");
    NotificationClass nc(1, "Kept", 1);
    ASSERT_TRUE(nc.loadConfig(kNcDir));
    const auto list = nc.getRecipients();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].processId, 0u);
    EXPECT_EQ(objectIdInstance(list[0].recipient.device), 12u);
    EXPECT_EQ(list[0].validDays, 0xF8);
    EXPECT_EQ(list[0].transitions, 0xA0);
    EXPECT_EQ(nc.getObjectName(), "Kept");
}

// Every case is a file that loadConfig refuses. It returns false, adds none of the file's
// recipients, leaves priority 0 at 255 and logs one level-1 line naming the path and the reason.
// In the six-valid-days case a good recipient comes before the bad one and is not added either, so
// the whole file is checked before any of it applies.
TEST_F(NotificationClassFile, InvalidFilesApplyNothing) {
    const std::string head = R"({"notification-class-1":{"object-name":"N","priority":[1,2,3])";
    const std::string good = R"({"device":12,"confirmed":true,"transitions":[true,false,true],)"
                             R"("validdays":[true,true,true,true,true,false,false],"fromtime":[0,0,0,0],"totime":[1,2,3,4]})";
    // The device case uses 4194304, which is two to the power 22 and the smallest instance needing
    // more than 22 bits. maclen 9 is one past eight octets.
    struct Case {
        const char *what;
        std::string text;
        std::string reason;
    } const cases[] = {
        {"priority of two", R"({"notification-class-1":{"object-name":"N","priority":[1,2]}})",
         "priority not correct size"},
        {"priority missing", R"({"notification-class-1":{"object-name":"N"}})", "priority not found"},
        {"device beyond 22 bits", head + R"(,"recipient-list":[{"device":4194304,"confirmed":true,)"
                                         R"("transitions":[true,false,true],"validdays":[true,true,true,true,true,false,false],)"
                                         R"("fromtime":[0,0,0,0],"totime":[1,2,3,4]}]}})",
         "device 4194304 out of range"},
        {"six valid days", head + R"(,"recipient-list":[)" + good + R"(,{"device":13,"confirmed":true,)"
                                  R"("transitions":[true,false,true],"validdays":[true,true,true,true,true,false],)"
                                  R"("fromtime":[0,0,0,0],"totime":[1,2,3,4]}]}})",
         "validdays not correct size"},
        {"bad mac", head + R"(,"recipient-list":[{"addr":{"net":0,"maclen":6,"mac":"c0:a8:01"},"confirmed":true,)"
                           R"("transitions":[true,false,true],"validdays":[true,true,true,true,true,false,false],)"
                           R"("fromtime":[0,0,0,0],"totime":[1,2,3,4]}]}})",
         "c0:a8:01 is an invalid MAC address"},
        {"maclen beyond eight", head + R"(,"recipient-list":[{"addr":{"net":0,"maclen":9,"mac":"1"},"confirmed":true,)"
                                       R"("transitions":[true,false,true],"validdays":[true,true,true,true,true,false,false],)"
                                       R"("fromtime":[0,0,0,0],"totime":[1,2,3,4]}]}})",
         "maclen 9 out of range"},
        {"confirmed missing", head + R"(,"recipient-list":[{"device":1,"transitions":[true,false,true],)"
                                     R"("validdays":[true,true,true,true,true,false,false],"fromtime":[0,0,0,0],"totime":[1,2,3,4]}]}})",
         "confirmed not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting per case means logTexts(1) holds only this case's line.
        fake_stack::reset();
        root.put(kNcMain, c.text);
        NotificationClass nc(1, "N", 1);
        // This default recipient, added before the load, is the one entry the count check expects
        // to find alone afterwards.
        nc.addDefaultRecipient();
        EXPECT_FALSE(nc.loadConfig(kNcDir));
        EXPECT_EQ(nc.getRecipientCount(), 1u) << "no recipient of a refused file is added";
        EXPECT_EQ(nc.getPriority(0), 255u);
        EXPECT_EQ(fake_stack::logTexts(1),
                  std::vector<std::string>{"Invalid data in " + kNcMain + " (" + c.reason + "). Using factory defaults."});
    }

    // A file with priorities but no recipient-list loads, keeps the list as it was and writes no
    // log line.
    fake_stack::reset();
    root.put(kNcMain, R"({"notification-class-1":{"object-name":"N","priority":[1,2,3]}})");
    NotificationClass nc(1, "N", 1);
    nc.addDefaultRecipient();
    EXPECT_TRUE(nc.loadConfig(kNcDir));
    EXPECT_EQ(nc.getRecipientCount(), 1u);
    EXPECT_TRUE(fake_stack::logLines().empty()) << "an empty list is only a debug line, never written";
}

// A priority a write would refuse keeps the class's own, with a line; the
// rest of the file applies.
TEST_F(NotificationClassFile, PrioritiesAWriteWouldRefuseKeepTheClasssOwn) {
    // Priority 7 applies. 3e115 and 300 are each refused, keeping the 40 written to index 1 and
    // the 255 of index 2. Each refusal logs a level-3 line quoting the number as the file wrote
    // it.
    root.put(kNcMain, R"({"notification-class-1":{"object-name":"N","priority":[7,3e115,300],"recipient-list":[)"
                    R"({"device":12,"confirmed":true,"transitions":[true,false,true],)"
                    R"("validdays":[true,true,true,true,true,false,false],"fromtime":[0,0,0,0],"totime":[23,59,59,99]}]}})");
    NotificationClass nc(1, "N", 1);
    nc.setPriority(40, 1);
    EXPECT_TRUE(nc.loadConfig(kNcDir));
    EXPECT_EQ(nc.getPriority(0), 7u);
    EXPECT_EQ(nc.getPriority(1), 40u);
    EXPECT_EQ(nc.getPriority(2), 255u);
    EXPECT_EQ(nc.getRecipientCount(), 1u);
    EXPECT_EQ(fake_stack::logTexts(3), (std::vector<std::string>{"Refused priority 3e115 in " + kNcMain + ", keeping 40",
                                                                  "Refused priority 300 in " + kNcMain + ", keeping 255"}));
}

// For each phase the operation is run again with a power cut armed at step 0, 1, 2 and so on, each
// run on a fresh root. The loop ends at the first step where the cut no longer fires, and it fails
// if the cut still fires at step 100.
TEST(NotificationClassPowerCut, SaveAndLoadLeaveTheOldOrTheNewList) {
    fake_stack::reset();
    const std::vector<BACnetDestination> oldList = {device(1)};
    const std::vector<BACnetDestination> newList = {device(2), address(5, {0x21})};
    for (int phase = 0; phase < 2; ++phase) {
        for (uint64_t step = 0;; ++step) {
            SCOPED_TRACE((phase == 0 ? "save, cut at step " : "load, cut at step ") + std::to_string(step));
            TempRoot root;
            std::filesystem::create_directories(root.host(kNcDir));
            NotificationClass nc(1, "N", 1);
            // The old list is saved without a cut, so the file holds it before the armed run.
            nc.replaceRecipients(oldList);
            nc.saveConfig(kNcDir);
            nc.replaceRecipients(newList);
            // fault_arm arms a power cut at the given step of the host layer, and fault_fired then
            // tells whether that step was reached.
            meter::host::fault_arm(step, meter::host::Mode::power_cut);
            if (phase == 0) {
                nc.saveConfig(kNcDir);
            } else {
                // The load goes into a second object, so nc keeps the new list in memory; only the
                // file matters here.
                NotificationClass loader(1, "N", 1);
                loader.loadConfig(kNcDir);
            }
            const bool fired = meter::host::fault_fired();
            meter::host::fault_disarm();
            NotificationClass fresh(1, "N", 1);
            // After any cut the file must still load.
            EXPECT_TRUE(fresh.loadConfig(kNcDir));
            const auto got = images(fresh.getRecipients());
            // A cut during a save may leave either the old or the new list. After a cut during a
            // load only the old list is accepted, since nothing new was saved.
            EXPECT_TRUE(got == images(oldList) || (phase == 0 && got == images(newList)));
            if (!fired) {
                break;
            }
            ASSERT_LT(step, 100u);
        }
    }
}

}  // namespace
