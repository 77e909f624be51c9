#pragma once

// The model server's structured log: one JSON object per event, one line
// each, on standard output:
//   {"timestamp":"…Z","level":"INFO","fields":{"message":"…",…},"target":"qx_slm_server"}
// Which events are written is decided by a filter of directives, read from
// SPDLOG_LEVEL: "level" for every target, or "target=level" for targets whose
// name starts with that text, comma-separated; the most specific wins.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx_slm::server::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// The target of the HTTP request trace events.
inline constexpr std::string_view kTraceTarget = "http_trace";
inline constexpr std::string_view kServerTarget = "qx_slm_server";

struct Filter {
  struct Directive {
    std::string target;  // empty: every target
    Level level = Level::Info;
  };
  std::vector<Directive> directives;

  // The default: info and above for the program's own targets and the
  // request trace, nothing else.
  static Filter fallback();
  // Nothing when any directive is malformed (or the text is empty).
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;
};

// One named value of an event, already written as JSON.
struct Field {
  std::string name;
  std::string json;
};
Field text(std::string name, std::string_view value);
Field number(std::string name, std::uint64_t value);

// Installs the process-wide filter (from SPDLOG_LEVEL, else the default).
void install_from_environment();
void install(Filter filter);
// Lines go to this function instead of standard output (tests); null restores.
void set_output(std::function<void(std::string_view line)> out);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
inline void info(std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, kServerTarget, message, fields);
}

// The line an event is written as (without the line feed).
std::string render(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

}  // namespace qx_slm::server::log
