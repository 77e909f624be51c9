/*
 * Loads compiled time zone files (TZif) and tells which offset, daylight flag and abbreviation
 * hold at a UTC instant or a local time. locate_zone checks the name, reads the file and hands the
 * bytes to parse_tzif, which fills a transition table and, through parse_posix_rule, the footer
 * rule for later times. Lookups by instant search the table and turn to rule_period past its end;
 * lookups by local time walk the periods those return. The one piece of shared state is the zone
 * cache in locate_zone, guarded by a mutex.
 */
#include "daemon/time/zone_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace dadid::daemon::tz {

namespace {

using namespace std::chrono;

// These two stand for open ends of a period. The local lookup stops at a period ending in
// kMaxTime, so an unbounded last period must use exactly that value.
constexpr std::int64_t kMinTime = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

sys_seconds at_time(std::int64_t t) { return sys_seconds{seconds{t}}; }

// ---- POSIX TZ rule ----

struct RuleParser {
  // On failure `at` stays where reading stopped, and parse_posix_rule puts that offset in its
  // message. It also steps over the commas between dates itself.
  std::string_view s;
  std::size_t at = 0;

  bool done() const { return at == s.size(); }
  char peek() const { return done() ? '\0' : s[at]; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // A bare name is letters only and ends at the first digit or sign, as in EST5. The <...> form
  // also admits digits and signs, so <-03>3 gives the name -03.
  std::optional<std::string> abbrev() {
    std::string out;
    if (peek() == '<') {
      ++at;
      while (!done() && (alpha(peek()) || digit(peek()) || peek() == '+' || peek() == '-')) out += s[at++];
      if (peek() != '>') return std::nullopt;
      ++at;
    } else {
      while (alpha(peek())) out += s[at++];
    }
    if (out.size() < 3) return std::nullopt;
    return out;
  }

  std::optional<int> number(int max) {
    if (!digit(peek())) return std::nullopt;
    int v = 0;
    while (digit(peek())) {
      v = v * 10 + (s[at++] - '0');
      // Stopping as soon as max is passed also keeps v small, so a long run of digits cannot
      // overflow it.
      if (v > max) return std::nullopt;
    }
    return v;
  }

  // [+-]hh[:mm[:ss]] with hours up to max_hours.
  std::optional<seconds> clock(int max_hours) {
    int sign = 1;
    if (peek() == '+' || peek() == '-') sign = s[at++] == '-' ? -1 : 1;
    auto h = number(max_hours);
    if (!h) return std::nullopt;
    int m = 0, sec = 0;
    if (peek() == ':') {
      ++at;
      auto v = number(59);
      if (!v) return std::nullopt;
      m = *v;
      if (peek() == ':') {
        ++at;
        auto w = number(59);
        if (!w) return std::nullopt;
        sec = *w;
      }
    }
    // The sign covers the whole value, so -1:30 is -5400 seconds and not -3600 plus 1800.
    return seconds{sign * (*h * 3600 + m * 60 + sec)};
  }

  // Reads one of three forms: Jn for days 1 to 365, Mm.w.d for a weekday in a month, or a bare n
  // for days 0 to 365. Without a /time suffix, d.time keeps the value a new Date starts with.
  std::optional<PosixRule::Date> date() {
    PosixRule::Date d;
    if (peek() == 'J') {
      ++at;
      auto n = number(365);
      if (!n || *n < 1) return std::nullopt;
      d.kind = PosixRule::Date::julian;
      d.day = *n;
    } else if (peek() == 'M') {
      ++at;
      auto m = number(12);
      if (!m || *m < 1 || peek() != '.') return std::nullopt;
      ++at;
      auto w = number(5);
      if (!w || *w < 1 || peek() != '.') return std::nullopt;
      ++at;
      auto wd = number(6);
      if (!wd) return std::nullopt;
      d.kind = PosixRule::Date::month_week_day;
      d.month = *m;
      d.week = *w;
      d.weekday = *wd;
    } else {
      auto n = number(365);
      if (!n) return std::nullopt;
      d.kind = PosixRule::Date::zero_based;
      d.day = *n;
    }
    if (peek() == '/') {
      ++at;
      // Version 3 allows a time before the day starts or days after it.
      auto t = clock(167);
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The UTC instant at which the rule's date of `y` arrives on a clock that
// runs `before` ahead of UTC.
std::int64_t transition(int y, const PosixRule::Date& d, seconds before) {
  const sys_days jan1{year{y} / January / 1};
  sys_days day = jan1;
  switch (d.kind) {
    case PosixRule::Date::julian:
      // This form never counts February 29, so 60 is March 1 in every year: 59 days after January
      // 1 in 2023, and 60 days after it in 2024.
      day += days{d.day - 1 + (is_leap(y) && d.day >= 60 ? 1 : 0)};
      break;
    case PosixRule::Date::zero_based:
      // Here February 29 counts, and day 365 of a common year falls on January 1 of the next.
      day += days{d.day};
      break;
    case PosixRule::Date::month_week_day: {
      const year_month ym{year{y}, month{static_cast<unsigned>(d.month)}};
      const sys_days first{ym / 1};
      const int first_weekday = static_cast<int>(weekday{first}.c_encoding());
      // Finds the first wanted weekday of the month, then adds whole weeks. For M3.2.0 in 2026,
      // March 1 is a Sunday, so the result is 1 + 0 + 7 = 8. Adding 7 before the remainder keeps
      // it from going negative.
      int dom = 1 + (d.weekday - first_weekday + 7) % 7 + 7 * (d.week - 1);
      // Week 5 means the last such weekday, which may be the fourth. M10.5.0 in 2026 first gives
      // 32, beyond October's 31 days, and steps back to 25.
      const int month_days = static_cast<int>(static_cast<unsigned>(year_month_day_last{ym / last}.day()));
      while (dom > month_days) dom -= 7;
      day = first + days{dom - 1};
      break;
    }
  }
  // Subtracting the offset turns wall time into UTC: 02:00 on a clock at -5 hours is 07:00 UTC.
  return (day.time_since_epoch() + d.time - before).count();
}

// ---- TZif ----

constexpr std::size_t kHeaderSize = 44;

struct Counts {
  // The order matches the header's fields, since header() fills them by position. They are 32 bits
  // wide in the file and widened here so that block_size can multiply them.
  std::uint64_t isut, isstd, leap, time, type, chars;
};

std::uint64_t be_unsigned(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and overwrite
  // the higher bytes.
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::int64_t be_signed(const char* p, std::size_t n) {
  const std::uint64_t v = be_unsigned(p, n);
  // Eight bytes already fill the result. The sign step below would subtract the smallest 64-bit
  // value and overflow.
  if (n == 8) return static_cast<std::int64_t>(v);
  const std::uint64_t sign = std::uint64_t{1} << (8 * n - 1);
  // Flipping the sign bit and subtracting its weight extends the sign: 0xFFFFFFFF becomes
  // 0x7FFFFFFF, and taking away 0x80000000 leaves -1.
  return static_cast<std::int64_t>(v ^ sign) - static_cast<std::int64_t>(sign);
}

std::expected<Counts, std::string> header(std::string_view bytes, std::size_t at, char& version) {
  // Requires `at` to be no larger than bytes.size(), or the unsigned difference would wrap.
  // parse_tzif checks the skipped block before it asks for the second header.
  if (bytes.size() - at < kHeaderSize) return std::unexpected("truncated header");
  const char* p = bytes.data() + at;
  if (std::memcmp(p, "TZif", 4) != 0) return std::unexpected("no TZif magic");
  version = p[4];
  if (version != '\0' && version != '2' && version != '3' && version != '4') {
    return std::unexpected("unknown version");
  }
  return Counts{be_unsigned(p + 20, 4), be_unsigned(p + 24, 4), be_unsigned(p + 28, 4),
                be_unsigned(p + 32, 4), be_unsigned(p + 36, 4), be_unsigned(p + 40, 4)};
}

std::uint64_t block_size(const Counts& c, std::uint64_t time_size) {
  // Each transition takes a time and a one-byte type index, each type 6 bytes, each leap record a
  // time and 4 bytes, and each indicator 1 byte. With 8-byte times, 1 transition, 2 types and 8
  // characters make 8 + 1 + 12 + 8 = 29 bytes.
  return c.time * time_size + c.time + c.type * 6 + c.chars + c.leap * (time_size + 4) + c.isstd + c.isut;
}

}  // namespace

std::expected<PosixRule, std::string> parse_posix_rule(std::string_view text) {
  RuleParser p{text};
  // Captures the parser by reference, so the offset reported is the one reached when the failure
  // is found.
  auto fail = [&](std::string_view what) {
    return std::unexpected(std::string(what) + " at offset " + std::to_string(p.at) + " of TZ rule \"" +
                           std::string(text) + "\"");
  };
  PosixRule r;
  auto std_abbrev = p.abbrev();
  if (!std_abbrev) return fail("bad standard time name");
  r.std_abbrev = *std_abbrev;
  auto std_offset = p.clock(24);
  if (!std_offset) return fail("bad standard time offset");
  // TZ rules count hours west of Greenwich as positive, while offsets here are positive to the
  // east, hence the negation: EST5EDT gives -5 hours, and -4 hours for daylight time by the
  // default below.
  r.std_offset = -*std_offset;
  if (p.done()) return r;
  auto dst_abbrev = p.abbrev();
  if (!dst_abbrev) return fail("bad daylight time name");
  r.has_dst = true;
  r.dst_abbrev = *dst_abbrev;
  r.dst_offset = r.std_offset + hours{1};
  if (!p.done() && p.peek() != ',') {
    auto dst_offset = p.clock(24);
    if (!dst_offset) return fail("bad daylight time offset");
    r.dst_offset = -*dst_offset;
  }
  if (p.done()) {
    // No dates: the United States' rule, as zic and the C library take it.
    r.start = {PosixRule::Date::month_week_day, 0, 3, 2, 0, hours{2}};
    r.end = {PosixRule::Date::month_week_day, 0, 11, 1, 0, hours{2}};
    return r;
  }
  if (p.peek() != ',') return fail("expected ','");
  ++p.at;
  auto start = p.date();
  if (!start) return fail("bad start date");
  if (p.peek() != ',') return fail("expected ','");
  ++p.at;
  auto end = p.date();
  if (!end) return fail("bad end date");
  if (!p.done()) return fail("trailing text");
  r.start = *start;
  r.end = *end;
  return r;
}

std::expected<TimeZone, std::string> parse_tzif(std::string name, std::string_view bytes) {
  char version = 0;
  auto counts = header(bytes, 0, version);
  if (!counts) return std::unexpected(counts.error());
  std::size_t at = kHeaderSize;
  std::uint64_t time_size = 4;
  if (version != '\0') {
    // The 64-bit block follows the 32-bit one, which readers skip.
    const std::uint64_t skip = block_size(*counts, 4);
    if (skip > bytes.size() - at) return std::unexpected("truncated data");
    at += skip;
    counts = header(bytes, at, version);
    if (!counts) return std::unexpected(counts.error());
    at += kHeaderSize;
    time_size = 8;
  }
  const Counts c = *counts;
  // Transitions name their type in one byte, so more than 256 types could not be addressed. At
  // least one is needed, because types_[0] is read unconditionally later.
  if (c.type == 0 || c.type > 256) return std::unexpected("bad type count");
  if (c.chars == 0) return std::unexpected("no abbreviations");
  if ((c.isstd != 0 && c.isstd != c.type) || (c.isut != 0 && c.isut != c.type)) {
    return std::unexpected("bad indicator count");
  }
  // Every count is below 2^32, so the size cannot overflow.
  if (block_size(c, time_size) > bytes.size() - at) return std::unexpected("truncated data");

  TimeZone z;
  z.name_ = std::move(name);
  // The size check above covers the whole block, so the loops below move p without further bounds
  // checks. They must run in file order: times, type indices, then type records.
  const char* p = bytes.data() + at;
  z.times_.reserve(c.time);
  for (std::uint64_t i = 0; i < c.time; ++i, p += time_size) {
    const std::int64_t t = be_signed(p, time_size);
    // Times must strictly increase: the lookup is a binary search, and equal times would make an
    // empty period.
    if (!z.times_.empty() && t <= z.times_.back()) return std::unexpected("transitions out of order");
    z.times_.push_back(t);
  }
  z.after_.reserve(c.time);
  for (std::uint64_t i = 0; i < c.time; ++i, ++p) {
    const auto type = static_cast<std::uint8_t>(*p);
    if (type >= c.type) return std::unexpected("transition to an unknown type");
    z.after_.push_back(type);
  }
  // Taken while p still stands at the first type record, because the loop below moves p along.
  const char* abbrevs = p + c.type * 6;
  for (std::uint64_t i = 0; i < c.type; ++i, p += 6) {
    const std::int64_t offset = be_signed(p, 4);
    const auto dst = static_cast<unsigned char>(p[4]);
    const auto index = static_cast<unsigned char>(p[5]);
    if (offset == std::numeric_limits<std::int32_t>::min()) return std::unexpected("bad offset");
    if (dst > 1) return std::unexpected("bad daylight flag");
    if (index >= c.chars) return std::unexpected("abbreviation index out of range");
    // An index may point into the middle of a longer name, so types can share a tail. The search
    // is limited to the abbreviation bytes and cannot run on into the data behind them.
    const void* nul = std::memchr(abbrevs + index, '\0', c.chars - index);
    if (nul == nullptr) return std::unexpected("unterminated abbreviation");
    z.types_.push_back({seconds{offset}, dst == 1, std::string(abbrevs + index, static_cast<const char*>(nul))});
  }
  // Steps over the leap and indicator sections too, which are counted in the size but not
  // otherwise used.
  at += block_size(c, time_size);

  if (version != '\0') {
    const std::string_view rest = bytes.substr(at);
    // The footer is a TZ rule between two newlines. Two newlines in a row give an empty footer,
    // which leaves rule_ unset, so the last transition's type then holds without end.
    const auto close = rest.size() >= 2 && rest[0] == '\n' ? rest.find('\n', 1) : std::string_view::npos;
    if (close == std::string_view::npos) return std::unexpected("missing footer");
    const std::string_view footer = rest.substr(1, close - 1);
    if (!footer.empty()) {
      auto rule = parse_posix_rule(footer);
      if (!rule) return std::unexpected(rule.error());
      z.rule_ = std::move(*rule);
    }
  }

  // The smallest and largest offset bound the search in the local lookup, so they must cover every
  // type and also the rule, whose offsets need not appear in the table.
  z.min_offset_ = z.max_offset_ = z.types_[0].offset;
  for (const auto& t : z.types_) {
    z.min_offset_ = std::min(z.min_offset_, t.offset);
    z.max_offset_ = std::max(z.max_offset_, t.offset);
  }
  if (z.rule_) {
    // Without daylight time dst_offset was not set from the rule, so the standard offset takes its
    // place.
    for (auto o : {z.rule_->std_offset, z.rule_->has_dst ? z.rule_->dst_offset : z.rule_->std_offset}) {
      z.min_offset_ = std::min(z.min_offset_, o);
      z.max_offset_ = std::max(z.max_offset_, o);
    }
  }
  return z;
}

Period TimeZone::type_period(std::size_t type, std::int64_t begin, std::int64_t end) const {
  const Type& t = types_[type];
  return Period{at_time(begin), at_time(end), t.offset, t.dst, t.abbrev};
}

// Needs rule_ to be set. Lists the rule's changes around `at` and returns the stretch between the
// two neighbouring ones; a rule without daylight time is one period without ends.
Period TimeZone::rule_period(sys_seconds at) const {
  const PosixRule& r = *rule_;
  if (!r.has_dst) return Period{at_time(kMinTime), at_time(kMaxTime), r.std_offset, false, r.std_abbrev};
  // A rule's changes of one year land within a week of that year (times
  // reach 167 hours either way), so two years each side hold the change
  // before `at` and the one after it.
  constexpr std::int64_t kDayLimit = 10'000'000;  // about 27,000 years
  // The clamp keeps the year, with two more on either side, within what std::chrono can hold. An
  // instant beyond it finds all changes on one side and gets a period open on the other.
  const auto day = std::clamp<std::int64_t>(floor<days>(at).time_since_epoch().count(), -kDayLimit, kDayLimit);
  const int y = static_cast<int>(year_month_day{sys_days{days{day}}}.year());
  struct Change {
    std::int64_t at;
    bool to_dst;
  };
  std::array<Change, 10> changes{};
  std::size_t n = 0;
  for (int k = y - 2; k <= y + 2; ++k) {
    // Each change is read on the clock in force before it: the start on standard time, the end on
    // daylight time. In New York both are at 02:00, which is 07:00 UTC in March and 06:00 UTC in
    // November.
    changes[n++] = {transition(k, r.start, r.std_offset), true};
    changes[n++] = {transition(k, r.end, r.dst_offset), false};
  }
  // On a tie the change into daylight time comes last and wins: a zone on
  // daylight time all year ends it and starts it again at one instant.
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.at != b.at ? a.at < b.at : a.to_dst < b.to_dst; });
  const std::int64_t t = at.time_since_epoch().count();
  // Finds the first change strictly after t, so a change at t itself already applies. Periods
  // therefore include their begin and exclude their end.
  const auto next = std::upper_bound(changes.begin(), changes.end(), t,
                                     [](std::int64_t v, const Change& c) { return v < c.at; });
  const std::int64_t begin = next == changes.begin() ? kMinTime : std::prev(next)->at;
  const std::int64_t end = next == changes.end() ? kMaxTime : next->at;
  const bool dst = next != changes.begin() && std::prev(next)->to_dst;
  return Period{at_time(begin), at_time(end), dst ? r.dst_offset : r.std_offset, dst,
                dst ? r.dst_abbrev : r.std_abbrev};
}

Period TimeZone::get_info(sys_seconds at) const {
  const std::int64_t t = at.time_since_epoch().count();
  const auto next = std::upper_bound(times_.begin(), times_.end(), t);
  if (next == times_.begin()) {
    // Before the first transition the first type holds, unless there is no
    // transition and the footer rules throughout.
    if (times_.empty() && rule_) return rule_period(at);
    return type_period(0, kMinTime, times_.empty() ? kMaxTime : times_.front());
  }
  // The last transition at or before t; its entry in after_ is the type that holds from there on.
  const auto i = static_cast<std::size_t>(next - times_.begin()) - 1;
  if (next != times_.end()) return type_period(after_[i], times_[i], *next);
  if (!rule_) return type_period(after_[i], times_[i], kMaxTime);
  Period p = rule_period(at);
  // The rule may place its last change before the table's final transition. Cutting the period
  // there makes it start where the previous one ends, which the walk over periods relies on.
  if (p.begin < at_time(times_[i])) p.begin = at_time(times_[i]);
  return p;
}

LocalInfo TimeZone::get_info(local_seconds local) const {
  // Any instant showing `local` lies in [lo, hi]: walk the periods there.
  const sys_seconds as_utc{local.time_since_epoch()};
  // The largest offset gives the earliest instant that could show `local`, and the smallest gives
  // the latest.
  const sys_seconds lo = as_utc - max_offset_;
  const sys_seconds hi = as_utc - min_offset_;
  LocalInfo info;
  int found = 0;
  bool gap = false;
  std::optional<Period> before;
  for (Period p = get_info(lo);;) {
    const sys_seconds t = as_utc - p.offset;
    // The instant that would show `local` under this offset counts only if it lies inside the
    // period. For New York, 01:30 on 2026-11-01 passes twice, at 05:30 UTC with -4 hours and at
    // 06:30 UTC with -5, and is ambiguous.
    if (p.begin <= t && t < p.end) {
      if (found == 0) info.first = p;
      else if (found == 1) info.second = p;
      ++found;
    } else if (found == 0 && !gap && before && t < p.begin) {
      // The clock jumped over `local` between the last period and this one.
      info.first = *before;
      info.second = p;
      gap = true;
    }
    // A period ending exactly at hi does not stop the walk, since the next one begins at hi and
    // could still match.
    if (p.end > hi || p.end == at_time(kMaxTime)) break;
    // Copied out before p is moved from; it is also the first instant of the next period.
    const sys_seconds end = p.end;
    before = std::move(p);
    p = get_info(end);
  }
  if (found == 0) {
    info.result = LocalInfo::nonexistent;
    // With no jump recorded, both fields still get a period, the one in force at lo.
    if (!gap) info.first = info.second = get_info(lo);
  } else {
    info.result = found == 1 ? LocalInfo::unique : LocalInfo::ambiguous;
  }
  return info;
}

std::string zone_dir() {
  const char* dir = std::getenv("TZDIR");
  // A relative or empty TZDIR is ignored, so the result does not depend on the working directory.
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/usr/share/zoneinfo";
}

std::expected<const TimeZone*, std::string> locate_zone(std::string_view name, const std::string& dir) {
  if (name.empty()) return std::unexpected("empty zone name");
  if (name.front() == '/') return std::unexpected("a zone name is a path inside the zone directory");
  // c_str() would end the path at the NUL, so the file opened would differ from the one named by
  // the cache key.
  if (name.find('\0') != std::string_view::npos) return std::unexpected("zone name holds a NUL byte");
  for (std::size_t from = 0;;) {
    const std::size_t slash = name.find('/', from);
    // Compares whole path components, so a name such as a..b passes. For America/New_York the
    // pieces are America and New_York; the last one runs to the end because slash is npos.
    if (name.substr(from, slash - from) == "..") return std::unexpected("a zone name may not step out with \"..\"");
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  const std::string path = dir + "/" + std::string(name);

  static std::mutex mutex;
  // Entries are not removed or replaced, and each zone sits in its own allocation, so returned
  // pointers stay valid as the map grows. A file changed on disk is not read again once cached.
  static std::map<std::string, std::unique_ptr<const TimeZone>, std::less<>> zones;
  // Held through reading and parsing, so two threads asking for the same new zone do not both load
  // it.
  const std::lock_guard lock(mutex);
  if (auto it = zones.find(path); it != zones.end()) return it->second.get();

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR arises when a name goes on below a plain file; it is reported like a missing zone.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected("no zone file " + path);
    return std::unexpected(path + ": " + std::strerror(errno));
  }
  struct stat st {};
  std::string bytes;
  // Failures are gathered here instead of returned at once, so the descriptor is closed on every
  // path. The errno text is built before close can change it.
  std::string error;
  // Zone files are a few kilobytes; a large file is something else.
  constexpr off_t kMaxSize = 1 << 20;
  if (::fstat(fd, &st) != 0) {
    error = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_size > kMaxSize) {
    error = path + " is not a zone file";
  } else {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // read may deliver less than asked, so it is repeated until the size from fstat is reached. A
    // signal only causes a retry; an early end of file leaves got short and is reported below.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != bytes.size()) error = path + ": short read";
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(error);
  auto zone = parse_tzif(std::string(name), bytes);
  if (!zone) return std::unexpected(path + " is not a zone file: " + zone.error());
  // Reached only after a successful parse, so failures are not cached and the next call tries the
  // file again.
  auto& slot = zones[path];
  slot = std::make_unique<const TimeZone>(std::move(*zone));
  return slot.get();
}

}  // namespace dadid::daemon::tz
