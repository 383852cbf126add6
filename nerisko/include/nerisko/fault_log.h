#pragma once
// A storage failure that lasts (a full or read-only /data) is told when it
// starts and when it ends, with the count of the saves that failed, not at
// every save: the saves go on being retried as before, and the log keeps
// room for everything else.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One kind of save (a file, or the trend records of a voltage set).
class FailureSpell {
  public:
    // Spells live as long as the program (they are listed for the tests'
    // forgetting).
    explicit FailureSpell(std::string what);
    // The lines and the outcome of one save. The first failure logs its
    // lines and that the saves are retried; the failures after it log
    // nothing; the first success after them logs their count. A success
    // logs its own lines, but those of an error told since the spell began
    // (by its first failure, or by a success with an error line): such
    // saves are counted, the spell going on, and their total told with its
    // end, the first save that says nothing told before.
    void finish(const std::vector<std::pair<int, std::string>> &lines, bool ok);
    // Saves that failed since the last one that worked.
    uint32_t failures() const;

  private:
    friend void fault_log_forget_spells();
    std::string what_;
    mutable std::mutex mutex_;
    uint32_t failed_ = 0;
    uint32_t repeats_ = 0;        // saves that worked but said again what was told
    std::set<std::string> told_;  // error lines told since the spell began
};

// Tests: every spell ends without a word, as a new process starts.
void fault_log_forget_spells();

// Keeps the lines that storage_log gives on this thread while it lives, and
// hands them with the outcome to its spell at its end: failed unless ok(true).
class StorageTry {
  public:
    explicit StorageTry(FailureSpell &spell);
    ~StorageTry();
    StorageTry(const StorageTry &) = delete;
    StorageTry &operator=(const StorageTry &) = delete;
    void ok(bool ok) { ok_ = ok; }
    void add(int priority, std::string line) { lines_.emplace_back(priority, std::move(line)); }

  private:
    FailureSpell &spell_;
    StorageTry *outer_;
    bool ok_ = false;
    std::vector<std::pair<int, std::string>> lines_;
};

// As sys_log, or into the save that runs on this thread.
void storage_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
