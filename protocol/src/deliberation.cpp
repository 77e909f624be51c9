/*
 * Scores how deliberately decisions were made, singly and across a history. decision_signal rates
 * one decision; reflect feeds each decision to Reflection::add, which keeps running totals and a
 * row per session, and finish turns these into a report or, with too little history, a note.
 * Ratios are carried as whole thousandths and rounded half up, so scores need no floating point;
 * only the reported factors become doubles. The to_value functions give the JSON form.
 */
#include "dadid_protocol/deliberation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace dadid::protocol {

namespace {

constexpr std::string_view kShortLead = "This is a private reflection on your own past sessions \u2014 not a ranking.";
constexpr std::string_view kFullLead =
    "This is a private reflection on your own past sessions \u2014 not a ranking or a comparison to anyone else.";

// Presence alone counts: an optional holding an empty string still marks the decision as engaged.
bool engaged(const Decision& d) {
  return d.reasoning || d.superseded_by || d.supersede_reason || d.resolution_reason;
}
bool reviewed(const Decision& d) { return d.resolved_at.has_value(); }
bool reasoned(const Decision& d) { return d.resolution_reason.has_value(); }
// Anything but kRejected survives, even a decision that carries a superseded_by.
bool survived(const Decision& d) { return d.status != DecisionStatus::kRejected; }

// share / whole in thousandths, rounded half up; 0 for an empty whole.
std::uint64_t per_mille(std::uint64_t share, std::uint64_t whole) {
  if (whole == 0) return 0;
  // Adding half the divisor before dividing does the rounding: 2 of 3 gives (2000 + 1) / 3 = 667.
  return (share * 1000 + whole / 2) / whole;
}

double as_factor(std::uint64_t mille) { return static_cast<double>(mille) / 1000.0; }

}  // namespace

// The weights are 3000 for surviving, 3000 for engagement, 3000 for a reasoned review and up to
// 1000 for provenance, 10000 in all. A reviewed decision is measured against that sum, an
// unreviewed one against 7000, so both can reach 100.
DecisionSignal decision_signal(const Decision& decision) {
  DecisionSignal s;
  s.engaged = engaged(decision);
  s.reviewed = reviewed(decision);
  s.reasoned_review = reasoned(decision);
  s.provenance_depth = decision.provenance.size();
  // 1000 * n / 3 rounded to the nearest whole: 0, 333, 667, then capped.
  const std::uint64_t depth = std::min<std::uint64_t>(1000, (1000 * s.provenance_depth + 1) / 3);
  std::uint64_t total = depth;
  if (survived(decision)) total += 3000;
  if (s.engaged) total += 3000;
  // A resolution reason without resolved_at earns nothing here, although it already counted as
  // engagement.
  if (s.reviewed && s.reasoned_review) total += 3000;
  // An unreviewed decision cannot earn the review part, so it is scaled by 7.
  const std::uint64_t quotient = total / (s.reviewed ? 10 : 7);
  // An unreviewed, unengaged decision that survives with one provenance entry has 3000 + 333 =
  // 3333; 3333 / 7 = 476, then 481 / 10 = 48.
  s.signal = (quotient + 5) / 10;
  return s;
}

// Decisions without a session id still enter the totals but form no session, so the per-session
// rows may add up to less than decisions_.
void Reflection::add(const Decision& d) {
  ++decisions_;
  if (d.session_id) {
    auto row = groups_.find(*d.session_id);
    if (row == groups_.end()) {
      row = groups_.emplace(*d.session_id, SessionReflection{}).first;
      row->second.session_id = *d.session_id;
    }
    ++row->second.decisions;
    if (survived(d)) ++row->second.survived;
    if (engaged(d)) ++row->second.engaged;
  }
  if (!survived(d)) ++rejected_;
  if (engaged(d)) ++engaged_;
  provenance_ += d.provenance.size();
  if (reviewed(d)) {
    ++reviewed_;
    if (reasoned(d)) ++reviewed_reasoned_;
  }
}

