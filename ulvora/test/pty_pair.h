// Two ptys joined by socat, as a serial line between the server's end and
// the master's: for the tests and the line benchmark.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace ulvora_testing {

class PtyPair {
  public:
    // ok() tells whether both ends showed up within the bound.
    // relay: the socat to run (a test names one that is missing).
    explicit PtyPair(const char *relay = "socat") {
        char tmpl[] = "/tmp/ulvora-rtu-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return;
        }
        dir_ = tmpl;
        const std::string a = "pty,raw,echo=0,link=" + server();
        const std::string b = "pty,raw,echo=0,link=" + client();
        // Only system calls between fork and exec: the test may have threads.
        // The relay dies with the test: one left behind would hold the test's
        // output open, and ctest would wait for it until its own bound.
        socat_ = fork();
        if (socat_ == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
                _exit(127);
            }
            execlp(relay, "socat", a.c_str(), b.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (socat_ < 0) {
            return;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct stat st {};
        while (stat(server().c_str(), &st) != 0 || stat(client().c_str(), &st) != 0) {
            if (waitpid(socat_, nullptr, WNOHANG) == socat_) {
                socat_ = -1;  // reaped: the relay could not start (no socat?)
                return;
            }
            if (std::chrono::steady_clock::now() > end) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ok_ = true;
    }
    // SIGKILL, not SIGTERM: socat may miss a SIGTERM that comes as it enters
    // its wait (the wait for it then never ended), and a relay has nothing
    // to save.
    ~PtyPair() {
        if (socat_ > 0) {
            kill(socat_, SIGKILL);
            waitpid(socat_, nullptr, 0);
        }
        if (!dir_.empty()) {
            unlink(server().c_str());
            unlink(client().c_str());
            rmdir(dir_.c_str());
        }
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool ok() const { return ok_; }
    std::string server() const { return dir_ + "/server"; }
    std::string client() const { return dir_ + "/client"; }
    pid_t relay() const { return socat_; }

  private:
    std::string dir_;
    pid_t socat_ = -1;
    bool ok_ = false;
};

}  // namespace ulvora_testing
