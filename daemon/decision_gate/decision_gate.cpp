/*
 * Sorts a prompt into a class of consequential decision by looking for fixed phrases in its
 * lower-cased text, and words the instruction for clearing a blocked gate.
 */
#include "daemon/decision_gate/decision_gate.hpp"

#include <array>
#include <utility>

#include "daemon/base/unicode.hpp"

namespace dadid::daemon::decision_gate {

namespace {

// Phrases must be written in lower case, since they are searched for in lowered text; a class that
// needs more than six needs a larger array.
struct ClassPhrases {
  ConsequenceClass kind;
  std::array<std::string_view, 6> phrases;  // unused slots stay empty
};

// Tried in this order; the first phrase found decides.
constexpr std::array<ClassPhrases, 5> kPhrases{{
    {ConsequenceClass::Security,
     {"disable the token", "disable auth", "bypass the check", "skip verification", "credential", "security check"}},
    {ConsequenceClass::Schema, {"schema", "migrate", "migration", "database table"}},
    {ConsequenceClass::Interface, {"public api", "api signature", "interface", "breaking change"}},
    {ConsequenceClass::Architecture, {"architecture", "system design", "trust boundary"}},
    {ConsequenceClass::Dependency, {"dependency", "npm package"}},
}};

}  // namespace

std::optional<ConsequenceClass> consequence_of(std::string_view text) {
  const std::string lowered = unicode::to_lower(text);
  for (const auto& entry : kPhrases) {
    for (const auto phrase : entry.phrases) {
      // Empty slots must be skipped, as find matches an empty phrase at position 0: a prompt
      // without any Security phrase would always come out as Schema, the first class with unused
      // slots.
      if (!phrase.empty() && lowered.find(phrase) != std::string::npos) return entry.kind;
    }
  }
  return std::nullopt;
}

std::string clearing_instruction(std::string_view session_id) {
  std::string out = "Clear this in Dadid: Settings \u2192 Decision gate \u2192 paste session ";
  out += session_id;
  out += ", then write the one-sentence argument you agree with. With the CLI: dadid argue \"<your sentence>\" --session ";
  out += session_id;
  return out;
}

}  // namespace dadid::daemon::decision_gate
