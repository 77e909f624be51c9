/*
 * Reads which branch a checkout is on, and that branch's configured upstream, straight from the
 * repository, and turns a difference between two such readings into an event. The sensor stores a
 * path and names rather than an open handle, so current_state opens the repository again and sees
 * what is on disk now. state_change_since compares that reading with the one passed in, and
 * build_branch_event fills the event from both.
 */
#include "daemon/sensor/branch_sensor.hpp"

#include <fmt/format.h>

#include "daemon/sensor/git_read.hpp"
#include "daemon/base/text.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::sensor {

namespace {

// A configuration value as text; nothing when the key is not set.
std::optional<std::string> config_text(git_config* cfg, const std::string& key) {
  git_buf buf = GIT_BUF_INIT;
  if (git_config_get_string_buf(&buf, cfg, key.c_str()) != 0) {
    // An unset key is an ordinary result, so libgit2's stored error is cleared and a later message
    // cannot pick it up.
    git_error_clear();
    return std::nullopt;
  }
  // The text is copied out before the dispose below frees the memory it is read from.
  std::string out = lossy_utf8(std::string_view(buf.ptr, buf.size));
  git_buf_dispose(&buf);
  return out;
}

std::string describe(const BranchState& s) {
  return s.upstream ? fmt::format("{} (upstream {})", s.branch, *s.upstream) : s.branch;
}

}  // namespace

Result<BranchStateSensor> BranchStateSensor::create(std::filesystem::path path, std::string repo) {
  auto opened = git::open_exact(path);
  if (!opened) {
    return fail(DaemonError::sensor(fmt::format("open repo at {}: {}", path_text(path), opened.error())));
  }
  return BranchStateSensor(std::move(path), std::move(repo));
}

// Needs an rvalue and moves the whole sensor into the result, so the object it was called on must
// not be used afterwards.
BranchStateSensor BranchStateSensor::with_instance_id(std::string instance_id) && {
  instance_id_ = std::move(instance_id);
  return std::move(*this);
}

Result<BranchState> BranchStateSensor::current_state() const {
  auto repo = git::open_exact(path_);
  if (!repo) return fail(DaemonError::sensor(fmt::format("open repo: {}", repo.error())));
  auto branch = git::head_branch_name(repo->get());
  if (!branch) return fail(DaemonError::sensor(fmt::format("head ref: {}", branch.error())));
  BranchState state{*branch, std::nullopt};

  // A configuration that cannot be read fails the read rather than
  // reporting a lost upstream.
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo->get()) != 0) {
    return fail(DaemonError::sensor(fmt::format("open repo: {}", git::last_git_error())));
  }
  // Both keys are read from one snapshot, so a configuration write between the lookups cannot mix
  // an old remote with a new merge.
  git::Config cfg(raw);
  auto remote = config_text(cfg.get(), fmt::format("branch.{}.remote", state.branch));
  auto merge = config_text(cfg.get(), fmt::format("branch.{}.merge", state.branch));
  if (remote && merge) {
    std::string_view m = *merge;
    // The prefix is 11 characters long: remote "origin" with merge "refs/heads/main" gives
    // "origin/main".
    if (m.starts_with("refs/heads/")) m.remove_prefix(11);
    state.upstream = fmt::format("{}/{}", *remote, m);
  }
  return state;
}

Result<std::pair<std::optional<protocol::DadidEvent>, BranchState>> BranchStateSensor::state_change_since(
    const std::optional<BranchState>& previous) const {
  auto current = current_state();
  if (!current) return fail(current.error());
  if (!previous || *previous == *current) return std::pair{std::optional<protocol::DadidEvent>{}, std::move(*current)};
  // The event copies what it needs from the current state before the return below moves that state
  // out.
  auto event = build_branch_event(*this, *previous, *current, time::now_rfc3339_millis());
  return std::pair{std::optional<protocol::DadidEvent>(std::move(event)), std::move(*current)};
}

std::string branch_event_id(std::string_view prefix, std::string_view timestamp) {
  std::string stamp(timestamp);
  // "2024-05-01T10:20:30.123Z" becomes "2024_05_01T10_20_30_123Z".
  for (char& c : stamp) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) c = '_';
  }
  return fmt::format("evt_branch_{}_{}", prefix, stamp);
}

protocol::DadidEvent build_branch_event(const BranchStateSensor& sensor, const BranchState& previous,
                                        const BranchState& current, const std::string& timestamp) {
  using protocol::MetadataValue;
  protocol::DadidEvent ev;
  ev.id = branch_event_id(sensor.instance_id().value_or(sensor.repo()), timestamp);
  ev.kind = protocol::DadidEventKind::kManual;
  ev.occurred_at = timestamp;
  ev.observed_at = timestamp;
  ev.workspace_root = path_text(sensor.path());
  ev.repo = sensor.repo();
  ev.branch = current.branch;
  ev.summary = fmt::format("branch state changed: {} \u2192 {}", describe(previous), describe(current));
  if (sensor.instance_id()) ev.metadata["repo_instance_id"] = MetadataValue{*sensor.instance_id()};
  ev.metadata["previousBranch"] = MetadataValue{previous.branch};
  ev.metadata["currentBranch"] = MetadataValue{current.branch};
  // An upstream key is present only for a side that has one, so a lost upstream shows as
  // previousUpstream without currentUpstream.
  if (previous.upstream) ev.metadata["previousUpstream"] = MetadataValue{*previous.upstream};
  if (current.upstream) ev.metadata["currentUpstream"] = MetadataValue{*current.upstream};
  return ev;
}

}  // namespace dadid::daemon::sensor
