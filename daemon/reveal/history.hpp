#pragma once

// The developer's captured history as the reveal reads it: the oldest task
// prompts, the session events, the newest decisions and every turn score,
// each read bounded. Unreadable columns and unparsable JSON give empty values,
// never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/reveal_store.hpp"

namespace dadid::daemon::reveal::history {

struct PromptRow {
  std::string session_id;
  std::string repo;  // empty without a session row
  std::string observed_at;
  std::string text;  // the event's summary

  friend bool operator==(const PromptRow&, const PromptRow&) = default;
};

struct ActionRow {
  std::string session_id;
  std::string kind;  // the event kind's wire string
  std::string observed_at;
  std::vector<std::string> files;

  friend bool operator==(const ActionRow&, const ActionRow&) = default;
};

struct DecisionRow {
  std::string id;
  std::string claim;                     // trimmed; empty when missing
  std::optional<std::string> reasoning;  // trimmed; absent when missing or empty
  std::string created_at;

  friend bool operator==(const DecisionRow&, const DecisionRow&) = default;
};

// The trimmed "summary" member when it is a text; empty otherwise.
std::string summary_of(std::string_view raw_json);
// The text elements of the "filesTouched" member when it is an array.
std::vector<std::string> files_of(std::string_view raw_json);
// The decision row of a stored decision's JSON.
DecisionRow decision_of(std::string id, std::string created_at, std::string_view raw_json);

// The rows of stored records, as the reader gives them.
PromptRow prompt_row(store::RevealPromptRecord&& record);
ActionRow action_row(store::RevealActionRecord&& record);

class HistoryReader {
 public:
  explicit HistoryReader(store::LedgerPool pool) : store_(std::move(pool)) {}

  Result<std::vector<PromptRow>> prompts() const;
  Result<std::vector<ActionRow>> actions() const;
  Result<std::vector<DecisionRow>> decisions() const;
  Result<std::vector<std::int64_t>> turn_scores() const;

 private:
  store::RevealHistoryStore store_;
};

}  // namespace dadid::daemon::reveal::history
