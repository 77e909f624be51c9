#include "daemon/settings/nudge_settings.hpp"

#include <spdlog/spdlog.h>

#include "daemon/base/text.hpp"

namespace dadid::daemon::nudge_settings {

bool parse_stored_fail_safe(std::string_view stored) {
  const auto value = trim_unicode(stored);
  if (value == "true") return true;
  if (value == "false") return false;
  spdlog::warn("nudge.enabled has an unknown value; defaulting to disabled (fail-safe) value={}", value);
  return false;
}

}  // namespace dadid::daemon::nudge_settings
