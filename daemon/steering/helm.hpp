#pragma once

// The helm's read and label operations: one helm day per local calendar day
// of a window, the calibration of the deterministic day band against the
// days the developer labelled, the label itself, the stored judgment of one
// session and the newest judgments by project. Each takes the handles it
// uses and its decoded request, and gives its answer record or a
// DaemonError whose payload is the whole message: InvalidInput for a label
// it refuses, anything else a failure of ours.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/steering/calibration_report.hpp"
#include "daemon/steering/helm_fold.hpp"
#include "daemon/store/day_label_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::helm {

using net::server::Request;

using time::Clock;

struct Deps {
  store::LedgerPool ledger;
  Clock clock;
  // Each session's helm fold at its mark; without it every request folds
  // the sessions it reads afresh.
  std::shared_ptr<helm_fold::HelmFolds> folds = nullptr;
};

// Days answered when the query names none, and at most.
inline constexpr std::uint32_t kDefaultDays = 365;
inline constexpr std::uint32_t kMaxDays = 366;

struct DaysQuery {
  std::optional<std::uint32_t> days;
};

// 365 without a count, 1 for 0, else the count capped at 366.
std::uint32_t effective_days(const DaysQuery& query);

// Events whose observedAt names no instant: they are left out of the day
// views, and the request logs one warning naming how many and the first.
struct UnreadableEvents {
  std::uint64_t count = 0;
  std::string first_id;

  void note(std::string_view event_id);
  // One warning line for the route, when any were left out.
  void warn(std::string_view route) const;
};

// The days a helm-days answer covers: the newest `n` local days up to
// today, the first of them starting at `bound`.
struct DaysWindow {
  local_day::Zone zone;
  std::string today;
  std::uint32_t n = 0;
  std::string bound;  // the first day's earliest instant
};
// The window of the query by the clock, in the machine's zone.
Result<DaysWindow> days_window(const Deps& deps, const DaysQuery& query);

// {"days": [...]}: each day's generic body, keys sorted, oldest first.
struct HelmDays {
  std::vector<nlohmann::json> days;
};
DADID_JSON_WRITE_RECORD(HelmDays);

// The days of the window that have classified prompt turns: the sessions
// active from the window's start, their events, the judge's daily means.
Result<HelmDays> days(const Deps& deps, const DaysWindow& window);

// Newest sessions the calibration reads.
inline constexpr std::int64_t kCalibrationSessions = 2000;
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
DADID_JSON_WRITE_RECORD(CalibrationReport);

// part × 100 / whole, halves away from zero; nothing for an empty whole.
std::optional<std::uint64_t> rounded_percent(std::uint64_t part, std::uint64_t whole);

// The five numbers from the scored days and every stored label.
CalibrationReport report_of(std::span<const calibration_report::ScoredDay> scored,
                            std::span<const store::DayLabel> labels);

Result<CalibrationReport> calibration(const Deps& deps, const Request& req);

struct DayLabelBody {
  std::string local_day;
  std::string label;
  std::optional<std::string> note;
  friend bool operator==(const DayLabelBody&, const DayLabelBody&) = default;
};
DADID_JSON_RECORD(DayLabelBody);

struct DayLabelAnswer {
  std::string label;
  std::string local_day;
};
DADID_JSON_WRITE_RECORD(DayLabelAnswer);

// The developer's good-or-bad verdict on one local day, stamped with the
// clock.
Result<DayLabelAnswer> put_day_label(const Deps& deps, const Request& req, DayLabelBody& body);

// The stored judgment of the request's session, or {"judged": false}. The
// verdicts are the stored JSON text read back.
struct Judgment {
  std::optional<bool> insufficient_evidence;
  bool judged = false;
  std::optional<std::string> judged_at;
  std::optional<std::optional<std::string>> level;
  std::optional<std::int64_t> n_count;
  std::optional<std::int64_t> p_count;
  std::optional<std::string> rubric_version;
  std::optional<std::optional<std::int64_t>> score;
  std::optional<nlohmann::json> verdicts;
};
DADID_JSON_WRITE_RECORD(Judgment);

Result<Judgment> judgment(const Deps& deps, const Request& req);

// Judgments the project view answers at most.
inline constexpr std::int64_t kProjectJudgments = 500;

struct ProjectScore {
  bool insufficient_evidence = false;
  std::string judged_at;
  std::optional<std::string> level;
  std::optional<std::string> repo;
  std::optional<std::int64_t> score;
  std::string session_id;
  std::optional<std::string> worktree_path;
};
DADID_JSON_WRITE_RECORD(ProjectScore);

// The newest judgments, one entry per judged session with its repository
// and worktree; none without the store pool.
struct ProjectScores {
  std::vector<ProjectScore> sessions;
};
DADID_JSON_WRITE_RECORD(ProjectScores);

Result<ProjectScores> project_scores(const Deps& deps, const Request& req);

}  // namespace dadid::daemon::helm
