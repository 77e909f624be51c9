/*
 * Drives the sensors until shutdown and passes their events to one ingest function. The Git and
 * branch loops share a shape: each sensor has its own due instant, and the loop polls those that
 * are due, then sleeps until the earliest next one. They differ in what a refused event does to
 * the sensor's saved position. The file loop does no polling; it pairs a watching thread with a
 * consuming thread for each sensor, joined by a bounded channel.
 */
#include "daemon/sensor/sensor_loops.hpp"

#include <algorithm>
#include <thread>

#include <spdlog/spdlog.h>

#include "daemon/base/text.hpp"

namespace dadid::daemon::sensor {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTick = 50ms;

// The earliest due instant, or the idle tick after the cycle start when there
// is nothing to poll.
Clock::time_point next_deadline(const std::vector<Clock::time_point>& due, Clock::time_point cycle_start) {
  // min_element on an empty list returns its end, which must not be dereferenced.
  if (due.empty()) return cycle_start + kIdleTick;
  return *std::min_element(due.begin(), due.end());
}

}  // namespace

bool advance_watermark(const Result<void>& ingested, std::string_view event_id) {
  if (ingested) return true;
  // The event is already stored, so offering it again would bring the same answer and hold up the
  // commits behind it.
  if (ingested.error().kind() == DaemonError::Kind::DuplicateConstraint) {
    spdlog::debug("event already ingested; watermark advances event_id={}", event_id);
    return true;
  }
  spdlog::error("pipeline rejected sensor event error={} event_id={}", ingested.error().display(), event_id);
  return false;
}

std::optional<std::string> first_run_watermark(const GitSensor& sensor, std::string_view repo) {
  auto head = sensor.head_commit_sha();
  if (head) return *head;
  spdlog::info("repo has no HEAD yet (unborn?); capturing from its first commit repo={} error={}", repo,
               head.error().display());
  return std::nullopt;
}

void idle_until_shutdown(const ShutdownReceiver& shutdown) { shutdown.wait(); }

void run_sensor_loop(std::vector<WatchedSensor> sensors, const IngestFn& ingest, const ShutdownReceiver& shutdown) {
  spdlog::info("sensor loop starting count={}", sensors.size());
  // Each sensor starts out due, so the first cycle polls them all without waiting an interval.
  std::vector<Clock::time_point> due(sensors.size(), Clock::now());
  for (;;) {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      if (now < due[i]) continue;
      // Set before the poll, so a failing sensor also waits its full interval. It counts from the
      // cycle's start: with 10 s, a cycle begun at 100 gives 110. If the next cycle begins only at
      // 125, the sensor is polled once and is due at 135; missed turns are not made up.
      due[i] = now + sensors[i].interval;
      WatchedSensor& w = sensors[i];
      auto outcome = w.sensor.poll(w.watermark);
      if (!outcome) {
        spdlog::warn("sensor poll failed; will retry next tick error={}", outcome.error().display());
        continue;
      }
      bool stopped = false;
      for (auto& event : outcome->events) {
        // Ending between two events loses nothing: the next start resumes
        // from the newest stored commit.
        if (shutdown.should_stop()) {
          spdlog::info("sensor loop exiting");
          return;
        }
        // Both values are copied first because the event is moved into ingest, and they are needed
        // after that.
        const std::string id = event.id;
        const std::optional<std::string> commit = event.commit;
        if (!advance_watermark(ingest(std::move(event)), id)) {
          // Moving past a refused commit would lose it for good; the next
          // due poll retries from the last accepted one.
          stopped = true;
          break;
        }
        // Moves with each accepted event, not once per batch: if A and B are accepted and C is
        // refused, the watermark rests at B and the next poll starts with C.
        if (commit) w.watermark = *commit;
      }
      // Skipped after a refusal, as adopting HEAD would jump over the refused event.
      if (!stopped && outcome->resume_at) w.watermark = *outcome->resume_at;
    }
    if (shutdown.wait_until(next_deadline(due, now))) break;
  }
  spdlog::info("sensor loop exiting");
}

void run_branch_sensor_loop(std::vector<WatchedBranchSensor> sensors, const IngestFn& ingest,
                            const ShutdownReceiver& shutdown) {
  spdlog::info("branch-sensor loop starting count={}", sensors.size());
  std::vector<Clock::time_point> due(sensors.size(), Clock::now());
  for (;;) {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      if (now < due[i]) continue;
      due[i] = now + sensors[i].interval;
      WatchedBranchSensor& w = sensors[i];
      auto change = w.sensor.state_change_since(w.last_state);
      if (!change) {
        spdlog::warn("branch sensor poll failed; will retry next tick error={}", change.error().display());
        continue;
      }
      // Kept even when there is no event, since the first call only supplies the state to compare
      // with. It is also kept before ingest runs, so a refused branch event is logged and not
      // offered again.
      w.last_state = std::move(change->second);
      if (change->first) {
        if (auto r = ingest(std::move(*change->first)); !r) {
          spdlog::error("pipeline rejected branch event error={}", r.error().display());
        }
      }
    }
    if (shutdown.wait_until(next_deadline(due, now))) break;
  }
  spdlog::info("branch-sensor loop exiting");
}

void run_file_sensor_loop(std::vector<WatchedFileSensor> sensors, const IngestFn& ingest,
                          const ShutdownReceiver& shutdown) {
  spdlog::info("file-sensor loop starting count={}", sensors.size());
  std::vector<std::thread> watchers;
  std::vector<std::thread> consumers;
  for (auto& w : sensors) {
    auto [tx, rx] = bounded_channel<protocol::DadidEvent>(kFileEventChannelCapacity);
    // Each file sensor has its own consumer, so ingest may be called from several threads at once
    // and must allow that. Capturing it by reference holds because the consumers are joined before
    // this function returns.
    consumers.emplace_back([rx = std::move(rx), &ingest]() mutable {
      while (auto event = rx.recv()) {
        if (auto r = ingest(std::move(*event)); !r) {
          spdlog::error("pipeline rejected file event error={}", r.error().display());
        }
      }
    });
    // A watch that cannot start ends its thread; the others go on. It is
    // logged, else nobody learns why changes there go unseen.
    watchers.emplace_back([&sensor = w.sensor, tx = std::move(tx), shutdown]() mutable {
      // The sender moves into the watch and goes away with it, which is what lets the consumer's
      // recv loop end. The sensor is held by reference, so `sensors` must not be resized while the
      // threads run.
      if (auto r = sensor.watch(std::move(tx), shutdown); !r) {
        spdlog::warn("file sensor stopped error={} root={}", r.error().display(), path_text(sensor.root()));
      }
    });
  }
  // Without sensors there is no thread to join, and the function would return at once instead of
  // blocking until shutdown.
  if (sensors.empty()) idle_until_shutdown(shutdown);
  for (auto& t : watchers) t.join();
  // Each consumer ends once its watch has ended and its channel is empty.
  for (auto& t : consumers) t.join();
  spdlog::info("file-sensor loop exiting");
}

}  // namespace dadid::daemon::sensor
