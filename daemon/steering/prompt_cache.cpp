#include "daemon/steering/prompt_cache.hpp"

#include <span>

#include "daemon/model/scoring.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::steering {

namespace {

// The human prompts of `rows`; a prompt whose row equals the same row of
// `before_rows` takes its analysis from `before`. Rows mostly arrive appended:
// the prompts of the rows both hold alike at the start are taken over as they
// were, and only the rest is classified again, from the last user row before
// them (whether a row repeats its predecessor is all that looks back).
std::vector<PromptCache::Prompt> human_prompts(const std::string& session_id, const store::UserTurnRows& rows,
                                               const store::UserTurnRows* before_rows,
                                               const std::vector<PromptCache::Prompt>* before) {
  const std::size_t same = before != nullptr ? rows.same_start(*before_rows) : 0;
  std::size_t from = same;
  while (from > 0 && turns::role_of(rows[from - 1].kind) != "user") --from;
  if (from > 0) --from;

  std::vector<PromptCache::Prompt> out;
  std::size_t k = 0;  // walks `before`, whose rows rise as these do
  if (before != nullptr) {
    for (; k < before->size() && (*before)[k].row < same; ++k) out.push_back((*before)[k]);
  }
  std::vector<turns::DerivedTurn> user_turns;
  user_turns.reserve(rows.size() - from);
  for (std::size_t i = from; i < rows.size(); ++i) {
    const auto& r = rows[i];
    turns::DerivedTurn t;
    t.seq = r.seq;
    t.kind = r.kind;
    t.role = turns::role_of(r.kind);
    t.summary = r.summary.value_or("");
    t.observed_at = r.observed_at;
    t.authorship = r.authorship;
    user_turns.push_back(std::move(t));
  }
  for (const auto& c : model::scoring::classified_prompt_turns(user_turns)) {
    if (c.authorship != protocol::Authorship::kHuman) continue;
    const auto row = from + static_cast<std::size_t>(c.turn - user_turns.data());
    if (row < same) continue;  // taken over above
    if (before != nullptr) {
      while (k < before->size() && (*before)[k].row < row) ++k;
      if (k < before->size() && (*before)[k].row == row && row < before_rows->size() &&
          (*before_rows)[row] == rows[row]) {
        out.push_back((*before)[k]);
        continue;
      }
    }
    out.push_back({row, std::make_shared<const patterns::AnalysedPrompt>(patterns::analyse_prompt(
                            patterns::PromptSource{c.turn->summary, session_id, c.turn->observed_at}))});
  }
  return out;
}

}  // namespace

PromptCache::Prompts PromptCache::prompts_of(const std::string& session_id,
                                             const store::UserTurnRowCache::Rows& rows) {
  Entry before;
  {
    std::lock_guard lock(mutex_);
    if (auto e = entries_.find(session_id); e != entries_.end()) {
      if (e->second.rows == rows) return e->second.prompts;
      before = e->second;
    }
  }
  auto made = std::make_shared<const std::vector<Prompt>>(
      human_prompts(session_id, *rows, before.rows.get(), before.prompts.get()));
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[session_id] = Entry{rows, made};
  return made;
}

Result<RecentPrompts> recent_authored_prompts(const store::LedgerPool& ledger, PromptMemory& memory,
                                              std::string_view current_session_id,
                                              const std::function<bool(const PromptCache::Prompts&)>& go_on) {
  constexpr std::int64_t kRecentSessions = 20;
  DADID_ASSIGN_OR_RETURN(auto listed, memory.recent_sessions.list(ledger, kRecentSessions));
  // Read the current session first, so that `go_on` can end the read there;
  // its prompts still come last.
  std::vector<std::string> read_order{std::string(current_session_id)};
  for (auto& id : listed) {
    if (id != current_session_id) read_order.push_back(std::move(id));
  }

  // Only the user-role rows, numbered by their place among all the
  // session's events: the same prompt turns as deriving every turn.
  // A session whose rows have not changed since the last prompt comes from
  // memory, already analysed.
  auto& prompt_cache = memory.prompts;
  PromptCache::Prompts own;
  DADID_ASSIGN_OR_RETURN(
      const auto per_session, memory.rows.read(ledger, read_order, [&](const store::UserTurnRowCache::Rows& rows) {
        if (own) return true;
        own = prompt_cache.prompts_of(read_order.front(), rows);
        return !go_on || go_on(own);
      }));
  RecentPrompts out;
  out.held.reserve(per_session.size());
  std::size_t total = own->size();
  for (std::size_t i = 1; i < per_session.size(); ++i) {
    out.held.push_back(prompt_cache.prompts_of(read_order[i], per_session[i]));
    total += out.held.back()->size();
  }
  out.held.push_back(std::move(own));
  out.order.reserve(total);
  for (const auto& prompts : out.held) {
    for (const auto& p : *prompts) out.order.push_back(p.analysed.get());
  }
  return out;
}

std::vector<patterns::RepeatedInstruction> repeated_instructions(PromptMemory& memory, const RecentPrompts& prompts) {
  std::vector<patterns::PromptRun> runs;
  runs.reserve(prompts.held.size());
  std::span<const patterns::AnalysedPrompt* const> rest = prompts.order;
  for (const auto& held : prompts.held) {
    runs.push_back({held, rest.first(held->size())});
    rest = rest.subspan(held->size());
  }
  return memory.repeated.detect(runs);
}

}  // namespace dadid::daemon::steering
