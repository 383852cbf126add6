#pragma once
// For the implementations of meter/sysio.h only: what both share.

#include <pthread.h>

#include "meter/sysio.h"

#include <string>
#include <vector>

// Asks for SCHED_FIFO at priority; logs and returns false where the system
// refuses it.
bool sysio_request_fifo(pthread_t thread, int priority);

// The folder that holds a path's last entry: "/data" for "/data/x", "/" for
// "/x", "." for a bare name.
std::string sysio_folder_of(const std::string &path);

// The system calls behind sys_list_dir and sys_fsync_dir, on a path of this
// machine.
int sysio_list_dir(const std::string &path, std::vector<std::string> *names);
int sysio_fsync_dir(const std::string &path);
int sysio_free_space(const std::string &path, uint64_t *bytes);
int sysio_free_files(const std::string &path, uint64_t *files);

// open(2) of a path of this machine that must hold a regular file:
// O_NOFOLLOW, O_NONBLOCK and O_NOCTTY keep a link, a FIFO or a device from
// leading the open elsewhere or holding it; anything but a regular file is
// closed again and refused with SYS_ENOTREG, *type its type. O_NONBLOCK is
// taken off again unless flags have it.
int sysio_open_regular(const std::string &path, int flags, mode_t mode, mode_t *type);
// What sys_open_regular makes of the outcome of an open of board_path (fd,
// or -1 with errno and the type refused): logs a refusal once a spell,
// tells found, keeps errno, returns fd.
int sysio_regular_outcome(const char *board_path, int fd, mode_t type, mode_t *found);
// For sys_remove_irregular: true the first time in a spell that the name
// (holding type) cannot be removed; and the spell's end once it is removed.
bool sysio_removal_failure_first(const char *board_path, mode_t type);
void sysio_spell_ends(const char *board_path);
// True the first time the system refuses a rename that cannot replace:
// the kernel and the file systems stay as they are while the program runs.
bool sysio_noreplace_refusal_first();
// Every spell forgotten: a fresh board (the host model's reset).
void sysio_spells_forget();

// The steps of sys_mstp_prepare on one platform; each returns 0 or -1 with
// errno, irq_thread the thread's process id or -1 (errno ESRCH: none).
struct SysioMstpOps {
    bool (*module_loaded)();
    int (*load_module)();
    int (*irq_thread)();
    int (*raise_irq_thread)(int pid, int priority);
};
bool sysio_mstp_prepare(const SysioMstpOps &ops, SysReport report);

// poll(2) for input on fd: 1 readable or hung up, 0 timeout, -1 error
// (EBADF for a descriptor poll reports invalid). EINTR is waited through.
int sysio_wait_readable(int fd, int timeout_ms);
int sysio_wait_writable(int fd, int timeout_ms);
