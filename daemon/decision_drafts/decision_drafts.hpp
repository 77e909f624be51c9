#pragma once

// Review of decision-record drafts: the pending list, the review metrics,
// keep (with optional quote edits; it merges the draft's decision while that
// is proposed), discard (it rejects the decision), and the session-start
// reminder of the decision last kept in a repository. Each operation takes
// the handles it uses (never null) and its decoded request, and gives its
// answer record or a DaemonError: an edit the store refuses is InvalidInput,
// an unknown draft NotFound, anything else a ledger failure. The decision
// move after a review is only reported in the answer, never its error.

#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/decision_record.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/decision_draft_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::decision_drafts {

using net::server::Request;
using protocol::DecisionRecordDraft;
using time::Clock;

struct Deps {
  store::LedgerPool ledger;
  Clock clock;
};

// Query of the pending list; other keys are ignored.
struct ListParams {
  std::optional<std::string> session_id;
};

// Query of the session-start reminder; other keys are ignored.
struct SessionStartParams {
  std::optional<std::string> repo;
};

// The reminder text: a heading, one bullet per draft, a closing sentence,
// ending with a line feed. Quotes are inserted as stored.
std::string session_start_copy(const std::vector<DecisionRecordDraft>& drafts);

// The answers; every stored record in them is written with sorted keys.
struct DraftList {
  std::vector<DecisionRecordDraft> drafts;
};
DADID_JSON_WRITE_RECORD(DraftList);

struct MetricsAnswer {
  store::DraftMetrics metrics;
};
DADID_JSON_WRITE_RECORD(MetricsAnswer);

struct KeepAnswer {
  bool decision_merged = false;
  DecisionRecordDraft kept;
};
DADID_JSON_WRITE_RECORD(KeepAnswer);

struct DiscardAnswer {
  bool decision_rejected = false;
  std::string discarded;
};
DADID_JSON_WRITE_RECORD(DiscardAnswer);

// {"context": null, "records": []} when there is nothing to remind of.
struct SessionStartAnswer {
  std::optional<std::string> context;
  std::vector<DecisionRecordDraft> records;
};
DADID_JSON_WRITE_RECORD(SessionStartAnswer);

Result<DraftList> list_pending(const Deps& deps, const Request& req, const ListParams& params);
Result<MetricsAnswer> metrics(const Deps& deps, const Request& req);
// The draft named by the path's `id`.
Result<KeepAnswer> keep(const Deps& deps, const Request& req, std::optional<store::DraftEdits>& edits);
Result<DiscardAnswer> discard(const Deps& deps, const Request& req);
// Counts each reminded draft as surfaced; the answer shows them as read.
Result<SessionStartAnswer> session_start(const Deps& deps, const Request& req, const SessionStartParams& params);

}  // namespace dadid::daemon::decision_drafts
