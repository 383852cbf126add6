// The file calls composed of the primitives, on the host platform, whose
// fault injection interrupts, shortens, fails or cuts each of their steps.

#include "meter/host.h"
#include "meter/sysio.h"
#include "open_regular_cases.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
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
