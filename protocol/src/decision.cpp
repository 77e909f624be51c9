/*
 * Turns Decision records into JSON and back, and applies their size limits. Each reader hands its
 * input to the json layer, which decodes through the kDecision table; the list codecs bound
 * entities and provenance while these are read, and check_decision measures the remaining text and
 * id fields. A limit that is passed becomes a message, and an empty optional means the value is
 * accepted.
 */
#include "dadid_protocol/decision.hpp"

#include <fmt/format.h>

namespace dadid::protocol {

std::string_view decision_status_name(DecisionStatus status) { return json::display_form(status); }

namespace {

// size() counts bytes, so a two-byte UTF-8 letter uses two of the cap. A value of exactly cap
// bytes passes; one byte more yields the message.
std::optional<std::string> check_text(std::string_view key, const std::string& value, std::size_t cap) {
  if (value.size() > cap) return fmt::format("decision {} exceeds {}-byte cap: {} bytes", key, cap, value.size());
  return std::nullopt;
}

std::optional<std::string> check_text(std::string_view key, const std::optional<std::string>& value,
                                      std::size_t cap) {
  if (!value) return std::nullopt;
  return check_text(key, *value, cap);
}

}  // namespace

std::optional<std::string> check_id_cap(std::string_view key, const std::optional<std::string>& value) {
  return check_text(key, value, kDecisionIdCap);
}

namespace {

// "entities": the count is checked before the name of the entry that breaks
// it, and both failures name the list.
struct EntityList {
  // Reads the array by hand instead of through the plain vector codec, so that an oversized list
  // stops at the first entry past the cap rather than after everything has been stored.
  static bool read(json::Reader& r, std::vector<DecisionEntity>& v) {
    if (r.peek() != json::Reader::Type::kArray) {
      return r.fail_type(fmt::format("an array of at most {} entities", kDecisionListCap));
    }
    if (!r.begin_array()) return false;
    v.clear();
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      const auto step = r.next_element(first);
      if (step == json::Reader::Step::kEnd) return true;
      if (step == json::Reader::Step::kError) return false;
      r.push_index(i);
      DecisionEntity entity;
      if (!json::Codec<DecisionEntity>::read(r, entity)) return false;
      // The index leaves the path before the limits are tested, which is why those failures point
      // at the list while a failure inside an entity keeps its index.
      r.pop_path();
      // v holds only accepted entries, so with a cap of N the entry at index N is decoded and then
      // refused.
      if (v.size() >= kDecisionListCap) return r.fail(fmt::format("entities exceeds {}-entry cap", kDecisionListCap));
      if (entity.name.size() > kDecisionIdCap) {
        return r.fail(fmt::format("entity name exceeds {}-byte cap: {} bytes", kDecisionIdCap, entity.name.size()));
      }
      v.push_back(std::move(entity));
    }
  }
  static void write(std::string& out, const std::vector<DecisionEntity>& v) {
    json::Codec<std::vector<DecisionEntity>>::write(out, v);
  }
  static nlohmann::json to_value(const std::vector<DecisionEntity>& v) {
    return json::Codec<std::vector<DecisionEntity>>::to_value(v);
  }
};

// Policy for BoundedList: the two limits and the wording of the errors for provenance. Lengths are
// in bytes, and the caps are the ones used for entities and ids.
struct ProvenanceLimits {
  static constexpr std::size_t kMaxEntries = kDecisionListCap;
  static constexpr std::size_t kMaxBytes = kDecisionIdCap;
  static std::string expecting() { return fmt::format("an array of at most {} ids", kMaxEntries); }
  static std::string too_many() { return fmt::format("provenance exceeds {}-entry cap", kMaxEntries); }
  static std::string too_long(std::size_t n) {
    return fmt::format("provenance entry exceeds {}-byte cap: {} bytes", kMaxBytes, n);
  }
};

constexpr auto kDecisionEntity = json::record<DecisionEntity>("RawEntity",
                                                              json::required("kind", &DecisionEntity::kind),
                                                              json::required("name", &DecisionEntity::name));

// Reports the first failing field only, so the order here decides which message a record with
// several long fields gets. The keys are the JSON names rather than the member names. Entities and
// provenance are left out because their codecs carry the limits.
std::optional<std::string> check_decision(const Decision& d) {
  if (auto e = check_text("id", d.id, kDecisionIdCap)) return e;
  if (auto e = check_text("claim", d.claim, kDecisionTextCap)) return e;
  if (auto e = check_text("reasoning", d.reasoning, kDecisionTextCap)) return e;
  if (auto e = check_text("supersedeReason", d.supersede_reason, kDecisionTextCap)) return e;
  if (auto e = check_text("resolutionReason", d.resolution_reason, kDecisionTextCap)) return e;
  if (auto e = check_id_cap("supersededBy", d.superseded_by)) return e;
  if (auto e = check_id_cap("sessionId", d.session_id)) return e;
  return std::nullopt;
}

// Empty entities and provenance are left out of the written object, so their absence and an empty
// list mean the same to a reader.
constexpr auto kDecision =
    json::record<Decision>(
        "Raw",
        json::required("id", &Decision::id),
        json::required("claim", &Decision::claim),
        json::optional("reasoning", &Decision::reasoning),
        json::required("kind", &Decision::kind),
        json::defaulted("entities", &Decision::entities).omit_when_empty().with_codec<EntityList>(),
        json::required("confidence", &Decision::confidence),
        json::required("status", &Decision::status),
        json::required("scope", &Decision::scope),
        json::optional("sessionId", &Decision::session_id),
        json::defaulted("provenance", &Decision::provenance)
            .omit_when_empty()
            .with_codec<json::BoundedList<ProvenanceLimits>>(),
        json::required("createdAt", &Decision::created_at),
        json::optional("supersededBy", &Decision::superseded_by),
        json::optional("supersedeReason", &Decision::supersede_reason),
        json::optional("resolutionReason", &Decision::resolution_reason),
        json::optional("resolvedAt", &Decision::resolved_at))
        .check(&check_decision);

}  // namespace

DADID_JSON_RECORD_IMPL(DecisionEntity, kDecisionEntity)
DADID_JSON_RECORD_IMPL(Decision, kDecision)

std::expected<Decision, json::DecodeError> read_decision(std::string_view text) {
  return json::read_text<Decision>(text);
}
std::expected<Decision, json::DecodeError> read_decision_body(std::string_view body) {
  return json::read_body<Decision>(body);
}
std::expected<Decision, json::DecodeError> read_decision_value(const nlohmann::json& value) {
  return json::read_value<Decision>(value);
}
std::string write_decision(const Decision& decision) { return json::write(decision); }
nlohmann::json to_value(const Decision& decision) { return json::to_value(decision); }
nlohmann::json to_value(const std::vector<Decision>& decisions) { return json::to_value(decisions); }

}  // namespace dadid::protocol
