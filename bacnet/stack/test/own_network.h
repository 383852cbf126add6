#pragma once
// A network namespace of one test's own. The thread that runs the test
// enters a fresh namespace and goes back to the one it came from when the
// test ends, so that the interfaces, addresses and bound ports of one test
// are gone for the next test of the same process.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tu {

class OwnNetworkNamespace {
  public:
    OwnNetworkNamespace() = default;
    OwnNetworkNamespace(const OwnNetworkNamespace &) = delete;
    OwnNetworkNamespace &operator=(const OwnNetworkNamespace &) = delete;
    ~OwnNetworkNamespace() { leave(); }

    // Enters a fresh namespace; false, with the reason in why, when
    // namespaces are refused.
    bool enter(std::string &why) {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            why = std::string("the namespace of the thread: ") + std::strerror(errno);
            return false;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            why = std::string("cannot make a network namespace: ") + std::strerror(errno);
            ::close(original_);
            original_ = -1;
            return false;
        }
        return true;
    }
    // Back to the namespace the thread came from. The test's namespace goes
    // with the last socket still open in it.
    void leave() {
        if (original_ >= 0) {
            setns(original_, CLONE_NEWNET);
            ::close(original_);
            original_ = -1;
        }
    }

  private:
    int original_ = -1;
};

}  // namespace tu
