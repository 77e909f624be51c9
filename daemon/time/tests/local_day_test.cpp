#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "daemon/time/local_day.hpp"
#include "daemon/time/zone_file.hpp"

namespace ld = dadid::daemon::local_day;
using namespace std::chrono;

namespace {

ld::Zone named(const char* name) {
  auto z = ld::zone_named(name);
  if (!z) ADD_FAILURE() << z.error();
  return z.value_or(nullptr);
}

TEST(LocalDayTest, DayOfInstants) {
  auto* berlin = named("Europe/Berlin");
  auto* la = named("America/Los_Angeles");
  EXPECT_EQ(ld::day_of("2026-03-07T23:30:00Z", berlin), "2026-03-08");
  EXPECT_EQ(ld::day_of("2026-03-08T07:30:00Z", la), "2026-03-07");
  EXPECT_EQ(ld::day_of("2026-03-08T01:00:00+09:00", la), "2026-03-07");
  auto bad = ld::day_of("2026-13-01T00:00:00Z", berlin);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "malformed timestamp \"2026-13-01T00:00:00Z\": input is out of range");
}

TEST(LocalDayTest, WindowsAcrossDaylightSaving) {
  auto* ny = named("America/New_York");
  auto spring = ld::utc_window_of("2026-03-08", ny);
  ASSERT_TRUE(spring) << spring.error();
  EXPECT_EQ(spring->first, "2026-03-08T05:00:00.000Z");
  EXPECT_EQ(spring->second, "2026-03-09T04:00:00.000Z");
  auto autumn = ld::utc_window_of("2026-11-01", ny);
  ASSERT_TRUE(autumn);
  EXPECT_EQ(autumn->first, "2026-11-01T04:00:00.000Z");
  EXPECT_EQ(autumn->second, "2026-11-02T05:00:00.000Z");
  auto new_year = ld::utc_window_of("2026-12-31", named("UTC"));
  ASSERT_TRUE(new_year);
  EXPECT_EQ(new_year->second, "2027-01-01T00:00:00.000Z");
  EXPECT_EQ(ld::earliest_instant_of("2026-03-08", named("America/Los_Angeles")), "2026-03-08T08:00:00+00:00");
}

TEST(LocalDayTest, MidnightInAGapOrRepeated) {
  // Santiago moves its clocks at local midnight: forward in September (no
  // midnight), back in April (midnight twice).
  auto* santiago = named("America/Santiago");
  auto gap = ld::utc_window_of("2026-09-06", santiago);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), "local midnight for 2026-09-06 does not exist in this zone (DST gap)");
  EXPECT_FALSE(ld::earliest_instant_of("2026-09-06", santiago));
  // The day before ends in the gap too.
  EXPECT_EQ(ld::utc_window_of("2026-09-05", santiago).error(),
            "local midnight for 2026-09-06 does not exist in this zone (DST gap)");

  // Havana falls back from 01:00 to 00:00: its midnight of 2026-11-01 happens
  // first at UTC-4 (04:00Z), then again at UTC-5 (05:00Z).
  auto* havana = named("America/Havana");
  auto repeated = ld::local_midnight_utc(2026y / November / 1, havana);
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(*repeated, "2026-11-01T04:00:00.000Z");
  auto long_day = ld::utc_window_of("2026-11-01", havana);
  ASSERT_TRUE(long_day);
  EXPECT_EQ(long_day->second, "2026-11-02T05:00:00.000Z");  // 25 hours
}

