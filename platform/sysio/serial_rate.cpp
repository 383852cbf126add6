/*
 * Sets a serial line's input and output rate with termios2 ioctls, then reads the settings back to
 * report the rate the line actually runs at. A table maps common rates to their termios codes. A
 * rate missing from the table is set exactly through BOTHER, unless constants_only is true.
 */
#include "serial_rate.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace {

struct RateCode {
    uint32_t rate;
    unsigned code;
};
constexpr RateCode kConstants[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

}  // namespace

uint32_t sysio_serial_set_rate(int fd, uint32_t baud, bool constants_only) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        return 0;
    }
    // A baud absent from the table, such as 31250, keeps BOTHER.
    unsigned code = BOTHER;
    for (const RateCode &c : kConstants) {
        if (c.rate == baud) {
            code = c.code;
        }
    }
    if (code != BOTHER || !constants_only) {
        // No input rate of its own: the input follows the output.
        tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
        tio.c_cflag |= code;
        tio.c_ispeed = baud;
        tio.c_ospeed = baud;
        (void)::ioctl(fd, TCSETS2, &tio);
    }
    termios2 now{};
    // The rate is read back because the result of TCSETS2 is ignored.
    if (::ioctl(fd, TCGETS2, &now) != 0 || now.c_ispeed != now.c_ospeed) {
        return 0;
    }
    return now.c_ospeed;
}
