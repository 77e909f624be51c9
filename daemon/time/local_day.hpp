#pragma once

// The developer's local calendar day: the machine's time zone, resolved once
// per process, and conversions between instants and local days.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace dadid::daemon::tz {
class TimeZone;
}

namespace dadid::daemon::local_day {

// A zone loaded once per process and never freed: copy it freely.
using Zone = const tz::TimeZone*;

// The machine's zone, resolved on first use and cached with its error: later
// calls never ask the system again. The zone name comes from TZ when set
// (a leading ':' is dropped), else from the target of /etc/localtime below a
// zoneinfo directory, else from /etc/timezone.
std::expected<Zone, std::string> zone();

// The same resolution without the cache.
std::expected<Zone, std::string> resolve_machine_zone();

// A zone by its IANA name, read from the zone directory (tz::zone_dir()).
std::expected<Zone, std::string> zone_named(std::string_view name);

// A calendar day written exactly as four digits, '-', two digits, '-', two
// digits, naming a real date; anything looser ("2026-3-1", "26-03-01",
// trailing text) is refused with a short description.
std::expected<std::chrono::year_month_day, std::string> parse_day(std::string_view text);

// YYYY-MM-DD of a calendar day.
std::string day_text(std::chrono::year_month_day day);

// YYYY-MM-DD of an RFC 3339 instant in the zone.
std::expected<std::string, std::string> day_of(std::string_view instant, Zone zone);

// day_of over many instants in a row: the zone's offset is looked up again
// only when an instant leaves the period of the last one, and the day's text
// is formatted again only when the day changes.
class DayOf {
 public:
  explicit DayOf(Zone zone) : zone_(zone) {}
  std::expected<std::string, std::string> operator()(std::string_view instant);

 private:
  Zone zone_;
  bool have_period_ = false;
  std::chrono::sys_seconds begin_{};
  std::chrono::sys_seconds end_{};
  std::chrono::seconds offset_{};
  bool have_day_ = false;
  std::chrono::sys_days day_{};
  std::string text_;
};

// The UTC instant (millis form) at which `date` begins in the zone; the
// earlier one when midnight repeats.
std::expected<std::string, std::string> local_midnight_utc(std::chrono::year_month_day date, Zone zone);

// The half-open UTC window [start, end) of the local day, both in millis form.
std::expected<std::pair<std::string, std::string>, std::string> utc_window_of(std::string_view local_day, Zone zone);

// The UTC instant at which the local day begins, written with "+00:00", e.g.
// 2026-03-08T08:00:00+00:00.
std::expected<std::string, std::string> earliest_instant_of(std::string_view local_day, Zone zone);

}  // namespace dadid::daemon::local_day
