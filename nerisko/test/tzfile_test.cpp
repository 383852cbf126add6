// Local time from the zone's TZif file against the C library's own
// conversion of the same file, 1970 to 2100: the transitions, the footer's
// rule after the last one (slim files end their transitions decades ago),
// the instants of every change and the local times a change repeats or
// skips.

#include "nerisko/tzfile.h"
#include "irregulars.h"
#include "temp_root.h"

#include <spawn.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

constexpr time_t kFrom = 0;         // 1970-01-01
constexpr time_t kTo = 4102444800;  // 2100-01-01
constexpr time_t kStep = 7 * 3600 + 13 * 60 + 7;
constexpr time_t k2099 = 4070908800;  // 2099-01-01

// How the start of a spell in which the meter's zone cannot be read is said.
const std::string kUnreadable = "The time zone cannot be read (";

std::string host_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string zone_name(std::string n) {
    for (char &c : n) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return n;
}

// The C library with TZ naming a zone file by its path, for the length of
// one test (the test program is single-threaded here); TZ is put back as it
// was, so neither the machine's zone nor a later test sees it.
class CLibrary {
  public:
    explicit CLibrary(const std::string &path) {
        const char *old = std::getenv("TZ");
        if (old != nullptr) {
            saved_ = old;
        }
        setenv("TZ", (":" + path).c_str(), 1);
        tzset();
    }
    ~CLibrary() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    CLibrary(const CLibrary &) = delete;
    CLibrary &operator=(const CLibrary &) = delete;

    struct tm local(time_t t) const {
        struct tm tm {};
        localtime_r(&t, &tm);
        return tm;
    }
    long offset(time_t t) const { return local(t).tm_gmtoff; }

  private:
    std::optional<std::string> saved_;
};

std::string show(const struct tm &tm) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

struct tm wall_tm(time_t wall) {
    struct tm tm {};
    gmtime_r(&wall, &tm);
    tm.tm_isdst = -1;
    return tm;
}

// The instant a local time stands for: of the instants that show it (two
// in the hour the clock goes back) the first; when none does (the hour the
// clock skips) the one the offset in force before the change gives. One
// that only one instant shows is what mktime gives.
time_t expected_instant(const CLibrary &c, time_t wall) {
    const long before = c.offset(wall - 86400);
    const long after = c.offset(wall + 86400);
    std::vector<time_t> shown;
    for (long off : {before, after}) {
        if (c.offset(wall - off) == off) {
            shown.push_back(wall - off);
        }
    }
    if (shown.empty()) {
        return wall - before;
    }
    const time_t first = *std::min_element(shown.begin(), shown.end());
    if (first == *std::max_element(shown.begin(), shown.end())) {
        struct tm tm = wall_tm(wall);
        EXPECT_EQ(mktime(&tm), first) << "the reference at local " << show(wall_tm(wall));
    }
    return first;
}

void expect_local(const TzFile &tz, const struct tm &want, time_t t, const std::string &what) {
    struct tm got {};
    ASSERT_TRUE(tz.to_local(t, &got)) << what << " at " << t;
    const bool same = got.tm_year == want.tm_year && got.tm_mon == want.tm_mon &&
                      got.tm_mday == want.tm_mday && got.tm_hour == want.tm_hour &&
                      got.tm_min == want.tm_min && got.tm_sec == want.tm_sec;
    ASSERT_TRUE(same) << what << " at " << t << ": " << show(got) << " for " << show(want);
    ASSERT_EQ(got.tm_gmtoff, want.tm_gmtoff) << what << " at " << t << " (" << show(want) << ")";
    ASSERT_EQ(got.tm_isdst, want.tm_isdst) << what << " at " << t << " (" << show(want) << ")";
}

void expect_instant(const TzFile &tz, const CLibrary &c, time_t wall, const std::string &what) {
    ASSERT_EQ(tz.from_local(wall_tm(wall)), expected_instant(c, wall))
        << what << ": local " << show(wall_tm(wall));
}

struct Change {
    time_t at;  // the first second of the new offset or flag
    long before;
    long after;
};

