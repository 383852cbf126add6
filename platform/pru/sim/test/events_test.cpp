/*
 * Drives the simulated interrupt controller and acquisition program only through the prussdrv
 * calls, the prusim controls and the SimTest helpers (start, step_ok, stop, run_one_shot), then
 * checks what the host would see: which event outputs fired, the halves' numbers and bytes, and
 * the stats counters. Polls use a wait with a zero timeout, and a positive wait takes the firing,
 * so each check also changes the output's state. The order of steps, clears and waits in each test
 * is therefore part of what it asserts.
 */
#include "fixture.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace prusim::test {
namespace {

class EventsTest : public SimTest {};

// Which of the ping and pong outputs fired, without waiting.
int fired_buffer() {
    const bool ping = prussdrv_pru_wait_event_timeout(kOutPing, 0) > 0;
    const bool pong = prussdrv_pru_wait_event_timeout(kOutPong, 0) > 0;
    if (ping && pong) {
        return 2;
    }
    return ping ? 0 : pong ? 1 : -1;
}

TEST_F(EventsTest, HalvesAlternateStartingWithPingInEveryRun) {
    // Fifty runs of four halves each, cleared half by half, must add up to the 200 halves_written
    // checked at the end with nothing merged.
    for (int run = 0; run < 50; ++run) {
        start();
        for (int h = 0; h < 4; ++h) {
            const HalfInfo info = step_ok();
            ASSERT_EQ(info.buffer, h % 2) << "run " << run << " half " << h;
            ASSERT_TRUE(info.raised);
            ASSERT_EQ(fired_buffer(), h % 2) << "run " << run << " half " << h;
            // Clearing each half's event before the next step keeps every raise a fresh firing,
            // which is why events_merged must stay 0.
            prussdrv_pru_clear_event(h % 2 == 0 ? kOutPing : kOutPong,
                                     h % 2 == 0 ? kEventPingFull : kEventPongFull);
        }
        ASSERT_TRUE(stop()) << "run " << run;
        // Once stop has been answered the program is over, so a further step has nothing to
        // produce and returns -1.
        EXPECT_EQ(prusim::step(), -1) << "the program has ended";
        EXPECT_EQ(fired_buffer(), -1);
    }
    EXPECT_EQ(stats().halves_written, 200u);
    EXPECT_EQ(stats().events_merged, 0u);
}

TEST_F(EventsTest, SamplesOfConsecutiveRunsFollowEachOther) {
    start();
    const HalfInfo a = step_ok();
    ASSERT_TRUE(stop());
    start();
    const HalfInfo b = step_ok();
    EXPECT_EQ(a.first_sample, 0u);
    // Run a wrote one half, so run b goes on at session sample kSamplesPerHalf, while its buffer
    // starts again at ping.
    EXPECT_EQ(b.first_sample, kSamplesPerHalf);
    EXPECT_EQ(b.buffer, 0);
    EXPECT_NEAR(sample_time(b.first_sample), kSamplesPerHalf / configured_sample_rate(), 1e-12);
}

TEST_F(EventsTest, AnEventRaisedAgainBeforeItIsClearedIsMerged) {
    start();
    step_ok();  // ping
    step_ok();  // pong
    // The third step raises ping while the first ping is still pending, so the two raises merge
    // into the single firing taken below.
    step_ok();  // ping again, the first ping not yet cleared
    EXPECT_EQ(stats().events_merged, 1u);
    EXPECT_GT(prussdrv_pru_wait_event_timeout(kOutPing, 0), 0);
    EXPECT_EQ(prussdrv_pru_wait_event_timeout(kOutPing, 0), 0) << "one firing for two halves";
    prussdrv_pru_clear_event(kOutPing, kEventPingFull);
    // The firing was already taken; clearing only drops the pending event and must not produce
    // another firing.
    EXPECT_EQ(prussdrv_pru_wait_event_timeout(kOutPing, 0), 0);
}

TEST_F(EventsTest, ClearingReArmsAnOutputWithAnotherPendingEvent) {
    // Route ping and pong to the same output: clearing one fires the other.
    prussdrv_intc_setup intc = meter_intc();
    for (prussdrv_sysevent_route &r : intc.sysevent_to_channel) {
        if (r.sysevent == kEventPongFull) {
            // Moves pong's route to channel 5 so that both halves reach the output that kOutPing
            // stands for.
            r.channel = 5;
        }
    }
    ASSERT_EQ(prussdrv_pruintc_init(&intc), 0);
    start();
    step_ok();
    step_ok();
    EXPECT_GT(prussdrv_pru_wait_event_timeout(kOutPing, 0), 0);
    EXPECT_EQ(prussdrv_pru_wait_event_timeout(kOutPing, 0), 0);
    prussdrv_pru_clear_event(kOutPing, kEventPingFull);
    // The first wait took only ping's firing; clearing ping leaves pong pending on the same
    // output, which re-arms it and fires it again.
    EXPECT_GT(prussdrv_pru_wait_event_timeout(kOutPing, 0), 0) << "pong still pending";
    EXPECT_EQ(prussdrv_pru_wait_event_timeout(kOutPong, 0), 0);
}

TEST_F(EventsTest, WithoutInterruptSetUpNothingReachesTheOutputsNorTheProgram) {
    prussdrv_intc_setup none{};
    // A -1 in the first entry of each list leaves the lists empty, so no sysevent is enabled or
    // routed and no host is mapped.
    none.sysevents_enabled[0] = -1;
    none.sysevent_to_channel[0] = {-1, -1};
    none.channel_to_host[0] = {-1, -1};
    ASSERT_EQ(prussdrv_pruintc_init(&none), 0);
    start();
    step_ok();
    EXPECT_EQ(fired_buffer(), -1);
    // The stop request travels as an event to host 0, which nothing is routed to now, so the
    // program never sees it and stop gives up after 50 ms.
    EXPECT_FALSE(stop(50)) << "the stop request cannot reach the program";
    // Disabling PRU 0 halts the program directly, so afterwards a step finds no program and
    // returns -1.
    EXPECT_EQ(prussdrv_pru_disable(0), 0);
    EXPECT_EQ(prusim::step(), -1);
}

TEST_F(EventsTest, DriverCallsRefuseBadArguments) {
    prussdrv_intc_setup bad = meter_intc();
    // Each case below passes one value out of range or missing (host, sysevent, output, memory id,
    // PRU, path, event), and the call must return -1 instead of acting on it.
    bad.channel_to_host[0] = {0, 10};
    EXPECT_EQ(prussdrv_pruintc_init(&bad), -1);
    bad = meter_intc();
    bad.sysevents_enabled[0] = 64;
    EXPECT_EQ(prussdrv_pruintc_init(&bad), -1);
    EXPECT_EQ(prussdrv_pruintc_init(nullptr), -1);
    EXPECT_EQ(prussdrv_open(8), -1);
    void *p = nullptr;
    EXPECT_EQ(prussdrv_map_prumem(7, &p), -1);
    EXPECT_EQ(prussdrv_exec_program(1, kProgramReadData), -1);
    EXPECT_EQ(prussdrv_exec_program(0, "/usr/bin/no-such-program.bin"), -1);
    EXPECT_EQ(prussdrv_exec_program(0, nullptr), -1);
    EXPECT_EQ(prussdrv_pru_send_event(64), -1);
    EXPECT_EQ(prussdrv_pru_clear_event(8, 24), -1);
    EXPECT_EQ(prussdrv_pru_wait_event_timeout(9, 0), -1);
}

TEST_F(EventsTest, ProgramPathsResolveUnderTheRootOnce) {
    // Either the board path or the path already under METER_ROOT works.
    EXPECT_TRUE(run_one_shot(kProgramSpiCmd));
    EXPECT_TRUE(run_one_shot((root_ + kProgramSpiCmd).c_str()));
    // A file that is no program is refused.
    const std::string junk = root_ + "/usr/bin/junk.bin";
    FILE *f = std::fopen(junk.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Only the four-byte ELF magic is written, so the file starts like a program without being
    // one.
    std::fputs("\x7f" "ELF", f);
    std::fclose(f);
    EXPECT_EQ(prussdrv_exec_program(0, "/usr/bin/junk.bin"), -1);
}

TEST_F(EventsTest, AcquisitionNeedsTheDdrWindow) {
    prussdrv_exit();
    // Without the root's dev/mem the DDR window cannot be mapped, and the acquisition program must
    // refuse to start.
    ASSERT_EQ(std::remove((root_ + "/dev/mem").c_str()), 0);
    ASSERT_EQ(prussdrv_init(), 0);
    EXPECT_EQ(prussdrv_exec_program(0, kProgramReadData), -1);
    // A file too short to reach the window is refused too (it would fault).
    FILE *f = std::fopen((root_ + "/dev/mem").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(prussdrv_exec_program(0, kProgramReadData), -1);
}

// Whether the thread tid of this process sleeps in the kernel. Nothing else
// than the wait blocks the waiter below: the session's lock is free, no
// program runs.
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state field follows the last ')', since the thread name in parentheses may itself hold
    // spaces or ')'; " S " is an interruptible sleep.
    const size_t name_end = line.rfind(')');
    return name_end != std::string::npos && line.compare(name_end + 1, 3, " S ") == 0;
}

TEST_F(EventsTest, ExitReleasesABlockedWaiter) {
    // 99 is a value a wait never returns, so a waiter that never finished shows up as a failure
    // rather than passing.
    std::atomic<unsigned> result{99};
    std::atomic<pid_t> waiter_tid{0};
    std::thread waiter([&] {
        waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        result = prussdrv_pru_wait_event(kOutPing);
    });
    // An exit before the wait is refused the same way: only one that comes
    // while the waiter blocks shows that it is released.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool blocked = false;
    // Polls every millisecond for up to 30 s until the waiter's thread sleeps, so the exit below
    // lands during the wait.
    while (!(blocked = waiter_tid != 0 && sleeping(waiter_tid)) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(blocked) << "the waiter never blocked";
    prussdrv_exit();
    waiter.join();
    // A wait released by the end of its session returns 0 firings, and with no session left even a
    // zero-timeout wait returns -1.
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(prussdrv_pru_wait_event_timeout(kOutPing, 0), -1) << "no session";
}

TEST_F(EventsTest, LockStepRunsAreDeterministic) {
    Config config;
    config.noise_seed = 77;
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        config.channels[ch].amplitude = ch < 6 ? 325.0 : 5.0;
        config.channels[ch].noise_rms = ch < 6 ? 0.5 : 0.01;
        config.channels[ch].harmonics = {{3, ch < 6 ? 10.0 : 0.5, 0.3}};
    }
    auto capture = [&](std::uint64_t seed) {
        // Rebooting before each capture makes each run start from the same session state, so only
        // the seed can tell the bytes apart.
        reboot();
        Config c = config;
        c.noise_seed = seed;
        configure(c);
        start();
        std::vector<std::uint8_t> bytes;
        for (int h = 0; h < 3; ++h) {
            const HalfInfo info = step_ok();
            const auto *p = reinterpret_cast<const std::uint8_t *>(half(info.buffer));
            // Three halves of kHalfSize bytes each are compared whole, noise included.
            bytes.insert(bytes.end(), p, p + kHalfSize);
        }
        return bytes;
    };
    const std::vector<std::uint8_t> a = capture(77);
    const std::vector<std::uint8_t> b = capture(77);
    const std::vector<std::uint8_t> c = capture(78);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c) << "another seed gives other noise";
}

// The two interrupt threads of the measurement program, in miniature: each
// waits (bounded) for its output, checks the alternation, copies, clears.
struct PingPong {
    std::mutex mu;
    // Starts at pong, so the first half any thread takes must be ping.
    int last = 1;
    // Set while a thread handles a half; finding it set means two halves overlapped.
    int active = -1;
    std::atomic<bool> run{true};
    std::atomic<int> halves{0};
    std::atomic<int> order_errors{0};
    std::vector<std::thread> threads;

