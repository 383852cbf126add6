#pragma once
// The programs' one edge to the board: device nodes, board files, the wall
// clock, thread scheduling and the log.
//
// Every component reaches the board through these calls and never through
// open/ioctl/syslog directly. They take board paths ("/dev/zor_adc",
// "/sys/bus/i2c/devices/1-0054/eeprom") and return and set errno like the
// system calls of the same names. Two implementations exist, and a program
// links one of them (METER_PLATFORM): platform/board, the system calls
// themselves and syslog; platform/host, the models of a build machine, which
// put board files under METER_ROOT, model the drivers behind the nodes and
// let tests set the clock, read the log and inject failures.

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Readies the board under the program before the program starts. Nothing
// to do on the board; on a build machine it installs the simulated board the
// program runs on. False when that fails: the program cannot start.
bool sys_platform_start();

// open(2) of a board path; the path goes through meter::meter_path().
int sys_open(const char *board_path, int flags, mode_t mode = 0);
int sys_close(int fd);
ssize_t sys_read(int fd, void *buf, size_t count);
ssize_t sys_write(int fd, const void *buf, size_t count);
off_t sys_lseek(int fd, off_t offset, int whence);
int sys_fsync(int fd);
// ioctl(2) with a pointer argument, or nullptr for requests without one.
int sys_ioctl(int fd, unsigned long request, void *arg);

// mmap(2)/munmap(2) of a descriptor from sys_open (the DDR buffer in /dev/mem).
void *sys_mmap(size_t length, int prot, int flags, int fd, off_t offset);
int sys_munmap(void *address, size_t length);

// ---- serial ports, input devices and the clock ----
// The EX station's port /dev/ttyGS0, the RS-485 port /dev/ttyO4 and the
// keypad /dev/input/event0 are opened with sys_open. On the host they are
// what METER_ROOT holds under those names: pseudo-terminals linked there (a
// socat pair, say) and a FIFO taking 16-byte input events; such descriptors
// are no plain files and take no part in the fault injection.

// Waits up to timeout_ms (-1: no limit) for input or a hang-up on fd:
// 1 when a read would not block, 0 on timeout, -1 on error (errno; an
// invalid descriptor gives EBADF).
int sys_wait_readable(int fd, int timeout_ms);
// The same for room to write.
int sys_wait_writable(int fd, int timeout_ms);
// ppoll(2) without a signal mask: waits for the events of fds, at most
// *timeout (nullptr: no limit). For a thread that must know when it woke:
// on the host a test can hold it after the wait ended and before it goes
// on, as a busy processor runs a woken thread late.
int sys_wait_lines(struct pollfd *fds, unsigned long count, const struct timespec *timeout);
// tcgetattr(3), tcsetattr(3) and tcflush(3).
int sys_tcgetattr(int fd, struct termios *settings);
int sys_tcsetattr(int fd, int when, const struct termios *settings);
int sys_tcflush(int fd, int queue);
// Sets serial line fd (opened by whatever opened it, a library too) to
// baud, exactly also where termios has no constant for the rate (termios2,
// BOTHER). Returns the rate the line runs at afterwards, read back from it:
// the caller compares it with the rate it asked for. 0 when the rate cannot
// be read. On the host a test may make the lines take only the rates that
// have a constant, as a driver without a divisor for the others does.
uint32_t sys_serial_set_rate(int fd, uint32_t baud);
// Sets the system time and the real-time clock to t seconds since the epoch,
// without a shell. 0, or -1 with errno of the step that failed. The host
// only records the setting (meter::host::clock_settings); its clock never
// changes.
int sys_set_clock(time_t t);

// ---- files ----
// Persistent state is written so that a crash or a power loss at any point
// leaves the old or the new content: write a temporary or backup file, fsync
// it, rename it, fsync the folder (sys_replace_file does all of it). Data is
// durable only once its file is fsynced; a name created, renamed or removed
// is durable only once its folder is fsynced. On the host every call on a
// plain file (open, close, read, write, lseek, fsync and the calls below)
// is one step that the fault injection counts and can make fail or cut.

// Reads until count bytes are in or the file ends, going on after short
// reads and EINTR. Returns the number of bytes read, less than count only at
// the end of the file, or -1 when a read fails (errno tells why).
ssize_t sys_read_all(int fd, void *buf, size_t count);
// Writes all count bytes, going on after short writes and EINTR. Returns
// count, or -1 when a write fails (errno tells why; EIO for a write that
// took nothing).
ssize_t sys_write_all(int fd, const void *buf, size_t count);

