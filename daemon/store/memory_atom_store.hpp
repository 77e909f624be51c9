#pragma once

// The ledger's local memories: `memory_atoms` with its FTS5 copy
// `memory_atoms_fts` (kept in step by triggers). Each operation is one
// statement on a pooled connection, outside any explicit transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/memory.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// A full-text match expression FTS5 always accepts: the runs of letters,
// numbers and "_" of `text`, without the operator words AND/OR/NOT in any
// case, joined by " OR ". Empty when no term remains.
std::string sanitize_fts_query(std::string_view text);

// Hit score from FTS5's bm25 value (lower is better): 1 / (1 + e^s), at most
// 1, so a better match scores higher.
double bm25_to_score(double bm25);

class MemoryAtomStore {
 public:
  explicit MemoryAtomStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Inserts the atom, or replaces every column of the row with its id.
  Result<void> upsert(const protocol::MemoryAtom& atom) const;
  // Best match first (ascending bm25). An empty expression returns no hits
  // without running the statement.
  Result<std::vector<protocol::MemoryHit>> search(std::string_view query_text, std::uint64_t limit) const;
  Result<std::optional<protocol::MemoryAtom>> get(std::string_view id) const;
  // Newest `created_at` first (compared as stored text).
  Result<std::vector<protocol::MemoryAtom>> list_recent(std::uint64_t limit) const;
  // Succeeds whether or not the id was stored.
  Result<void> delete_(std::string_view id) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
