/*
 * Turns next-action statuses and stored guidance into envelopes, filling the fields one by one. A
 * card's refs are built once and shared by its evidence and its agent step, so both point at the
 * same sources. Titles, reasons and labels pass through surface_safe_text with the cap of the
 * field they land in, while ids, refs and the timestamp are copied raw and left for the later ref
 * and egress checks. No card here fills recent_context, so it stays empty.
 */
#include "daemon/surface/builder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "daemon/surface/safe_text.hpp"

namespace dadid::daemon::surface {

namespace {

// The egress check wants stage.current among stage.steps, so the steps list the enum's wire names.
// That check also caps them at 8 steps of 64 bytes each.
std::vector<std::string> dogfood_steps() {
  std::vector<std::string> steps;
  for (std::string_view token : json_enum(dogfood::DogfoodNextAction{}).wire) steps.emplace_back(token);
  return steps;
}

// Must keep "detected", which envelope_from_guidance sets as the current stage.
const std::vector<std::string> kGuidanceSteps = {"detected", "reviewed", "resolved"};

}  // namespace

std::vector<std::string> status_refs(const dogfood::PersonalDogfoodStatus& status) {
  std::vector<std::string> refs;
  const std::size_t sessions = std::min(status.session_refs.size(), kStatusSessionRefs);
  for (std::size_t i = 0; i < sessions; ++i) refs.push_back("session:" + status.session_refs[i]);
  // Events take the room sessions leave: 1 session allows 7 events, 4 sessions allow 4. Since
  // sessions is at most 4, the subtraction cannot wrap.
  const std::size_t events = std::min(status.event_refs.size(), kStatusRefs - sessions);
  for (std::size_t i = 0; i < events; ++i) refs.push_back("event:" + status.event_refs[i]);
  return refs;
}

DadidSurfaceEnvelope build_dogfood_envelope(std::size_t index, const dogfood::PersonalDogfoodStatus& status,
                                            std::string_view generated_at) {
  const auto refs = status_refs(status);
  const std::string reason = surface_safe_text(status.reason, MAX_SUMMARY);
  DadidSurfaceEnvelope e;
  e.id = fmt::format("surface-dogfood-{}", index);
  e.kind = SurfaceEnvelopeKind::kDogfoodNextAction;
  e.project = {surface_safe_text(status.label, MAX_SHORT), status.scope_kind};
  e.title = surface_safe_text(status.next_action_label, MAX_SHORT);
  e.summary = reason;
  e.confidence = status.confidence;
  e.stage = {std::string(json::to_wire(status.next_action)), dogfood_steps()};
  e.evidence = {{"Why this action", EvidenceCardKind::kSession, reason, refs}};
  e.recommended_actions = {{"copy_agent_step", "Copy next agent step", SurfaceActionStyle::kPrimary, true, std::nullopt}};
  // The same label as the title, but cut at the larger cap that applies to step text.
  e.next_agent_steps = {{surface_safe_text(status.next_action_label, MAX_SUMMARY), refs}};
  e.provenance = {std::string(generated_at), {}};
  return e;
}

std::vector<DadidSurfaceEnvelope> envelopes_from_dogfood(const std::vector<dogfood::PersonalDogfoodStatus>& statuses,
                                                         std::string_view generated_at) {
  std::vector<DadidSurfaceEnvelope> out;
  out.reserve(statuses.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) out.push_back(build_dogfood_envelope(i, statuses[i], generated_at));
  return out;
}

DadidSurfaceEnvelope envelope_from_guidance(const protocol::Guidance& guidance, std::string_view generated_at) {
  const auto& c = guidance.candidate;
  const std::vector<std::string> refs = {"guidance:" + guidance.id, "event:" + guidance.event_id,
                                         "rule:" + c.rule_id};
  // Serves as both button label and step text, so it is cut to the label's cap, the smaller of the
  // two.
  const std::string action = surface_safe_text(c.action, MAX_SHORT);
  DadidSurfaceEnvelope e;
  e.id = "surface-guidance-" + guidance.id;
  e.kind = SurfaceEnvelopeKind::kGuidance;
  e.project = {"Local guidance", ScopeKind::kSessionFallback};
  e.title = surface_safe_text(c.title, MAX_SHORT);
  e.summary = surface_safe_text(c.reason, MAX_SUMMARY);
  e.confidence = c.confidence;
  e.stage = {"detected", kGuidanceSteps};
  e.evidence = {{"Guidance", EvidenceCardKind::kEvent, surface_safe_text(c.suggestion, MAX_SUMMARY), refs}};
  e.recommended_actions = {{"review_guidance", action, SurfaceActionStyle::kPrimary, true, std::nullopt}};
  e.next_agent_steps = {{action, refs}};
  e.provenance = {std::string(generated_at), {"rule:" + c.rule_id}};
  return e;
}

}  // namespace dadid::daemon::surface
