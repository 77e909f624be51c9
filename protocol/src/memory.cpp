/*
 * Binds memory records to their JSON keys through constexpr field tables and offers text helpers
 * for atoms and hits. Provenance takes a longer path when read: json_read fills a plain wire
 * struct, try_from checks its caps, and the checked value is then moved out. Writing provenance
 * uses its own table and runs no cap check.
 */
#include "dadid_protocol/memory.hpp"

#include <fmt/format.h>

namespace dadid::protocol {

namespace {

constexpr auto kProvenanceWire = json::record<MemoryProvenanceWire>(
    "MemoryProvenanceWire",
    json::defaulted("sessionIds", &MemoryProvenanceWire::session_ids),
    json::optional("origin", &MemoryProvenanceWire::origin));

// Written with the same keys as the wire; read through `try_from` below.
constexpr auto kProvenance = json::record<MemoryProvenance>(
    "MemoryProvenance",
    json::defaulted("sessionIds", &MemoryProvenance::session_ids),
    json::optional("origin", &MemoryProvenance::origin));

constexpr auto kAtom = json::record<MemoryAtom>(
    "MemoryAtom",
    json::required("id", &MemoryAtom::id),
    json::required("content", &MemoryAtom::content),
    json::required("scope", &MemoryAtom::scope),
    json::optional("sourceRepo", &MemoryAtom::source_repo),
    json::required("createdAt", &MemoryAtom::created_at),
    json::required("tags", &MemoryAtom::tags),
    json::optional("provenance", &MemoryAtom::provenance));

// Unlike an atom, a hit may come without an id, so code that uses hits must cope with a missing
// memoryId.
constexpr auto kHit = json::record<MemoryHit>(
    "MemoryHit",
    json::optional("memoryId", &MemoryHit::memory_id),
    json::required("content", &MemoryHit::content),
    json::optional("score", &MemoryHit::score),
    json::optional("provenance", &MemoryHit::provenance));

}  // namespace

DADID_JSON_RECORD_IMPL(MemoryProvenanceWire, kProvenanceWire)

std::expected<MemoryProvenance, std::string> MemoryProvenance::try_from(MemoryProvenanceWire wire) {
  // The cap is inclusive: exactly kMaxSessionIds entries pass, and one more is refused before any
  // entry is looked at.
  if (wire.session_ids.size() > kMaxSessionIds) {
    return std::unexpected(fmt::format("sessionIds length {} exceeds cap {}", wire.session_ids.size(), kMaxSessionIds));
  }
  for (const auto& id : wire.session_ids) {
    // size() counts bytes, not characters, so an id with non-ASCII letters reaches the cap sooner.
    if (id.size() > kMaxSessionIdBytes) {
      return std::unexpected(fmt::format("sessionIds entry exceeds {}-byte cap: {} bytes", kMaxSessionIdBytes, id.size()));
    }
  }
  return MemoryProvenance{std::move(wire.session_ids), std::move(wire.origin)};
}

// The target is assigned only after both the decode and the cap check succeed, so a failure in
// either leaves it as it was.
bool json_read(json::Reader& reader, MemoryProvenance& value) {
  MemoryProvenanceWire wire;
  if (!json::read_record(reader, wire, kProvenanceWire)) return false;
  auto checked = MemoryProvenance::try_from(std::move(wire));
  // The message from try_from goes to the reader, so a broken cap is reported the same way as a
  // decoding error.
  if (!checked) return reader.fail(std::move(checked.error()));
  value = std::move(*checked);
  return true;
}
void json_write(std::string& out, const MemoryProvenance& value) { json::write_record(out, value, kProvenance); }
nlohmann::json json_to_value(const MemoryProvenance& value) { return json::record_to_value(value, kProvenance); }

nlohmann::json to_value(const std::optional<MemoryProvenance>& provenance) { return json::to_value(provenance); }

DADID_JSON_RECORD_IMPL(MemoryAtom, kAtom)
DADID_JSON_RECORD_IMPL(MemoryHit, kHit)

std::expected<MemoryAtom, json::DecodeError> read_memory_atom(std::string_view text) {
  return json::read_text<MemoryAtom>(text);
}
std::string write_memory_atom(const MemoryAtom& atom) { return json::write(atom); }

std::string write_memory_hits(const std::vector<MemoryHit>& hits) { return json::write(hits); }

void write_memory_hits_entry(json::PrettyObject& object, std::string_view name, const std::vector<MemoryHit>& hits) {
  // The hits are turned into JSON text first, and that text is what the object receives for the
  // member.
  object.member(name, write_memory_hits(hits));
}

}  // namespace dadid::protocol
