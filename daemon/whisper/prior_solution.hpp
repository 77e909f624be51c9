#pragma once

// The whispers worth showing for what the developer or agent is doing now:
// prior solutions found in memory, each gated against its user's learned
// threshold. The HTTP observation route and the MCP observe tool both run
// this one function, so they can never disagree on what passes.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dadid_protocol/whisper.hpp"
#include "daemon/base/error.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/whisper/features.hpp"
#include "daemon/whisper/scorer.hpp"

namespace dadid::daemon::whisper {

// Memory hits asked for per observation.
inline constexpr std::uint64_t kPriorSolutionHits = 10;

// A candidate the gate let through, with the gate's verdict.
struct ShownWhisper {
  protocol::WhisperCandidate candidate;
  protocol::WhisperDecision decision;
};

// Which step of an observation failed: the front ends word them apart.
enum class ObserveStep { kSearch, kThreshold };
struct ObserveError {
  ObserveStep step;
  DaemonError error;
};

// Reads `user`'s threshold for the candidate's class on `pool` (a failure
// reads "threshold get: {cause}") and gates the candidate with `features`;
// the pair when it is shown, nothing when it is not.
Result<std::optional<ShownWhisper>> gate_with_threshold(const store::LedgerPool& pool, std::string_view user,
                                                        protocol::WhisperCandidate candidate,
                                                        const FeatureVector& features);

// Searches `memory` for `query` (10 hits), builds a candidate per hit with a
// memory id, computes the scorer's feature triple once for the whole hit
// list, and gates every candidate against `user`'s prior-solution threshold,
// read afresh per candidate. Shown pairs in hit order. The first failure
// abandons the observation.
std::expected<std::vector<ShownWhisper>, ObserveError> prior_solution_whispers(
    const memory::MemoryProvider& memory, const RelevanceScorer& scorer, const store::LedgerPool& pool,
    std::string_view context, std::string_view query, std::string_view user);

// {"candidate": …, "decision": …} as generic values; a non-finite number
// becomes null.
nlohmann::json shown_entry(const ShownWhisper& shown);
// {"shown": [entries]}.
nlohmann::json shown_answer(std::span<const ShownWhisper> shown);

}  // namespace dadid::daemon::whisper
