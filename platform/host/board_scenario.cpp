// The simulated board under a program on a build machine: the PRU's
// program files and physical memory under METER_ROOT, and the signals the
// simulated front end samples, in real time.
//
// Two variables of the environment change the run:
//   METER_PRU_TIME_SCALE  how many times faster than real time the simulated
//                         PRU samples (default 1); above 1 it also waits for
//                         the program's PRU threads to take each half, so no
//                         half is overwritten (five minutes of results in
//                         seconds). It does not wait for processing: when
//                         processing and what a closed second drives fall
//                         behind that pace, the channel rings fill and halves
//                         are dropped as on a starved board, and the results
//                         show the gap (a second cut short, the next one
//                         starting after the gap, no energy for it);
//   METER_PULSE_RATES     pulses per second on pulse inputs 0 and 1, "R0,R1"
//                         (default none).
//
// The default scenario matches the velsard stand-in's default mapping: two
// voltage sets of 230 V at 50 Hz on channels 0-5 and four loads of three CTs
// (100 A / 333 mV sensors on channels 6-17) with different power factors,
// one of them exporting, and some harmonics.
//
// The board is a healthy one: both I2C EEPROMs hold the factory calibration
// of the simulated front end (the gains and offsets its samples are made
// with, in the checksummed block at byte 60), and the temperature sensor's
// ADC reads about 35 degrees. These board files are made only where they are
// missing: what a test or a person put there (a blank or broken EEPROM, an
// empty sensor file) is the board it starts on, and what the program stores
// in the EEPROMs stays for its next start, as on the board.

#include "meter/root.h"
#include "meter/sysio.h"

#include "prusim/prusim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kSqrt2 = std::numbers::sqrt2;
// Amperes per count of a 100 A / 333 mV sensor.
constexpr double kCtScale = 100.0 / 0.333 * 1.959007906626506e-06;

struct Load {
    unsigned first_channel;
    unsigned voltage_first;  // first channel of its voltage set
    double amps;
    double angle_deg;  // current phase minus voltage phase
    unsigned harmonic;
    double share;
};

// A finite number >= 0 from text, or nothing.
bool parse_rate(const std::string &text, double *out) {
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0.0) {
        return false;
    }
    *out = v;
    return true;
}

void pace_from_environment(prusim::Config &c) {
    if (const char *scale = std::getenv("METER_PRU_TIME_SCALE")) {
        double v = 0.0;
        if (parse_rate(scale, &v) && v > 0.0) {
            c.time_scale = v;
            c.backpressure = v > 1.0;
        } else {
            sys_log(LOG_ERR, "METER_PRU_TIME_SCALE=%s is not a positive number, real time is kept", scale);
        }
    }
    if (const char *rates = std::getenv("METER_PULSE_RATES")) {
        const std::string text = rates;
        const size_t comma = text.find(',');
        double r0 = 0.0;
        double r1 = 0.0;
        if (comma != std::string::npos && parse_rate(text.substr(0, comma), &r0) &&
            parse_rate(text.substr(comma + 1), &r1)) {
            c.pulse_rate_hz = {r0, r1};
        } else {
            sys_log(LOG_ERR, "METER_PULSE_RATES=%s is not two rates \"R0,R1\", no pulses", rates);
        }
    }
}

// The calibration block as the board's EEPROMs hold it, little-endian: u32
// version 1, u32 CRC-32 of the array, then per channel f32 gain, i32 offset.
constexpr size_t kEepromSize = 4096;
constexpr size_t kCalOffset = 60;
constexpr uint32_t kCalVersion = 1;
// The temperature sensor's 12-bit reading of its 1.8 V span: 1.034 V at 0
// degrees, 5.5 mV less per degree; 1914 is 35.0 degrees.
constexpr const char *kTemperatureRaw = "1914\n";

void put_le32(std::vector<unsigned char> &b, size_t at, uint32_t v) {
    for (size_t k = 0; k < 4; ++k) {
        b[at + k] = static_cast<unsigned char>(v >> (8 * k));
    }
}

// Writes a board file unless it exists; false when it cannot be made.
bool install_missing(const char *board_path, const void *data, size_t size) {
    const std::string path = meter::meter_path(board_path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return true;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno == EEXIST;
    }
    const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && written;
}

bool install_board_files(const prusim::Config &c) {
    std::vector<unsigned char> eeprom(kEepromSize, 0xFF);  // an EEPROM's erased bytes
    const size_t array = kCalOffset + 8;
    for (unsigned ch = 0; ch < prusim::kChannels; ++ch) {
        uint32_t gain = 0;
        std::memcpy(&gain, &c.calibration[ch].gain, sizeof gain);
        put_le32(eeprom, array + 8 * ch, gain);
        put_le32(eeprom, array + 8 * ch + 4, static_cast<uint32_t>(c.calibration[ch].offset));
    }
    put_le32(eeprom, kCalOffset, kCalVersion);
    put_le32(eeprom, kCalOffset + 4,
             static_cast<uint32_t>(::crc32(0, eeprom.data() + array, 8 * prusim::kChannels)));
    bool ok = true;
    for (const char *path : {"/sys/bus/i2c/devices/1-0052/eeprom", "/sys/bus/i2c/devices/1-0054/eeprom"}) {
        ok = install_missing(path, eeprom.data(), eeprom.size()) && ok;
    }
    return install_missing("/sys/bus/iio/devices/iio:device0/in_voltage0_raw", kTemperatureRaw,
                           std::strlen(kTemperatureRaw)) &&
           ok;
}

}  // namespace

bool sys_platform_start() {
    if (prusim::install() != 0) {
        return false;
    }
    prusim::Config c;
    c.pace = prusim::Pace::timed;
    c.time_scale = 1.0;
    c.num_adcs = 9;
    for (unsigned ch = 0; ch < 6; ++ch) {
        prusim::ChannelScenario &v = c.channels[ch];
        v.frequency_hz = 50.0;
        v.amplitude = (ch < 3 ? 230.0 : 231.0) * kSqrt2;
        v.phase_rad = -120.0 * kDeg * (ch % 3);
        v.harmonics = {{ch < 3 ? 5u : 3u, v.amplitude * (ch < 3 ? 0.02 : 0.015), 0.2}};
        v.noise_rms = 0.02;
    }
    const Load loads[] = {
        {6, 0, 40.0, -18.2, 3, 0.08},   // PF 0.95 inductive
        {9, 0, 25.0, 36.9, 0, 0.0},     // PF 0.8 capacitive
        {12, 3, 60.0, -25.8, 5, 0.05},  // PF 0.9 inductive
        {15, 3, 15.0, 166.0, 0, 0.0},   // exporting
    };
    for (const Load &l : loads) {
        for (unsigned j = 0; j < 3; ++j) {
            const unsigned ch = l.first_channel + j;
            prusim::ChannelScenario &i = c.channels[ch];
            i.frequency_hz = 50.0;
            i.amplitude = l.amps * kSqrt2;
            i.phase_rad = c.channels[l.voltage_first + j].phase_rad + l.angle_deg * kDeg;
            if (l.harmonic != 0) {
                i.harmonics = {{l.harmonic, i.amplitude * l.share, l.harmonic * i.phase_rad}};
            }
            i.noise_rms = 0.005;
            c.calibration[ch].counts_to_unit = kCtScale;
        }
    }
    pace_from_environment(c);
    return prusim::configure(c) == 0 && install_board_files(c);
}
