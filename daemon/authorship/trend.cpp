/*
 * Answers the monthly authorship trend as JSON text, kept per window so that a repeated question
 * need not be computed again. When an answer has to be computed, the months come either from a
 * read of every prompt or from TrendFolds, which keeps each session's counts and a running total
 * under one mutex. TrendFolds compares prompt versions to find the changed sessions and corrects
 * the total for those alone.
 */
#include "daemon/authorship/trend.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dadid_json/writer.hpp"

namespace dadid::daemon::authorship {

std::int64_t effective_window(const TrendQuery& query) {
  return std::clamp<std::int64_t>(query.window.value_or(kDefaultTrendWindow), 1, kMaxTrendWindow);
}

nlohmann::json counts_object(const store::AuthorshipCounts& c) {
  nlohmann::json out = nlohmann::json::object();
  out["agent"] = c.agent;
  out["human"] = c.human;
  out["loop"] = c.loop;
  out["template"] = c.templated;
  // The unknown prompts are part of the total, so the five classes always add up to it.
  out["total"] = c.human + c.loop + c.agent + c.templated + c.unknown;
  out["unknown"] = c.unknown;
  return out;
}

// Holds the lock through the store reads, so concurrent callers take turns and the later one finds
// the counts already brought up to date. The caller gets its own copy of the totals.
Result<store::PromptMonths> TrendFolds::counted(const store::LedgerPool& ledger) {
  const store::AuthorshipStore store(ledger);
  std::lock_guard lock(mu_);
  // The versions before the prompts: a change between the two is read again
  // next time, never missed.
  DADID_ASSIGN_OR_RETURN(auto versions, store.prompt_versions());
  std::vector<std::string> changed;
  if (whole_) {
    for (const auto& [session, version] : versions) {
      const auto kept = versions_.find(session);
      // A session not seen before counts as version 0, so any other version marks it as changed.
      if ((kept == versions_.end() ? 0 : kept->second) != version) changed.push_back(session);
    }
    // A version gone (not written by the ledger's triggers, but possible):
    // that session is read again too.
    for (const auto& [session, version] : versions_) {
      if (!versions.contains(session)) changed.push_back(session);
    }
  }
  // With a limit of 64, 64 changed sessions are read one by one and 65 cause a whole pass. whole_
  // is cleared first, so a failed read makes the next call start with a whole pass too.
  if (!whole_ || changed.size() > kSessionReads) {
    whole_ = false;
    DADID_ASSIGN_OR_RETURN(sessions_, store.prompt_months_by_session());
    totals_.clear();
    for (const auto& [session, months] : sessions_) store::add_prompt_months(totals_, months);
    ++passes_;
  } else {
    for (const auto& session : changed) {
      // Half-taken changes would be kept: start again with a whole pass.
      whole_ = false;
      DADID_ASSIGN_OR_RETURN(auto months, store.prompt_months_of(session));
      ++sessions_read_;
      if (const auto kept = sessions_.find(session); kept != sessions_.end()) {
        // The session's old counts leave the total before the new ones enter: 3 prompts in a month
        // that are now 4 change the total by -3 and then +4.
        store::add_prompt_months(totals_, kept->second, -1);
        sessions_.erase(kept);
      }
      store::add_prompt_months(totals_, months);
      if (!months.empty()) sessions_.emplace(session, std::move(months));
    }
  }
  // Stored only after every read succeeded; stored earlier, a failed read would leave changed
  // sessions looking up to date.
  versions_ = std::move(versions);
  whole_ = true;
  return totals_;
}

std::uint64_t TrendFolds::sessions_read() const {
  std::lock_guard lock(mu_);
  return sessions_read_;
}

std::uint64_t TrendFolds::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

Result<WrittenJson> trend(const Deps& deps, const net::server::Request&, const TrendQuery& query) {
  const std::int64_t window = effective_window(query);
  const auto read = [&]() -> Result<WrittenJson> {
    // Both sources end in the same result type, so one check below gives either failure the same
    // prefix.
    const auto periods = [&]() -> Result<std::vector<store::AuthorshipPeriod>> {
      if (!deps.folds) return store::AuthorshipStore(deps.ledger).trend(store::kTaskPromptKind, window);
      DADID_ASSIGN_OR_RETURN(const auto counted, deps.folds->counted(deps.ledger));
      return store::periods_of(counted, window);
    }();
    if (!periods) return fail(DaemonError::database("authorship trend: " + periods.error().display()));
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& p : *periods) {
      auto row = counts_object(p.counts);
      row["period"] = p.period;
      rows.push_back(std::move(row));
    }
    nlohmann::json body = nlohmann::json::object();
    body["periods"] = std::move(rows);
    body["window"] = window;
    return WrittenJson{json::write_value(body)};
  };
  // The key uses the clamped window, so requests for 0 and 1 share one answer, as do 24 and 100.
  return deps.kept->get("trend|" + std::to_string(window), read);
}

}  // namespace dadid::daemon::authorship
