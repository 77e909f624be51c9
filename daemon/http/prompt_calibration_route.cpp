/*
 * Lists stored score corrections and records new ones, with the label checked here and the other
 * field rules left to the store. Both handlers pass store errors on through the same bare-text
 * adapter. A correction moves its strings out of the request body into the store's row, so the
 * body must not be read after that call.
 */
#include "daemon/http/prompt_calibration_route.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "dadid_json/codec.hpp"
#include "dadid_json/utf8.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/store/prompt_calibration_store.hpp"

namespace dadid::daemon::http::prompt_calibration_route {

namespace {

// A body without session, turn or label is refused while it is being read, before the handler
// runs; the other three fields may be left out.
constexpr auto kCorrectionBody = json::record<CorrectionBody>(
    "CorrectionBody", json::required("sessionId", &CorrectionBody::session_id),
    json::required("seq", &CorrectionBody::seq), json::required("label", &CorrectionBody::label),
    json::optional("shownScore", &CorrectionBody::shown_score),
    json::optional("shownIssue", &CorrectionBody::shown_issue), json::optional("reason", &CorrectionBody::reason));

constexpr std::array<std::string_view, 3> kLabels = {"agree", "too_harsh", "too_kind"};

// Keeps the key in the row with an explicit null when there is no value. It tests presence, so a
// shown score of 0 is still written as 0.
nlohmann::json optional_value(const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

DADID_JSON_RECORD_IMPL(CorrectionBody, kCorrectionBody)

Result<void> check_label(std::string_view label) {
  // The match is exact, including case and spaces: "too_kind" passes, while "Too_kind" or an empty
  // label falls through to the refusal.
  for (const auto known : kLabels) {
    if (label == known) return {};
  }
  std::string list = "[";
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    // The separator goes before each label except the first, so the list has no trailing comma and
    // follows kLabels if that array changes.
    if (i > 0) list += ", ";
    list += json::quote_literal(kLabels[i]);
  }
  list += "]";
  return fail(DaemonError::invalid_input("unknown calibration label " + json::quote_literal(label) +
                                         "; expected one of " + list));
}

Answer list_corrections(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const auto rows,
                         or_bare(store::PromptCalibrationStore(state.ledger).recent(kCorrectionLimit)));
  // Starts as an array, so a store without corrections answers an empty list and not null.
  nlohmann::json corrections = nlohmann::json::array();
  for (const auto& r : rows) {
    nlohmann::json row = nlohmann::json::object();
    row["createdAt"] = r.created_at;
    row["label"] = r.label;
    row["reason"] = optional_value(r.reason);
    row["seq"] = r.seq;
    row["sessionId"] = r.session_id;
    row["shownIssue"] = optional_value(r.shown_issue);
    row["shownScore"] = optional_value(r.shown_score);
    corrections.push_back(std::move(row));
  }
  nlohmann::json body = nlohmann::json::object();
  body["corrections"] = std::move(corrections);
  // Sends the cap along with the rows, so a client can tell that a list of 500 may have been cut.
  body["limit"] = kCorrectionLimit;
  return Response::json(200, json::write_value(body));
}

Answer record_correction(const AppState& state, Request&, CorrectionBody& body) {
  const std::string now = state.clock();
  // Must run before the store call, which moves the label away; an unknown label then returns
  // without writing anything.
  DADID_TRY(or_bare(check_label(body.label)));
  // The store refuses a blank session and a negative turn, and trims and
  // cuts the reason.
  DADID_TRY(or_bare(store::PromptCalibrationStore(state.ledger)
                        .upsert(store::PromptCalibration{std::move(body.session_id), body.seq, std::move(body.label),
                                                         body.shown_score, std::move(body.shown_issue),
                                                         std::move(body.reason), now})));
  return Response::json(200, R"({"ok":true})");
}

}  // namespace dadid::daemon::http::prompt_calibration_route
