#include "daemon/steering/helm_fold.hpp"

#include <utility>

#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::helm_fold {

SessionFolder::SessionFolder(local_day::Zone zone) : day_of_(zone) { out_.zone = zone; }

void SessionFolder::end_run() {
  if (!run_day_) return;
  if (!out_.signal_error) helm_factors::FactorSignals::merge(out_.days[*run_day_].signals, walk_.signals());
  run_day_.reset();
  walk_ = {};
}

void SessionFolder::take(protocol::AgentSessionEvent&& event) {
  // A turn's seq counts every event from 1, the unreadable ones too.
  ++seq_;
  auto day = day_of_(event.observed_at);
  if (!day) {
    // Left out of every run: its neighbours still make one run.
    if (out_.unreadable == 0) out_.first_unreadable = event.id;
    ++out_.unreadable;
  } else {
    if (run_day_ != *day) {
      end_run();
      run_day_ = *day;
    }
    if (!out_.signal_error) {
      if (auto taken = walk_.take(event); !taken) out_.signal_error = std::move(taken.error());
    }
  }
  const auto turn = turns::derive_turn(std::move(event), seq_);
  // Every turn goes through the classifier: a repeat is judged against the
  // turn before it, readable or not.
  const auto authorship = prompts_.classify(turn);
  if (!authorship || !day) return;
  auto& fold = out_.days[*day];
  fold.mix.add(*authorship);
  // classify_turn's first class, without working out the others.
  if (*authorship == protocol::Authorship::kHuman && helm_day::handoff_opener(turn.summary)) ++fold.handoffs;
}

SessionHelm SessionFolder::finish() && {
  end_run();
  return std::move(out_);
}

Result<std::shared_ptr<const SessionHelm>> fold_of(const store::AgentSessionStore& sessions, const std::string& id,
                                                   const store::SessionEventsMark& mark, local_day::Zone zone,
                                                   HelmFolds* kept) {
  if (kept != nullptr) {
    if (auto found = kept->find(id, mark); found && (*found)->zone == zone) return std::move(*found);
  }
  SessionFolder folder(zone);
  DADID_TRY(sessions.for_each_event(
      id, [&](std::int64_t, protocol::AgentSessionEvent&& event) { folder.take(std::move(event)); }));
  auto fold = std::make_shared<const SessionHelm>(std::move(folder).finish());
  if (kept != nullptr) kept->keep(id, mark, fold);
  return fold;
}

}  // namespace dadid::daemon::helm_fold
