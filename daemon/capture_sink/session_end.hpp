#pragma once

// An ending agent session's decision transcript becomes proposed decisions
// and decision-record drafts, within the request, stamped with the clock.
// Ids are content hashes, so the same transcript again stores nothing.
//
// Failures are DaemonErrors of ours (Database) whose payload is the whole
// message, the failed step first.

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
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::capture_sink {

struct SessionEndDeps {
  store::LedgerPool ledger;
  time::Clock clock;
};

struct CaptureSessionEndBody {
  std::optional<std::string> session_id;  // accepted, not used
  std::optional<nlohmann::json> transcript;
  std::optional<std::string> repo;
  friend bool operator==(const CaptureSessionEndBody&, const CaptureSessionEndBody&) = default;
};
DADID_JSON_RECORD(CaptureSessionEndBody);

// {"captured","drafted","skippedDuplicate"}.
struct SessionEndAnswer {
  std::uint64_t captured = 0;
  std::uint64_t drafted = 0;
  std::uint64_t skipped_duplicate = 0;
};
DADID_JSON_WRITE_RECORD(SessionEndAnswer);

// Absent or null: empty; a string: its content; anything else: compact JSON
// with sorted keys.
std::string resolve_transcript(const std::optional<nlohmann::json>& transcript);

// Drafts the entries whose decided quote is found and stores the new ones;
// returns how many were stored.
Result<std::uint64_t> draft_records(const store::LedgerPool& ledger, std::string_view text,
                                    const std::vector<protocol::Decision>& decisions,
                                    const std::optional<std::string>& repo, std::string_view now);

Result<SessionEndAnswer> capture_session_end(const SessionEndDeps& deps, const net::server::Request& req,
                                             CaptureSessionEndBody& body);

}  // namespace dadid::daemon::capture_sink
