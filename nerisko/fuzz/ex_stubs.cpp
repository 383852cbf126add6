// What EX reaches beyond itself, for the fuzz target: a board whose nodes
// cannot be opened, a velsard that answers every call, a chain that does
// nothing, and no results.

#include "arvent.h"
#include "meter/sysio.h"
#include "nerisko/agg.h"
#include "nerisko/acquisition.h"
#include "nerisko/alarm.h"
#include "nerisko/cal.h"
#include "nerisko/frontend.h"
#include "nerisko/live_data.h"
#include "nerisko/processing.h"
#include "nerisko/program.h"
#include "nerisko/pru.h"
#include "nerisko/watchdog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Fixed channel, ADC and buffer counts stand in for what a probed board would report, and the
// calibration table starts zeroed as a global.
uint32_t num_chan = 48;
uint32_t num_adcs = 9;
uint32_t num_buf = 54;
cal_entry_t cal_array[CAL_CHANNELS];

// ---- board ----
int sys_open(const char *, int, mode_t) {
    // Every open fails with ENOENT, so no device node is ever reached and the read and ioctl stubs
    // below only see descriptors that were never opened.
    errno = ENOENT;
    return -1;
}
int sys_close(int) { return 0; }
ssize_t sys_read(int, void *, size_t) {
    errno = EBADF;
    return -1;
}
// Each write reports every byte taken, so a caller's write loop ends on its first pass.
ssize_t sys_write(int, const void *, size_t count) { return static_cast<ssize_t>(count); }
int sys_ioctl(int, unsigned long, void *) {
    errno = ENOTTY;
    return -1;
}
// A readable wait always returns 0 and a writable wait always returns 1.
int sys_wait_readable(int, int) { return 0; }
int sys_wait_writable(int, int) { return 1; }
int sys_tcgetattr(int, struct termios *) { return 0; }
int sys_tcsetattr(int, int, const struct termios *) { return 0; }
int sys_tcflush(int, int) { return 0; }
int sys_set_clock(time_t) { return 0; }
// A fixed wall clock keeps any time an answer prints the same from run to run.
time_t sys_time() { return 1700000000; }
// The monotonic clock stays real, so elapsed-time checks still move forward while the fuzz target
// sets its waits to zero.
int64_t sys_monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
void sys_vlog(int, const char *format, va_list args) {
    // Formatted all the same: a bad argument to a log line shows here.
    char buf[1024];
    // The text is formatted into a 1024-byte buffer and then dropped, so a format that does not
    // match its arguments still runs here.
    std::vsnprintf(buf, sizeof buf, format, args);
}
void sys_log(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    sys_vlog(priority, format, args);
    va_end(args);
}
// Aborting makes a failed invariant show as a crash of the fuzz input.
void sys_invariant_failed(const char *text) {
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

// ---- velsard ----
int ipc_version_get(char *version) {
    std::snprintf(version, IPC_VERSION_LEN, "%s", "1.0.0");
    return 1;
}
int ipc_mac_addr_get(char *mac) {
    std::snprintf(mac, IPC_MAC_LEN, "%s", "02:00:00:00:00:01");
    return 1;
}
int ipc_serial_set(const char *) { return 1; }
int ipc_serial_get(serials *s) {
    std::memset(s, 'Z', sizeof *s);  // unterminated texts, as a full record can be
    return 1;
}
int ipc_pulse_count_update(int, int) { return 1; }
int ipc_pulse_count_get(int, int32_t *count, uint32_t *) {
    *count = -7;
    return 1;
}
int ipc_pulse_count_reset(int) { return 1; }
int ipc_test_config_set(const test_config *) { return 1; }
int ipc_reboot() { return 1; }
int arvent_get(mapping *m) {
    // A zeroed mapping has no active set.
    std::memset(m, 0, sizeof *m);
    return 1;
}

// ---- the chain and the outputs ----
bool pru_start_acq() { return true; }
void pru_stop_acq_discarding() {}
bool processing_start(const mapping *) { return true; }
void processing_stop() {}
void processing_join() {}
void acquisition_flush() {}
void acquisition_clean() {}
bool acquisition_init() { return true; }
void agg_init() {}
namespace {
// The flag keeps a suspend and a later query consistent within one process.
bool suspended = false;
}
void agg_outputs_suspend(bool on) { suspended = on; }
bool agg_outputs_suspended() { return suspended; }
// The function runs at once on the caller's thread, with no lock, and its result is returned as
// is.
bool main_chain_locked(bool (*fn)(void *), void *arg) { return fn(arg); }
bool restart_measurement_with(const mapping *) { return true; }

// ---- calibration, live data, alarm, watchdog ----
bool cal_rm(uint32_t channel) {
    // A channel at or past CAL_CHANNELS aborts, so an argument check that lets one through becomes
    // a crash.
    if (channel >= CAL_CHANNELS) {
        std::abort();
    }
    return true;
}
bool cal_rm_gain(uint32_t channel) { return cal_rm(channel); }
bool cal_voltage_noise_floor(const data_set_t *, int32_t *) { return false; }
bool cal_voltage_gain(const data_set_t *, float *, float) { return false; }
bool cal_current_noise_floor(const data_set_t *, int32_t *) { return false; }
bool cal_current_gain(const data_set_t *, float *, float) { return false; }
void cal_print() {}
bool cal_store_eeprom() { return true; }
int live_data_get_data(uint32_t set, data_set_t *out) {
    // Only sets 0 and 1 are accepted; any other index aborts, and the output is zeroed.
    if (set >= 2) {
        std::abort();
    }
    std::memset(out, 0, sizeof *out);
    return 1;
}
int live_data_get_mapping(uint32_t set, live_set_t *out) {
    if (set >= 2) {
        std::abort();
    }
    std::memset(out, 0, sizeof *out);
    return 1;
}
// 0 and 1 give 1; any other value aborts, and the comma gives the expression an int type.
int alarm_set(uint8_t value) { return value <= 1 ? 1 : (std::abort(), 0); }
bool watchdog_get_enabled() { return false; }
uint32_t watchdog_get_kick_interval_sec() { return 0; }
void watchdog_kick() {}