// Compares every few hours from `from` to `to` and finds the changes of
// offset or daylight-saving flag on the way; compares each change to the
// second, with the local times around it in both directions. A local time
// a day or more from any change is shown by one instant only.
void expect_same_as_c_library(const TzFile &tz, const std::string &path, const std::string &what,
                              std::vector<Change> *found = nullptr, time_t from = kFrom, time_t to = kTo) {
    const CLibrary c(path);
    std::vector<Change> changes;
    std::vector<long> offsets;
    std::pair<long, int> last{};
    for (time_t t = from; t < to; t += kStep) {
        const struct tm want = c.local(t);
        expect_local(tz, want, t, what);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        offsets.push_back(want.tm_gmtoff);
        const std::pair now(want.tm_gmtoff, want.tm_isdst);
        if (t != from && now != last) {
            time_t lo = t - kStep;
            time_t hi = t;
            while (hi - lo > 1) {
                const time_t mid = lo + (hi - lo) / 2;
                const struct tm m = c.local(mid);
                (std::pair(m.tm_gmtoff, m.tm_isdst) == last ? lo : hi) = mid;
            }
            changes.push_back({hi, last.first, now.first});
        }
        last = now;
    }
    for (size_t k = 0; k < offsets.size(); ++k) {
        const time_t t = from + static_cast<time_t>(k) * kStep;
        const time_t wall = t + offsets[k];
        const auto near = std::lower_bound(changes.begin(), changes.end(), t - 86400,
                                           [](const Change &ch, time_t v) { return ch.at < v; });
        if (near != changes.end() && near->at <= t + 86400) {
            expect_instant(tz, c, wall, what);
        } else {
            ASSERT_EQ(tz.from_local(wall_tm(wall)), t) << what << ": local " << show(wall_tm(wall));
        }
    }
    for (const Change &ch : changes) {
        for (time_t d : {-7200, -3601, -3600, -1801, -1, 0, 1, 1799, 3599, 3600, 7200}) {
            expect_local(tz, c.local(ch.at + d), ch.at + d, what + " near a change");
        }
        const time_t lo = ch.at + std::min(ch.before, ch.after) - 3600;
        const time_t hi = ch.at + std::max(ch.before, ch.after) + 3600;
        for (time_t wall = lo; wall <= hi; wall += 300) {
            expect_instant(tz, c, wall, what + " near a change");
        }
        for (time_t wall :
             {ch.at + ch.before - 1, ch.at + ch.before, ch.at + ch.after - 1, ch.at + ch.after}) {
            expect_instant(tz, c, wall, what + " at a change's edge");
        }
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    if (found != nullptr) {
        *found = changes;
    }
}

// ---- Debian's zone files (version 2+, "fat": transitions up to 2037) ----

class DebianZones : public ::testing::TestWithParam<const char *> {
  protected:
    meter::host::TempRoot root;
};

TEST_P(DebianZones, SameAsTheCLibrary) {
    const std::string zone = GetParam();
    const std::string file = host_file(std::string("/usr/share/zoneinfo/") + zone);
    if (file.empty()) {
        GTEST_SKIP() << "no " << zone << " on this machine (package tzdata)";
    }
    const std::string board = std::string(TZFILE_DIR) + "/" + zone;
    root.put(board, file);
    TzFile tz;
    ASSERT_TRUE(tz.load(zone));
    expect_same_as_c_library(tz, root.host(board), zone);

    // Month and second overflow are normalised as mktime does.
    const CLibrary c(root.host(board));
    struct tm dec {};
    dec.tm_year = 126;
    dec.tm_mon = 12;  // January of the next year
    dec.tm_mday = 28;
    dec.tm_sec = 86399 + 1;
    struct tm ref = dec;
    ref.tm_isdst = -1;
    EXPECT_EQ(tz.from_local(dec), mktime(&ref));
}

INSTANTIATE_TEST_SUITE_P(Database, DebianZones,
                         ::testing::Values("Europe/Berlin", "America/New_York", "Australia/Sydney",
                                           "Australia/Lord_Howe", "Asia/Kolkata", "America/Sao_Paulo",
                                           "Pacific/Auckland", "Europe/Dublin", "America/Santiago",
                                           "Asia/Jerusalem", "America/Nuuk", "Asia/Gaza", "UTC"),
                         [](const auto &info) { return zone_name(info.param); });

// ---- Zone files compiled here by zic, slim and fat ----

// The rules of a few zones, shortened: enough transitions before each
// zone's present rule that a slim file ends them early and leaves the rest
// to its footer. Dublin's winter time is its daylight saving, an hour
// behind; Sao Paulo's rule ended in 2019; Santiago, Jerusalem, Nuuk and the
// made-up rule of Gaza have footers with change times of 24 h, 26 h, -1 h
// and 50 h.
constexpr const char *kSource = R"(
Rule EU 1977 1980 - Apr Sun>=1 1:00u 1:00 S
Rule EU 1977 only - Sep lastSun 1:00u 0 -
Rule EU 1978 only - Oct 1 1:00u 0 -
Rule EU 1979 1995 - Sep lastSun 1:00u 0 -
Rule EU 1981 max - Mar lastSun 1:00u 1:00 S
Rule EU 1996 max - Oct lastSun 1:00u 0 -
Zone Europe/Berlin 1:00 - CET 1980
 1:00 EU CE%sT
Rule US 1967 2006 - Oct lastSun 2:00 0 S
Rule US 1967 1973 - Apr lastSun 2:00 1:00 D
Rule US 1974 only - Jan 6 2:00 1:00 D
Rule US 1975 only - Feb lastSun 2:00 1:00 D
Rule US 1976 1986 - Apr lastSun 2:00 1:00 D
Rule US 1987 2006 - Apr Sun>=1 2:00 1:00 D
Rule US 2007 max - Mar Sun>=8 2:00 1:00 D
Rule US 2007 max - Nov Sun>=1 2:00 0 S
Zone America/New_York -5:00 US E%sT
Rule AN 1971 1985 - Oct lastSun 2:00s 1:00 D
Rule AN 1972 2005 - Mar lastSun 2:00s 0 S
Rule AN 1986 2007 - Oct lastSun 2:00s 1:00 D
Rule AN 2006 only - Apr Sun>=1 2:00s 0 S
Rule AN 2007 only - Mar lastSun 2:00s 0 S
Rule AN 2008 max - Apr Sun>=1 2:00s 0 S
Rule AN 2008 max - Oct Sun>=1 2:00s 1:00 D
Zone Australia/Sydney 10:00 AN AE%sT
Rule Brazil 2008 2017 - Oct Sun>=15 0:00 1:00 -
Rule Brazil 2008 2011 - Feb Sun>=15 0:00 0 -
Rule Brazil 2012 only - Feb Sun>=22 0:00 0 -
Rule Brazil 2013 2019 - Feb Sun>=15 0:00 0 -
Rule Brazil 2018 only - Nov Sun>=1 0:00 1:00 -
Zone America/Sao_Paulo -3:00 Brazil -03/-02
Rule NZ 1974 only - Nov Sun>=1 2:00s 1:00 D
Rule NZ 1975 1988 - Oct lastSun 2:00s 1:00 D
Rule NZ 1975 only - Feb lastSun 2:00s 0 S
Rule NZ 1976 1989 - Mar Sun>=1 2:00s 0 S
Rule NZ 1989 only - Oct Sun>=8 2:00s 1:00 D
Rule NZ 1990 2006 - Oct Sun>=1 2:00s 1:00 D
Rule NZ 1990 2007 - Mar Sun>=15 2:00s 0 S
Rule NZ 2007 max - Sep lastSun 2:00s 1:00 D
Rule NZ 2008 max - Apr Sun>=1 2:00s 0 S
Zone Pacific/Auckland 12:00 NZ NZ%sT
Zone Asia/Kolkata 5:30 - IST 1942 Sep
 5:30 1:00 +0630 1945 Oct 15
 5:30 - IST
Rule Eire 1971 only - Oct 31 2:00u -1:00 -
Rule Eire 1972 1980 - Mar Sun>=16 2:00u 0 -
Rule Eire 1972 1980 - Oct Sun>=23 2:00u -1:00 -
Rule Eire 1981 max - Mar lastSun 1:00u 0 -
Rule Eire 1981 1989 - Oct Sun>=23 1:00u -1:00 -
Rule Eire 1990 1995 - Oct Sun>=22 1:00u -1:00 -
Rule Eire 1996 max - Oct lastSun 1:00u -1:00 -
Zone Europe/Dublin 1:00 Eire IST/GMT
Rule Chile 2019 max - Apr Sun>=2 3:00u 0 -
Rule Chile 2019 max - Sep Sun>=2 4:00u 1:00 -
Zone America/Santiago -4:00 - -04 2019 Apr 7 3:00u
 -4:00 Chile -04/-03
Rule Zion 2013 max - Mar Fri>=23 2:00 1:00 D
Rule Zion 2013 max - Oct lastSun 2:00 0 S
Zone Asia/Jerusalem 2:00 - IST 2013
 2:00 Zion I%sT
Zone America/Nuuk -3:00 EU -03/-02 2023 Mar 26 1:00u
 -2:00 - -02 2023 Oct 29 1:00u
 -2:00 EU -02/-01
Rule LH 2008 max - Apr Sun>=1 2:00 0 -
Rule LH 2008 max - Oct Sun>=1 2:00 0:30 -
Zone Australia/Lord_Howe 10:30 LH +1030/+11
Rule Pal 2030 max - Mar Sat<=30 2:00 1:00 S
Rule Pal 2030 max - Oct Sat<=30 2:00 0 -
Zone Asia/Gaza 2:00 - EET 2030
 2:00 Pal EE%sT
)";

