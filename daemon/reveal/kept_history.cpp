#include "daemon/reveal/kept_history.hpp"

#include <vector>

#include "daemon/reveal/history.hpp"
#include "daemon/store/authorship_store.hpp"

namespace dadid::daemon::reveal {

namespace {

// More changed sessions than this, and the rows are read again rather than
// each session asked.
constexpr std::size_t kRevealSessionChecks = 64;

}  // namespace

Result<bool> KeptHistory::holds(const store::RevealHistoryStore& store,
                                const std::map<std::string, std::int64_t, std::less<>>& versions,
                                const std::map<std::string, std::string, std::less<>>& repos) const {
  if (!kept_) return false;
  // The actions: every session they can reach as it was.
  DADID_ASSIGN_OR_RETURN(const auto marks, store.event_marks_through(action_bound_));
  if (marks != action_marks_) return false;
  // The prompts' repositories as they were.
  for (const auto& [session, repo] : repos_) {
    const auto now = repos.find(session);
    if ((now == repos.end() ? std::string() : now->second) != repo) return false;
  }
  // The prompts: a session whose prompt rows changed must have none among
  // those read, then or now.
  std::vector<std::string> changed;
  for (const auto& [session, version] : versions) {
    const auto was = versions_.find(session);
    if (was == versions_.end() || was->second != version) changed.push_back(session);
  }
  for (const auto& [session, version] : versions_) {
    if (!versions.contains(session)) changed.push_back(session);
  }
  if (changed.empty()) return true;
  if (!prompt_bound_ || changed.size() > kRevealSessionChecks) return false;
  for (const auto& session : changed) {
    if (repos_.contains(session)) return false;
    DADID_ASSIGN_OR_RETURN(const bool within,
                           store.has_prompt_through(session, prompt_bound_->first, prompt_bound_->second));
    if (within) return false;
  }
  return true;
}

Result<analysis::Analysis> KeptHistory::history(const store::LedgerPool& ledger) {
  const store::RevealHistoryStore store(ledger);
  std::lock_guard lock(mu_);
  // What tells of a change is read before the rows, so that a change made
  // after it is seen next time rather than kept unseen.
  DADID_ASSIGN_OR_RETURN(auto versions, store::AuthorshipStore(ledger).prompt_versions());
  DADID_ASSIGN_OR_RETURN(auto repos, store.session_repos());
  const auto held = holds(store, versions, repos);
  if (!held) {
    kept_.reset();
    return fail(held.error());
  }
  if (*held) {
    versions_ = std::move(versions);
    return *kept_;
  }
  kept_.reset();
  // The actions' marks before the actions, over the sessions the last read
  // reached; the new read's reach must lie within them to be kept.
  const auto marked_through = action_bound_;
  DADID_ASSIGN_OR_RETURN(auto marks, store.event_marks_through(marked_through));

  ++reads_;
  DADID_ASSIGN_OR_RETURN(auto prompt_records, store.prompts(prompt_limit_));
  std::optional<std::pair<std::string, std::string>> prompt_bound;
  if (static_cast<std::int64_t>(prompt_records.size()) >= prompt_limit_ && !prompt_records.empty()) {
    prompt_bound.emplace(prompt_records.back().observed_at, prompt_records.back().id);
  }
  std::map<std::string, std::string, std::less<>> prompt_repos;
  std::vector<history::PromptRow> prompts;
  prompts.reserve(prompt_records.size());
  for (auto& r : prompt_records) {
    const auto was = repos.find(r.session_id);
    prompt_repos.emplace(r.session_id, was == repos.end() ? std::string() : was->second);
    prompts.push_back(history::prompt_row(std::move(r)));
  }
  prompt_records = {};

  DADID_ASSIGN_OR_RETURN(auto action_records, store.actions(action_limit_));
  std::optional<std::string> action_bound;
  if (static_cast<std::int64_t>(action_records.size()) >= action_limit_ && !action_records.empty()) {
    action_bound = action_records.back().session_id;
  }
  std::vector<history::ActionRow> actions;
  actions.reserve(action_records.size());
  for (auto& r : action_records) actions.push_back(history::action_row(std::move(r)));
  action_records = {};

  auto analysed = analysis::analyze_history(prompts, actions);
  action_bound_ = action_bound;
  // Kept only where the marks read before cover every session the new read
  // reached; otherwise the next read marks that reach first.
  const bool covered = !marked_through || (action_bound && *action_bound <= *marked_through);
  if (covered) {
    if (action_bound) marks.erase(marks.upper_bound(*action_bound), marks.end());
    action_marks_ = std::move(marks);
    versions_ = std::move(versions);
    repos_ = std::move(prompt_repos);
    prompt_bound_ = std::move(prompt_bound);
    kept_ = analysed;
  }
  return analysed;
}

std::uint64_t KeptHistory::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace dadid::daemon::reveal
