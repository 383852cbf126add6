/*
 * Exercises the host build of the sys_ I/O layer, in which board paths such as /dev/zor_data/ct/3
 * or /data/old map to host files under a TempRoot (root.host gives the host path). It covers
 * several areas: the driver nodes that sys_open recognises (sized result nodes, the data-ready
 * flag, pulse and alarm outputs, the ADC), plain files in folders modelled as full, read-only,
 * size-limited or inode-limited, a settable model clock, log capture, fault injection, slow-flash
 * timing and the environment's result wait. Tests drive the sys_ calls and then check what
 * happened through meter::host inspection functions such as node_content, adc_state, storage_used
 * and io_counts. Several tests fork, and their child processes end with _exit.
 */
#include "meter/sysio.h"
#include "meter/host.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/serial.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using meter::host::TempRoot;

// Sizes a result node through the ZOR_SET_SIZE ioctl, with the size passed by pointer; the ioctl's
// return value comes back unchanged, so callers see 0 on success or -1 with errno set, as the
// tests below check.
int set_size(int fd, int size) { return sys_ioctl(fd, meter::host::ZOR_SET_SIZE, &size); }

// Only the listed node numbers and names open. ct and load go up to 48 and input up to 2; a
// leading zero, an empty or non-numeric number, or an unknown pulse name fails with ENOENT.
TEST(ResultNode, OnlyTheDriversNodesExist) {
    TempRoot root;
    struct Case {
        const char *path;
        bool exists;
    } const cases[] = {
        {"/dev/zor_data/ct/0", true},      {"/dev/zor_data/ct/47", true},
        {"/dev/zor_data/ct/48", true},     {"/dev/zor_data/ct/49", false},
        {"/dev/zor_data/load/48", true},   {"/dev/zor_data/load/100", false},
        {"/dev/zor_data/input/2", true},   {"/dev/zor_data/input/3", false},
        {"/dev/zor_data/ct/01", false},    {"/dev/zor_data/ct/", false},
        {"/dev/zor_data/ct/x", false},     {"/dev/zor_pulse/other", false},
        {"/dev/zor_adc", true},            {"/dev/zor_pulse/alarm_out", true},
    };
    for (const Case &c : cases) {
        // errno is cleared first, so the ENOENT check can only pass if the failed open set it.
        errno = 0;
        int fd = sys_open(c.path, O_WRONLY);
        EXPECT_EQ(fd >= 0, c.exists) << c.path;
        if (fd >= 0) {
            EXPECT_EQ(sys_close(fd), 0);
        } else {
            EXPECT_EQ(errno, ENOENT) << c.path;
        }
    }
}

