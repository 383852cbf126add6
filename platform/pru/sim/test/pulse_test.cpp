// The pulse counter words take every pulse that arrives, whatever the host
// and the acquisition program do meanwhile.

#include "fixture.h"
#include "test_seed.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

namespace prusim::test {
namespace {

class PulseTest : public SimTest {
protected:
    // The word as the measurement program reads it, from the data RAM.
    std::uint32_t word(unsigned input) const {
        std::uint32_t w;
        std::memcpy(&w, dataram() + kPulseCounterOffset + 4 * input, 4);
        return w;
    }
};

// Random spells in timed pace: the host starved, the acquisition program
// stopped and started again, stalled and resumed, pulses added by the
// hundred thousand (the word wraps). While the host is starved the words
// stand still though pulses go on arriving; once it runs again and the
// pulses stop, each word holds the low 32 bits of every pulse that arrived,
// and those are the configured rate over the time that passed.
TEST_F(PulseTest, CountsEveryPulseThroughRandomStarvedSpellsStopsAndStalls) {
    const unsigned seed = meter::host::testSeed("PRUSIM_PULSE_SEED");
    std::mt19937 rng(seed);
    using Clock = std::chrono::steady_clock;
    auto ms = [&](unsigned most) { return std::chrono::milliseconds(rng() % (most + 1)); };

    Config config;
    config.num_adcs = 1;
    config.pace = Pace::timed;
    config.pulse_rate_hz = {250.0 + rng() % 1000 / 7.0, rng() % 2 == 0 ? 0.0 : 3.5};
    const Clock::time_point before_first = Clock::now();
    configure(config);
    const Clock::time_point after_first = Clock::now();
    start();
    bool running = true;
    bool stalled = false;
    std::uint64_t added[kPulseInputs] = {};
    for (int spell = 0; spell < 30; ++spell) {
        switch (rng() % 5) {
        case 0: {
            starve(true);
            const std::uint32_t held[] = {word(0), word(1)};
            const std::uint64_t sent = pulses_sent(0);
            std::this_thread::sleep_for(ms(60));
            const unsigned input = rng() % 2;
            const std::uint32_t n = rng() % 100;
            add_pulses(input, n);
            added[input] += n;
            EXPECT_EQ(word(0), held[0]) << "spell " << spell << ": a starved host writes no count";
            EXPECT_EQ(word(1), held[1]) << "spell " << spell;
            EXPECT_GE(pulses_sent(0), sent) << "spell " << spell;
            starve(false);
            break;
        }
        case 1:
            if (running) {
                ASSERT_TRUE(stop());
            } else {
                start();
            }
            running = !running;
            stalled = false;
            break;
        case 2:
            if (running && !stalled) {
                inject(Fault::stall);
                stalled = true;
            } else if (stalled) {
                resume();
                stalled = false;
            }
            break;
        case 3: {
            const unsigned input = rng() % 2;
            const std::uint32_t n = rng() % 400000;
            add_pulses(input, n);
            added[input] += n;
            break;
        }
        default: break;
        }
        std::this_thread::sleep_for(ms(40));
    }
    if (running) {
        ASSERT_TRUE(stop());
    }
    const Clock::time_point before_last = Clock::now();
    Config still = config;
    still.pulse_rate_hz = {};
    configure(still);  // the pulses stop: those until now are counted at the old rates
    const Clock::time_point after_last = Clock::now();

    const double shortest = std::chrono::duration<double>(before_last - after_first).count();
    const double longest = std::chrono::duration<double>(after_last - before_first).count();
    for (unsigned k = 0; k < kPulseInputs; ++k) {
        SCOPED_TRACE(k);
        const std::uint64_t sent = pulses_sent(k);
        EXPECT_EQ(word(k), static_cast<std::uint32_t>(sent)) << "the word lost or added pulses";
        const double arrived = static_cast<double>(sent - added[k]);
        EXPECT_GE(arrived, std::floor(config.pulse_rate_hz[k] * shortest));
        EXPECT_LE(arrived, config.pulse_rate_hz[k] * longest);
    }
}

}  // namespace
}  // namespace prusim::test
