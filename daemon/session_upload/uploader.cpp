/*
 * Runs the upload passes. upload_once fixes one instant for the whole pass, asks TaskHealth
 * whether the task may run, then reads the pending sessions and hands them to upload_one, which
 * builds body and envelope from the ledger, sends them and marks the cursor. Rejected and local
 * failures go on the session's own cursor row and the pass continues; a deferred answer goes to
 * TaskHealth and ends it. TaskHealth works in memory: due() must come first because it loads the
 * row, and finish() writes it at the end.
 */
#include "daemon/session_upload/uploader.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <random>
#include <variant>

#include "dadid_protocol/session_stream.hpp"
#include "daemon/session_upload/body.hpp"
#include "daemon/store/repository_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/stream_queue.hpp"
#include "daemon/store/workspace_sync_store.hpp"
#include "daemon/sync/remote_text.hpp"
#include "daemon/sync/uploader.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::session_upload::uploader {

namespace {

using Clock = std::chrono::system_clock;

// Instants stored or compared by this code are written here, so they share one format. Flooring
// drops the part below a millisecond: 0.1239 s becomes .123.
std::string instant_text(Clock::time_point at) {
  return time::format_rfc3339_millis(std::chrono::floor<std::chrono::milliseconds>(at));
}

double random_jitter() {
  // One engine per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(engine);
}

// What became of one session.
struct Local {
  // Covers a failure before sending, in prepare, and one after acceptance, when the cursor cannot
  // be marked.
  DaemonError error;
};
using SessionResult = std::variant<client::Accepted, client::Deferred, client::Rejected, Local>;

Result<std::pair<std::string, protocol::SessionStreamEnvelope>> prepare(const UploaderDeps& deps,
                                                                        const store::PendingSession& pending) {
  const store::AgentSessionStore sessions(deps.pool);
  DADID_ASSIGN_OR_RETURN(auto session, sessions.get_session(pending.id));
  // The session can vanish between the queue read and this lookup. That becomes a local failure of
  // this session, not of the pass.
  if (!session) {
    return fail(DaemonError::not_found(fmt::format("session {} was pending but is no longer in the store", pending.id)));
  }
  DADID_ASSIGN_OR_RETURN(auto events, sessions.list_events(pending.id));
  DADID_ASSIGN_OR_RETURN(auto body, canonical_body(*session, events));
  // The digest is taken over the exact bytes that are sent, so the body must not change after this
  // line.
  std::string digest = hex_sha256(body);
  // The envelope holds a 32-bit size; the check comes before the narrowing, so an oversized body
  // fails instead of wrapping.
  DADID_ASSIGN_OR_RETURN(const std::uint32_t bytes, checked_body_bytes(pending.id, body.size()));
  DADID_ASSIGN_OR_RETURN(auto label, store::RepositoryStore(deps.pool).label_of(pending.repository_id));
  // The event range starts at 0 and ends at the event count, so the whole session goes up.
  // upload_one later stores that end in the cursor.
  auto envelope = protocol::SessionStreamEnvelope::from_session(
      *session, protocol::StreamScope{pending.repository_id, std::nullopt, label.value_or("repository")},
      deps.workspace_id, deps.device_id, std::move(digest), bytes, {0, events.size()});
  return std::pair{std::move(body), std::move(envelope)};
}

SessionResult upload_one(const UploaderDeps& deps, const store::PendingSession& pending) {
  auto prepared = prepare(deps, pending);
  if (!prepared) return Local{prepared.error()};
  auto& [body, envelope] = *prepared;
  auto outcome = deps.client->upload(envelope, body);
  if (std::holds_alternative<client::Accepted>(outcome)) {
    // Marked only after acceptance, with the event count and digest of the envelope just sent.
    auto marked = store::StreamQueue(deps.pool).mark_uploaded(
        deps.workspace_id, pending.id, static_cast<std::int64_t>(envelope.event_range.second), envelope.body_sha256);
    if (!marked) return Local{marked.error()};
    return client::Accepted{};
  }
  if (auto* d = std::get_if<client::Deferred>(&outcome)) return *d;
  return std::get<client::Rejected>(outcome);
}

// The task's back-off after a deferred answer, as the event uploader keeps it.
class TaskHealth {
 public:
  // Keeps a reference to deps, which must outlive this object.
  TaskHealth(const UploaderDeps& deps, Clock::time_point now)
      : deps_(deps), store_(deps.pool), now_(now), now_text_(instant_text(now)) {}

  // False while a back-off runs (or its row cannot be read: then the pass
  // is not worth trying either, and the error is logged).
  bool due() {
    auto stored = store_.health(deps_.workspace_id, kHealthTask);
    if (!stored) {
      spdlog::error("session uploader: failed to read health err={}", stored.error().display());
      return false;
    }
    // A task without a row starts from a blank one with no failures, so it is due.
    health_ = stored->value_or(store::SyncHealth{.workspace_id = deps_.workspace_id, .task = std::string(kHealthTask)});
    // The copy lets finish() see whether anything changed.
    before_ = health_;
    if (!health_.next_attempt_at) return true;
    auto at = time::parse_rfc3339(*health_.next_attempt_at);
    // The exact instant counts as due, and so does a stored time that cannot be parsed, so a bad
    // text cannot block the task for good.
    return !at || now_ >= *at;
  }

