/*
 * Moves the calling process, or only the calling thread, into a fresh network namespace and brings
 * its loopback up there. The process-wide entry first counts the entries of /proc/self/task and
 * refuses unless exactly one thread runs, since unshare moves only the thread that calls it; it
 * then takes the single-thread path.
 */
#include "netns.h"

#include "meter/emulation.h"

#include <dirent.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tqr_testing {
namespace {

int threadCount() {
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent *e = readdir(dir)) {
        // Skips "." and "..", and also any other name that starts with a dot.
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

} // namespace

bool enterOwnNetworkNamespace(std::string &why) {
    // An unreadable task directory gives -1, which is refused in the same way as extra threads.
    if (threadCount() != 1) {
        why = meter::under_emulation()
                  ? "under the emulator, whose own thread counts among the process's and would stay in the old "
                    "network namespace"
                  : "the process already runs threads, which would stay in the old network namespace";
        return false;
    }
    return enterOwnNetworkNamespaceOnThisThread(why);
}

bool enterOwnNetworkNamespaceOnThisThread(std::string &why) {
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace starts with lo down. The flags are read first so that setting IFF_UP and
    // IFF_RUNNING keeps the other flags as they were.
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    // errno is read before close, so the reason names the ioctl that failed.
    if (!up) {
        why = std::string("bringing lo up: ") + std::strerror(errno);
    }
    close(fd);
    return up;
}

} // namespace tqr_testing
