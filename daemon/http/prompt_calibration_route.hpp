#pragma once

// The developer's corrections of the scores shown for their prompts: the
// 500 newest, and recording (or replacing) one per session and turn. Errors
// are bare text (`bare_error`).

#include <cstdint>
#include <optional>
#include <string>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::prompt_calibration_route {

using net::server::Request;

inline constexpr std::int64_t kCorrectionLimit = 500;

struct CorrectionBody {
  std::string session_id;
  std::int64_t seq = 0;
  std::string label;
  std::optional<std::int64_t> shown_score;
  std::optional<std::string> shown_issue;
  std::optional<std::string> reason;
};
DADID_JSON_RECORD(CorrectionBody);

// Nothing for a known label; otherwise the invalid-input refusal.
Result<void> check_label(std::string_view label);

Answer list_corrections(const AppState& state, Request& req);
Answer record_correction(const AppState& state, Request& req, CorrectionBody& body);

}  // namespace dadid::daemon::http::prompt_calibration_route
