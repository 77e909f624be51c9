#include <gtest/gtest.h>

#include <ctime>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/time/zone_file.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace tz = dadid::daemon::tz;
using namespace std::chrono;

namespace {

// ---- the C library as the reference ----

// Switches the C library's zone for the life of the object.
class CZone {
 public:
  explicit CZone(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
  }
  ~CZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  CZone(const CZone&) = delete;
  CZone& operator=(const CZone&) = delete;

  struct Local {
    std::int64_t offset;
    bool dst;
    std::string abbrev;
    std::int64_t wall;  // local time as seconds since 1970 on the local clock
  };
  static Local at(std::int64_t t) {
    const std::time_t tt = t;
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    return {tm.tm_gmtoff, tm.tm_isdst > 0, tm.tm_zone, static_cast<std::int64_t>(::timegm(&tm))};
  }

 private:
  std::optional<std::string> old_;
};

std::int64_t secs(sys_seconds t) { return t.time_since_epoch().count(); }
std::int64_t unix_of(year_month_day d) { return sys_days{d}.time_since_epoch().count() * 86400; }

// Compares the zone with the C library at instants from `from` to `to` a
// little over a day apart, and on both sides of every change between.
// Returns the mismatches, at most a few.
std::vector<std::string> compare_instants(const tz::TimeZone& zone, std::int64_t from, std::int64_t to) {
  std::vector<std::string> bad;
  auto check = [&](std::int64_t t) {
    const tz::Period p = zone.get_info(sys_seconds{seconds{t}});
    const CZone::Local c = CZone::at(t);
    const bool inside = secs(p.begin) <= t && t < secs(p.end);
    if (bad.size() < 5 && (p.offset.count() != c.offset || p.dst != c.dst || p.abbrev != c.abbrev || !inside)) {
      bad.push_back("at " + std::to_string(t) + ": ours " + std::to_string(p.offset.count()) + " " + p.abbrev +
                    (p.dst ? " dst" : "") + (inside ? "" : " (outside its period)") + ", C library " +
                    std::to_string(c.offset) + " " + c.abbrev + (c.dst ? " dst" : ""));
    }
  };
  for (std::int64_t t = from; t < to; t += 86400 + 4021) check(t);
  for (std::int64_t t = from; t < to;) {
    const tz::Period p = zone.get_info(sys_seconds{seconds{t}});
    if (secs(p.end) >= to) break;
    check(secs(p.end) - 1);
    check(secs(p.end));
    t = secs(p.end);
  }
  return bad;
}

// Checks the local midnight of every day from `from` to `to` against the C
// library: a unique instant shows that midnight and the second before it an
// earlier day; a repeated midnight is shown by both instants; a missing one
// is jumped over between the end of the gap's first period and its second.
std::vector<std::string> compare_midnights(const tz::TimeZone& zone, year_month_day from, year_month_day to) {
  std::vector<std::string> bad;
  for (sys_days d = sys_days{from}; d < sys_days{to} && bad.size() < 5; d += days{1}) {
    const std::int64_t wall = d.time_since_epoch().count() * 86400;
    const tz::LocalInfo info = zone.get_info(local_seconds{seconds{wall}});
    const std::int64_t first = wall - info.first.offset.count();
    const std::int64_t second = wall - info.second.offset.count();
    bool ok = false;
    switch (info.result) {
      case tz::LocalInfo::unique:
        ok = CZone::at(first).wall == wall && CZone::at(first - 1).wall < wall;
        break;
      case tz::LocalInfo::ambiguous:
        ok = first < second && CZone::at(first).wall == wall && CZone::at(second).wall == wall;
        break;
      case tz::LocalInfo::nonexistent:
        ok = CZone::at(secs(info.second.begin) - 1).wall < wall && CZone::at(secs(info.second.begin)).wall > wall &&
             info.first.end == info.second.begin;
        break;
    }
    if (!ok) bad.push_back("midnight of " + std::to_string(wall / 86400) + " days, result " +
                           std::to_string(static_cast<int>(info.result)));
  }
  return bad;
}

const tz::TimeZone& system_zone(const std::string& name) {
  auto z = tz::locate_zone(name, "/usr/share/zoneinfo");
  if (!z) throw std::runtime_error(z.error());
  return **z;
}

TEST(ZoneFileTest, SystemZonesMatchTheCLibrary) {
  // Half-hour daylight time (Lord Howe), a skipped day (Apia), daylight time
  // abolished (Sao Paulo), a +05:45 zone, winter as the daylight-flagged
  // time (Dublin), version 3 rules with changes at -1:00 (Nuuk) and 26:00
  // (Jerusalem), and far past 2038 where only the footer rule speaks.
  for (const char* name : {"America/New_York", "Europe/London", "Australia/Lord_Howe", "Pacific/Apia",
                           "America/Sao_Paulo", "Asia/Kathmandu", "UTC", "America/Santiago", "America/Havana",
                           "Europe/Dublin", "America/Nuuk", "Asia/Jerusalem", "Africa/Casablanca"}) {
    SCOPED_TRACE(name);
    const auto& zone = system_zone(name);
    EXPECT_EQ(zone.name(), name);
    const CZone c(name);
    for (const auto& why : compare_instants(zone, unix_of(1850y / 1 / 1), unix_of(2200y / 1 / 1))) ADD_FAILURE() << why;
    for (const auto& why : compare_midnights(zone, 1900y / 1 / 1, 2100y / 1 / 1)) ADD_FAILURE() << why;
  }
}

TEST(ZoneFileTest, LocalTimesInGapsAndRepeats) {
  const auto& ny = system_zone("America/New_York");
  auto gap = ny.get_info(local_days{2026y / 3 / 8} + 2h + 30min);
  ASSERT_EQ(gap.result, tz::LocalInfo::nonexistent);
  EXPECT_EQ(gap.first.offset, -5h);
  EXPECT_EQ(gap.second.offset, -4h);
  EXPECT_EQ(gap.second.begin, sys_days{2026y / 3 / 8} + 7h);  // the first instant after the gap

  auto repeat = ny.get_info(local_days{2026y / 11 / 1} + 1h + 30min);
  ASSERT_EQ(repeat.result, tz::LocalInfo::ambiguous);
  EXPECT_EQ(repeat.first.offset, -4h);
  EXPECT_EQ(repeat.second.offset, -5h);

  // Past the table, from the footer rule.
  EXPECT_EQ(ny.get_info(local_days{2400y / 3 / 12} + 2h).result, tz::LocalInfo::nonexistent);
  EXPECT_EQ(ny.get_info(local_days{2400y / 11 / 5} + 1h).result, tz::LocalInfo::ambiguous);
  EXPECT_EQ(ny.get_info(local_days{2400y / 7 / 1}).first.offset, -4h);
}

// ---- zone files made here ----

struct Type {
  std::int32_t offset;
  std::uint8_t dst;
  std::uint8_t abbrev_at;
};

void put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// One header and data block with times of `width` bytes.
std::string block(char version, int width, const std::vector<std::int64_t>& times,
                  const std::vector<std::uint8_t>& after, const std::vector<Type>& types, const std::string& chars) {
  std::string out = "TZif";
  out += version;
  out += std::string(15, '\0');
  for (std::size_t n : {std::size_t{0}, std::size_t{0}, std::size_t{0}, times.size(), types.size(), chars.size()}) {
    put(out, n, 4);
  }
  for (auto t : times) put(out, static_cast<std::uint64_t>(t), width);
  for (auto a : after) out += static_cast<char>(a);
  for (const auto& t : types) {
    put(out, static_cast<std::uint32_t>(t.offset), 4);
    out += static_cast<char>(t.dst);
    out += static_cast<char>(t.abbrev_at);
  }
  return out + chars;
}

// A version 2+ file: an empty 32-bit block as slim files have, the 64-bit
// block and the footer.
std::string tzif(const std::vector<std::int64_t>& times, const std::vector<std::uint8_t>& after,
                 const std::vector<Type>& types, const std::string& chars, const std::string& footer,
                 char version = '2') {
  return block(version, 4, {}, {}, {{0, 0, 0}}, std::string(1, '\0')) +
         block(version, 8, times, after, types, chars) + "\n" + footer + "\n";
}

// Standard time at +1, daylight time at +2 from 1000 to 2000, then the rule.
const std::string kChars = std::string("AAA\0BBB\0", 8);
std::string sample_file(const std::string& footer = "AAA-1") {
  return tzif({1000, 2000}, {1, 0}, {{3600, 0, 0}, {7200, 1, 4}}, kChars, footer);
}

TEST(ZoneFileTest, ReadsBothBlockWidthsAndTheFooter) {
  // Version 1: 32-bit times, no footer, the last type holds for ever.
  const std::string v1 = block('\0', 4, {-100, 50}, {1, 0}, {{3600, 0, 0}, {-1800, 1, 4}}, kChars);
  auto one = tz::parse_tzif("One", v1);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->get_info(sys_seconds{-101s}).offset, 1h);  // type 0 before the first change
  const auto mid = one->get_info(sys_seconds{0s});
  EXPECT_EQ(mid.offset, -30min);
  EXPECT_TRUE(mid.dst);
  EXPECT_EQ(mid.abbrev, "BBB");
  EXPECT_EQ(mid.begin, sys_seconds{-100s});
  EXPECT_EQ(mid.end, sys_seconds{50s});
  EXPECT_EQ(one->get_info(sys_days{9999y / 1 / 1}).offset, 1h);

