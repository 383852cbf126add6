// Per-object state files: the text, round trips, bad files, and what a
// power cut at any step of a save or a load leaves behind.

#include "fake_stack.h"
#include "irregulars.h"
#include "meter/host.h"
#include "meter/root.h"
#include "meter/sysio.h"
#include "objects/state_file.h"
#include "power_cut.h"
#include "temp_root.h"
#include "test_seed.h"
#include "test_object.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <vector>

namespace {

using meter::host::TempRoot;

const std::string kDir = "/config/talvik/loads/3";
const std::string kMain = kDir + "/large-analog-value-7";

struct Values {
    bool outOfService;
    double increment;
    bool operator==(const Values &) const = default;
};
const Values kDefaults{false, 0.0};
const Values kOld{true, 1.5};
const Values kNew{false, 2.5};

Values valuesOf(const TestCovObject &o) {
    return {o.isOutOfService(), o.getCovIncrement()};
}

bool save(const Values &v, const std::string &name = "Meter") {
    TestCovObject o(7, name);
    o.setOutOfService(v.outOfService);
    o.setCovIncrement(v.increment);
    return o.saveConfig(kDir);
}

Values load(bool *loaded = nullptr) {
    TestCovObject o(7);
    const bool ok = o.loadConfig(kDir);
    if (loaded != nullptr) {
        *loaded = ok;
    }
    return valuesOf(o);
}

class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        fake_stack::reset();
        std::filesystem::create_directories(root.host(kDir));
    }
    bool exists(const std::string &path) const { return std::filesystem::exists(root.host(path)); }
    TempRoot root;
};

TEST_F(StateFile, SaveWritesTheTextAndLoadGivesItBack) {
    save(kOld);
    EXPECT_EQ(root.get(kMain),
              R"({"large-analog-value-7":{"object-name":"Meter","out-of-service":true,"cov-increment":1.5}})");
    EXPECT_TRUE(exists(kMain + "_flag"));
    EXPECT_FALSE(exists(kMain + "_bu"));

    TestCovObject o(7, "Renamed by the mapping");
    EXPECT_TRUE(o.loadConfig(kDir));
    EXPECT_EQ(valuesOf(o), kOld);
    EXPECT_EQ(o.getObjectName(), "Renamed by the mapping") << "the file's name is not applied";
    EXPECT_TRUE(fake_stack::logTexts(1).empty());
}

// The writes and syncs that reached the disk, as the host model counts them.
uint64_t diskChanges() {
    uint64_t n = 0;
    for (const auto &[path, io] : meter::host::io_counts()) {
        n += io.writes + io.syncs;
    }
    return n;
}

TEST_F(StateFile, LoadingAConsistentFileWritesNothing) {
    save(kOld);
    const uint64_t before = diskChanges();
    bool loaded = false;
    EXPECT_EQ(load(&loaded), kOld);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(diskChanges(), before);
}

// A restart saves every object: an unchanged one must not be written again;
// a changed one, or one whose last save was cut short, is.
TEST_F(StateFile, SavingTheSameStateWritesNothingAndAChangeIsWritten) {
    save(kOld);
    struct Case {
        const char *what;
        Values values;
        bool leftBackup; // a save cut short before this one
        bool writes;
    } const cases[] = {
        {"same state", kOld, false, false},
        {"changed state", kNew, false, true},
        {"same state after a cut save", kNew, true, true},
    };
    for (const Case &c : cases) {
        if (c.leftBackup) {
            root.put(kMain + "_bu", "{\"large-analog-value-7\":{");
        }
        const uint64_t before = diskChanges();
        save(c.values);
        EXPECT_EQ(diskChanges() != before, c.writes) << c.what;
        EXPECT_EQ(load(), c.values) << c.what;
        EXPECT_FALSE(exists(kMain + "_bu")) << c.what;
        EXPECT_TRUE(exists(kMain + "_flag")) << c.what;
    }
}

TEST_F(StateFile, MissingFileKeepsTheValues) {
    bool loaded = true;
    EXPECT_EQ(load(&loaded), kDefaults);
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(fake_stack::logLines().empty()) << "a missing file is only a debug line, never written";
    EXPECT_FALSE(exists(kMain + "_flag")) << "a failed load creates nothing";
}