TEST(LocalDayTest, DayWindowsAcrossZones) {
  struct Case {
    const char* zone;
    const char* day;
    const char* start;  // or the error
    const char* end;
  };
  const Case cases[] = {
      // Apia skipped 2011-12-30: the day before ends in the gap.
      {"Pacific/Apia", "2011-12-29", "local midnight for 2011-12-30 does not exist in this zone (DST gap)", ""},
      {"Pacific/Apia", "2011-12-31", "2011-12-30T10:00:00.000Z", "2011-12-31T10:00:00.000Z"},
      // Half an hour back: a day of 24.5 hours.
      {"Australia/Lord_Howe", "2026-04-05", "2026-04-04T13:00:00.000Z", "2026-04-05T13:30:00.000Z"},
      // Past 2038, from the zone file's rule.
      {"America/New_York", "2040-03-11", "2040-03-11T05:00:00.000Z", "2040-03-12T04:00:00.000Z"},
      // Brazil moved its clocks at midnight until it dropped daylight time.
      {"America/Sao_Paulo", "2018-11-04", "local midnight for 2018-11-04 does not exist in this zone (DST gap)", ""},
      {"America/Sao_Paulo", "2019-11-03", "2019-11-03T03:00:00.000Z", "2019-11-04T03:00:00.000Z"},
      {"Asia/Kathmandu", "2026-01-01", "2025-12-31T18:15:00.000Z", "2026-01-01T18:15:00.000Z"},
  };
  for (const auto& c : cases) {
    auto window = ld::utc_window_of(c.day, named(c.zone));
    const std::string got = window ? window->first + " " + window->second : window.error();
    EXPECT_EQ(got, *c.end ? std::string(c.start) + " " + c.end : c.start) << c.zone << " " << c.day;
  }
}

TEST(LocalDayTest, MalformedDays) {
  auto* utc = named("UTC");
  const std::pair<const char*, const char*> cases[] = {
      {"2026-02-30", "malformed local day \"2026-02-30\": input is out of range"},
      {"2026-3-8", "malformed local day \"2026-3-8\": input contains invalid characters"},
      {"2026-03", "malformed local day \"2026-03\": premature end of input"},
      {"2026-03-08T", "malformed local day \"2026-03-08T\": trailing input"},
  };
  for (const auto& [day, message] : cases) {
    EXPECT_EQ(ld::utc_window_of(day, utc).error(), message);
    EXPECT_EQ(ld::earliest_instant_of(day, utc).error(), message);
  }
}

TEST(LocalDayTest, MachineZoneFromTz) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  auto tokyo = ld::resolve_machine_zone();
  ASSERT_TRUE(tokyo) << tokyo.error();
  EXPECT_EQ((*tokyo)->name(), "Asia/Tokyo");

  ::setenv("TZ", ":Europe/Paris", 1);
  EXPECT_EQ((*ld::resolve_machine_zone())->name(), "Europe/Paris");

  ::setenv("TZ", "Mars/Olympus_Mons", 1);
  auto unknown = ld::resolve_machine_zone();
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("unknown IANA time zone \"Mars/Olympus_Mons\": ")) << unknown.error();

  // The cached zone is resolved once: a failure stays the same failure.
  auto first = ld::zone();
  ::setenv("TZ", "Asia/Tokyo", 1);
  auto second = ld::zone();
  ASSERT_FALSE(first) << "the unknown zone should have been the cached result";
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error(), second.error());
}

}  // namespace

namespace {

// Without TZ the zone comes from the system files; tzdata is a dependency,
// so a machine with either file resolves to a real zone.
TEST(LocalDayTest, MachineZoneFromSystemFiles) {
  ::unsetenv("TZ");
  if (!std::filesystem::exists("/etc/localtime") && !std::filesystem::exists("/etc/timezone")) {
    GTEST_SKIP() << "this machine names no time zone";
  }
  auto zone = ld::resolve_machine_zone();
  ASSERT_TRUE(zone) << zone.error();
  EXPECT_FALSE((*zone)->name().empty());
}

}  // namespace

namespace {

TEST(LocalDayTest, StrictCalendarDays) {
  for (const char* day : {"2024-02-29", "0001-01-01", "9999-12-31"}) {
    auto parsed = ld::parse_day(day);
    ASSERT_TRUE(parsed.has_value()) << day;
    EXPECT_EQ(ld::day_text(*parsed), day);
  }
  // The loose forms a date library's "%Y-%m-%d" lets through, and non-dates.
  for (const char* day : {"2026-3-1", "26-03-01", "2026-03-01x", " 2026-03-01", "2026/03/01", "2023-02-29",
                          "+026-03-01", ""}) {
    EXPECT_FALSE(ld::parse_day(day).has_value()) << day;
  }
}

}  // namespace
