/*
 * Turns RFC 3339 text into a UTC millisecond instant and back, with helpers for Unix seconds,
 * window numbers and time shifts built on top. Text goes through parse_rfc3339, which reads it
 * once from left to right with a Cursor; output goes through format_with, which writes UTC with a
 * Z whatever offset the input had. No state is kept between calls, and bad input comes back as a
 * value: an error string, an empty optional, 0, the unchanged text or the current time.
 */
#include "daemon/time/time.hpp"

#include "daemon/base/error.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <vector>

namespace dadid::daemon::time {

namespace {

using namespace std::chrono;

// The calendar range std::chrono can name (its year is 16 bits wide).
constexpr sys_days kFirstDay = sys_days{year{-32767} / January / 1};
constexpr sys_days kLastDay = sys_days{year{32767} / December / 31};

// Years outside 0 to 9999 get a sign: 12345 gives +12345 and -5 gives -0005. parse_rfc3339 takes
// exactly four digits, so it does not read such years back.
std::string year_text(int year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04d}", year);
  return fmt::format("{}{:04d}", year < 0 ? '-' : '+', year < 0 ? -year : year);
}

std::string format_with(sys_time<milliseconds> instant, bool millis) {
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: -1 ms falls on
  // day -1 and prints as 1969-12-31T23:59:59.999Z.
  const auto days = floor<std::chrono::days>(instant);
  const year_month_day ymd{days};
  const hh_mm_ss hms{instant - days};
  std::string out = fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year_text(static_cast<int>(ymd.year())),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (millis) out += fmt::format(".{:03d}", hms.subseconds().count());
  out += "Z";
  return out;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ >= text_.size(); }
  // The '\0' given at the end matches no character the parser looks for, so callers can compare
  // without their own bounds check.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance() { ++pos_; }

  // Exactly `n` digits.
  std::expected<int, std::string> digits(int n) {
    int value = 0;
    for (int i = 0; i < n; ++i) {
      if (at_end()) return std::unexpected("premature end of input");
      const char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected("input contains invalid characters");
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  std::expected<void, std::string> expect(std::string_view allowed) {
    if (at_end()) return std::unexpected("premature end of input");
    if (allowed.find(text_[pos_]) == std::string_view::npos) return std::unexpected("input contains invalid characters");
    ++pos_;
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<Millis, std::string> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  int y = 0;
  DADID_TRY(assign_to(y, c.digits(4)));
  DADID_TRY(c.expect("-"));
  int mo = 0;
  DADID_TRY(assign_to(mo, c.digits(2)));
  DADID_TRY(c.expect("-"));
  int d = 0;
  DADID_TRY(assign_to(d, c.digits(2)));
  DADID_TRY(c.expect("Tt "));
  int h = 0;
  DADID_TRY(assign_to(h, c.digits(2)));
  DADID_TRY(c.expect(":"));
  int mi = 0;
  DADID_TRY(assign_to(mi, c.digits(2)));
  DADID_TRY(c.expect(":"));
  int s = 0;
  DADID_TRY(assign_to(s, c.digits(2)));
  int ms = 0;
  if (c.peek() == '.') {
    c.advance();
    int count = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      if (count < 3) ms = ms * 10 + (c.peek() - '0');
      ++count;
      c.advance();
    }
    if (count == 0) return std::unexpected(c.at_end() ? "premature end of input" : "input contains invalid characters");
    // Scales a short fraction up to milliseconds: .5 leaves ms at 5 with count 1 and becomes 500,
    // while .123456 stopped at 123.
    for (int i = count; i < 3; ++i) ms *= 10;
  }
  int offset_minutes = 0;
  if (c.peek() == 'Z' || c.peek() == 'z') {
    c.advance();
  } else {
    if (c.at_end()) return std::unexpected("premature end of input");
    const char sign = c.peek();
    DADID_TRY(c.expect("+-"));
    int oh = 0;
    DADID_TRY(assign_to(oh, c.digits(2)));
    DADID_TRY(c.expect(":"));
    int om = 0;
    DADID_TRY(assign_to(om, c.digits(2)));
    if (oh > 23 || om > 59) return std::unexpected("input is out of range");
    offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (!c.at_end()) return std::unexpected("trailing input");

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so 2026-02-29 is refused here although its digits
  // parsed.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::unexpected("input is out of range");
  // A leap second counts as the last millisecond run of :59.
  const int leap_ms = s == 60 ? 1000 : 0;
  // 23:59:60.250 adds 59 s and 1250 ms, which lands on 00:00:00.250 of the next day.
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s == 60 ? 59 : s} + milliseconds{ms + leap_ms};
  // A clock ahead of UTC shows a later time, so its offset is subtracted: 12:00+05:30 becomes
  // 06:30Z.
  return Millis{local - minutes{offset_minutes}};
}


std::string format_rfc3339_millis(Millis instant) { return format_with(instant, true); }

std::string now_rfc3339_millis() { return format_with(time_point_cast<milliseconds>(system_clock::now()), true); }

std::optional<std::int64_t> unix_secs_of(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return floor<seconds>(*parsed).time_since_epoch().count();
}

std::int64_t window_bucket(std::string_view text, std::int64_t width) {
  auto secs = unix_secs_of(text);
  if (!secs) return 0;
  if (width < 1) return *secs;
  return *secs / width;
}

std::string rfc3339_minus_secs(std::string_view text, std::int64_t secs) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::string(text);
  // The result is in UTC even for other offsets: 2026-03-08T02:00:00+02:00 minus 3600 gives
  // 2026-03-07T23:00:00.000Z.
  return format_with(*parsed - seconds{secs}, true);
}

std::string unix_secs_to_rfc3339(std::int64_t secs) {
  // Floor division keeps negative seconds counting back from 1970.
  std::int64_t days = secs / 86400;
  // For -1 the quotient is 0 and the remainder -1, so the day becomes -1; -86400 divides evenly
  // and needs no step.
  if (secs % 86400 < 0) --days;
  constexpr std::int64_t kDayLimit = std::int64_t{1} << 31;
  // The coarse limit is tested first, so a huge count cannot wrap into the valid range when
  // narrowed to std::chrono::days.
  if (days > kDayLimit || days < -kDayLimit || std::chrono::days{days} < kFirstDay.time_since_epoch() ||
      std::chrono::days{days} > kLastDay.time_since_epoch()) {
    return format_with(time_point_cast<milliseconds>(system_clock::now()), false);
  }
  return format_with(Millis{seconds{secs}}, false);
}

}  // namespace dadid::daemon::time
