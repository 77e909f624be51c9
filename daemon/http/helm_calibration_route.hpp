#pragma once

// GET /helm/calibration: how well the deterministic helm day band agrees
// with the days the developer labelled good or bad, against always guessing
// the more frequent label, and whether the band should stay provisional.

#include <cstdint>
#include <optional>
#include <span>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/steering/calibration_report.hpp"

namespace dadid::daemon::http::helm_calibration_route {

using net::server::Request;

// Newest sessions the report reads.
inline constexpr std::int64_t kSessionLimit = 2000;
// The band stays provisional below this many labelled days or this agreement.
inline constexpr std::uint64_t kMinLabelledDays = 14;
inline constexpr std::uint64_t kMinAgreementPercent = 70;

struct CalibrationReport {
  std::uint64_t agreed_days = 0;
  std::optional<std::uint64_t> agreement_percent;
  std::uint64_t labelled_days = 0;
  std::optional<std::uint64_t> majority_class_baseline_percent;
  bool provisional_stays_on = true;
  friend bool operator==(const CalibrationReport&, const CalibrationReport&) = default;
};

// part × 100 / whole, halves away from zero; nothing for an empty whole.
std::optional<std::uint64_t> rounded_percent(std::uint64_t part, std::uint64_t whole);

// The five numbers from the scored days and every stored label.
CalibrationReport report_of(std::span<const calibration_report::ScoredDay> scored,
                            std::span<const store::DayLabel> labels);

Answer get_calibration(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::helm_calibration_route
