#pragma once
// Local time of a zone of the time-zone database, read from its TZif file,
// so that a conversion never needs the process's TZ: changing TZ would
// disturb every other thread's local time.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr const char *TZFILE_DIR = "/usr/share/zoneinfo";
// The file that names the meter's time zone.
constexpr const char *TZFILE_METER_ZONE = "/config/timezone";

// After its last transition a zone file of version 2 or later gives its
// zone's rule as a POSIX TZ text in its footer (CET-1CEST,M3.5.0,M10.5.0/3);
// files written "slim" end their transitions decades ago and leave every
// later change to that rule. A file without a footer, or with one that is no
// valid rule, keeps its last transition's offset from there on.
class TzFile {
public:
    // Reads the zone (a name such as "Europe/Berlin") from the database
    // folder; false for a text that names no file there (a POSIX rule) or a
    // file that is not a whole TZif file. *error (when given) is the errno
    // of an open or read that failed otherwise than for a missing file, 0
    // else: the zone is then there but cannot be had now.
    bool load(const std::string &zone, int *error = nullptr);
    // The same from the bytes of a TZif file. An unusable footer does not
    // refuse the file: it is taken as no footer.
    bool parse(const std::string &bytes);
    // Broken-down local time of t (tm_isdst and tm_gmtoff set).
    bool to_local(time_t t, struct tm *out) const;
    // The instant of a local time; its fields are normalised as mktime
    // normalises them, and daylight saving is the one in force at that
    // instant (tm_isdst is not read). -1 when it cannot be represented.
    time_t from_local(const struct tm &local) const;

private:
    struct Type {
        int32_t utoff;  // seconds east of UTC
        bool dst;
    };
    struct Transition {
        int64_t at;
        uint8_t type;
    };
    // One end of daylight saving in the footer's rule: a day of the year
    // (Jn counts 1..365 without 29 February, n counts 0..365 with it) or the
    // w-th weekday d of month m (w 5: the last), and the local time of day of
    // the change in the offset in force before it (-167 h .. 167 h).
    struct Change {
        enum Kind : uint8_t { kJulian, kZeroBased, kWeekday } kind;
        uint8_t month;
        uint8_t week;
        uint16_t day;
        int32_t secs;
    };
    struct Rule {
        Type std;
        Type dst;
        bool has_dst;
        Change start;  // daylight saving begins
        Change end;    // standard time begins
    };
    static bool parse_rule(std::string_view text, Rule *out);
    static int64_t change_at(const Change &c, int64_t year, int32_t utoff_before);
    Type rule_type_at(int64_t t) const;
    Type type_at(int64_t t) const;
    std::vector<Transition> transitions_;
    std::vector<Type> types_;
    std::optional<Rule> rule_;
};

// The zone text of /config/timezone without surrounding blanks and line
// ends: "UTC" when there is no such file (no zone was ever set) or it holds
// nothing; nothing when it cannot be read (an I/O error, a read cut short,
// something else than a regular file at the name), as the zone is then not
// known, and an instant computed in a guessed zone would move a billing
// boundary. Each outcome is logged once while it lasts, and the end of a
// spell of unreadable reads.
std::optional<std::string> tz_meter_zone();

// Held while TZ is set to a zone given as a POSIX rule (tz_with_zone).
extern std::mutex tz_env_mutex;

// Runs f with TZ set to zone, then puts TZ back as it was. Only for a zone
// that has no file in the database (a POSIX rule): the C library is then
// the only converter. The program sets TZ before any thread starts, so this
// only swaps its value.
template <typename F>
auto tz_with_zone(const std::string &zone, F f) {
    std::lock_guard lock(tz_env_mutex);
    const char *old = std::getenv("TZ");
    const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", zone.c_str(), 1);
    tzset();
    auto result = f();
    if (saved) {
        setenv("TZ", saved->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    return result;
}

// Local time in the meter's zone (/config/timezone, read once by load):
// UTC, the zone's TZif file, or the C library under tz_with_zone for a
// POSIX rule.
class MeterZone {
public:
    // False when the zone cannot be known now (its name or its database
    // file cannot be read): until a load that succeeds, every conversion
    // fails, and a caller computes no instant in it.
    bool load();
    bool known() const { return known_; }
    bool to_local(time_t t, struct tm *out) const;
    // As TzFile::from_local; -1 when it cannot be represented or the zone
    // is not known.
    time_t from_local(const struct tm &local) const;

private:
    std::string zone_ = "UTC";
    bool known_ = false;
    bool utc_ = true;
    bool file_ = false;
    TzFile tz_;
};