TEST_F(StateFile, BadFilesAreRefusedWhole) {
    const std::string good =
        R"({"large-analog-value-7":{"object-name":"M","out-of-service":true,"cov-increment":1.5}})";
    struct Case {
        const char *what;
        std::string text;
        std::string reason;
    } const cases[] = {
        {"not JSON", "garbage", "not a complete JSON text"},
        {"cut short", good.substr(0, good.size() - 12), "not a complete JSON text"},
        {"cut before the last brace", good.substr(0, good.size() - 1), "not a complete JSON text"},
        {"another instance's file",
         R"({"large-analog-value-2":{"object-name":"M","out-of-service":true,"cov-increment":1.5}})",
         "large-analog-value-7 not found"},
        {"a key missing", R"({"large-analog-value-7":{"object-name":"M","out-of-service":true}})",
         "cov-increment not found"},
        {"name missing", R"({"large-analog-value-7":{"out-of-service":true,"cov-increment":1.5}})",
         "object-name not found"},
        {"member not an object", R"({"large-analog-value-7":[1,2]})", "large-analog-value-7 not an object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_stack::reset();
        root.put(kMain, c.text);
        bool loaded = true;
        EXPECT_EQ(load(&loaded), kDefaults) << "nothing applied from a refused file";
        EXPECT_FALSE(loaded);
        EXPECT_EQ(fake_stack::logTexts(1), std::vector<std::string>{"Invalid data in " + kMain + " (" + c.reason +
                                                                    "). Using factory defaults."});
    }
}

TEST_F(StateFile, CutBackupNeverReplacesTheMainFile) {
    save(kOld);
    const std::string complete =
        R"({"large-analog-value-7":{"object-name":"M","out-of-service":false,"cov-increment":2.5}})";
    root.put(kMain + "_bu", complete.substr(0, 40));
    EXPECT_EQ(load(), kOld);
    EXPECT_FALSE(exists(kMain + "_bu"));
    EXPECT_EQ(load(), kOld);

    root.put(kMain + "_bu", complete);
    EXPECT_EQ(load(), kNew) << "a complete backup is the newer text";
    EXPECT_FALSE(exists(kMain + "_bu"));
    EXPECT_EQ(root.get(kMain), complete);
    EXPECT_TRUE(exists(kMain + "_flag"));
}

// A randomised run on a flash of its own, the state files' memory of
// earlier saves forgotten; the seed is printed.
struct RandomRun {
    explicit RandomRun(const char *variable) : seed(meter::host::testSeed(variable)), rng(seed) {
        fake_stack::reset();
        stateFilesForget();
        std::filesystem::create_directories(root.host(kDir));
    }
    unsigned seed;
    std::mt19937 rng;
    TempRoot root;
};

// The names a save uses, each held by something else than a regular file
// (put there after a first save): the saves go on and land in regular
// files, nothing is written through a link, another's tree is kept whole
// beside the name, and what held the name is said once however many saves
// meet it.
TEST_F(StateFile, SavesGoOnWhateverHoldsTheirNames) {
    const std::string beside = root.host("/data/else");
    std::vector<meter::testing::Irregular> things = meter::testing::irregulars();
    things.push_back(meter::testing::anothersTree());
    for (const std::string &name : {kMain, kMain + "_bu", kMain + "_flag"}) {
        for (const meter::testing::Irregular &c : things) {
            if (c.type == 0) {
                continue;
            }
            SCOPED_TRACE(std::string(c.what) + " at " + name);
            std::filesystem::remove_all(root.host("/data"));
            std::filesystem::create_directories(root.host("/data"));
            meter::host::log_clear();
            ASSERT_TRUE(save(kOld));
            std::filesystem::remove(root.host(name));
            if (!c.make(root.host(name), beside)) {
                continue;
            }
            const std::string before = meter::testing::slurp(beside);
            for (const Values &v : {kNew, kOld, kNew}) {
                EXPECT_TRUE(save(v));
                EXPECT_EQ(load(), v);
            }
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(root.host(kMain))));
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(root.host(kMain + "_flag"))));
            EXPECT_FALSE(exists(kMain + "_bu"));
            EXPECT_EQ(meter::testing::slurp(beside), before) << "nothing written through a link";
            EXPECT_EQ(meter::testing::saidNotRegular(meter::host::log_lines(), name), 1u);
            if (c.make == meter::testing::anothersTree().make) {
                EXPECT_TRUE(meter::testing::treeKept(root.host(name + ".moved.0")));
                EXPECT_EQ(meter::host::log_count(name + " was a directory with entries, not a regular file: moved to " +
                                                 name + ".moved.0, to be made again"),
                          1u);
            }
        }
    }
}

