#pragma once

// The live notifications carried to `GET /stream` clients, and their JSON,
// which is the stream's wire format.

#include "dadid_protocol/authorship.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace dadid::daemon::stream {

// A prompt session event was stored. `text` is empty when the event has
// none; authorship is unknown/unspecified when it carries no verdict.
struct PromptStreamEvent {
  std::string event_id;
  std::string session_id;
  std::optional<std::string> agent;  // agent kind wire value, e.g. "claude_code"
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::string observed_at;
  std::string text;
  protocol::Authorship authorship = protocol::Authorship::kUnknown;
  protocol::AuthorshipBasis authorship_basis = protocol::AuthorshipBasis::kUnspecified;

  friend bool operator==(const PromptStreamEvent&, const PromptStreamEvent&) = default;
};

// Scoring progress of a session: `state` is "judging", "judged", "failed" or "skipped".
struct ScoringStreamEvent {
  std::string session_id;
  std::string state;

  friend bool operator==(const ScoringStreamEvent&, const ScoringStreamEvent&) = default;
};

// The intake's answer carried a codify proposal for the session.
struct CodifyProposalStreamEvent {
  std::string session_id;

  friend bool operator==(const CodifyProposalStreamEvent&, const CodifyProposalStreamEvent&) = default;
};

// The nudge engine decided to fire; `copy` is the nudge text it chose.
struct NudgeStreamEvent {
  std::string nudge_id;
  std::string event_id;
  std::string session_id;
  std::string pattern;
  std::string copy;

  friend bool operator==(const NudgeStreamEvent&, const NudgeStreamEvent&) = default;
};

using DadidStreamEvent =
    std::variant<PromptStreamEvent, ScoringStreamEvent, CodifyProposalStreamEvent, NudgeStreamEvent>;

// One compact JSON object, tagged by "type" first ("prompt", "scoring",
// "codifyProposal", "nudge"), keys in a fixed order, absent optional texts as
// null. Never contains a newline, so it fits one server-sent `data:` line.
// Encoding cannot fail: invalid UTF-8 in a text comes out as U+FFFD.
std::string write_stream_event(const DadidStreamEvent& event);

// The notice sent in place of `dropped` events a client missed:
// {"dropped":N,"type":"lagged"}.
std::string write_lagged_notice(std::uint64_t dropped);

}  // namespace dadid::daemon::stream
