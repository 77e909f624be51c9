#pragma once

#include "dadid_json/pretty.hpp"
#include "dadid_json/record.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::protocol {

// Who may see a memory (also the scope of decision records and memory answers).
enum class MemoryScope { kPersonal, kWorkspace };
constexpr auto json_enum(MemoryScope) { return json::enum_spec("MemoryScope", "personal", "workspace"); }

// Provenance as it arrives, before its caps are checked.
struct MemoryProvenanceWire {
  std::vector<std::string> session_ids;
  std::optional<std::string> origin;

  friend bool operator==(const MemoryProvenanceWire&, const MemoryProvenanceWire&) = default;
};
DADID_JSON_RECORD(MemoryProvenanceWire);

// The agent sessions a memory came from. Read only through `try_from`, so a
// provenance from JSON holds at most 256 ids of at most 512 bytes each.
struct MemoryProvenance {
  static constexpr std::size_t kMaxSessionIds = 256;
  static constexpr std::size_t kMaxSessionIdBytes = 512;

  std::vector<std::string> session_ids;
  std::optional<std::string> origin;

  // The count is checked before any entry.
  static std::expected<MemoryProvenance, std::string> try_from(MemoryProvenanceWire wire);

  friend bool operator==(const MemoryProvenance&, const MemoryProvenance&) = default;
};
DADID_JSON_RECORD(MemoryProvenance);

// An absent provenance is null; a present one the object with sorted keys.
nlohmann::json to_value(const std::optional<MemoryProvenance>& provenance);

// One memory item. Its compact text is the input of the atom hash, so the
// key order and omissions of `write_memory_atom` are a contract.
struct MemoryAtom {
  std::string id;
  std::string content;
  MemoryScope scope = MemoryScope::kPersonal;
  std::optional<std::string> source_repo;
  std::string created_at;
  std::vector<std::string> tags;
  std::optional<MemoryProvenance> provenance;

  friend bool operator==(const MemoryAtom&, const MemoryAtom&) = default;
};
DADID_JSON_RECORD(MemoryAtom);

std::expected<MemoryAtom, json::DecodeError> read_memory_atom(std::string_view text);
std::string write_memory_atom(const MemoryAtom& atom);

// One result of a memory search; only ever written.
struct MemoryHit {
  std::optional<std::string> memory_id;
  std::string content;
  std::optional<double> score;
  std::optional<MemoryProvenance> provenance;

  friend bool operator==(const MemoryHit&, const MemoryHit&) = default;
};
DADID_JSON_RECORD(MemoryHit);

// Compact JSON array of hits.
std::string write_memory_hits(const std::vector<MemoryHit>& hits);
// The hits as the member `name` of a pretty-printed object (replay fixtures).
void write_memory_hits_entry(json::PrettyObject& object, std::string_view name, const std::vector<MemoryHit>& hits);

}  // namespace dadid::protocol
