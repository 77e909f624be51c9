/*
 * Loads a scorer artifact from a JSON file and refuses one that cannot be run.
 * ScorerArtifact::load reads the bytes, checks their encoding, parses them through the record
 * descriptions below and then checks what the parse does not: the weights flag and the two list
 * lengths. Each step returns its own error, so the first failure decides the message.
 */
#include "daemon/whisper/artifact.hpp"

#include <fmt/format.h>

#include "daemon/base/text.hpp"
#include "daemon/base/read_file.hpp"

namespace dadid::daemon::whisper {

namespace pj = json;

namespace {

constexpr auto kCalibration =
    pj::record<Calibration>("Calibration", pj::required("operating_threshold", &Calibration::operating_threshold));

constexpr auto kArtifact = pj::record<ScorerArtifact>(
    "ScorerArtifact", pj::required("scorer_id", &ScorerArtifact::scorer_id),
    pj::required("base_model", &ScorerArtifact::base_model),
    pj::required("weights_present", &ScorerArtifact::weights_present),
    pj::required("feature_names", &ScorerArtifact::feature_names), pj::required("weights", &ScorerArtifact::weights),
    pj::required("bias", &ScorerArtifact::bias), pj::required("calibration", &ScorerArtifact::calibration))
                                 .objects_only();

}  // namespace

DADID_JSON_RECORD_IMPL(Calibration, kCalibration)
DADID_JSON_RECORD_IMPL(ScorerArtifact, kArtifact)

Result<ScorerArtifact> ScorerArtifact::load(const std::filesystem::path& path) {
  auto text = read_file_bytes(path);
  if (!text) return fail(text.error());
  // Checked before parsing, so badly encoded bytes are reported as a read error and not as a
  // malformed artifact.
  if (!is_valid_utf8(*text)) return fail(DaemonError::io_text("stream did not contain valid UTF-8"));
  const std::string shown = path.string();
  auto artifact = pj::read_text<ScorerArtifact>(*text);
  if (!artifact) {
    return fail(DaemonError::config(fmt::format("parse scorer artifact {}: {}", shown, artifact.error().text())));
  }
  // Comes before the length check, so an artifact with the flag false and empty lists is told that
  // its weights are missing.
  if (!artifact->weights_present) {
    return fail(DaemonError::config(
        fmt::format("scorer artifact {} has weights_present=false; no runnable weights yet", shown)));
  }
  // Both lists must match: 3 weights with 2 names is refused.
  if (artifact->weights.size() != kFeatureCount || artifact->feature_names.size() != kFeatureCount) {
    return fail(DaemonError::config(
        fmt::format("scorer artifact {} must carry exactly {} weights and feature_names; got {} weights, {} names",
                    shown, kFeatureCount, artifact->weights.size(), artifact->feature_names.size())));
  }
  return *std::move(artifact);
}

}  // namespace dadid::daemon::whisper
