/*
 * Moves events and feedback from the local ledger to the control plane, one bounded batch per
 * table and pass. The loop in run_sync_uploader calls the two upload functions, which differ in
 * how they load, acknowledge and park items, and both hand those steps to run_pass as callbacks.
 * run_pass owns the shared policy: it reads the task's stored health, stops early while a back-off
 * runs, sends items one at a time in order, and writes the health back. That stored health is what
 * carries failure counts and the next attempt time from one pass to the next.
 */
#include "daemon/sync/uploader.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <random>

#include "dadid_redact/scanner.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/sync_cursor.hpp"
#include "daemon/store/workspace_sync_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::sync {

namespace {

using namespace std::chrono_literals;

// Longer waits than this are a wait for shutdown in practice; keeping them
// below it keeps every instant printable.
constexpr std::int64_t kLongestWait = 100LL * 365 * 24 * 3600;
constexpr double kLongestWaitSecs = static_cast<double>(kLongestWait);

std::chrono::seconds poll_interval(const config::SyncPolicy& policy) {
  // The cap is applied while the value is still unsigned, so a huge configured interval cannot
  // turn negative in the cast.
  return std::chrono::seconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(policy.poll_interval_secs, static_cast<std::uint64_t>(kLongestWait))));
}

std::string instant_text(std::chrono::system_clock::time_point at) {
  return time::format_rfc3339_millis(std::chrono::floor<std::chrono::milliseconds>(at));
}

// One engine per thread, so no lock is needed.
double random_jitter() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(engine);
}

// These statuses count against the single item and can lead to parking; other failures only delay
// the whole table.
bool is_refusal(long status) { return status == 400 || status == 413 || status == 422; }

// One item of a table's pass.
struct PassItem {
  // run_pass calls send first, then acknowledge on success or park once the refusals reach the
  // limit. After any other failure neither runs, so the item stays pending.
  std::string id;
  std::function<CallResult()> send;
  std::function<Result<void>()> acknowledge;
  std::function<Result<void>(long status, const std::string& error, const std::string& at)> park;
};

// task is also the key under which the health is read and written, not just log text.
struct TableTexts {
  std::string_view task;      // "events" / "feedback"
  std::string_view singular;  // "event" / "feedback"
};

