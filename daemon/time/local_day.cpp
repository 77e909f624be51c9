/*
 * Finds the machine's time zone and converts between instants and calendar days in a zone. A zone
 * name, taken from the environment or the system files, goes through zone_named to become a zone
 * pointer, which zone() keeps for the life of the process. In the other direction parse_day checks
 * a day's text, midnight turns the date into a UTC instant, and the public functions write that
 * instant in their own forms. Failures travel as text in std::expected. The conversions
 * dereference the zone pointer unchecked, so it must not be null.
 */
#include "daemon/time/local_day.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include "daemon/base/text.hpp"
#include "daemon/time/time.hpp"
#include "daemon/time/zone_file.hpp"

namespace dadid::daemon::local_day {

namespace {

using namespace std::chrono;

// The zone's name as the system states it, or the system's error.
std::expected<std::string, std::string> machine_zone_name() {
  // An empty TZ counts as unset and falls through to the system files.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && tz[0] != '\0') {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    // ":/usr/share/zoneinfo/Europe/Berlin" names a file of the database.
    if (auto at = name.find("zoneinfo/"); name.starts_with('/') && at != std::string::npos) {
      name = name.substr(at + 9);
    }
    return name;
  }
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  // A failure here, such as a regular file instead of a link, is not final: ec is kept and
  // reported only if /etc/timezone gives no name either.
  if (!ec) {
    const std::string text = target.string();
    if (auto at = text.find("zoneinfo/"); at != std::string::npos) return text.substr(at + 9);
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) return line;
  }
  const std::string why = ec ? ec.message() : "no zone name in /etc/localtime or /etc/timezone";
  return std::unexpected(why);
}

}  // namespace

std::expected<year_month_day, std::string> parse_day(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("malformed local day {}: {}", quote_literal(text), why));
  };
  // Reads exactly n digits and refuses signs and spaces. It does not check bounds, so the caller
  // must first know that from + n lies within the text.
  auto digits = [&](std::size_t from, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  // Short text is scanned so that a wrong character is reported before the missing length:
  // "2026-3-8" has a dash at index 6, where a digit belongs, while "2026-03" is merely cut short.
  if (text.size() < 10) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 4 || i == 7;
      if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return fail("input contains invalid characters");
    }
    return fail("premature end of input");
  }
  const auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d || text[4] != '-' || text[7] != '-') return fail("input contains invalid characters");
  if (text.size() > 10) return fail("trailing input");
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return fail("input is out of range");
  return ymd;
}

std::string day_text(year_month_day ymd) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

namespace {

// The UTC instant of local midnight of `date`, the earlier of two.
std::expected<sys_seconds, std::string> midnight(year_month_day date, Zone zone) {
  // The wall-clock time is counted as if it were UTC; subtracting the zone's offset then gives the
  // real instant. At -5h, midnight becomes 00:00 + 5h = 05:00Z.
  const local_seconds local{local_days{date}.time_since_epoch()};
  const tz::LocalInfo info = zone->get_info(local);
  switch (info.result) {
    case tz::LocalInfo::nonexistent:
      return std::unexpected(
          fmt::format("local midnight for {} does not exist in this zone (DST gap)", day_text(date)));
    case tz::LocalInfo::ambiguous: {
      const auto a = sys_seconds{local.time_since_epoch()} - info.first.offset;
      const auto b = sys_seconds{local.time_since_epoch()} - info.second.offset;
      return std::min(a, b);
    }
    default:
      return sys_seconds{local.time_since_epoch()} - info.first.offset;
  }
}

}  // namespace

std::expected<Zone, std::string> zone_named(std::string_view name) {
  auto zone = tz::locate_zone(name);
  if (!zone) return std::unexpected(fmt::format("unknown IANA time zone {}: {}", quote_literal(name), zone.error()));
  return *zone;
}

std::expected<Zone, std::string> resolve_machine_zone() {
  auto name = machine_zone_name();
  if (!name) return std::unexpected(fmt::format("could not read the machine's time zone: {}", name.error()));
  return zone_named(*name);
}

std::expected<Zone, std::string> zone() {
  // The static is initialised once even when threads race here, and a later change of TZ has no
  // effect on it.
  static const std::expected<Zone, std::string> cached = resolve_machine_zone();
  return cached;
}

std::expected<std::string, std::string> day_of(std::string_view instant, Zone zone) { return DayOf(zone)(instant); }

// Changes the cached period and day without a lock, so threads must not share one object. A
// malformed instant returns before either cache is touched.
std::expected<std::string, std::string> DayOf::operator()(std::string_view instant) {
  auto parsed = time::parse_rfc3339(instant);
  if (!parsed) return std::unexpected(fmt::format("malformed timestamp {}: {}", quote_literal(instant), parsed.error()));
  // Floor, not truncation, keeps a fractional instant before 1970 in its own second, so it is
  // compared with the right period.
  const auto at = floor<seconds>(*parsed);
  if (!have_period_ || at < begin_ || at >= end_) {
    const auto info = zone_->get_info(at);
    begin_ = info.begin;
    end_ = info.end;
    offset_ = info.offset;
    have_period_ = true;
  }
  // Adding the offset moves the instant onto the local clock, where the day can be cut off:
  // 2026-03-07T23:30Z at +1h is 00:30 on 2026-03-08.
  const auto day = floor<days>(*parsed + offset_);
  if (!have_day_ || day != day_) {
    day_ = day;
    text_ = day_text(year_month_day{day});
    have_day_ = true;
  }
  return text_;
}

std::expected<std::string, std::string> local_midnight_utc(year_month_day date, Zone zone) {
  auto at = midnight(date, zone);
  if (!at) return std::unexpected(at.error());
  return time::format_rfc3339_millis(time::Millis{*at});
}

std::expected<std::pair<std::string, std::string>, std::string> utc_window_of(std::string_view local_day, Zone zone) {
  auto day = parse_day(local_day);
  if (!day) return std::unexpected(day.error());
  // Counting in sys_days carries over month and year ends: 2026-12-31 is followed by 2027-01-01.
  const year_month_day next{sys_days{*day} + days{1}};
  if (!next.ok()) {
    return std::unexpected(fmt::format("no day follows {}", quote_literal(local_day)));
  }
  auto start = local_midnight_utc(*day, zone);
  if (!start) return std::unexpected(start.error());
  // The end is the next day's own midnight rather than start + 24h, since a clock change makes the
  // day shorter or longer. It also means that a missing midnight on the next day fails this day's
  // window.
  auto end = local_midnight_utc(next, zone);
  if (!end) return std::unexpected(end.error());
  return std::pair{*start, *end};
}

std::expected<std::string, std::string> earliest_instant_of(std::string_view local_day, Zone zone) {
  auto day = parse_day(local_day);
  if (!day) return std::unexpected(day.error());
  auto at = midnight(*day, zone);
  if (!at) return std::unexpected(at.error());
  // The UTC date is taken from the instant because it can differ from the local day: 2026-03-08 in
  // a zone at +1h begins at 2026-03-07T23:00:00+00:00.
  const auto days_part = floor<days>(*at);
  const hh_mm_ss hms{*at - days_part};
  return fmt::format("{}T{:02d}:{:02d}:{:02d}+00:00", day_text(year_month_day{days_part}), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace dadid::daemon::local_day
