/*
 * Builds an answer from memory citations in a repeatable order and binds both types to JSON.
 * from_citations sorts the citations with citation_total_order, collects their ids in that order
 * and stores both lists. The order uses score, id and content, so the input order matters only
 * between citations equal in all three.
 */
#include "dadid_protocol/reactive_memory_answer.hpp"

#include <algorithm>
#include <cmath>

namespace dadid::protocol {

namespace {

constexpr auto kCitation = json::record<Citation>(
    "Citation",
    json::optional("memoryId", &Citation::memory_id),
    json::required("content", &Citation::content),
    json::optional("score", &Citation::score),
    json::optional("provenance", &Citation::provenance));

constexpr auto kAnswer = json::record<ReactiveMemoryAnswer>(
    "ReactiveMemoryAnswer",
    json::optional("answer", &ReactiveMemoryAnswer::answer),
    json::required("citations", &ReactiveMemoryAnswer::citations),
    json::required("memoryIds", &ReactiveMemoryAnswer::memory_ids),
    json::required("scope", &ReactiveMemoryAnswer::scope),
    json::optional("confidence", &ReactiveMemoryAnswer::confidence),
    json::optional("emptyReason", &ReactiveMemoryAnswer::empty_reason));

// 0: a number, 1: NaN, 2: no score. NaN gets its own rank so that it never
// compares equal to every number, which would break the sort's ordering.
int score_rank(const std::optional<double>& s) {
  if (!s) return 2;
  return std::isnan(*s) ? 1 : 0;
}

std::weak_ordering bytes_order(const std::string& a, const std::string& b) {
  // std::string compares through char_traits<char>, which compares as
  // unsigned char: byte order, proper prefix first.
  const int c = a.compare(b);
  if (c < 0) return std::weak_ordering::less;
  if (c > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace

DADID_JSON_RECORD_IMPL(Citation, kCitation)
DADID_JSON_RECORD_IMPL(ReactiveMemoryAnswer, kAnswer)

Citation Citation::from_hit(MemoryHit hit) {
  return Citation{std::move(hit.memory_id), std::move(hit.content), hit.score, std::move(hit.provenance)};
}

// Less means earlier in the list. Scores of 0.4, none, NaN and 0.9 end up as 0.9, 0.4, NaN, none.
// Provenance is not compared, so citations that differ only there are equivalent.
std::weak_ordering citation_total_order(const Citation& a, const Citation& b) {
  const int ra = score_rank(a.score);
  const int rb = score_rank(b.score);
  if (ra != rb) return ra < rb ? std::weak_ordering::less : std::weak_ordering::greater;
  if (ra == 0) {
    // Higher score first; 0.0 and -0.0 are equal numbers.
    if (*a.score > *b.score) return std::weak_ordering::less;
    if (*a.score < *b.score) return std::weak_ordering::greater;
  }
  // Reached when the scores tie, both are NaN or both are missing; a citation with an id then goes
  // before one without.
  if (a.memory_id.has_value() != b.memory_id.has_value()) {
    return a.memory_id ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  if (a.memory_id) {
    const auto by_id = bytes_order(*a.memory_id, *b.memory_id);
    if (by_id != 0) return by_id;
  }
  return bytes_order(a.content, b.content);
}

ReactiveMemoryAnswer ReactiveMemoryAnswer::from_citations(std::vector<Citation> citations, MemoryScope scope) {
  ReactiveMemoryAnswer out;
  out.scope = scope;
  // An empty input gives an answer with no citations and a stated reason, rather than an error.
  if (citations.empty()) {
    out.empty_reason = EmptyReason::kNoMatchingMemory;
    return out;
  }
  // A stable sort keeps equivalent citations in their incoming order, which keeps the output
  // repeatable.
  std::stable_sort(citations.begin(), citations.end(),
                   [](const Citation& a, const Citation& b) { return citation_total_order(a, b) < 0; });
  // Must run before the citations are moved away below. Citations without an id are skipped and
  // repeated ids are kept, so positions in memory_ids need not match positions in citations.
  for (const auto& c : citations) {
    if (c.memory_id) out.memory_ids.push_back(*c.memory_id);
  }
  out.citations = std::move(citations);
  return out;
}

std::string ReactiveMemoryAnswer::serialize() const { return json::write(*this); }

nlohmann::json to_value(const Citation& citation) { return json::to_value(citation); }

}  // namespace dadid::protocol