// Runs zic (of the C library's package, no shell) on text, kept in file
// source, into folder.
void zic(const std::string &bloat, const std::string &text, const std::string &source,
         const std::string &folder) {
    std::ofstream(source) << text;
    std::string program;
    for (const char *p : {"/usr/sbin/zic", "/usr/bin/zic", "/sbin/zic"}) {
        if (access(p, X_OK) == 0) {
            program = p;
            break;
        }
    }
    ASSERT_FALSE(program.empty()) << "no zic (package libc-bin)";
    std::vector<std::string> args = {program, "-b", bloat, "-d", folder, source};
    std::vector<char *> argv;
    std::transform(args.begin(), args.end(), std::back_inserter(argv),
                   [](std::string &a) { return a.data(); });
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "zic failed, status " << status;
}

struct Compiled {
    const char *zone;
    bool dst_to_2100;  // the footer keeps changing the clock
};

void PrintTo(const Compiled &c, std::ostream *os) {
    *os << c.zone;
}

class CompiledZones : public ::testing::TestWithParam<std::tuple<Compiled, const char *>> {
  protected:
    meter::host::TempRoot root;
};

TEST_P(CompiledZones, SameAsTheCLibrary) {
    const auto [zone, bloat] = GetParam();
    ASSERT_NO_FATAL_FAILURE(zic(bloat, kSource, root.path() + "/zones", root.host(TZFILE_DIR)));
    const std::string path = root.host(std::string(TZFILE_DIR) + "/" + zone.zone);
    TzFile tz;
    ASSERT_TRUE(tz.load(zone.zone));
    std::vector<Change> changes;
    expect_same_as_c_library(tz, path, std::string(zone.zone) + " " + bloat, &changes);
    if (zone.dst_to_2100) {
        ASSERT_FALSE(changes.empty());
        EXPECT_GT(changes.back().at, k2099) << "the rule was not followed to the end";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Zic, CompiledZones,
    ::testing::Combine(::testing::Values(Compiled{"Europe/Berlin", true}, Compiled{"America/New_York", true},
                                         Compiled{"Australia/Sydney", true},
                                         Compiled{"America/Sao_Paulo", false},
                                         Compiled{"Pacific/Auckland", true}, Compiled{"Asia/Kolkata", false},
                                         Compiled{"Europe/Dublin", true}, Compiled{"America/Santiago", true},
                                         Compiled{"Asia/Jerusalem", true}, Compiled{"America/Nuuk", true},
                                         Compiled{"Australia/Lord_Howe", true}, Compiled{"Asia/Gaza", true}),
                       ::testing::Values("slim", "fat")),
    [](const auto &info) { return zone_name(std::get<0>(info.param).zone) + "_" + std::get<1>(info.param); });

// ---- Footers of every form, in files made here ----

void put_be(std::string *out, uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) {
        out->push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    }
}

