#pragma once
// What may hold the name of a file that a program expects to be regular,
// put there by a test: a FIFO, a device, symbolic links, a directory. For
// the tests that the programs' opens are neither held nor led elsewhere.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace meter::testing {

// One thing to put at a name (a host path); what a link points to is the
// host path beside.
struct Irregular {
    const char *what;
    mode_t type;  // what the refusal reports; 0: the open succeeds
    // Puts it there; false when this machine does not permit it.
    bool (*make)(const std::string &name, const std::string &beside);
};

// A regular file's content; "" for anything else (reading a FIFO would wait).
inline std::string slurp(const std::string &host_path) {
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(host_path))) {
        return "";
    }
    std::ifstream in(host_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool put(const std::string &host_path, const std::string &text) {
    std::ofstream(host_path, std::ios::binary | std::ios::trunc) << text;
    return true;
}

inline const std::vector<Irregular> &irregulars() {
    static const std::vector<Irregular> cases = {
        {"a regular file", 0, [](const std::string &n, const std::string &) { return put(n, "old"); }},
        {"a FIFO", S_IFIFO,
         [](const std::string &n, const std::string &) { return ::mkfifo(n.c_str(), 0600) == 0; }},
        {"a character device like /dev/null", S_IFCHR,
         [](const std::string &n, const std::string &) {
             return ::mknod(n.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
         }},
        {"a link to a regular file", S_IFLNK,
         [](const std::string &n, const std::string &b) {
             return put(b, "kept") && ::symlink(b.c_str(), n.c_str()) == 0;
         }},
        {"a link to a FIFO", S_IFLNK,
         [](const std::string &n, const std::string &b) {
             return ::mkfifo(b.c_str(), 0600) == 0 && ::symlink(b.c_str(), n.c_str()) == 0;
         }},
        {"a link to nothing", S_IFLNK,
         [](const std::string &n, const std::string &b) { return ::symlink(b.c_str(), n.c_str()) == 0; }},
        {"an empty directory", S_IFDIR,
         [](const std::string &n, const std::string &) { return ::mkdir(n.c_str(), 0700) == 0; }},
    };
    return cases;
}

// Another writer's tree: a directory with entries ("inner/keep" holding
// "kept"), which the programs never empty.
inline const Irregular &anothersTree() {
    static const Irregular tree = {"a directory with entries", S_IFDIR, [](const std::string &n, const std::string &) {
                                       return std::filesystem::create_directories(n + "/inner") &&
                                              put(n + "/inner/keep", "kept");
                                   }};
    return tree;
}

// The tree anothersTree put is whole at the host path.
inline bool treeKept(const std::string &host_path) {
    return slurp(host_path + "/inner/keep") == "kept";
}

// The log lines (meter::host::log_lines()) that said board_path held
// something else than a regular file.
template <typename Lines>
size_t saidNotRegular(const Lines &lines, const std::string &board_path) {
    size_t n = 0;
    for (const auto &l : lines) {
        n += l.text.starts_with(board_path + " is ") && l.text.ends_with(", not a regular file: not opened")
                 ? 1
                 : 0;
    }
    return n;
}

}  // namespace meter::testing
