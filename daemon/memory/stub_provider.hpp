#pragma once

// The back end when no memory store is configured: searches find nothing,
// every storage operation is unsupported. It has no state.

#include "daemon/memory/provider.hpp"

namespace dadid::daemon::memory {

class StubMemoryProvider final : public MemoryProvider {
 public:
  ProviderCapabilities capabilities() const override;
  Result<std::vector<protocol::MemoryHit>> hits_for_event(const protocol::DadidEvent& event,
                                                          Seeds seeds) const override;
  Result<std::vector<protocol::MemoryHit>> search(std::string_view query, Seeds seeds,
                                                  std::uint64_t limit) const override;
  Result<void> ingest(const protocol::MemoryAtom& atom) const override;
  Result<std::optional<protocol::MemoryAtom>> get(std::string_view id) const override;
  Result<std::vector<protocol::MemoryAtom>> list_recent(std::uint64_t limit) const override;
  Result<void> delete_(std::string_view id) const override;
};

}  // namespace dadid::daemon::memory