  void deferred(const std::string& reason) {
    // Counted before the delay is computed, so the first failure already waits 2 × the interval,
    // before jitter.
    ++health_.failures_in_a_row;
    // Kept from the first failure of a run; later ones do not move it.
    if (!health_.failing_since) health_.failing_since = now_text_;
    health_.last_error = reason;
    const double jitter = deps_.jitter ? deps_.jitter() : random_jitter();
    health_.next_attempt_at =
        instant_text(now_ + sync::backoff_delay(deps_.poll_interval, health_.failures_in_a_row, jitter));
  }

  void finish(const UploadPassReport& report, bool was_deferred) {
    if (!report.empty()) health_.last_attempt_at = now_text_;
    // Set even when the pass was deferred later: two accepted sessions and then a 503 update the
    // success time and still leave the back-off in place.
    if (report.accepted > 0) health_.last_success_at = now_text_;
    // A pass with only rejected sessions also ends the failure run, since refusals are kept per
    // session.
    if (!was_deferred) {
      health_.failures_in_a_row = 0;
      health_.failing_since.reset();
      health_.last_error.reset();
      health_.next_attempt_at.reset();
    }
    // An idle pass on a healthy task changes nothing and so writes nothing.
    if (health_ == before_) return;
    if (auto put = store_.put_health(health_); !put) {
      spdlog::error("session uploader: failed to record health err={}", put.error().display());
    }
  }

 private:
  const UploaderDeps& deps_;
  store::WorkspaceSyncStore store_;
  Clock::time_point now_;
  std::string now_text_;
  store::SyncHealth health_;
  store::SyncHealth before_;
};

}  // namespace

std::string UploadPassReport::text() const {
  return fmt::format("UploadPassReport {{ accepted: {}, deferred: {}, rejected: {}, failed: {} }}", accepted,
                     deferred, rejected, failed);
}

std::chrono::seconds session_backoff(std::chrono::seconds interval, std::int64_t attempts) {
  const double cap = static_cast<double>(std::chrono::seconds(kSessionBackoffCap).count());
  // At least 1, because 0 times the infinity that 2^1024 gives would be NaN, which must not reach
  // the cast.
  const double step = static_cast<double>(std::max<std::int64_t>(interval.count(), 1));
  const double n = static_cast<double>(std::clamp<std::int64_t>(attempts, 0, 1024));
  // The cap is applied while the value is still a double, so the cast stays in range. With 60 s,
  // 10 attempts give 61440 s; 11 would give 122880 s and are cut to 86400 s.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(step * std::pow(2.0, n), cap)));
}

Result<UploadPassReport> upload_once(const UploaderDeps& deps, const ShutdownReceiver* shutdown) {
  UploadPassReport report;
  const auto now = deps.now();
  const std::string now_text = instant_text(now);
  TaskHealth health(deps, now);
  // Returns without finish(), so the running back-off stays as stored.
  if (!health.due()) return report;
  const store::StreamQueue queue(deps.pool);
  DADID_ASSIGN_OR_RETURN(const auto pending, queue.pending(deps.workspace_id, now_text));
  bool was_deferred = false;
  for (const auto& session : pending) {
    // Stopping here still reaches finish(), which records the sessions handled so far.
    if (shutdown && shutdown->should_stop()) break;
    const SessionResult result = upload_one(deps, session);
    std::string failure;  // what keeps this session waiting
    if (std::holds_alternative<client::Accepted>(result)) {
      ++report.accepted;
      continue;
    }
    if (auto* d = std::get_if<client::Deferred>(&result)) {
      spdlog::warn("session upload deferred session={} reason={}", session.id, d->reason);
      ++report.deferred;
      // The hosted side is unavailable: the sessions behind this one would
      // only wait out the same failure.
      health.deferred(d->reason);
      // Keeps finish() from wiping the back-off just set. The break also skips record_failure, so
      // the session's attempts do not grow.
      was_deferred = true;
      break;
    }
    if (auto* r = std::get_if<client::Rejected>(&result)) {
      spdlog::error("control plane rejected session; cursor NOT advanced session={} status={} body={}", session.id,
                    r->status, r->body);
      ++report.rejected;
      failure = fmt::format("control plane returned {}: {}", r->status, r->body);
    } else {
      const auto& local = std::get<Local>(result);
      spdlog::error("session upload failed locally session={} err={}", session.id, local.error.display());
      ++report.failed;
      failure = local.error.display();
    }
    // attempts holds the earlier failures, so this one is added: a first failure at 60 s waits 120
    // s, measured from the start of the pass.
    const auto next = instant_text(now + session_backoff(deps.poll_interval, session.attempts + 1));
    if (auto recorded = queue.record_failure(deps.workspace_id, session.id, sync::remote_text(failure), next);
        !recorded) {
      spdlog::error("session uploader: failed to record the failure session={} err={}", session.id,
                    recorded.error().display());
    }
  }
  health.finish(report, was_deferred);
  return report;
}

void run_session_uploader(const UploaderDeps& deps, const ShutdownReceiver& shutdown) {
  spdlog::info("session uploader started workspace_id={} poll_interval={}s", deps.workspace_id,
               deps.poll_interval.count());
  for (;;) {
    // The wait comes first, so the first pass runs one interval after the start; true means
    // shutdown.
    if (shutdown.wait_for(deps.poll_interval)) break;
    auto report = upload_once(deps, &shutdown);
    if (!report) {
      spdlog::error("session upload pass failed err={}", report.error().display());
    } else if (!report->empty()) {
      spdlog::info("session upload pass report={}", report->text());
    }
  }
  spdlog::info("session uploader received shutdown");
}

}  // namespace dadid::daemon::session_upload::uploader