int sys_rename(const char *from_board_path, const char *to_board_path);
// rename(2) that never replaces: -1 with EEXIST when anything holds the
// name to_board_path (renameat2 with RENAME_NOREPLACE). A file system or
// kernel without the flag refuses it (EINVAL or ENOSYS) and nothing moves.
int sys_rename_noreplace(const char *from_board_path, const char *to_board_path);
// link(2): a second name for an existing file; it takes no inode and no
// data block, so a file can be kept under a new name without free space.
int sys_link(const char *from_board_path, const char *to_board_path);
int sys_unlink(const char *board_path);
int sys_stat(const char *board_path, struct stat *st);
// lstat(2): what the name itself is, a symbolic link not followed.
int sys_lstat(const char *board_path, struct stat *st);
int sys_mkdir(const char *board_path, mode_t mode);
// Removes an empty folder.
int sys_rmdir(const char *board_path);
// The names in a folder, without "." and "..", in the order the file system
// gives them. 0, or -1 when the folder cannot be read.
int sys_list_dir(const char *board_path, std::vector<std::string> *names);
// Makes the folder's own entries durable: the names created, renamed or
// removed in it since it was last fsynced.
int sys_fsync_dir(const char *board_path);
// The bytes that files under board_path may still take (statvfs: the blocks
// free to an unprivileged writer). 0, or -1 when it cannot be had.
int sys_free_space(const char *board_path, uint64_t *bytes);
// The new files (inodes) that may still be made under board_path (statvfs:
// the inodes free to an unprivileged writer). 0, or -1 when it cannot be had.
int sys_free_files(const char *board_path, uint64_t *files);

// The errno of sys_open_regular for a name that holds something else than
// a regular file.
inline constexpr int SYS_ENOTREG = EMEDIUMTYPE;

// open(2) of a board file that is expected to be a regular file (flags and
// mode as open's; O_CREAT creates it). Whatever else is at the name can
// neither block the call nor lead it elsewhere: a symbolic link is not
// followed, a FIFO or a device is opened without waiting and closed again, a
// directory is not kept. Each is refused: -1 with errno SYS_ENOTREG, and
// *found (when given) the name's type (S_IFLNK, S_IFIFO, S_IFCHR, S_IFDIR,
// ...). The first refusal of a name is logged, once until the name holds a
// regular file again or is gone. A descriptor returned blocks as a regular
// file's does (O_NONBLOCK only when flags have it).
int sys_open_regular(const char *board_path, int flags, mode_t mode = 0, mode_t *found = nullptr);
// Makes a name that holds something else than a regular file free again,
// so that the file can be made again as a regular one: a symbolic link, a
// FIFO, a device or a socket is unlinked (a link itself, never what it points
// to), an empty directory removed. A directory with entries is left as it is
// (-1, ENOTEMPTY): it may hold what someone else keeps. 0 when the name is
// free or holds a regular file afterwards. A removal is logged, a failed
// one once for as long as the name holds the same thing.
int sys_remove_irregular(const char *board_path);
// sys_open_regular of a file that the program writes and so may make again:
// whatever else holds the name is removed (sys_remove_irregular) and the
// open tried once more.
int sys_open_own_regular(const char *board_path, int flags, mode_t mode = 0);
// rename(2) of a file onto a name that is to hold a regular file: an empty
// directory there is removed (sys_remove_irregular) and the rename tried
// once more; one with entries stays (-1, SYS_ENOTREG). (Anything else at the name the rename replaces itself: a link is
// replaced, not followed.)
int sys_rename_regular(const char *from_board_path, const char *to_board_path);
// For a name the program alone owns and must write (a billing save, a
// client's settings), where what the meter owes may not wait on what another
// writer left: as sys_remove_irregular, but a directory with entries is
// moved aside within its folder to the first free "<name>.moved.<n>" (n
// below 100), kept whole, the move said with both names. The move never
// replaces: an aside name that another writer takes between the check and
// the move is passed over for the next. Where the system refuses a rename
// that cannot replace (said once), the aside name is claimed first by a new
// empty directory of the program's, which the tree then replaces. Where no
// aside name is free or the move fails, the name stays taken as with
// sys_remove_irregular (-1, said once).
int sys_free_own_name(const char *board_path);
// sys_open_own_regular and sys_rename_regular with sys_free_own_name.
int sys_open_owned(const char *board_path, int flags, mode_t mode = 0);
int sys_rename_owned(const char *from_board_path, const char *to_board_path);
// The kind of file a stat mode names, for a log line: "a FIFO", "a symbolic
// link", "a directory", "a character device", ...
const char *sys_file_kind(mode_t mode);