// A directory with entries at the main file's name that cannot be moved
// aside (every aside name taken) is someone else's: it stays, the saves
// fail and say so once, and the values saved last are still what a load
// gives (from the backup the save left).
TEST_F(StateFile, ADirectoryWithEntriesThatCannotMoveAsideStaysAndIsSaidOnce) {
    ASSERT_TRUE(save(kOld));
    std::filesystem::remove(root.host(kMain));
    std::filesystem::create_directories(root.host(kMain + "/kept"));
    for (int n = 0; n < 100; ++n) {
        meter::testing::put(root.host(kMain + ".moved." + std::to_string(n)), "taken");
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_FALSE(save(kNew));
    }
    EXPECT_EQ(load(), kNew);
    EXPECT_TRUE(std::filesystem::is_directory(root.host(kMain + "/kept")));
    EXPECT_EQ(meter::host::log_count(kMain + " is a directory, not a regular file, and cannot be removed: "
                                             "Directory not empty"),
              1u);
    EXPECT_TRUE(fake_stack::logTexts(1).empty()) << "no line a save";
}

// Random saves, with a FIFO, a device, a link, a directory or another's
// tree put at a random name of the state files between them
// (IRREGULAR_STATE_SEED=n repeats a run): nothing holds a save or a load,
// nothing is written through a link, what a save kept is what a load gives
// (a thing at the main file's name replaced the file: then the defaults),
// each thing put is said at most once, and every tree moved aside is whole.
// Another writer takes now and then the first aside name a save would move
// a tree to, between its check and the move, and the system honours or
// refuses the no-replace rename: what it put there stays as it put it.
TEST(StateFileNames, RandomThingsAtTheNamesNeitherHoldNorRedirectTheSaves) {
    RandomRun run("IRREGULAR_STATE_SEED");
    SCOPED_TRACE("IRREGULAR_STATE_SEED=" + std::to_string(run.seed));
    std::mt19937 &rng = run.rng;
    const TempRoot &root = run.root;
    std::filesystem::create_directories(root.host("/data"));
    const std::string names[] = {kMain, kMain + "_bu", kMain + "_flag"};
    const Values values[] = {kOld, kNew, {true, 3.5}};
    std::vector<meter::testing::Irregular> things = meter::testing::irregulars();
    things.push_back(meter::testing::anothersTree());
    std::map<std::string, size_t> puts;
    std::vector<std::pair<std::string, std::string>> targets;  // what links point to, and its content
    Values kept = kDefaults;
    std::mt19937 takers(run.seed ^ 0x5eedu);  // its own stream: old seeds keep their draws
    std::vector<std::string> theirs;          // aside names another writer took
    bool take = false;
    meter::host::set_name_pause([&](const std::string &name) {
        if (take && name.find(".moved.") != std::string::npos && !std::filesystem::exists(root.host(name))) {
            meter::testing::put(root.host(name), "theirs");
            theirs.push_back(name);
            take = false;
        }
    });
    for (int event = 0; event < 300; ++event) {
        SCOPED_TRACE("event " + std::to_string(event));
        if (rng() % 3 == 0) {
            const std::string &name = names[rng() % std::size(names)];
            const meter::testing::Irregular &c = things[1 + rng() % (things.size() - 1)];
            const std::string beside = root.host("/data/else-" + std::to_string(event));
            std::filesystem::remove_all(root.host(name));
            if (!c.make(root.host(name), beside)) {
                continue;
            }
            ++puts[name];
            targets.emplace_back(beside, meter::testing::slurp(beside));
            if (name == kMain) {
                kept = kDefaults;  // the test's thing took the file's place
            }
        } else {
            const Values &v = values[rng() % std::size(values)];
            const int refusals[] = {0, EINVAL, ENOSYS};
            meter::host::rename_noreplace_refused(refusals[takers() % 3]);
            take = takers() % 2 == 0;
            ASSERT_TRUE(save(v));
            meter::host::rename_noreplace_refused(0);
            kept = v;
        }
        ASSERT_EQ(load(), kept);
        for (const auto &[target, content] : targets) {
            ASSERT_EQ(meter::testing::slurp(target), content) << target;
            ASSERT_EQ(std::filesystem::exists(std::filesystem::symlink_status(target)),
                      !content.empty() || std::filesystem::is_fifo(target))
                << "no file made through a link: " << target;
        }
        for (const std::string &name : theirs) {
            ASSERT_EQ(meter::testing::slurp(root.host(name)), "theirs") << name;
        }
    }
    meter::host::set_name_pause(nullptr);
    for (const std::string &name : names) {
        EXPECT_LE(meter::testing::saidNotRegular(meter::host::log_lines(), name), puts[name]) << name;
    }
    for (const auto &e : std::filesystem::directory_iterator(root.host(kDir))) {
        const bool taken = std::find(theirs.begin(), theirs.end(), kDir + "/" + e.path().filename().string()) !=
                           theirs.end();
        if (e.path().filename().string().find(".moved.") != std::string::npos && !taken) {
            EXPECT_TRUE(meter::testing::treeKept(e.path().string())) << e.path();
        }
    }
}

