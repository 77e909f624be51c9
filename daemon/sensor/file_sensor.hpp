#pragma once

// Reports file changes under one watched checkout: notifications from the
// recursive watcher are gathered for a short settle time and each batch
// becomes one event listing the changed paths, offered to a bounded channel.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "daemon/base/shutdown.hpp"
#include "daemon/base/error.hpp"
#include "daemon/sensor/event_channel.hpp"
#include "daemon/sensor/inotify_watcher.hpp"

namespace dadid::daemon::sensor {

inline constexpr std::size_t kFileEventChannelCapacity = 256;

using EventSender = ChannelSender<protocol::DadidEvent>;
using EventReceiver = ChannelReceiver<protocol::DadidEvent>;

// The unbounded queue from the watcher's thread to the watch loop.
class NotificationQueue {
 public:
  // False once closed (the item is dropped).
  bool push(FileNotification n);
  // Every queued notification, without waiting.
  std::vector<FileNotification> take_all();
  void close();

 private:
  std::mutex mu_;
  std::deque<FileNotification> items_;
  bool closed_ = false;
};

// Paths relative to the root, in byte order, without duplicates.
using FileBatch = std::set<std::string>;

class FileSensor {
 public:
  // Sensor error "file sensor path is not a directory: {}"; an io error when
  // the path cannot be made canonical.
  static Result<FileSensor> create(const std::filesystem::path& path, std::string repo);

  FileSensor with_instance_id(std::string instance_id) &&;

  // Watches the root until shutdown, offering one event per settled batch.
  // Returns at once with "create watcher: {}" or "watch {}: {}" when the
  // watcher cannot start. The sender goes away when this returns.
  Result<void> watch(EventSender events, ShutdownReceiver shutdown) const;

  const std::filesystem::path& root() const { return root_; }
  const std::string& repo() const { return repo_; }
  const std::optional<std::string>& instance_id() const { return instance_id_; }

 private:
  FileSensor(std::filesystem::path root, std::string repo) : root_(std::move(root)), repo_(std::move(repo)) {}

  std::filesystem::path root_;
  std::string repo_;
  std::optional<std::string> instance_id_;
};

// Adds the paths of every queued create, modify or remove notification to
// `batch`, relative to `root`; paths outside the root and the root itself are
// skipped.
void drain_batch(NotificationQueue& queue, const std::filesystem::path& root, FileBatch& batch);

// "evt_file_{prefix}_{timestamp digits}": the timestamp without "-", ".",
// ":", "T" and "Z".
std::string file_event_id(std::string_view prefix, std::string_view timestamp);

protocol::DadidEvent build_file_event(const std::string& repo, const std::optional<std::string>& instance_id,
                                      const std::filesystem::path& root, const FileBatch& batch,
                                      const std::string& timestamp);

// Offers the event without waiting; a full channel drops it with a warning.
OfferResult offer_file_event(EventSender& events, protocol::DadidEvent event);

}  // namespace dadid::daemon::sensor
