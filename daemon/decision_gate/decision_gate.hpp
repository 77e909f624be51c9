#pragma once

// The decision gate's classifier: which kind of consequential engineering
// decision a prompt talks about, and the instruction that tells the
// developer how to clear a blocked gate.

#include <optional>
#include <string>
#include <string_view>

#include "dadid_json/record.hpp"

namespace dadid::daemon::decision_gate {

enum class ConsequenceClass { Architecture, Dependency, Schema, Interface, Security };
constexpr auto json_enum(ConsequenceClass) {
  return json::enum_spec("ConsequenceClass", "architecture", "dependency", "schema", "interface", "security");
}

// The class of the first phrase found anywhere in the lower-cased text, the
// classes tried security, schema, interface, architecture, dependency (so a
// prompt naming a credential and a schema is security). A plain substring
// search: "migrated" contains "migrate".
std::optional<ConsequenceClass> consequence_of(std::string_view text);

// How to clear a block for the session: the desktop route and the CLI, the
// session id inserted twice as given.
std::string clearing_instruction(std::string_view session_id);

}  // namespace dadid::daemon::decision_gate
