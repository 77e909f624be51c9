/*
 * Pins down the text forms and arithmetic of the time helpers, plus the shape of generated ids.
 * Values that change on every run are checked by pattern or with a tolerance, the others against
 * fixed results. Bad input has a different outcome per helper: no value, bucket 0, or the text
 * handed back unchanged.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "daemon/base/ids.hpp"
#include "daemon/time/time.hpp"

namespace t = dadid::daemon::time;

namespace {

// Text matching `pattern`, where '9' stands for any digit and 'x' for any
// lowercase hex digit.
bool shaped(const std::string& text, const std::string& pattern) {
  // Equal lengths are needed first, because the loop indexes the pattern by the text's position.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // std::isdigit is undefined for negative values, which a plain char can hold.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (pattern[i] == '9' ? !std::isdigit(c)
        : pattern[i] == 'x' ? !(std::isdigit(c) || (c >= 'a' && c <= 'f'))
                            : text[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

TEST(TimeTest, NowHasMillisForm) {
  for (int i = 0; i < 50; ++i) {
    const auto now = t::now_rfc3339_millis();
    EXPECT_TRUE(shaped(now, "9999-99-99T99:99:99.999Z")) << now;
  }
  // Exactly three digits also when the milliseconds are zero.
  EXPECT_EQ(t::rfc3339_minus_secs("2026-03-08T07:05:10Z", 1), "2026-03-08T07:05:09.000Z");
}

TEST(TimeTest, HexIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto id = dadid::daemon::new_hex_id();
    EXPECT_TRUE(shaped(id, std::string(32, 'x'))) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 100 means no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(TimeTest, UnixSecondsOfInstants) {
  EXPECT_EQ(t::unix_secs_of("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(t::unix_secs_of("1970-01-01T01:00:00+01:00"), 0);
  // Half a second before 1970 rounds down to -1, not toward zero.
  EXPECT_EQ(t::unix_secs_of("1969-12-31T23:59:59.500Z"), -1);
  EXPECT_EQ(t::unix_secs_of("2026-03-08t07:05:09.042z"), 1772953509);
  // A clock at -05:30 runs behind UTC, so the same wall time is 19800 seconds later than with Z.
  EXPECT_EQ(t::unix_secs_of("2026-03-08 07:05:09.123456789-05:30"), 1772953509 + 5 * 3600 + 30 * 60);
  for (const char* bad : {"", "2026-03-08", "2026-03-08T07:05:09", "2026-02-30T00:00:00Z", "2026-03-08T24:00:00Z",
                          "2026-03-08T07:05:09Zjunk", "2026-03-08T07:05:09.Z", "2026-03-08T07:05:09+0100",
                          "yesterday"}) {
    EXPECT_FALSE(t::unix_secs_of(bad).has_value()) << bad;
  }
}

TEST(TimeTest, WindowBuckets) {
  // 00:10:00Z is second 1767226200, exactly 2945377 × 600, so it opens a bucket that lasts until
  // just before 00:20:00Z.
  EXPECT_EQ(t::window_bucket("2026-01-01T00:10:00Z", 600), t::window_bucket("2026-01-01T00:19:59.999Z", 600));
  EXPECT_NE(t::window_bucket("2026-01-01T00:19:59.999Z", 600), t::window_bucket("2026-01-01T00:20:00Z", 600));
  EXPECT_EQ(t::window_bucket("not a time", 600), 0);
  // A width of zero or less gives the Unix seconds undivided.
  EXPECT_EQ(t::window_bucket("2026-01-01T00:10:00Z", 0), 1767226200);
  EXPECT_EQ(t::window_bucket("2026-01-01T00:10:00Z", -5), 1767226200);
  // Toward zero before 1970: -1 / 600 is bucket 0.
  EXPECT_EQ(t::window_bucket("1969-12-31T23:59:59Z", 600), 0);
}

TEST(TimeTest, ShiftBack) {
  // 10:00 at +02:00 is 08:00Z, and ten minutes less is 07:50Z; the result is in UTC whatever the
  // input's offset.
  EXPECT_EQ(t::rfc3339_minus_secs("2026-03-08T10:00:00+02:00", 600), "2026-03-08T07:50:00.000Z");
  EXPECT_EQ(t::rfc3339_minus_secs("2026-03-01T00:00:00.5Z", 1), "2026-02-28T23:59:59.500Z");
  EXPECT_EQ(t::rfc3339_minus_secs("2026-03-08T10:00:00Z", -60), "2026-03-08T10:01:00.000Z");
  EXPECT_EQ(t::rfc3339_minus_secs("garbage", 600), "garbage");
}

TEST(TimeTest, UnixSecondsToText) {
  EXPECT_EQ(t::unix_secs_to_rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(t::unix_secs_to_rfc3339(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(t::unix_secs_to_rfc3339(1772953509), "2026-03-08T07:05:09Z");
  EXPECT_EQ(t::unix_secs_to_rfc3339(-86400), "1969-12-31T00:00:00Z");
  // Out of range gives the current time in seconds form.
  for (std::int64_t extreme : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    const auto text = t::unix_secs_to_rfc3339(extreme);
    EXPECT_EQ(text.size(), 20u) << text;
    // The clock is read twice, so the two instants may differ a little; five seconds leaves room
    // for a slow run.
    EXPECT_LE(std::abs(*t::unix_secs_of(text) - *t::unix_secs_of(t::now_rfc3339_millis())), 5) << text;
  }
}
