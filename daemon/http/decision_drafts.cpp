#include "daemon/http/decision_drafts.hpp"

#include <spdlog/spdlog.h>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/text.hpp"
#include "daemon/http/query_form.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::decision_drafts {

namespace pj = ::dadid::json;
using protocol::DecisionRecordDraft;

namespace {

constexpr std::string_view kActor = "user:local";

ErrorAnswer not_configured() { return ErrorAnswer::text(503, "decision draft store not configured"); }

std::string path_id(const Request& req) { return req.param("id") ? *req.param("id") : std::string(); }

nlohmann::json drafts_value(const std::vector<DecisionRecordDraft>& drafts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : drafts) list.push_back(protocol::to_value(d));
  return list;
}

Response answer_json(const nlohmann::json& value) { return Response::json(200, pj::write_value(value)); }

Response no_reminder() {
  return answer_json(nlohmann::json{{"context", nullptr}, {"records", nlohmann::json::array()}});
}

// The decision move that follows a review: its outcome is only reported.
// "Not proposed" and "missing" are ordinary; a ledger fault is logged.
template <class T>
bool transition_done(const Result<T>& moved, std::string_view what, std::string_view decision_id) {
  if (moved) return true;
  const auto kind = moved.error().kind();
  if (kind != DaemonError::Kind::InvalidInput && kind != DaemonError::Kind::NotFound) {
    spdlog::warn("{} after draft review failed decision={} error={}", what, decision_id, moved.error().display());
  }
  return false;
}

// The value of `r`, or its error as `to_response` answers it.
template <class T>
std::expected<T, ErrorAnswer> or_answer(Result<T> r) {
  if (!r) return std::unexpected(to_response(r.error()));
  return r;
}

}  // namespace

std::expected<ListParams, std::string> read_list_params(std::string_view query) {
  ListParams params;
  DADID_ASSIGN_OR_RETURN(params.session_id, query_form::find_value(query, "sessionId"));
  return params;
}

std::expected<SessionStartParams, std::string> read_session_start_params(std::string_view query) {
  SessionStartParams params;
  DADID_ASSIGN_OR_RETURN(params.repo, query_form::find_value(query, "repo"));
  return params;
}

ErrorAnswer to_response(const DaemonError& error) {
  switch (error.kind()) {
    case DaemonError::Kind::InvalidInput: return ErrorAnswer::text(400, error.payload());
    case DaemonError::Kind::NotFound: return ErrorAnswer::text(404, error.payload());
    default: return ErrorAnswer::text(500, error.display());
  }
}

std::string session_start_copy(const std::vector<DecisionRecordDraft>& drafts) {
  std::string out = "Vudiri Dadid \u2014 you decided this here before:\n";
  for (const auto& d : drafts) {
    out += "  \u2022 \u201c" + d.decided.text + "\u201d";
    if (d.constraint) out += " \u2014 because \u201c" + d.constraint->text + "\u201d";
    out += '\n';
  }
  out += "Not settled law. If today's work changes it, change it deliberately.\n";
  return out;
}

Answer list_drafts(const AppState& state, Request&, const ListParams& params) {
  if (!state.decision_drafts) return std::unexpected(not_configured());
  DADID_ASSIGN_OR_RETURN(const auto drafts, or_answer(state.decision_drafts->list_pending(params.session_id)));
  return answer_json(nlohmann::json{{"drafts", drafts_value(drafts)}});
}

Answer draft_metrics(const AppState& state, Request&) {
  if (!state.decision_drafts) return std::unexpected(not_configured());
  DADID_ASSIGN_OR_RETURN(const auto metrics, or_answer(state.decision_drafts->metrics(time::now_rfc3339_millis())));
  return answer_json(nlohmann::json{{"metrics", pj::to_value(metrics)}});
}

Answer keep_draft(const AppState& state, Request& req, std::optional<store::DraftEdits>& edits) {
  if (!state.decision_drafts) return std::unexpected(not_configured());
  const std::string id = path_id(req);
  const std::string at = time::now_rfc3339_millis();
  DADID_ASSIGN_OR_RETURN(const auto kept, or_answer(state.decision_drafts->keep(id, edits, at)));
  const auto& draft = kept.first;
  bool merged = false;
  if (state.decisions) {
    merged = transition_done(state.decisions->transition_with_audit(draft.decision_id, at, kActor, std::nullopt,
                                                                     protocol::AuditAction::kDecisionMerged,
                                                                     protocol::DecisionStatus::kMerged),
                             "decision merge", draft.decision_id);
  }
  return answer_json(nlohmann::json{{"decisionMerged", merged}, {"kept", protocol::to_value(draft)}});
}

Answer discard_draft(const AppState& state, Request& req) {
  if (!state.decision_drafts) return std::unexpected(not_configured());
  const std::string id = path_id(req);
  const std::string at = time::now_rfc3339_millis();
  DADID_ASSIGN_OR_RETURN(const auto found, or_answer(state.decision_drafts->get(id)));
  if (!found) return std::unexpected(ErrorAnswer::text(404, "draft '" + id + "' not found"));
  DADID_TRY(or_answer(state.decision_drafts->discard(id, at)));
  const std::string& decision_id = found->decision_id;
  bool rejected = false;
  if (state.decisions) {
    rejected = transition_done(state.decisions->reject_with_audit(decision_id, at, kActor,
                                                                  std::string("decision record discarded at review")),
                               "decision rejection", decision_id);
  }
  return answer_json(nlohmann::json{{"decisionRejected", rejected}, {"discarded", id}});
}

Answer session_start_context(const AppState& state, Request&, const SessionStartParams& params) {
  if (!state.decision_drafts) return std::unexpected(not_configured());
  const std::string repo = params.repo ? std::string(trim_unicode(*params.repo)) : std::string();
  if (repo.empty()) return no_reminder();
  DADID_ASSIGN_OR_RETURN(const auto drafts, or_answer(state.decision_drafts->kept_for_repo(repo, 1)));
  if (drafts.empty()) return no_reminder();
  const std::string at = time::now_rfc3339_millis();
  for (const auto& d : drafts) DADID_TRY(or_answer(state.decision_drafts->mark_surfaced(d.id, at)));
  // The records as read: this surfacing is not in their counts yet.
  return answer_json(nlohmann::json{{"context", session_start_copy(drafts)}, {"records", drafts_value(drafts)}});
}

}  // namespace dadid::daemon::http::decision_drafts
