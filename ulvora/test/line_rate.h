// The rate a serial line runs at, read back from the kernel's termios2,
// apart from <termios.h>, whose termios the kernel's header would clash with.
#pragma once

#include <cstdint>

namespace ulvora_testing {

struct LineRate {
    uint32_t output = 0;
    uint32_t input = 0;
    bool other = false; // set as a rate of its own (BOTHER), not by a constant
};
// false when the line's settings cannot be read.
bool line_rate(int fd, LineRate *rate);

} // namespace ulvora_testing
