// What survives a simulated power cut: only what was made durable, file data
// by an fsync of the file and names by an fsync of their folder.

#include "meter/host.h"
#include "meter/sysio.h"
#include "irregulars.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using meter::host::TempRoot;

// Writes text to a board file opened with flags; fsyncs it when asked.
void write_file(const char *path, int flags, const std::string &text, bool fsync) {
    const int fd = sys_open(path, flags, 0644);
    // A failed ASSERT here returns only from write_file, not from the test, so the calling lambda
    // goes on with its next step.
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    // sys_write_all must report the whole length; a short count fails the case.
    ASSERT_EQ(sys_write_all(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // This fsync makes only the file's data durable. The tests below show that a new name also
    // needs an fsync of its folder.
    if (fsync) {
        ASSERT_EQ(sys_fsync(fd), 0);
    }
    ASSERT_EQ(sys_close(fd), 0);
}

// With O_TRUNC, writing to /data/f starts from an empty file, which is what the "truncated and
// rewritten" cases rely on.
constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC;

// A missing file gives nullopt, so an absent file and an empty one ("") stay apart when compared
// with Case::after.
std::optional<std::string> content(const TempRoot &root, const char *path) {
    if (!std::filesystem::exists(root.host(path))) {
        return std::nullopt;
    }
    return root.get(path);
}

// Each case starts from /data/f holding durable "old". For example, writing "NE" in place without
// O_TRUNC and fsyncing leaves "NE" over the first two bytes of "old", which gives "NEd".
TEST(PowerCut, KeepsOnlyWhatWasMadeDurable) {
    struct Case {
        const char *name;
        std::function<void()> act;  // on /data/f, which holds "old" at the start
        const char *path;
        std::optional<std::string> after;  // nullopt: no such file
    } const cases[] = {
        {"new file, no fsync",
         [] { write_file("/data/n", kCreate, "new", false); }, "/data/n", std::nullopt},
        {"new file, fsync, folder not fsynced",
         [] { write_file("/data/n", kCreate, "new", true); }, "/data/n", std::nullopt},
        {"new file, fsync, folder fsync",
         [] {
             // The file is fsynced and so is its folder, so both the data and the name of the new
             // file survive.
             write_file("/data/n", kCreate, "new", true);
             ASSERT_EQ(sys_fsync_dir("/data"), 0);
         },
         "/data/n", "new"},
        {"new file, folder fsync, file not fsynced",
         [] {
             // Only the folder is fsynced. The name survives but the unsynced data does not, so
             // the file comes back empty ("").
             write_file("/data/n", kCreate, "new", false);
             ASSERT_EQ(sys_fsync_dir("/data"), 0);
         },
         "/data/n", ""},
        {"overwritten in place, no fsync",
         [] { write_file("/data/f", O_WRONLY, "NE", false); }, "/data/f", "old"},
        {"overwritten in place, fsync",
         [] { write_file("/data/f", O_WRONLY, "NE", true); }, "/data/f", "NEd"},
        {"truncated and rewritten, no fsync",
         [] { write_file("/data/f", kCreate, "new content", false); }, "/data/f", "old"},
        {"truncated and rewritten, fsync",
         [] { write_file("/data/f", kCreate, "new content", true); }, "/data/f", "new content"},
        {"appended, no fsync",
         [] { write_file("/data/f", O_WRONLY | O_APPEND, "+more", false); }, "/data/f", "old"},
        {"appended, fsync",
         [] { write_file("/data/f", O_WRONLY | O_APPEND, "+more", true); }, "/data/f", "old+more"},
        {"renamed over, folder not fsynced",
         [] {
             // The temp file's data is durable, but the rename was never made durable. The cut
             // puts "old" back at /data/f.
             write_file("/data/f.tmp", kCreate, "new", true);
             ASSERT_EQ(sys_rename("/data/f.tmp", "/data/f"), 0);
         },
         "/data/f", "old"},
        {"renamed over, the temporary name is gone too",
         [] {
             // Same steps as the case before. The creation of f.tmp was never made durable by a
             // folder fsync either, so after the cut neither name holds the new file.
             write_file("/data/f.tmp", kCreate, "new", true);
             ASSERT_EQ(sys_rename("/data/f.tmp", "/data/f"), 0);
         },
         "/data/f.tmp", std::nullopt},
        {"renamed over, folder fsync",
         [] {
             write_file("/data/f.tmp", kCreate, "new", true);
             ASSERT_EQ(sys_rename("/data/f.tmp", "/data/f"), 0);
             // The folder fsync after the rename is what makes the new content at /data/f durable.
             ASSERT_EQ(sys_fsync_dir("/data"), 0);
         },
         "/data/f", "new"},
        {"renamed over without the data's fsync, folder fsync",
         [] {
             // The rename is durable but the data is not. /data/f survives and points at a file
             // whose content was lost, so it reads as "".
             write_file("/data/f.tmp", kCreate, "new", false);
             ASSERT_EQ(sys_rename("/data/f.tmp", "/data/f"), 0);
             ASSERT_EQ(sys_fsync_dir("/data"), 0);
         },
         "/data/f", ""},
        {"renamed away, folder not fsynced",
         [] { ASSERT_EQ(sys_rename("/data/f", "/data/g"), 0); }, "/data/f", "old"},
        {"renamed away: the new name goes",
         [] { ASSERT_EQ(sys_rename("/data/f", "/data/g"), 0); }, "/data/g", std::nullopt},
        {"removed, folder not fsynced",
         [] { ASSERT_EQ(sys_unlink("/data/f"), 0); }, "/data/f", "old"},
        {"removed, folder fsync",
         [] {
             // An unlink is undone by a cut unless the folder is fsynced afterwards.
             ASSERT_EQ(sys_unlink("/data/f"), 0);
             ASSERT_EQ(sys_fsync_dir("/data"), 0);
         },
         "/data/f", std::nullopt},
        {"overwritten and removed: back with its durable data",
         [] {
             // The unsynced overwrite is lost along with the unsynced unlink, so the name comes
             // back with its last durable data.
             write_file("/data/f", O_WRONLY, "NEW", false);
             ASSERT_EQ(sys_unlink("/data/f"), 0);
         },
         "/data/f", "old"},
        {"folder fsync through a descriptor of the folder",
         [] {
             write_file("/data/n", kCreate, "new", true);
             // Fsyncing a descriptor opened on the folder with O_DIRECTORY counts the same as
             // sys_fsync_dir.
             const int fd = sys_open("/data", O_RDONLY | O_DIRECTORY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(sys_fsync(fd), 0);
             ASSERT_EQ(sys_close(fd), 0);
         },
         "/data/n", "new"},
        {"new folder whose parent was not fsynced goes with its files",
         [] {
             // Fsyncing set_0 makes t's entry durable inside it, but set_0's own entry in /data is
             // not durable. The whole folder, and everything in it, is gone after the cut.
             ASSERT_EQ(sys_mkdir("/data/set_0", 0755), 0);
             write_file("/data/set_0/t", kCreate, "trend", true);
             ASSERT_EQ(sys_fsync_dir("/data/set_0"), 0);
         },
         "/data/set_0", std::nullopt},
        {"new folder, parent fsync",
         [] {
             ASSERT_EQ(sys_mkdir("/data/set_0", 0755), 0);
             // The parent fsync records set_0 before t is created. The later fsyncs of t and set_0
             // then make t durable.
             ASSERT_EQ(sys_fsync_dir("/data"), 0);
             write_file("/data/set_0/t", kCreate, "trend", true);
             ASSERT_EQ(sys_fsync_dir("/data/set_0"), 0);
         },
         "/data/set_0/t", "trend"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for every case, so no case sees another's leftovers.
        TempRoot root;
        // Content written with put counts as durable; every "old" expectation depends on that.
        root.put("/data/f", "old");
        c.act();
        // Drops whatever was not durable. File calls then fail until fault_disarm.
        meter::host::power_cut();
        if (c.after) {
            EXPECT_EQ(content(root, c.path), c.after);
        } else {
            // A nullopt expectation is checked on the host path directly.
            EXPECT_FALSE(std::filesystem::exists(root.host(c.path)));
        }
        // Restores the power. Without this, the next case's calls would fail with EIO.
        meter::host::fault_disarm();
    }
}

TEST(PowerCut, StepsFailUntilThePowerIsBack) {
    TempRoot root;
    root.put("/data/f", "old");
    meter::host::power_cut();
    // While the power is out, every call fails with -1 and EIO.
    EXPECT_EQ(sys_open("/data/f", O_RDONLY), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sys_replace_file("/data/f", "new", 3), -1);
    meter::host::fault_disarm();
    // Once the power is back, sys_replace_file works again.
    EXPECT_EQ(sys_replace_file("/data/f", "new", 3), 0);
    meter::host::power_cut();
    // root.get reads the host copy directly, so it can check the state while the power is cut.
    // Here "new" survives the second cut.
    EXPECT_EQ(root.get("/data/f"), "new") << "a durable state after a cut is the base of the next";
    meter::host::fault_disarm();
}

// A file written in several writes and fsynced now and then keeps what the
// last fsync covered, wherever the power goes.
TEST(PowerCut, AppendsSurviveUpToTheLastFsync) {
    const std::vector<std::string> records = {"r1;", "r2;", "r3;"};
    // step is the index of the call at which the cut fires. The loop moves the cut later until a
    // run ends with no fault fired.
    for (uint64_t step = 0;; ++step) {
        SCOPED_TRACE("cut at step " + std::to_string(step));
        TempRoot root;
        root.put("/data/log", "r0;");
        // For example, with step 3 the first fsync fails and the log stays "r0;". With step 4 the
        // log is "r0;r1;". With step 10 the cut hits close, after all three fsyncs.
        meter::host::fault_arm(step, meter::host::Mode::power_cut);
        // Each record is two writes, fsynced after the record: 0 open, then
        // per record a write, a write and an fsync, then close.
        std::string synced = "r0;";
        const int fd = sys_open("/data/log", O_WRONLY | O_APPEND);
        bool ok = fd >= 0;
        for (const std::string &r : records) {
            // Short-circuiting stops all calls once one step fails, so synced ends at the last
            // fsync that succeeded. The second write carries the remaining byte of each record.
            ok = ok && sys_write(fd, r.data(), 2) == 2 && sys_write(fd, r.data() + 2, r.size() - 2) > 0 &&
                 sys_fsync(fd) == 0;
            if (ok) {
                synced += r;
            }
        }
        // close is itself a step (step 10), and its result is ignored.
        sys_close(fd);
        // Read before disarming, so the exit test uses this run's outcome.
        const bool fired = meter::host::fault_fired();
        meter::host::fault_disarm();
        EXPECT_EQ(root.get("/data/log"), synced);
        if (!fired) {
            // With no cut at all, every record must have been synced.
            EXPECT_EQ(synced, "r0;r1;r2;r3;");
            break;
        }
    }
}

// The crash of the program alone loses nothing it wrote, even unsynced; the
// power going later takes back what was not durable.
TEST(PowerCut, ACrashKeepsThePageCacheUntilThePowerGoes) {
    TempRoot root;
    root.put("/data/f", "old");
    meter::host::fault_arm(2, meter::host::Mode::crash);  // 0 open, 1 write, 2 close
    const int fd = sys_open("/data/f", O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // Steps before the crash step work normally.
    EXPECT_EQ(sys_write(fd, "new", 3), 3);
    EXPECT_EQ(sys_close(fd), -1);
    // After the crash the page cache still holds the unsynced write.
    EXPECT_EQ(root.get("/data/f"), "new");
    meter::host::power_cut();
    // The cut takes back both the truncate and the write, because neither was fsynced.
    EXPECT_EQ(root.get("/data/f"), "old");
    meter::host::fault_disarm();
}

// A way of replacing a file that leaves out an fsync is caught: after some
// cut the file is neither old nor new, or a reported success does not last.
TEST(PowerCut, TellsAMissingFsync) {
    struct Case {
        const char *name;
        bool fsync_file;
        bool fsync_folder;
        bool sound;
    } const cases[] = {
        {"both fsyncs", true, true, true},
        {"no fsync of the data", false, true, false},
        {"no fsync of the folder", true, false, false},
    };
    for (const Case &c : cases) {
        // sound must hold at every cut point of a way for that way to count as sound.
        bool sound = true;
        for (uint64_t step = 0;; ++step) {
            TempRoot root;
            root.put("/data/f", "old");
            meter::host::fault_arm(step, meter::host::Mode::power_cut);
            const int fd = sys_open("/data/f.tmp", kCreate, 0644);
            bool ok = fd >= 0 && sys_write_all(fd, "new", 3) == 3 && (!c.fsync_file || sys_fsync(fd) == 0);
            // close runs whatever happened before it, and its failure also clears ok.
            ok = sys_close(fd) == 0 && ok;
            // The rename is tried only if every earlier step reported success.
            ok = ok && sys_rename("/data/f.tmp", "/data/f") == 0 && (!c.fsync_folder || sys_fsync_dir("/data") == 0);
            const bool fired = meter::host::fault_fired();
            meter::host::power_cut();  // whatever had not been cut yet
            const std::string after = root.get("/data/f");
            // The file must be wholly old or wholly new, and any sequence that reported success
            // must leave "new". Example: without the folder fsync, a run with no fault reports
            // success, but the final cut reverts the rename to "old", so that way is unsound.
            sound = sound && (after == "old" || after == "new") && (!ok || after == "new");
            meter::host::fault_disarm();
            // Once the armed step lies past the last call, every cut point has been tried.
            if (!fired) {
                break;
            }
        }
        EXPECT_EQ(sound, c.sound) << c.name;
    }
}

// Each file call is one step that a fault can fail, without effect.
TEST(PowerCut, EveryFileCallIsAStep) {
    struct Case {
        const char *name;
        std::function<int()> call;
    } const cases[] = {
        {"rename", [] { return sys_rename("/data/f", "/data/g"); }},
        {"rename that cannot replace", [] { return sys_rename_noreplace("/data/f", "/data/g"); }},
        {"unlink", [] { return sys_unlink("/data/f"); }},
        {"stat",
         [] {
             struct stat st {};
             return sys_stat("/data/f", &st);
         }},
        {"mkdir", [] { return sys_mkdir("/data/d", 0755); }},
        {"list_dir",
         [] {
             std::vector<std::string> names;
             return sys_list_dir("/data", &names);
         }},
        {"fsync_dir", [] { return sys_fsync_dir("/data"); }},
    };
    for (const Case &c : cases) {
        TempRoot root;
        root.put("/data/f", "old");
        // Only the very first call (step 0) fails.
        meter::host::fault_arm(0, meter::host::Mode::once);
        // errno is cleared so the EIO check proves the failed call set it.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(errno, EIO) << c.name;
        // The failed call still counts as one step.
        EXPECT_EQ(meter::host::fault_steps(), 1u) << c.name;
        // Succeeding the second time shows the first call changed nothing. For example, a second
        // rename or unlink of /data/f, or a second mkdir of /data/d, would fail if the first one
        // had taken effect.
        EXPECT_EQ(c.call(), 0) << c.name << ": the next step works";
        meter::host::fault_disarm();
    }
}

// A rename that cannot replace leaves whatever holds the name as it was
// (EEXIST), moves nothing where the system refuses the flag, and is
// journaled as a rename: after a power cut what it moved is at exactly one
// of its names, the old one unless a folder it left or went to was fsynced
// after it. So within a folder and into another one.
TEST(PowerCut, ARenameThatCannotReplaceIsJournaledAsARename) {
    const auto tree = meter::testing::anothersTree().make;
    struct Source {
        const char *what;
        bool (*make)(const std::string &name, const std::string &beside);
        bool (*whole)(const std::string &name);
    } const sources[] = {
        {"a file", [](const std::string &n, const std::string &) { return meter::testing::put(n, "mine"); },
         [](const std::string &n) { return meter::testing::slurp(n) == "mine"; }},
        {"a tree", tree, meter::testing::treeKept},
    };
    struct Target {
        const char *what;
        bool (*make)(const std::string &name, const std::string &beside);  // nullptr: nothing there
        bool (*kept)(const std::string &name);
    } const targets[] = {
        {"nothing", nullptr, nullptr},
        {"a file", [](const std::string &n, const std::string &) { return meter::testing::put(n, "theirs"); },
         [](const std::string &n) { return meter::testing::slurp(n) == "theirs"; }},
        {"an empty directory",
         [](const std::string &n, const std::string &) { return ::mkdir(n.c_str(), 0700) == 0; },
         [](const std::string &n) { return std::filesystem::is_empty(n); }},
        {"a tree", tree, meter::testing::treeKept},
    };
    // The enumerator order must match the order of said[], which is indexed by the enumerator's
    // value.
    enum class After { nothing, cut, sync_from_then_cut, sync_to_then_cut, refused };
    const After afters[] = {After::nothing, After::cut, After::sync_from_then_cut, After::sync_to_then_cut,
                            After::refused};
    for (const Source &from : sources) {
        for (const Target &to : targets) {
            for (const char *folder : {"/data", "/other"}) {
                for (const After after : afters) {
                    const char *const said[] = {"nothing", "a cut", "the fsync of the folder it left, a cut",
                                                "the fsync of the folder it went to, a cut", "the flag refused"};
                    SCOPED_TRACE(std::string(from.what) + " onto " + to.what + " in " + folder + ", then " +
                                 said[static_cast<int>(after)]);
                    // b is in /data (a rename within a folder) or in /other (a rename into another
                    // folder).
                    const std::string b = std::string(folder) + "/b";
                    TempRoot root;
                    std::filesystem::create_directories(root.host("/data"));
                    std::filesystem::create_directories(root.host(folder));
                    // Sources and targets are built straight on host paths, before reset.
                    ASSERT_TRUE(from.make(root.host("/data/a"), ""));
                    if (to.make != nullptr) {
                        ASSERT_TRUE(to.make(root.host(b), ""));
                    }
                    meter::host::reset();  // all of it durable
                    if (after == After::refused) {
                        // The next rename that cannot replace fails with EINVAL, as a system
                        // refusing the flag would.
                        meter::host::rename_noreplace_refused(EINVAL);
                    }
                    errno = 0;
                    const int rc = sys_rename_noreplace("/data/a", b.c_str());
                    // errno is saved at once, before later calls can change it.
                    const int err = errno;
                    if (after == After::refused) {
                        EXPECT_EQ(rc, -1);
                        EXPECT_EQ(err, EINVAL);
                    } else if (to.make != nullptr) {
                        EXPECT_EQ(rc, -1);
                        EXPECT_EQ(err, EEXIST);
                    } else {
                        EXPECT_EQ(rc, 0);
                    }
                    // In the /data case both choices fsync the same folder.
                    if (after == After::sync_from_then_cut || after == After::sync_to_then_cut) {
                        ASSERT_EQ(sys_fsync_dir(after == After::sync_from_then_cut ? "/data" : folder), 0);
                    }
                    // The "nothing" and "refused" cases are checked without any cut.
                    if (after != After::nothing && after != After::refused) {
                        meter::host::power_cut();
                        meter::host::fault_disarm();
                    }
                    // The move lasts if the rename succeeded and the cut did not come before a
                    // folder fsync. Example: rc 0 with sync_to_then_cut in /other fsyncs /other,
                    // so the source is at b. With After::cut it is back at /data/a.
                    const bool moved = rc == 0 && after != After::cut;
                    EXPECT_EQ(from.whole(root.host(moved ? b : "/data/a")), true);
                    if (to.make != nullptr) {
                        // An existing target is left as it was, whether or not a cut follows.
                        EXPECT_TRUE(to.kept(root.host(b))) << "left as it was";
                    } else {
                        // With no target, the source must not also remain at its other name.
                        EXPECT_FALSE(std::filesystem::exists(root.host(moved ? "/data/a" : b)))
                            << "at one name only";
                    }
                }
            }
        }
    }
}

TEST(PowerCut, ListingsLeaveOutTheHostsOwnFiles) {
    TempRoot root;
    root.put("/data/f", "old");
    ASSERT_EQ(sys_unlink("/data/f"), 0);  // kept for a cut outside the board's tree
    std::vector<std::string> names;
    // The unlinked /data/f and whatever the host keeps for a later cut must not show up; the
    // listing holds only "data".
    ASSERT_EQ(sys_list_dir("/", &names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"data"});
}

}  // namespace
