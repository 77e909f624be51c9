/*
 * Filters log events and writes each as one line of JSON. The filter and the output live in one
 * process-wide Sink behind a mutex. An event takes that lock to consult the filter, renders its
 * line without it, then takes it again to write, so lines from different threads do not mix. A
 * filter replaced between the two steps does not recall an event that has already passed.
 */
#include "slm/server/log.hpp"

#include <dadid_json/writer.hpp>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qx_slm::server::log {

namespace {

// Ignores ASCII case and accepts "warning" for "warn". An unknown word gives nothing, which makes
// parse reject the whole text.
std::optional<Level> level_word(std::string_view w) {
  std::string lower;
  for (const char c : w) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "OFF";
}

// Never destroyed: a load thread may still log while the process exits.
struct Sink {
  // Guards both filter and out, which may be replaced while other threads log.
  std::mutex mu;
  Filter filter = Filter::fallback();
  std::function<void(std::string_view)> out;
};
Sink& sink() {
  static Sink* s = new Sink();
  return *s;
}

// Continues after short writes and interrupted calls. On another failure the rest of the line is
// dropped, so logging cannot hold up the caller for good.
void write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  // Cutting to whole seconds leaves the fraction for micros: 345 microseconds past the second is
  // printed as ".000345Z".
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[24];  // room for any long long: the checks in a sanitized build lose the range
  std::snprintf(frac, sizeof frac, ".%06lldZ", static_cast<long long>(micros));
  return std::string(buf, n) + frac;
}

}  // namespace

Filter Filter::fallback() {
  Filter f;
  f.directives.push_back({"qx_slm", Level::Info});
  f.directives.push_back({std::string(kTraceTarget), Level::Info});
  return f;
}

// "info,http_trace=off" gives two directives: an empty target at Info and "http_trace" at Off.
// Empty pieces are skipped, so a trailing comma does no harm.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // After the last piece, start moves past the end of the text, which ends the loop.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      const auto l = level_word(piece);
      if (!l) return std::nullopt;
      f.directives.push_back({"", *l});
      continue;
    }
    const auto target = trim(piece.substr(0, eq));
    const auto l = level_word(trim(piece.substr(eq + 1)));
    if (target.empty() || !l) return std::nullopt;
    f.directives.push_back({std::string(target), *l});
  }
  if (f.directives.empty()) return std::nullopt;
  return f;
}

// The longest matching prefix decides, and of two equal ones the later. With
// "info,http_trace=off", the target "http_trace" matches lengths 0 and 10, so Off wins. A target
// that matches nothing is disabled.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // Off is tested by itself because an event passed with level Off would otherwise satisfy the
  // comparison.
  return best != nullptr && best->level != Level::Off && level >= best->level;
}

// The value is quoted and escaped here, since render inserts a field's json unchanged.
Field text(std::string name, std::string_view value) {
  Field f{std::move(name), {}};
  dadid::json::append_string(f.json, value);
  return f;
}

Field number(std::string name, std::uint64_t value) { return Field{std::move(name), std::to_string(value)}; }

void install_from_environment() {
  const char* env = std::getenv("SPDLOG_LEVEL");
  std::optional<Filter> f;
  if (env != nullptr) f = Filter::parse(env);
  // An unset variable and a malformed one both end in the default filter.
  install(f ? std::move(*f) : Filter::fallback());
}

void install(Filter filter) {
  std::lock_guard lock(sink().mu);
  sink().filter = std::move(filter);
}

void set_output(std::function<void(std::string_view)> out) {
  std::lock_guard lock(sink().mu);
  sink().out = std::move(out);
}

bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(sink().mu);
  return sink().filter.enabled(level, target);
}

std::string render(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::string line = "{\"timestamp\":\"" + timestamp() + "\",\"level\":\"" + level_name(level) + "\",\"fields\":{\"message\":";
  dadid::json::append_string(line, message);
  for (const auto& f : fields) {
    line.push_back(',');
    dadid::json::append_string(line, f.name);
    line.push_back(':');
    line += f.json;
  }
  line += "},\"target\":";
  dadid::json::append_string(line, target);
  line.push_back('}');
  return line;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // A filtered event costs a lookup but no rendering.
  if (!enabled(level, target)) return;
  std::string line = render(level, target, message, fields);
  line.push_back('\n');
  std::lock_guard lock(sink().mu);
  // The function runs with the lock held, so it must not log or install anything itself: the mutex
  // is not recursive.
  if (sink().out) return sink().out(std::string_view(line).substr(0, line.size() - 1));
  write_all(line);
}

}  // namespace qx_slm::server::log
