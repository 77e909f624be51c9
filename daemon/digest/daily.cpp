/*
 * Answers requests for the digest of one day. Both entry points settle the day, look up the zone,
 * compute the summary from the ledger and write it as JSON; shareable first asks whether the
 * direction may be shown and strips the summary before writing. Steps that fail with a plain
 * string or another error are reworded into one complete message on the way.
 */
#include "daemon/digest/daily.hpp"

#include <chrono>
#include <exception>

#include "dadid_json/writer.hpp"
#include "daemon/digest/digest.hpp"

namespace dadid::daemon::digest {

namespace {

// A failure of ours, worded in full.
DaemonError digest_failure(std::string message) { return DaemonError::database(std::move(message)); }

// Carries a result whose error is plain text over to the daemon's error type, with the context put
// directly before the text.
template <class T>
Result<T> digest_local_step(std::expected<T, std::string> r, std::string_view context = {}) {
  if (!r) return fail(digest_failure(std::string(context) + r.error()));
  return std::move(*r);
}

Result<local_day::Zone> digest_zone(ZoneLookup lookup) {
  auto tz = lookup();
  // The error is first rendered as a configuration error, so the message keeps that wording
  // although its kind becomes the one digest_failure gives.
  if (!tz) return fail(digest_failure(DaemonError::config(tz.error()).display()));
  return *tz;
}

Result<WrittenJson> digest_summary_answer(const DailySteeringSummary& summary, std::optional<std::string_view> visibility) {
  // An exception thrown while the JSON is built or written ends here as an error result.
  try {
    return WrittenJson{json::write_value(summary_wire(summary, visibility))};
  } catch (const std::exception& e) {
    return fail(digest_failure(std::string("serialize daily digest: ") + e.what()));
  }
}

// The summary of the query's day.
Result<DailySteeringSummary> digest_summary_of(const Deps& deps, const DigestQuery& query) {
  DADID_ASSIGN_OR_RETURN(const auto day, resolve_day(query.date, deps.clock(), deps.zone));
  // Without a date the zone is looked up twice, once inside resolve_day and once here; with a
  // date, only here.
  DADID_ASSIGN_OR_RETURN(const auto tz, digest_zone(deps.zone));
  auto summary = compute(deps.ledger, day, tz);
  if (!summary) return fail(digest_failure("compute daily digest: " + summary.error().display()));
  return summary;
}

}  // namespace

Result<std::string> resolve_day(const std::optional<std::string>& date, std::string_view now, ZoneLookup lookup) {
  if (date) {
    // Parsing serves only as a check; the date is handed back as it was given.
    if (!local_day::parse_day(*date)) {
      return fail(DaemonError::invalid_input("malformed date (want YYYY-MM-DD): " + *date));
    }
    return *date;
  }
  DADID_ASSIGN_OR_RETURN(const auto tz, digest_zone(lookup));
  DADID_ASSIGN_OR_RETURN(const auto today, digest_local_step(local_day::day_of(now, tz)));
  DADID_ASSIGN_OR_RETURN(const auto parsed, digest_local_step(local_day::parse_day(today), "local today is unparseable: "));
  // The step back is made on calendar days, not on 24 hours of clock time, so a clock change
  // cannot skip or repeat a day. 2026-03-01 gives 2026-02-28.
  const std::chrono::year_month_day before{std::chrono::sys_days{parsed} - std::chrono::days{1}};
  if (!before.ok()) return fail(digest_failure("no day precedes local today"));
  return local_day::day_text(before);
}

Result<WrittenJson> daily(const Deps& deps, const Request&, const DigestQuery& query) {
  DADID_ASSIGN_OR_RETURN(const auto summary, digest_summary_of(deps, query));
  return digest_summary_answer(summary, std::nullopt);
}

Result<std::optional<WrittenJson>> shareable(const Deps& deps, const Request&, const DigestQuery& query) {
  // Has to come before the date is looked at, so that a private score gives the same empty answer
  // for a malformed date as for a good one.
  auto shares = deps.shares_direction();
  if (!shares) return fail(digest_failure("read score visibility: " + shares.error().display()));
  if (!*shares) return std::nullopt;
  DADID_ASSIGN_OR_RETURN(auto summary, digest_summary_of(deps, query));
  // The trend was worked out from both scores in summarise and is stored by itself, so it outlives
  // their removal here.
  summary.score.reset();
  summary.prior_score.reset();
  summary.level.reset();
  summary.suggestion.reset();
  DADID_ASSIGN_OR_RETURN(auto answer, digest_summary_answer(summary, "direction"));
  return std::optional<WrittenJson>(std::move(answer));
}

}  // namespace dadid::daemon::digest
