/*
 * Gives back ends their shared behaviour: a back end that implements just the plain retrieval
 * calls also answers the receipt-bearing ones, with the receipt absent. Query assembly lives here
 * too, so back ends that call it search for the same text.
 */
#include "daemon/memory/provider.hpp"

#include <fmt/format.h>

namespace dadid::daemon::memory {

std::string_view retrieval_kind_name(RetrievalKind kind) {
  switch (kind) {
    case RetrievalKind::Keyword: return "Keyword";
    case RetrievalKind::Semantic: return "Semantic";
  }
  // Reached only for a value outside the two enumerators; without it control would run off the
  // end.
  return "Keyword";
}

std::string ProviderCapabilities::text() const {
  return fmt::format("name={} retrieval={} deterministic={} supports_ingest={} supports_lifecycle={}", name,
                     retrieval_kind_name(retrieval), deterministic, supports_ingest, supports_lifecycle);
}

Result<RetrievalOutcome> MemoryProvider::hits_for_event_with_receipt(const protocol::DadidEvent& event,
                                                                     Seeds seeds) const {
  auto hits = hits_for_event(event, seeds);
  if (!hits) return fail(std::move(hits.error()));
  return RetrievalOutcome{std::move(*hits), std::nullopt};
}

Result<RetrievalOutcome> MemoryProvider::search_with_receipt(std::string_view query, Seeds seeds,
                                                             std::uint64_t limit) const {
  auto hits = search(query, seeds, limit);
  if (!hits) return fail(std::move(hits.error()));
  return RetrievalOutcome{std::move(*hits), std::nullopt};
}

std::string assemble_query_text(std::string_view query, Seeds seeds) {
  std::string out;
  // The space goes in only before a later non-empty part: "flaky test" with seeds "retry" and ""
  // gives "flaky test retry".
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out.append(part);
  };
  add(query);
  for (const auto& seed : seeds) add(seed);
  return out;
}

}  // namespace dadid::daemon::memory
