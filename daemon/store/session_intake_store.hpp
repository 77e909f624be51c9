#pragma once

// The few statements of the capture intake routes that no other store owns:
// the session's repository link, the prompt rows the codify step reads, and
// the no-sync flag a duplicate repository event reports.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/authorship.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// One user-role event of a session (a prompt or a user decision), with its
// 1-based position in the session's whole stored event order.
struct UserTurnRow {
  std::int64_t seq = 0;
  protocol::AgentSessionEventKind kind = protocol::AgentSessionEventKind::kTaskPrompt;
  std::string observed_at;
  std::optional<std::string> summary;
  std::optional<protocol::Authorship> authorship;
  friend bool operator==(const UserTurnRow&, const UserTurnRow&) = default;
};

// A session's user-role rows, kept in blocks that never change once full:
// rows read again after new ones were added share every full block with the
// earlier read instead of copying it, and a reader can tell the rows two
// reads hold alike at the start without comparing each of them.
class UserTurnRows {
 public:
  UserTurnRows() = default;
  explicit UserTurnRows(std::vector<UserTurnRow> rows);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const UserTurnRow& operator[](std::size_t i) const { return (*blocks_[i / kBlock])[i % kBlock]; }
  const UserTurnRow& back() const { return (*this)[size_ - 1]; }

  // These rows and then `more`.
  UserTurnRows followed_by(std::vector<UserTurnRow> more) const;
  // How many rows at the start are equal in both; a block both share is
  // taken as equal without looking at its rows.
  std::size_t same_start(const UserTurnRows& other) const;

  friend bool operator==(const UserTurnRows& a, const std::vector<UserTurnRow>& b);

 private:
  static constexpr std::size_t kBlock = 32;
  using Block = std::vector<UserTurnRow>;
  void append(std::vector<UserTurnRow> more);

  std::vector<std::shared_ptr<const Block>> blocks_;
  std::size_t size_ = 0;
};

// "UPDATE agent_sessions SET repository_id = ? WHERE id = ?"; a failure reads
// "link session repository: {cause}".
Result<void> link_session_repository(const LedgerPool& pool, std::string_view session_id,
                                     std::string_view repository_id);

// For each of `session_ids`, in that order: the session's user-role events in
// stored order (observed_at, then id), each numbered by its place among all
// the session's events. Only these rows are read and only their summary and
// verdict are decoded; every session is read on one connection in one read
// transaction, so the codify step can look at many sessions per prompt
// cheaply. An unknown session gives an empty list.
Result<std::vector<std::vector<UserTurnRow>>> list_user_turn_rows(const LedgerPool& pool,
                                                                  std::span<const std::string> session_ids);

// The same rows, kept in memory with the counters of the session's events
// they were read at (kept by triggers of the ledger, whoever writes). A
// session whose counters are unchanged comes from memory; one that only had
// rows appended after its last one reads just those; any other change reads
// the session again. The answer is always that of `list_user_turn_rows` in
// one read transaction.
class UserTurnRowCache {
 public:
  using Rows = std::shared_ptr<const UserTurnRows>;

  // `go_on`, when given, sees each session's rows as they come and can end
  // the read there: the rows read so far are the answer.
  Result<std::vector<Rows>> read(const LedgerPool& pool, std::span<const std::string> session_ids,
                                 const std::function<bool(const Rows&)>& go_on = {});

 private:
  struct Counters {
    std::int64_t version = 0;
    std::int64_t rewrites = 0;
  };
  struct Entry {
    Counters at;
    Rows rows;
    // The event id of the last row, where a read of new rows starts.
    std::string last_id;
  };
  // Past this many sessions the memory starts afresh.
  static constexpr std::size_t kMaxEntries = 1024;

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The stored no-sync flag of a repository event; nothing when there is no row.
Result<std::optional<bool>> event_no_sync(const LedgerPool& pool, std::string_view event_id);

}  // namespace dadid::daemon::store
