#pragma once

// Turns the commits of one watched checkout into repository events. The
// sensor keeps no history: the caller holds the watermark (the last commit
// it handled) and moves it forward as it ingests the events.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::sensor {

struct PollOutcome {
  // One event per new commit, oldest first.
  std::vector<protocol::DadidEvent> events;
  // Set only when the given watermark names no object of the repository: the
  // caller adopts it (HEAD) as its new watermark.
  std::optional<std::string> resume_at;
};

inline constexpr std::size_t kPollPageSize = 1000;
inline constexpr std::size_t kMaxChangedPaths = 256;
inline constexpr std::size_t kMaxChangedPathBytes = 1024;

class GitSensor {
 public:
  // Opens the repository at exactly `path` (no search upwards) to prove it is
  // one. Sensor error "cannot open repo at {}: {}".
  static Result<GitSensor> create(std::filesystem::path path, std::string repo);

  GitSensor with_instance_id(std::string instance_id) &&;

  // poll_limited(watermark, 1000).
  Result<PollOutcome> poll(const std::optional<std::string>& watermark) const;
  // The commits HEAD gained since `watermark` (its whole history without
  // one), at most `limit` per call: the oldest pending ones, each before its
  // descendants. A call changes nothing; any failure returns no event.
  Result<PollOutcome> poll_limited(const std::optional<std::string>& watermark, std::size_t limit) const;
  // The 40-character id of HEAD's commit.
  Result<std::string> head_commit_sha() const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& repo() const { return repo_; }
  const std::optional<std::string>& instance_id() const { return instance_id_; }

 private:
  GitSensor(std::filesystem::path path, std::string repo) : path_(std::move(path)), repo_(std::move(repo)) {}

  std::filesystem::path path_;
  std::string repo_;
  std::optional<std::string> instance_id_;
};

// The system clock in whole Unix seconds. Sensor error "system clock is
// before the Unix epoch: {}".
Result<std::int64_t> now_unix_secs();

// The first line of a raw commit message that is not empty once trimmed of
// Unicode white space, trimmed; empty when there is none. Invalid UTF-8 is
// replaced.
std::string commit_summary(std::string_view raw_message);

// The longest prefix of valid UTF-8 `text` of at most `max_bytes` bytes that
// ends on a character boundary.
std::string_view cut_on_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace dadid::daemon::sensor
