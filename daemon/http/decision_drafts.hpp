#pragma once

// Review of decision-record drafts over HTTP: the pending list, the review
// metrics, keep (with optional quote edits; it merges the draft's decision
// while that is proposed), discard (it rejects the decision), and the
// session-start reminder of the decision last kept in a repository. Every
// route answers 503 without the draft store.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/decision_record.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/decision_draft_store.hpp"

namespace dadid::daemon::http::decision_drafts {

using net::server::Request;

// Query of GET /decisions/drafts; other keys are ignored.
struct ListParams {
  std::optional<std::string> session_id;
};
std::expected<ListParams, std::string> read_list_params(std::string_view query);

// Query of GET /decisions/session-start; other keys are ignored.
struct SessionStartParams {
  std::optional<std::string> repo;
};
std::expected<SessionStartParams, std::string> read_session_start_params(std::string_view query);

// Invalid input 400 and not found 404 with the error's own message; any
// other kind 500 with its full display text.
ErrorAnswer to_response(const DaemonError& error);

// The reminder text: a heading, one bullet per draft, a closing sentence,
// ending with a line feed. Quotes are inserted as stored.
std::string session_start_copy(const std::vector<protocol::DecisionRecordDraft>& drafts);

Answer list_drafts(const AppState& state, Request& req, const ListParams& params);
Answer draft_metrics(const AppState& state, Request& req);
Answer keep_draft(const AppState& state, Request& req, std::optional<store::DraftEdits>& edits);
Answer discard_draft(const AppState& state, Request& req);
Answer session_start_context(const AppState& state, Request& req, const SessionStartParams& params);

}  // namespace dadid::daemon::http::decision_drafts
