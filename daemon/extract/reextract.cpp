/*
 * Runs re-extraction in the background and reports on it through one mutex-guarded progress
 * record. A start resolves and deduplicates the targets, claims the run slot, then hands a copy of
 * what the run needs to its own thread. That thread picks an extractor, works through the sessions
 * in order and counts each as done or failed before setting the final state. Once the slot is
 * claimed, some path must end it as done or failed, or later starts would keep being refused.
 */
#include "daemon/extract/reextract.hpp"

#include <exception>
#include <set>

#include <spdlog/spdlog.h>

#include "daemon/base/step_error.hpp"
#include "daemon/extract/model.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::reextract {

namespace {

namespace pj = ::dadid::json;

constexpr auto kReextractRequest = pj::record<ReextractRequest>(
    "ReextractRequest", pj::defaulted("sessionIds", &ReextractRequest::session_ids));
constexpr auto kReextractStatus = pj::record<ReextractStatus>(
    "ReextractStatus", pj::required("state", &ReextractStatus::state),
    pj::required("sessionsTotal", &ReextractStatus::sessions_total),
    pj::required("sessionsDone", &ReextractStatus::sessions_done),
    pj::required("sessionsFailed", &ReextractStatus::sessions_failed),
    pj::optional("extractor", &ReextractStatus::extractor));
constexpr auto kAccepted = pj::record<Accepted>("Accepted", pj::required("accepted", &Accepted::accepted),
                                                pj::required("sessionsTotal", &Accepted::sessions_total));

}  // namespace

DADID_JSON_RECORD_IMPL(ReextractRequest, kReextractRequest)
DADID_JSON_WRITE_RECORD_IMPL(ReextractStatus, kReextractStatus)
DADID_JSON_WRITE_RECORD_IMPL(Accepted, kAccepted)

Result<std::unique_ptr<extract::Extractor>> choose_extractor(const std::shared_ptr<model::ModelKeyStore>& keys,
                                                             const std::shared_ptr<const model::ModelApi>& api) {
  if (keys && api) {
    auto credential = keys->get_credential();
    // A credential that can't be read is an error, not a reason to fall back. The structured
    // extractor is for a missing store, a missing API or a store that holds no credential.
    if (!credential) return std::unexpected(credential.error());
    if (*credential) {
      return std::unique_ptr<extract::Extractor>(
          std::make_unique<extract::ModelExtractor>(api, std::move(*credential), true));
    }
  }
  return std::unique_ptr<extract::Extractor>(std::make_unique<extract::StructuredExtractor>());
}

