// The processor time a process, or one thread of it, has used so far, as
// the kernel counts it (/proc): for tests that a loop does not spin, read
// before and after a stretch of wall time.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace meter::host {

// Seconds of user and system time in a /proc stat file; -1 when unreadable.
inline double stat_cpu_seconds(const std::string &stat_path) {
    std::ifstream in(stat_path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 > stat.size()) {
        return -1;
    }
    // After the command's closing parenthesis: utime and stime are the
    // 12th and 13th fields.
    std::istringstream rest(stat.substr(end + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12) utime = std::stoull(field);
        if (i == 13) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The whole process's time.
inline double process_cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

// The time of pid's thread named `name`; -1 when it has none.
inline double thread_cpu_seconds(pid_t pid, const std::string &name) {
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm_in(task.path() / "comm");
        std::string comm;
        std::getline(comm_in, comm);
        if (comm == name) {
            return stat_cpu_seconds((task.path() / "stat").string());
        }
    }
    return -1;
}

}  // namespace meter::host