// A result node refuses writes until ZOR_SET_SIZE gives it a positive size. Sizing fills it with
// that many zero bytes. After that, only writes of exactly that size are taken, and each one
// replaces the whole content.
TEST(ResultNode, HonoursItsSizeAndReplacesWholeRecords) {
    TempRoot root;
    int fd = sys_open("/dev/zor_data/ct/3", O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string rec(152, 'a');
    EXPECT_EQ(sys_write(fd, rec.data(), rec.size()), -1) << "write before sizing";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(set_size(fd, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(set_size(fd, 152), 0);
    EXPECT_EQ(meter::host::node_content("/dev/zor_data/ct/3"), std::string(152, '\0'));
    EXPECT_EQ(sys_write(fd, rec.data(), rec.size()), 152);
    EXPECT_EQ(meter::host::node_content("/dev/zor_data/ct/3"), rec);
    // One byte under the size, one byte over it, and a single byte are each refused with EINVAL.
    for (size_t wrong : {size_t{1}, size_t{151}, size_t{153}}) {
        const std::string other(wrong, 'b');
        EXPECT_EQ(sys_write(fd, other.data(), other.size()), -1) << wrong;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(meter::host::node_content("/dev/zor_data/ct/3"), rec) << "a refused write changes nothing";
    // An unknown request on the node fails with ENOTTY, as an unknown ioctl on a character device
    // does.
    EXPECT_EQ(sys_ioctl(fd, 0x1234, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(sys_close(fd), 0);
}

// Record n of a node's test records: time stamp n at offset 8 and every
// other byte derived from n, so that any mix of two records shows.
uint8_t record_byte(uint64_t n, size_t k) { return static_cast<uint8_t>(n * 131 + (n >> 8) + k * 7); }

// Every byte is first set from record_byte; then bytes 8 to 15 are overwritten with n in host byte
// order, so whole_record can read n back from there. For n = 1, byte 0 is 131 and byte 1 is 138;
// for n = 2, byte 0 is 262 cut to 8 bits, which is 6.
void fill_record(uint64_t n, char *out, size_t size) {
    for (size_t k = 0; k < size; ++k) {
        out[k] = static_cast<char>(record_byte(n, k));
    }
    // The copy needs size to be at least 16 to stay inside out; every record size used here is far
    // larger.
    std::memcpy(out + 8, &n, sizeof n);
}

// The time stamp of a whole record, or nothing when its bytes mix records.
std::optional<uint64_t> whole_record(const char *b, size_t size) {
    uint64_t n = 0;
    // The candidate stamp is read first; every other byte is then compared with what record n
    // would hold at that position.
    std::memcpy(&n, b + 8, sizeof n);
    for (size_t k = 0; k < size; ++k) {
        // Bytes 8 to 15 hold the stamp itself and are skipped. A single mismatch anywhere else
        // means the buffer mixes records, or is not a test record at all.
        if ((k < 8 || k >= 16) && static_cast<uint8_t>(b[k]) != record_byte(n, k)) {
            return std::nullopt;
        }
    }
    return n;
}

// How a tool reads a node: open, read to the end, close; no lock, and no
// allocation (it runs in a forked child too). The bytes read, or -1.
ssize_t read_plain(const char *host, char *buf, size_t cap) {
    // Opens the host file directly, past the sys_ layer, as an outside tool would.
    const int r = ::open(host, O_RDONLY | O_CLOEXEC);
    if (r < 0) {
        return -1;
    }
    size_t got = 0;
    ssize_t n;
    // Stops at cap, at end of file, or at an error. An error after some bytes still returns what
    // was read, so callers compare the count with the record size; they pass cap as size + 1, so a
    // file longer than a record also shows.
    while (got < cap && (n = ::read(r, buf + got, cap - got)) > 0) {
        got += static_cast<size_t>(n);
    }
    ::close(r);
    return static_cast<ssize_t>(got);
}

// A reader with no lock that is part way through a record when the next one
// comes, or that comes while it is on its way, reads the old record whole;
// the next reader the new one. The node keeps its permissions.
TEST(ResultNode, APlainReaderGetsTheOldOrTheNewRecordWhole) {
    TempRoot root;
    constexpr size_t kSize = 736;
    const int fd = sys_open("/dev/zor_data/load/3", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(set_size(fd, kSize), 0);
    const std::string host = root.host("/dev/zor_data/load/3");
    // The mode right after sizing is the one every later write must keep.
    struct stat sized {};
    ASSERT_EQ(::stat(host.c_str(), &sized), 0);
    std::vector<char> rec(kSize);
    fill_record(1, rec.data(), kSize);
    ASSERT_EQ(sys_write(fd, rec.data(), kSize), static_cast<ssize_t>(kSize));

    // The slow reader opens the host file and takes the first 100 bytes of record 1 before record
    // 2 is written. It reads the rest only after that write, and the rest must still belong to
    // record 1.
    std::vector<char> slow_buf(kSize + 1);
    const int slow = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(slow, 0);
    ASSERT_EQ(::read(slow, slow_buf.data(), 100), 100);
    std::vector<char> during(kSize + 1);
    ssize_t during_size = 0;
    // The pause hook runs during the next sys_write, while record 2 is on its way, and reads the
    // node plainly from there. It is cleared right after that write so later writes do not run it.
    meter::host::set_node_write_pause([&] { during_size = read_plain(host.c_str(), during.data(), during.size()); });
    fill_record(2, rec.data(), kSize);
    ASSERT_EQ(sys_write(fd, rec.data(), kSize), static_cast<ssize_t>(kSize));
    meter::host::set_node_write_pause(nullptr);
    // Continues the slow reader from byte 100 to end of file. Its buffer has one spare byte, so a
    // file longer than the record would make slow_size exceed kSize.
    size_t slow_size = 100;
    ssize_t n;
    while ((n = ::read(slow, slow_buf.data() + slow_size, slow_buf.size() - slow_size)) > 0) {
        slow_size += static_cast<size_t>(n);
    }
    ::close(slow);

    ASSERT_EQ(slow_size, kSize);
    EXPECT_EQ(whole_record(slow_buf.data(), kSize), 1u) << "a reader part way through record 1";
    ASSERT_EQ(during_size, static_cast<ssize_t>(kSize));
    EXPECT_EQ(whole_record(during.data(), kSize), 1u) << "a reader while record 2 is on its way";
    std::vector<char> after(kSize + 1);
    ASSERT_EQ(read_plain(host.c_str(), after.data(), after.size()), static_cast<ssize_t>(kSize));
    EXPECT_EQ(whole_record(after.data(), kSize), 2u);
    struct stat written {};
    ASSERT_EQ(::stat(host.c_str(), &written), 0);
    EXPECT_EQ(written.st_mode, sized.st_mode);
    sys_close(fd);
}

// Another process reads the node without a lock as fast as it can while
// records come one after the other as fast as they can: every read is one
// whole record. The reader stops at the last record and the writer starts
// after the reader's first read, so the run is bounded by counts alone.
TEST(ResultNode, APlainReaderInATightLoopSeesOnlyWholeRecords) {
    // Runs the same check for two record sizes, one small and one large, so that a record written
    // in more than one piece would also be caught.
    TempRoot root;
    struct Case {
        const char *node;
        size_t size;
    } const cases[] = {{"/dev/zor_data/load/3", 736}, {"/dev/zor_data/load/48", 35328}};
    // The child exits only once it has seen this record. The records it skips in between do not
    // matter, as long as each read is whole.
    constexpr uint64_t kLast = 3000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.node);
        const int fd = sys_open(c.node, O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(set_size(fd, static_cast<int>(c.size)), 0);
        std::vector<char> rec(c.size);
        // Record 0 is in place before the child starts, so the child's first read already finds a
        // whole record.
        fill_record(0, rec.data(), c.size);
        ASSERT_EQ(sys_write(fd, rec.data(), c.size), static_cast<ssize_t>(c.size));
        const std::string host = root.host(c.node);
        std::vector<char> buf(c.size + 1);
        // The child writes one byte on this pipe after its first good read, and the parent waits
        // for that byte before writing. This way the reader is already running before record 1
        // exists.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            // Any failure ends the child with its own exit code, which the parent reports. buf is
            // the copy the child got from fork, so no allocation happens in the child.
            for (bool first = true;; first = false) {
                const ssize_t got = read_plain(host.c_str(), buf.data(), buf.size());
                if (got < 0) {
                    _exit(2);
                }
                // A count other than the record size ends the child with 3; a count of size + 1
                // also lands here, because it means the file was longer than a record.
                if (static_cast<size_t>(got) != c.size) {
                    _exit(3);
                }
                const std::optional<uint64_t> n = whole_record(buf.data(), c.size);
                if (!n) {
                    _exit(4);
                }
                if (first && ::write(ready[1], "r", 1) != 1) {
                    _exit(5);
                }
                if (*n == kLast) {
                    _exit(0);
                }
            }
        }
        ::close(ready[1]);
        char r = 0;
        // If the child closed the pipe without writing (for example, after exiting with 2, 3 or 4
        // on its first read), read returns 0, written starts false, and no record is written.
        bool written = ::read(ready[0], &r, 1) == 1;
        ::close(ready[0]);
        // Writes records 1 to kLast in order, and stops at the first write that does not return
        // the full size.
        for (uint64_t n = 1; written && n <= kLast; ++n) {
            fill_record(n, rec.data(), c.size);
            written = sys_write(fd, rec.data(), c.size) == static_cast<ssize_t>(c.size);
        }
        if (!written) {
            ::kill(child, SIGKILL);  // it would wait for the last record for ever
        }
        // The child is reaped in every case, including after the kill, before any assertion can
        // leave the test.
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(written) << "the reader did not start, or a write failed";
        ASSERT_TRUE(WIFEXITED(status));
        // WEXITSTATUS 0 means the child reached record kLast with every read whole; 5 would mean
        // its write on the pipe failed.
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: node missing, 3: short record, 4: mixed record";
        sys_close(fd);
    }
}

// A writer killed in the middle of a record leaves nothing beside the node
// once the next start-up has sized it again.
TEST(ResultNode, AWriterKilledInAWriteLeavesOnlyTheNode) {
    TempRoot root;
    const int fd = sys_open("/dev/zor_data/ct/3", O_WRONLY);
    ASSERT_GE(fd, 0);
    // Sizing happens in the parent, before the fork, so the node exists whole before the child
    // starts.
    ASSERT_EQ(set_size(fd, 152), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child's pause hook exits with status 0 in the middle of the write, so status 0 proves
    // the child died inside sys_write; returning from it would exit with 1.
    if (child == 0) {
        meter::host::set_node_write_pause([] { _exit(0); });
        const std::string rec(152, 'k');
        sys_write(fd, rec.data(), rec.size());
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer did not die in its write";
    // Sizing again plays the next start-up. After it, the folder must hold only the node's own
    // name, with its content back to zeros, whatever the killed write left behind.
    ASSERT_EQ(set_size(fd, 152), 0);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(root.host("/dev/zor_data/ct"))) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"3"});
    EXPECT_EQ(meter::host::node_content("/dev/zor_data/ct/3"), std::string(152, '\0'));
    sys_close(fd);
}

// The node reads as a single byte: 0 until drdy_raise, then 1. Only the four-byte write of "rst"
// with its terminating NUL clears it; a shorter or different write fails and leaves the value as
// it was.
TEST(DataReadyNode, AnswersOneByteAndClearsOnReset) {
    TempRoot root;
    int fd = sys_open("/dev/zor_pulse/drdy_out_of_sync", O_RDWR);
    ASSERT_GE(fd, 0);
    // Only the first two bytes are preset to 0xEE. The second one still being 0xEE after an 8-byte
    // read shows that only one byte was returned.
    uint8_t buf[8] = {0xEE, 0xEE};
    EXPECT_EQ(sys_read(fd, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0xEE) << "only one byte per read";

    meter::host::drdy_raise();
    EXPECT_EQ(sys_read(fd, buf, 1), 1);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(sys_read(fd, buf, 1), 1) << "the fault stays until reset";
    EXPECT_EQ(buf[0], 1);

    EXPECT_EQ(sys_write(fd, "rst", 3), -1) << "the NUL belongs to the reset";
    EXPECT_EQ(sys_write(fd, "rsx", 4), -1);
    // drdy_value reads the flag's state directly, without going through a read on the node.
    EXPECT_EQ(meter::host::drdy_value(), 1);
    EXPECT_EQ(sys_write(fd, "rst", 4), 4);
    EXPECT_EQ(meter::host::drdy_value(), 0);
    EXPECT_EQ(sys_read(fd, buf, 1), 1);
    EXPECT_EQ(buf[0], 0);
    sys_close(fd);
}

// Each pulse-width ioctl and each one-byte alarm write is recorded in order, and pulse_widths and
// alarm_out_bytes return those records. A two-byte alarm write is refused and is not recorded.
TEST(OutputNodes, KeepWhatTheyReceive) {
    TempRoot root;
    int pulse = sys_open("/dev/zor_pulse/pulse_out", O_RDWR);
    int alarm = sys_open("/dev/zor_pulse/alarm_out", O_RDWR);
    ASSERT_GE(pulse, 0);
    ASSERT_GE(alarm, 0);
    int width = 100;
    EXPECT_EQ(sys_ioctl(pulse, meter::host::ZOR_SET_PULSE_WIDTH, &width), 0);
    width = 250;
    EXPECT_EQ(sys_ioctl(pulse, meter::host::ZOR_SET_PULSE_WIDTH, &width), 0);
    EXPECT_EQ(meter::host::pulse_widths(), (std::vector<int32_t>{100, 250}));
    const uint8_t on = 1, off = 0;
    EXPECT_EQ(sys_write(alarm, &on, 1), 1);
    EXPECT_EQ(sys_write(alarm, &off, 1), 1);
    EXPECT_EQ(sys_write(alarm, "ab", 2), -1) << "the alarm output takes one byte";
    EXPECT_EQ(meter::host::alarm_out_bytes(), (std::vector<uint8_t>{1, 0}));
    sys_close(pulse);
    sys_close(alarm);
}

// Each accepted ADC ioctl is logged as a request with its argument, 0 for those that take none,
// and is folded into adc_state. The chip selects 0, 1, 10 and -1 are refused, as is an unknown
// request, and none of them appear in the log.
TEST(AdcNode, KeepsTheRequestsAndTheirState) {
    TempRoot root;
    int fd = sys_open("/dev/zor_adc", O_WRONLY);
    ASSERT_GE(fd, 0);
    int clk = 1538500, cs3 = 3, cs9 = 9;
    EXPECT_EQ(sys_ioctl(fd, meter::host::ZOR_ADC_SET_CLK, &clk), 0);
    EXPECT_EQ(sys_ioctl(fd, meter::host::ZOR_ADC_RESET, nullptr), 0);
    EXPECT_EQ(sys_ioctl(fd, meter::host::ZOR_ADC_ENABLE_DAISY, nullptr), 0);
    EXPECT_EQ(sys_ioctl(fd, meter::host::ZOR_ADC_ENABLE_CS, &cs3), 0);
    EXPECT_EQ(sys_ioctl(fd, meter::host::ZOR_ADC_ENABLE_CS, &cs9), 0);
    EXPECT_EQ(sys_ioctl(fd, meter::host::ZOR_ADC_DISABLE_CS, &cs3), 0);
    for (int bad : {0, 1, 10, -1}) {
        EXPECT_EQ(sys_ioctl(fd, meter::host::ZOR_ADC_ENABLE_CS, &bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(sys_ioctl(fd, 0x6d99, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    const std::vector<meter::host::AdcRequest> want = {
        {meter::host::ZOR_ADC_SET_CLK, 1538500}, {meter::host::ZOR_ADC_RESET, 0},
        {meter::host::ZOR_ADC_ENABLE_DAISY, 0},  {meter::host::ZOR_ADC_ENABLE_CS, 3},
        {meter::host::ZOR_ADC_ENABLE_CS, 9},     {meter::host::ZOR_ADC_DISABLE_CS, 3},
    };
    // The log keeps the order of the calls, including the disable that undoes an earlier enable.
    EXPECT_EQ(meter::host::adc_requests(), want);
    const auto st = meter::host::adc_state();
    EXPECT_EQ(st.clock_hz, 1538500);
    EXPECT_TRUE(st.daisy);
    // chip_selects is a bit mask. Chip select 3 was enabled and then disabled, while 9 stays,
    // which leaves only bit 9, that is 512.
    EXPECT_EQ(st.chip_selects, 1u << 9);
    // The single ZOR_ADC_RESET shows up as one counted reset.
    EXPECT_EQ(st.resets, 1u);
    sys_close(fd);
}

// A plain file put under the root reads back through its board path, while an absent file fails
// with ENOENT.
TEST(PlainFiles, LiveUnderTheRoot) {
    TempRoot root;
    root.put("/sys/bus/iio/devices/iio:device0/in_voltage0_raw", "1234\n");
    int fd = sys_open("/sys/bus/iio/devices/iio:device0/in_voltage0_raw", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(sys_read(fd, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "1234\n");
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_LT(sys_open("/config/missing", O_RDONLY), 0);
    EXPECT_EQ(errno, ENOENT);
}

// A full file system refuses new bytes and new names, a read-only one every
// change; reads go on, other folders are not touched, and normal is normal.
TEST(PlainFiles, FullAndReadOnlyFolders) {
    using meter::host::Storage;
    TempRoot root;
    root.put("/data/old", "old");
    root.put("/config/other", "x");
    // The expected errno for each call, with 0 meaning success. A full folder still allows rename
    // and unlink, since neither needs new bytes or new names, while a read-only one refuses both.
    struct Case {
        Storage state;
        int write_err, create_err, rename_err, unlink_err, mkdir_err;
    } const cases[] = {
        {Storage::full, ENOSPC, ENOSPC, 0, 0, ENOSPC},
        {Storage::read_only, EROFS, EROFS, EROFS, EROFS, EROFS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        root.put("/data/old", "old");
        const int before = sys_open("/data/old", O_WRONLY | O_APPEND);  // open before the fault
        ASSERT_GE(before, 0);
        meter::host::storage_set("/data", c.state);
        // Turns a return code into the errno it left, or 0 on success, so the calls can be
        // compared with the table.
        const auto err_of = [](int rc) { return rc < 0 ? errno : 0; };
        EXPECT_EQ(err_of(static_cast<int>(sys_write(before, "more", 4))), c.write_err);
        EXPECT_EQ(sys_close(before), 0);
        EXPECT_EQ(root.get("/data/old"), "old") << "no byte written";
        EXPECT_EQ(err_of(sys_open("/data/new", O_WRONLY | O_CREAT, 0644)), c.create_err);
        EXPECT_EQ(err_of(sys_mkdir("/data/folder", 0755)), c.mkdir_err);
        char buf[8] = {};
        const int fd = sys_open("/data/old", O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sys_read(fd, buf, sizeof buf), 3) << "reads go on";
        sys_close(fd);
        EXPECT_EQ(err_of(sys_rename("/data/old", "/data/renamed")), c.rename_err);
        // When the rename succeeded, the file now has its new name, so the unlink must target that
        // name.
        EXPECT_EQ(err_of(sys_unlink(c.rename_err == 0 ? "/data/renamed" : "/data/old")), c.unlink_err);
        EXPECT_EQ(sys_replace_file("/config/other", "y", 1), 0) << "another folder";
        // Back in the normal state, a replacing write goes through again. The next round then
        // starts from a fresh put of /data/old.
        meter::host::storage_set("/data", Storage::normal);
        EXPECT_EQ(sys_replace_file("/data/old", "new", 3), 0);
        EXPECT_EQ(root.get("/data/old"), "new");
    }
}

// A folder of a given size: what its files hold counts against it however
// they came to hold it (writes, a truncation, a rename over a file, a
// removal, a power cut), a write past it fails with ENOSPC writing nothing,
// and the free space tells what is left.
TEST(PlainFiles, AFolderOfAGivenSize) {
    TempRoot root;
    root.put("/data/before", std::string(100, 'b'));
    root.put("/config/x", "");
    // A limit of 1000 bytes, with 100 bytes already in /data/before, leaves 900 free.
    meter::host::storage_size("/data", 1000);
    uint64_t free = 0;
    ASSERT_EQ(sys_free_space("/data", &free), 0);
    EXPECT_EQ(free, 900u) << "a file there before counts";
    const auto used = [] { return meter::host::storage_used("/data"); };
    const auto free_now = [] {
        uint64_t f = 0;
        // UINT64_MAX marks a failed query, so it can never match an expected free count.
        return sys_free_space("/data", &f) == 0 ? f : UINT64_MAX;
    };
    const auto err_of = [](long rc) { return rc < 0 ? errno : 0; };
    // Each step, then what the free space must be and the disk must hold.
    struct Step {
        const char *what;
        std::function<int()> call;
        int err;
        uint64_t free;
    };
    const std::string kb(600, 'x');
    int fd = -1;
    // Free bytes after each step: 900; then 300 after 600 bytes; 400 more would exceed 1000, so
    // ENOSPC; rewriting bytes 0 to 299 adds nothing; 300 more at the end make 1000 used and 0
    // free; removing the 100-byte file gives 100; truncating the 900-byte /data/a gives 1000; a
    // 600-byte replacement leaves 400, replacing it with 100 bytes gives 900, and 950 is more than
    // the 900 free.
    const Step steps[] = {
        {"a new file", [&] { fd = sys_open("/data/a", O_WRONLY | O_CREAT, 0644); return fd < 0 ? errno : 0; }, 0, 900},
        {"600 bytes", [&] { return err_of(sys_write(fd, kb.data(), 600)); }, 0, 300},
        {"400 more do not fit", [&] { return err_of(sys_write(fd, kb.data(), 400)); }, ENOSPC, 300},
        {"rewriting its start takes nothing",
         [&] { sys_lseek(fd, 0, SEEK_SET); return err_of(sys_write(fd, kb.data(), 300)); }, 0, 300},
        {"the rest fits exactly", [&] { sys_lseek(fd, 0, SEEK_END); return err_of(sys_write(fd, kb.data(), 300)); }, 0, 0},
        {"no new name in a full folder",
         [&] { sys_close(fd); return err_of(sys_open("/data/b", O_WRONLY | O_CREAT, 0644)); }, ENOSPC, 0},
        {"nor a folder", [&] { return err_of(sys_mkdir("/data/f", 0755)); }, ENOSPC, 0},
        {"another folder is not limited", [&] { return err_of(sys_replace_file("/config/x", kb.data(), 600)); }, 0, 0},
        {"a removal gives back", [&] { return err_of(sys_unlink("/data/before")); }, 0, 100},
        {"a truncation gives back",
         [&] { return err_of(sys_close(sys_open("/data/a", O_WRONLY | O_TRUNC))); }, 0, 1000},
        {"a replacement takes the new size only",
         [&] { return err_of(sys_replace_file("/data/c", kb.data(), 600)); }, 0, 400},
        {"and gives back the old",
         [&] { return err_of(sys_replace_file("/data/c", kb.data(), 100)); }, 0, 900},
        {"a replacement that does not fit leaves the old",
         [&] { return err_of(sys_replace_file("/data/c", std::string(950, 'y').data(), 950)); }, ENOSPC, 900},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.call(), step.err);
        EXPECT_EQ(free_now(), step.free);
        // The model's count and the free space must always add up to the 1000-byte limit.
        EXPECT_EQ(used(), 1000 - step.free) << "the count agrees with the disk";
    }
    // The refused 950-byte replacement left the 100-byte content in place.
    EXPECT_EQ(root.get("/data/c"), std::string(100, 'x'));
    // A power cut takes back what was not durable; the count follows the disk.
    fd = sys_open("/data/d", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sys_write(fd, kb.data(), 500), 500);
    EXPECT_EQ(free_now(), 400u);
    // /data/d was written but never synced, so the cut removes it.
    meter::host::power_cut();
    meter::host::fault_disarm();
    sys_close(fd);
    EXPECT_FALSE(std::filesystem::exists(root.host("/data/d"))) << "never made durable";
    // After the cut, only agreement with storage_used is checked, not a fixed number.
    EXPECT_EQ(free_now(), 1000 - used());
    // A size of 0 lifts the limit, so a 5000-byte write into what was a 1000-byte folder goes
    // through.
    meter::host::storage_size("/data", 0);
    EXPECT_EQ(sys_write(sys_open("/data/e", O_WRONLY | O_CREAT, 0644), std::string(5000, 'z').data(), 5000), 5000)
        << "no limit";
}

// A folder of a given number of inodes, and another writer: a new file or
// folder takes an inode, a second name (sys_link) none, the removal of a
// file's last name gives it back; the other writer takes every byte (and,
// asked, every inode) freed before the next call, or its rate of the
// model's clock; stopped, its files go.
TEST(PlainFiles, InodesAndAnotherWriter) {
    TempRoot root;
    std::filesystem::create_directories(root.host("/data"));
    // The model clock starts at a fixed second, so the writer's rate later in the test is measured
    // from a known time.
    meter::host::clock_set(1000);
    meter::host::storage_size("/data", 10000);
    // Three inodes, and the folder itself takes none: the first file leaves 2.
    meter::host::storage_files("/data", 3);
    const auto err_of = [](long rc) { return rc < 0 ? errno : 0; };
    // Gives 0 or the open's errno. A created file is closed at once, so it takes its inode and no
    // bytes.
    const auto make = [](const char *p) {
        const int fd = sys_open(p, O_WRONLY | O_CREAT, 0644);
        return fd < 0 ? errno : sys_close(fd);
    };
    const auto room = [] {
        uint64_t bytes = 0;
        uint64_t files = 0;
        sys_free_space("/data", &bytes);
        sys_free_files("/data", &files);
        return std::make_pair(bytes, files);
    };
    const std::string kb(1000, 'x');
    struct Step {
        const char *what;
        std::function<int()> call;
        int err;
        uint64_t bytes;
        uint64_t files;
    };
    // Free inodes go 3, then 2 after a, 1 after f, still 1 after the link, 0 after b, and c is
    // refused. The rename and removing a2 keep 0; removing a, its last name, gives 1. The writer
    // asked for every byte and inode leaves 0 and 0, and stopping it gives back 10000 bytes and
    // that inode.
    const Step steps[] = {
        {"a file", [&] { return make("/data/a"); }, 0, 10000, 2},
        {"a folder", [&] { return err_of(sys_mkdir("/data/f", 0755)); }, 0, 10000, 1},
        {"a second name takes no inode", [&] { return err_of(sys_link("/data/a", "/data/a2")); }, 0, 10000, 1},
        {"a file", [&] { return make("/data/b"); }, 0, 10000, 0},
        {"no new file without an inode, bytes free", [&] { return make("/data/c"); }, ENOSPC, 10000, 0},
        {"a rename makes none", [&] { return err_of(sys_rename("/data/b", "/data/b2")); }, 0, 10000, 0},
        {"removing one of two names gives nothing", [&] { return err_of(sys_unlink("/data/a2")); }, 0, 10000, 0},
        {"removing the last gives the inode", [&] { return err_of(sys_unlink("/data/a")); }, 0, 10000, 1},
        {"another writer takes every byte and inode there is",
         [&] { meter::host::other_writer("/data", meter::host::kEveryByte, true); return 0; }, 0, 0, 0},
        {"stopped, its files go", [&] { meter::host::other_writer("/data", 0); return 0; }, 0, 10000, 1},
        {"written over", [&] {
             // b2 still exists from the rename, and 1000 bytes written into it leave 9000 free.
             const int fd = sys_open("/data/b2", O_WRONLY);
             const int rc = err_of(sys_write(fd, kb.data(), 1000));
             sys_close(fd);
             return rc;
         }, 0, 9000, 1},
        {"bytes freed are taken before the next call",
         [&] {
             // The writer is started before the unlink, so it takes the 1000 bytes that the unlink
             // frees before room is read, and 0 bytes remain.
             meter::host::other_writer("/data", meter::host::kEveryByte);
             return err_of(sys_unlink("/data/b2"));
         }, 0, 0, 1},
        {"a writer of 64 KB/s: nothing free, nothing taken",
         [&] {
             // The writer is stopped and the folder grown to 200000 bytes. A rate of 65536 bytes a
             // second then has no model time behind it yet, so every byte is still free.
             meter::host::other_writer("/data", 0);
             meter::host::storage_size("/data", 200000);
             meter::host::other_writer("/data", 65536);
             return 0;
         }, 0, 200000, 2},
        {"two seconds later, a second's worth at most",
         [&] { meter::host::clock_set(1002); return 0; }, 0, 200000 - 65536, 1},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.call(), step.err);
        EXPECT_EQ(room(), std::make_pair(step.bytes, step.files));
    }
    // Stops the writer, lifts both limits and hands the clock back to the host, so nothing set
    // here carries into the tests that follow.
    meter::host::other_writer("/data", 0);
    meter::host::storage_files("/data", 0);
    meter::host::storage_size("/data", 0);
    meter::host::clock_release();
}

// sys_monotonic() less the host's own monotonic clock, read within one of
// its seconds.
time_t monotonic_offset() {
    // Retries until both host readings fall in the same second, so a second boundary crossed
    // between them cannot make the offset off by one.
    for (;;) {
        timespec before{};
        timespec after{};
        ::clock_gettime(CLOCK_MONOTONIC, &before);
        const time_t m = sys_monotonic();
        ::clock_gettime(CLOCK_MONOTONIC, &after);
        if (before.tv_sec == after.tv_sec) {
            return m - before.tv_sec;
        }
    }
}

// Setting the clock is a step that the monotonic clock does not see;
// advancing it is time passing, which it does.
TEST(Clock, TestsSetAndMoveIt) {
    TempRoot root;
    const time_t now = sys_time();
    // Before any setting, sys_time follows the host clock to within 2 seconds.
    EXPECT_LE(std::abs(now - ::time(nullptr)), 2);
    const time_t offset = monotonic_offset();
    meter::host::clock_set(1700000000);
    EXPECT_EQ(sys_time(), 1700000000);
    // clock_set moves sys_time but leaves the offset as it was, so sys_monotonic did not jump.
    EXPECT_EQ(monotonic_offset(), offset) << "a setting is no time passing";
    meter::host::clock_advance(61);
    EXPECT_EQ(sys_time(), 1700000061);
    // clock_advance moves both clocks by the same 61 seconds.
    EXPECT_EQ(monotonic_offset(), offset + 61);
    meter::host::clock_release();
    // After clock_release, sys_time follows the host clock again.
    EXPECT_LE(std::abs(sys_time() - ::time(nullptr)), 2);
}

// The EX station's port, the RS-485 port and the keypad: what the root holds
// under their names, outside the fault injection, and never under the lock
// that a blocking read would hold against every other call.
TEST(Terminals, PtysAndFifosPassStraightThrough) {
    TempRoot root;
    int master = -1;
    int slave = -1;
    char name[256] = {};
    // Only the slave's name is needed, so the slave descriptor is closed and the link below is
    // opened in its place.
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    std::filesystem::create_directories(root.host("/dev/input"));
    // The board's port path is a symlink to the pty slave, so sys_open on it opens the pty.
    std::filesystem::create_symlink(name, root.host("/dev/ttyGS0"));
    ASSERT_EQ(::mkfifo(root.host("/dev/input/event0").c_str(), 0600), 0);

    // Every step on a plain file fails from now on; these are not plain files.
    meter::host::fault_arm(0, meter::host::Mode::crash);
    const int tty = sys_open("/dev/ttyGS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(tty, 0);
    termios t{};
    ASSERT_EQ(sys_tcgetattr(tty, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(sys_tcsetattr(tty, TCSANOW, &t), 0);
    EXPECT_EQ(sys_tcflush(tty, TCIOFLUSH), 0);
    serial_struct serial{};
    EXPECT_NE(sys_ioctl(tty, TIOCGSERIAL, &serial), 0) << "no serial driver behind a pseudo-terminal";
    // The master has written nothing yet, so a zero-millisecond wait reports 0, meaning not
    // readable.
    EXPECT_EQ(sys_wait_readable(tty, 0), 0);
    ASSERT_EQ(::write(master, "ID\r", 3), 3);
    // Once the master has written, the port is readable within the wait.
    EXPECT_EQ(sys_wait_readable(tty, 10000), 1);
    char buf[8] = {};
    EXPECT_EQ(sys_read(tty, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "ID\r");
    EXPECT_EQ(sys_wait_writable(tty, 10000), 1);
    EXPECT_EQ(sys_write(tty, "PASS\r\n", 6), 6);

    // A read that waits on the keypad holds up no other call.
    const int keys = sys_open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(keys, 0);
    ASSERT_EQ(::fcntl(keys, F_SETFL, 0), 0);  // reads block from here on
    // A FIFO without a writer reads as at its end: the writer comes first.
    const int writer = ::open(root.host("/dev/input/event0").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    char got[16];
    // The waiter blocks in sys_read until the event arrives. If that read held the layer's lock,
    // the node open and ioctl below would wait on it, and the event would never be written, so the
    // join would hang.
    std::thread waiter([&] { EXPECT_EQ(sys_read(keys, got, sizeof got), 16); });
    int size = 8;
    // A driver node call made while the waiter is blocked; it must complete without waiting for
    // the waiter.
    const int node = sys_open("/dev/zor_data/ct/0", O_WRONLY);
    EXPECT_EQ(sys_ioctl(node, meter::host::ZOR_SET_SIZE, &size), 0);
    sys_close(node);
    const std::string event(16, '\x01');
    ASSERT_EQ(::write(writer, event.data(), 16), 16);
    waiter.join();
    // None of the terminal or FIFO calls reached the fault counter that every plain-file step
    // passes through.
    EXPECT_EQ(meter::host::fault_steps(), 0u) << "no step counted";
    meter::host::fault_disarm();
    ::close(writer);
    sys_close(keys);
    sys_close(tty);
    ::close(master);
}

// sys_set_clock leaves the host clock alone: each value is kept in order by clock_settings and
// written, one per line, to kClockSettingsFile under the root.
TEST(Clock, SettingsAreRecordedNotMade) {
    TempRoot root;
    const time_t before = sys_time();
    EXPECT_EQ(sys_set_clock(0), 0);
    EXPECT_EQ(sys_set_clock(1700000000), 0);
    EXPECT_EQ(meter::host::clock_settings(), (std::vector<time_t>{0, 1700000000}));
    EXPECT_EQ(root.get(meter::host::kClockSettingsFile), "0\n1700000000\n");
    EXPECT_GE(sys_time(), before) << "the host's clock did not move";
}

TEST(Log, CapturedLinesFollowTheMask) {
    TempRoot root;
    // With the mask at LOG_UPTO(LOG_INFO), the debug line is dropped, while the info and error
    // lines are captured.
    const int old = setlogmask(LOG_UPTO(LOG_INFO));
    sys_log(LOG_INFO, "value %d", 7);
    sys_log(LOG_DEBUG, "hidden");
    sys_log(LOG_DAEMON | LOG_ERR, "with facility");
    // The mask is restored before the assertions, so a failed assertion cannot leave it changed
    // for later tests.
    setlogmask(old);
    const auto lines = meter::host::log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, LOG_INFO);
    EXPECT_EQ(lines[0].text, "value 7");
    // The error line was sent with LOG_DAEMON or'd in, yet log_has finds it under LOG_ERR alone.
    EXPECT_TRUE(meter::host::log_has(LOG_ERR, "with facility"));
    EXPECT_FALSE(meter::host::log_has("hidden"));
}

// With METER_REALTIME unset, sys_set_realtime returns false, logs the reason, and the thread keeps
// SCHED_OTHER.
TEST(Scheduling, NoRealTimeOnTheHostWithoutLeave) {
    TempRoot root;
    ::unsetenv("METER_REALTIME");
    EXPECT_FALSE(sys_set_realtime(pthread_self(), 80));
    EXPECT_TRUE(meter::host::log_has("Real-time scheduling not used on this host, thread keeps normal scheduling"));
    int policy = -1;
    sched_param p{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &p), 0);
    EXPECT_EQ(policy, SCHED_OTHER);
}

TEST(Invariant, StopsWithItsText) {
    // A false condition ends the process with the given text on stderr, and EXPECT_DEATH matches
    // that text.
    EXPECT_DEATH(SYS_ASSERT(1 + 1 == 3, "arithmetic holds"), "arithmetic holds");
}

TEST(Faults, OnceFailsOneStepCrashFailsTheRest) {
    TempRoot root;
    root.put("/data/f", "");
    struct Case {
        meter::host::Mode mode;
        bool later_steps_work;
    } const cases[] = {{meter::host::Mode::once, true}, {meter::host::Mode::crash, false}};
    for (const Case &c : cases) {
        // Steps: 0 open, 1 write (fails, half written), 2 fsync, 3 close.
        meter::host::fault_arm(1, c.mode);
        // Step 0, the open, is not armed, so it succeeds and nothing has fired yet.
        int fd = sys_open("/data/f", O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(meter::host::fault_fired());
        EXPECT_EQ(sys_write(fd, "12345678", 8), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_TRUE(meter::host::fault_fired());
        // With once, only step 1 fails, so fsync and close succeed; with crash, every step from 1
        // on fails.
        EXPECT_EQ(sys_fsync(fd) == 0, c.later_steps_work);
        EXPECT_EQ(sys_close(fd) == 0, c.later_steps_work);
        // All four steps are counted, the failed ones included.
        EXPECT_EQ(meter::host::fault_steps(), 4u);
        EXPECT_EQ(root.get("/data/f"), "1234") << "a cut write leaves its first half";
        // Disarming before the next case lets it arm step 1 again, and its truncating open starts
        // the file empty.
        meter::host::fault_disarm();
    }
}

}  // namespace

// A slow flash: each fsync and write of a plain file takes at least its
// time; what reaches the files is counted per board path.
TEST(SlowFlash, SyncsAndWritesTakeTheirTimeAndAreCounted) {
    TempRoot root;
    struct Case {
        const char *name;
        unsigned fsync_ms;
        unsigned write_ms;
        int writes;
        int syncs;
    } const cases[] = {
        {"fsyncs", 40, 0, 1, 2},
        {"writes", 0, 30, 3, 0},
        {"both", 20, 10, 2, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // reset clears the counts and delays of the previous case, so io_counts below hold only
        // this case.
        meter::host::reset();
        meter::host::slow_flash(c.fsync_ms, c.write_ms);
        const auto start = std::chrono::steady_clock::now();
        sys_mkdir("/data", 0755);
        const int fd = sys_open("/data/slow", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (int k = 0; k < c.writes; ++k) {
            ASSERT_EQ(sys_write(fd, "abcd", 4), 4);
        }
        for (int k = 0; k < c.syncs; ++k) {
            ASSERT_EQ(sys_fsync(fd), 0);
        }
        ASSERT_EQ(sys_close(fd), 0);
        ASSERT_EQ(sys_fsync_dir("/data"), 0);
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound counts one more fsync for sys_fsync_dir; for "both" it is 20 * (1 + 1) +
        // 10 * 2 = 60 ms.
        EXPECT_GE(took, std::chrono::milliseconds(c.fsync_ms * (c.syncs + 1) + c.write_ms * c.writes));
        const auto io = meter::host::io_counts();
        // io_counts is keyed by board path, with the file and its folder counted under separate
        // keys.
        ASSERT_EQ(io.count("/data/slow"), 1u);
        EXPECT_EQ(io.at("/data/slow").bytes, 4u * c.writes);
        EXPECT_EQ(io.at("/data/slow").writes, static_cast<uint64_t>(c.writes));
        EXPECT_EQ(io.at("/data/slow").syncs, static_cast<uint64_t>(c.syncs));
        // The one sys_fsync_dir is counted as a sync of /data itself, not of the file in it.
        EXPECT_EQ(io.at("/data").syncs, 1u);
    }
    meter::host::slow_flash(0, 0);
}

// The environment gives a program its slow flash.
TEST(SlowFlash, TheEnvironmentSetsIt) {
    // The fsync delay is read from kFsyncMsVariable at reset, so unsetting the variable afterwards
    // leaves 35 ms in force until the next reset.
    TempRoot root;
    ::setenv(meter::host::kFsyncMsVariable, "35", 1);
    meter::host::reset();
    ::unsetenv(meter::host::kFsyncMsVariable);
    const auto start = std::chrono::steady_clock::now();
    // fsync_dir of the root takes the configured delay, since its lower bound is 35 ms.
    ASSERT_EQ(sys_fsync_dir("/"), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(35));
    meter::host::reset();
}

// A test lengthens the program's wait for a result through the environment;
// nothing there shortens it, and text that is no wait keeps the board's.
TEST(ResultWait, TheEnvironmentOnlyLengthensIt) {
    // Only plain decimal digits giving a value above the board's wait and no more than 3600000 are
    // taken. A smaller value, zero, anything above 3600000, an overflowing number, an empty
    // string, a sign, a leading space or a suffix keeps the board's value; with a board value of
    // 0, 60000 is taken.
    struct Case {
        const char *text;  // nullptr: not set
        int board_ms;
        int want;
    };
    const std::vector<Case> cases = {
        {nullptr, 2000, 2000}, {"300000", 2000, 300000}, {"1000", 2000, 2000}, {"0", 2000, 2000},
        {"3600000", 2000, 3600000}, {"3600001", 2000, 2000}, {"99999999999999999999", 2000, 2000},
        {"", 2000, 2000}, {"-5000", 2000, 2000}, {"+5000", 2000, 2000}, {" 5000", 2000, 2000},
        {"5000ms", 2000, 2000}, {"abc", 2000, 2000}, {"60000", 0, 60000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "not set" : c.text);
        if (c.text == nullptr) {
            ::unsetenv(meter::host::kResultWaitMsVariable);
        } else {
            ::setenv(meter::host::kResultWaitMsVariable, c.text, 1);
        }
        // Each case sets or clears the variable first, so no case depends on what the case before
        // it left.
        EXPECT_EQ(sys_result_wait_ms(c.board_ms), c.want);
    }
    ::unsetenv(meter::host::kResultWaitMsVariable);
}
