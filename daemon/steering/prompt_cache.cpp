#include "daemon/steering/prompt_cache.hpp"

#include <span>

#include "daemon/model/scoring.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::steering {

namespace {

turns::DerivedTurn turn_of(const store::UserTurnRow& r) {
  turns::DerivedTurn t;
  t.seq = r.seq;
  t.kind = r.kind;
  t.role = turns::role_of(r.kind);
  t.summary = r.summary.value_or("");
  t.observed_at = r.observed_at;
  t.authorship = r.authorship;
  return t;
}

}  // namespace

std::shared_ptr<const SessionPrompts> SessionPrompts::followed_by(const std::string& session_id,
                                                                  const SessionPrompts* before,
                                                                  const store::UserTurnRow* previous,
                                                                  std::vector<store::UserTurnRow> rows) {
  auto out = std::make_shared<SessionPrompts>();
  if (before != nullptr) *out = *before;
  std::vector<turns::DerivedTurn> user_turns;
  user_turns.reserve(rows.size() + 1);
  if (previous != nullptr) user_turns.push_back(turn_of(*previous));
  for (const auto& r : rows) user_turns.push_back(turn_of(r));
  std::shared_ptr<Codifiable> grown;  // a copy, made once there is a new one
  for (const auto& c : model::scoring::classified_prompt_turns(user_turns)) {
    // The row before these only tells whether the first of them repeats it.
    if (previous != nullptr && c.turn == user_turns.data()) continue;
    if (c.authorship != protocol::Authorship::kHuman) continue;
    ++out->human;
    // A long prompt is never grouped: it need not be split into words.
    if (patterns::too_long_for_rule(c.turn->summary)) {
      out->newest_codifiable = false;
      continue;
    }
    auto analysed = std::make_shared<const patterns::AnalysedPrompt>(
        patterns::analyse_prompt(patterns::PromptSource{c.turn->summary, session_id, c.turn->observed_at}));
    out->newest_codifiable = analysed->codifiable;
    if (!analysed->codifiable) continue;
    if (!grown) grown = std::make_shared<Codifiable>(*out->codifiable);
    grown->order.push_back(analysed.get());
    grown->held.push_back(std::move(analysed));
  }
  if (grown) out->codifiable = std::move(grown);
  return out;
}

PromptCache::PromptCache() : rows_(&SessionPrompts::followed_by) {}

Result<std::vector<PromptCache::Prompts>> PromptCache::read(const store::LedgerPool& ledger,
                                                           std::span<const std::string> session_ids,
                                                           const std::function<bool(const Prompts&)>& go_on) {
  return rows_.read(ledger, session_ids, go_on);
}

const patterns::AnalysedPrompt* RecentPrompts::newest_rule() const {
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if ((*it)->human == 0) continue;
    return (*it)->newest_codifiable ? (*it)->codifiable->order.back() : nullptr;
  }
  return nullptr;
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
  // session's events: the same prompt turns as deriving every turn. A
  // session whose rows have not changed since the last prompt comes from
  // memory, already analysed.
  bool first = true;
  DADID_ASSIGN_OR_RETURN(auto per_session,
                         memory.prompts.read(ledger, read_order, [&](const PromptCache::Prompts& prompts) {
                           if (!first) return true;
                           first = false;
                           return !go_on || go_on(prompts);
                         }));
  RecentPrompts out;
  out.held.reserve(per_session.size());
  for (std::size_t i = 1; i < per_session.size(); ++i) out.held.push_back(std::move(per_session[i]));
  out.held.push_back(std::move(per_session.front()));
  std::size_t total = 0;
  for (const auto& prompts : out.held) total += prompts->codifiable->order.size();
  out.order.reserve(total);
  for (const auto& prompts : out.held) {
    const auto& order = prompts->codifiable->order;
    out.order.insert(out.order.end(), order.begin(), order.end());
  }
  return out;
}

std::vector<patterns::RepeatedInstruction> repeated_instructions(PromptMemory& memory, const RecentPrompts& prompts) {
  std::vector<patterns::PromptRun> runs;
  runs.reserve(prompts.held.size());
  for (const auto& held : prompts.held) runs.push_back({held->codifiable, held->codifiable->order});
  return memory.repeated.detect(runs);
}

}  // namespace dadid::daemon::steering
