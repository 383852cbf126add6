#pragma once
// How far a register of the nerisko program, run as a process on the
// simulated board, can move between two reads: by no more than the most the
// board feeds the load's CTs, for the simulated seconds between the
// records. Within a measurement run the records' own time stamps give those
// seconds; across runs and starts only the board's clock does. The board
// places its half-buffers on an absolute schedule: a program kept from the
// CPU falls behind it and then catches up faster than the pace asked for,
// so neither the real time between two reads nor the powers a read happened
// to see bound what came between them.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace board_clock {

constexpr double kTicks = 2e8;  // time stamp ticks per second

// What the simulated board's scenario feeds the three CTs from a group's
// first channel (6, 9, 12 and 15 carry a load; the others nothing), and
// the volts of the two voltage sets' channels.
inline double scenario_amps(uint32_t first_ct) {
    switch (first_ct) {
    case 6: return 40.0;
    case 9: return 25.0;
    case 12: return 60.0;
    case 15: return 15.0;
    default: return 0.0;
    }
}
constexpr double kScenarioVolts[2] = {230.0, 231.0};

// The most VA a load on the CTs from first_ct can measure on voltage set
// `set` at a PT ratio: harmonics and noise add well under the 1 % kept for
// them.
inline double most_va(uint32_t first_ct, uint32_t set, double pt_ratio = 1.0) {
    return 3.0 * scenario_amps(first_ct) * kScenarioVolts[set] * pt_ratio * 1.01 + 1.0;
}

// Stops a program (every thread of it, the simulated board's too) for
// `seconds` of real time and lets it go on; false when it cannot.
inline bool stop_for(pid_t pid, double seconds) {
    int status = 0;
    if (kill(pid, SIGSTOP) != 0 || waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return kill(pid, SIGCONT) == 0;
}

// The starts of the program and the measurement runs within them, as the
// test saw them: bounds of the simulated time of each record it reads.
class BoardClock {
public:
    static double real_now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    // A start of the program is spawned (at the pace METER_PRU_TIME_SCALE
    // gives it now), or has ended (waited for). Its board's clock starts
    // after the one and stops before the other.
    void spawned() {
        const char *scale = std::getenv("METER_PRU_TIME_SCALE");
        scales_.push_back(scale != nullptr && std::atof(scale) > 1.0 ? std::atof(scale) : 1.0);
        spawned_.push_back(real_now());
        fresh_ = true;
    }
    void ended() { ended_.push_back(real_now()); }
    // The start of the program the newest records come from.
    size_t process() const { return spawned_.size() - 1; }
    // A change that makes the program start a new measurement run is asked
    // for now.
    void asked() { asked_ = real_now(); }
    // The first whole read of a measurement run, and the earliest time
    // stamp of its records. A run begins no earlier than the newest record
    // of the one before; and, as a new run takes the board's clock where it
    // stands, no earlier than it could reach at the pace by the moment the
    // change was asked for (counted from the first record's read, which
    // came after the clock started).
    void run_begins(uint64_t first_ts) {
        if (fresh_) {
            fresh_ = false;
            run_floor_ = 0.0;
            first_read_ = real_now();
        } else {
            run_floor_ = std::max(newest_floor_, scales_.back() * (asked_ - first_read_));
        }
        newest_floor_ = run_floor_;
        run_first_ts_ = first_ts;
    }
    // The simulated time of a record of the current run in its start of the
    // program, at least.
    double floor_of(uint64_t ts) {
        const double floor =
            run_floor_ + static_cast<double>(ts > run_first_ts_ ? ts - run_first_ts_ : 0) / kTicks;
        newest_floor_ = std::max(newest_floor_, floor);
        return floor;
    }
    // The most simulated seconds between a record of start `process` (at
    // least at `floor` in it) and one read at `read_at`: each start's clock
    // reaches at most its pace times the real time since it began, at the
    // latest when it ended or at the read.
    double seconds_since(size_t process, double floor, double read_at) const {
        double seconds = -floor;
        for (size_t p = process; p < spawned_.size(); ++p) {
            seconds += scales_[p] * ((p < ended_.size() ? ended_[p] : read_at) - spawned_[p]);
        }
        return seconds;
    }

private:
    std::vector<double> spawned_, ended_, scales_;
    bool fresh_ = true;  // the next run is the first of a start
    double run_floor_ = 0.0, newest_floor_ = 0.0, first_read_ = 0.0, asked_ = 0.0;
    uint64_t run_first_ts_ = 0;
};

}  // namespace board_clock
