#pragma once

// The prior-solution whispers worth showing for the caller's current
// context, gated against the caller's learned threshold, and the warning
// when the approach drifts towards a rejected rule candidate. Reads only.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "dadid_protocol/rule_candidate.hpp"
#include "daemon/whisper/convention_drift.hpp"
#include "daemon/whisper/features.hpp"
#include "daemon/whisper/prior_solution.hpp"
#include "daemon/whisper/scorer.hpp"

namespace dadid::daemon::whisper {

struct ObserveDeps {
  std::shared_ptr<const memory::MemoryProvider> memory;
  std::shared_ptr<const RelevanceScorer> scorer;
  store::LedgerPool ledger;
};

// The body; its keys are written exactly so, `user_id` included.
struct ObserveWhisperRequest {
  std::string context;
  std::string query;
  std::optional<std::string> user_id;  // absent or null: "local"
  friend bool operator==(const ObserveWhisperRequest&, const ObserveWhisperRequest&) = default;
};
DADID_JSON_RECORD(ObserveWhisperRequest);

// Rejected rule candidates the drift check compares against.
inline constexpr std::size_t kMaxRejectedDecisions = 200;
// The drift whisper has no memory hit to score; it is weighed with this
// fixed triple (0.75 under the gate).
inline constexpr FeatureVector kDriftFeatures = {1.0, 0.5, 0.0};

// The scorer an observation weighs hits with: the one given, else the
// heuristic.
std::shared_ptr<const RelevanceScorer> scorer_or_heuristic(std::shared_ptr<const RelevanceScorer> scorer);

// The prior-solution stage of one observation (prior_solution_whispers):
// shown pairs in hit order, either step's error as it came.
std::expected<std::vector<ShownWhisper>, ObserveError> observe_prior_solutions(const ObserveDeps& deps,
                                                                                const ObserveWhisperRequest& request);

// The drift check's view of a rejected candidate: its id, and the proposed
// rule's "{title}: {description}".
RejectedDecision rejected_decision(const protocol::RuleCandidate& candidate);
// The drift stage: at most one shown pair, the first 200 rejected
// candidates compared with `observed` and the warning gated on `user`'s
// threshold.
Result<std::optional<ShownWhisper>> drift_whisper(const store::LedgerPool& ledger, std::string_view observed,
                                                  std::string_view user);

// {"shown": [{"candidate", "decision"}]}, keys sorted. A failure keeps its
// kind; its payload names the step first ("memory search: {full text}" or
// "threshold lookup: {full text}").
Result<WrittenJson> observe(const ObserveDeps& deps, const net::server::Request& req, ObserveWhisperRequest& body);

}  // namespace dadid::daemon::whisper