// Replaces a file's whole content durably: writes board_path + ".tmp"
// (created with mode, truncated), fsyncs and closes it, renames it over
// board_path and fsyncs the folder. Returns 0, or -1 with the errno of the
// step that failed. Until the rename the file keeps its old content and a
// failure removes the temporary file; when only the final fsync of the
// folder fails, the new content is in place but may not survive a power loss.
// The temporary file is opened with sys_open_owned and renamed with
// sys_rename_owned: whatever else holds its name or board_path is removed
// (a directory with entries moved aside) and the save goes on.
int sys_replace_file(const char *board_path, const void *data, size_t size, mode_t mode = 0644);
// As sys_replace_file without the fsync of the folder: the file holds the
// old or the new content whole at every moment, and the new one becomes
// durable with the folder's next fsync (a power loss before it leaves the
// old). For a file rewritten often in a folder that is fsynced often anyway.
int sys_replace_file_lazily(const char *board_path, const void *data, size_t size, mode_t mode = 0644);

// Wall-clock seconds since the epoch.
time_t sys_time();
// Seconds of a clock that nobody sets and that only moves on (from an
// arbitrary start): a step of the wall clock shows against it.
time_t sys_monotonic();

// The same clock as sys_monotonic in nanoseconds: the steady clock's time
// on the board; on the host it also moves with the host model's
// clock_advance, so that a test can make a thread late without waiting.
int64_t sys_monotonic_ns();

// t in the u32 of seconds that records and answers carry: past February 2106
// it stays at the field's last second and before 1970 at 0, rather than wrap
// to a time that looks decades off.
inline uint32_t sys_time_u32(time_t t) {
    const auto v = static_cast<int64_t>(t);
    if (v <= 0) {
        return 0;
    }
    return v >= static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(v);
}

// The bound, in milliseconds, of a wait of the program for its own
// measurement's next result: board_ms on the board. The host model may
// lengthen it (never shorten it): a program emulated on a busy machine gives
// its first results many times later than the board does.
int sys_result_wait_ms(int board_ms);

// The bound, in milliseconds, within which the program's answer to a peer
// that waits for it on a line must be ready: board_ms on the board, where
// the answering thread has real-time priority. The host model may lengthen
// it (never shorten it): a build machine's load delays a thread of normal
// priority far longer than the board does, and an answer it drops as late
// would fail a test that is not about lateness.
int sys_answer_within_ms(int board_ms);

// Asks for SCHED_FIFO at priority for thread. Where that is not permitted
// the thread keeps normal scheduling and a line is logged; returns true only
// when real-time scheduling is in force.
bool sys_set_realtime(pthread_t thread, int priority);

// ---- MS/TP ----
// Readies the board for the MS/TP datalink, before it opens its tty: loads
// the line discipline's kernel module when the loaded modules lack it, then
// gives the UART's interrupt thread SCHED_FIFO priority 98 so that the token
// passing keeps its timing. Each step's outcome goes to report(level, text),
// levels as Talvik's logger (1 most severe, 6 notice), among them "MS/TP:
// Setting <pid> to a high priority.". On the board: /proc/modules, the
// module file through finit_module(2), the thread found by its name under
// /proc ("irq/31" and "OMAP"), sched_setscheduler(2); on a build machine the
// MS/TP emulation (platform/mstp). True when the module is loaded afterwards.
using SysReport = void (*)(int level, const std::string &text);
bool sys_mstp_prepare(SysReport report);
inline constexpr const char *sys_mstp_module_file = "/lib/modules/4.14.32-rt25/extra/mstp.ko";

// syslog(3) with the process's identity and mask (slog_open, slog_level).
void sys_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void sys_vlog(int priority, const char *format, va_list args);

// Stops the program when an internal invariant does not hold: the text is
// logged and written to standard error, then the process aborts.
[[noreturn]] void sys_invariant_failed(const char *text);

#define SYS_ASSERT(cond, text)            \
    do {                                  \
        if (!(cond)) {                    \
            sys_invariant_failed(text);   \
        }                                 \
    } while (0)
