#pragma once

// Time zones read from the system's compiled zone files (TZif, versions 1
// to 4), with the POSIX TZ rule of a file's footer for instants past its
// table of transitions.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::daemon::tz {

// A span [begin, end) of UTC time with one offset from UTC.
struct Period {
  std::chrono::sys_seconds begin;
  std::chrono::sys_seconds end;
  std::chrono::seconds offset{};  // local time minus UTC
  bool dst = false;
  std::string abbrev;
};

// The UTC instants a local time denotes.
struct LocalInfo {
  enum Result { unique, nonexistent, ambiguous };
  Result result = unique;
  // unique: the one period. ambiguous: the earlier and the later period.
  // nonexistent: the periods before and after the gap, so second.begin is
  // the first instant after it.
  Period first;
  Period second;
};

// std offset [dst [offset] [,start[/time],end[/time]]], offsets written west
// of Greenwich positive as POSIX has them, held here as local minus UTC.
struct PosixRule {
  struct Date {
    enum Kind { julian, zero_based, month_week_day };
    Kind kind = month_week_day;
    int day = 0;  // Jn: 1-365 without Feb 29; n: 0-365
    int month = 0;
    int week = 0;     // 1-5, 5 the last
    int weekday = 0;  // 0 Sunday
    std::chrono::seconds time{7200};  // local time of day; may be negative or past 24h
  };
  std::string std_abbrev;
  std::chrono::seconds std_offset{};
  bool has_dst = false;
  std::string dst_abbrev;
  std::chrono::seconds dst_offset{};
  Date start;
  Date end;
};

std::expected<PosixRule, std::string> parse_posix_rule(std::string_view text);

class TimeZone {
 public:
  const std::string& name() const { return name_; }
  Period get_info(std::chrono::sys_seconds at) const;
  LocalInfo get_info(std::chrono::local_seconds at) const;

 private:
  friend std::expected<TimeZone, std::string> parse_tzif(std::string name, std::string_view bytes);
  struct Type {
    std::chrono::seconds offset;
    bool dst;
    std::string abbrev;
  };
  Period rule_period(std::chrono::sys_seconds at) const;
  Period type_period(std::size_t type, std::int64_t begin, std::int64_t end) const;

  std::string name_;
  std::vector<std::int64_t> times_;  // transitions, strictly ascending
  std::vector<std::uint8_t> after_;  // the type in force from each transition
  std::vector<Type> types_;
  std::optional<PosixRule> rule_;  // in force from the last transition on
  std::chrono::seconds min_offset_{};
  std::chrono::seconds max_offset_{};
};

// A zone from the bytes of its file; the error says what is malformed.
std::expected<TimeZone, std::string> parse_tzif(std::string name, std::string_view bytes);

// The zone directory: $TZDIR when it is an absolute path, as the C library
// reads it, else /usr/share/zoneinfo.
std::string zone_dir();

// The zone `name` from the file of that name in `dir`, read once per file;
// the zone lives as long as the process. A name that is empty, absolute or
// has a ".." step is refused without touching the file system.
std::expected<const TimeZone*, std::string> locate_zone(std::string_view name, const std::string& dir = zone_dir());

}  // namespace dadid::daemon::tz
