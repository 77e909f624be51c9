/*
 * Rebuilds stored drafts from their sessions' recorded events in a background run, and reports how
 * far it has come. The request handler resolves the targets, claims the shared status slot and
 * hands the list to the run, which works through it one session at a time. Handler, run and status
 * route each wrap the same guarded record in a ReextractHandle, so progress passes between them
 * only through it. A claimed slot must end in finish or fail, or later requests keep getting 409.
 */
#include "daemon/http/reextract.hpp"

#include <exception>
#include <set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/http/extractor_select.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::reextract {

namespace {

constexpr auto kReextractRequest = json::record<ReextractRequest>(
    "ReextractRequest", json::defaulted("sessionIds", &ReextractRequest::session_ids));

}  // namespace

DADID_JSON_RECORD_IMPL(ReextractRequest, kReextractRequest)

bool ReextractHandle::try_start(std::uint64_t total, protocol::ExtractorKind extractor) const {
  // A successful claim writes a whole new record, so the counters of the previous run go back to
  // zero.
  return claim_run_slot(*status_, ReextractStatus{ReextractRunState::Running, total, 0, 0, extractor});
}

void ReextractHandle::record_session() const {
  std::lock_guard lock(status_->mutex);
  ++status_->value.sessions_done;
}

void ReextractHandle::record_failure() const {
  std::lock_guard lock(status_->mutex);
  ++status_->value.sessions_failed;
}

void ReextractHandle::finish() const {
  std::lock_guard lock(status_->mutex);
  // Done means the list was worked through, not that each session succeeded; sessionsFailed tells
  // the difference.
  status_->value.state = ReextractRunState::Done;
}

void ReextractHandle::fail() const {
  std::lock_guard lock(status_->mutex);
  status_->value.state = ReextractRunState::Failed;
}

ReextractStatus ReextractHandle::snapshot() const { return status_->snapshot(); }

std::string write_status(const ReextractStatus& s) {
  // The ordered type keeps the keys as inserted here; extractor is left out, not null, when none
  // is set.
  nlohmann::ordered_json body;
  body["state"] = json::to_wire(s.state);
  body["sessionsTotal"] = s.sessions_total;
  body["sessionsDone"] = s.sessions_done;
  body["sessionsFailed"] = s.sessions_failed;
  if (s.extractor) body["extractor"] = json::to_wire(*s.extractor);
  return body.dump();
}

std::vector<std::string> dedup_preserving_order(std::vector<std::string> ids) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto& id : ids) {
    // The set holds its own copy of the id, so moving the original out is harmless: a, b, a gives
    // a, b.
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

Result<std::vector<std::string>> resolve_targets(const AppState& state, const ReextractRequest& request) {
  // Ids named by the caller are not looked up here; an unknown one fails later in reextract_one
  // and is counted as a failed session.
  if (!request.session_ids.empty()) return request.session_ids;
  DADID_ASSIGN_OR_RETURN(const auto drafts, store::DraftStore(state.ledger).list(std::nullopt));
  std::vector<std::string> out;
  out.reserve(drafts.size());
  for (const auto& d : drafts) out.push_back(d.session_id);
  return out;
}

// The write comes last, so a missing session, a failed read or a failed extraction leaves the
// existing draft as it was.
Result<void> reextract_one(const AppState& state, const extract::Extractor& extractor,
                           const std::string& session_id) {
  const store::AgentSessionStore sessions(state.ledger);
  DADID_ASSIGN_OR_RETURN(const auto session, sessions.get_session(session_id));
  if (!session) return fail(DaemonError::not_found("session not found: " + session_id));
  DADID_ASSIGN_OR_RETURN(const auto events, sessions.list_events(session_id));
  DADID_ASSIGN_OR_RETURN(const auto draft, extractor.extract(*session, events, time::now_rfc3339_millis()));
  // Replaces the row whole, whatever its review status.
  return store::DraftStore(state.ledger).upsert(draft);
}

void run_reextract_task(const AppState& state, const std::vector<std::string>& targets,
                        const std::atomic<bool>& stop) {
  const ReextractHandle handle(state.reextract);
  // One extractor is resolved for the whole run; without it no session is tried and both counters
  // stay at zero.
  auto extractor = active_extractor(state);
  if (!extractor) {
    spdlog::error("reextract could not resolve an extractor error={}", extractor.error().display());
    handle.fail();
    return;
  }
  for (const auto& id : targets) {
    // Stopped after two of five sessions, the run ends Failed with done and failed adding up to 2
    // and a total of 5.
    if (stop.load()) {
      handle.fail();
      const auto s = handle.snapshot();
      spdlog::info("reextract run stopped by the shutdown sessions_done={} sessions_failed={} sessions_total={}",
                   s.sessions_done, s.sessions_failed, s.sessions_total);
      return;
    }
    if (auto r = reextract_one(state, **extractor, id); r) {
      handle.record_session();
    } else {
      spdlog::warn("reextract session failed session={} error={}", id, r.error().display());
      handle.record_failure();
    }
  }
  handle.finish();
}

Answer capture_reextract(const AppState& state, Request&, ReextractRequest& request) {
  DADID_ASSIGN_OR_RETURN(auto targets, or_text(resolve_targets(state, request), 500, ""));
  auto unique = dedup_preserving_order(std::move(targets));
  // Targets and extractor are resolved before the slot is claimed, so an error in either returns
  // without having to release it.
  DADID_ASSIGN_OR_RETURN(const auto extractor, or_text(active_extractor(state), 500, ""));
  const ReextractHandle handle(state.reextract);
  // The total counts distinct ids, so the done and failed counters add up to it when the run
  // finishes.
  if (!handle.try_start(unique.size(), extractor->kind())) {
    return std::unexpected(ErrorAnswer::text(409, "a re-extract run is already in progress"));
  }
  // The run keeps its own copy of the state (handles only), so it may
  // outlive the request; the shutdown stops it between sessions and joins it.
  auto run_state = std::make_shared<const AppState>(state.for_background_run());
  bool started = false;
  // An exception while starting is treated like a refused start: both leave started false and
  // reach the release below.
  try {
    started = state.runs->start("reextract", [run_state, unique](const auto& stop) {
      run_reextract_task(*run_state, unique, stop);
    });
  } catch (const std::exception&) {
  }
  if (!started) {
    // The slot was claimed: leave it failed rather than running forever.
    handle.fail();
    return std::unexpected(ErrorAnswer::text(500, "could not start the re-extract task"));
  }
  nlohmann::ordered_json answer;
  answer["accepted"] = true;
  answer["sessionsTotal"] = unique.size();
  return Response::json(202, answer.dump());
}

Answer capture_reextract_status(const AppState& state, Request&) {
  return Response::json(200, write_status(ReextractHandle(state.reextract).snapshot()));
}

}  // namespace dadid::daemon::http::reextract