// Runs on an rvalue because it moves the session rows out; the object must not be reused for
// another report.
DeliberationReport Reflection::finish() && {
  DeliberationReport report;
  const std::uint64_t a = decisions_;
  const std::uint64_t m = groups_.size();
  report.decisions = a;
  report.sessions = m;

  // Both minimums must be met. The first also keeps a from being zero in the division by 3 * a
  // below, so it has to stay positive.
  if (a < kDeliberationMinDecisions || m < kDeliberationMinSessions) {
    report.enough_history = false;
    report.note = fmt::format(
        "not enough history yet to reflect \u2014 need at least {} decisions across {} sessions (have {} across {}); "
        "keep capturing",
        kDeliberationMinDecisions, kDeliberationMinSessions, a, m);
    report.reflections = {std::string(kShortLead), *report.note};
    return report;
  }

  const std::uint64_t adherence = per_mille(a - rejected_, a);
  const std::uint64_t engagement = per_mille(engaged_, a);
  // Average provenance per decision over 3: three references reach 1000.
  const std::uint64_t context = std::min<std::uint64_t>(1000, (provenance_ * 1000 + (3 * a) / 2) / (3 * a));
  const std::uint64_t proposal = per_mille(reviewed_reasoned_, reviewed_);
  // The weights are 3, 3, 3 and 1. With 800, 500, 0 and a context of 333 the sum is 4233, then
  // 423, then 428 / 10 = 42.
  const std::uint64_t score = ((3 * (adherence + engagement + proposal) + context) / 10 + 5) / 10;

  report.enough_history = true;
  report.score = score;
  report.factors = DeliberationFactors{as_factor(adherence), as_factor(engagement), as_factor(context),
                                       as_factor(proposal)};
  report.per_session.reserve(m);
  for (auto& [id, row] : groups_) report.per_session.push_back(std::move(row));
  report.reflections = {
      std::string(kFullLead),
      fmt::format("Across {} sessions ({} decisions), {} of {} of your decisions are still standing (not rejected).", m,
                  a, a - rejected_, a),
      fmt::format("You engaged prior reasoning on {} of {} decisions.", engaged_, a),
      fmt::format("Your decisions carried {} prior-context references in total.", provenance_),
      fmt::format("Deliberation reflection score: {}/100. Keep capturing as you go.", score),
  };
  return report;
}

DeliberationReport reflect(const std::vector<Decision>& decisions) {
  Reflection reflection;
  for (const auto& d : decisions) reflection.add(d);
  return std::move(reflection).finish();
}

nlohmann::json to_value(const DecisionSignal& signal) {
  return nlohmann::json{{"engaged", signal.engaged},
                        {"reviewed", signal.reviewed},
                        {"reasonedReview", signal.reasoned_review},
                        {"provenanceDepth", signal.provenance_depth},
                        {"signal", signal.signal}};
}

// score and factors are written as null when unset so the keys stay present, whereas note is left
// out altogether.
nlohmann::json to_value(const DeliberationReport& report) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : report.per_session) {
    rows.push_back({{"sessionId", row.session_id},
                    {"decisions", row.decisions},
                    {"survived", row.survived},
                    {"engaged", row.engaged}});
  }
  nlohmann::json out = nlohmann::json::object();
  out["enoughHistory"] = report.enough_history;
  out["score"] = report.score ? nlohmann::json(*report.score) : nlohmann::json(nullptr);
  if (report.factors) {
    out["factors"] = {{"ruleAdherence", report.factors->rule_adherence},
                      {"contradictionEngagement", report.factors->contradiction_engagement},
                      {"contextLoading", report.factors->context_loading},
                      {"agentProposalEngagement", report.factors->agent_proposal_engagement}};
  } else {
    out["factors"] = nullptr;
  }
  out["decisions"] = report.decisions;
  out["sessions"] = report.sessions;
  out["perSession"] = std::move(rows);
  out["reflections"] = report.reflections;
  if (report.note) out["note"] = *report.note;
  return out;
}

}  // namespace dadid::protocol