// A version 2 TZif file: the transitions (at, type), the types (offset,
// daylight saving) and, verbatim, what follows the data (the footer with
// its line feeds).
std::string tzif(const std::vector<std::pair<int64_t, uint8_t>> &transitions,
                 const std::vector<std::pair<int32_t, bool>> &types, const std::string &footer) {
    const std::string abbr = "ZZZ";
    const auto block = [&](int time_size) {
        std::string b = "TZif2";
        b.append(15, '\0');
        const auto timecnt = static_cast<uint32_t>(transitions.size());
        const auto typecnt = static_cast<uint32_t>(types.size());
        for (uint32_t v : {0u, 0u, 0u, timecnt, typecnt, static_cast<uint32_t>(abbr.size() + 1)}) {
            put_be(&b, v, 4);
        }
        for (const auto &[at, type] : transitions) {
            put_be(&b, static_cast<uint64_t>(at), time_size);
        }
        for (const auto &[at, type] : transitions) {
            b.push_back(static_cast<char>(type));
        }
        for (const auto &[offset, dst] : types) {
            put_be(&b, static_cast<uint32_t>(offset), 4);
            b.push_back(static_cast<char>(dst ? 1 : 0));
            b.push_back(0);
        }
        b.append(abbr);
        b.push_back('\0');
        return b;
    };
    return block(4) + block(8) + footer;
}

// One transition in 1960 to the footer's standard offset, the footer's
// rule from there on.
std::string rule_file(const std::string &rule, int32_t std_offset) {
    return tzif({{-315619200, 0}}, {{std_offset, false}}, "\n" + rule + "\n");
}

struct Form {
    const char *rule;
    int32_t std_offset;
};

void PrintTo(const Form &f, std::ostream *os) {
    *os << f.rule;
}

class FooterForms : public ::testing::TestWithParam<Form> {
  protected:
    meter::host::TempRoot root;
};

TEST_P(FooterForms, SameAsTheCLibrary) {
    const Form form = GetParam();
    const std::string board = std::string(TZFILE_DIR) + "/Test/Rule";
    root.put(board, rule_file(form.rule, form.std_offset));
    TzFile tz;
    ASSERT_TRUE(tz.load("Test/Rule"));
    expect_same_as_c_library(tz, root.host(board), form.rule);
}

