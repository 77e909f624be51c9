/*
 * Brings the stored trials up to date, reads tallies, recent trials and consent one after another,
 * and hands them to the aggregation that builds the JSON report. The first failing read ends the
 * request, so a partial report is never sent.
 */
#include "daemon/http/pause_experiment_route.hpp"

#include <algorithm>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/pause/experiment.hpp"
#include "daemon/pause/settle.hpp"
#include "daemon/store/pause_trial_store.hpp"
#include "daemon/store/version_history.hpp"

namespace dadid::daemon::http::pause_experiment_route {

namespace pj = dadid::json;

namespace {

template <class T>
std::expected<T, ErrorAnswer> step(Result<T> r) {
  return or_text(std::move(r), 500, "pause experiment: ");
}

pause::experiment::ConsentState report_consent(ConsentState stored) {
  switch (stored) {
    case ConsentState::Granted:
      return pause::experiment::ConsentState::kGranted;
    case ConsentState::Declined:
      return pause::experiment::ConsentState::kDeclined;
    // An unset consent leaves the switch and is reported as not asked, which keeps it distinct
    // from a refusal.
    case ConsentState::Unset:
      break;
  }
  return pause::experiment::ConsentState::kNotAsked;
}

}  // namespace

Answer get_pause_experiment(const AppState& state, Request&) {
  const store::PauseTrialStore trials(state.ledger);
  const store::VersionHistoryStore history(state.ledger);
  // Settling has to come before the reads below; otherwise the tallies and rows would miss the
  // trials this request settles.
  DADID_TRY(step(pause::settle::settle(trials, history, state.clock())));

  DADID_ASSIGN_OR_RETURN(const auto tallies, step(trials.outcome_tallies()));
  DADID_ASSIGN_OR_RETURN(auto recent, step(trials.recent_trials(kReportedTrials)));
  // Turns the store's order round in place, because aggregate takes the rows in the opposite
  // order.
  std::reverse(recent.begin(), recent.end());
  DADID_ASSIGN_OR_RETURN(const auto consent, step(state.pause_trial_consent_state()));

  const auto experiment = pause::experiment::aggregate(tallies, recent, report_consent(consent));
  return Response::json(200, pj::write_value(nlohmann::json{{"experiment", pj::to_value(experiment)}}));
}

}  // namespace dadid::daemon::http::pause_experiment_route
