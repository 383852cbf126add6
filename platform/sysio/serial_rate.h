#pragma once
// For the implementations of meter/sysio.h only: the serial line's rate
// through termios2, apart from <termios.h>, whose termios the kernel's
// header would clash with.

#include <cstdint>

// Sets fd's input and output rate to baud: with its termios constant, or
// exactly (BOTHER) when it has none and `constants_only` is false; a rate
// without a constant is left unset when it is true. The rate the line runs
// at afterwards, read back from it; 0 when it cannot be read or input and
// output differ.
uint32_t sysio_serial_set_rate(int fd, uint32_t baud, bool constants_only);
