#pragma once

// The learned per-user, per-class whisper threshold lives in the ledger;
// whisper code names it from here.

#include "daemon/store/threshold_store.hpp"

namespace dadid::daemon::whisper {

using store::kDefaultWhisperThreshold;
using store::next_whisper_threshold;
using store::ThresholdStore;
using store::WhisperFeedbackKind;

}  // namespace dadid::daemon::whisper
