/*
 * Picks the arm of a pause by hashing the session and the trigger kind, after the cases that must
 * be shown have returned. No random source or stored state is involved.
 */
#include "daemon/pause/trial.hpp"

#include <algorithm>

#include "daemon/base/ids.hpp"
#include "daemon/pause/thresholds.hpp"

namespace dadid::daemon::pause::trial {

std::string assignment_input(std::string_view session_id, store::PauseTriggerKind kind) {
  std::string input(kTrialLabel);
  input += '\0';
  input += session_id;
  input += '\0';
  input += json::to_wire(kind);
  return input;
}

Assignment assign(std::string_view session_id, store::PauseTriggerKind kind,
                  const std::vector<std::string>& touched_paths, bool consent) {
  if (!consent || kind == store::PauseTriggerKind::kContradictsDecision) return Assignment::kShown;
  if (std::ranges::any_of(touched_paths, [](const std::string& p) { return thresholds::is_high_consequence_path(p); })) {
    return Assignment::kShown;
  }
  const std::string digest = sha256_hex(assignment_input(session_id, kind));
  // Two hex digits give 0 to 255, of which 86 are multiples of 3. A digest starting "ff" gives 255
  // and is withheld, while "10" gives 16 and is shown.
  const int first_byte = std::stoi(digest.substr(0, 2), nullptr, 16);
  return first_byte % 3 == 0 ? Assignment::kWithheld : Assignment::kShown;
}

}  // namespace dadid::daemon::pause::trial
