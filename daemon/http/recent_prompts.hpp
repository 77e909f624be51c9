#pragma once

// GET /capture/recent-prompts: the last few captured prompts across all
// sessions with who authored them and on what basis, plus counts per
// authorship class and the share of unknown ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/authorship.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::http::recent_prompts {

using net::server::Request;
using net::server::Response;

inline constexpr std::uint32_t kDefaultLimit = 8;
inline constexpr std::uint32_t kMaxLimit = 50;

// Who wrote a prompt and on what basis.
struct PromptOrigin {
  protocol::Authorship authorship = protocol::Authorship::kUnknown;
  protocol::AuthorshipBasis basis = protocol::AuthorshipBasis::kUnspecified;
};

using OriginPrompt = std::pair<store::CapturedPrompt, PromptOrigin>;

// 8 when absent, at most 50, at least 1.
std::uint32_t row_limit(std::optional<std::uint32_t> limit);

// Drops each prompt whose text equals the row right before it (dropped or
// not), so a run of one text keeps only its newest prompt.
std::vector<store::CapturedPrompt> collapse_repeats(std::vector<store::CapturedPrompt> prompts);

// {"agent","human","loop","template","unknown","unknownRatePct"}; the rate is
// rounded up, null for an empty list.
nlohmann::json class_counts(const std::vector<OriginPrompt>& prompts);

// The query record: "limit", an unsigned 32-bit number, once.
struct Query {
  std::optional<std::uint32_t> limit;
};
std::expected<Query, std::string> read_query(std::string_view query);

Answer recent_prompts(const AppState& state, Request& req, const Query& query);

}  // namespace dadid::daemon::http::recent_prompts
