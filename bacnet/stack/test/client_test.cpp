// The stack as a client: invoke ids, retries and completion of its confirmed
// requests, and the device address bindings found with Who-Is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "bacnet/stack/apdu.h"
#include "bacnet/stack/datalink.h"
#include "bacnet/stack/stack.h"
#include "bacnet/stack/tsm.h"
#include "test_seed.h"
#include "test_util.h"

using harness::Bytes;
using namespace tu;

namespace {

// The Who-Is limits of every Who-Is among datagrams, as "low..high".
std::vector<std::string> whoIsRanges(const std::vector<harness::Datagram> &sent) {
    std::vector<std::string> out;
    for (const auto &d : sent) {
        Bytes apdu = apduOf(d);
        if (apdu.size() < 2 || apdu[0] != 0x10 || apdu[1] != kSvcWhoIs)
            continue;
        const uint8_t *p = apdu.data() + 2;
        const uint8_t *end = apdu.data() + apdu.size();
        uint32_t low = 0, high = 0;
        TagHeader h;
        if (p == end) {
            out.push_back("all");
            continue;
        }
        tagDecodeHeader(p, end, &h);
        low = tagUnsigned(p, h);
        p += h.headerSize + h.length;
        tagDecodeHeader(p, end, &h);
        high = tagUnsigned(p, h);
        out.push_back(std::to_string(low) + ".." + std::to_string(high));
    }
    return out;
}

Bytes iAm(uint32_t instance, uint16_t maxApdu = 1476, uint8_t segmentation = 3) {
    Bytes apdu{0x10, 0x00, 0xC4, static_cast<uint8_t>(0x02 | (instance >> 24 & 0x03)),
               static_cast<uint8_t>(instance >> 16), static_cast<uint8_t>(instance >> 8),
               static_cast<uint8_t>(instance)};
    apdu = cat(apdu, Bytes{0x22, static_cast<uint8_t>(maxApdu >> 8), static_cast<uint8_t>(maxApdu)});
    apdu = cat(apdu, Bytes{0x91, segmentation, 0x21, 0x07});
    return local(apdu, false);
}

TEST(InvokeIds, RoundRobinAndExhaustion) {
    harness::Stack stack;
    EXPECT_EQ(tsmAllocInvokeId(kSvcConfirmedCovNotification, nullptr), 0);
    EXPECT_EQ(tsmAllocInvokeId(kSvcConfirmedCovNotification, nullptr), 1);
    for (int i = 2; i < 256; ++i)
        ASSERT_EQ(tsmAllocInvokeId(kSvcConfirmedCovNotification, nullptr), i);
    EXPECT_EQ(tsmAllocInvokeId(kSvcConfirmedCovNotification, nullptr), -1);
    tsmFree(255);
    tsmFree(10);
    // Round robin: the search starts after the last id handed out.
    EXPECT_EQ(tsmAllocInvokeId(kSvcConfirmedCovNotification, nullptr), 10);
    EXPECT_EQ(tsmAllocInvokeId(kSvcConfirmedCovNotification, nullptr), 255);
}

TEST(Bindings, UnknownDeviceIsAskedForAndBoundByItsIAm) {
    harness::Stack stack;
    harness::takeSent();
    EXPECT_EQ(bindingFind(5), kBindingNotBound);
    stack.advance(5);
    EXPECT_EQ(whoIsRanges(harness::takeSent()), std::vector<std::string>{"5..5"});
    stack.request(iAm(5), true);
    EXPECT_EQ(bindingFind(5), 0);
    BACnetAddress a{};
    ASSERT_TRUE(bindingAddress(0, &a));
    EXPECT_EQ(a.maxApdu, 1476);
    EXPECT_EQ(a.macLength, 6);
    // A device nobody looked up is not entered.
    stack.request(iAm(77), true);
    EXPECT_EQ(bindingCountBound(), 1);
}

TEST(Bindings, WhoIsGroupsAdjacentPendingInstances) {
    struct Case {
        const char *name;
        std::vector<uint32_t> instances;
        std::vector<std::string> whoIs;
    };
    const Case cases[] = {
        {"three in a row", {10, 11, 12}, {"10..12"}},
        {"two pairs", {10, 11, 20, 21}, {"20..20", "21..21", "10..11"}},
        {"extended below", {11, 12, 10}, {"10..12"}},
        {"apart", {3, 30}, {"3..3", "30..30"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::Stack stack;
        harness::takeSent();
        for (uint32_t i : c.instances)
            bindingFind(i);
        stack.advance(5);
        EXPECT_EQ(whoIsRanges(harness::takeSent()), c.whoIs);
    }
}

TEST(Bindings, HoldOffDefersTheNextWhoIsAndAPendingDeviceIsAskedAgain) {
    harness::Stack stack;
    harness::takeSent();
    bindingFind(5);
    stack.advance(5);
    EXPECT_EQ(whoIsRanges(harness::takeSent()).size(), 1u);
    // A new instance within the hold-off waits for its end.
    stack.advance(5000, 100);
    bindingFind(6);
    stack.advance(9000, 100);
    EXPECT_TRUE(whoIsRanges(harness::takeSent()).empty());
    stack.advance(1100, 100);
    EXPECT_EQ(whoIsRanges(harness::takeSent()), std::vector<std::string>{"5..6"});
    // Device 5 never answers: looking it up again after the hold-off asks again.
    stack.advance(16000, 100);
    EXPECT_TRUE(whoIsRanges(harness::takeSent()).empty());
    EXPECT_EQ(bindingFind(5), kBindingNotBound);
    stack.advance(5);
    EXPECT_EQ(whoIsRanges(harness::takeSent()).size(), 1u);
}

// The table fills with the devices of recipient lists rewritten since, and of
// devices that never answered: none of them is looked up any more. A device
// looked up now still gets an entry, the one looked up longest ago, and a
// device looked up all along keeps its own.
TEST(Bindings, AFullTableGivesTheEntryLookedUpLongestAgoToANewDevice) {
    harness::Stack stack;
    harness::takeSent();
    bindingFind(1);
    stack.advance(5);
    stack.request(iAm(1), true);
    ASSERT_EQ(bindingFind(1), 0);
    for (uint32_t i = 1; i < kBindingEntries; ++i) {
        EXPECT_EQ(bindingFind(1000 + i), kBindingNotBound);
        EXPECT_EQ(bindingFind(1), 0);
    }
    // Past the refreshes and their hold-offs.
    stack.advance(40000, 100);
    harness::takeSent();

    for (uint32_t instance : {5000u, 5001u}) {
        SCOPED_TRACE(instance);
        EXPECT_EQ(bindingFind(instance), kBindingNotBound);
        stack.advance(5);
        const auto asked = whoIsRanges(harness::takeSent());
        EXPECT_NE(std::find(asked.begin(), asked.end(),
                            std::to_string(instance) + ".." + std::to_string(instance)),
                  asked.end());
        stack.request(iAm(instance), true);
        EXPECT_NE(bindingFind(instance), kBindingNotBound);
        EXPECT_EQ(bindingFind(1), 0) << "the device looked up all along";
        stack.advance(20000, 100);
        harness::takeSent();
    }
    EXPECT_NE(bindingFind(5000), kBindingNotBound);
    EXPECT_EQ(bindingCountBound(), 3);
}

TEST(Bindings, NoWhoIsWhileInitiationIsDisabled) {
    harness::Stack stack;
    harness::takeSent();
    stackInitiationDisabled = 1;
    bindingFind(5);
    stack.advance(5);
    EXPECT_TRUE(whoIsRanges(harness::takeSent()).empty());
    stackInitiationDisabled = 0;
}

// A recipient list as the stack hears of it: told what it names at every
// change and let go at its end, as a notification class does.
class Names {
  public:
    Names() = default;
    explicit Names(std::vector<uint32_t> devices) { set(std::move(devices)); }
    Names(const Names &) = delete;
    Names &operator=(const Names &) = delete;
    ~Names() { set({}); }
    void set(std::vector<uint32_t> next) {
        bindingNamesChange(devices_.data(), devices_.size(), next.data(), next.size());
        devices_ = std::move(next);
    }
    const std::vector<uint32_t> &devices() const { return devices_; }

  private:
    std::vector<uint32_t> devices_;
};

// Where a device answers from: an IPv4 address and UDP port.
struct Where {
    uint32_t ip;
    uint16_t port;
    bool operator==(const Where &) const = default;
};

Where whereOf(const BACnetAddress &a) {
    Where w{};
    std::memcpy(&w.ip, a.mac, 4);
    std::memcpy(&w.port, a.mac + 4, 2);
    return w;
}

// An I-Am broadcast from a device at an address, left for the next pump.
void injectIAm(uint32_t instance, const Where &from) {
    harness::inject(harness::bvll(kBvlcOriginalBroadcastNpdu, iAm(instance)), from.ip, from.port,
                    harness::ip(harness::kBroadcast[0], harness::kBroadcast[1], harness::kBroadcast[2],
                                harness::kBroadcast[3]));
}

// The bound entries by instance; two entries of one instance fail the test.
std::map<uint32_t, Where> boundEntries() {
    std::vector<AddressBinding> bound(kBindingEntries);
    bound.resize(static_cast<size_t>(bindingCopyBound(bound.data(), kBindingEntries)));
    std::map<uint32_t, Where> out;
    for (const AddressBinding &b : bound) {
        EXPECT_EQ(b.address.macLength, 6);
        EXPECT_TRUE(out.emplace(b.instance, whereOf(b.address)).second) << "two entries of device " << b.instance;
    }
    return out;
}

// How the lists' changes move a named device's entry: a device one list
// still names keeps its binding, one named by none lets it go, and is then
// asked for anew.
TEST(Bindings, ADeviceKeepsItsEntryWhileAListNamesIt) {
    struct Case {
        const char *name;
        std::vector<uint32_t> first, second;  // the lists before the change
        std::vector<uint32_t> firstAfter;     // the first list after it
        bool kept;
    };
    const Case cases[] = {
        {"rewritten, still naming it", {500}, {}, {500, 7}, true},
        {"dropped by one list, named by another", {500}, {500}, {}, true},
        {"named twice in a list, once dropped", {500, 500}, {}, {500}, true},
        {"dropped by its only list", {500, 7}, {}, {7}, false},
        {"its list ends", {500}, {}, {}, false},
    };
    const Where at{harness::ip(198, 18, 0, 5), harness::port(47808)};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::Stack stack;
        Names first(c.first);
        Names second(c.second);
        ASSERT_EQ(bindingFind(500), kBindingNotBound);
        injectIAm(500, at);
        harness::pump();
        ASSERT_LT(bindingFind(500), kBindingEntries);
        stack.advance(20000, 100);
        harness::takeSent();

        first.set(c.firstAfter);
        const auto bound = boundEntries();
        EXPECT_EQ(bound.count(500), c.kept ? 1u : 0u);
        if (!c.kept) {
            EXPECT_TRUE(bound.empty());
            EXPECT_EQ(bindingNamedCount(500), 0u);
            // Named again: asked for anew, not served from what it left.
            Names again({500});
            EXPECT_EQ(bindingFind(500), kBindingNotBound);
            stack.advance(5);
            EXPECT_EQ(whoIsRanges(harness::takeSent()), std::vector<std::string>{"500..500"});
        }
    }
}

// The table holds every device the lists name. Lists that name more devices
// than it has entries (the meter's cannot) lose none that is bound; the
// device past the table is not entered, and neither is an unnamed one, until
// a list lets one go. The names come before the stack starts, as the lists
// loaded at a start-up do.
TEST(Bindings, ATableFullOfNamedDevicesGivesNoneAway) {
    std::vector<uint32_t> devices;
    for (uint32_t i = 0; i <= kBindingEntries; ++i)
        devices.push_back(2000 + i);
    Names all(devices);
    harness::Stack stack;
    for (uint32_t i = 0; i < kBindingEntries; ++i) {
        ASSERT_EQ(bindingFind(2000 + i), kBindingNotBound);
        injectIAm(2000 + i, Where{harness::ip(198, 18, 1, static_cast<uint8_t>(i)), harness::port(47808)});
    }
    harness::pump();
    ASSERT_EQ(bindingCountBound(), kBindingEntries);
    EXPECT_EQ(bindingFind(2000 + kBindingEntries), kBindingNotBound) << "the device past the table";
    EXPECT_EQ(bindingFind(9999), kBindingNotBound) << "a device no list names";
    EXPECT_EQ(bindingCountBound(), kBindingEntries);
    for (uint32_t i = 0; i < kBindingEntries; ++i)
        ASSERT_LT(bindingFind(2000 + i), kBindingEntries) << "device " << 2000 + i;

    devices.erase(devices.begin());
    all.set(devices);
    EXPECT_EQ(bindingCountBound(), kBindingEntries - 1);
    EXPECT_EQ(bindingFind(9999), kBindingNotBound);
    injectIAm(9999, Where{harness::ip(198, 18, 2, 1), harness::port(47808)});
    harness::pump();
    EXPECT_LT(bindingFind(9999), kBindingEntries) << "the entry let go";
}

// The binding trusts a device to answer from one address. A named device
// that moves, or two devices that claim one instance, leave one entry of
// that instance, at the address of the latest I-Am; no other device's entry
// moves, and a notification goes where the latest I-Am came from.
TEST(Bindings, ANamedDeviceIsWhereItsLatestIAmCameFrom) {
    const Where first{harness::ip(198, 18, 0, 5), harness::port(47808)};
    const Where moved{harness::ip(198, 18, 0, 6), harness::port(47809)};
    const Where other{harness::ip(198, 18, 0, 9), harness::port(47808)};
    struct Case {
        const char *name;
        std::vector<Where> iAms;  // of device 500, in order
    };
    const Case cases[] = {
        {"moved to another address", {first, moved}},
        {"two claim one instance", {first, moved, first, moved}},
        {"the other claimant last", {moved, first}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::Stack stack;
        Names list({500, 501});
        bindingFind(500);
        bindingFind(501);
        injectIAm(501, other);
        for (const Where &w : c.iAms)
            injectIAm(500, w);
        harness::pump();
        const auto bound = boundEntries();
        EXPECT_EQ(bound, (std::map<uint32_t, Where>{{500, c.iAms.back()}, {501, other}}));

        harness::takeSent();
        EventNotificationData d = sampleEvent(kEventOutOfRange, 0, 100);
        EventValues v{};
        v.outOfRange = {80.0f, 1.0f, 75.0f, 0x80};
        EXPECT_EQ(svcSendEventNotification(-1, 500, &d, &v, nullptr), kSendUnconfirmed);
        const auto sent = harness::takeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ((Where{sent[0].address, sent[0].port}), c.iAms.back());
    }
}

// Recipient lists change at random (devices added, kept, named twice,
// dropped), bursts of I-Ams come from named and unnamed devices (some
// moved, some claiming another's instance), time passes, notifications go
// to named devices, and look-ups of devices no list names come in bursts
// (notifications that raced their lists' changes). After
// every step: each named device that was bound is still bound, at its latest
// I-Am's address; a named device looked up unbound is asked for by Who-Is
// within the hold-off; no device has two entries; and every bound entry
// belongs to a named device or one looked up while unnamed. Seed:
// BINDING_CHURN_SEED.
TEST(Bindings, NamedDevicesKeepTheirBindingsThroughChurn) {
    const unsigned seed = meter::host::testSeed("BINDING_CHURN_SEED");
    SCOPED_TRACE("BINDING_CHURN_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto draw = [&](uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>(low, high)(rng); };
    harness::Stack stack;
    harness::takeSent();

    // As many lists of five as the meter has devices; devices drawn from a
    // pool twice the table, bursts also from devices no list ever names.
    constexpr size_t kLists = 49;
    constexpr uint32_t kFirst = 1000;
    constexpr uint32_t kPool = 2 * kBindingEntries;
    std::vector<std::unique_ptr<Names>> lists;
    for (size_t i = 0; i < kLists; ++i)
        lists.push_back(std::make_unique<Names>());
    std::map<uint32_t, uint32_t> named;  // destinations naming each device
    std::set<uint32_t> entered;          // named devices with an entry
    std::set<uint32_t> expectBound;      // named devices bound since they were entered
    std::set<uint32_t> bare;             // looked up while nothing named them
    std::map<uint32_t, Where> where;     // the latest I-Am of each device
    std::map<uint32_t, uint64_t> awaiting;  // named, looked up unbound: since when
    uint64_t now = 0;
    std::set<uint32_t> everLookedUp;

    auto lookedUp = [&](uint32_t device, bool bound) {
        everLookedUp.insert(device);
        if (named.count(device) == 0) {
            bare.insert(device);
            return;
        }
        entered.insert(device);
        if (!bound && awaiting.count(device) == 0)
            awaiting[device] = now;
    };
    auto takeWhoIs = [&] {
        for (const std::string &range : whoIsRanges(harness::takeSent())) {
            const auto dots = range.find("..");
            ASSERT_NE(dots, std::string::npos) << range;
            const uint32_t low = static_cast<uint32_t>(std::stoul(range.substr(0, dots)));
            const uint32_t high = static_cast<uint32_t>(std::stoul(range.substr(dots + 2)));
            for (auto it = awaiting.begin(); it != awaiting.end();)
                it = it->first >= low && it->first <= high ? awaiting.erase(it) : std::next(it);
        }
    };
    auto check = [&](int step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto bound = boundEntries();
        for (const auto &[device, at] : bound)
            EXPECT_TRUE(named.count(device) != 0 || bare.count(device) != 0)
                << "device " << device << " keeps an entry no list names";
        for (uint32_t device : expectBound) {
            const auto it = bound.find(device);
            ASSERT_NE(it, bound.end()) << "named device " << device << " lost its binding";
            EXPECT_EQ(it->second, where.at(device)) << "device " << device;
        }
        for (const auto &[device, since] : awaiting)
            ASSERT_LE(now - since, uint64_t{kBindingHoldOffMs} + 100) << "device " << device << " never asked for";
    };

    int bursts = 0, notified = 0, rewrites = 0;
    for (int step = 0; step < 1000; ++step) {
        const uint32_t what = draw(0, 99);
        if (what < 35) {
            // A list rewritten: some of its devices kept, new ones added,
            // now and then one named twice; then looked up, as a write does.
            ++rewrites;
            Names &list = *lists[draw(0, kLists - 1)];
            std::vector<uint32_t> next;
            for (uint32_t device : list.devices())
                if (draw(0, 1) == 0)
                    next.push_back(device);
            const uint32_t size = draw(0, 5);
            while (next.size() < size)
                next.push_back(!next.empty() && draw(0, 9) == 0 ? next.front() : kFirst + draw(0, kPool - 1));
            for (uint32_t device : next)
                ++named[device];
            for (uint32_t device : list.devices())
                if (--named[device] == 0) {
                    named.erase(device);
                    entered.erase(device);
                    expectBound.erase(device);
                    awaiting.erase(device);
                    bare.erase(device);
                }
            for (uint32_t device : next)
                bare.erase(device);
            list.set(next);
            for (uint32_t device : next)
                lookedUp(device, bindingFind(device) != kBindingNotBound);
        } else if (what < 60) {
            // A burst of I-Ams, named devices among them; some moved, some
            // claimed from a second address.
            ++bursts;
            const uint32_t n = draw(1, kDatagramsPerPoll);
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t device = kFirst + draw(0, kPool + 200);
                if (!named.empty() && draw(0, 2) == 0) {
                    auto it = named.begin();
                    std::advance(it, draw(0, static_cast<uint32_t>(named.size()) - 1));
                    device = it->first;
                }
                if (where.count(device) == 0 || draw(0, 5) == 0)
                    where[device] = Where{harness::ip(198, 18, static_cast<uint8_t>(draw(0, 255)),
                                                      static_cast<uint8_t>(draw(0, 255))),
                                          harness::port(static_cast<uint16_t>(47808 + draw(0, 3)))};
                injectIAm(device, where[device]);
                if (entered.count(device) != 0) {
                    expectBound.insert(device);
                    awaiting.erase(device);
                }
            }
            harness::pump();
        } else if (what < 75) {
            const uint32_t ms = draw(1, 20000);
            stack.advance(ms, 100);
            now += ms;
        } else if (what < 92) {
            // A notification to a named device.
            if (named.empty())
                continue;
            auto it = named.begin();
            std::advance(it, draw(0, static_cast<uint32_t>(named.size()) - 1));
            const uint32_t device = it->first;
            takeWhoIs();
            EventNotificationData d = sampleEvent(kEventOutOfRange, 0, 100);
            EventValues v{};
            v.outOfRange = {80.0f, 1.0f, 75.0f, 0x80};
            const int result = svcSendEventNotification(-1, static_cast<int32_t>(device), &d, &v, nullptr);
            const auto sent = harness::takeSent();
            if (expectBound.count(device) != 0) {
                ASSERT_EQ(result, kSendUnconfirmed) << "device " << device;
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ((Where{sent[0].address, sent[0].port}), where.at(device)) << "device " << device;
            }
            ++notified;
            lookedUp(device, result == kSendUnconfirmed);
        } else {
            // Look-ups of devices no list names (notifications that raced
            // the change of their lists), up to a cycle's take at once.
            const uint32_t n = draw(1, kDatagramsPerPoll);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t device = kFirst + draw(0, 2 * kPool - 1);
                if (named.count(device) != 0)
                    continue;
                bindingFind(device);
                bare.insert(device);
                everLookedUp.insert(device);
            }
        }
        takeWhoIs();
        check(step);
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(bursts, 0);
    EXPECT_GT(notified, 0);
    EXPECT_GT(rewrites, 0);
    EXPECT_GT(everLookedUp.size(), size_t{kBindingEntries}) << "fewer devices than the table holds";
    // The lists end: only the devices looked up while unnamed may be left.
    lists.clear();
    for (const auto &[device, at] : boundEntries())
        EXPECT_NE(bare.count(device), 0u) << "device " << device << " outlived every list naming it";
}

class Requests : public ::testing::Test {
  protected:
    harness::Stack stack;
    RequestCompletion done{1, 0, 0};
    int id = -1;

    void SetUp() override {
        testapp::resetCounters();
        harness::takeSent();
        id = sendStoredRequest(kSvcConfirmedEventNotification, &done);
        ASSERT_GE(id, 0);
    }
    Bytes answer(Bytes apdu) const {
        apdu[1] = static_cast<uint8_t>(id);
        return local(apdu, false);
    }
};

TEST_F(Requests, FourSendsThenTheTimeoutHook) {
    EXPECT_EQ(harness::takeSent().size(), 1u);
    for (int retry = 1; retry <= 3; ++retry) {
        stack.advance(10000, 100);
        EXPECT_EQ(harness::takeSent().size(), 1u) << "retry " << retry;
        EXPECT_EQ(testapp::counters().requestTimeouts, 0u);
    }
    stack.advance(10000, 100);
    EXPECT_TRUE(harness::takeSent().empty());
    EXPECT_EQ(testapp::counters().requestTimeouts, 1u);
    EXPECT_EQ(done.state, 2);
    EXPECT_EQ(done.result, kErrCommunicationTimeout);
    EXPECT_FALSE(tsmIsActive(id));
}

TEST_F(Requests, CompletionByEachKindOfAnswer) {
    struct Case {
        const char *name;
        Bytes apdu;
        uint32_t result;
    };
    const Case cases[] = {
        {"SimpleACK", {0x20, 0, kSvcConfirmedEventNotification}, 0},
        {"Error", {0x50, 0, kSvcConfirmedEventNotification, 0x91, 0x07, 0x91, 0x1E}, kErrCommunicationTimeout},
        {"Reject", {0x60, 0, 0x04}, errMake(kClassReject, 4)},
        {"Abort", {0x71, 0, 0x04}, errMake(kClassAbort, 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!tsmIsActive(id)) {
            SetUp();
        }
        done = {1, 0, 0};
        stack.request(answer(c.apdu));
        EXPECT_EQ(done.state, 2);
        EXPECT_EQ(done.status, 255);
        EXPECT_EQ(done.result, c.result);
        EXPECT_FALSE(tsmIsActive(id));
    }
}

TEST_F(Requests, AnAnswerFromAnotherPeerDoesNotCompleteTheRequest) {
    harness::Bytes ack = harness::bvll(0x0A, answer(Bytes{0x20, 0, kSvcConfirmedEventNotification}));
    stack.datagram(ack, harness::ip(192, 0, 2, 21), harness::port(47808));
    EXPECT_TRUE(tsmIsActive(id));
    stack.datagram(harness::bvll(0x0A, answer(Bytes{0x71, 0, 0x04})), harness::ip(192, 0, 2, 21),
                   harness::port(47808));
    EXPECT_TRUE(tsmIsActive(id));
    stack.request(answer(Bytes{0x20, 0, kSvcConfirmedEventNotification}));
    EXPECT_FALSE(tsmIsActive(id));
}

}  // namespace
