#pragma once

// The reveal's ledger steps: the one-row consent to read the developer's
// history, and the four bounded reads of that history (prompts, actions,
// decisions, turn scores). Rows come back as stored; a column that is not of
// its expected type reads as the empty text (a score as 0), so one odd row
// never hides the rest of the history.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

struct ConsentRecord {
  std::string granted_at;  // RFC 3339 UTC, milliseconds, "Z"
  std::int64_t disclosure_version = 0;
  std::vector<std::string> sources;

  friend bool operator==(const ConsentRecord&, const ConsentRecord&) = default;
};
// {"grantedAt","disclosureVersion","sources"} in that order.
DADID_JSON_RECORD(ConsentRecord);

namespace reveal {
// The disclosure the developer agrees to: its version and the history
// sources it names, in this order.
inline constexpr std::int64_t kDisclosureVersion = 1;
inline constexpr std::string_view kSources[] = {"~/.claude/projects", "~/.codex/sessions", "~/.opencode/storage"};

// Bounds of the history reads (turn scores are read whole).
inline constexpr std::int64_t kPromptLimit = 20'000;
inline constexpr std::int64_t kActionLimit = 40'000;
inline constexpr std::int64_t kDecisionLimit = 500;
}  // namespace reveal

class ConsentStore {
 public:
  explicit ConsentStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // None without a row. A `sources` text that is no JSON array of texts reads
  // as an empty list. Failures read "read reveal consent: {cause}".
  Result<std::optional<ConsentRecord>> read() const;
  // Records (or replaces) the consent as granted at `now`, with the current
  // disclosure. Failures read "record reveal consent: {cause}".
  Result<ConsentRecord> grant(std::string_view now) const;
  // Withdraws the consent and deletes every turn score in one transaction;
  // the number of rows both removed. Any failure rolls back, so nothing is
  // removed: "begin reveal delete: ", "reveal delete: " or
  // "commit reveal delete: " and the cause.
  Result<std::int64_t> revoke_and_delete() const;

 private:
  LedgerPool pool_;
};

// One task prompt as stored.
struct RevealPromptRecord {
  std::string session_id;
  std::string observed_at;
  std::string raw_json;
  std::string repo;  // empty without a session row
  std::string id;
};

// One session event of any kind, as stored.
struct RevealActionRecord {
  std::string session_id;
  std::string kind;
  std::string observed_at;
  std::string raw_json;
};

struct RevealDecisionRecord {
  std::string id;
  std::string created_at;
  std::string raw_json;
};

class RevealHistoryStore {
 public:
  explicit RevealHistoryStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // The oldest `limit` task prompts; failures read "reveal prompts: {cause}".
  Result<std::vector<RevealPromptRecord>> prompts(std::int64_t limit) const;
  // Events by session, then time; failures read "reveal actions: {cause}".
  Result<std::vector<RevealActionRecord>> actions(std::int64_t limit) const;
  // Newest decisions first; failures read "reveal decisions: {cause}".
  Result<std::vector<RevealDecisionRecord>> decisions(std::int64_t limit) const;
  // Every turn score by session, then turn; failures read "reveal turn scores: {cause}".
  Result<std::vector<std::int64_t>> turn_scores() const;

  // What tells a reader that keeps what it derived from the reads above
  // whether they would read the same again.
  // Each session's mark (session_store.hpp), of the sessions up to and
  // including `last_session` in id order (every session without it).
  Result<std::map<std::string, SessionEventsMark, std::less<>>> event_marks_through(
      const std::optional<std::string>& last_session) const;
  // Each session's repository as the prompts read joins it.
  Result<std::map<std::string, std::string, std::less<>>> session_repos() const;
  // Whether the session has a task prompt at or before (observed_at, id).
  Result<bool> has_prompt_through(std::string_view session_id, std::string_view observed_at,
                                  std::string_view id) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
