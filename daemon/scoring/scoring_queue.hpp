#pragma once

// The scoring queue seen from outside the worker: its status report. The
// report reads one statement after another without a transaction; a failed
// step is a DaemonError whose message names the step.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/config/config.hpp"
#include "daemon/model/key_store.hpp"
#include "daemon/model/model_api.hpp"
#include "daemon/store/scoring_queue_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::scoring_queue {

using net::server::Request;
using time::Clock;

// The model judge's handles.
struct Judge {
  model::ModelApi api;
  std::shared_ptr<model::ModelKeyStore> keys;
};

struct Deps {
  store::LedgerPool ledger;
  Clock clock;
  config::ScoringConfig scoring;
  // None when the daemon has no model API or key store: no judge runs.
  std::optional<Judge> judge;
};

// Outcomes listed under "recent".
inline constexpr std::int64_t kRecentOutcomes = 8;

// Whether the model judge can run: "available", "runtimeUnverified" (a
// local-slm credential whose origin this process has not verified) or
// "none". Never calls a provider.
std::string_view judge_state(const std::optional<Judge>& judge);

// The report, keys sorted.
struct QueueReport {
  bool budget_reached = false;
  std::int64_t calls_today = 0;
  store::QueueCounts counts;
  std::optional<std::string> current_session;
  std::optional<std::uint32_t> daily_call_cap;
  bool enabled = false;
  std::vector<store::ActiveJob> jobs;
  std::string judge_state;
  std::optional<store::LastFailure> last_error;
  bool model_key_present = false;
  std::vector<store::ScoringOutcome> recent;
  std::optional<std::int64_t> remaining_calls;
  std::int64_t scored_today = 0;
  // Reason → count; a reason given twice keeps its last count.
  nlohmann::json skip_reasons = nlohmann::json::object();
};
DADID_JSON_WRITE_RECORD(QueueReport);

Result<QueueReport> report(const Deps& deps, const Request& req);

}  // namespace dadid::daemon::scoring_queue
