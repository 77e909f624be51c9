/*
 * Runs a capture from transcript text to sink: parse, extract, validate, then insert. Validation
 * covers the whole batch before the first insert, so a rejected decision leaves the sink
 * untouched.
 */
#include "dadid_capture/pipeline.hpp"

namespace dadid::capture {

CaptureResult<CaptureReport> run_pipeline(std::string_view transcript, const DecisionExtractor& extractor,
                                          CaptureSink& sink, protocol::MemoryScope scope,
                                          std::string_view created_at) {
  const ParsedTranscript parsed = transcript::parse(transcript);
  auto decisions = extractor.extract(parsed, created_at);
  if (!decisions) return std::unexpected(decisions.error());
  if (auto ok = validate_decision_caps(*decisions); !ok) return std::unexpected(ok.error());
  CaptureReport report;
  // Ids were already assigned by the extractor, so this override does not change them.
  for (auto& d : *decisions) d.scope = scope;
  for (const auto& d : *decisions) {
    auto inserted = sink.insert_if_absent(d);
    // Earlier inserts are not undone here.
    if (!inserted) return std::unexpected(inserted.error());
    ++(*inserted ? report.captured : report.skipped_duplicate);
  }
  report.decisions = std::move(*decisions);
  return report;
}

}  // namespace dadid::capture
