#pragma once

// Re-extraction of memory drafts: POST /capture/reextract claims the one run
// slot of the process and starts a background run that replaces the drafts
// of the target sessions, whatever their review status;
// GET /capture/reextract/status reports its progress.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/extract/extractor.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::reextract {

using net::server::Request;
using net::server::Response;

struct ReextractRequest {
  std::vector<std::string> session_ids;  // empty: every session with a draft row
  friend bool operator==(const ReextractRequest&, const ReextractRequest&) = default;
};
DADID_JSON_RECORD(ReextractRequest);

// The shared progress record; every operation holds the mutex only briefly.
class ReextractHandle {
 public:
  explicit ReextractHandle(std::shared_ptr<Guarded<ReextractStatus>> status) : status_(std::move(status)) {}
  // False, changing nothing, while a run is going.
  bool try_start(std::uint64_t total, protocol::ExtractorKind extractor) const;
  void record_session() const;
  void record_failure() const;
  void finish() const;
  void fail() const;
  ReextractStatus snapshot() const;

 private:
  std::shared_ptr<Guarded<ReextractStatus>> status_;
};

std::string write_status(const ReextractStatus& status);

std::vector<std::string> dedup_preserving_order(std::vector<std::string> ids);
Result<std::vector<std::string>> resolve_targets(const AppState& state, const ReextractRequest& request);

// Replaces one session's draft with a fresh extraction.
Result<void> reextract_one(const AppState& state, const extract::Extractor& extractor, const std::string& session_id);
// The background run over `targets`, in order; one failing session never
// stops it, `stop` does (failed) before the next session.
void run_reextract_task(const AppState& state, const std::vector<std::string>& targets,
                        const std::atomic<bool>& stop);

Answer capture_reextract(const AppState& state, Request& req, ReextractRequest& request);
Answer capture_reextract_status(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::reextract