PassReport run_pass(const UploaderContext& ctx, const ShutdownReceiver& shutdown, const TableTexts& texts,
                    const std::function<Result<std::vector<PassItem>>()>& load) {
  PassReport report;
  const store::WorkspaceSyncStore store(ctx.pool);
  const auto now = ctx.now();
  const std::string now_text = instant_text(now);
  auto stored = store.health(ctx.workspace.id, texts.task);
  if (!stored) {
    spdlog::error("sync uploader: failed to read {} health err={}", texts.task, stored.error().display());
    report.failed = true;
    return report;
  }
  // Without a stored row the pass starts from a fresh health for this workspace and task, with no
  // back-off to wait for.
  store::SyncHealth health = stored->value_or(store::SyncHealth{.workspace_id = ctx.workspace.id,
                                                                .task = std::string(texts.task)});
  if (health.next_attempt_at) {
    auto due = time::parse_rfc3339(*health.next_attempt_at);
    // A stored time that does not parse counts as due, so a damaged value cannot block the table
    // forever.
    if (due && now < *due) {
      report.skipped = true;
      return report;
    }
  }
  // Loading comes after the back-off check, so a skipped pass never queries the items.
  auto items = load();
  if (!items) {
    spdlog::error("sync uploader: failed to list {} err={}", texts.task, items.error().display());
    report.failed = true;
    return report;
  }
  const store::SyncHealth before = health;
  bool attempted = false;
  bool uploads_failed = false;
  for (auto& item : *items) {
    if (shutdown.should_stop()) break;
    attempted = true;
    auto sent = item.send();
    if (sent) {
      // The item has arrived but its progress is not recorded. Going on could record a later item
      // over this gap, so the batch stops here; this storage error adds no back-off.
      if (auto ack = item.acknowledge(); !ack) {
        spdlog::error("sync uploader: failed to persist {} cursor; stopping batch err={}", texts.task,
                      ack.error().display());
        report.failed = true;
        break;
      }
      ++report.sent;
      if (health.refused_item_id == item.id) {
        health.refused_item_id.reset();
        health.refused_in_a_row = 0;
      }
      continue;
    }
    const CallFailure& f = sent.error();
    // A cancelled request says nothing about the server or the item, so it leaves before any
    // failure or refusal is counted.
    if (f.cancelled) break;
    const std::string error = f.error.display();
    if (is_refusal(f.status)) {
      // A refusal below the limit ends the pass, so one item gains at most one count per pass.
      // With a limit of 3, refusals on passes one and two back off, and the third parks the item.
      if (health.refused_item_id == item.id) {
        ++health.refused_in_a_row;
      } else {
        health.refused_item_id = item.id;
        health.refused_in_a_row = 1;
      }
      // If parking fails, the count stays at 3 and the next refusal makes it 4, so >= lets parking
      // be tried again where == would not.
      if (health.refused_in_a_row >= kRefusalsBeforeParking) {
        if (auto parked = item.park(f.status, error, now_text); !parked) {
          spdlog::error("sync uploader: failed to park {} err={}", texts.singular, parked.error().display());
          report.failed = true;
          break;
        }
        spdlog::warn("sync uploader: parked {} after {} refusals in a row; later items follow id={} err={}",
                     texts.singular, health.refused_in_a_row, item.id, error);
        health.refused_item_id.reset();
        health.refused_in_a_row = 0;
        ++report.parked;
        continue;
      }
    }
    spdlog::warn("sync uploader: upload {} failed; stopping batch to preserve order err={}", texts.singular, error);
    // Raised before the delay is computed, so the first failure already doubles the interval: 30 s
    // becomes 60 s before jitter.
    ++health.failures_in_a_row;
    // Set only once, so it keeps the start of the current run of failures.
    if (!health.failing_since) health.failing_since = now_text;
    health.last_error = error;
    const auto interval = poll_interval(ctx.workspace.sync);
    const double jitter = ctx.jitter ? ctx.jitter() : random_jitter();
    health.next_attempt_at = instant_text(now + backoff_delay(interval, health.failures_in_a_row, jitter,
                                                              f.retry_after));
    uploads_failed = true;
    report.failed = true;
    break;
  }
  if (attempted) health.last_attempt_at = now_text;
  if (report.sent > 0 || report.parked > 0) health.last_success_at = now_text;
  // An empty batch also ends the back-off, since nothing is left to fail. Items sent before an
  // upload failure do not, so the failure count keeps growing across such passes.
  if (!uploads_failed && (report.sent > 0 || report.parked > 0 || items->empty())) {
    // A clean pass ends any back-off.
    health.failures_in_a_row = 0;
    health.failing_since.reset();
    health.last_error.reset();
    health.next_attempt_at.reset();
  }
  // An idle pass that changes nothing skips the write, which spares the ledger one write per poll.
  if (health != before || attempted) {
    if (auto put = store.put_health(health); !put) {
      spdlog::error("sync uploader: failed to record {} health err={}", texts.task, put.error().display());
    }
  }
  return report;
}

}  // namespace

// Works on a copy because the caller still needs the unredacted event for the cursor and for
// parking.
protocol::DadidEvent sanitize_event_for_upload(const protocol::DadidEvent& event) {
  protocol::DadidEvent out = event;
  out.workspace_root.clear();
  out.branch = redact::redact(event.branch);
  out.summary = redact::redact(event.summary);
  for (auto& path : out.changed_paths) path = redact::redact(path);
  for (auto& [key, value] : out.metadata) {
    // get_if yields null for values that are not strings, so those keep their type and content.
    if (auto* text = std::get_if<std::string>(&value.value)) *text = redact::redact(*text);
  }
  for (auto& failure : out.parsed_failures) {
    failure.error_message = redact::redact(failure.error_message);
    failure.file = redact::redact(failure.file);
  }
  return out;
}

protocol::Feedback sanitize_feedback_for_upload(const protocol::Feedback& feedback) {
  protocol::Feedback out = feedback;
  if (out.reason) out.reason = redact::redact(*out.reason);
  return out;
}

std::chrono::milliseconds backoff_delay(std::chrono::seconds interval, std::int64_t failures, double jitter,
                                        std::optional<std::chrono::seconds> retry_after) {
  const double step = static_cast<double>(std::max<std::int64_t>(interval.count(), 0));
  // An interval above 30 minutes becomes its own cap: with 3600 s, the first failure gives 7200 s,
  // cut back to 3600 s.
  const double cap = std::min(std::max(step, static_cast<double>(kBackoffCapFloor.count())), kLongestWaitSecs);
  const double n = static_cast<double>(std::clamp<std::int64_t>(failures, 0, 1024));
  // 2^1024 is infinite as a double, which the cap then takes.
  double secs = std::min(step * std::pow(2.0, n), cap);
  // Jitter follows the cap, so a capped 1800 s wait can reach 1980 s. Uncapped example: 60 s, 3
  // failures and jitter 0.5 give 480 s, then 504 s.
  secs *= 1.0 + 0.1 * std::clamp(jitter, -1.0, 1.0);
  // Applied after jitter, so a negative jitter cannot undercut the server's request. With a cap of
  // 1800 s, a request for 7200 s counts as 1800 s.
  if (retry_after) secs = std::max(secs, std::min(static_cast<double>(retry_after->count()), cap));
  secs = std::clamp(secs, 0.0, kLongestWaitSecs * 1.1);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(secs * 1000.0)));
}

