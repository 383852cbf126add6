#pragma once
// What may hold the name of a file the programs expect to be regular, for
// the tests of sys_open_regular and sys_remove_irregular on both platforms:
// each is refused without blocking or leading the open elsewhere, and once
// removed the file is made again as a regular one.

#include "irregulars.h"
#include "meter/sysio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace meter::testing {

// Each case under each way the programs open such a file: refused as what it
// is, nothing written or created through it, the thing beside untouched; once
// removed, the name takes a regular file. A FIFO is also tried with a writer
// and a reader holding it open: neither lets the open through.
inline void checkIrregulars(const std::string &root) {
    const std::string name = root + "/data/f";
    const std::string beside = root + "/data/else";
    const int flagsTried[] = {O_RDONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND,
                              O_WRONLY | O_CREAT | O_EXCL};
    for (const Irregular &c : irregulars()) {
        for (const int flags : flagsTried) {
            for (const bool held : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + " flags " + std::to_string(flags) +
                             (held ? " held open" : ""));
                std::filesystem::remove_all(root + "/data");
                std::filesystem::create_directories(root + "/data");
                if (!c.make(name, beside)) {
                    std::printf("%s: not permitted here (%s), case left out\n", c.what, std::strerror(errno));
                    break;
                }
                struct stat st {};
                ASSERT_EQ(::lstat(name.c_str(), &st), 0);
                if (held && !S_ISFIFO(st.st_mode)) {
                    break;
                }
                // Both ends, so that an open that waits for the other end
                // would not wait but go through.
                const int other = held ? ::open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
                const std::string beforeBeside = slurp(beside);

                mode_t found = 0777;
                const int fd = sys_open_regular("/data/f", flags, 0644, &found);
                if (c.type == 0) {
                    if ((flags & O_EXCL) != 0) {
                        EXPECT_EQ(fd, -1);
                        EXPECT_EQ(errno, EEXIST) << "a regular file is no name held by something else";
                    } else {
                        ASSERT_GE(fd, 0) << std::strerror(errno);
                        EXPECT_EQ(found, 0u);
                        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocks as a regular file's does";
                        EXPECT_EQ(sys_close(fd), 0);
                    }
                    EXPECT_EQ(sys_remove_irregular("/data/f"), 0);
                    EXPECT_TRUE(std::filesystem::is_regular_file(name)) << "a regular file stays";
                    continue;
                }
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, SYS_ENOTREG) << std::strerror(errno);
                EXPECT_EQ(found, c.type) << sys_file_kind(found);
                if (fd >= 0) {
                    sys_close(fd);
                }
                EXPECT_EQ(slurp(beside), beforeBeside) << "nothing reaches what a link points to";
                EXPECT_EQ(std::filesystem::exists(beside),
                          !beforeBeside.empty() || std::filesystem::is_fifo(beside))
                    << "no file made through a link";

                EXPECT_EQ(sys_remove_irregular("/data/f"), 0) << std::strerror(errno);
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(name)));
                if (other >= 0) {
                    ::close(other);
                }
                const int made = sys_open_regular("/data/f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ASSERT_GE(made, 0) << std::strerror(errno);
                EXPECT_EQ(sys_write_all(made, "new", 3), 3);
                EXPECT_EQ(sys_close(made), 0);
                EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(name)));
                EXPECT_EQ(slurp(name), "new");
                EXPECT_EQ(slurp(beside), beforeBeside);
            }
        }
    }
}

// A save through sys_replace_file with each case at the file's name and at
// its temporary name: it lands, as a regular file, and nothing a link points
// to changes. A directory with entries there is kept whole, moved aside.
inline void checkReplaceOverIrregulars(const std::string &root) {
    const std::string beside = root + "/data/else";
    for (const char *at : {"/data/f", "/data/f.tmp"}) {
        std::vector<Irregular> things = irregulars();
        things.push_back(anothersTree());
        for (const Irregular &c : things) {
            SCOPED_TRACE(std::string(c.what) + " at " + at);
            std::filesystem::remove_all(root + "/data");
            std::filesystem::create_directories(root + "/data");
            if (!c.make(root + at, beside)) {
                continue;
            }
            const std::string beforeBeside = slurp(beside);
            ASSERT_EQ(sys_replace_file("/data/f", "saved", 5), 0) << std::strerror(errno);
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(root + "/data/f")));
            EXPECT_EQ(slurp(root + "/data/f"), "saved");
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root + "/data/f.tmp")));
            EXPECT_EQ(slurp(beside), beforeBeside);
            if (c.make == anothersTree().make) {
                EXPECT_TRUE(treeKept(root + at + ".moved.0"));
            }
        }
    }
}

}  // namespace meter::testing
