#pragma once

// POST /capture/session-end: an ending agent session's decision transcript
// becomes proposed decisions and decision-record drafts, within the request.
// Ids are content hashes, so posting the same transcript again stores nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/decision.hpp"
#include "daemon/base/error.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::capture {

using net::server::Request;
using net::server::Response;

struct CaptureSessionEndBody {
  std::optional<std::string> session_id;  // accepted, not used
  std::optional<nlohmann::json> transcript;
  std::optional<std::string> repo;
  friend bool operator==(const CaptureSessionEndBody&, const CaptureSessionEndBody&) = default;
};
DADID_JSON_RECORD(CaptureSessionEndBody);

// Absent or null: empty; a string: its content; anything else: compact JSON
// with sorted keys.
std::string resolve_transcript(const std::optional<nlohmann::json>& transcript);

// Drafts the entries whose decided quote is found and stores the new ones;
// returns how many were stored.
Result<std::uint64_t> draft_records(const AppState& state, std::string_view text,
                                    const std::vector<protocol::Decision>& decisions,
                                    const std::optional<std::string>& repo, std::string_view now);

Answer capture_session_end(const AppState& state, Request& req, CaptureSessionEndBody& body);

}  // namespace dadid::daemon::http::capture