TEST(StateFilePowerCut, SaveLeavesTheOldOrTheNewValues) {
    fake_stack::reset();
    cutAtEveryStep(kDir, [] { save(kOld); }, [] { save(kNew); },
                   [] {
                       const Values v = load();
                       EXPECT_TRUE(v == kOld || v == kNew) << v.increment;
                       EXPECT_EQ(load(), v) << "a second start loads the same";
                   });
}

TEST(StateFilePowerCut, AFailingStepLeavesTheOldOrTheNewValues) {
    fake_stack::reset();
    cutAtEveryStep(kDir, [] { save(kOld); }, [] { save(kNew); },
                   [] {
                       bool loaded = false;
                       const Values v = load(&loaded);
                       EXPECT_TRUE(loaded);
                       EXPECT_TRUE(v == kOld || v == kNew) << v.increment;
                   },
                   meter::host::Mode::once);
}

// A client hears of a write as done when its save says so: a save that
// says so with one of its steps failed is on the disk all the same, and a
// power cut right after it leaves the new values.
TEST(StateFilePowerCut, ASaveThatSucceededSurvivesACut) {
    fake_stack::reset();
    for (uint64_t step = 0;; ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + " fails");
        TempRoot root;
        std::filesystem::create_directories(root.host(kDir));
        ASSERT_TRUE(save(kOld));
        meter::host::fault_arm(step, meter::host::Mode::once);
        const bool succeeded = save(kNew);
        const bool fired = meter::host::fault_fired();
        meter::host::power_cut();
        meter::host::fault_disarm();
        const Values v = load();
        if (succeeded) {
            EXPECT_EQ(v, kNew) << v.increment;
        } else {
            EXPECT_TRUE(v == kOld || v == kNew) << v.increment;
        }
        if (!fired) {
            EXPECT_GT(step, 3u);
            break;
        }
        ASSERT_LT(step, 200u);
    }
}

// A save that failed at any step, then a restart of the program (which
// remembers nothing of it), then a save of the old or the new values, with
// any one of its own steps failing or none: a save that says it succeeded
// has its values kept, whatever the failed one left (its text in the main
// file, off the disk; a backup beside it).
TEST(StateFilePowerCut, ASaveAfterARestartKeepsWhatItSaysEvenAfterAFailedOne) {
    fake_stack::reset();
    for (uint64_t step = 0;; ++step) {
        bool fired = false;
        for (const Values &again : {kOld, kNew}) {
            for (uint64_t second = 0;; ++second) {
                SCOPED_TRACE("step " + std::to_string(step) + " of the first save fails, then " +
                             std::to_string(second) + " of a save of " + std::to_string(again.increment));
                stateFilesForget();
                TempRoot root;
                std::filesystem::create_directories(root.host(kDir));
                ASSERT_TRUE(save(kOld));
                meter::host::fault_arm(step, meter::host::Mode::once);
                save(kNew);
                fired = meter::host::fault_fired();
                meter::host::fault_disarm();
                stateFilesForget();
                meter::host::fault_arm(second, meter::host::Mode::once);
                const bool saved = save(again);
                const bool secondFired = meter::host::fault_fired();
                meter::host::fault_disarm();
                if (saved) {
                    meter::host::power_cut();
                    meter::host::fault_disarm();
                    const Values v = load();
                    EXPECT_EQ(v, again) << v.increment;
                }
                if (!secondFired) {
                    break;
                }
                ASSERT_LT(second, 200u);
            }
        }
        if (!fired) {
            break;
        }
        ASSERT_LT(step, 200u);
    }
}

