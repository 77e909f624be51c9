/*
 * Maps the envelope types to JSON and checks an answer against the caps and grammars before it is
 * sent. SurfaceEnvelopeResponse::validate walks the envelopes in order and hands each to
 * per-section helpers, which return a Check; DADID_TRY passes the first failure up, so the order
 * of the checks decides which message is reported. validate_envelope_refs runs the ref grammar
 * alone, letting a caller drop single cards before the whole answer is judged. Paths in the
 * messages use the C++ field names, such as recommended_actions, not the JSON keys.
 */
#include "daemon/surface/envelope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "dadid_json/try.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::surface {

namespace {

// These layouts pair each JSON key with its member. The keys are camelCase where the members are
// snake_case, so renaming a member leaves the output alone, but changing a key string changes what
// the app receives.
constexpr auto kProject =
    json::record<SurfaceProject>("SurfaceProject", json::required("label", &SurfaceProject::label),
                                 json::required("scopeKind", &SurfaceProject::scope_kind));
constexpr auto kStage = json::record<SurfaceStage>("SurfaceStage", json::required("current", &SurfaceStage::current),
                                                   json::required("steps", &SurfaceStage::steps));
constexpr auto kCard = json::record<EvidenceCard>(
    "EvidenceCard", json::required("label", &EvidenceCard::label), json::required("kind", &EvidenceCard::kind),
    json::required("summary", &EvidenceCard::summary), json::required("refs", &EvidenceCard::refs));
constexpr auto kAction = json::record<SurfaceAction>(
    "SurfaceAction", json::required("id", &SurfaceAction::id), json::required("label", &SurfaceAction::label),
    json::required("style", &SurfaceAction::style), json::required("enabled", &SurfaceAction::enabled),
    json::optional("disabledReason", &SurfaceAction::disabled_reason).write_null());
constexpr auto kStep = json::record<AgentStep>("AgentStep", json::required("text", &AgentStep::text),
                                               json::required("refs", &AgentStep::refs));
constexpr auto kContext = json::record<ContextItem>(
    "ContextItem", json::required("agent", &ContextItem::agent), json::required("label", &ContextItem::label),
    json::required("summary", &ContextItem::summary), json::required("observedAt", &ContextItem::observed_at),
    json::required("refs", &ContextItem::refs));
constexpr auto kProvenance = json::record<SurfaceProvenance>(
    "SurfaceProvenance", json::required("generatedAt", &SurfaceProvenance::generated_at),
    json::required("decisionRefs", &SurfaceProvenance::decision_refs));
constexpr auto kEnvelope = json::record<DadidSurfaceEnvelope>(
    "DadidSurfaceEnvelope", json::required("id", &DadidSurfaceEnvelope::id),
    json::required("kind", &DadidSurfaceEnvelope::kind), json::required("project", &DadidSurfaceEnvelope::project),
    json::required("title", &DadidSurfaceEnvelope::title), json::required("summary", &DadidSurfaceEnvelope::summary),
    json::required("confidence", &DadidSurfaceEnvelope::confidence),
    json::required("stage", &DadidSurfaceEnvelope::stage), json::required("evidence", &DadidSurfaceEnvelope::evidence),
    json::required("recommendedActions", &DadidSurfaceEnvelope::recommended_actions),
    json::required("nextAgentSteps", &DadidSurfaceEnvelope::next_agent_steps),
    json::required("recentContext", &DadidSurfaceEnvelope::recent_context),
    json::required("provenance", &DadidSurfaceEnvelope::provenance));
constexpr auto kResponse = json::record<SurfaceEnvelopeResponse>(
    "SurfaceEnvelopeResponse", json::required("envelopes", &SurfaceEnvelopeResponse::envelopes));

// Keep the array size equal to the number of names: a spare slot would hold an empty view, and a
// ref such as ":abc" would then pass as having a known kind.
constexpr std::array<std::string_view, 6> kRefKinds = {"rule", "event", "memory", "session", "fixture", "guidance"};
// The longest kind, "guidance", gives at most 8 + 1 + 100 = 109 bytes, so for a known kind this
// limit is reached before MAX_REF (128).
constexpr std::size_t kMaxRefId = 100;
constexpr std::size_t kMaxActionId = 64;

// Wraps the message so that a function returning Check can return it directly as its failure.
std::unexpected<std::string> violation(std::string message) { return std::unexpected(std::move(message)); }

// The limit itself is allowed: a title of 256 bytes passes, and one of 257 gives "title: 257 bytes
// exceeds MAX_SHORT (256)".
Check cap(std::string_view path, std::string_view text, std::size_t limit, std::string_view cap_name) {
  if (text.size() <= limit) return {};
  return violation(fmt::format("{}: {} bytes exceeds {} ({})", path, text.size(), cap_name, limit));
}
Check short_text(std::string_view path, std::string_view text) { return cap(path, text, MAX_SHORT, "MAX_SHORT"); }
Check summary_text(std::string_view path, std::string_view text) {
  return cap(path, text, MAX_SUMMARY, "MAX_SUMMARY");
}

// "{path}: {n} items exceeds {NAME} ({cap})"
Check count(std::string_view path, std::size_t n, std::size_t limit, std::string_view cap_name,
            std::string_view noun = "items") {
  // Inclusive as well: 8 evidence cards pass, and 9 give "evidence: 9 cards exceeds MAX_EVIDENCE
  // (8)".
  if (n <= limit) return {};
  return violation(fmt::format("{}: {} {} exceeds {} ({})", path, n, noun, cap_name, limit));
}

// The list length is tested before any entry, so a list of 9 refs is reported for its length even
// if its first ref is malformed. Entries are then named by position, as in "evidence[0].refs[2]".
Check refs(std::string_view path, const std::vector<std::string>& list) {
  DADID_TRY(count(fmt::format("{}.refs", path), list.size(), MAX_REFS_PER, "MAX_REFS_PER"));
  for (std::size_t k = 0; k < list.size(); ++k) DADID_TRY(validate_ref(fmt::format("{}.refs[{}]", path, k), list[k]));
  return {};
}

// Plain range tests match ASCII only and accept negative char values, which bytes of multi-byte
// UTF-8 can be and for which std::isalnum is undefined.
bool envelope_digit(char c) { return c >= '0' && c <= '9'; }
bool envelope_alnum(char c) { return envelope_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Narrower than the ref id alphabet: lowercase letters only, and no '.' or ':'. "copy_agent_step"
// passes, while "Copy" and the empty id fail.
bool valid_action_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxActionId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return envelope_digit(c) || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  });
}

