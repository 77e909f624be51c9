/*
 * Turns raw change notifications into events that list changed paths. The watcher's callback
 * pushes into a shared queue, and the loop in watch drains it on a short tick. The first drain
 * that yields a path starts a settle wait, a second drain adds what came in meanwhile, and the
 * combined batch is offered as one event. Shutdown ends the loop between batches.
 */
#include "daemon/sensor/file_sensor.hpp"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "daemon/base/text.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::sensor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 50ms;
constexpr auto kSettle = 200ms;

}  // namespace

bool NotificationQueue::push(FileNotification n) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  items_.push_back(std::move(n));
  return true;
}

// Takes the backlog in one step under the lock, so the caller works through it without holding up
// the pushing thread.
std::vector<FileNotification> NotificationQueue::take_all() {
  std::lock_guard lock(mu_);
  std::vector<FileNotification> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  return out;
}

void NotificationQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  items_.clear();
}

Result<FileSensor> FileSensor::create(const fs::path& path, std::string repo) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    return fail(DaemonError::sensor(fmt::format("file sensor path is not a directory: {}", path_text(path))));
  }
  // drain_batch matches paths against the root as plain text, so the root is first made absolute
  // and free of symbolic links.
  fs::path root = fs::canonical(path, ec);
  if (ec) return fail(DaemonError::io(ec));
  return FileSensor(std::move(root), std::move(repo));
}

FileSensor FileSensor::with_instance_id(std::string instance_id) && {
  instance_id_ = std::move(instance_id);
  return std::move(*this);
}

Result<void> FileSensor::watch(EventSender events, ShutdownReceiver shutdown) const {
  auto queue = std::make_shared<NotificationQueue>();
  // The callback holds its own share of the queue, which therefore lives as long as the callback
  // does.
  auto watcher = InotifyWatcher::start(root_, [queue](FileNotification n) { queue->push(std::move(n)); });
  if (!watcher) return fail(watcher.error());
  for (;;) {
    // This wait both paces the polling and notices shutdown.
    if (shutdown.wait_for(kTick)) break;
    FileBatch batch;
    drain_batch(*queue, root_, batch);
    if (batch.empty()) continue;
    // Let a burst (an editor's save, a checkout) settle into one event; this
    // wait does not watch shutdown, so a settling batch is still offered.
    std::this_thread::sleep_for(kSettle);
    // Adds to the same set, so a file written again while settling is still listed once.
    drain_batch(*queue, root_, batch);
    offer_file_event(events, build_file_event(repo_, instance_id_, root_, batch, time::now_rfc3339_millis()));
  }
  // The watcher goes first; closing then discards what is queued and makes any later push return
  // false.
  watcher->reset();
  queue->close();
  return {};
}

void drain_batch(NotificationQueue& queue, const fs::path& root, FileBatch& batch) {
  // The trailing slash keeps siblings out: with root "/w/app", "/w/app/src/a.c" gives "src/a.c"
  // while "/w/app2/x" does not match.
  const std::string prefix = root.native() + "/";
  for (auto& n : queue.take_all()) {
    if (n.kind != ChangeKind::kCreate && n.kind != ChangeKind::kModify && n.kind != ChangeKind::kRemove) continue;
    for (const auto& p : n.paths) {
      const std::string& full = p.native();
      if (!full.starts_with(prefix)) continue;
      std::string rel = lossy_utf8(std::string_view(full).substr(prefix.size()));
      if (!rel.empty()) batch.insert(std::move(rel));
    }
  }
}

std::string file_event_id(std::string_view prefix, std::string_view timestamp) {
  std::string digits;
  // "2024-05-01T10:20:30.123Z" becomes "20240501102030123".
  for (char c : timestamp) {
    if (c != '-' && c != '.' && c != ':' && c != 'T' && c != 'Z') digits += c;
  }
  return fmt::format("evt_file_{}_{}", prefix, digits);
}

protocol::DadidEvent build_file_event(const std::string& repo, const std::optional<std::string>& instance_id,
                                      const fs::path& root, const FileBatch& batch, const std::string& timestamp) {
  protocol::DadidEvent ev;
  ev.id = file_event_id(instance_id.value_or(repo), timestamp);
  ev.kind = protocol::DadidEventKind::kManual;
  ev.occurred_at = timestamp;
  ev.observed_at = timestamp;
  ev.workspace_root = path_text(root);
  ev.repo = repo;
  ev.summary = fmt::format("{} file change(s) detected", batch.size());
  ev.changed_paths.assign(batch.begin(), batch.end());
  if (instance_id) ev.metadata["repo_instance_id"] = protocol::MetadataValue{*instance_id};
  return ev;
}

OfferResult offer_file_event(EventSender& events, protocol::DadidEvent event) {
  // Copied first because the event is moved into the channel call before the warning needs its
  // summary.
  std::string summary = event.summary;
  const OfferResult r = events.try_send(std::move(event));
  if (r == OfferResult::kFull) {
    spdlog::warn("file sensor channel full; dropping event (backpressure) summary={}", summary);
  }
  return r;
}

}  // namespace dadid::daemon::sensor
