#pragma once

// Capture backfill: a run resolves the picked sessions against a fresh
// discovery of the agent projects on disk, claims the one run slot of the
// process and imports the transcript files one after the other on a thread
// of its own; the status reports the current or last run. Starting a run
// gives its answer record or a DaemonError whose payload is the whole
// message: InvalidInput for a selection it refuses, Config when discovery is
// not configured, DuplicateConstraint while a run is going, anything else a
// failure of ours.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_capture/discover.hpp"
#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/backfill/status.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::backfill {

using net::server::Request;

// One transcript file is read whole; larger ones are refused.
inline constexpr std::uint64_t kMaxSessionFileBytes = 67'108'864;

// Stores a converted session as given with its events, and drafts it.
using ImportSession = std::function<Result<void>(const protocol::AgentSession& session,
                                                 const std::vector<protocol::AgentSessionEvent>& events)>;

// Runs `fn(stop)` on a thread of its own that the shutdown stops and joins;
// false, without running it, once the shutdown has begun. May throw when no
// thread can be made.
using StartRun = std::function<bool(std::function<void(const std::atomic<bool>& stop)> fn)>;

// What a run uses; a run keeps its own copy.
struct RunDeps {
  store::LedgerPool ledger;
  std::shared_ptr<Progress> progress;
  ImportSession import;
};

struct Deps {
  RunDeps run;
  // Where the agent keeps its projects; none when not configured.
  std::optional<std::filesystem::path> projects_dir;
  StartRun start_run;
};

struct BackfillSelection {
  std::string project_path;
  std::vector<std::string> session_ids;
  friend bool operator==(const BackfillSelection&, const BackfillSelection&) = default;
};
DADID_JSON_RECORD(BackfillSelection);

struct BackfillRequest {
  std::vector<BackfillSelection> selections;
  friend bool operator==(const BackfillRequest&, const BackfillRequest&) = default;
};
DADID_JSON_RECORD(BackfillRequest);

struct ResolvedSession {
  std::filesystem::path project_path;
  std::filesystem::path file;
  std::string session_id;
  friend bool operator==(const ResolvedSession&, const ResolvedSession&) = default;
};

struct Accepted {
  bool accepted = true;
  std::uint64_t sessions_total = 0;
};
DADID_JSON_WRITE_RECORD(Accepted);

// The shared progress record; every operation holds the mutex only briefly.
class BackfillHandle {
 public:
  explicit BackfillHandle(std::shared_ptr<Progress> status) : status_(std::move(status)) {}
  // False, changing nothing, while a run is going.
  bool try_start(std::uint64_t total) const;
  void set_current(std::string project, std::string session) const;
  void record_session(bool drafted) const;
  void record_failure(std::string message) const;
  void finish() const;
  // The run ended early for the shutdown: failed, "stopped by the shutdown".
  void stop() const;
  // A claimed run that never started: failed with `error`.
  void fail_start(std::string error) const;
  BackfillStatus snapshot() const;

 private:
  std::shared_ptr<Progress> status_;
};

// 1 to 128 bytes of [A-Za-z0-9._-], not starting with "." and without "..".
bool valid_session_id(std::string_view id);

// Paths compared component by component: repeated or trailing separators and
// "." components make no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The scan of the agent projects; an exception escaping it is the text after
// "discovery task panicked: ", a failed scan the text after "discovery
// failed: ".
struct ScanFailure {
  std::string message;
};
std::expected<dadid::capture::DiscoveryReport, ScanFailure> run_discovery(const std::filesystem::path& dir);

inline constexpr std::string_view kNotConfigured =
    "discovery not configured: set claude_projects_dir in the daemon config";

// The sessions to import in order, or the message for the client. Skipped
// ids are counted in `skipped`.
std::expected<std::vector<ResolvedSession>, std::string> resolve_selections(
    const dadid::capture::DiscoveryReport& report, const std::vector<BackfillSelection>& selections,
    std::size_t* skipped = nullptr);

// A transcript file whole. Opened without blocking and judged on the opened
// descriptor: a FIFO or device swapped in after discovery is refused ("not a
// regular file") rather than waited on; otherwise the I/O error's own words.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Imports one session; true when it made the session's memory draft.
std::expected<bool, std::string> backfill_one(const RunDeps& deps, const ResolvedSession& session);
// The run: one session after the other; a failure never stops it, `stop`
// does before the next session.
void run_backfill(const RunDeps& deps, const std::vector<ResolvedSession>& sessions, const std::atomic<bool>& stop);

// Resolves the request, claims the run slot and starts the run.
Result<Accepted> start(const Deps& deps, const Request& req, BackfillRequest& request);
Result<BackfillStatus> status(const Deps& deps, const Request& req);

}  // namespace dadid::daemon::backfill
