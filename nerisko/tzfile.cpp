#include "nerisko/tzfile.h"

#include "meter/sysio.h"

#include <fcntl.h>

#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kMaxFile = 1 << 20;
constexpr size_t kFirstRead = 16 * 1024;

int64_t be(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
        v = (v << 8) | p[k];
    }
    if (n == 4) {
        return static_cast<int32_t>(static_cast<uint32_t>(v));
    }
    return static_cast<int64_t>(v);
}

struct Header {
    uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

bool header(const std::string &b, size_t at, Header *h) {
    if (b.size() < at + 44 || b.compare(at, 4, "TZif") != 0) {
        return false;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(b.data() + at + 20);
    h->isutcnt = static_cast<uint32_t>(be(p, 4));
    h->isstdcnt = static_cast<uint32_t>(be(p + 4, 4));
    h->leapcnt = static_cast<uint32_t>(be(p + 8, 4));
    h->timecnt = static_cast<uint32_t>(be(p + 12, 4));
    h->typecnt = static_cast<uint32_t>(be(p + 16, 4));
    h->charcnt = static_cast<uint32_t>(be(p + 20, 4));
    return h->typecnt > 0 && h->typecnt <= 256 && h->timecnt <= 100000 && h->leapcnt <= 10000;
}

size_t data_size(const Header &h, size_t time_size) {
    return h.timecnt * time_size + h.timecnt + h.typecnt * 6 + h.charcnt + h.leapcnt * (time_size + 4) +
           h.isstdcnt + h.isutcnt;
}

// Letters and digits of ASCII, whatever the locale.
constexpr bool letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a POSIX TZ text from the front. A read that fails ends the parse,
// so a footer from a file is taken only when it is a rule from end to end.
class TzText {
  public:
    explicit TzText(std::string_view s) : s_(s) {}
    bool done() const { return i_ == s_.size(); }
    char peek() const { return done() ? '\0' : s_[i_]; }
    bool eat(char c) {
        if (done() || s_[i_] != c) {
            return false;
        }
        ++i_;
        return true;
    }
    // A zone abbreviation: three or more letters, or within <> three or
    // more letters, digits, + and - (<+0330>).
    bool name() {
        size_t n = 0;
        if (eat('<')) {
            while (i_ + n < s_.size() &&
                   (letter(s_[i_ + n]) || digit(s_[i_ + n]) || s_[i_ + n] == '+' || s_[i_ + n] == '-')) {
                ++n;
            }
            i_ += n;
            return n >= 3 && eat('>');
        }
        while (i_ + n < s_.size() && letter(s_[i_ + n])) {
            ++n;
        }
        i_ += n;
        return n >= 3;
    }
    // An unsigned number of 1 .. digits digits, at most max.
    bool number(int digits, int max, int *out) {
        int v = 0;
        int n = 0;
        while (n < digits && digit(peek())) {
            v = v * 10 + (s_[i_] - '0');
            ++i_;
            ++n;
        }
        *out = v;
        return n > 0 && v <= max && !digit(peek());
    }
    // [+-]hh[:mm[:ss]] in seconds, hh at most max_hours (of up to three
    // digits beyond 99).
    bool hms(int max_hours, int32_t *out) {
        const bool negative = eat('-');
        if (!negative) {
            eat('+');
        }
        int h = 0;
        int m = 0;
        int sec = 0;
        if (!number(max_hours > 99 ? 3 : 2, max_hours, &h)) {
            return false;
        }
        if (eat(':') && (!number(2, 59, &m) || (eat(':') && !number(2, 59, &sec)))) {
            return false;
        }
        const int32_t v = h * 3600 + m * 60 + sec;
        *out = negative ? -v : v;
        return true;
    }

  private:
    std::string_view s_;
    size_t i_ = 0;
};

constexpr int64_t kDay = 86400;

constexpr int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

constexpr int64_t floor_mod(int64_t a, int64_t b) {
    return a - floor_div(a, b) * b;
}

constexpr bool leap(int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// Days from 1970-01-01 to the date, for any year of the proleptic Gregorian
// calendar an int64_t count of seconds reaches.
constexpr int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr int64_t year_of_day(int64_t days) {
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

// Days before each month of a common year, and the year's length.
constexpr int kMonthStart[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

}  // namespace

bool TzFile::parse_rule(std::string_view text, Rule *out) {
    TzText in(text);
    Rule r{};
    int32_t west = 0;
    // Offsets are written west of Greenwich: CET-1 is an hour east.
    if (!in.name() || !in.hms(24, &west)) {
        return false;
    }
    r.std = {-west, false};
    r.has_dst = !in.done();
    if (!r.has_dst) {
        r.dst = r.std;
        *out = r;
        return true;
    }
    if (!in.name()) {
        return false;
    }
    r.dst = {r.std.utoff + 3600, true};
    const char c = in.peek();
    if (c == '+' || c == '-' || digit(c)) {
        if (!in.hms(24, &west)) {
            return false;
        }
        r.dst.utoff = -west;
    }
    // Without the dates the C library falls back on rules of its own; a
    // footer that leaves them out is not taken.
    for (Change *ch : {&r.start, &r.end}) {
        if (!in.eat(',')) {
            return false;
        }
        int a = 0;
        int b = 0;
        int d = 0;
        if (in.eat('J')) {
            if (!in.number(3, 365, &d) || d < 1) {
                return false;
            }
            *ch = {Change::kJulian, 0, 0, static_cast<uint16_t>(d), 0};
        } else if (in.eat('M')) {
            if (!in.number(2, 12, &a) || a < 1 || !in.eat('.') || !in.number(1, 5, &b) || b < 1 ||
                !in.eat('.') || !in.number(1, 6, &d)) {
                return false;
            }
            *ch = {Change::kWeekday, static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                   static_cast<uint16_t>(d), 0};
        } else {
            if (!in.number(3, 365, &d)) {
                return false;
            }
            *ch = {Change::kZeroBased, 0, 0, static_cast<uint16_t>(d), 0};
        }
        ch->secs = 2 * 3600;
        // Version 3 files allow -167 h .. 167 h, so that a change can fall on
        // another day than its date (M3.4.4/26: the Friday after the fourth
        // Thursday).
        if (in.eat('/') && !in.hms(167, &ch->secs)) {
            return false;
        }
    }
    if (!in.done()) {
        return false;
    }
    *out = r;
    return true;
}

int64_t TzFile::change_at(const Change &c, int64_t year, int32_t utoff_before) {
    const bool leap_year = leap(year);
    int64_t day = days_from_civil(year, 1, 1);
    switch (c.kind) {
        case Change::kJulian:
            day += c.day - 1 + (leap_year && c.day >= 60 ? 1 : 0);
            break;
        case Change::kZeroBased:
            day += c.day;
            break;
        case Change::kWeekday: {
            day += kMonthStart[c.month - 1] + (leap_year && c.month > 2 ? 1 : 0);
            const int64_t weekday = floor_mod(day + 4, 7);  // 0 Sunday; 1970-01-01 was a Thursday
            int64_t d = (c.day - weekday + 7) % 7 + 7 * (c.week - 1);
            const int len =
                kMonthStart[c.month] - kMonthStart[c.month - 1] + (leap_year && c.month == 2 ? 1 : 0);
            while (d >= len) {
                d -= 7;
            }
            day += d;
            break;
        }
    }
    return day * kDay + c.secs - utoff_before;
}

TzFile::Type TzFile::rule_type_at(int64_t t) const {
    const Rule &r = *rule_;
    if (!r.has_dst) {
        return r.std;
    }
    // Far beyond any year a struct tm holds, so that no sum below overflows.
    constexpr int64_t kFar = int64_t{1} << 58;
    t = std::clamp(t, -kFar, kFar);
    // The last change at or before t decides: in the southern hemisphere
    // the start of daylight saving in the year before. A change can also
    // fall in another year than its date (a time of day beyond 24 h, daylight
    // saving all year written as 0/0,J365/25), so the neighbouring years'
    // changes count too; of two at one instant the later year's, and within
    // a year the end of daylight saving, is taken.
    const int64_t year = year_of_day(floor_div(t, kDay));
    bool found = false;
    int64_t best = 0;
    bool dst = false;
    const auto consider = [&](int64_t y) {
        const int64_t begins = change_at(r.start, y, r.std.utoff);
        const int64_t ends = change_at(r.end, y, r.dst.utoff);
        if (begins <= t && (!found || begins >= best)) {
            found = true;
            best = begins;
            dst = true;
        }
        if (ends <= t && (!found || ends >= best)) {
            found = true;
            best = ends;
            dst = false;
        }
    };
    for (int64_t y = year - 1; y <= year + 1; ++y) {
        consider(y);
    }
    if (!found) {
        // Both changes of the year before lie after t, early in this year:
        // those of the year before that are the last ones.
        consider(year - 2);
    }
    return dst ? r.dst : r.std;
}

bool TzFile::parse(const std::string &b) {
    transitions_.clear();
    types_.clear();
    rule_.reset();
    Header h{};
    if (!header(b, 0, &h)) {
        return false;
    }
    size_t at = 44;
    size_t time_size = 4;
    if (b[4] >= '2') {
        // Version 2 and later repeat the data with 64-bit times; take those.
        at += data_size(h, 4);
        if (!header(b, at, &h)) {
            return false;
        }
        at += 44;
        time_size = 8;
    }
    if (b.size() < at + data_size(h, time_size)) {
        return false;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(b.data() + at);
    const uint8_t *idx = p + h.timecnt * time_size;
    const uint8_t *info = idx + h.timecnt;
    for (uint32_t k = 0; k < h.typecnt; ++k) {
        const int64_t off = be(info + 6 * k, 4);
        if (off < -26 * 3600 || off > 26 * 3600) {
            return false;
        }
        types_.push_back({static_cast<int32_t>(off), info[6 * k + 4] != 0});
    }
    for (uint32_t k = 0; k < h.timecnt; ++k) {
        if (idx[k] >= h.typecnt) {
            return false;
        }
        const int64_t t = be(p + k * time_size, time_size);
        if (!transitions_.empty() && t <= transitions_.back().at) {
            return false;
        }
        transitions_.push_back({t, idx[k]});
    }
    // The footer follows the 64-bit data: a line feed, the rule, a line feed.
    const size_t footer = at + data_size(h, time_size);
    if (time_size == 8 && footer < b.size() && b[footer] == '\n') {
        const size_t end = b.find('\n', footer + 1);
        Rule r{};
        if (end != std::string::npos &&
            parse_rule(std::string_view(b).substr(footer + 1, end - footer - 1), &r)) {
            rule_ = r;
        }
    }
    return true;
}

bool TzFile::load(const std::string &zone, int *error) {
    if (error != nullptr) {
        *error = 0;
    }
    // A zone name is a relative path of letters, digits and _-+/; anything
    // else (a POSIX rule, "..") is no file of the database.
    if (zone.empty() || zone[0] == '/' || zone.find("..") != std::string::npos) {
        return false;
    }
    for (char c : zone) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '+' || c == '/';
        if (!ok) {
            return false;
        }
    }
    const std::string path = std::string(TZFILE_DIR) + "/" + zone;
    // A name that leads to no file is no zone of the database (the C
    // library then takes the text); any other failure leaves a zone that is
    // there unread.
    const auto failed = [error](int err) {
        if (error != nullptr && err != ENOENT && err != ENOTDIR && err != EISDIR && err != ELOOP &&
            err != ENAMETOOLONG) {
            *error = err;
        }
        return false;
    };
    const int fd = sys_open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return failed(errno);
    }
    // Zone files hold a few KiB; the buffer grows only for a larger one, so a
    // load does not zero a mebibyte on the board's single core each time.
    std::string b;
    size_t have = 0;
    for (size_t size = kFirstRead; have == b.size(); size *= 2) {
        if (b.size() == kMaxFile) {
            sys_close(fd);
            return false;  // too large to be a zone file
        }
        b.resize(std::min(size, kMaxFile));
        const ssize_t n = sys_read_all(fd, b.data() + have, b.size() - have);
        if (n < 0) {
            const int err = errno;
            sys_close(fd);
            return failed(err);
        }
        have += static_cast<size_t>(n);
    }
    sys_close(fd);
    if (have == 0) {
        return false;
    }
    b.resize(have);
    return parse(b);
}

TzFile::Type TzFile::type_at(int64_t t) const {
    if (rule_ && (transitions_.empty() || t >= transitions_.back().at)) {
        return rule_type_at(t);
    }
    size_t lo = 0;
    size_t hi = transitions_.size();
    while (lo < hi) {  // first transition after t
        const size_t mid = (lo + hi) / 2;
        if (transitions_[mid].at <= t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) {
        // Before the first transition: the first standard-time type.
        for (const Type &ty : types_) {
            if (!ty.dst) {
                return ty;
            }
        }
        return types_[0];
    }
    return types_[transitions_[lo - 1].type];
}

bool TzFile::to_local(time_t t, struct tm *out) const {
    const Type ty = type_at(t);
    time_t local = 0;
    if (__builtin_add_overflow(t, ty.utoff, &local) || gmtime_r(&local, out) == nullptr) {
        return false;
    }
    out->tm_isdst = ty.dst ? 1 : 0;
    out->tm_gmtoff = ty.utoff;
    return true;
}

time_t TzFile::from_local(const struct tm &local) const {
    struct tm copy = local;
    const time_t wall = timegm(&copy);  // normalises the fields as mktime does
    if (wall == static_cast<time_t>(-1)) {
        return -1;
    }
    // The offsets in force a day before and a day after cover any change of
    // the clock near wall; an offset fits when it is in force at the instant
    // it gives. Of two that fit (the hour the clock goes back) the earlier
    // instant is taken; when none fits (the hour it skips) the offset from
    // before the change moves the time forward. Both as the C library does.
    const int32_t before = type_at(wall - 86400).utoff;
    const int32_t after = type_at(wall + 86400).utoff;
    const time_t t_before = wall - before;
    const time_t t_after = wall - after;
    const bool fits_before = type_at(t_before).utoff == before;
    const bool fits_after = type_at(t_after).utoff == after;
    if (fits_before && fits_after) {
        return std::min(t_before, t_after);
    }
    if (fits_after) {
        return t_after;
    }
    return t_before;
}

std::mutex tz_env_mutex;

namespace {

// What the last read of the meter's zone found; each is logged when it
// begins, so that a reading every minute says a lasting state once.
enum class ZoneRead { unread, named, absent, empty, unreadable };

std::mutex zone_read_mutex;
ZoneRead zone_read = ZoneRead::unread;

void note_zone_read(ZoneRead now, const std::string &why = {}) {
    std::lock_guard lock(zone_read_mutex);
    if (now == zone_read) {
        return;
    }
    if (zone_read == ZoneRead::unreadable) {
        sys_log(LOG_INFO, "The time zone can be read again");
    }
    zone_read = now;
    switch (now) {
        case ZoneRead::absent:
            sys_log(LOG_INFO, "No timezone file in /config/timezone");
            break;
        case ZoneRead::empty:
            sys_log(LOG_WARNING, "timezone file empty");
            break;
        case ZoneRead::unreadable:
            sys_log(LOG_ERR,
                    "The time zone cannot be read (%s): billing instants and trend days wait until it can",
                    why.c_str());
            break;
        case ZoneRead::unread:
        case ZoneRead::named:
            break;
    }
}

std::string read_failure(const std::string &path, int err) {
    return path + ": " + (err == SYS_ENOTREG ? "not a regular file" : std::strerror(err));
}

// The text of /config/timezone, or nothing with *why when it cannot be read.
std::optional<std::string> read_meter_zone(ZoneRead *found, std::string *why) {
    // Something else than a regular file there (said once by the open) must
    // neither hold the thread nor lead it to another file. Only a missing
    // file says that no zone was set: anything else there is another
    // writer's, and says nothing about the zone.
    const int fd = sys_open_regular(TZFILE_METER_ZONE, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) {
            *found = ZoneRead::absent;
            return "UTC";
        }
        *found = ZoneRead::unreadable;
        *why = read_failure(TZFILE_METER_ZONE, errno);
        return std::nullopt;
    }
    // A zone name is far shorter: a text that fills the buffer is cut off
    // as before, but a failed read at any point leaves the zone unread.
    char buf[32] = {};
    const ssize_t n = sys_read_all(fd, buf, sizeof buf - 1);
    const int err = errno;
    sys_close(fd);
    if (n < 0) {
        *found = ZoneRead::unreadable;
        *why = read_failure(TZFILE_METER_ZONE, err);
        return std::nullopt;
    }
    std::string text(buf, static_cast<size_t>(n));
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        text.resize(nul);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) {
        ++first;
    }
    text.erase(0, first);
    if (text.empty()) {
        *found = ZoneRead::empty;
        return "UTC";
    }
    *found = ZoneRead::named;
    return text;
}

}  // namespace

std::optional<std::string> tz_meter_zone() {
    ZoneRead found = ZoneRead::unread;
    std::string why;
    std::optional<std::string> zone = read_meter_zone(&found, &why);
    note_zone_read(found, why);
    return zone;
}

bool MeterZone::load() {
    ZoneRead found = ZoneRead::unread;
    std::string why;
    const std::optional<std::string> zone = read_meter_zone(&found, &why);
    known_ = zone.has_value();
    zone_ = zone.value_or("UTC");
    utc_ = zone_ == "UTC";
    file_ = false;
    if (known_ && !utc_) {
        int err = 0;
        file_ = tz_.load(zone_, &err);
        if (err != 0) {
            // The zone's own file is there but unread: the C library would
            // read it no better and take UTC.
            known_ = false;
            found = ZoneRead::unreadable;
            why = read_failure(std::string(TZFILE_DIR) + "/" + zone_, err);
        }
    }
    note_zone_read(found, why);
    return known_;
}

bool MeterZone::to_local(time_t t, struct tm *out) const {
    if (!known_) {
        return false;
    }
    if (utc_) {
        return gmtime_r(&t, out) != nullptr;
    }
    if (file_) {
        return tz_.to_local(t, out);
    }
    return tz_with_zone(zone_, [&] { return localtime_r(&t, out) != nullptr; });
}

time_t MeterZone::from_local(const struct tm &local) const {
    struct tm t = local;
    if (!known_) {
        return -1;
    }
    if (utc_) {
        return timegm(&t);
    }
    if (file_) {
        return tz_.from_local(t);
    }
    t.tm_isdst = -1;
    return tz_with_zone(zone_, [&] { return mktime(&t); });
}
