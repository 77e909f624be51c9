#pragma once

// Helpers for the sensor tests: Git histories built in one `git fast-import`
// process (thousands of commits in well under a second), a log capture, and
// an ingest step that records what it is given, refuses repeated ids as the
// ledger does and can be told to fail.

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dadid_protocol/event.hpp"
#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::sensor::testutil {

namespace fs = std::filesystem;

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A repository with HEAD on `main` and no commit yet.
inline void init_repo(const fs::path& dir) {
  fs::create_directories(dir);
  testing::git(dir, {"init", "-q", "-b", "main"});
}

inline std::string rev_parse(const fs::path& dir, const std::string& rev) {
  return trimmed(testing::git(dir, {"rev-parse", rev}));
}

// Writes `file` (relative) and commits everything with `message`; returns the
// new commit id.
inline std::string commit_file(const fs::path& dir, const std::string& file, const std::string& content,
                               const std::string& message) {
  testing::write_file(dir / file, content);
  testing::git(dir, {"add", "-A"});
  testing::git(dir, {"commit", "-q", "-m", message});
  return rev_parse(dir, "HEAD");
}

// Builds a history as one fast-import stream; messages are stored exactly as
// given. Marks are the commit numbers returned by `commit`.
class FastImport {
 public:
  struct Commit {
    std::string message = "change";
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::vector<std::string> deletes;
    std::optional<int> from;   // first parent; default: the branch tip
    std::vector<int> merges;   // further parents
    std::int64_t when = 0;     // committer time; default: one second after the last
  };

  int commit(const std::string& ref, const Commit& c) {
    const int mark = next_mark_++;
    clock_ = c.when != 0 ? c.when : clock_ + 1;
    stream_ += fmt::format("commit {}\nmark :{}\ncommitter t <t@example.com> {} +0000\ndata {}\n{}\n", ref, mark,
                           clock_, c.message.size(), c.message);
    if (c.from) stream_ += fmt::format("from :{}\n", *c.from);
    for (int m : c.merges) stream_ += fmt::format("merge :{}\n", m);
    for (const auto& d : c.deletes) stream_ += fmt::format("D {}\n", d);
    for (const auto& [path, content] : c.files) {
      stream_ += fmt::format("M 100644 inline {}\ndata {}\n{}\n", path, content.size(), content);
    }
    return mark;
  }

  // Runs the import into `dir` (an initialised repository).
  void run(const fs::path& dir) {
    // A large heap pad: without it glibc gives memory back and asks for it
    // again on every object, which makes a big import take a minute.
    auto r = testing::run_program("/usr/bin/git", {"-C", dir.string(), "fast-import", "--quiet"},
                                  {{"MALLOC_TOP_PAD_", "67108864"}}, stream_);
    if (r.exit_code != 0) throw std::runtime_error("fast-import failed: " + r.err);
  }

 private:
  std::string stream_;
  int next_mark_ = 1;
  std::int64_t clock_ = 1'700'000'000;
};

// A straight history of `n` commits on main, each adding one file.
inline void linear_history(const fs::path& dir, int n) {
  FastImport fi;
  for (int i = 0; i < n; ++i) fi.commit("refs/heads/main", {.message = fmt::format("commit {}", i),
                                                            .files = {{fmt::format("f/{}.txt", i % 50), std::to_string(i)}}});
  fi.run(dir);
}

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%l %v");
    spdlog::default_logger()->sinks().push_back(sink_);
    previous_ = spdlog::default_logger()->level();
    spdlog::default_logger()->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    spdlog::default_logger()->sinks().pop_back();
    spdlog::default_logger()->set_level(previous_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Lines that contain every one of `parts`.
  std::vector<std::string> matching(const std::vector<std::string>& parts) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

// Stands in for the pipeline: keeps every accepted event, refuses an id it
// already holds with the duplicate kind, and fails the ids it was told to
// fail (once each) with a database error.
class RecordingIngest {
 public:
  Result<void> operator()(protocol::DadidEvent event) {
    std::lock_guard lock(mu_);
    offered_.push_back(event.id);
    if (auto it = fail_once_.find(event.id); it != fail_once_.end()) {
      fail_once_.erase(it);
      return fail(DaemonError::database("insert event: database is locked"));
    }
    if (!stored_ids_.insert(event.id).second) return fail(DaemonError::duplicate("event id " + event.id + ": exists"));
    accepted_.push_back(std::move(event));
    cv_.notify_all();
    return {};
  }

  void fail_once(const std::string& id) {
    std::lock_guard lock(mu_);
    fail_once_.insert(id);
  }
  void already_stored(const std::string& id) {
    std::lock_guard lock(mu_);
    stored_ids_.insert(id);
  }

  std::vector<protocol::DadidEvent> accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<std::string> offered() const {
    std::lock_guard lock(mu_);
    return offered_;
  }

  // Waits (up to `limit`) until at least `n` events were accepted.
  bool wait_accepted(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return accepted_.size() >= n; });
  }

  std::function<Result<void>(protocol::DadidEvent)> fn() {
    return [this](protocol::DadidEvent e) { return (*this)(std::move(e)); };
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> fail_once_;
  std::set<std::string> stored_ids_;
  std::vector<protocol::DadidEvent> accepted_;
  std::vector<std::string> offered_;
};

}  // namespace dadid::daemon::sensor::testutil
