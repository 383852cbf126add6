// A program run by a test, its standard error read on a thread of the
// test's own so that the test can wait for its lines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace ulvora_testing {

class ChildProcess {
  public:
    // With `open_files`, the program starts with its soft limit of open
    // files lowered to that (never raised).
    ChildProcess(const std::string &path, std::vector<std::string> args, rlim_t open_files = 0) : path_(path) {
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::vector<char *> argv = {const_cast<char *>(path.c_str())};
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const bool lower = open_files != 0 && open_files < limit.rlim_cur;
        limit.rlim_cur = lower ? open_files : limit.rlim_cur;
        // Only system calls between fork and exec: the test has threads.
        pid_ = fork();
        if (pid_ == 0) {
            if (dup2(out[1], 2) < 0 || (lower && setrlimit(RLIMIT_NOFILE, &limit) != 0)) {
                _exit(127);
            }
            execve(path.c_str(), argv.data(), environ);
            _exit(127);
        }
        EXPECT_GT(pid_, 0);
        close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard lock(mutex_);
                text_.append(buf, size_t(n));
                cv_.notify_all();
            }
            close(fd);
            std::lock_guard lock(mutex_);
            ended_ = true;
            cv_.notify_all();
        });
    }
    ~ChildProcess() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        // A failed test shows what the program said, so that a failure seen
        // once under load tells which step it stopped at.
        if (::testing::Test::HasFailure()) {
            std::fprintf(stderr, "---- %s said:\n%s---- end\n", path_.c_str(), text_.c_str());
        }
    }

    // Waits until the output holds the text (n times); the bound only
    // keeps a broken test from hanging.
    bool wait_for(const std::string &text, size_t n = 1, int bound_seconds = 30) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(bound_seconds), [&] { return count_locked(text) >= n || ended_; }) &&
               count_locked(text) >= n;
    }
    size_t count(const std::string &text) {
        std::lock_guard lock(mutex_);
        return count_locked(text);
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return text_;
    }

    pid_t pid() const { return pid_; }
    void interrupt() { kill(pid_, SIGINT); }
    void signal(int number) { kill(pid_, number); }

    // The exit status, -1 when it did not end (after a generous bound).
    // Once it has ended, everything it wrote has been read too.
    int wait_exit() {
        for (int i = 0; i < 3000 && status_ < 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (status_ >= 0) {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_; });
        }
        return status_;
    }

  private:
    size_t count_locked(const std::string &text) const {
        size_t n = 0;
        for (size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    std::string path_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string text_;
    bool ended_ = false;
};

} // namespace ulvora_testing
