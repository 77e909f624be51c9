/*
 * Takes in the developer's verdicts on shown scores and lists them back as JSON. A new verdict has
 * its label checked against a fixed table before the store writes it, and a listing copies the
 * newest stored rows into the answer's own type. Nothing is kept between calls: each builds its
 * store over the ledger it is given, and an error from the store goes straight back to the caller.
 */
#include "daemon/steering/prompt_calibration.hpp"

#include <array>

#include "dadid_json/codec.hpp"
#include "dadid_json/utf8.hpp"
#include "daemon/store/prompt_calibration_store.hpp"

namespace dadid::daemon::prompt_calibration {

namespace {

constexpr auto kCalibrationCorrectionBody = json::record<CorrectionBody>(
    "CorrectionBody", json::required("sessionId", &CorrectionBody::session_id),
    json::required("seq", &CorrectionBody::seq), json::required("label", &CorrectionBody::label),
    json::optional("shownScore", &CorrectionBody::shown_score),
    json::optional("shownIssue", &CorrectionBody::shown_issue), json::optional("reason", &CorrectionBody::reason));

constexpr auto kCalibrationCorrection = json::record<Correction>(
    "Correction", json::required("createdAt", &Correction::created_at), json::required("label", &Correction::label),
    json::optional("reason", &Correction::reason).write_null(), json::required("seq", &Correction::seq),
    json::required("sessionId", &Correction::session_id),
    json::optional("shownIssue", &Correction::shown_issue).write_null(),
    json::optional("shownScore", &Correction::shown_score).write_null());
constexpr auto kCalibrationCorrections = json::record<Corrections>(
    "Corrections", json::required("corrections", &Corrections::corrections),
    json::required("limit", &Corrections::limit));
constexpr auto kCalibrationRecorded = json::record<Recorded>("Recorded", json::required("ok", &Recorded::ok));

// Matched exactly, so "Agree" is refused. The learning step compares against the same three
// spellings, so a label added here counts for nothing there until it is handled too.
constexpr std::array<std::string_view, 3> kCalibrationLabels = {"agree", "too_harsh", "too_kind"};

}  // namespace

DADID_JSON_RECORD_IMPL(CorrectionBody, kCalibrationCorrectionBody)
DADID_JSON_WRITE_RECORD_IMPL(Correction, kCalibrationCorrection)
DADID_JSON_WRITE_RECORD_IMPL(Corrections, kCalibrationCorrections)
DADID_JSON_WRITE_RECORD_IMPL(Recorded, kCalibrationRecorded)

Result<void> check_label(std::string_view label) {
  for (const auto known : kCalibrationLabels) {
    if (label == known) return {};
  }
  // Built from the table, so the refusal names whatever labels are accepted, in the table's order.
  std::string list = "[";
  for (std::size_t i = 0; i < kCalibrationLabels.size(); ++i) {
    if (i > 0) list += ", ";
    list += json::quote_literal(kCalibrationLabels[i]);
  }
  list += "]";
  return fail(DaemonError::invalid_input("unknown calibration label " + json::quote_literal(label) +
                                         "; expected one of " + list));
}

Result<Corrections> list(const Deps& deps, const Request&) {
  DADID_ASSIGN_OR_RETURN(auto rows, store::PromptCalibrationStore(deps.ledger).recent(kCorrectionLimit));
  Corrections out;
  out.corrections.reserve(rows.size());
  for (auto& r : rows) {
    // Filled by position in the order of Correction's members. Several neighbours share a type, so
    // two swapped values would still compile.
    out.corrections.push_back(Correction{std::move(r.created_at), std::move(r.label), std::move(r.reason), r.seq,
                                         std::move(r.session_id), std::move(r.shown_issue), r.shown_score});
  }
  // `limit` keeps its default, the same constant passed to `recent` above, so the answer states
  // the cap really used.
  return out;
}

Result<Recorded> record(const Deps& deps, const Request&, CorrectionBody& body) {
  const std::string now = deps.clock();
  // Must come before the upsert, which moves the label and the other strings out of `body`; a
  // refused label writes nothing.
  DADID_TRY(check_label(body.label));
  // The store refuses a blank session and a negative turn, and trims and
  // cuts the reason.
  DADID_TRY(store::PromptCalibrationStore(deps.ledger)
                .upsert(store::PromptCalibration{std::move(body.session_id), body.seq, std::move(body.label),
                                                 body.shown_score, std::move(body.shown_issue),
                                                 std::move(body.reason), now}));
  return Recorded{};
}

}  // namespace dadid::daemon::prompt_calibration
