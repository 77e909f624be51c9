/*
 * Sets up the process's spdlog logger and turns a level word into an spdlog level. install_logging
 * reads the environment, builds a standard-error sink with a logger around it, and makes that the
 * default, so events logged before the call go to the library's own default logger.
 * log_level_from_filter takes its word as an argument and reads no environment, so it can be
 * tested by itself.
 */
#include "daemon/cli/logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace dadid::daemon::cli {

spdlog::level::level_enum log_level_from_filter(std::optional<std::string_view> filter) {
  if (!filter) return spdlog::level::info;
  std::string word(*filter);
  // tolower is undefined for negative values other than EOF, and plain char may be signed, so the
  // characters go in as unsigned char.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  // Spelled out: spdlog's own lookup turns an unknown word into "off",
  // which would silence a daemon over a typo.
  if (word == "trace") return spdlog::level::trace;
  if (word == "debug") return spdlog::level::debug;
  if (word == "info") return spdlog::level::info;
  if (word == "warn" || word == "warning") return spdlog::level::warn;
  if (word == "error" || word == "err") return spdlog::level::err;
  if (word == "critical") return spdlog::level::critical;
  if (word == "off") return spdlog::level::off;
  return spdlog::level::info;
}

void install_logging() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = !(no_color != nullptr && no_color[0] != '\0');
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colour ? spdlog::color_mode::automatic
                                                                           : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("daziv_ivozer", std::move(sink));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);
  const char* filter = std::getenv("SPDLOG_LEVEL");
  logger->set_level(filter ? log_level_from_filter(std::string_view(filter)) : spdlog::level::info);
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace dadid::daemon::cli
