/*
 * Declares a back end made of a ledger store and an event limit, both set at construction; its
 * operations are const. The receipt-bearing calls are not overridden, so the base class forwards
 * them to the plain ones here.
 */
#pragma once

// Memories kept in the ledger and found by FTS5 keyword match (bm25 ranked).
// Deterministic: never gives a retrieval receipt.

#include "daemon/memory/provider.hpp"
#include "daemon/store/memory_atom_store.hpp"

namespace dadid::daemon::memory {

class SqliteMemoryProvider final : public MemoryProvider {
 public:
  // The pool is moved into the store, which lives as long as this provider. `limit` governs event
  // retrieval alone; `search` uses its caller's limit.
  explicit SqliteMemoryProvider(store::LedgerPool pool, std::uint64_t limit = kEventHitLimit)
      : store_(std::move(pool)), limit_(limit) {}

  ProviderCapabilities capabilities() const override;
  Result<std::vector<protocol::MemoryHit>> hits_for_event(const protocol::DadidEvent& event,
                                                          Seeds seeds) const override;
  Result<std::vector<protocol::MemoryHit>> search(std::string_view query, Seeds seeds,
                                                  std::uint64_t limit) const override;
  Result<void> ingest(const protocol::MemoryAtom& atom) const override;
  Result<std::optional<protocol::MemoryAtom>> get(std::string_view id) const override;
  Result<std::vector<protocol::MemoryAtom>> list_recent(std::uint64_t limit) const override;
  Result<void> delete_(std::string_view id) const override;

 private:
  store::MemoryAtomStore store_;
  std::uint64_t limit_;
};

}  // namespace dadid::daemon::memory
