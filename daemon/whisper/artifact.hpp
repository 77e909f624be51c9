#pragma once

// The linear scorer's artifact: a small JSON file named by the whisper scorer
// configuration.
//
//   {"scorer_id": "...", "base_model": "...", "weights_present": true,
//    "feature_names": ["a", "b", "c"], "weights": [0.5, 0.3, 0.2], "bias": 0.0,
//    "calibration": {"operating_threshold": 0.5}}

#include <filesystem>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::whisper {

struct Calibration {
  double operating_threshold = 0.0;
  friend bool operator==(const Calibration&, const Calibration&) = default;
};
DADID_JSON_RECORD(Calibration);

struct ScorerArtifact {
  static constexpr std::size_t kFeatureCount = 3;

  std::string scorer_id;
  std::string base_model;  // not interpreted
  bool weights_present = false;
  std::vector<std::string> feature_names;
  std::vector<double> weights;
  double bias = 0.0;
  Calibration calibration;

  // Io error when unreadable; config errors when not an artifact of the shape
  // above (every key required, a repeated key refused, unknown keys ignored),
  // without runnable weights, or without exactly three weights and names.
  static Result<ScorerArtifact> load(const std::filesystem::path& path);

  friend bool operator==(const ScorerArtifact&, const ScorerArtifact&) = default;
};
DADID_JSON_RECORD(ScorerArtifact);

}  // namespace dadid::daemon::whisper
