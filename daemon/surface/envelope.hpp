#pragma once

// Surface envelopes: the cards the desktop app shows (what the daemon
// suggests for a project, why, how sure, where it stands, the evidence, the
// actions and the next agent step), written as JSON in declared key order,
// and the egress check every answer passes before it leaves the daemon:
// every size cap, list cap and reference grammar, first violation wins.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_protocol/confidence.hpp"
#include "daemon/dogfood/worktree_project.hpp"

namespace dadid::daemon::surface {

using dogfood::ScopeKind;

enum class SurfaceEnvelopeKind { kDesignDrift, kDogfoodNextAction, kGuidance };
constexpr auto json_enum(SurfaceEnvelopeKind) {
  return json::enum_spec("SurfaceEnvelopeKind", "design_drift", "dogfood_next_action", "guidance");
}

enum class EvidenceCardKind { kMemory, kSession, kEvent, kDocs, kWebsite, kAudit };
constexpr auto json_enum(EvidenceCardKind) {
  return json::enum_spec("EvidenceCardKind", "memory", "session", "event", "docs", "website", "audit");
}

enum class SurfaceActionStyle { kPrimary, kSecondary, kDestructive };
constexpr auto json_enum(SurfaceActionStyle) {
  return json::enum_spec("SurfaceActionStyle", "primary", "secondary", "destructive");
}

enum class ContextAgent { kClaudeCode, kCodex, kSystem };
constexpr auto json_enum(ContextAgent) { return json::enum_spec("ContextAgent", "claude_code", "codex", "system"); }

// Caps, named as the egress messages name them; text sizes in UTF-8 bytes.
inline constexpr std::size_t MAX_ENVELOPES = 20;
inline constexpr std::size_t MAX_SHORT = 256;
inline constexpr std::size_t MAX_SUMMARY = 1024;
inline constexpr std::size_t MAX_STAGE_STEPS = 8;
inline constexpr std::size_t MAX_STEP_ITEM = 64;
inline constexpr std::size_t MAX_EVIDENCE = 8;
inline constexpr std::size_t MAX_REFS_PER = 8;
inline constexpr std::size_t MAX_ACTIONS = 4;
inline constexpr std::size_t MAX_AGENT_STEPS = 6;
inline constexpr std::size_t MAX_CONTEXT = 10;
inline constexpr std::size_t MAX_REF = 128;
inline constexpr std::size_t MAX_DECISION_REFS = 8;

struct SurfaceProject {
  std::string label;
  ScopeKind scope_kind = ScopeKind::kSessionFallback;
  friend bool operator==(const SurfaceProject&, const SurfaceProject&) = default;
};
DADID_JSON_RECORD(SurfaceProject);

struct SurfaceStage {
  std::string current;
  std::vector<std::string> steps;
  friend bool operator==(const SurfaceStage&, const SurfaceStage&) = default;
};
DADID_JSON_RECORD(SurfaceStage);

// Refs are "kind:id" texts (see validate_ref).
struct EvidenceCard {
  std::string label;
  EvidenceCardKind kind = EvidenceCardKind::kEvent;
  std::string summary;
  std::vector<std::string> refs;
  friend bool operator==(const EvidenceCard&, const EvidenceCard&) = default;
};
DADID_JSON_RECORD(EvidenceCard);

struct SurfaceAction {
  std::string id;
  std::string label;
  SurfaceActionStyle style = SurfaceActionStyle::kPrimary;
  bool enabled = true;
  std::optional<std::string> disabled_reason;  // written as null when absent
  friend bool operator==(const SurfaceAction&, const SurfaceAction&) = default;
};
DADID_JSON_RECORD(SurfaceAction);

struct AgentStep {
  std::string text;
  std::vector<std::string> refs;
  friend bool operator==(const AgentStep&, const AgentStep&) = default;
};
DADID_JSON_RECORD(AgentStep);

struct ContextItem {
  ContextAgent agent = ContextAgent::kSystem;
  std::string label;
  std::string summary;
  std::string observed_at;
  std::vector<std::string> refs;
  friend bool operator==(const ContextItem&, const ContextItem&) = default;
};
DADID_JSON_RECORD(ContextItem);

struct SurfaceProvenance {
  std::string generated_at;
  std::vector<std::string> decision_refs;
  friend bool operator==(const SurfaceProvenance&, const SurfaceProvenance&) = default;
};
DADID_JSON_RECORD(SurfaceProvenance);

struct DadidSurfaceEnvelope {
  std::string id;
  SurfaceEnvelopeKind kind = SurfaceEnvelopeKind::kGuidance;
  SurfaceProject project;
  std::string title;
  std::string summary;
  protocol::Confidence confidence = protocol::Confidence::kLow;
  SurfaceStage stage;
  std::vector<EvidenceCard> evidence;
  std::vector<SurfaceAction> recommended_actions;
  std::vector<AgentStep> next_agent_steps;
  std::vector<ContextItem> recent_context;
  SurfaceProvenance provenance;
  friend bool operator==(const DadidSurfaceEnvelope&, const DadidSurfaceEnvelope&) = default;
};
DADID_JSON_RECORD(DadidSurfaceEnvelope);

// Success, or the message of the first violation found.
using Check = std::expected<void, std::string>;

struct SurfaceEnvelopeResponse {
  std::vector<DadidSurfaceEnvelope> envelopes;
  friend bool operator==(const SurfaceEnvelopeResponse&, const SurfaceEnvelopeResponse&) = default;

  static Check validate(const SurfaceEnvelopeResponse& response);
};
DADID_JSON_RECORD(SurfaceEnvelopeResponse);

// Exactly YYYY-MM-DDTHH:MM:SS.mmmZ by shape (the calendar is not checked).
bool valid_rfc3339_millis(std::string_view text);
// One "kind:id" ref at `path`: at most 128 bytes, a kind of rule, event,
// memory, session, fixture or guidance, and an id of 1 to 100 characters
// from [A-Za-z0-9._:-].
Check validate_ref(std::string_view path, std::string_view ref);
Check validate_provenance(const SurfaceProvenance& provenance);
// Every ref of one envelope (cards, steps, context items, provenance), with
// the paths the whole-answer check names them by. Refs carry ids the
// builders take as they are, so these are the checks a card can fail on
// what a client sent.
Check validate_envelope_refs(const DadidSurfaceEnvelope& envelope);

}  // namespace dadid::daemon::surface
