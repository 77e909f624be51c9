/*
 * Takes an ended session's transcript through two steps that share one text and one timestamp. The
 * pipeline first extracts decisions and hands them to the ledger sink; the decisions in its report
 * then guide the drafting of records from the same text. The order is fixed, because drafting
 * needs that report. A failure in either step ends the request with a 500 that names the step.
 */
#include "daemon/http/capture.hpp"

#include "dadid_capture/draft.hpp"
#include "dadid_capture/extract.hpp"
#include "dadid_capture/pipeline.hpp"
#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/text.hpp"
#include "daemon/capture_sink/capture_sink.hpp"
#include "daemon/store/decision_draft_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::capture {

namespace pj = ::dadid::json;

namespace {

constexpr auto kCaptureSessionEndBody = pj::record<CaptureSessionEndBody>(
    "CaptureSessionEndBody", pj::optional("sessionId", &CaptureSessionEndBody::session_id),
    pj::optional("transcript", &CaptureSessionEndBody::transcript),
    pj::optional("repo", &CaptureSessionEndBody::repo));

}  // namespace

DADID_JSON_RECORD_IMPL(CaptureSessionEndBody, kCaptureSessionEndBody)

std::string resolve_transcript(const std::optional<nlohmann::json>& transcript) {
  if (!transcript || transcript->is_null()) return {};
  if (transcript->is_string()) return transcript->get<std::string>();
  try {
    // A value that cannot be written as JSON counts as an empty transcript and does not fail the
    // request.
    return pj::write_value(*transcript);
  } catch (const std::exception&) {
    return {};
  }
}

Result<std::uint64_t> draft_records(const AppState& state, std::string_view text,
                                    const std::vector<protocol::Decision>& decisions,
                                    const std::optional<std::string>& repo, std::string_view now) {
  // A blank label means none; a real one is kept exactly as sent.
  const std::optional<std::string> label = repo && !trim_unicode(*repo).empty() ? repo : std::nullopt;
  const store::DecisionDraftStore drafts(state.ledger);
  std::uint64_t drafted = 0;
  for (const auto& draft : dadid::capture::draft_from_transcript(text, decisions, label, now)) {
    // The first insert that fails ends the loop, and the error is returned in place of the count.
    // A draft already in the store is not an error and is not counted: three drafts with one
    // already there give 2.
    DADID_ASSIGN_OR_RETURN(const bool added, drafts.insert_if_absent(draft));
    if (added) ++drafted;
  }
  return drafted;
}

Answer capture_session_end(const AppState& state, Request&, CaptureSessionEndBody& body) {
  const std::string text = resolve_transcript(body.transcript);
  // Read once, so the captured decisions and the drafts made from them carry the same time.
  const std::string now = time::now_rfc3339_millis();
  const dadid::capture::FixtureDecisionExtractor extractor;
  capture_sink::DaemonCaptureSink sink(state.ledger);
  auto report = dadid::capture::run_pipeline(text, extractor, sink, protocol::MemoryScope::kWorkspace, now);
  // Returns before any drafting, since there is no report to take decisions from.
  if (!report) return std::unexpected(ErrorAnswer::text(500, "capture pipeline error: " + report.error().display()));
  DADID_ASSIGN_OR_RETURN(const auto drafted, or_text(draft_records(state, text, report->decisions, body.repo, now), 500,
                                                     "persist decision record draft: "));
  nlohmann::ordered_json answer;
  answer["captured"] = report->captured;
  answer["drafted"] = drafted;
  answer["skippedDuplicate"] = report->skipped_duplicate;
  return Response::json(200, answer.dump());
}

}  // namespace dadid::daemon::http::capture
