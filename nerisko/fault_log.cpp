// Storage failures told once when they start and once when they end.

#include "nerisko/fault_log.h"

#include "meter/sysio.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace {

thread_local StorageTry *running = nullptr;

std::vector<FailureSpell *> &every_spell() {
    static std::vector<FailureSpell *> spells;
    return spells;
}

}  // namespace

FailureSpell::FailureSpell(std::string what) : what_(std::move(what)) { every_spell().push_back(this); }

void fault_log_forget_spells() {
    for (FailureSpell *spell : every_spell()) {
        std::lock_guard lock(spell->mutex_);
        spell->failed_ = 0;
        spell->repeats_ = 0;
        spell->told_.clear();
    }
}

void FailureSpell::finish(const std::vector<std::pair<int, std::string>> &lines, bool ok) {
    std::lock_guard lock(mutex_);
    if (!ok) {
        if (failed_++ == 0) {
            // A save of many files fails alike for each: the first lines
            // tell what failed.
            constexpr size_t kShown = 4;
            for (size_t k = 0; k < lines.size() && k < kShown; ++k) {
                sys_log(lines[k].first, "%s", lines[k].second.c_str());
                told_.insert(lines[k].second);
            }
            if (lines.size() > kShown) {
                sys_log(LOG_ERR, "... and %zu lines more of the same save", lines.size() - kShown);
            }
            sys_log(LOG_ERR, "Saving %s failed; retrying, told again when it works", what_.c_str());
        }
        return;
    }
    // A save that worked with a failure of a part of it (a full /data) says
    // it once too: a save that says again an error told since the spell
    // began is counted, and the spell goes on.
    bool repeated = false;
    std::set<std::string> errors;
    for (const auto &[priority, text] : lines) {
        if (told_.count(text) != 0) {
            repeated = true;
            continue;
        }
        sys_log(priority, "%s", text.c_str());
        if (priority <= LOG_ERR) {
            errors.insert(text);
        }
    }
    if (repeated) {
        ++repeats_;
        told_.insert(errors.begin(), errors.end());
        return;
    }
    if (repeats_ != 0) {
        sys_log(LOG_NOTICE, "Saving %s works again after %u failed saves and %u that said again what was told",
                what_.c_str(), failed_, repeats_);
    } else if (failed_ != 0) {
        sys_log(LOG_NOTICE, "Saving %s works again after %u failed saves", what_.c_str(), failed_);
    }
    failed_ = 0;
    repeats_ = 0;
    told_ = std::move(errors);  // what the next saves need not say again
}

uint32_t FailureSpell::failures() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

StorageTry::StorageTry(FailureSpell &spell) : spell_(spell), outer_(running) {
    running = this;
}

StorageTry::~StorageTry() {
    running = outer_;
    spell_.finish(lines_, ok_);
}

void storage_log(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (running == nullptr) {
        sys_vlog(priority, format, args);
    } else {
        char line[512];
        std::vsnprintf(line, sizeof line, format, args);
        running->add(priority, line);
    }
    va_end(args);
}