// What a save said it kept stays kept, whatever failed before it: random
// saves of three values, some with a failing step, and power cuts between
// them, and restarts of the program without one. A save that failed may
// have left its text in the main file without the folder on the disk; a
// later save of the same text, by the same program or after its restart,
// must not take that for done (STATE_SEED=n repeats a run).
TEST(StateFilePowerCut, RandomFailingSavesKeepWhatASaveSaidItKept) {
    RandomRun run("STATE_SEED");
    SCOPED_TRACE("STATE_SEED=" + std::to_string(run.seed));
    std::mt19937 &rng = run.rng;
    const Values values[] = {kOld, kNew, {true, 3.5}};
    Values kept = kDefaults;       // what the disk holds for sure
    std::vector<Values> unsure;  // what failed saves since then may have left
    for (int event = 0; event < 1000; ++event) {
        SCOPED_TRACE("event " + std::to_string(event));
        if (rng() % 8 == 0) {
            stateFilesForget();
            continue;
        }
        if (rng() % 4 == 0) {
            meter::host::power_cut();
            meter::host::fault_disarm();
            const Values v = load();
            if (unsure.empty()) {
                ASSERT_EQ(v, kept) << v.increment;
            } else {
                ASSERT_TRUE(v == kept || std::find(unsure.begin(), unsure.end(), v) != unsure.end()) << v.increment;
            }
            kept = v;
            unsure.clear();
            continue;
        }
        const Values &v = values[rng() % std::size(values)];
        if (rng() % 2 == 0) {
            meter::host::fault_arm(rng() % 12, meter::host::Mode::once);
        }
        const bool saved = save(v);
        meter::host::fault_disarm();
        if (saved) {
            kept = v;
            unsure.clear();
        } else {
            unsure.push_back(v);
        }
    }
}

TEST(StateFilePowerCut, FirstSaveLeavesNothingOrTheNewValues) {
    fake_stack::reset();
    cutAtEveryStep(kDir, [] {}, [] { save(kNew); },
                   [] {
                       const Values v = load();
                       EXPECT_TRUE(v == kDefaults || v == kNew) << v.increment;
                   });
}

TEST(StateFilePowerCut, LoadAfterACutSaveLeavesTheOldOrTheNewValues) {
    fake_stack::reset();
    // A save cut short after its backup was complete and on the disk,
    // before it replaced the main file: the load takes the backup over.
    const auto prepare = [] {
        save(kOld);
        std::ofstream(meter::meter_path(kMain + "_bu"), std::ios::binary)
            << R"({"large-analog-value-7":{"object-name":"M","out-of-service":false,"cov-increment":2.5}})";
    };
    cutAtEveryStep(kDir, prepare, [] { load(); },
                   [] {
                       const Values v = load();
                       EXPECT_TRUE(v == kOld || v == kNew) << v.increment;
                       EXPECT_EQ(load(), v);
                   });
}

}  // namespace

namespace {

TEST(StateFileText, OnlyOneCompleteValueCounts) {
    struct Case {
        const char *text;
        bool complete;
    } const cases[] = {
        {R"({"a":{"b":"x\"y\\u00e9\u00e9","c":[1,-2.5e+3,true,false,null]}})", true},
        {" \n{\"a\":1}\t", true},
        {"{}", true},
        {"[]", true},
        {"", false},
        {"{\"a\":1", false},
        {"{\"a\":1}}", false},
        {"{\"a\":1} x", false},
        {"{\"a\":\"unterminated}", false},
        {"{\"a\":tru}", false},
        {"{\"a\":1.}", false},
        {"{\"a\":-}", false},
        {"{,}", false},
        {"[1,]", false},
        {"{\"a\" 1}", false},
        {"{\"a\":\"\\x\"}", false},
        {"{\"a\":\"\\u12\"}", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(stateFileTextComplete(c.text, std::strlen(c.text)), c.complete) << c.text;
    }
}

}  // namespace