PassReport upload_new_events(const UploaderContext& ctx, const ShutdownReceiver& shutdown) {
  const store::SyncStateStore cursors(ctx.pool);
  const store::EventStore events(ctx.pool);
  const store::WorkspaceSyncStore sync_store(ctx.pool);
  // The callbacks hold references to the stores above; that works because run_pass uses and drops
  // them before this function returns.
  return run_pass(ctx, shutdown, {"events", "event"}, [&]() -> Result<std::vector<PassItem>> {
    auto cursor = cursors.get("events");
    if (!cursor) {
      spdlog::error("sync uploader: failed to read events cursor err={}", cursor.error().display());
      return fail(cursor.error());
    }
    DADID_ASSIGN_OR_RETURN(auto batch, *cursor ? events.list_after_seq((*cursor)->last_uploaded_seq, kUploadBatch)
                                               : events.list_from_start(kUploadBatch));
    std::vector<PassItem> items;
    items.reserve(batch.size());
    for (auto& [seq, event] : batch) {
      // The three callbacks share one event, which must outlive the batch it is moved from.
      auto shared = std::make_shared<const protocol::DadidEvent>(std::move(event));
      const std::int64_t n = seq;
      items.push_back(PassItem{
          shared->id,
          [&ctx, shared] { return ctx.client->send_event(sanitize_event_for_upload(*shared)); },
          [&cursors, shared, n] {
            // The cursor moves after each sent event, not once per batch, so a restart midway
            // resumes behind the last recorded one.
            return cursors.set("events", store::SyncCursor{shared->observed_at, shared->id, n});
          },
          [&ctx, &sync_store, shared, n](long status, const std::string& error, const std::string& at) {
            return sync_store.park_event(ctx.workspace.id, n, *shared, status, error, at);
          }});
    }
    return items;
  });
}

PassReport upload_new_feedback(const UploaderContext& ctx, const ShutdownReceiver& shutdown) {
  const store::WorkspaceSyncStore sync_store(ctx.pool);
  return run_pass(ctx, shutdown, {"feedback", "feedback"}, [&]() -> Result<std::vector<PassItem>> {
    // There is no cursor here: items are acknowledged one by one, and the outbox is read afresh on
    // each pass that is due.
    DADID_ASSIGN_OR_RETURN(auto batch, sync_store.feedback_outbox(ctx.workspace.id, kUploadBatch));
    std::vector<PassItem> items;
    items.reserve(batch.size());
    for (auto& feedback : batch) {
      auto shared = std::make_shared<const protocol::Feedback>(std::move(feedback));
      items.push_back(PassItem{
          shared->id,
          [&ctx, shared] { return ctx.client->send_feedback(sanitize_feedback_for_upload(*shared)); },
          [&sync_store, shared] { return sync_store.feedback_acknowledged(*shared); },
          [&ctx, &sync_store, shared](long status, const std::string& error, const std::string& at) {
            return sync_store.park_feedback(ctx.workspace.id, *shared, status, error, at);
          }});
    }
    return items;
  });
}

void run_sync_uploader(const UploaderContext& ctx, const ShutdownReceiver& shutdown) {
  const auto& policy = ctx.workspace.sync;
  spdlog::info("sync uploader started workspace_id={} poll_interval_secs={}", ctx.workspace.id,
               policy.poll_interval_secs);
  const auto interval = poll_interval(policy);
  for (;;) {
    // Waiting comes first, so nothing is sent until one interval after the start, and a shutdown
    // during the wait ends the loop without another pass.
    if (shutdown.wait_for(interval)) break;
    // The report can be dropped because back-off lives in the stored health. Feedback has its own,
    // so failing events do not hold it back.
    if (policy.events) upload_new_events(ctx, shutdown);
    if (policy.feedback && !shutdown.should_stop()) upload_new_feedback(ctx, shutdown);
  }
  spdlog::info("sync uploader received shutdown");
}

}  // namespace dadid::daemon::sync
