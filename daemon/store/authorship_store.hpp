#pragma once

// Monthly counts of captured prompts by who wrote them. Prompts captured
// before authorship was recorded (NULL) count as unknown.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/authorship.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// The event kind of a captured prompt. Queries over prompts write it out as
// the literal 'task_prompt' (the partial prompt index needs that).
inline constexpr std::string_view kTaskPromptKind = "task_prompt";

// The query term "{column} = {kind}": written out for prompts, since SQLite
// uses the partial prompt index only for the literal term; bound ("?") for
// any other kind, which `bound` then says.
struct KindTerm {
  std::string sql;
  bool bound = false;
};
KindTerm kind_term(std::string_view column, std::string_view kind);

// Prompt counts of the five authorship values.
struct AuthorshipCounts {
  std::int64_t human = 0;
  std::int64_t loop = 0;
  std::int64_t agent = 0;
  std::int64_t templated = 0;
  std::int64_t unknown = 0;

  // Adds `count` (nothing when negative) under the authorship the stored
  // text names; NULL and unknown texts count as unknown.
  void add(const std::optional<std::string>& authorship, std::int64_t count);

  friend bool operator==(const AuthorshipCounts&, const AuthorshipCounts&) = default;
};

struct AuthorshipPeriod {
  std::string period;  // YYYY-MM
  AuthorshipCounts counts;

  friend bool operator==(const AuthorshipPeriod&, const AuthorshipPeriod&) = default;
};

// One grouped row: period (NULL when SQLite cannot read the stored time),
// authorship text or NULL, count.
struct AuthorshipTrendRow {
  std::optional<std::string> period;
  std::optional<std::string> authorship;
  std::int64_t count = 0;
};

// Folds rows in period order into one entry per period and keeps the last
// max(window, 1) periods, oldest first. A row without a period has no month
// to go to and is skipped.
std::vector<AuthorshipPeriod> fold_periods(const std::vector<AuthorshipTrendRow>& rows, std::int64_t window);

// Prompt counts by month (as SQLite's strftime('%Y-%m') reads the instant;
// a prompt whose instant it cannot read is in none) and stored authorship
// text. No entry is zero.
using PromptMonths = std::map<std::string, std::map<std::optional<std::string>, std::int64_t>, std::less<>>;

// `add` counted into `into`, or taken out of it with `sign` -1; entries that
// reach zero are removed.
void add_prompt_months(PromptMonths& into, const PromptMonths& add, std::int64_t sign = 1);
// `months` as periods, the last max(window, 1), oldest first.
std::vector<AuthorshipPeriod> periods_of(const PromptMonths& months, std::int64_t window);

class AuthorshipStore {
 public:
  explicit AuthorshipStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Events of `kind` by month and authorship, the last `window` months.
  Result<std::vector<AuthorshipPeriod>> trend(std::string_view kind, std::int64_t window) const;

  // Every prompt counted by its session, for a reader that keeps counts per
  // session; a session without prompts is absent.
  Result<std::map<std::string, PromptMonths, std::less<>>> prompt_months_by_session() const;
  // One session's prompts counted.
  Result<PromptMonths> prompt_months_of(std::string_view session_id) const;
  // Each session's prompt version (agent_session_event_versions): it rises
  // with every change to the session's prompt rows, whoever writes. A
  // session absent here has had its prompts as they are since before the
  // versions were kept.
  Result<std::map<std::string, std::int64_t, std::less<>>> prompt_versions() const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
