#pragma once

// Two small reads of the memory loop: POST /ask returns the memory's raw
// hits for a question (no composed answer), GET /recap the workflow-stage
// profiles as recap envelopes.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

// Hits returned per question.
inline constexpr std::uint64_t kAskHits = 5;

struct AskRequest {
  std::string query;
  friend bool operator==(const AskRequest&, const AskRequest&) = default;
};
DADID_JSON_RECORD(AskRequest);

// The query record of the recap: "scope" as text, once.
struct RecapParams {
  std::optional<std::string> scope;
};
std::expected<RecapParams, std::string> read_recap_params(std::string_view query);

// 200 {"answers": [{"content","memoryId","provenance","score"}], "query"};
// missing parts of a hit are null, never left out. Without a memory
// provider the answers are empty.
Answer ask(const AppState& state, Request& req, AskRequest& body);
// 200 {"recaps": [envelopes]}, most recently updated first; scope "team"
// keeps only team profiles. Any scope but "", "local" and "team" is 400.
Answer list_recaps(const AppState& state, Request& req, const RecapParams& params);

}  // namespace dadid::daemon::http::handlers