INSTANTIATE_TEST_SUITE_P(
    Posix, FooterForms,
    ::testing::Values(
        Form{"CET-1CEST,M3.5.0,M10.5.0/3", 3600},
        // Full times of day, signs written out, seconds.
        Form{"EST+5EDT+4,M3.2.0/2:00:00,M11.1.0/+2:00:00", -18000},
        Form{"ABC+3DEF+2:30:15,M4.1.0/1:02:03,M10.5.6/23:59:59", -10800},
        // Southern hemisphere: daylight saving across the year's end.
        Form{"AEST-10AEDT,M10.1.0,M4.1.0/3", 36000}, Form{"<-03>3<-02>,M10.3.0/0,M2.3.0/0", -10800},
        // Winter time as daylight saving an hour behind.
        Form{"IST-1GMT0,M10.5.0,M3.5.0/1", 3600},
        // Half an hour of daylight saving; two hours.
        Form{"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 37800}, Form{"CET-1CEST-3,M3.5.0,M10.5.0/3", 3600},
        // Change times beyond a day and before its start.
        Form{"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", -7200}, Form{"IST-2IDT,M3.4.4/26,M10.5.0", 7200},
        Form{"EET-2EEST,M3.4.4/50,M10.4.4/50", 7200}, Form{"<-04>4<-03>,M9.1.6/24,M4.1.6/24", -14400},
        Form{"XXX3YYY,M3.2.0/-167,M11.1.0/167", -10800},
        // The fifth week is the last; February of leap years.
        Form{"EST5EDT,M2.5.0,M10.5.0", -18000},
        // Days of the year: Jn never counts 29 February, n does.
        Form{"EST5EDT,J60,J300", -18000}, Form{"EST5EDT,59/3,300", -18000},
        Form{"EST5EDT,J3/3,J364/0", -18000}, Form{"EST5EDT,2/6,363/0", -18000},
        // No daylight saving.
        Form{"<+0545>-5:45", 20700}, Form{"HST10", -36000}, Form{"UTC0", 0}),
    [](const auto &info) { return "Form" + std::to_string(info.index); });

// A rule whose changes lie in another year than their date: daylight saving
// all year, written as a start at the year's first instant and an end at
// 25:00 of its last day, the same instant. The C library takes only the
// changes of the instant's own year and gives standard time from each new
// year until the start; the rule has no such hours.
TEST(TzFooter, DaylightSavingAllYear) {
    TzFile tz;
    ASSERT_TRUE(tz.parse(rule_file("XXX3YYY,0/0,J365/25", -10800)));
    for (time_t t : {time_t{1704067200}, time_t{1704067200 + 3 * 3600 - 1}, time_t{1704067200 + 3 * 3600},
                     time_t{1719792000}, time_t{1735689599}, time_t{4102444799}}) {
        struct tm got {};
        ASSERT_TRUE(tz.to_local(t, &got));
        EXPECT_EQ(got.tm_gmtoff, -7200) << t;
        EXPECT_EQ(got.tm_isdst, 1) << t;
    }
    // A file without transitions keeps to its rule from the start.
    ASSERT_TRUE(tz.parse(tzif({}, {{3600, false}}, "\nCET-1CEST,M3.5.0,M10.5.0/3\n")));
    for (const auto &[t, off] : {std::pair<time_t, long>{-1010000000, 3600},
                                 {1000000000, 7200},
                                 {1010000000, 3600},
                                 {4090000000, 7200}}) {
        struct tm got {};
        ASSERT_TRUE(tz.to_local(t, &got));
        EXPECT_EQ(got.tm_gmtoff, off) << t;
    }
}

// ---- Footers that are no rule ----

// Berlin's transitions of 1970; the last one is to standard time.
std::string berlin_1970(const std::string &footer) {
    return tzif({{7261200, 1}, {23590800, 0}}, {{3600, false}, {7200, true}}, footer);
}

// After the last transition a file without a usable rule keeps that
// transition's offset, in both directions, as a file without a footer.
void expect_no_rule(const TzFile &tz, const std::string &what) {
    for (time_t t = 23590800 + 2 * 86400; t < kTo; t += 86400 * 29 + 3607) {
        struct tm got {};
        ASSERT_TRUE(tz.to_local(t, &got)) << what;
        ASSERT_EQ(got.tm_gmtoff, 3600) << what << " at " << t;
        ASSERT_EQ(got.tm_isdst, 0) << what << " at " << t;
        ASSERT_EQ(tz.from_local(got), t) << what << " at " << t;
    }
}

TEST(TzFooter, NoRuleKeepsTheLastOffset) {
    const std::string cases[] = {
        // No rule at all, and broken framing.
        "", "\n", "\n\n", "CET-1CEST,M3.5.0,M10.5.0/3\n", "\nCET-1CEST,M3.5.0,M10.5.0/3", "x\nCET-1CEST\n",
        // Names and offsets; taken as rules, most of them would give two hours.
        "\nCET\n", "\nCET-\n", "\nCE-2\n", "\n<CE>-2\n", "\n<CET-2\n", "\n<C_T>-2\n", "\n-2\n", "\nCET-25\n",
        "\nCET-2:60\n", "\nCET-2:5:5:5\n", "\nCET-2:\n", "\nCET--2\n", "\nCET-002\n",
        "\nCET-99999999999999999999\n", "\n CET-2\n", "\nCET-2 \n", "\nCET-2\r\n",
        std::string("\nCET-2\0CEST,M3.5.0,M10.5.0/3\n", 30), "\n\xff\xfe\xfd-2\n",
        // Daylight saving without its dates, or with dates that are none.
        "\nCET-1CEST\n", "\nCET-1CEST,\n", "\nCET-1CEST,M3.5.0\n", "\nCET-1CEST,M3.5.0,\n",
        "\nCET-1CEST,M3.5.0,M10.5.0/3,\n", "\nCET-1CEST,M3.5.0,M10.5.0/3,M1.1.0\n",
        "\nCET-1CEST-25,M3.5.0,M10.5.0\n", "\nCET-1CEST-99999999999,M3.5.0,M10.5.0\n",
        "\nCET-1CEST,M13.5.0,M10.5.0\n", "\nCET-1CEST,M0.5.0,M10.5.0\n", "\nCET-1CEST,M3.6.0,M10.5.0\n",
        "\nCET-1CEST,M3.0.0,M10.5.0\n", "\nCET-1CEST,M3.5.7,M10.5.0\n", "\nCET-1CEST,M3.5,M10.5.0\n",
        "\nCET-1CEST,M3..0,M10.5.0\n", "\nCET-1CEST,M,M10.5.0\n", "\nCET-1CEST,J0,J300\n",
        "\nCET-1CEST,J366,J300\n", "\nCET-1CEST,366,300\n", "\nCET-1CEST,J,300\n", "\nCET-1CEST,X1,300\n",
        "\nCET-1CEST,M3.5.0/168,M10.5.0\n", "\nCET-1CEST,M3.5.0/-168,M10.5.0\n",
        "\nCET-1CEST,M3.5.0/,M10.5.0\n", "\nCET-1CEST,M3.5.0/2:,M10.5.0\n",
        "\nCET-1CEST,M3.5.0/99999999999999,M10.5.0\n", "\nCET-1CEST;M3.5.0,M10.5.0\n"};
    TzFile tz;
    for (const std::string &footer : cases) {
        ASSERT_TRUE(tz.parse(berlin_1970(footer))) << "footer [" << footer << "]";
        expect_no_rule(tz, "footer [" + footer + "]");
    }
    // The same file with a rule follows it: 2030's summer is daylight saving.
    ASSERT_TRUE(tz.parse(berlin_1970("\nCET-1CEST,M3.5.0,M10.5.0/3\n")));
    struct tm got {};
    ASSERT_TRUE(tz.to_local(1910000000, &got));
    EXPECT_EQ(got.tm_gmtoff, 7200);
    // Version 1 files have no footer.
    std::string v1 = berlin_1970("\nCET-1CEST,M3.5.0,M10.5.0/3\n");
    v1[4] = '\0';
    ASSERT_TRUE(tz.parse(v1));
    ASSERT_TRUE(tz.to_local(1910000000, &got));
    EXPECT_EQ(got.tm_gmtoff, 3600);
}

// Random damage to good footers: the file is still taken, every conversion
// ends with an offset the file or its rule allows, and nothing hangs.
TEST(TzFooter, DamagedRulesNeverBreakTheConversion) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string good[] = {"CET-1CEST,M3.5.0,M10.5.0/3",     "<-04>4<-03>,M9.1.6/24,M4.1.6/24",
                                "EET-2EEST,M3.4.4/50,M10.4.4/50", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                                "EST5EDT,J60/-167,300/167",       "IST-5:30"};
    const std::string alphabet = "0123456789+-:,./<>JMCESTabc \n\x7f";
    TzFile tz;
    for (int round = 0; round < 3000; ++round) {
        std::string rule = good[rng() % std::size(good)];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            const size_t at = rng() % (rule.size() + 1);
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0:
                    rule.insert(rule.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                case 1:
                    if (at < rule.size()) {
                        rule.erase(at, 1);
                    }
                    break;
                default:
                    if (at < rule.size()) {
                        rule[at] = c;
                    }
            }
        }
        ASSERT_TRUE(tz.parse(berlin_1970("\n" + rule + "\n"))) << "rule [" << rule << "]";
        for (time_t t = 0; t < kTo; t += 86400 * 365 + 7 * 3600 + 17) {
            struct tm got {};
            ASSERT_TRUE(tz.to_local(t, &got)) << "rule [" << rule << "] at " << t;
            ASSERT_LE(std::abs(got.tm_gmtoff), 25 * 3600) << "rule [" << rule << "] at " << t;
            const time_t back = tz.from_local(got);
            ASSERT_LE(std::abs(static_cast<long long>(back - t)), 50 * 3600)
                << "rule [" << rule << "] at " << t;
        }
    }
}

