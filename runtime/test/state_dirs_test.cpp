// The state folders on the simulated board: parents made as needed, a
// failure reported and the rest still made, each folder durable once made.
#include "runtime/state_dirs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "log_lines.h"
#include "runtime/log.h"
#include "temp_root.h"

namespace {

using meter::host::TempRoot;
using logtest::Lines;
using logtest::textsOf;

// The six folders one call makes for loads 0 and 3 and input 1: the state root, its loads and
// inputs folders, and one folder per id beneath them.
const std::vector<std::string> kAll = {"/config/talvik",         "/config/talvik/loads",   "/config/talvik/inputs",
                                       "/config/talvik/loads/0", "/config/talvik/loads/3", "/config/talvik/inputs/1"};

// Each case builds its own tree under a fresh root, calls the creator once for loads 0 and 3 and
// input 1, then checks the result, the log lines and which folders exist.
TEST(StateDirectories, MadeWithTheirParentsAndEachFailureReported) {
    logSetLevel(6);
    struct Case {
        const char *name;
        std::vector<std::string> folders; // made before
        std::vector<std::string> files;   // written before
        bool result;
        Lines lines;
        // Only the folders listed here are checked. In the blocked case the same error comes three
        // times, as many as the folders at or below the blocked path (loads, loads/0, loads/3),
        // and only the inputs branch is listed: a failure under loads does not stop the inputs
        // from being made.
        std::vector<std::string> made;
    } const cases[] = {
        {"an empty /config", {}, {}, true, {}, kAll},
        {"some there already", {"/config/talvik/loads/3"}, {"/config/talvik/loads/3/state"}, true, {}, kAll},
        {"a file in place of the loads' folder",
         {"/config/talvik"},
         {"/config/talvik/loads"},
         false,
         {"error Cannot create /config/talvik/loads: Not a directory",
          "error Cannot create /config/talvik/loads: Not a directory",
          "error Cannot create /config/talvik/loads: Not a directory"},
         {"/config/talvik/inputs", "/config/talvik/inputs/1"}},
    };
    for (const Case &c : cases) {
        TempRoot root;
        for (const std::string &f : c.folders) {
            // create_directories makes every missing parent, so a deep folder such as loads/3 also
            // brings talvik and loads.
            std::filesystem::create_directories(root.host(f));
        }
        for (const std::string &f : c.files) {
            // The file's parent is made first, or the ofstream could not open; the temporary
            // stream writes one byte and closes at the end of the statement.
            std::filesystem::create_directories(std::filesystem::path(root.host(f)).parent_path());
            std::ofstream(root.host(f)) << "x";
        }
        // Log lines go to stdout, so capturing it lets textsOf split them into the texts each case
        // expects.
        testing::internal::CaptureStdout();
        EXPECT_EQ(runtimeCreateStateDirectories({0, 3}, {1}), c.result) << c.name;
        EXPECT_EQ(textsOf(testing::internal::GetCapturedStdout()), c.lines) << c.name;
        for (const std::string &f : c.made) {
            EXPECT_TRUE(std::filesystem::is_directory(root.host(f))) << c.name << ": " << f;
        }
        // Files already in place must still exist: making the folders around them does not replace
        // them.
        for (const std::string &f : c.files) {
            EXPECT_TRUE(std::filesystem::exists(root.host(f))) << c.name << ": " << f;
        }
    }
}

// Each pass arms one failure at the next step, starting from the first; the first pass in which
// nothing fires is the last, so each step the call reached has failed once.
TEST(StateDirectories, AFailedStepIsReportedAndTheNextStartUpCompletesIt) {
    logSetLevel(6);
    for (uint64_t step = 0;; ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + " fails");
        TempRoot root;
        meter::host::fault_arm(step, meter::host::Mode::once);
        testing::internal::CaptureStdout();
        const bool made = runtimeCreateStateDirectories({0, 3}, {1});
        const Lines lines = textsOf(testing::internal::GetCapturedStdout());
        const bool fired = meter::host::fault_fired();
        meter::host::fault_disarm();
        // The call returns false exactly when the armed failure fired, and prints lines exactly
        // then.
        EXPECT_EQ(made, !fired);
        EXPECT_EQ(lines.empty(), !fired);
        if (fired) {
            ASSERT_FALSE(lines.empty());
            // rfind from position 0 matches only at the start, so this checks that the first line
            // begins with the error prefix.
            EXPECT_EQ(lines.front().rfind("error Cannot create /config", 0), 0u) << lines.front();
        }
        // A second call with nothing armed stands for the next start-up: it must succeed, print
        // nothing and leave all six folders in place.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(runtimeCreateStateDirectories({0, 3}, {1}));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        for (const std::string &f : kAll) {
            EXPECT_TRUE(std::filesystem::is_directory(root.host(f))) << f;
        }
        if (!fired) {
            break;
        }
        // Caps the loop at 200 steps, so a failure that fires at every step ends the test instead
        // of looping forever.
        ASSERT_LT(step, 200u);
    }
}

