/*
 * Builds each event's JSON by appending to one string. The visitor picks the write overload for
 * the variant's alternative, which opens the object with its type tag and appends its fields;
 * write_stream_event alone adds the closing brace. Key order on the wire is therefore the order of
 * these calls.
 */
#include "daemon/stream/stream_event.hpp"

#include "dadid_json/writer.hpp"

#include <string_view>

namespace dadid::daemon::stream {
namespace {

// The comma is written unconditionally, so open() must have put the type member in first; straight
// after a bare brace the result would be invalid JSON.
void key(std::string& out, std::string_view name) {
  out += ',';
  json::append_string(out, name);
  out += ':';
}

void text(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  json::append_string(out, value);
}

// The key is kept even without a value: nullopt gives null, while a present but empty string gives
// "".
void optional_text(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  key(out, name);
  if (value) {
    json::append_string(out, *value);
  } else {
    out += "null";
  }
}

void open(std::string& out, std::string_view type) {
  out += "{\"type\":";
  json::append_string(out, type);
}

void write(std::string& out, const PromptStreamEvent& e) {
  open(out, "prompt");
  text(out, "eventId", e.event_id);
  text(out, "sessionId", e.session_id);
  optional_text(out, "agent", e.agent);
  optional_text(out, "repo", e.repo);
  optional_text(out, "branch", e.branch);
  text(out, "observedAt", e.observed_at);
  text(out, "text", e.text);
  text(out, "authorship", json::to_wire(e.authorship));
  text(out, "authorshipBasis", json::to_wire(e.authorship_basis));
}

void write(std::string& out, const ScoringStreamEvent& e) {
  open(out, "scoring");
  text(out, "sessionId", e.session_id);
  text(out, "state", e.state);
}

void write(std::string& out, const CodifyProposalStreamEvent& e) {
  open(out, "codifyProposal");
  text(out, "sessionId", e.session_id);
}

void write(std::string& out, const NudgeStreamEvent& e) {
  open(out, "nudge");
  text(out, "nudgeId", e.nudge_id);
  text(out, "eventId", e.event_id);
  text(out, "sessionId", e.session_id);
  text(out, "pattern", e.pattern);
  text(out, "copy", e.copy);
}

}  // namespace

std::string write_stream_event(const DadidStreamEvent& event) {
  std::string out;
  // An alternative added to the variant without its own write overload fails to compile here.
  std::visit([&out](const auto& e) { write(out, e); }, event);
  out += '}';
  return out;
}

std::string write_lagged_notice(std::uint64_t dropped) {
  return "{\"dropped\":" + std::to_string(dropped) + ",\"type\":\"lagged\"}";
}

}  // namespace dadid::daemon::stream