  // Version 2: the 32-bit block says otherwise and is skipped; a change
  // before 1901 fits only the 64-bit times.
  const std::string v2 = block('2', 4, {0}, {1}, {{0, 0, 0}, {60, 0, 4}}, kChars) +
                         block('2', 8, {-5'000'000'000}, {1}, {{3600, 0, 0}, {7200, 0, 4}}, kChars) +
                         "\n\n";
  auto two = tz::parse_tzif("Two", v2);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->get_info(sys_seconds{-5'000'000'001s}).offset, 1h);
  EXPECT_EQ(two->get_info(sys_seconds{0s}).offset, 2h);  // an empty footer: the last type holds

  // The footer rules from the last change on, and its first period begins
  // there rather than at the rule's own last change.
  auto three = tz::parse_tzif("Three", sample_file("CCC-3DDD,J1/0,J365/24"));
  ASSERT_TRUE(three) << three.error();
  const auto after = three->get_info(sys_seconds{2000s});
  EXPECT_EQ(after.begin, sys_seconds{2000s});
  EXPECT_EQ(after.offset, 4h);  // 1970-01-01 00:33 local is past the rule's start at 00:00
  EXPECT_EQ(after.abbrev, "DDD");
  EXPECT_EQ(three->get_info(sys_seconds{1999s}).offset, 2h);
}

TEST(ZoneFileTest, MalformedFilesAreRefused) {
  const std::string good = sample_file();
  ASSERT_TRUE(tz::parse_tzif("Good", good));
  // Every cut short of the whole file: the footer's closing newline is the
  // last byte, so each is an error, never a read past the end.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(tz::parse_tzif("Cut", good.substr(0, n))) << n << " bytes";
  }
  const std::pair<const char*, std::string> cases[] = {
      {"magic", "TZiF" + good.substr(4)},
      {"version", [&] { std::string s = good; s[4] = '5'; return s; }()},
      {"type index", tzif({1000}, {2}, {{3600, 0, 0}, {7200, 1, 4}}, kChars, "AAA-1")},
      {"abbreviation index", tzif({1000}, {1}, {{3600, 0, 0}, {7200, 1, 8}}, kChars, "AAA-1")},
      {"unterminated abbreviation", tzif({}, {}, {{3600, 0, 0}}, "AAA", "AAA-1")},
      {"order", tzif({2000, 1000}, {1, 0}, {{3600, 0, 0}, {7200, 1, 4}}, kChars, "AAA-1")},
      {"repeated time", tzif({1000, 1000}, {1, 0}, {{3600, 0, 0}, {7200, 1, 4}}, kChars, "AAA-1")},
      {"no types", tzif({}, {}, {}, kChars, "AAA-1")},
      {"daylight flag", tzif({}, {}, {{3600, 2, 0}}, kChars, "AAA-1")},
      {"offset", tzif({}, {}, {{std::numeric_limits<std::int32_t>::min(), 0, 0}}, kChars, "AAA-1")},
      {"footer rule", sample_file("AAA")},
      {"footer newline", good.substr(0, good.size() - 7) + "AAA-1"},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(tz::parse_tzif("Bad", bytes)) << what;
}

// ---- footer rules ----

TEST(ZoneFileTest, RulesMatchTheCLibrary) {
  // The C library reads a rule given as TZ itself.
  for (const char* rule : {
           "EST5EDT,M3.2.0,M11.1.0",
           "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",        // a change at -1:00 the day before
           "IST-2IDT,M3.4.4/26,M10.5.0",             // a change at 26:00
           "<+0545>-5:45",                           // no daylight time
           "NZST-12NZDT,M9.5.0,M4.1.0/3",            // southern: daylight time across new year
           "IST-1GMT0,M10.5.0,M3.5.0/1",             // daylight time behind standard time
           "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",   // a half-hour change
           "AAA3BBB,J60/2,J300",                     // Jn never counts February 29
           "AAA3BBB,59,300/-3:30",                   // n does
           "AAA-14BBB-13:15:30,M2.5.6/100,M11.5.1/-100",
           "AAA+4:30BBB,M1.1.0/0:30,M12.3.6/23:59:59",
       }) {
    SCOPED_TRACE(rule);
    auto zone = tz::parse_tzif(rule, tzif({}, {}, {{0, 0, 0}}, std::string("AAA\0", 4), rule));
    ASSERT_TRUE(zone) << zone.error();
    const CZone c(rule);
    for (const auto& why : compare_instants(*zone, unix_of(2023y / 1 / 1), unix_of(2030y / 1 / 1))) {
      ADD_FAILURE() << why;
    }
    for (const auto& why : compare_midnights(*zone, 2023y / 1 / 1, 2030y / 1 / 1)) ADD_FAILURE() << why;
  }
}

TEST(ZoneFileTest, DaylightTimeAllYear) {
  // Each year's daylight time ends exactly when the next year's starts. The
  // C library takes only the changes of the instant's UTC year and so shows
  // standard time for the five hours before 05:00Z each new year.
  const std::string rule = "EST5EDT4,0/0,J365/25";
  auto zone = tz::parse_tzif(rule, tzif({}, {}, {{0, 0, 0}}, std::string("AAA\0", 4), rule));
  ASSERT_TRUE(zone) << zone.error();
  for (std::int64_t t = unix_of(2023y / 12 / 31); t < unix_of(2024y / 1 / 2); t += 1800) {
    const auto p = zone->get_info(sys_seconds{seconds{t}});
    EXPECT_EQ(p.offset, -4h) << t;
    EXPECT_TRUE(p.dst) << t;
    EXPECT_EQ(p.abbrev, "EDT");
  }
  EXPECT_EQ(zone->get_info(local_days{2024y / 1 / 1}).result, tz::LocalInfo::unique);
}

TEST(ZoneFileTest, MalformedRulesAreRefused) {
  for (const char* rule : {"", "ES5", "EST", "<AB>5", "<EST5", "EST+", "EST25", "EST5x", "EST5EDT,M3.2.0",
                           "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0",
                           "EST5EDT,J0,J365", "EST5EDT,366,J365", "EST5EDT,M3.2.0/168,M11.1.0",
                           "EST5EDT,M3.2.0/1:60,M11.1.0", "EST5EDT,M3.2.0,M11.1.0,", "EST5EDT;M3.2.0,M11.1.0"}) {
    EXPECT_FALSE(tz::parse_posix_rule(rule)) << rule;
  }
  // Without dates daylight time follows the United States' rule.
  auto plain = tz::parse_posix_rule("EST5EDT");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->dst_offset, -4h);
  EXPECT_EQ(plain->start.month, 3);
  EXPECT_EQ(plain->end.month, 11);
}

// ---- zone names ----

TEST(ZoneFileTest, NamesStayInsideTheZoneDirectory) {
  dadid::testing::TempDir root;
  const std::filesystem::path dir = root / "zoneinfo";
  std::filesystem::create_directories(dir / "Area");
  std::ofstream(dir / "Area" / "City", std::ios::binary) << sample_file();
  std::ofstream(dir / "notes.tab") << "# not a zone\n";
  std::ofstream(root / "Outside", std::ios::binary) << sample_file();

  auto city = tz::locate_zone("Area/City", dir.string());
  ASSERT_TRUE(city) << city.error();
  EXPECT_EQ((*city)->name(), "Area/City");
  EXPECT_EQ(tz::locate_zone("Area/City", dir.string()).value(), *city) << "a zone is read once";

  for (const std::string& name : std::vector<std::string>{"", "/etc/passwd", "../Outside", "Area/../../Outside", "..",
                                                          "Area/..", std::string("Area/City\0x", 11)}) {
    EXPECT_FALSE(tz::locate_zone(name, dir.string())) << name;
  }
  for (const char* name : {"Area", "notes.tab", "Area/Town", "Area/City/x"}) {
    auto z = tz::locate_zone(name, dir.string());
    ASSERT_FALSE(z) << name;
    EXPECT_NE(z.error().find(dir.string()), std::string::npos) << z.error();
  }
}

}  // namespace
