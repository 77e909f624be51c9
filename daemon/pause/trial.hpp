#pragma once

// The arm of a pause trial. With the developer's consent about one pause in
// three is withheld (recorded, not shown), so rework after shown and withheld
// pauses can be compared; the arm depends only on the session and the
// trigger, so asking again gives the same answer.

#include <string>
#include <string_view>
#include <vector>

#include "daemon/store/pause_trial_store.hpp"

namespace dadid::daemon::pause::trial {

// The arm, as the trial row stores it.
using Assignment = store::PauseArm;

// The first input of the assignment hash.
inline constexpr std::string_view kTrialLabel = "vovudoruded/pause-trial/v1";

// Shown without consent, for a contradicted decision, and when any touched
// path is high-consequence; otherwise withheld when the first byte of
// SHA-256(label 0x00 session_id 0x00 kind) is divisible by 3.
Assignment assign(std::string_view session_id, store::PauseTriggerKind kind,
                  const std::vector<std::string>& touched_paths, bool consent);

// The bytes hashed by `assign`.
std::string assignment_input(std::string_view session_id, store::PauseTriggerKind kind);

}  // namespace dadid::daemon::pause::trial
