/*
 * Stores a verdict on one local day after checking the day and the label, so a refused body leaves
 * the store untouched.
 */
#include "daemon/http/helm_day_label_route.hpp"

#include <nlohmann/json.hpp>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/text.hpp"
#include "daemon/store/day_label_store.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::http::helm_day_label_route {

namespace {

namespace pj = ::dadid::json;

// Maps the JSON names to the members. A body without a note is accepted and leaves the optional
// empty.
constexpr auto kDayLabelBody =
    pj::record<DayLabelBody>("DayLabelBody", pj::required("localDay", &DayLabelBody::local_day),
                             pj::required("label", &DayLabelBody::label), pj::optional("note", &DayLabelBody::note))
        .exact_positional();

}  // namespace

DADID_JSON_RECORD_IMPL(DayLabelBody, kDayLabelBody)

Answer put_day_label(const AppState& state, Request&, DayLabelBody& body) {
  // The strict form only: a looser day would be stored and never match a
  // scored day.
  if (!local_day::parse_day(body.local_day)) {
    return std::unexpected(
        ErrorAnswer::bad_request("malformed day " + quote_literal(body.local_day) + " (want YYYY-MM-DD)"));
  }
  // The match is exact, so "Good" is refused. The calibration report counts any label other than
  // "good" as bad, and a stray word stored here would distort it.
  if (body.label != "good" && body.label != "bad") {
    return std::unexpected(
        ErrorAnswer::bad_request("unknown label " + quote_literal(body.label) + " (want one of: good, bad)"));
  }
  // Checked after the body, so a malformed request is told so even when there is no pool.
  if (!state.store_pool) return std::unexpected(ErrorAnswer::internal("ledger pool unavailable"));
  DADID_TRY(or_json_internal(store::DayLabelStore(*state.store_pool).upsert(body.local_day, body.label, body.note,
                                                                             state.clock()),
                             "persist day label: "));
  // The answer repeats the day and the label but not the note.
  nlohmann::json out = nlohmann::json::object();
  out["label"] = body.label;
  out["localDay"] = body.local_day;
  return Response::json(200, pj::write_value(out));
}

}  // namespace dadid::daemon::http::helm_day_label_route
