#pragma once

// Capture backfill: POST /capture/backfill resolves the picked sessions
// against a fresh discovery, claims the one run slot of the process and
// imports the transcript files one after the other in the background;
// GET /capture/backfill/status reports the current or last run.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dadid_capture/discover.hpp"
#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::backfill {

using net::server::Request;
using net::server::Response;

// One transcript file is read whole; larger ones are refused.
inline constexpr std::uint64_t kMaxSessionFileBytes = 67'108'864;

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

// The shared progress record; every operation holds the mutex only briefly.
class BackfillHandle {
 public:
  explicit BackfillHandle(std::shared_ptr<Guarded<BackfillStatus>> status) : status_(std::move(status)) {}
  // False, changing nothing, while a run is going.
  bool try_start(std::uint64_t total) const;
  void set_current(std::string project, std::string session) const;
  void record_session(bool drafted) const;
  void record_failure(std::string message) const;
  void finish() const;
  // The run ended early for the shutdown: failed, "stopped by the shutdown".
  void stop() const;
  BackfillStatus snapshot() const;

 private:
  std::shared_ptr<Guarded<BackfillStatus>> status_;
};

std::string write_status(const BackfillStatus& status);

// 1 to 128 bytes of [A-Za-z0-9._-], not starting with "." and without "..".
bool valid_session_id(std::string_view id);

// The sessions to import in order, or the message for the client. Skipped
// ids are counted in `skipped`.
std::expected<std::vector<ResolvedSession>, std::string> resolve_selections(
    const dadid::capture::DiscoveryReport& report, const std::vector<BackfillSelection>& selections,
    std::size_t* skipped = nullptr);

// Imports one session; true when it made the session's memory draft.
std::expected<bool, std::string> backfill_one(const AppState& state, const ResolvedSession& session);
// The background run: one session after the other; a failure never stops
// it, `stop` does before the next session.
void run_backfill_task(const AppState& state, const std::vector<ResolvedSession>& sessions,
                       const std::atomic<bool>& stop);

// A transcript file whole. Opened without blocking and judged on the opened
// descriptor: a FIFO or device swapped in after discovery is refused ("not a
// regular file") rather than waited on; otherwise the I/O error's own words.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

Answer capture_backfill(const AppState& state, Request& req, BackfillRequest& request);
Answer capture_backfill_status(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::backfill
