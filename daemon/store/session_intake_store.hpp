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

// What a reader keeps of each session's user rows, carried forward as rows
// are added instead of the rows themselves, so that what stays in memory is
// what the reader needs and a session's new rows cost only their own work.
// The counters of the session's events the state was made at are kept by
// triggers of the ledger, whoever writes. A session whose counters are
// unchanged gives its state as it was; one that only had rows appended after
// its last one folds just those into it; any other change makes the state
// afresh from every row. The state always stands for the rows
// `list_user_turn_rows` gives in one read transaction.
class UserTurnRowCache {
 public:
  using State = std::shared_ptr<const void>;
  // The state of `session_id` after `rows`: `before` is the state of the
  // rows before them (null when `rows` are the session's first) and
  // `previous` the last of those rows (null with none). A session read
  // whole is folded in pieces, in order.
  using Fold = std::function<State(const std::string& session_id, const State& before, const UserTurnRow* previous,
                                   std::vector<UserTurnRow> rows)>;

  explicit UserTurnRowCache(Fold fold);

  // `go_on`, when given, sees each session's state as it comes and can end
  // the read there: the states read so far are the answer.
  Result<std::vector<State>> read(const LedgerPool& pool, std::span<const std::string> session_ids,
                                  const std::function<bool(const State&)>& go_on = {});

 private:
  struct Counters {
    std::int64_t version = 0;
    std::int64_t rewrites = 0;
  };
  struct Entry {
    Counters at;
    State state;
    // The last row and its event id, where a read of new rows starts.
    std::optional<UserTurnRow> last;
    std::string last_id;
  };
  // Past this many sessions the memory starts afresh.
  static constexpr std::size_t kMaxEntries = 1024;

  Fold fold_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The same with a typed state: `fold(session_id, const T* before, const
// UserTurnRow* previous, std::vector<UserTurnRow> rows)` gives a
// std::shared_ptr<const T>.
template <class T>
class UserTurnFoldCache {
 public:
  using Ptr = std::shared_ptr<const T>;

  template <class F>
  explicit UserTurnFoldCache(F fold)
      : cache_([fold = std::move(fold)](const std::string& session_id, const UserTurnRowCache::State& before,
                                        const UserTurnRow* previous,
                                        std::vector<UserTurnRow> rows) -> UserTurnRowCache::State {
          return fold(session_id, static_cast<const T*>(before.get()), previous, std::move(rows));
        }) {}

  Result<std::vector<Ptr>> read(const LedgerPool& pool, std::span<const std::string> session_ids,
                                const std::function<bool(const Ptr&)>& go_on = {}) {
    std::function<bool(const UserTurnRowCache::State&)> untyped;
    if (go_on) untyped = [&](const UserTurnRowCache::State& s) { return go_on(std::static_pointer_cast<const T>(s)); };
    DADID_ASSIGN_OR_RETURN(auto states, cache_.read(pool, session_ids, untyped));
    std::vector<Ptr> out;
    out.reserve(states.size());
    for (auto& s : states) out.push_back(std::static_pointer_cast<const T>(std::move(s)));
    return out;
  }

 private:
  UserTurnRowCache cache_;
};

// The stored no-sync flag of a repository event; nothing when there is no row.
Result<std::optional<bool>> event_no_sync(const LedgerPool& pool, std::string_view event_id);

}  // namespace dadid::daemon::store