// A zone file is read whole whatever its size, up to a mebibyte: the same
// zone as its bytes give, for files that end or whose data run across the
// sizes the reader grows its buffer by; larger files are no zone files.
TEST(TzFileText, LoadReadsTheWholeFileUpToAMebibyte) {
    constexpr size_t kMiB = 1 << 20;
    const struct {
        size_t transitions, size;
        bool loads;
    } cases[] = {{10, 300, true},           {1100, 16383, true},       {1100, 16384, true},
                 {1100, 16385, true},       {2800, 40000, true},       {4900, 70001, true},
                 {1100, kMiB - 1, true},    {1100, kMiB, false},       {1100, kMiB + 1, false}};
    meter::host::TempRoot root;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.transitions) + " transitions in " + std::to_string(c.size) + " bytes");
        std::vector<std::pair<int64_t, uint8_t>> transitions;
        for (size_t k = 0; k < c.transitions; ++k) {
            transitions.emplace_back(1000000 + static_cast<int64_t>(k) * 7 * 86400, static_cast<uint8_t>(k % 2));
        }
        std::string file = tzif(transitions, {{3600, false}, {7200, true}}, "\nCET-1CEST,M3.5.0,M10.5.0/3\n");
        ASSERT_LE(file.size(), c.size);
        file.resize(c.size, '\n');  // what follows the footer is not read
        root.put(std::string(TZFILE_DIR) + "/Test/Sized", file);
        TzFile loaded;
        ASSERT_EQ(loaded.load("Test/Sized"), c.loads);
        if (!c.loads) {
            continue;
        }
        TzFile parsed;
        ASSERT_TRUE(parsed.parse(file));
        for (const auto &[at, type] : transitions) {
            for (const time_t t : {static_cast<time_t>(at) - 1, static_cast<time_t>(at)}) {
                struct tm a {};
                struct tm b {};
                ASSERT_TRUE(loaded.to_local(t, &a));
                ASSERT_TRUE(parsed.to_local(t, &b));
                ASSERT_EQ(a.tm_gmtoff, b.tm_gmtoff) << "at " << t;
                if (t == at && at != transitions.back().first) {  // after the last, the footer's rule
                    ASSERT_EQ(a.tm_gmtoff, type == 0 ? 3600 : 7200) << "at " << t;
                }
            }
        }
    }
}

