#pragma once

// Re-extraction of memory drafts: a start claims the one run slot of the
// process and starts a background run that replaces the drafts of the
// target sessions, whatever their review status; the status reports its
// progress. Each operation takes the handles it uses (never null) and its
// decoded request, and gives its answer record or a DaemonError: a run
// already going is DuplicateConstraint, anything else a failure of ours.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/guarded.hpp"
#include "daemon/extract/extractor.hpp"
#include "daemon/model/key_store.hpp"
#include "daemon/model/model_api.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::reextract {

using net::server::Request;
using time::Clock;

enum class ReextractRunState { Idle, Running, Done, Failed };
constexpr auto json_enum(ReextractRunState) {
  return json::enum_spec("ReextractRunState", "idle", "running", "done", "failed");
}

// Progress of the one re-extraction run of this process; born idle. Written
// in that key order, the extractor only once a run chose one.
struct ReextractStatus {
  ReextractRunState state = ReextractRunState::Idle;
  std::uint64_t sessions_total = 0;
  std::uint64_t sessions_done = 0;
  std::uint64_t sessions_failed = 0;
  std::optional<protocol::ExtractorKind> extractor;
  friend bool operator==(const ReextractStatus&, const ReextractStatus&) = default;
};
DADID_JSON_WRITE_RECORD(ReextractStatus);

using Progress = Guarded<ReextractStatus>;

// The memory extractor the session routes use: the model extractor when a
// model credential is stored and the model API is configured (either may be
// null), the structured extractor otherwise. A failure to read the
// credential is returned.
Result<std::unique_ptr<extract::Extractor>> choose_extractor(const std::shared_ptr<model::ModelKeyStore>& keys,
                                                             const std::shared_ptr<const model::ModelApi>& api);

// What a run uses; it keeps its own copy, so it may outlive the request
// that started it.
struct Run {
  store::LedgerPool ledger;
  Clock clock;
  std::shared_ptr<Progress> progress;
  // The extractor, chosen afresh each time.
  std::function<Result<std::unique_ptr<extract::Extractor>>()> extractor;
};

struct Deps {
  Run run;
  // Starts `fn` on a thread of its own that the shutdown stops and joins;
  // false when it could not be started. A run never holds it, so the last
  // owner of the threads is never one of them.
  std::function<bool(std::function<void(const std::atomic<bool>&)>)> start_run;
};

struct ReextractRequest {
  std::vector<std::string> session_ids;  // empty: every session with a draft row
  friend bool operator==(const ReextractRequest&, const ReextractRequest&) = default;
};
DADID_JSON_RECORD(ReextractRequest);

struct Accepted {
  bool accepted = true;
  std::uint64_t sessions_total = 0;
};
DADID_JSON_WRITE_RECORD(Accepted);

// The shared progress record; every operation holds the mutex only briefly.
class ReextractHandle {
 public:
  explicit ReextractHandle(std::shared_ptr<Progress> status) : status_(std::move(status)) {}
  // False, changing nothing, while a run is going.
  bool try_start(std::uint64_t total, protocol::ExtractorKind extractor) const;
  void record_session() const;
  void record_failure() const;
  void finish() const;
  void fail() const;
  ReextractStatus snapshot() const;

 private:
  std::shared_ptr<Progress> status_;
};

std::vector<std::string> dedup_preserving_order(std::vector<std::string> ids);
Result<std::vector<std::string>> resolve_targets(const store::LedgerPool& ledger, const ReextractRequest& request);

// Replaces one session's draft with a fresh extraction made at `now`.
Result<void> reextract_one(const store::LedgerPool& ledger, const extract::Extractor& extractor,
                           const std::string& session_id, std::string_view now);
// The background run over `targets`, in order; one failing session never
// stops it, `stop` does (failed) before the next session.
void run_reextract_task(const Run& run, const std::vector<std::string>& targets, const std::atomic<bool>& stop);

Result<Accepted> start(const Deps& deps, const Request& req, ReextractRequest& request);
Result<ReextractStatus> status(const Deps& deps, const Request& req);

}  // namespace dadid::daemon::reextract
