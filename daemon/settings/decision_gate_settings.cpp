/*
 * Turns a gate mode into its stored text and back; what gate_mode_text writes reads back as the
 * same mode.
 */
#include "daemon/settings/decision_gate_settings.hpp"

#include <spdlog/spdlog.h>

#include "daemon/base/text.hpp"

namespace dadid::daemon::decision_gate_settings {

std::string_view gate_mode_text(GateMode mode) { return mode == GateMode::Block ? "block" : "warn"; }

GateMode parse_stored_fail_safe(std::string_view stored) {
  const auto value = trim_unicode(stored);
  // The comparison is case-sensitive, so "Block" falls through to warn.
  if (value == "warn") return GateMode::Warn;
  if (value == "block") return GateMode::Block;
  spdlog::warn("decision_gate.mode has an unknown value; defaulting to warn (fail-safe) value={}", value);
  return GateMode::Warn;
}

}  // namespace dadid::daemon::decision_gate_settings
