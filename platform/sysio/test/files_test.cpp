// The file calls composed of the primitives, on the host platform, whose
// fault injection interrupts, shortens, fails or cuts each of their steps.

#include "meter/host.h"
#include "meter/sysio.h"
#include "open_regular_cases.h"
#include "temp_root.h"
#include "test_seed.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

namespace {

using meter::host::Mode;
using meter::host::TempRoot;

// Long enough for several halvings.
std::string text_of(size_t size) {
    std::string s(size, '\0');
    for (size_t k = 0; k < size; ++k) {
        s[k] = static_cast<char>('a' + k % 26);
    }
    return s;
}

// Interrupted and short transfers are taken up again; a failed one ends the
// loop with the failure.
TEST(FileLoops, GoOnAfterShortTransfersAndInterruptions) {
    const std::string text = text_of(1000);
    struct Case {
        Mode mode;
        bool whole;
    } const cases[] = {{Mode::interrupt, true}, {Mode::partial, true}, {Mode::once, false}};
    for (const Case &c : cases) {
        // Steps: 0 open; the loop's first call is step 1, later ones follow it.
        for (uint64_t step = 1; step < 4; ++step) {
            SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)) + " step " + std::to_string(step));
            TempRoot root;
            std::filesystem::create_directories(root.host("/data"));
            meter::host::fault_arm(step, c.mode);
            int fd = sys_open("/data/f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            const ssize_t wrote = sys_write_all(fd, text.data(), text.size());
            sys_close(fd);
            meter::host::fault_disarm();
            if (c.whole) {
                EXPECT_EQ(wrote, static_cast<ssize_t>(text.size()));
                EXPECT_EQ(root.get("/data/f"), text);
            } else if (step == 1) {
                EXPECT_EQ(wrote, -1);
                EXPECT_EQ(errno, EIO);
            }

            root.put("/data/g", text);
            meter::host::fault_arm(step, c.mode);
            fd = sys_open("/data/g", O_RDONLY);
            ASSERT_GE(fd, 0);
            std::string back(text.size() + 10, '\0');
            const ssize_t got = sys_read_all(fd, back.data(), back.size());
            sys_close(fd);
            meter::host::fault_disarm();
            if (c.whole) {
                ASSERT_EQ(got, static_cast<ssize_t>(text.size())) << "short only at the end of the file";
                EXPECT_EQ(back.substr(0, text.size()), text);
            } else if (step == 1) {
                EXPECT_EQ(got, -1);
                EXPECT_EQ(errno, EIO);
            }
        }
    }
}

TEST(FileLoops, ReadAllStopsAtTheEndOfTheFile) {
    TempRoot root;
    root.put("/data/f", "12345");
    const int fd = sys_open("/data/f", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(sys_read_all(fd, buf, 3), 3);
    EXPECT_EQ(sys_read_all(fd, buf, sizeof buf), 2);
    EXPECT_EQ(sys_read_all(fd, buf, sizeof buf), 0);
    sys_close(fd);
}

// Cut, crashed or failed at any step, a replacement leaves the old or the
// new content, and reports success only when the new content is durable.
TEST(ReplaceFile, LeavesTheOldOrTheNewContentWhereverItStops) {
    const std::string old_text = "old content";
    const std::string new_text = text_of(10000);
    for (Mode mode : {Mode::power_cut, Mode::crash, Mode::once}) {
        bool saw_old = false;
        bool saw_new = false;
        for (uint64_t step = 0;; ++step) {
            SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + " step " + std::to_string(step));
            TempRoot root;
            root.put("/data/energy", old_text);
            meter::host::fault_arm(step, mode);
            const int rc = sys_replace_file("/data/energy", new_text.data(), new_text.size());
            const int err = errno;
            const bool fired = meter::host::fault_fired();
            meter::host::fault_disarm();
            if (!fired) {
                EXPECT_EQ(rc, 0);
                meter::host::power_cut();
                EXPECT_EQ(root.get("/data/energy"), new_text) << "durable once it returns";
                meter::host::fault_disarm();
                break;
            }
            EXPECT_EQ(rc, -1) << "a step failed";
            EXPECT_EQ(err, EIO);
            const std::string now = root.get("/data/energy");
            EXPECT_TRUE(now == old_text || now == new_text);
            saw_old = saw_old || now == old_text;
            saw_new = saw_new || now == new_text;
            if (mode == Mode::once) {
                // Only a failed fsync of the folder comes after the rename.
                EXPECT_FALSE(std::filesystem::exists(root.host("/data/energy.tmp"))) << "cleaned up";
            }
            // The power going now keeps only what was durable: the replacement
            // failed, so that is the old content.
            meter::host::power_cut();
            EXPECT_EQ(root.get("/data/energy"), old_text);
            EXPECT_FALSE(std::filesystem::exists(root.host("/data/energy.tmp")));
            meter::host::fault_disarm();
        }
        EXPECT_TRUE(saw_old);
        EXPECT_EQ(saw_new, mode != Mode::power_cut) << "the content is new only past the rename";
    }
}