    void start() {
        // A firing of the run before that its threads stopped before taking
        // (a thread that timed out just then and found the stop) is not a
        // half of this run.
        prussdrv_pru_wait_event_timeout(kOutPing, 0);
        // Waiting with a zero timeout throws away a firing left over from the run before.
        prussdrv_pru_wait_event_timeout(kOutPong, 0);
        for (int buffer = 0; buffer < 2; ++buffer) {
            threads.emplace_back([this, buffer] {
                const unsigned out = buffer == 0 ? kOutPing : kOutPong;
                const unsigned ev = buffer == 0 ? kEventPingFull : kEventPongFull;
                while (run) {
                    // The 50 ms bound lets each thread notice run turning false instead of
                    // blocking forever.
                    const int r = prussdrv_pru_wait_event_timeout(out, 50);
                    if (r <= 0) {
                        continue;
                    }
                    std::lock_guard<std::mutex> g(mu);
                    // An error is either an overlap with the other thread or the same buffer twice
                    // in a row.
                    if (active != -1 || last == buffer) {
                        ++order_errors;
                    }
                    active = buffer;
                    prussdrv_pru_clear_event(out, ev);
                    last = buffer;
                    active = -1;
                    ++halves;
                }
            });
        }
    }
    void stop() {
        run = false;
        for (std::thread &t : threads) {
            t.join();
        }
    }
};

TEST_F(EventsTest, TimedPaceFeedsTwoThreadsInStrictAlternation) {
    Config config;
    config.pace = Pace::timed;
    config.time_scale = 50.0;  // a half every 3.4 ms
    config.backpressure = true;
    configure(config);
    for (int run = 0; run < 5; ++run) {
        PingPong pp;
        pp.start();
        start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for 20 halves or 20 s, whichever comes first; the count is checked after both
        // stops.
        while (pp.halves < 20 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(stop()) << "run " << run;
        // The simulated program is stopped first, so no half arrives while the threads are being
        // joined.
        pp.stop();
        EXPECT_GE(pp.halves.load(), 20) << "run " << run;
        EXPECT_EQ(pp.order_errors.load(), 0) << "run " << run;
    }
    EXPECT_EQ(stats().events_merged, 0u);
}

TEST_F(EventsTest, TimedPaceKeepsToTheClock) {
    Config config;
    config.pace = Pace::timed;
    config.time_scale = 2.0;  // a half every 85 ms
    configure(config);
    const auto t0 = std::chrono::steady_clock::now();
    start();
    // The first half is due 2048 samples after the start, not at once.
    EXPECT_EQ(prussdrv_pru_wait_event_timeout(kOutPing, 5), 0);
    EXPECT_GT(prussdrv_pru_wait_event_timeout(kOutPing, 2000), 0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The bound is 90% of the half's length at scale 2, about 76.5 ms for the 85 ms in the config
    // comment, which leaves room for clock jitter.
    EXPECT_GE(elapsed, kSamplesPerHalf / configured_sample_rate() / 2.0 * 0.9);
    EXPECT_TRUE(stop());
}

TEST_F(EventsTest, OneShotProgramEndsWithItsEvent) {
    EXPECT_TRUE(run_one_shot(kProgramSpiCmd));
    EXPECT_TRUE(run_one_shot(kProgramWriteSettings));
    EXPECT_TRUE(run_one_shot(kProgramReadSettings));
    // Each of the three one-shot programs above counts once as a started program.
    EXPECT_EQ(stats().programs_started, 3u);
}

TEST_F(EventsTest, ExecutingAnotherProgramHaltsAcquisitionSilently) {
    start();
    step_ok();
    prussdrv_pru_clear_event(kOutPing, kEventPingFull);
    EXPECT_TRUE(run_one_shot(kProgramSpiCmd));
    // Starting a one-shot program halts acquisition on the spot, so no further half can be
    // stepped.
    EXPECT_EQ(prusim::step(), -1);
    // A halt raises no event, so the stopped output stays silent, unlike after an answered stop.
    EXPECT_EQ(prussdrv_pru_wait_event_timeout(kOutStopped, 0), 0) << "halted, not stopped";
}

}  // namespace
}  // namespace prusim::test