bool ReextractHandle::try_start(std::uint64_t total, protocol::ExtractorKind extractor) const {
  // Claiming the slot installs a whole new status, so the counters of the previous run go back to
  // zero together with the state change.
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

// Just the state changes; the counters and the extractor kind stay readable until the next run
// claims the slot.
void ReextractHandle::finish() const {
  std::lock_guard lock(status_->mutex);
  status_->value.state = ReextractRunState::Done;
}

void ReextractHandle::fail() const {
  std::lock_guard lock(status_->mutex);
  status_->value.state = ReextractRunState::Failed;
}

ReextractStatus ReextractHandle::snapshot() const { return status_->snapshot(); }

std::vector<std::string> dedup_preserving_order(std::vector<std::string> ids) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto& id : ids) {
    // The set takes its own copy of the id first, which is why the original may then be moved out.
    // For b, a, b the result is b, a.
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

Result<std::vector<std::string>> resolve_targets(const store::LedgerPool& ledger, const ReextractRequest& request) {
  // Ids given by the caller are not looked up here. An unknown one fails later in reextract_one
  // and is counted as a failed session, while the rest of the run goes on.
  if (!request.session_ids.empty()) return request.session_ids;
  DADID_ASSIGN_OR_RETURN(const auto drafts, store::DraftStore(ledger).list(std::nullopt));
  std::vector<std::string> out;
  out.reserve(drafts.size());
  for (const auto& d : drafts) out.push_back(d.session_id);
  return out;
}

// The upsert comes last, so a missing session, a failed read or a failed extraction returns early
// and leaves the stored draft as it was.
Result<void> reextract_one(const store::LedgerPool& ledger, const extract::Extractor& extractor,
                           const std::string& session_id, std::string_view now) {
  const store::AgentSessionStore sessions(ledger);
  DADID_ASSIGN_OR_RETURN(const auto session, sessions.get_session(session_id));
  if (!session) return fail(DaemonError::not_found("session not found: " + session_id));
  DADID_ASSIGN_OR_RETURN(const auto events, sessions.list_events(session_id));
  DADID_ASSIGN_OR_RETURN(const auto draft, extractor.extract(*session, events, now));
  // Replaces the row whole, whatever its review status.
  return store::DraftStore(ledger).upsert(draft);
}

void run_reextract_task(const Run& run, const std::vector<std::string>& targets, const std::atomic<bool>& stop) {
  const ReextractHandle handle(run.progress);
  // The run chooses its extractor itself instead of receiving the one start looked at. If the
  // stored credential changes in between, the status still names the kind recorded at the claim.
  auto extractor = run.extractor();
  if (!extractor) {
    spdlog::error("reextract could not resolve an extractor error={}", extractor.error().display());
    handle.fail();
    return;
  }
  for (const auto& id : targets) {
    // The flag is read between sessions, so an extraction already under way is completed first. A
    // stop that arrives during the last session goes unseen, and the run ends as done.
    if (stop.load()) {
      handle.fail();
      const auto s = handle.snapshot();
      spdlog::info("reextract run stopped by the shutdown sessions_done={} sessions_failed={} sessions_total={}",
                   s.sessions_done, s.sessions_failed, s.sessions_total);
      return;
    }
    // The clock is read anew for each session, so drafts of one run can carry different creation
    // times.
    if (auto r = reextract_one(run.ledger, **extractor, id, run.clock()); r) {
      handle.record_session();
    } else {
      spdlog::warn("reextract session failed session={} error={}", id, r.error().display());
      handle.record_failure();
    }
  }
  // Done means the list was worked through, even if sessions failed: with three targets and one
  // failure it reads done 2, failed 1.
  handle.finish();
}

Result<Accepted> start(const Deps& deps, const Request&, ReextractRequest& request) {
  // Targets and extractor are settled before the slot is claimed, so an error in either leaves the
  // current status untouched.
  DADID_ASSIGN_OR_RETURN(auto targets, in_step(resolve_targets(deps.run.ledger, request), ""));
  auto unique = dedup_preserving_order(std::move(targets));
  DADID_ASSIGN_OR_RETURN(const auto extractor, in_step(deps.run.extractor(), ""));
  const ReextractHandle handle(deps.run.progress);
  if (!handle.try_start(unique.size(), extractor->kind())) {
    return fail(DaemonError::duplicate("a re-extract run is already in progress"));
  }
  // Taken before the list is moved into the task below. It counts distinct ids, so a request for
  // b, a, b is accepted with a total of 2.
  const std::uint64_t total = unique.size();
  // The shutdown stops the run between sessions and joins it.
  bool started = false;
  // An exception from the starter is treated like a false return, so both ways of not starting
  // release the slot below.
  try {
    started = deps.start_run([run = deps.run, targets = std::move(unique)](const std::atomic<bool>& stop) {
      run_reextract_task(run, targets, stop);
    });
  } catch (const std::exception&) {
  }
  if (!started) {
    // The slot was claimed: leave it failed rather than running forever.
    handle.fail();
    return fail(DaemonError::io_text("could not start the re-extract task"));
  }
  return Accepted{true, total};
}

Result<ReextractStatus> status(const Deps& deps, const Request&) { return ReextractHandle(deps.run.progress).snapshot(); }

}  // namespace dadid::daemon::reextract
