#pragma once

// What the helm days and the calibration take from one session's events,
// per local day: sums that merge across sessions in any order, so a day's
// figures are the sum of its sessions' folds. A fold keeps counts, never
// prompt texts, and is kept per session at the session's mark
// (store::SessionFolds): a request reads again only the sessions whose
// events changed since.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/steering/helm_day_body.hpp"
#include "daemon/steering/helm_factors.hpp"
#include "daemon/store/session_folds.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::helm_fold {

// One local day of one session.
struct DayFold {
  // Each run of the session's same-day events walked on its own, merged.
  helm_factors::FactorSignals signals;
  // The day's classified prompt turns by authorship; `mix.human` is its
  // human prompt count.
  helm_day_body::OriginMix mix;
  // Human prompts that open with a hand-off phrase.
  std::uint64_t handoffs = 0;
};

struct SessionHelm {
  // The zone the days were read in: a fold holds for that zone only.
  local_day::Zone zone = nullptr;
  std::map<std::string, DayFold> days;
  // Events whose observedAt names no instant, left out of every day, and
  // the first of them.
  std::uint64_t unreadable = 0;
  std::string first_unreadable;
  // The first run whose signals could not be worked out: the helm days
  // fail on it (the calibration does not read signals).
  std::optional<helm_factors::SignalError> signal_error;
};

// About 2,000 sessions make a year, and the year's helm days read them all.
// A one-day session's fold, with its entry here, holds under 1 KB (a day's
// counters are some 250 bytes), so a full set stays under 4 MB.
inline constexpr std::size_t kKeptSessions = 4096;

using HelmFolds = store::SessionFolds<std::shared_ptr<const SessionHelm>>;

// Folds one session's events in their order, one at a time.
class SessionFolder {
 public:
  explicit SessionFolder(local_day::Zone zone);
  void take(protocol::AgentSessionEvent&& event);
  SessionHelm finish() &&;

 private:
  void end_run();

  SessionHelm out_;
  local_day::DayOf day_of_;
  std::int64_t seq_ = 0;
  std::optional<std::string> run_day_;
  helm_factors::signals::SignalWalk walk_;
  model::scoring::PromptTurnClassifier prompts_;
};

// The fold of the session: the one kept for it while its mark (read before
// this call) and the zone still hold, else folded from its events as they
// are read and then kept. Without `kept`, always folded.
Result<std::shared_ptr<const SessionHelm>> fold_of(const store::AgentSessionStore& sessions, const std::string& id,
                                                   const store::SessionEventsMark& mark, local_day::Zone zone,
                                                   HelmFolds* kept);

}  // namespace dadid::daemon::helm_fold
