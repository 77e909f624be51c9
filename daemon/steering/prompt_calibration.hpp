#pragma once

// The developer's corrections of the scores shown for their prompts: the
// 500 newest, and recording (or replacing) one per session and turn. A
// refused correction is InvalidInput; anything else is a failure of ours.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::prompt_calibration {

using net::server::Request;

struct Deps {
  store::LedgerPool ledger;
  time::Clock clock;
};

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

// One stored correction, keys in byte order, absent values null.
struct Correction {
  std::string created_at;
  std::string label;
  std::optional<std::string> reason;
  std::int64_t seq = 0;
  std::string session_id;
  std::optional<std::string> shown_issue;
  std::optional<std::int64_t> shown_score;
};
DADID_JSON_WRITE_RECORD(Correction);

struct Corrections {
  std::vector<Correction> corrections;
  std::int64_t limit = kCorrectionLimit;
};
DADID_JSON_WRITE_RECORD(Corrections);

struct Recorded {
  bool ok = true;
};
DADID_JSON_WRITE_RECORD(Recorded);

// Nothing for a known label; otherwise the invalid-input refusal.
Result<void> check_label(std::string_view label);

Result<Corrections> list(const Deps& deps, const Request& req);
Result<Recorded> record(const Deps& deps, const Request& req, CorrectionBody& body);

}  // namespace dadid::daemon::prompt_calibration
