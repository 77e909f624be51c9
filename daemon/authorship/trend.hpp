#pragma once

// Captured task prompts per calendar month (UTC) and authorship class, the
// newest `window` months that have prompts. Every prompt counts towards its
// month, whatever its instant's text, so the fold covers every prompt; the
// answer is kept between writes to the ledger, and the counts per session
// while its prompts do not change.
//
// {"periods":[{"agent","human","loop","period","template","total","unknown"}...],
// "window"}, keys in byte order. Failures are DaemonErrors whose payload is
// the whole message.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// Every session's prompts counted, kept with each session's prompt
// version: after a write only the sessions whose prompts changed are read
// again (an event that is no prompt, appended after the last, changes none).
class TrendFolds {
 public:
  // At most this many changed sessions are read one by one; more, and every
  // prompt is read again in one pass.
  static constexpr std::size_t kSessionReads = 64;

  // Every prompt counted as the ledger stands now.
  Result<store::PromptMonths> counted(const store::LedgerPool& ledger);

  // Sessions read one by one, and passes over every prompt (for tests).
  std::uint64_t sessions_read() const;
  std::uint64_t passes() const;

 private:
  mutable std::mutex mu_;
  bool whole_ = false;
  // As read before the counts they stand for.
  std::map<std::string, std::int64_t, std::less<>> versions_;
  std::map<std::string, store::PromptMonths, std::less<>> sessions_;
  store::PromptMonths totals_;
  std::uint64_t sessions_read_ = 0;
  std::uint64_t passes_ = 0;
};

struct Deps {
  store::LedgerPool ledger;
  // Answers kept until the ledger's data version moves.
  std::shared_ptr<store::KeptRead<WrittenJson>> kept;
  // Without it every prompt is read for each answer.
  std::shared_ptr<TrendFolds> folds = nullptr;
};

// The window asked for, 6 when absent, brought within 1 to 24.
std::int64_t effective_window(const TrendQuery& query);

// The five class counts with "total", keys sorted; shared with the hosts view.
nlohmann::json counts_object(const store::AuthorshipCounts& counts);

Result<WrittenJson> trend(const Deps& deps, const net::server::Request& req, const TrendQuery& query);

}  // namespace dadid::daemon::authorship
