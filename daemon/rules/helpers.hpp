#pragma once

// The rule interface and the small helpers the built-in rules share. A rule
// looks at one repository event and the memory hits retrieved for it and may
// propose one guidance candidate.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/confidence.hpp"
#include "dadid_protocol/event.hpp"
#include "dadid_protocol/guidance.hpp"
#include "dadid_protocol/memory.hpp"

namespace dadid::daemon::rules {

using Hits = std::span<const protocol::MemoryHit>;

// Implementations are owned by the registry. Built-in rules are stateless;
// the same event and hits always give the same result.
class Rule {
 public:
  virtual ~Rule() = default;

  // Valid as long as the rule lives (a built-in rule returns a literal).
  virtual std::string_view id() const = 0;
  virtual std::string_view category() const = 0;
  virtual bool matches_event(const protocol::DadidEvent& event) const = 0;
  // Phrases the memory retrieval for this rule and event starts from.
  virtual std::vector<std::string> query_seeds(const protocol::DadidEvent& event) const = 0;
  virtual std::optional<protocol::GuidanceCandidate> evaluate(const protocol::DadidEvent& event, Hits hits) const = 0;
};

struct CandidateFields {
  std::string_view rule_id;
  std::string_view category;
  std::string_view title;
  std::string_view reason;
  std::string_view suggestion;
  std::string_view action;
  std::vector<std::string> evidence_paths;
  protocol::Confidence confidence = protocol::Confidence::kLow;
};

// One file evidence entry (no line range) per evidence path, in order.
protocol::GuidanceCandidate build_candidate(const CandidateFields& fields);

// Every hit's content, in hit order, joined by one space.
std::string flatten_excerpts(Hits hits);

// Cut at every character that is neither alphabetic nor numeric, drop empty
// pieces, lower-case each piece. Order and repetitions are kept.
std::vector<std::string> tokenize_alnum(std::string_view text);

// Whether a path segment holds a needle: a plain word needle must equal one
// of the segment's words; a needle with separators may occur anywhere in it.
// Both sides are compared lower-cased.
bool any_path_includes_any(std::span<const std::string> paths, std::span<const std::string_view> needles);

// Typed metadata reads; a value of another type reads as absent.
const std::string* metadata_string(const protocol::DadidEvent& event, std::string_view key);
const bool* metadata_bool(const protocol::DadidEvent& event, std::string_view key);
const std::int64_t* metadata_int(const protocol::DadidEvent& event, std::string_view key);

bool is_commit_or_merge(const protocol::DadidEvent& event);

// Path prefixes the repository rules look for, compared byte-exactly.
inline constexpr std::string_view kHookSetupPrefix = "packages/cli/src/commands/setup/hooks/";
inline constexpr std::string_view kPluginPrefix = "plugins/";

bool any_path_starts_with(std::span<const std::string> paths, std::string_view prefix);

}  // namespace dadid::daemon::rules