TEST(ReplaceFile, CreatesAMissingFileWithItsMode) {
    TempRoot root;
    std::filesystem::create_directories(root.host("/config"));
    ASSERT_EQ(sys_replace_file("/config/state", "{}", 2, 0600), 0);
    EXPECT_EQ(root.get("/config/state"), "{}");
    struct stat st {};
    ASSERT_EQ(sys_stat("/config/state", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    meter::host::power_cut();
    EXPECT_EQ(root.get("/config/state"), "{}") << "durable once it returns";
    meter::host::fault_disarm();
    EXPECT_EQ(sys_replace_file("/missing/state", "{}", 2), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace

namespace {

using meter::host::log_count;

TEST(OpenRegular, RefusesWhatElseHoldsTheNameAndMakesItAgain) {
    TempRoot root;
    meter::testing::checkIrregulars(root.path());
    meter::testing::checkReplaceOverIrregulars(root.path());
}

// The models' device nodes are devices to it, as the board's are.
TEST(OpenRegular, RefusesTheModelsDeviceNodes) {
    TempRoot root;
    for (const char *node : {"/dev/zor_adc", "/dev/zor_data/load/1", "/dev/mem"}) {
        SCOPED_TRACE(node);
        mode_t found = 0;
        EXPECT_EQ(sys_open_regular(node, O_RDONLY, 0, &found), -1);
        EXPECT_EQ(errno, SYS_ENOTREG);
        EXPECT_EQ(found, static_cast<mode_t>(S_IFCHR));
    }
}

// A name refused again and again is said once, until it holds a regular
// file again or is gone: then the next thing found there is said again. A
// directory with entries is kept, its removal's failure said once.
TEST(OpenRegular, SaysARefusalOnceASpell) {
    TempRoot root;
    std::filesystem::create_directories(root.host("/data"));
    const std::string refused = "/data/f is a FIFO, not a regular file: not opened";
    const std::string removed = "/data/f was a FIFO, not a regular file: removed, to be made again";
    ASSERT_EQ(::mkfifo(root.host("/data/f").c_str(), 0600), 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(sys_open_regular("/data/f", O_RDONLY), -1);
    }
    EXPECT_EQ(log_count(refused), 1u);
    ASSERT_EQ(sys_remove_irregular("/data/f"), 0);
    EXPECT_EQ(log_count(removed), 1u);
    ASSERT_EQ(sys_replace_file("/data/f", "x", 1), 0);
    for (int k = 0; k < 2; ++k) {
        EXPECT_GE(sys_open_regular("/data/f", O_RDONLY), 0);
    }
    ASSERT_EQ(::unlink(root.host("/data/f").c_str()), 0);
    ASSERT_EQ(::mkfifo(root.host("/data/f").c_str(), 0600), 0);
    EXPECT_EQ(sys_open_regular("/data/f", O_RDONLY), -1);
    EXPECT_EQ(log_count(refused), 2u) << "a new spell";

    ASSERT_EQ(::unlink(root.host("/data/f").c_str()), 0);
    std::filesystem::create_directories(root.host("/data/f/kept"));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(sys_open_regular("/data/f", O_WRONLY | O_CREAT, 0644), -1);
        EXPECT_EQ(sys_remove_irregular("/data/f"), -1);
        EXPECT_EQ(errno, ENOTEMPTY);
    }
    EXPECT_EQ(log_count("/data/f is a directory, not a regular file: not opened"), 1u);
    EXPECT_EQ(log_count("/data/f is a directory, not a regular file, and cannot be removed: Directory not empty"), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(root.host("/data/f/kept")));
}

// A name the program alone owns: an empty directory there is removed,
// another's tree moved aside whole to the first free "<name>.moved.<n>"
// (said once, with both names) and the save goes on at the name; where the
// move is refused the name stays taken, said once, and the save fails.
TEST(FreeOwnName, MovesAnothersTreeAsideForTheSave) {
    const std::string removed = "/data/f was a directory, not a regular file: removed, to be made again";
    const std::string refused = "/data/f is a directory, not a regular file, and cannot be removed: "
                                "Directory not empty";
    struct Case {
        const char *what;
        bool entries;
        bool first_aside_taken;
        bool move_fails;
        const char *aside;  // where the tree goes; "" removed, nullptr stays
    } const cases[] = {
        {"an empty directory", false, false, false, ""},
        {"a directory with entries", true, false, false, "/data/f.moved.0"},
        {"a directory with entries, the first aside name taken", true, true, false, "/data/f.moved.1"},
        {"a directory with entries whose move fails", true, false, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        std::filesystem::create_directories(root.host("/data"));
        if (c.entries) {
            ASSERT_TRUE(meter::testing::anothersTree().make(root.host("/data/f"), ""));
        } else {
            ASSERT_EQ(::mkdir(root.host("/data/f").c_str(), 0700), 0);
        }
        if (c.first_aside_taken) {
            root.put("/data/f.moved.0", "someone's");
        }
        for (int k = 0; k < 3; ++k) {
            if (c.move_fails) {
                // Steps: lstat, rmdir, lstat of the aside name, its rename.
                meter::host::fault_arm(3, Mode::once);
                EXPECT_EQ(sys_free_own_name("/data/f"), -1);
                EXPECT_TRUE(meter::host::fault_fired());
                meter::host::fault_disarm();
            } else {
                EXPECT_EQ(sys_replace_file("/data/f", "x", 1), 0);
            }
        }
        if (!c.aside) {
            EXPECT_TRUE(meter::testing::treeKept(root.host("/data/f")));
            EXPECT_EQ(log_count(refused), 1u) << "said once";
            EXPECT_FALSE(std::filesystem::exists(root.host("/data/f.moved.0")));
            continue;
        }
        EXPECT_EQ(root.get("/data/f"), "x");
        if (c.first_aside_taken) {
            EXPECT_EQ(root.get("/data/f.moved.0"), "someone's") << "left as it was";
        }
        if (*c.aside == 0) {
            EXPECT_EQ(log_count(removed), 1u);
            continue;
        }
        EXPECT_TRUE(meter::testing::treeKept(root.host(c.aside)));
        EXPECT_EQ(log_count(std::string("/data/f was a directory with entries, not a regular file: moved to ") +
                            c.aside + ", to be made again"),
                  1u);
    }
}

// What another writer takes an aside name with, between the meter's check
// and its move (through the name pause): put and judged by host path.
struct Theirs {
    const char *what;
    bool (*put)(const std::string &name);
    bool (*kept)(const std::string &name);
};

const Theirs kTheirs[] = {
    {"a file", [](const std::string &n) { return meter::testing::put(n, "theirs"); },
     [](const std::string &n) { return meter::testing::slurp(n) == "theirs"; }},
    {"an empty directory", [](const std::string &n) { return ::mkdir(n.c_str(), 0700) == 0; },
     [](const std::string &n) { return std::filesystem::is_directory(n) && std::filesystem::is_empty(n); }},
    {"a tree",
     [](const std::string &n) {
         return std::filesystem::create_directories(n + "/inner") && meter::testing::put(n + "/inner/theirs", "t");
     },
     [](const std::string &n) { return meter::testing::slurp(n + "/inner/theirs") == "t"; }},
    // Into the directory the meter claims the name with where the system
    // refuses a rename that cannot replace: the claim is theirs then.
    {"a file put into the meter's claim",
     [](const std::string &n) {
         return std::filesystem::is_directory(n) && meter::testing::put(n + "/theirs", "c");
     },
     [](const std::string &n) { return meter::testing::slurp(n + "/theirs") == "c"; }},
    {"a file in place of the meter's claim",
     [](const std::string &n) {
         return std::filesystem::is_directory(n) && ::rmdir(n.c_str()) == 0 && meter::testing::put(n, "instead");
     },
     [](const std::string &n) { return meter::testing::slurp(n) == "instead"; }},
};

// What acts on the meter's claim, not on a free name.
bool onTheClaim(const Theirs &thing) { return &thing >= &kTheirs[3]; }

// The name pause of another writer that takes `name` once, at the first step
// that makes it while it is free (while it is the meter's claim, for a file
// put into the claim), and makes what it put durable, as a careful writer
// does.
void takeOnce(const TempRoot &root, const std::string &name, const Theirs &thing, bool *taken) {
    *taken = false;
    meter::host::set_name_pause([&root, name, &thing, taken](const std::string &made) {
        const bool claimed = std::filesystem::is_directory(root.host(name));
        const bool wanted = onTheClaim(thing) ? claimed : !std::filesystem::exists(root.host(name));
        if (*taken || made != name || !wanted || !thing.put(root.host(name))) {
            return;
        }
        *taken = true;
        sys_fsync_dir("/data");
        sys_fsync_dir(name.c_str());
    });
}

// An aside name that another writer takes between the meter's check and
// its move, with anything, keeps what they put: the tree goes to the next
// free name, whole, and the saves go on, the move said once. Where the
// system refuses a rename that cannot replace (a file system without the
// flag, a kernel without the call), that is said once, and the name is
// claimed with a directory first: another writer's file put into the claim,
// or in its place, is kept as theirs too. So for the tree at the file's name
// (met by the rename) and at its temporary file's (met by the open).
TEST(FreeOwnName, AnAsideNameTakenMeanwhileKeepsWhatAnotherWriterPut) {
    const std::string refusal = "refuses a rename that cannot replace";
    for (const int refused : {0, EINVAL, ENOSYS}) {
        for (const Theirs &thing : kTheirs) {
            if (onTheClaim(thing) && refused == 0) {
                continue;  // no claim is made
            }
            // The file's own name (the rename), its temporary file's (the open).
            for (const std::string tree : {"/data/f", "/data/f.tmp"}) {
                SCOPED_TRACE(std::string(thing.what) + ", flag refused with " + std::to_string(refused) +
                             ", the tree at " + tree);
                TempRoot root;
                std::filesystem::create_directories(root.host("/data"));
                ASSERT_TRUE(meter::testing::anothersTree().make(root.host(tree), ""));
                meter::host::rename_noreplace_refused(refused);
                bool taken = false;
                takeOnce(root, tree + ".moved.0", thing, &taken);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(sys_replace_file("/data/f", "x", 1), 0);
                }
                meter::host::set_name_pause(nullptr);
                EXPECT_TRUE(taken);
                EXPECT_EQ(root.get("/data/f"), "x");
                EXPECT_TRUE(thing.kept(root.host(tree + ".moved.0"))) << "theirs, as they put it";
                EXPECT_TRUE(meter::testing::treeKept(root.host(tree + ".moved.1")));
                EXPECT_EQ(meter::host::log_count(tree + " was a directory with entries, not a regular file: moved to " +
                                                 tree + ".moved.1, to be made again"),
                          1u);
                size_t said = 0;
                for (const auto &line : meter::host::log_lines()) {
                    said += line.text.find(refusal) != std::string::npos ? 1 : 0;
                }
                EXPECT_EQ(said, refused == 0 ? 0u : 1u);
                // Nothing beside: no claim of the meter's left empty.
                EXPECT_FALSE(std::filesystem::exists(root.host(tree + ".moved.2")));
            }
        }
    }
}

// Random saves of a name, with another writer's tree put at it now and
// then, other writers taking aside names beforehand or between the meter's
// check and its move, the no-replace rename honoured or refused, and a step
// of the save failing or the power going at it (ASIDE_NAME_SEED=n repeats
// a run). After each step: every tree put at the name is whole at exactly
// one name, whatever another writer put at an aside name is there as they
// put it, and the name holds the old or the new save (the new one when the
// save said so).
TEST(FreeOwnName, RandomTakersOfAsideNamesAndPowerCutsLoseNothing) {
    const unsigned seed = meter::host::testSeed("ASIDE_NAME_SEED");
    SCOPED_TRACE("ASIDE_NAME_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    TempRoot root;
    std::filesystem::create_directories(root.host("/data"));
    std::map<std::string, const Theirs *> theirs;  // aside name -> what another writer put there
    int trees = 0;
    // What the name may hold after a power cut ("" for anything but a
    // regular file): what it held since its folder was last durable.
    std::set<std::string> could = {""};
    const int refusals[] = {0, EINVAL, ENOSYS};
    for (int event = 0; event < 150; ++event) {
        SCOPED_TRACE("event " + std::to_string(event));
        const unsigned what = rng() % 5;
        if (what == 0) {
            if (std::filesystem::is_directory(root.host("/data/f"))) {
                continue;
            }
            std::filesystem::remove(root.host("/data/f"));
            const std::string tree = root.host("/data/f");
            ASSERT_TRUE(std::filesystem::create_directories(tree + "/inner"));
            meter::testing::put(tree + "/inner/keep", "kept");
            meter::testing::put(tree + "/id", std::to_string(trees++));
            ASSERT_EQ(sys_fsync_dir("/data"), 0);
            could = {""};
        } else if (what == 1) {
            const std::string name = "/data/f.moved." + std::to_string(rng() % 30);
            const Theirs &thing = kTheirs[rng() % 3];
            if (!std::filesystem::exists(std::filesystem::symlink_status(root.host(name)))) {
                ASSERT_TRUE(thing.put(root.host(name)));
                ASSERT_EQ(sys_fsync_dir("/data"), 0);
                theirs[name] = &thing;
            }
        } else {
            const std::string content = "save " + std::to_string(event);
            meter::host::rename_noreplace_refused(refusals[rng() % 3]);
            // Another writer takes the first aside name free now.
            std::string free_name;
            for (int n = 0; free_name.empty() && n < 100; ++n) {
                const std::string name = "/data/f.moved." + std::to_string(n);
                if (!std::filesystem::exists(std::filesystem::symlink_status(root.host(name)))) {
                    free_name = name;
                }
            }
            const unsigned taker = rng() % 6;
            bool taken = false;
            if (taker < std::size(kTheirs)) {
                takeOnce(root, free_name, kTheirs[taker], &taken);
            }
            const unsigned fault = rng() % 3;
            const uint64_t step = rng() % 25;
            if (fault != 0) {
                meter::host::fault_arm(step, fault == 1 ? Mode::power_cut : Mode::once);
            }
            const bool saved = sys_replace_file("/data/f", content.data(), content.size()) == 0;
            bool cut = fault == 1 && meter::host::fault_fired();
            if (fault == 0 && rng() % 2 == 0) {
                meter::host::power_cut();  // after the save
                cut = true;
            }
            meter::host::fault_disarm();
            meter::host::set_name_pause(nullptr);
            meter::host::rename_noreplace_refused(0);
            if (taken) {
                theirs[free_name] = &kTheirs[taker];
            }
            const std::string now = meter::testing::slurp(root.host("/data/f"));
            if (saved) {
                EXPECT_EQ(now, content) << "a save said done";
                could = {content};
            } else {
                EXPECT_TRUE(could.count(now) != 0 || now == content) << "\"" << now << "\": neither old nor new";
                if (cut) {
                    could = {now};
                } else {
                    could.insert(now);
                }
            }
        }
        // Every tree once, whole; theirs as they put it.
        std::map<std::string, int> seen;
        for (const auto &e : std::filesystem::directory_iterator(root.host("/data"))) {
            const std::string id = meter::testing::slurp(e.path().string() + "/id");
            if (!id.empty()) {
                ++seen[id];
                ASSERT_TRUE(meter::testing::treeKept(e.path().string())) << e.path();
            }
        }
        ASSERT_EQ(seen.size(), static_cast<size_t>(trees));
        for (const auto &[id, count] : seen) {
            ASSERT_EQ(count, 1) << "tree " << id << " at one name";
        }
        for (const auto &[name, thing] : theirs) {
            ASSERT_TRUE(thing->kept(root.host(name))) << name << ": " << thing->what;
        }
    }
}

// The open is one step of the fault injection, as sys_open's.
TEST(OpenRegular, IsOneStepOfTheFaultInjection) {
    TempRoot root;
    root.put("/data/f", "abc");
    meter::host::fault_arm(0, Mode::once);
    EXPECT_EQ(sys_open_regular("/data/f", O_RDONLY), -1);
    EXPECT_EQ(errno, EIO);
    meter::host::fault_disarm();
    const int fd = sys_open_regular("/data/f", O_RDONLY);
    ASSERT_GE(fd, 0);
    meter::host::fault_arm(0, Mode::once);
    char c;
    EXPECT_EQ(sys_read(fd, &c, 1), -1) << "a plain file's descriptor";
    meter::host::fault_disarm();
    EXPECT_EQ(sys_close(fd), 0);
}

}  // namespace
