/*
 * Builds a recursive watch out of inotify, which covers single folders only, by keeping one watch
 * per folder and a map from watch descriptor to folder path. start() opens the descriptors and
 * watches the whole tree on the calling thread, then a reader thread turns kernel records into
 * callback calls. From then on the reader alone uses the map, so it needs no lock. The destructor
 * wakes the reader through an eventfd and joins it before the state is freed.
 */
#include "daemon/sensor/inotify_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "daemon/base/text.hpp"

namespace dadid::daemon::sensor {

namespace fs = std::filesystem;

namespace {

// No access or open subscription: those never count as a change.
constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                IN_MOVED_FROM | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// symlink_status looks at the link itself, so a link to a folder yields false. A failed lookup
// yields false too instead of throwing.
bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

}  // namespace

struct InotifyWatcher::State {
  fs::path root;
  Callback callback;
  int fd = -1;
  int wake = -1;
  std::unordered_map<int, fs::path> folders;  // watch descriptor -> folder
  bool limit_warned = false;

  // Also runs when start() gives up halfway, hence the tests for -1. Closing the inotify
  // descriptor drops its watches with it.
  ~State() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  // Watches `dir`; 0 or the errno of the failure.
  int add_watch(const fs::path& dir) {
    const int wd = inotify_add_watch(fd, dir.c_str(), kMask);
    if (wd < 0) return errno;
    // inotify returns the same descriptor for a folder it already watches, so adding one twice
    // overwrites its entry. This happens when a new folder is met by both a scan and its own
    // create record.
    folders[wd] = dir;
    return 0;
  }

  void warn_limit(const fs::path& dir) {
    if (limit_warned) return;
    limit_warned = true;
    spdlog::warn("file watcher cannot watch folder: inotify watch limit reached; changes below it go unseen "
                 "(raise fs.inotify.max_user_watches) folder={}",
                 path_text(dir));
  }

  // Watches every folder below `top` (already watched). With `report`, each
  // entry found is reported as created: it appeared before its folder's
  // watch could see it.
  void watch_below(const fs::path& top, bool report) {
    // A stack of folders still to list, in place of recursion, so a deep tree cannot exhaust the
    // thread's stack.
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
      const fs::path dir = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        if (report) callback(FileNotification{ChangeKind::kCreate, {entry}});
        if (!is_real_directory(entry)) continue;
        const int err = add_watch(entry);
        // A folder that vanished or cannot be read is simply not watched.
        if (err == ENOSPC) warn_limit(entry);
        // The watch is added before the folder is listed. An entry made in between may be reported
        // twice, but in the reverse order it could be missed.
        if (err == 0) pending.push_back(entry);
      }
    }
  }

  void forget_below(const fs::path& dir) {
    // The slash keeps siblings apart: forgetting /r/a drops /r/a and /r/a/b but leaves /r/ab.
    const std::string prefix = dir.native() + "/";
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->second == dir || it->second.native().starts_with(prefix)) {
        inotify_rm_watch(fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& ev) {
    // An overflow record carries the descriptor -1, so it has to be caught before the lookup
    // below, which would discard it unseen.
    if (ev.mask & IN_Q_OVERFLOW) {
      spdlog::warn("file watcher queue overflowed; some changes went unseen folder={}", path_text(root));
      return;
    }
    auto found = folders.find(ev.wd);
    if (found == folders.end()) return;
    // The kernel sends this once a watch is gone, for instance because its folder was deleted.
    // After forget_below the entry is already erased, and the lookup above ends the matter.
    if (ev.mask & IN_IGNORED) {
      folders.erase(found);
      return;
    }
    fs::path path = found->second;
    // A record about the watched folder itself has no name; the path then stays that of the
    // folder.
    if (ev.len > 0 && ev.name[0] != '\0') path /= ev.name;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;

    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      callback(FileNotification{ChangeKind::kCreate, {path}});
      if (is_dir && is_real_directory(path)) {
        const int err = add_watch(path);
        if (err == ENOSPC) warn_limit(path);
        if (err == 0) watch_below(path, true);
      }
    }
    if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) callback(FileNotification{ChangeKind::kModify, {path}});
    // A deleted subfolder can be reported twice, by its parent's IN_DELETE and by its own
    // IN_DELETE_SELF.
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF)) {
      callback(FileNotification{ChangeKind::kRemove, {path}});
      // A folder moved away keeps its watches under its old name otherwise.
      if (is_dir && (ev.mask & IN_MOVED_FROM)) forget_below(path);
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        spdlog::warn("file watcher stopped: {} folder={}", errno_text(errno), path_text(root));
        return;
      }
      // Tested before the inotify descriptor, so records still queued at shutdown are not
      // delivered.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      for (;;) {
        // The descriptor is non-blocking: once the queue is empty, read fails and control returns
        // to poll.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          handle(*ev);
          // Records vary in size: ev->len counts the name that follows the header, including its
          // padding.
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }
  }
};

InotifyWatcher::InotifyWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::start(const fs::path& root, Callback callback) {
  auto state = std::make_unique<State>();
  state->root = root;
  state->callback = std::move(callback);
  state->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) return fail(DaemonError::sensor(fmt::format("create watcher: {}", errno_text(errno))));
  state->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake < 0) return fail(DaemonError::sensor(fmt::format("create watcher: {}", errno_text(errno))));
  if (const int err = state->add_watch(root); err != 0) {
    return fail(DaemonError::sensor(fmt::format("watch {}: {}", path_text(root), errno_text(err))));
  }
  // Done before the thread exists, so the callback is not yet called, and what the tree already
  // holds is not reported.
  state->watch_below(root, false);
  std::unique_ptr<InotifyWatcher> watcher(new InotifyWatcher(std::move(state)));
  try {
    // The thread holds the State, whose heap address stays the same, and not the watcher object.
    watcher->reader_ = std::thread([s = watcher->state_.get()] { s->run(); });
  } catch (const std::system_error& e) {
    return fail(DaemonError::sensor(fmt::format("create watcher: {}", e.what())));
  }
  return watcher;
}

// Must not run on the reader thread, for example from inside the callback, as the thread would
// then join itself.
InotifyWatcher::~InotifyWatcher() {
  if (reader_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(state_->wake, &one, sizeof one);
    reader_.join();
  }
}

}  // namespace dadid::daemon::sensor
