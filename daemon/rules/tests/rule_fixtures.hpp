/*
 * Gives rule tests ready-filled inputs and flattens rule results into plain strings that are easy
 * to compare. The event builders all go through event(), which fills in fixed values, and tests
 * then overwrite the fields they care about.
 */
#pragma once

// Small builders for rule tests: events, hits and candidate summaries.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "dadid_protocol/guidance.hpp"
#include "dadid_protocol/memory.hpp"

namespace dadid::daemon::rules::testing {

using protocol::DadidEvent;
using protocol::DadidEventKind;
using protocol::MemoryHit;
using protocol::MetadataValue;

// Every event gets the id "evt_1", so a test that stores several must set its own ids.
inline DadidEvent event(DadidEventKind kind, std::string repo, std::vector<std::string> paths = {}) {
  DadidEvent e;
  e.id = "evt_1";
  e.kind = kind;
  e.occurred_at = "2026-03-01T10:00:00Z";
  e.observed_at = "2026-03-01T10:00:01.000Z";
  // The root is built before repo is moved from on the next line; swapped, it could lose the repo
  // name.
  e.workspace_root = "/src/" + repo;
  e.repo = std::move(repo);
  e.branch = "main";
  e.summary = "an event";
  e.changed_paths = std::move(paths);
  return e;
}

inline DadidEvent commit(std::string repo, std::vector<std::string> paths) {
  return event(DadidEventKind::kGitCommit, std::move(repo), std::move(paths));
}

// The map replaces the event's metadata as a whole.
inline DadidEvent manual(std::map<std::string, MetadataValue> metadata) {
  auto e = event(DadidEventKind::kManual, "web-app");
  e.metadata = std::move(metadata);
  return e;
}

inline MemoryHit hit(std::string content, std::optional<std::string> id = std::nullopt) {
  MemoryHit h;
  h.memory_id = std::move(id);
  h.content = std::move(content);
  return h;
}

// "none" when absent, else the confidence's wire text.
inline std::string confidence_of(const std::optional<protocol::GuidanceCandidate>& c) {
  if (!c) return "none";
  return std::string(json::to_wire(c->confidence));
}

// The file paths and memory ids of the evidence, in order.
inline std::vector<std::string> evidence_of(const protocol::GuidanceCandidate& c) {
  std::vector<std::string> out;
  for (const auto& ref : c.evidence) {
    // Evidence of any other kind is left out, so the result can be shorter than the evidence list.
    if (const auto* f = std::get_if<protocol::EvidenceRef::File>(&ref.value)) out.push_back("file:" + f->path);
    if (const auto* m = std::get_if<protocol::EvidenceRef::Memory>(&ref.value)) out.push_back("memory:" + m->memory_id);
  }
  return out;
}

}  // namespace dadid::daemon::rules::testing
