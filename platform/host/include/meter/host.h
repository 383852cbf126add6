#pragma once
// The build machine's implementation of the sys_* calls (meter/sysio.h):
// models of the board's drivers, a settable clock, a log sink and fault
// injection on files, and the handles that tests use to look at them.
//
// Device nodes:
// - /dev/zor_data/{ct,load,input}/N: result nodes. SET_SIZE fixes the record
//   size; every write must be exactly one record and replaces the node's
//   whole content through a rename, so a reader in another process (a test,
//   the REST stand-in, a tool), which takes no lock, sees the old or the new
//   record, never a mix. The
//   content lives in the file of the same path under METER_ROOT.
// - /dev/zor_pulse/drdy_out_of_sync: one status byte kept in the file of the
//   same path (so a test or a script can raise it from outside); each read
//   answers that byte, writing "rst" with its NUL clears it.
// - /dev/zor_pulse/pulse_out, /dev/zor_pulse/alarm_out, /dev/zor_adc: keep
//   every request and every byte they receive, for the tests below; the
//   ADC requests also reach the simulated daisy chain (prusim), whose loss
//   of step raises the data-ready node.
// - /dev/mem: a sparse file under METER_ROOT that the simulated PRU maps too.
// - /dev/ttyGS0, /dev/ttyO4, /dev/input/event0: whatever the root holds
//   there, pseudo-terminals linked in and a FIFO of 16-byte input events;
//   their calls are the system's own, outside the fault injection.
// Every other path is a plain file under METER_ROOT (EEPROMs, sysfs, /data).

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace meter::host {

// Driver requests that the models know.
constexpr unsigned long ZOR_SET_SIZE = 0x40046d01;        // result nodes: int *size
constexpr unsigned long ZOR_SET_PULSE_WIDTH = 0x40046d01;  // pulse_out: int *width
constexpr unsigned long ZOR_ADC_RESET = 0x6d01;
constexpr unsigned long ZOR_ADC_ENABLE_CS = 0x40046d02;
constexpr unsigned long ZOR_ADC_DISABLE_CS = 0x40046d03;
constexpr unsigned long ZOR_ADC_ENABLE_DAISY = 0x6d04;
constexpr unsigned long ZOR_ADC_DISABLE_DAISY = 0x6d05;
constexpr unsigned long ZOR_ADC_SET_CLK = 0x40046d06;

// Forgets every model's state, the clock setting, the captured log and any
// armed fault, puts the simulated PRU back to power-on, and starts keeping
// what a power cut would lose under METER_ROOT (see "What is durable").
// Tests call it first.
void reset();

// ---- /dev/mem ----
// The physical memory that the DDR buffer lives in is the sparse file
// /dev/mem under the root; this creates it when missing.
bool dev_mem_ready();

// ---- result nodes ----
// On the host a result node is the file of its board path under the root,
// which every record replaces whole through a rename (see the top of this
// file): a reader outside these models reads it as any file, without a lock,
// and gets one whole record.
// The whole current content of a result node ("" before its first sizing).
std::string node_content(const std::string &board_path);
// Fault hook: called in every result-node write with the new record written
// but not yet in the node's place (the model's lock held); nullptr to end.
void set_node_write_pause(std::function<void()> pause);

// ---- lines ----
// Fault hook: called before each sys_read and sys_wait_readable of a line
// (a terminal under the root, or a descriptor a library opened: anything
// but a model's node or a plain file), and after each sys_wait_lines has
// returned (woken, with the first descriptor it watched), outside the
// models' lock, with the call and its descriptor. It may block to hold the
// calling thread there, as a busy processor does, and move the clock
// meanwhile. nullptr to end.
enum class LineCall { read, wait, woken };
void set_line_pause(std::function<void(LineCall, int fd)> pause);
// While on, sys_serial_set_rate sets only the rates termios has a constant
// for, as a driver without a divisor for the others: the line keeps its
// rate, and the caller reads that back. reset() turns it off.
void serial_constant_rates_only(bool on);

// ---- data-ready node ----
void drdy_raise(uint8_t value = 1);
uint8_t drdy_value();

// ---- pulse_out, alarm_out ----
std::vector<int32_t> pulse_widths();     // every SET_PULSE_WIDTH, in order
std::vector<uint8_t> pulse_out_bytes();  // every byte written
std::vector<uint8_t> alarm_out_bytes();  // every byte written

// ---- /dev/zor_adc ----
struct AdcRequest {
    unsigned long request;
    int32_t arg;  // the pointed-to int; 0 for requests without one
    bool operator==(const AdcRequest &) const = default;
};
std::vector<AdcRequest> adc_requests();
struct AdcState {
    int32_t clock_hz = 0;
    bool daisy = false;
    uint32_t chip_selects = 0;  // bit n: chip select n asserted (2..9)
    uint32_t resets = 0;
};
AdcState adc_state();

// ---- clock ----
// Fixes sys_time() at t until clock_release(); clock_advance moves it.
// sys_monotonic() (and sys_monotonic_ns()) is the host's monotonic clock plus every forward
// clock_advance, and nothing else moves it: clock_advance is time passing,
// clock_set (or a clock_advance backwards) a step of the wall clock, as
// whoever sets the clock makes one. reset() leaves it as it is.
void clock_set(time_t t);
void clock_advance(time_t seconds);
void clock_release();
// Every sys_set_clock of this process, in order. Each is also appended as
// a decimal line to kClockSettingsFile under METER_ROOT, for a test that
// drives the program from another process. The host's clock never changes.
std::vector<time_t> clock_settings();
constexpr const char *kClockSettingsFile = "/host/clock_settings";

// ---- log ----
struct LogLine {
    int priority;
    std::string text;
};
// While capturing, log lines that pass the process's log mask are kept here
// instead of going to syslog.
void log_capture(bool on);
std::vector<LogLine> log_lines();
bool log_has(const std::string &text);  // some captured line equals text
bool log_has(int priority, const std::string &text);
size_t log_count(const std::string &text);
void log_clear();

// ---- failures, crashes and power cuts on plain files ----
// Every call on a plain file (anything but the driver nodes) counts as one
// step: open, close, read, write, lseek, fsync, rename (either kind), unlink, stat, mkdir,
// list_dir and fsync_dir. The calls composed of them (sys_read_all,
// sys_write_all, sys_replace_file) take one step per call they make.
// Arming a fault acts on step number `step`, counted from 0 from the arming:
//   once       that step fails with EIO; the steps after it work.
//   crash      the process dies there: that step and every later one fail
//              with EIO. What the steps before did stays, page cache and
//              all, as after a crash of the program alone.
//   power_cut  the power goes there: as crash, and everything that was not
//              durable at that moment is rolled back (see below).
//   interrupt  that step fails with EINTR and does nothing, as a call that a
//              signal interrupts; the steps after it work.
//   partial    a read or write of more than one byte at that step moves only
//              the first half of its bytes; any other step works.
// A write that fails by once or crash first writes half of its bytes, as a
// write cut short by a failing device. fault_disarm() ends the fault: the
// power is back, or the program has started again.
//
// What is durable. From reset() on (with METER_ROOT set) the host keeps what
// a power cut would lose, everything on disk at reset() counting as durable.
// Files a test writes itself, outside the sys_* calls, count as durable too,
// unless it writes them into a folder whose changes through the sys_* calls
// are not durable yet (the cut then takes them for such changes).
//   - a file's data is durable once the file is fsynced; a cut takes back
//     every byte written since (appended bytes go, overwritten bytes come
//     back; an open that truncated is undone);
//   - a folder's entries are durable once the folder is fsynced
//     (sys_fsync_dir, or sys_fsync of a descriptor of the folder): a cut
//     removes the names created in it since (files and folders with all
//     they hold), and puts back the names renamed or removed since, each on
//     the file it named, with that file's durable data. Each folder rolls
//     back on its own. A folder renamed (either kind of rename) goes back
//     whole to its durable name unless an fsync of the folder it left or of
//     the one it went to made the rename durable: it is at one of its two
//     names, never both, never neither. A removed folder is not put back.
// So a file written without fsync is old (or gone) after a cut, and a rename
// whose folder was not fsynced is undone. Every bytes-or-nothing question is
// answered the strict way: nothing not durable survives. The other extreme,
// everything the program wrote survives, is Mode::crash.
enum class Mode { once, crash, power_cut, interrupt, partial };
void fault_arm(uint64_t step, Mode mode);
void fault_disarm();
bool fault_fired();       // the armed step has been reached
uint64_t fault_steps();   // steps counted since arming
// Cuts the power now: rolls back what is not durable; every later step fails
// until fault_disarm(). After a crash, it tells what the crash leaves behind
// if the power goes before the page cache reaches the disk.
void power_cut();

// ---- another program at a name, a system without a no-replace rename ----
// Fault hook: called with the name before each step that makes a name
// (sys_mkdir, the target of sys_rename and sys_rename_noreplace), outside
// the models' lock, in the calling thread: another program that takes the
// name just then, between the caller's check and its step. Its own sys_*
// calls are that program's: they take no step of the fault injection and do
// not call the pause again. nullptr to end; reset() ends it.
void set_name_pause(std::function<void(const std::string &board_path)> pause);
// While err is not 0 (EINVAL: a file system without the flag; ENOSYS: a
// kernel without the call), every sys_rename_noreplace fails with it, as one
// step that moves nothing. 0 to end; reset() ends it.
void rename_noreplace_refused(int err);

// ---- a full or read-only file system ----
// Every plain file under the board folder `folder` (e.g. "/data") behaves as
// on a full file system (writes write nothing and fail with ENOSPC, and so
// do the creation of a file or folder) or on one mounted read-only (every
// change fails with EROFS: an open for writing or creating, a write, a
// rename, a removal, a new folder), until it is set back to normal. Reads,
// stats, listings and syncs work. reset() sets every folder back.
enum class Storage { normal, full, read_only };
void storage_set(const std::string &folder, Storage state);

// ---- a flash of a given size ----
// The plain files under `folder` hold at most `bytes` bytes in all (0: no
// limit), as on a file system of that size: a write that would take them
// past it writes nothing and fails with ENOSPC, and so does the creation of
// a name while they hold it all; a removal, a truncation or a rename over a
// file gives its bytes back at once. sys_free_space tells what is left; on a
// folder without a limit it tells the build machine's (a folder set full
// above is full for a reason that the free space does not show). Files that a test
// writes itself, outside the sys_* calls, count from the next storage_size
// or power cut. The environment sets it for /data of a program
// (METER_HOST_DATA_BYTES); reset() goes back to that.
void storage_size(const std::string &folder, uint64_t bytes);
// The bytes of the plain files under the folder now, counted on the disk.
uint64_t storage_used(const std::string &folder);
constexpr const char *kDataBytesVariable = "METER_HOST_DATA_BYTES";
// The same for inodes: the files, folders and other names' files under
// `folder` are at most `files` (0: no limit); a new file or folder while
// they are that many fails with ENOSPC, a second name of a file (sys_link)
// takes none, and the removal of a file's last name gives its inode back.
// sys_free_files tells what is left.
void storage_files(const std::string &folder, uint64_t files);
// The inodes under the folder now, counted on the disk.
uint64_t storage_files_used(const std::string &folder);

// ---- another writer ----
// Another program writing to a limited folder whenever it finds room, as
// fast as it can or at a rate: before every step on a plain file it takes,
// into its file "other_writer" there, the bytes free (every one of them, for
// kEveryByte; else at most bytes_per_second of the model's wall clock since
// its last take, and a second's worth kept while the folder is full); with
// `files`, it also takes every free inode (empty files "other_writer_N").
// So space that one call frees is gone before the next call. 0 without
// `files`: it stops, and its files go. reset() stops it, its files staying.
constexpr uint64_t kEveryByte = UINT64_MAX;
void other_writer(const std::string &folder, uint64_t bytes_per_second, bool files = false);

// ---- slow flash and what reaches the disk ----
// A flash that takes its time: every fsync (of a file or a folder) of a
// plain file takes at least fsync_ms, and every write at least write_ms.
// The call waits after its step and outside the model's lock, so calls of
// other threads go on meanwhile, as they would beside a slow device. The
// environment sets it for a program (METER_HOST_FSYNC_MS, METER_HOST_WRITE_MS,
// in milliseconds); reset() goes back to those values.
void slow_flash(unsigned fsync_ms, unsigned write_ms = 0);
constexpr const char *kFsyncMsVariable = "METER_HOST_FSYNC_MS";
constexpr const char *kWriteMsVariable = "METER_HOST_WRITE_MS";

// ---- a slow program ----
// The program's waits for its own next result (sys_result_wait_ms) last at
// least this many milliseconds when the environment sets it: for a test that
// runs the program under an emulator on a busy machine, where the board's
// bound would turn a late result into a failure. At most an hour.
constexpr const char *kResultWaitMsVariable = "METER_HOST_RESULT_WAIT_MS";
constexpr unsigned long kResultWaitMsMost = 3600000;
// The bound within which an answer to a peer waiting on a line is ready
// (sys_answer_within_ms) is at least this many milliseconds when the
// environment sets it: for tests whose threads a busy machine delays
// longer than the board's bound, which are not about lateness. At most an hour.
constexpr const char *kAnswerWithinMsVariable = "METER_HOST_ANSWER_WITHIN_MS";
constexpr unsigned long kAnswerWithinMsMost = 3600000;

// Bytes written to each plain file and syncs of it by board path (a folder's
// own fsyncs under the folder's path), since reset() or io_clear().
struct FileIo {
    uint64_t bytes = 0;
    uint64_t writes = 0;
    uint64_t syncs = 0;
};
std::map<std::string, FileIo> io_counts();
void io_clear();

// ---- scheduling ----
// Real-time scheduling is requested from the host only when METER_REALTIME=1;
// otherwise sys_set_realtime keeps normal scheduling and logs that.

}  // namespace meter::host
