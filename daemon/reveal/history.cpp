/*
 * Turns stored records into the rows the analysis works on. HistoryReader fetches records from the
 * store up to its limits, moves their plain columns across and parses each record's JSON for the
 * few members needed. A store failure is returned as an error, while a bad JSON text only empties
 * the fields taken from it. Each record therefore still gives one row, in the store's order.
 */
#include "daemon/reveal/history.hpp"

#include <nlohmann/json.hpp>

#include "dadid_json/codec.hpp"
#include "dadid_json/record.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::reveal::history {
namespace {

// The members the reveal reads, each kept as whatever value it holds so one
// member of an unexpected type leaves the others readable.
struct Members {
  std::optional<nlohmann::json> summary;
  std::optional<nlohmann::json> files_touched;
  std::optional<nlohmann::json> claim;
  std::optional<nlohmann::json> reasoning;
};
DADID_JSON_READ_RECORD(Members);
// One record serves all three kinds of JSON: prompts use the summary, actions the touched files,
// decisions the claim and reasoning. Members a text lacks stay unset.
constexpr auto kMembers = json::record<Members>("Members", json::optional("summary", &Members::summary),
                                                json::optional("filesTouched", &Members::files_touched),
                                                json::optional("claim", &Members::claim),
                                                json::optional("reasoning", &Members::reasoning))
                              .objects_only();
DADID_JSON_READ_RECORD_IMPL(Members, kMembers)

Members members_of(std::string_view raw_json) {
  auto read = json::read_text<Members>(raw_json);
  // A failed parse becomes a Members with nothing set, so callers handle it just like missing
  // members.
  return read ? *std::move(read) : Members{};
}

// The member's trimmed text, or nothing when it is not a text.
std::optional<std::string> trimmed_text(const std::optional<nlohmann::json>& member) {
  // A number, as in {"summary":5}, gives nothing here, and summary_of turns that into an empty
  // text.
  if (!member || !member->is_string()) return std::nullopt;
  // The result owns its characters, because in summary_of the parsed members are a temporary that
  // is gone after the statement.
  return std::string(trim_unicode(member->get_ref<const std::string&>()));
}

}  // namespace

std::string summary_of(std::string_view raw_json) {
  return trimmed_text(members_of(raw_json).summary).value_or("");
}

std::vector<std::string> files_of(std::string_view raw_json) {
  const auto members = members_of(raw_json);
  std::vector<std::string> out;
  if (!members.files_touched || !members.files_touched->is_array()) return out;
  for (const auto& element : *members.files_touched) {
    // Elements of other types are skipped one by one: ["a",3,"b"] gives a and b. Paths are kept as
    // written, without trimming.
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

DecisionRow decision_of(std::string id, std::string created_at, std::string_view raw_json) {
  const auto members = members_of(raw_json);
  DecisionRow row{std::move(id), trimmed_text(members.claim).value_or(""), trimmed_text(members.reasoning),
                  std::move(created_at)};
  // A blank reasoning counts as none: a claim of " Use X " with a reasoning of "  " gives the
  // claim "Use X" and no reasoning. The claim has no such distinction and is empty in both cases.
  if (row.reasoning && row.reasoning->empty()) row.reasoning.reset();
  return row;
}

// KeptHistory builds its rows through this function too, so kept and directly read prompts are
// parsed alike. The JSON text is not moved from, only read.
PromptRow prompt_row(store::RevealPromptRecord&& r) {
  return PromptRow{std::move(r.session_id), std::move(r.repo), std::move(r.observed_at), summary_of(r.raw_json)};
}

ActionRow action_row(store::RevealActionRecord&& r) {
  return ActionRow{std::move(r.session_id), std::move(r.kind), std::move(r.observed_at), files_of(r.raw_json)};
}

Result<std::vector<PromptRow>> HistoryReader::prompts() const {
  DADID_ASSIGN_OR_RETURN(auto records, store_.prompts(store::reveal::kPromptLimit));
  std::vector<PromptRow> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back(prompt_row(std::move(r)));
  return out;
}

Result<std::vector<ActionRow>> HistoryReader::actions() const {
  DADID_ASSIGN_OR_RETURN(auto records, store_.actions(store::reveal::kActionLimit));
  std::vector<ActionRow> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back(action_row(std::move(r)));
  return out;
}

Result<std::vector<DecisionRow>> HistoryReader::decisions() const {
  DADID_ASSIGN_OR_RETURN(auto records, store_.decisions(store::reveal::kDecisionLimit));
  std::vector<DecisionRow> out;
  out.reserve(records.size());
  // Only the id and time are moved out; the JSON is passed as a view into the record, which
  // outlives the call.
  for (auto& r : records) out.push_back(decision_of(std::move(r.id), std::move(r.created_at), r.raw_json));
  return out;
}

Result<std::vector<std::int64_t>> HistoryReader::turn_scores() const { return store_.turn_scores(); }

}  // namespace dadid::daemon::reveal::history
