#pragma once

// Captured task prompts per calendar month (UTC) and authorship class, the
// newest `window` months that have prompts. Every prompt counts towards its
// month, whatever its instant's text, so the fold covers every prompt; the
// answer is kept between writes to the ledger.
//
// {"periods":[{"agent","human","loop","period","template","total","unknown"}...],
// "window"}, keys in byte order. Failures are DaemonErrors whose payload is
// the whole message.

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/authorship_store.hpp"
#include "daemon/store/kept_read.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::authorship {

inline constexpr std::uint32_t kDefaultTrendWindow = 6;
inline constexpr std::uint32_t kMaxTrendWindow = 24;

struct TrendQuery {
  std::optional<std::uint32_t> window;
};

struct Deps {
  store::LedgerPool ledger;
  // Answers kept until the ledger's data version moves.
  std::shared_ptr<store::KeptRead<WrittenJson>> kept;
};

// The window asked for, 6 when absent, brought within 1 to 24.
std::int64_t effective_window(const TrendQuery& query);

// The five class counts with "total", keys sorted; shared with the hosts view.
nlohmann::json counts_object(const store::AuthorshipCounts& counts);

Result<WrittenJson> trend(const Deps& deps, const net::server::Request& req, const TrendQuery& query);

}  // namespace dadid::daemon::authorship