Check stage(const SurfaceStage& s) {
  DADID_TRY(count("stage.steps", s.steps.size(), MAX_STAGE_STEPS, "MAX_STAGE_STEPS"));
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    DADID_TRY(cap(fmt::format("stage.steps[{}]", i), s.steps[i], MAX_STEP_ITEM, "MAX_STEP_ITEM"));
  }
  // The match is exact and case-sensitive. An empty steps list passes the loops above but fails
  // here, because nothing can be found in it, so every envelope needs at least one step.
  if (std::find(s.steps.begin(), s.steps.end(), s.current) == s.steps.end()) {
    return violation(fmt::format("stage.current {} is not in stage.steps", quote_literal(s.current)));
  }
  return {};
}

// The card's kind needs no test, being an enum with a fixed set of wire names. Label, summary and
// refs are tested in that order for one card before the next card is looked at.
Check evidence(const std::vector<EvidenceCard>& cards) {
  DADID_TRY(count("evidence", cards.size(), MAX_EVIDENCE, "MAX_EVIDENCE", "cards"));
  for (std::size_t j = 0; j < cards.size(); ++j) {
    const std::string path = fmt::format("evidence[{}]", j);
    DADID_TRY(short_text(path + ".label", cards[j].label));
    DADID_TRY(summary_text(path + ".summary", cards[j].summary));
    DADID_TRY(refs(path, cards[j].refs));
  }
  return {};
}

