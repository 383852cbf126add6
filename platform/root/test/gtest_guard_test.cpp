// A test program whose suite cannot be set up must fail, not pass as a run
// of skipped tests; a suite that skips itself still skips.

#include "meter/emulation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern const char *const SUITE_SETUP_PROBE_PATH;
extern char **environ;

namespace {

struct ProbeRun {
    int status = -1;  // the exit status, -1 when it did not exit
    std::string output;
};

// Under a user-mode emulator the probe, an ARM program too, runs through
// the same emulator: the kernel's own view of this process names it.
std::string emulator() {
    if (!meter::under_emulation()) {
        return "";
    }
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char path[PATH_MAX] = {};
    const ssize_t n = proc >= 0 ? readlinkat(proc, "self/exe", path, sizeof path - 1) : -1;
    if (proc >= 0) {
        close(proc);
    }
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

ProbeRun run_probe(const std::string &filter) {
    ProbeRun r;
    int fds[2];
    if (pipe(fds) != 0) {
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string flag = "--gtest_filter=" + filter;
    const std::string runner = emulator();
    std::vector<char *> argv;
    if (!runner.empty()) {
        argv.push_back(const_cast<char *>(runner.c_str()));
    }
    argv.push_back(const_cast<char *>(SUITE_SETUP_PROBE_PATH));
    argv.push_back(const_cast<char *>(flag.c_str()));
    argv.push_back(nullptr);
    // Not this program's googletest settings: with GTEST_OUTPUT the probe
    // would write its report among this run's, as if its tests were ours.
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "GTEST_", 6) != 0 && std::strncmp(*e, "XML_OUTPUT_FILE=", 16) != 0) {
            env.push_back(*e);
        }
    }
    env.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            r.output.append(buf, static_cast<size_t>(n));
        }
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            r.status = WEXITSTATUS(status);
        }
    }
    close(fds[0]);
    return r;
}

TEST(GtestGuard, ASuiteThatCannotBeSetUpFailsItsProgram) {
    struct Case {
        const char *filter;
        bool fails;
    } const cases[] = {
        {"SetUpFails.First", true},  // one test per process, as ctest runs them
        {"*", true},                 // the program whole
        {"SetUpSkips.*", false},     // a suite that skips itself has not failed
        {"Plain.*", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        const ProbeRun r = run_probe(c.filter);
        EXPECT_EQ(r.status != 0, c.fails) << r.output;
        if (c.fails) {
            // ctest takes "[  SKIPPED ]" in the output for a skip, whatever the exit status.
            EXPECT_EQ(r.output.find("[  SKIPPED ]"), std::string::npos) << r.output;
            EXPECT_NE(r.output.find("SetUpFails: the suite's set-up failed"), std::string::npos) << r.output;
        }
    }
}

}  // namespace
