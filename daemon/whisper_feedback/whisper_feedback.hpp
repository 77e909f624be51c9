#pragma once

// The user's verdict on a whisper: it moves the user's threshold for the
// whisper's signal class and is audited in the same transaction. It needs
// the audit chain (pipeline/) and the threshold store (whisper/), hence a
// folder of its own above both.

#include <string>
#include <string_view>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/whisper.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"
#include "daemon/time/time.hpp"
#include "daemon/whisper/threshold.hpp"

namespace dadid::daemon::whisper_feedback {

struct Deps {
  store::LedgerPool ledger;
  time::Clock clock;
};

struct Verdict {
  std::string candidate_id;
  protocol::SignalClass signal_class{};
  whisper::WhisperFeedbackKind kind{};
  std::string user_id;
};

// {"candidateId", "signalClass", "threshold"}: the threshold after the move.
struct MovedThreshold {
  std::string candidate_id;
  protocol::SignalClass signal_class{};
  double threshold = 0;
};
DADID_JSON_WRITE_RECORD(MovedThreshold);

// Appends the verdict's audit row on the caller's BEGIN IMMEDIATE
// transaction: id "aud_{candidate}", plus "_" and the first 8 characters of
// the chain head's hash when the log has rows. Returns the row's id.
Result<std::string> append_feedback_audit(store::Connection& tx, std::string_view candidate_id,
                                          std::string_view now);

// Moves the threshold (at the clock's now) and appends its audit row in one
// transaction: both or neither. Either step's error as it came; a failed
// commit is the step "commit audit tx".
Result<MovedThreshold> record(const Deps& deps, const net::server::Request& req, Verdict& verdict);

}  // namespace dadid::daemon::whisper_feedback