Check actions(const std::vector<SurfaceAction>& list) {
  DADID_TRY(count("recommended_actions", list.size(), MAX_ACTIONS, "MAX_ACTIONS"));
  for (std::size_t j = 0; j < list.size(); ++j) {
    const auto& a = list[j];
    const std::string path = fmt::format("recommended_actions[{}]", j);
    if (!valid_action_id(a.id)) {
      // The doubled braces are fmt escapes and print as {1,64}. The pattern is written out by
      // hand, so a change to valid_action_id or kMaxActionId has to be repeated here.
      return violation(fmt::format("{}.id {} does not match ^[a-z0-9_-]{{1,64}}$", path, quote_literal(a.id)));
    }
    DADID_TRY(short_text(path + ".label", a.label));
    // The rule runs one way: a disabled action needs a reason, but an enabled one may carry a
    // reason too, and the next check caps it either way.
    if (!a.enabled && !a.disabled_reason) return violation(path + ": disabled action must carry disabled_reason");
    if (a.disabled_reason) DADID_TRY(summary_text(path + ".disabled_reason", *a.disabled_reason));
  }
  return {};
}

// Step text has the summary cap of 1024 bytes, not the 256 of a label. An empty list passes.
Check agent_steps(const std::vector<AgentStep>& list) {
  DADID_TRY(count("next_agent_steps", list.size(), MAX_AGENT_STEPS, "MAX_AGENT_STEPS"));
  for (std::size_t j = 0; j < list.size(); ++j) {
    const std::string path = fmt::format("next_agent_steps[{}]", j);
    DADID_TRY(summary_text(path + ".text", list[j].text));
    DADID_TRY(refs(path, list[j].refs));
  }
  return {};
}

Check context(const std::vector<ContextItem>& list) {
  DADID_TRY(count("recent_context", list.size(), MAX_CONTEXT, "MAX_CONTEXT"));
  for (std::size_t j = 0; j < list.size(); ++j) {
    const auto& item = list[j];
    const std::string path = fmt::format("recent_context[{}]", j);
    DADID_TRY(short_text(path + ".label", item.label));
    DADID_TRY(summary_text(path + ".summary", item.summary));
    // Tested before the item's refs, so a bad timestamp hides a bad ref in the same item.
    if (!valid_rfc3339_millis(item.observed_at)) {
      return violation(fmt::format("{}.observed_at {} is not a valid RFC 3339 millis timestamp", path,
                                   quote_literal(item.observed_at)));
    }
    DADID_TRY(refs(path, item.refs));
  }
  return {};
}

// Single text fields go first, then the lists, then provenance. stage.current is capped before
// stage() runs because stage() quotes it in its message, which keeps that quoted value to at most
// 256 bytes of input.
Check envelope(const DadidSurfaceEnvelope& e) {
  DADID_TRY(short_text("id", e.id));
  DADID_TRY(short_text("title", e.title));
  DADID_TRY(summary_text("summary", e.summary));
  DADID_TRY(short_text("project.label", e.project.label));
  DADID_TRY(short_text("stage.current", e.stage.current));
  DADID_TRY(stage(e.stage));
  DADID_TRY(evidence(e.evidence));
  DADID_TRY(actions(e.recommended_actions));
  DADID_TRY(agent_steps(e.next_agent_steps));
  DADID_TRY(context(e.recent_context));
  return validate_provenance(e.provenance);
}

}  // namespace

// Ties each record the header declares to its layout above. These lines stand outside the unnamed
// namespace, as the header's declarations do.
DADID_JSON_RECORD_IMPL(SurfaceProject, kProject)
DADID_JSON_RECORD_IMPL(SurfaceStage, kStage)
DADID_JSON_RECORD_IMPL(EvidenceCard, kCard)
DADID_JSON_RECORD_IMPL(SurfaceAction, kAction)
DADID_JSON_RECORD_IMPL(AgentStep, kStep)
DADID_JSON_RECORD_IMPL(ContextItem, kContext)
DADID_JSON_RECORD_IMPL(SurfaceProvenance, kProvenance)
DADID_JSON_RECORD_IMPL(DadidSurfaceEnvelope, kEnvelope)
DADID_JSON_RECORD_IMPL(SurfaceEnvelopeResponse, kResponse)

