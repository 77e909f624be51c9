/*
 * Turns the transcript in a request body into text, runs the capture pipeline over it and then
 * drafts records from the decisions the pipeline reports. The order matters, since draft_records
 * needs those decisions. The two steps store separately, and a failure in either one ends the
 * request with an error naming the step.
 */
#include "daemon/capture_sink/session_end.hpp"

#include "dadid_capture/draft.hpp"
#include "dadid_capture/extract.hpp"
#include "dadid_capture/pipeline.hpp"
#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/step_error.hpp"
#include "daemon/base/text.hpp"
#include "daemon/capture_sink/capture_sink.hpp"
#include "daemon/store/decision_draft_store.hpp"

namespace dadid::daemon::capture_sink {

namespace {

constexpr auto kCaptureSessionEndBody = json::record<CaptureSessionEndBody>(
    "CaptureSessionEndBody", json::optional("sessionId", &CaptureSessionEndBody::session_id),
    json::optional("transcript", &CaptureSessionEndBody::transcript),
    json::optional("repo", &CaptureSessionEndBody::repo));
constexpr auto kSessionEndAnswer = json::record<SessionEndAnswer>(
    "SessionEndAnswer", json::required("captured", &SessionEndAnswer::captured),
    json::required("drafted", &SessionEndAnswer::drafted),
    json::required("skippedDuplicate", &SessionEndAnswer::skipped_duplicate));

}  // namespace

DADID_JSON_RECORD_IMPL(CaptureSessionEndBody, kCaptureSessionEndBody)
DADID_JSON_WRITE_RECORD_IMPL(SessionEndAnswer, kSessionEndAnswer)

std::string resolve_transcript(const std::optional<nlohmann::json>& transcript) {
  // Without this check a JSON null would be serialized below and captured as the text "null".
  if (!transcript || transcript->is_null()) return {};
  // Returned without JSON quoting, so a transcript sent as one string of JSON lines reaches the
  // parser as those lines.
  if (transcript->is_string()) return transcript->get<std::string>();
  try {
    return json::write_value(*transcript);
  } catch (const std::exception&) {
    // A value that cannot be serialized counts as an empty transcript, and the request goes on.
    return {};
  }
}

Result<std::uint64_t> draft_records(const store::LedgerPool& ledger, std::string_view text,
                                    const std::vector<protocol::Decision>& decisions,
                                    const std::optional<std::string>& repo, std::string_view now) {
  // A blank label means none; a real one is kept exactly as sent.
  const std::optional<std::string> label = repo && !trim_unicode(*repo).empty() ? repo : std::nullopt;
  const store::DecisionDraftStore drafts(ledger);
  std::uint64_t drafted = 0;
  for (const auto& draft : ::dadid::capture::draft_from_transcript(text, decisions, label, now)) {
    // Returns at the first store failure, leaving the remaining drafts untried. A draft whose id
    // is already stored gives false and is not counted.
    DADID_ASSIGN_OR_RETURN(const bool added, drafts.insert_if_absent(draft));
    if (added) ++drafted;
  }
  return drafted;
}

Result<SessionEndAnswer> capture_session_end(const SessionEndDeps& deps, const net::server::Request&,
                                             CaptureSessionEndBody& body) {
  const std::string text = resolve_transcript(body.transcript);
  // Read once, so that decisions and drafts of one request carry the same time.
  const std::string now = deps.clock();
  const ::dadid::capture::FixtureDecisionExtractor extractor;
  DaemonCaptureSink sink(deps.ledger);
  auto report = ::dadid::capture::run_pipeline(text, extractor, sink, protocol::MemoryScope::kWorkspace, now);
  // Every failure of the capture is ours: a cap it breaks included.
  if (!report) return fail(DaemonError::database("capture pipeline error: " + report.error().display()));
  // The report lists duplicates along with new decisions, so drafts are attempted for both. If an
  // earlier request stored its decisions but failed here, sending the transcript again can still
  // add the drafts.
  DADID_ASSIGN_OR_RETURN(const auto drafted,
                         in_step(draft_records(deps.ledger, text, report->decisions, body.repo, now),
                                 "persist decision record draft: "));
  return SessionEndAnswer{.captured = report->captured, .drafted = drafted,
                          .skipped_duplicate = report->skipped_duplicate};
}

}  // namespace dadid::daemon::capture_sink