// The meter's zone file held by something else than a regular file: the
// read neither waits nor follows a link (to a zone file that would pass);
// the zone is not known (another writer's thing at the name says nothing
// about it), said once however often it is read.
TEST(TzFileText, TheMeterZoneIsReadOnlyFromARegularFile) {
    meter::host::TempRoot root;
    std::filesystem::create_directories(root.host("/config"));
    const std::string file = root.host(TZFILE_METER_ZONE);
    const std::string beside = root.host("/config/else");
    for (const meter::testing::Irregular &c : meter::testing::irregulars()) {
        SCOPED_TRACE(c.what);
        // Gone between two things: a new spell.
        std::filesystem::remove_all(file);
        std::filesystem::remove_all(beside);
        EXPECT_EQ(tz_meter_zone(), "UTC");
        if (!c.make(file, beside)) {
            continue;
        }
        if (c.type == 0) {
            meter::testing::put(file, "Europe/Berlin\n");
        } else if (std::filesystem::is_regular_file(beside)) {
            meter::testing::put(beside, "Europe/Berlin\n");
        }
        meter::host::log_clear();
        for (int k = 0; k < 3; ++k) {
            const std::optional<std::string> zone = tz_meter_zone();
            if (c.type == 0) {
                EXPECT_EQ(zone, "Europe/Berlin");
            } else {
                EXPECT_FALSE(zone.has_value()) << "read as " << zone.value_or("");
            }
        }
        EXPECT_EQ(meter::testing::saidNotRegular(meter::host::log_lines(), TZFILE_METER_ZONE), c.type == 0 ? 0u : 1u);
        EXPECT_EQ(meter::host::log_count(kUnreadable + std::string(TZFILE_METER_ZONE) +
                                         ": not a regular file): billing instants and trend days wait until it can"),
                  c.type == 0 ? 0u : 1u);
        EXPECT_FALSE(meter::host::log_has("No timezone file in /config/timezone")) << "it is there";
    }
}