bool valid_rfc3339_millis(std::string_view t) {
  // Digits everywhere but the seven separator positions.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  // Equal lengths make the shared index below valid for both strings. This also refuses a time
  // without milliseconds, which is 20 characters instead of 24.
  if (t.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A 'd' in the shape asks for a digit; any other shape character must match itself.
    // "2024-99-99T99:99:99.999Z" therefore passes, while a space in place of 'T' fails.
    if (kShape[i] == 'd' ? !envelope_digit(t[i]) : t[i] != kShape[i]) return false;
  }
  return true;
}

Check validate_ref(std::string_view path, std::string_view ref) {
  // Length comes before grammar so that an oversized ref gets its own message with its byte count.
  if (ref.size() > MAX_REF) {
    return violation(fmt::format("{}: ref {} is {} bytes, exceeds MAX_REF ({})", path, quote_literal(ref), ref.size(),
                                 MAX_REF));
  }
  // The first colon splits the ref, and later ones belong to the id: "session:a:b" has kind
  // "session" and id "a:b".
  const std::size_t colon = ref.find(':');
  const bool grammar = [&] {
    // Has to come before the split: npos + 1 wraps to 0, and the whole text would be taken as the
    // id.
    if (colon == std::string_view::npos) return false;
    const std::string_view kind = ref.substr(0, colon);
    const std::string_view id = ref.substr(colon + 1);
    if (std::find(kRefKinds.begin(), kRefKinds.end(), kind) == kRefKinds.end()) return false;
    if (id.empty() || id.size() > kMaxRefId) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return envelope_alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
  }();
  if (!grammar) return violation(fmt::format("{}: ref {} does not match the ref grammar", path, quote_literal(ref)));
  return {};
}

// Accepts an empty decision_refs list, which dogfood cards have, but not an empty timestamp.
Check validate_provenance(const SurfaceProvenance& p) {
  if (!valid_rfc3339_millis(p.generated_at)) {
    return violation(fmt::format("provenance.generated_at {} is not a valid RFC 3339 millis timestamp",
                                 quote_literal(p.generated_at)));
  }
  DADID_TRY(count("provenance.decision_refs", p.decision_refs.size(), MAX_DECISION_REFS, "MAX_DECISION_REFS"));
  for (std::size_t i = 0; i < p.decision_refs.size(); ++i) {
    DADID_TRY(validate_ref(fmt::format("provenance.decision_refs[{}]", i), p.decision_refs[i]));
  }
  return {};
}

// Applies the grammar only, without the list length caps, which validate still enforces. A new ref
// list on the envelope must be added here as well as to envelope(); otherwise one bad ref in it
// passes this filter and then fails the whole answer.
Check validate_envelope_refs(const DadidSurfaceEnvelope& e) {
  const auto each = [](std::string_view path, const std::vector<std::string>& list) -> Check {
    for (std::size_t k = 0; k < list.size(); ++k) DADID_TRY(validate_ref(fmt::format("{}[{}]", path, k), list[k]));
    return {};
  };
  for (std::size_t j = 0; j < e.evidence.size(); ++j) {
    DADID_TRY(each(fmt::format("evidence[{}].refs", j), e.evidence[j].refs));
  }
  for (std::size_t j = 0; j < e.next_agent_steps.size(); ++j) {
    DADID_TRY(each(fmt::format("next_agent_steps[{}].refs", j), e.next_agent_steps[j].refs));
  }
  for (std::size_t j = 0; j < e.recent_context.size(); ++j) {
    DADID_TRY(each(fmt::format("recent_context[{}].refs", j), e.recent_context[j].refs));
  }
  return each("provenance.decision_refs", e.provenance.decision_refs);
}

// An answer with no envelopes is valid. Otherwise the first failing card ends the walk, and its
// position is put in front of the inner message, as in "envelopes[3]: evidence[0].refs[2]: ...".
Check SurfaceEnvelopeResponse::validate(const SurfaceEnvelopeResponse& response) {
  DADID_TRY(count("envelopes", response.envelopes.size(), MAX_ENVELOPES, "MAX_ENVELOPES"));
  for (std::size_t i = 0; i < response.envelopes.size(); ++i) {
    if (auto r = envelope(response.envelopes[i]); !r) return violation(fmt::format("envelopes[{}]: {}", i, r.error()));
  }
  return {};
}

}  // namespace dadid::daemon::surface
