/*
 * Reads the consent record first and returns an empty optional before the reader or the kept
 * history is touched, so an absent consent stays distinct from a failed read.
 */
#include "daemon/reveal/consent.hpp"

namespace dadid::daemon::reveal {

Result<std::optional<analysis::Analysis>> analyze_with_consent(const ConsentStore& consent,
                                                               const history::HistoryReader& reader) {
  DADID_ASSIGN_OR_RETURN(const auto record, consent.read());
  if (!record) return std::nullopt;
  DADID_ASSIGN_OR_RETURN(const auto prompts, reader.prompts());
  DADID_ASSIGN_OR_RETURN(const auto actions, reader.actions());
  DADID_ASSIGN_OR_RETURN(const auto decisions, reader.decisions());
  DADID_ASSIGN_OR_RETURN(const auto scores, reader.turn_scores());
  return analysis::analyze(prompts, actions, decisions, scores);
}

Result<std::optional<analysis::Analysis>> analyze_with_consent(const ConsentStore& consent,
                                                               const history::HistoryReader& reader,
                                                               KeptHistory& kept, const store::LedgerPool& ledger) {
  DADID_ASSIGN_OR_RETURN(const auto record, consent.read());
  if (!record) return std::nullopt;
  DADID_ASSIGN_OR_RETURN(auto history, kept.history(ledger));
  // Decisions and scores are read on each call, since the kept part derives from prompts and
  // actions alone.
  DADID_ASSIGN_OR_RETURN(const auto decisions, reader.decisions());
  DADID_ASSIGN_OR_RETURN(const auto scores, reader.turn_scores());
  // The history is this call's own copy, so adding the judged parts to it leaves the kept analysis
  // unchanged.
  return analysis::with_judged(std::move(history), decisions, scores);
}

}  // namespace dadid::daemon::reveal
