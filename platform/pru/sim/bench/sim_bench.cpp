// Cost of writing one DDR half (2048 samples on every channel of the front
// end) in lock-step; a half spans 170.4 ms of signal at 12 019.53 Hz, so the
// simulator keeps up with real time while this stays well below that.

#include <prusim/prusim.h>
#include <prussdrv.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

struct Board {
    std::string root;
    Board() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "prusim-bench.XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::abort();
        }
        root = tmpl;
        ::setenv("METER_ROOT", root.c_str(), 1);
        prusim::reset();
        if (prusim::install() != 0) {
            std::abort();
        }
    }
    ~Board() {
        prussdrv_exit();
        prusim::reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

void BM_WriteHalf(benchmark::State &state) {
    Board board;
    prusim::Config config;
    config.num_adcs = static_cast<unsigned>(state.range(0));
    const bool busy = state.range(1) != 0;
    for (unsigned ch = 0; ch < prusim::kChannels; ++ch) {
        prusim::ChannelScenario &s = config.channels[ch];
        s.amplitude = ch < 6 ? 325.0 : 5.0;
        if (busy) {
            s.harmonics = {{3, s.amplitude * 0.05, 0.1}, {5, s.amplitude * 0.03, 0.2},
                           {7, s.amplitude * 0.01, 0.3}};
            s.noise_rms = s.amplitude * 0.001;
            s.steps = {{1.0, 50.1}};
        }
    }
    if (prusim::configure(config) != 0 || prussdrv_init() != 0 ||
        prussdrv_exec_program(0, prusim::kProgramReadData) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (prusim::step() != 0) {
            state.SkipWithError("step failed");
            break;
        }
    }
    state.counters["samples/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * prusim::kSamplesPerHalf * 6 * config.num_adcs,
        benchmark::Counter::kIsRate);
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * prusim::kSamplesPerHalf / 12019.53,
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteHalf)
    ->ArgNames({"adcs", "busy"})
    ->Args({1, 0})
    ->Args({3, 0})
    ->Args({9, 0})
    ->Args({9, 1})
    ->Unit(benchmark::kMillisecond);

// Pulses counted per second of the meter's time (the timed pace's clock,
// which the samples' times follow) at 2 pulses a second, with the board's
// host side kept from working for 100 ms of every 300 ms (of real time; the
// clock runs 10 times faster): none, the acquisition program stalled and
// resumed, stopped and started again (a measurement restart), or the host
// starved. A counter that counts every pulse shows 2 whatever the spells.
void BM_PulsesPerMeterSecond(benchmark::State &state) {
    using namespace std::chrono;
    Board board;
    prusim::Config config;
    config.num_adcs = 1;
    config.pace = prusim::Pace::timed;
    config.time_scale = 10.0;
    config.pulse_rate_hz = {2.0, 0.0};
    const int spell = static_cast<int>(state.range(0));
    if (prusim::configure(config) != 0 || prussdrv_init() != 0 ||
        prussdrv_exec_program(0, prusim::kProgramReadData) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    double rate = 0.0;
    for (auto _ : state) {
        const std::uint32_t first = prusim::pulse_count(0);
        const auto t0 = steady_clock::now();
        for (int n = 0; n < 10; ++n) {
            std::this_thread::sleep_for(200ms);
            switch (spell) {
            case 1: prusim::inject(prusim::Fault::stall); break;
            case 2: prussdrv_exec_program(0, prusim::kProgramSpiCmd); break;  // halts the acquisition program
            case 3: prusim::starve(true); break;
            default: break;
            }
            std::this_thread::sleep_for(100ms);
            switch (spell) {
            case 1: prusim::resume(); break;
            case 2: prussdrv_exec_program(0, prusim::kProgramReadData); break;
            case 3: prusim::starve(false); break;
            default: break;
            }
        }
        std::this_thread::sleep_for(50ms);  // the host catches up
        const double meter_s = duration<double>(steady_clock::now() - t0).count() * config.time_scale;
        rate = (prusim::pulse_count(0) - first) / meter_s;
    }
    state.counters["pulses/meter_s"] = rate;
}
BENCHMARK(BM_PulsesPerMeterSecond)
    ->ArgNames({"spell"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
