#pragma once

// The last few captured prompts across all sessions with who authored them
// and on what basis, plus counts per authorship class and the share of
// unknown ones. A failed read is a DaemonError whose message names it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/authorship.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::recent_prompts {

using net::server::Request;

struct Deps {
  store::LedgerPool ledger;
};

inline constexpr std::uint32_t kDefaultLimit = 8;
inline constexpr std::uint32_t kMaxLimit = 50;

// 8 when absent, at most 50, at least 1.
std::uint32_t row_limit(std::optional<std::uint32_t> limit);

// Drops each prompt whose text equals the row right before it (dropped or
// not), so a run of one text keeps only its newest prompt.
std::vector<store::CapturedPrompt> collapse_repeats(std::vector<store::CapturedPrompt> prompts);

// Prompts per authorship class; the unknown share in percent, rounded up,
// absent for an empty list.
struct ClassCounts {
  std::uint64_t agent = 0;
  std::uint64_t human = 0;
  std::uint64_t loop = 0;
  std::uint64_t template_ = 0;
  std::uint64_t unknown = 0;
  std::optional<std::uint64_t> unknown_rate_pct;
};
ClassCounts class_counts(const std::vector<store::CapturedPrompt>& prompts);

// The query: "limit", an unsigned 32-bit number, once.
struct Query {
  std::optional<std::uint32_t> limit;
};

struct RecentPrompts {
  ClassCounts counts;
  std::vector<store::CapturedPrompt> prompts;
};
DADID_JSON_WRITE_RECORD(RecentPrompts);

Result<RecentPrompts> recent(const Deps& deps, const Request& req, const Query& query);

}  // namespace dadid::daemon::recent_prompts
