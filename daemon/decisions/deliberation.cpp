/*
 * Folds every decision in the ledger into one reflection and writes the finished report as JSON
 * text, without building a tree. The store hands decisions over one at a time, and the report is
 * finished only once the whole read has succeeded, so a failed read gives an error and no partial
 * answer. Keys are emitted in a fixed order, so a new member must go in at its sorted place.
 */
#include "daemon/decisions/deliberation.hpp"

#include <fmt/format.h>

#include "dadid_json/writer.hpp"

namespace dadid::daemon::decisions {

void append_deliberation(std::string& out, const protocol::DeliberationReport& report) {
  out += fmt::format(R"({{"decisions":{},"enoughHistory":{},"factors":)", report.decisions, report.enough_history);
  // Absent factors, like an absent score, keep their key with null, while an absent note drops its
  // key altogether.
  if (report.factors) {
    const auto& f = *report.factors;
    out += "{\"agentProposalEngagement\":";
    json::append_double(out, f.agent_proposal_engagement);
    out += ",\"contextLoading\":";
    json::append_double(out, f.context_loading);
    out += ",\"contradictionEngagement\":";
    json::append_double(out, f.contradiction_engagement);
    out += ",\"ruleAdherence\":";
    json::append_double(out, f.rule_adherence);
    out += '}';
  } else {
    out += "null";
  }
  if (report.note) {
    out += ",\"note\":";
    json::append_string(out, *report.note);
  }
  out += ",\"perSession\":[";
  for (std::size_t i = 0; i < report.per_session.size(); ++i) {
    const auto& row = report.per_session[i];
    if (i > 0) out += ',';
    out += fmt::format(R"({{"decisions":{},"engaged":{},"sessionId":)", row.decisions, row.engaged);
    json::append_string(out, row.session_id);
    // Of the three closing braces the first ends the placeholder; the other two are fmt's escape
    // for the one that closes the row.
    out += fmt::format(R"(,"survived":{}}})", row.survived);
  }
  out += "],\"reflections\":[";
  for (std::size_t i = 0; i < report.reflections.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, report.reflections[i]);
  }
  out += "],\"score\":";
  out += report.score ? fmt::format("{}", *report.score) : std::string("null");
  out += fmt::format(R"(,"sessions":{}}})", report.sessions);
}

Result<WrittenJson> deliberation_score(const DeliberationDeps& deps, const net::server::Request&) {
  // Each decision is taken in as it is read and dropped: the report needs
  // only counts per session.
  protocol::Reflection reflection;
  auto read = deps.store.each_listed(std::nullopt, false,
                                     [&](protocol::Decision&& d) { reflection.add(d); });
  if (!read) return fail(DaemonError::database("list decisions: " + read.error().display()));
  std::string out;
  // Finishing uses up the reflection, so nothing may be added to it afterwards.
  append_deliberation(out, std::move(reflection).finish());
  return WrittenJson{std::move(out)};
}

}  // namespace dadid::daemon::decisions
