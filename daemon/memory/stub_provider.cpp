/*
 * Lets retrieval succeed with no hits while storage operations fail, so a caller can run without a
 * store and still learn that its write or lookup was not carried out.
 */
#include "daemon/memory/stub_provider.hpp"

namespace dadid::daemon::memory {

namespace {
// The operation comes first in the message: "ingest" becomes "ingest (stub provider)". The view is
// copied to a string because the suffix is appended to it.
DaemonError unsupported(std::string_view op) { return DaemonError::unsupported(std::string(op) + " (stub provider)"); }
}  // namespace

ProviderCapabilities StubMemoryProvider::capabilities() const {
  return {.name = "stub",
          .retrieval = RetrievalKind::Keyword,
          .deterministic = true,
          .supports_ingest = false,
          .supports_lifecycle = false};
}

Result<std::vector<protocol::MemoryHit>> StubMemoryProvider::hits_for_event(const protocol::DadidEvent&,
                                                                            Seeds) const {
  return std::vector<protocol::MemoryHit>{};
}

Result<std::vector<protocol::MemoryHit>> StubMemoryProvider::search(std::string_view, Seeds, std::uint64_t) const {
  return std::vector<protocol::MemoryHit>{};
}

Result<void> StubMemoryProvider::ingest(const protocol::MemoryAtom&) const { return fail(unsupported("ingest")); }

Result<std::optional<protocol::MemoryAtom>> StubMemoryProvider::get(std::string_view) const {
  // An error, not an absent atom: absence would claim that the id had been looked up and not
  // found.
  return fail(unsupported("get"));
}

Result<std::vector<protocol::MemoryAtom>> StubMemoryProvider::list_recent(std::uint64_t) const {
  return fail(unsupported("list_recent"));
}

Result<void> StubMemoryProvider::delete_(std::string_view) const { return fail(unsupported("delete")); }

}  // namespace dadid::daemon::memory
