#pragma once

// A recursive file-system watcher on Linux inotify. It watches a root folder
// and every folder below it (symbolic links are not followed), starts
// watching folders that are created or moved in, and reports what such a
// folder already holds as created, so `mkdir -p a/b && touch a/b/f` is not
// missed between the folder's creation and its watch. Notifications are
// delivered from a reader thread of its own; the destructor stops it.

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/base/error.hpp"

namespace dadid::daemon::sensor {

enum class ChangeKind { kCreate, kModify, kRemove, kAccess, kOther };

struct FileNotification {
  ChangeKind kind = ChangeKind::kOther;
  // Absolute paths.
  std::vector<std::filesystem::path> paths;
};

class InotifyWatcher {
 public:
  using Callback = std::function<void(FileNotification)>;

  // Watches `root` recursively and calls `callback` on the reader thread for
  // every notification. Sensor errors "create watcher: {}" when inotify or
  // the thread cannot be set up, "watch {}: {}" when the root cannot be
  // watched. A folder below the root that cannot be watched for lack of
  // watches, or a kernel queue overflow, is logged as one warning naming the
  // folder; changes there go unseen.
  static Result<std::unique_ptr<InotifyWatcher>> start(const std::filesystem::path& root, Callback callback);

  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

 private:
  struct State;
  explicit InotifyWatcher(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
  std::thread reader_;
};

}  // namespace dadid::daemon::sensor
