#pragma once

#include "dadid_protocol/memory.hpp"

#include <compare>
#include <optional>
#include <string>
#include <vector>

namespace dadid::protocol {

// Why an answer cites nothing.
enum class EmptyReason { kEmptyQuery, kNoMatchingMemory };
constexpr auto json_enum(EmptyReason) { return json::enum_spec("EmptyReason", "empty_query", "no_matching_memory"); }

// One memory cited by an answer; the same shape as a memory hit.
struct Citation {
  std::optional<std::string> memory_id;
  std::string content;
  std::optional<double> score;
  std::optional<MemoryProvenance> provenance;

  static Citation from_hit(MemoryHit hit);

  friend bool operator==(const Citation&, const Citation&) = default;
};
DADID_JSON_RECORD(Citation);

// The listing order of citations: scored before unscored, higher score first
// (a NaN score after every number and before no score), then identified
// before anonymous in byte order of the id, then byte order of the content.
// A strict weak ordering for every input, NaN included.
std::weak_ordering citation_total_order(const Citation& a, const Citation& b);

// What the memory returns for an agent's question. `answer` and `confidence`
// are never filled by the daemon.
struct ReactiveMemoryAnswer {
  std::optional<std::string> answer;
  std::vector<Citation> citations;
  std::vector<std::string> memory_ids;
  MemoryScope scope = MemoryScope::kPersonal;
  std::optional<double> confidence;
  std::optional<EmptyReason> empty_reason;

  // Sorts the citations (stably) and lists their memory ids in that order;
  // with no citations the answer says no memory matched.
  static ReactiveMemoryAnswer from_citations(std::vector<Citation> citations, MemoryScope scope);

  // Compact JSON text.
  std::string serialize() const;

  friend bool operator==(const ReactiveMemoryAnswer&, const ReactiveMemoryAnswer&) = default;
};
DADID_JSON_RECORD(ReactiveMemoryAnswer);

// A citation as a generic value (keys sorted when written).
nlohmann::json to_value(const Citation& citation);

}  // namespace dadid::protocol
