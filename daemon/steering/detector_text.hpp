#pragma once

// The text rules of the steering detectors: what states a constraint, how a
// prompt splits into constraint clauses, and how a clause is quoted back.
// Lower-casing is full Unicode; words split on Unicode white space.

#include <string>
#include <string_view>
#include <vector>

namespace dadid::daemon::steering::detectors::text {

// Full Unicode lower-casing; pure ASCII text (the common case) is lowered
// byte by byte, which is what the full mapping gives it.
std::string lower(std::string_view text);

// The pieces of `text` between runs of Unicode white space, empty ones
// dropped. Views into `text`.
std::vector<std::string_view> words(std::string_view text);

struct ConstraintClause {
  // Lower case, single spaces, leading filler words removed.
  std::string key;
  // The clause as written (trimmed), for quoting.
  std::string wording;
  friend bool operator==(const ConstraintClause&, const ConstraintClause&) = default;
};

// `lower_text` (already lower case) holds one of the constraint phrases as a
// run of whole words; "never," with its comma is not the word "never".
bool states_constraint(std::string_view lower_text);
// A constraint phrase, or a word naming a path or source file.
bool has_constraint(std::string_view text);
// The words, lower-cased, joined by single spaces.
std::string normalize(std::string_view text);
// Trimmed; past 80 characters, the first 80 and "…".
std::string quote(std::string_view text);
// The clauses of a prompt that state a constraint, each key once, in order.
std::vector<ConstraintClause> constraint_clauses(std::string_view text);

}  // namespace dadid::daemon::steering::detectors::text
