/*
 * Reads a serial line's rates back through the kernel's termios2, noting whether they were set as
 * BOTHER rather than a constant.
 */
#include "line_rate.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace ulvora_testing {

bool line_rate(int fd, LineRate *rate) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    rate->output = t.c_ospeed;
    rate->input = t.c_ispeed;
    rate->other = (t.c_cflag & CBAUD) == BOTHER;
    return true;
}

} // namespace ulvora_testing
