#include "daemon/steering/prompt_reaction.hpp"

#include <spdlog/spdlog.h>

#include "daemon/base/ids.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/steering/nudge.hpp"
#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/nudge_budget_store.hpp"
#include "daemon/stream/stream_event.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::steering {

namespace {

// A proposal once shown is not offered again within a day.
constexpr std::int64_t kCodifyQuietSecs = 86'400;

// Records and publishes a nudge when the prompt earns one; never fails.
void maybe_nudge(const store::LedgerPool& ledger, const daemon::stream::EventBus& bus,
                 const protocol::AgentSessionEvent& event) {
  if (!event.summary) return;
  const bool by_harness = model::scoring::is_authored_by_harness(*event.summary);
  // Most prompts can never earn a nudge: they need none of the reads below.
  if (!nudge::nudge_phrase({*event.summary, by_harness})) return;
  auto enabled = nudge::enabled(ledger);
  if (!enabled) {
    spdlog::warn("nudge: failed to read enabled setting; suppressing error={}", enabled.error().display());
    return;
  }
  if (!*enabled) return;
  auto zone = local_day::zone();
  if (!zone) {
    spdlog::warn("nudge: cannot resolve local day zone; suppressing error={}", zone.error());
    return;
  }
  auto day = local_day::day_of(event.observed_at, *zone);
  if (!day) {
    spdlog::warn("nudge: cannot resolve local day; suppressing error={} observed_at={}", day.error(), event.observed_at);
    return;
  }
  const store::NudgeBudgetStore budget_store(ledger);
  auto budget = budget_store.get_or_default(*day);
  if (!budget) {
    spdlog::warn("nudge: failed to read budget; suppressing error={}", budget.error().display());
    return;
  }
  auto decided = nudge::decide({*event.summary, by_harness}, *budget, *day);
  if (!decided) return;
  // A nudge that nobody could see is neither recorded nor counted.
  if (bus.subscriber_count() == 0) return;
  auto unconfirmed = budget_store.unconfirmed_count(*day);
  if (!unconfirmed) {
    spdlog::warn("nudge: failed to read unconfirmed count; suppressing error={}", unconfirmed.error().display());
    return;
  }
  if (*unconfirmed >= store::kDailyInterruptions) return;
  const std::string id = "nudge_" + new_hex_id();
  if (auto r = budget_store.record_emitted(id, *day, decided->pattern, time::now_rfc3339_millis()); !r) {
    spdlog::warn("nudge: failed to record emitted nudge; suppressing error={}", r.error().display());
    return;
  }
  bus.publish(daemon::stream::NudgeStreamEvent{id, event.id, event.session_id, decided->pattern, decided->copy});
}

// The proposal to offer with the prompt, recorded as shown; nothing when the
// prompt restates no repeated instruction or its proposal may not be offered
// now (dismissed, accepted, or shown within the quiet time).
Result<std::optional<codify::CodifyProposal>> codify_offer(const store::LedgerPool& ledger, PromptMemory& memory,
                                                           const protocol::AgentSessionEvent& prompt) {
  // Only the prompt being answered is tested, and only when a human wrote
  // it: a loop's "continue" gets no proposal for some older prompt's rule.
  if (!prompt.summary || !prompt.authorship || prompt.authorship->authorship != protocol::Authorship::kHuman) {
    return std::nullopt;
  }
  // Only a prompt that could be a standing rule can restate one.
  if (patterns::too_long_for_rule(*prompt.summary) ||
      !patterns::analyse_prompt({*prompt.summary, prompt.session_id, prompt.observed_at}).codifiable) {
    return std::nullopt;
  }
  DADID_ASSIGN_OR_RETURN(const auto prompts, recent_authored_prompts(ledger, memory, prompt.session_id));
  auto candidate = codify::first_restated(repeated_instructions(memory, prompts), *prompt.summary);
  if (!candidate) return std::nullopt;
  const auto harness = codify::harness_rules_path();
  if (!harness) return std::nullopt;
  candidate->harness_path = harness->string();
  const std::string now = time::now_rfc3339_millis();

  const store::CodifyProposalStore proposals(ledger);
  DADID_ASSIGN_OR_RETURN(const auto row, proposals.get(candidate->pattern_key));
  if (row) {
    if (row->dismissed_at || row->accepted_at) return std::nullopt;
    const std::string cutoff = time::rfc3339_minus_secs(now, kCodifyQuietSecs);
    if (row->last_proposed_at && *row->last_proposed_at >= cutoff) return std::nullopt;
  }
  DADID_TRY(proposals.record_shown(candidate->pattern_key, candidate->rule, now));
  return candidate;
}

}  // namespace

Result<std::optional<codify::CodifyProposal>> react_to_prompt(const store::LedgerPool& ledger, PromptMemory& memory,
                                                              const daemon::stream::EventBus& bus,
                                                              const protocol::AgentSessionEvent& prompt) {
  maybe_nudge(ledger, bus, prompt);
  DADID_ASSIGN_OR_RETURN(auto offer, codify_offer(ledger, memory, prompt));
  if (offer) bus.publish(daemon::stream::CodifyProposalStreamEvent{prompt.session_id});
  return offer;
}

}  // namespace dadid::daemon::steering
