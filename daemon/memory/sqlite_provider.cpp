/*
 * Answers memory operations from the ledger store, adding little beyond query assembly. Event
 * retrieval runs the same search as a direct query, with the event's summary as the query and the
 * limit fixed at construction. Storage operations pass straight through, so the store's results
 * and errors reach the caller unchanged.
 */
#include "daemon/memory/sqlite_provider.hpp"

namespace dadid::daemon::memory {

ProviderCapabilities SqliteMemoryProvider::capabilities() const {
  return {.name = "sqlite",
          .retrieval = RetrievalKind::Keyword,
          .deterministic = true,
          .supports_ingest = true,
          .supports_lifecycle = true};
}

Result<std::vector<protocol::MemoryHit>> SqliteMemoryProvider::hits_for_event(const protocol::DadidEvent& event,
                                                                              Seeds seeds) const {
  return search(event.summary, seeds, limit_);
}

Result<std::vector<protocol::MemoryHit>> SqliteMemoryProvider::search(std::string_view query, Seeds seeds,
                                                                      std::uint64_t limit) const {
  const std::string text = assemble_query_text(query, seeds);
  // Query "" with seeds "" and "" assembles to nothing, which is a successful search with no hits
  // rather than an error.
  if (text.empty()) return std::vector<protocol::MemoryHit>{};
  return store_.search(text, limit);
}

Result<void> SqliteMemoryProvider::ingest(const protocol::MemoryAtom& atom) const { return store_.upsert(atom); }

Result<std::optional<protocol::MemoryAtom>> SqliteMemoryProvider::get(std::string_view id) const {
  return store_.get(id);
}

Result<std::vector<protocol::MemoryAtom>> SqliteMemoryProvider::list_recent(std::uint64_t limit) const {
  return store_.list_recent(limit);
}

Result<void> SqliteMemoryProvider::delete_(std::string_view id) const { return store_.delete_(id); }

}  // namespace dadid::daemon::memory
