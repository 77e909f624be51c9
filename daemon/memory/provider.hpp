#pragma once

// The one operation set every reader and writer of memories goes through.
// Exactly one back end is chosen at start-up; callers hold it as a
// `std::shared_ptr<const MemoryProvider>` and never learn which it is beyond
// its capabilities. Operations block (callers run them on the blocking pool),
// may run concurrently, and return errors as values. An `Unsupported` error
// means the back end lacks the operation and nothing was changed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "dadid_protocol/memory.hpp"
#include "dadid_protocol/retrieval_receipt.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::memory {

enum class RetrievalKind { Keyword, Semantic };

// "Keyword" / "Semantic".
std::string_view retrieval_kind_name(RetrievalKind kind);

struct ProviderCapabilities {
  std::string_view name;
  RetrievalKind retrieval = RetrievalKind::Keyword;
  bool deterministic = false;
  bool supports_ingest = false;
  bool supports_lifecycle = false;

  // "name=sqlite retrieval=Keyword deterministic=true ..." (the start-up line).
  std::string text() const;

  friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

struct RetrievalOutcome {
  std::vector<protocol::MemoryHit> hits;  // best first
  std::optional<protocol::RetrievalReceipt> receipt;

  friend bool operator==(const RetrievalOutcome&, const RetrievalOutcome&) = default;
};

using Seeds = std::span<const std::string>;

class MemoryProvider {
 public:
  virtual ~MemoryProvider() = default;

  virtual ProviderCapabilities capabilities() const = 0;
  virtual Result<std::vector<protocol::MemoryHit>> hits_for_event(const protocol::DadidEvent& event,
                                                                  Seeds seeds) const = 0;
  // Default: the plain hits with no receipt.
  virtual Result<RetrievalOutcome> hits_for_event_with_receipt(const protocol::DadidEvent& event, Seeds seeds) const;
  virtual Result<std::vector<protocol::MemoryHit>> search(std::string_view query, Seeds seeds,
                                                          std::uint64_t limit) const = 0;
  // Default: the plain hits with no receipt.
  virtual Result<RetrievalOutcome> search_with_receipt(std::string_view query, Seeds seeds,
                                                       std::uint64_t limit) const;
  virtual Result<void> ingest(const protocol::MemoryAtom& atom) const = 0;
  virtual Result<std::optional<protocol::MemoryAtom>> get(std::string_view id) const = 0;
  // Newest first.
  virtual Result<std::vector<protocol::MemoryAtom>> list_recent(std::uint64_t limit) const = 0;
  // `delete`, spelled so C++ accepts it.
  virtual Result<void> delete_(std::string_view id) const = 0;

 protected:
  MemoryProvider() = default;
  MemoryProvider(const MemoryProvider&) = default;
  MemoryProvider& operator=(const MemoryProvider&) = default;
};

// The hit limit the real back ends use for event retrieval.
inline constexpr std::uint64_t kEventHitLimit = 5;

// The query and every non-empty seed, in that order, joined by one space;
// nothing is trimmed. Empty when there is nothing to search for, in which case
// the back ends answer with no hits without touching storage or the network.
std::string assemble_query_text(std::string_view query, Seeds seeds);

}  // namespace dadid::daemon::memory