// Only a missing file is UTC. A failed open or read of the meter's zone
// file, or of its zone's database file, leaves the zone unknown and every
// conversion failing; a failure the read goes on after (a read cut short,
// an interrupted call) is no failure. Each spell is said once, with its end.
TEST(TzFileText, OnlyAMissingZoneFileIsUtc) {
    meter::host::TempRoot root;
    std::filesystem::create_directories(root.host("/usr/share/zoneinfo/Australia"));
    std::filesystem::copy_file("/usr/share/zoneinfo/Australia/Brisbane",
                               root.host("/usr/share/zoneinfo/Australia/Brisbane"));
    // Steps of a load: the open of /config/timezone, its reads (the text,
    // then the end), its close, the open of the database file, its read.
    struct Case {
        const char *what;
        uint64_t step;
        meter::host::Mode mode;
        bool known;
    } const cases[] = {
        {"the open fails", 0, meter::host::Mode::once, false},
        {"the read fails", 1, meter::host::Mode::once, false},
        {"the read of the end fails", 2, meter::host::Mode::once, false},
        {"the power goes in the read", 1, meter::host::Mode::power_cut, false},
        {"the database file's open fails", 4, meter::host::Mode::once, false},
        {"the database file's read fails", 5, meter::host::Mode::once, false},
        {"the read is interrupted", 1, meter::host::Mode::interrupt, true},
        {"the read is cut short", 1, meter::host::Mode::partial, true},
    };
    const time_t t = 1781870400;  // 2026-06-19 12:00 UTC: 22:00 in Brisbane
    const std::string spell_begins =
        kUnreadable + std::string("/config/timezone: Input/output error): billing instants and trend days wait until it can");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        root.put(TZFILE_METER_ZONE, "Australia/Brisbane\n");
        MeterZone zone;
        ASSERT_TRUE(zone.load());
        meter::host::log_clear();
        for (int k = 0; k < 3; ++k) {
            meter::host::fault_arm(c.step, c.mode);
            EXPECT_EQ(zone.load(), c.known);
            EXPECT_TRUE(meter::host::fault_fired()) << "the fault hit the load";
            meter::host::fault_disarm();
            EXPECT_EQ(zone.known(), c.known);
            struct tm local {};
            EXPECT_EQ(zone.to_local(t, &local), c.known);
            if (c.known) {
                EXPECT_EQ(local.tm_hour, 22);
            }
            local = tm{};
            local.tm_year = 126;
            local.tm_mday = 1;
            EXPECT_EQ(zone.from_local(local) != -1, c.known);
        }
        size_t begun = 0;
        for (const auto &l : meter::host::log_lines()) {
            begun += l.text.starts_with(kUnreadable) ? 1 : 0;
        }
        EXPECT_EQ(begun, c.known ? 0u : 1u) << "once for three failed loads";
        if (c.step < 4 && c.mode == meter::host::Mode::once) {
            EXPECT_TRUE(meter::host::log_has(LOG_ERR, spell_begins));
        }
        ASSERT_TRUE(zone.load());
        EXPECT_EQ(meter::host::log_count("The time zone can be read again"), c.known ? 0u : 1u);
    }

    // No file, then an empty one: UTC, each said once while it lasts. A file
    // removed between two reads is UTC too: its absence says that no zone
    // was ever set, which the meter cannot tell from one set and removed.
    for (const char *content : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(content == nullptr ? "no file" : "an empty file");
        root.put(TZFILE_METER_ZONE, "Australia/Brisbane\n");
        ASSERT_EQ(tz_meter_zone(), "Australia/Brisbane");
        meter::host::log_clear();
        std::filesystem::remove(root.host(TZFILE_METER_ZONE));
        if (content != nullptr) {
            root.put(TZFILE_METER_ZONE, content);
        }
        for (int k = 0; k < 3; ++k) {
            MeterZone zone;
            ASSERT_TRUE(zone.load());
            struct tm local {};
            ASSERT_TRUE(zone.to_local(t, &local));
            EXPECT_EQ(local.tm_hour, 12);
        }
        EXPECT_EQ(meter::host::log_count("No timezone file in /config/timezone"), content == nullptr ? 1u : 0u);
        EXPECT_EQ(meter::host::log_count("timezone file empty"), content == nullptr ? 0u : 1u);
    }
}

TEST(TzFileText, NamesThatAreNoFiles) {
    meter::host::TempRoot root;
    TzFile tz;
    for (const char *text :
         {"", "CET-1CEST,M3.5.0,M10.5.0/3", "../etc/passwd", "/etc/localtime", "Nowhere/City"}) {
        EXPECT_FALSE(tz.load(text)) << text;
    }
    for (const std::string &bytes : {std::string(), std::string("TZif2"), std::string(60, 'x')}) {
        EXPECT_FALSE(tz.parse(bytes));
    }
    // A file cut short is refused.
    const std::string file = berlin_1970("\nCET-1CEST,M3.5.0,M10.5.0/3\n");
    EXPECT_TRUE(tz.parse(file));
    EXPECT_FALSE(tz.parse(file.substr(0, file.size() / 2)));
}

}  // namespace