TEST(StateDirectories, MadeFoldersSurviveAPowerCut) {
    TempRoot root;
    ASSERT_TRUE(runtimeCreateStateDirectories({0, 3}, {1}));
    meter::host::power_cut();
    meter::host::fault_disarm();
    for (const std::string &f : kAll) {
        EXPECT_TRUE(std::filesystem::is_directory(root.host(f))) << f;
    }
}

// Only folders whose name cannot be a load id go, with their state files;
// the folder of every load id stays (a load a mapping does not hold now
// comes back with its configuration), and so does anything that is no folder.
TEST(StateDirectories, OnlyFoldersNamedByNoLoadIdGo) {
    // kept holds load ids 0, 3, 12 and 47, plus notes, which root.put writes as a file and which
    // stays although its name is no load id.
    logSetLevel(6);
    const std::vector<std::string> kept = {
        "/config/talvik/loads/0/analog-input-1", "/config/talvik/loads/3/binary-value-1_flag",
        "/config/talvik/loads/12/analog-input-1", "/config/talvik/loads/47/analog-input-9",
        "/config/talvik/loads/notes"};
    // Each name here is rejected: 48 lies past the kept 47, 03 has a leading zero, -1 is negative,
    // x is no number; x also holds a nested folder, so removal takes whole trees.
    const std::vector<std::string> stray = {
        "/config/talvik/loads/48/analog-input-1", "/config/talvik/loads/4294967291/analog-input-1_bu",
        "/config/talvik/loads/03/analog-input-1", "/config/talvik/loads/-1/analog-input-1",
        "/config/talvik/loads/x/inner/analog-input-1"};
    for (uint64_t step = 0;; ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + " fails");
        TempRoot root;
        for (const std::string &f : kept) {
            root.put(f, "{}");
        }
        for (const std::string &f : stray) {
            root.put(f, "{}");
        }
        meter::host::fault_arm(step, meter::host::Mode::once);
        testing::internal::CaptureStdout();
        const bool removed = runtimeRemoveStrayLoadDirectories();
        const Lines lines = textsOf(testing::internal::GetCapturedStdout());
        const bool fired = meter::host::fault_fired();
        meter::host::fault_disarm();
        if (!fired) {
            EXPECT_TRUE(removed);
            // With no failure there is one notice line per stray folder, five in all, among them
            // the line for 48.
            EXPECT_EQ(lines.size(), stray.size());
            EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                                  "notice Removed the state folder /config/talvik/loads/48: no load of the "
                                  "meter has its name") != lines.end());
        }
        // The next start-up removes what a failure left.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(runtimeRemoveStrayLoadDirectories());
        // The second call's output is captured only to keep it off the test log, and is dropped.
        testing::internal::GetCapturedStdout();
        for (const std::string &f : kept) {
            EXPECT_EQ(root.get(f), "{}") << f;
        }
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(root.host("/config/talvik/loads"))) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        // directory_iterator gives no set order, so the names are sorted first; sorting compares
        // text, which puts 12 before 3.
        EXPECT_EQ(names, (std::vector<std::string>{"0", "12", "3", "47", "notes"}));
        if (!fired) {
            break;
        }
        ASSERT_LT(step, 200u);
    }
    // No loads' folder yet: nothing to remove.
    TempRoot root;
    // A fresh root has no loads folder, and the call must still report success.
    EXPECT_TRUE(runtimeRemoveStrayLoadDirectories());
}

} // namespace
