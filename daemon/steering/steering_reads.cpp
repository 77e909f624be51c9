#include "daemon/steering/steering_reads.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/store/session_events_after.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::steering {

namespace {

// steady < drifting < needs_you; unknown is never compared.
int rank(SteeringState s) {
  switch (s) {
    case SteeringState::kSteady: return 0;
    case SteeringState::kDrifting: return 1;
    case SteeringState::kNeedsYou: return 2;
    case SteeringState::kUnknown: return -1;
  }
  return -1;
}

// The analysis `fold` gives once finished; it is finished on a copy, so the
// caller's fold can go on taking turns.
Result<SessionSteering> finished_copy(const store::AgentSessionStore& sessions, std::string_view session_id,
                                      SessionFold fold) {
  // Rarely asked: an earlier turn whose summary may be the opener's.
  std::optional<DaemonError> failed;
  auto out = std::move(fold).finish([&](std::size_t at, std::string_view opener) {
    if (failed) return false;
    auto event = sessions.event_at(session_id, static_cast<std::int64_t>(at));
    if (!event) {
      failed = std::move(event.error());
      return false;
    }
    return *event && (*event)->summary.value_or(std::string()) == opener;
  });
  if (failed) return fail(std::move(*failed));
  return out;
}

// The session's analysis, folded as its events are read; `each` sees every
// turn with the authorship of a classified prompt turn.
Result<SessionSteering> analyse(
    const store::AgentSessionStore& sessions, std::string_view session_id,
    const std::function<void(const turns::DerivedTurn&, std::optional<protocol::Authorship>)>& each) {
  SessionFold fold;
  std::int64_t position = 0;
  DADID_TRY(sessions.for_each_event(session_id, [&](std::int64_t, protocol::AgentSessionEvent&& event) {
    const auto turn = turns::derive_turn(std::move(event), ++position);
    const auto authorship = fold.add(turn);
    if (each) each(turn, authorship);
  }));
  return finished_copy(sessions, session_id, std::move(fold));
}

// A classified prompt turn counted on its local day in `zone`; a turn whose
// day cannot be told is not counted, as the overview never counted it.
void count_prompt_day(PromptDays& days, local_day::Zone zone, const turns::DerivedTurn& turn,
                      std::optional<protocol::Authorship> a) {
  if (!a || zone == nullptr) return;
  if (*a != protocol::Authorship::kHuman && *a != protocol::Authorship::kLoop &&
      *a != protocol::Authorship::kUnknown) {
    return;
  }
  const auto day = local_day::day_of(turn.observed_at, zone);
  if (!day) return;
  auto& c = days[*day];
  if (*a == protocol::Authorship::kHuman) ++c.human;
  else if (*a == protocol::Authorship::kLoop) ++c.loop;
  else ++c.unknown;
}

// A fold that has taken in exactly the session's events at `at`, with their
// prompts by day where `days` (told in the zone it was folded for).
struct FoldAtMark {
  SessionFold fold;
  store::SessionEventsMark at;
  std::optional<store::EventOrderKey> last;
  std::optional<PromptDays> days;
};

// `from` (the fold of exactly the events at `from_at`, the last of them
// `from_last`) carried over the events after that last one: none unless the
// events read are all that was added since, each sorting after those it
// held and none of those changed (the rewrites counter as it was, the count
// its own plus the ones read). Without `from_last`, the session folded whole.
// Prompts are counted by day in `zone` where `from.days` holds them.
Result<std::optional<FoldAtMark>> fold_onwards(const store::LedgerPool& ledger, const std::string& session_id,
                                               FoldAtMark from, local_day::Zone zone) {
  const bool whole = !from.last;
  const auto from_at = from.at;
  FoldAtMark out = std::move(from);
  std::int64_t position = whole ? 0 : from_at.events;
  bool rewritten = false;
  bool any = false;
  DADID_TRY(store::for_each_event_after(
      ledger, session_id, out.last,
      [&](const store::SessionEventsMark& m, store::EventOrderKey&& key, protocol::AgentSessionEvent&& event) {
        any = true;
        out.at = m;
        if (rewritten || (!whole && m.rewrites != from_at.rewrites)) {
          rewritten = true;
          return;
        }
        const auto turn = turns::derive_turn(std::move(event), ++position);
        const auto authorship = out.fold.add(turn);
        if (out.days) count_prompt_day(*out.days, zone, turn, authorship);
        out.last = std::move(key);
      }));
  if (whole) {
    // No events: marked as a session without events is.
    if (!any) out.at = store::SessionEventsMark{};
    return std::optional<FoldAtMark>(std::move(out));
  }
  if (rewritten || !any || position != out.at.events) return std::optional<FoldAtMark>();
  return std::optional<FoldAtMark>(std::move(out));
}

// The session's kept unfinished fold, finished, where it is at `now` and
// its days were told in `zone` (or are not needed); else carried over the
// events appended since, else folded whole. What is read is kept again,
// unfinished and finished, at its own mark. `zone` may be none (no days).
Result<CarriedSteering> analyse_carried(const store::LedgerPool& ledger, const store::AgentSessionStore& sessions,
                                        store::SessionFolds<CarriedSteering>& carried, const std::string& session_id,
                                        const store::SessionEventsMark& now, local_day::Zone zone,
                                        bool need_days) {
  const auto prior = carried.latest(session_id);
  const bool days_hold =
      prior && zone != nullptr && prior->second.zone == zone && prior->second.prompt_days != nullptr;
  if (prior && prior->first == now && prior->second.analysed && (days_hold || !need_days)) return prior->second;
  std::optional<FoldAtMark> read;
  if (prior && prior->second.last && prior->second.fold && prior->first.rewrites == now.rewrites &&
      prior->first.events < now.events && (days_hold || !need_days)) {
    FoldAtMark from{*prior->second.fold, prior->first, prior->second.last, std::nullopt};
    if (days_hold) from.days = *prior->second.prompt_days;
    DADID_ASSIGN_OR_RETURN(read, fold_onwards(ledger, session_id, std::move(from), zone));
  }
  if (!read) {
    FoldAtMark from{SessionFold(), {}, std::nullopt, std::nullopt};
    if (zone != nullptr) from.days.emplace();
    DADID_ASSIGN_OR_RETURN(read, fold_onwards(ledger, session_id, std::move(from), zone));
  }
  DADID_ASSIGN_OR_RETURN(auto analysed, finished_copy(sessions, session_id, read->fold));
  CarriedSteering out{std::make_shared<const SessionFold>(std::move(read->fold)), std::move(read->last)};
  if (read->days) {
    out.zone = zone;
    out.prompt_days = std::make_shared<const PromptDays>(std::move(*read->days));
  }
  out.analysed = std::make_shared<const SessionSteering>(std::move(analysed));
  carried.keep(session_id, read->at, out);
  return out;
}

DaemonError failure(std::string_view context, const DaemonError& cause) {
  return DaemonError::database(std::string(context) + cause.display());
}

DaemonError config_failure(const std::string& message) {
  return DaemonError::database(DaemonError::config(message).display());
}

Result<WrittenJson> steering_today_at(const Deps& deps, const std::string& now) {
  const store::AgentSessionStore sessions(deps.ledger);
  const auto recent = sessions.list_recent_sessions(kTodaySessions);
  if (!recent) return fail(failure("list sessions: ", recent.error()));
  const auto zone = local_day::zone();
  if (!zone) return fail(config_failure(zone.error()));
  const auto today = local_day::day_of(now, *zone);
  if (!today) return fail(config_failure(today.error()));

  std::int64_t authored = 0;
  std::int64_t loop_authored = 0;
  std::int64_t unknown = 0;
  std::int64_t read = 0;
  std::int64_t attention = 0;
  const protocol::AgentSession* worst = nullptr;
  SteeringState worst_state = SteeringState::kUnknown;
  // With kept folds, each session is read only as far as it changed since
  // its fold was kept: the marks first, so that what is kept at them holds.
  std::vector<store::SessionEventsMark> marks;
  if (deps.carried) {
    std::vector<std::string> ids;
    ids.reserve(recent->size());
    for (const auto& session : *recent) ids.push_back(session.id);
    auto read_marks = sessions.event_marks(ids);
    if (!read_marks) return fail(failure("list events: ", read_marks.error()));
    marks = std::move(*read_marks);
  }
  // Today's prompts of one session, added to the overview's.
  const auto add_today = [&](const PromptDays& days) {
    const auto day = days.find(*today);
    if (day == days.end()) return;
    authored += day->second.human;
    loop_authored += day->second.loop;
    unknown += day->second.unknown;
  };
  for (std::size_t i = 0; i < recent->size(); ++i) {
    const auto& session = (*recent)[i];
    Result<SessionSteering> analysed = fail(DaemonError::database(""));
    if (deps.carried) {
      auto carried = analyse_carried(deps.ledger, sessions, *deps.carried, session.id, marks[i], *zone, true);
      if (!carried) return fail(failure("list events: ", carried.error()));
      add_today(*carried->prompt_days);
      analysed = *carried->analysed;
    } else {
      PromptDays days;
      analysed = analyse(sessions, session.id,
                         [&](const turns::DerivedTurn& turn, std::optional<protocol::Authorship> a) {
                           count_prompt_day(days, *zone, turn, a);
                         });
      add_today(days);
    }
    if (!analysed) return fail(failure("list events: ", analysed.error()));
    if (analysed->state == SteeringState::kUnknown) continue;
    ++read;
    for (const auto& s : analysed->signals) {
      if (s.severity == Severity::kAttention) ++attention;
    }
    // Ties keep the newer session, read first.
    if (worst == nullptr || rank(analysed->state) > rank(worst_state)) {
      worst = &session;
      worst_state = analysed->state;
    }
  }

  nlohmann::json body = nlohmann::json::object();
  body["attentionSignals"] = attention;
  body["authoredToday"] = authored;
  body["loopAuthoredToday"] = loop_authored;
  body["sessionsRead"] = read;
  body["state"] = json::to_wire(worst_state);
  body["unknownToday"] = unknown;
  body["worstSession"] = worst ? nlohmann::json(worst->id) : nlohmann::json(nullptr);
  return WrittenJson{json::write_value(body)};
}

}  // namespace

nlohmann::json steering_body(const SessionSteering& analysed) {
  nlohmann::json body = nlohmann::json::object();
  body["cadence"] = json::to_value(analysed.cadence);
  body["recorded"] = json::to_value(analysed.recorded);
  body["reviewGates"] = json::to_value(analysed.gates);
  body["signals"] = json::to_value(analysed.signals);
  body["state"] = json::to_wire(analysed.state);
  return body;
}

Result<WrittenJson> session_steering(const Deps& deps, const net::server::Request& req) {
  const auto* id = req.param("session_id");
  const std::string session_id = id ? *id : std::string();
  const auto read = [&]() -> Result<WrittenJson> {
    const store::AgentSessionStore sessions(deps.ledger);
    // The mark before the events, so that what is kept at it holds.
    const auto marks = sessions.event_marks({session_id});
    if (!marks) return fail(failure("list session events: ", marks.error()));
    const auto mark = marks->front();
    if (auto kept = deps.sessions->find(session_id, mark)) return std::move(*kept);
    Result<SessionSteering> analysed = fail(DaemonError::database(""));
    if (deps.carried) {
      // Days told where the zone is known, so that the overview can take
      // this session's fold as it is.
      const auto zone = local_day::zone();
      auto carried = analyse_carried(deps.ledger, sessions, *deps.carried, session_id, mark,
                                     zone ? *zone : nullptr, false);
      if (carried) analysed = *carried->analysed;
      else analysed = fail(std::move(carried.error()));
    } else {
      analysed = analyse(sessions, session_id, {});
    }
    if (!analysed) return fail(failure("list session events: ", analysed.error()));
    WrittenJson written{json::write_value(steering_body(*analysed))};
    deps.sessions->keep(session_id, mark, written);
    return written;
  };
  // The answer follows from the session's events alone.
  return deps.kept->get("session|" + session_id, read);
}

Result<WrittenJson> steering_today(const Deps& deps, const net::server::Request&) {
  const std::string now = deps.clock();
  const auto read = [&] { return steering_today_at(deps, now); };
  // The answer follows from the ledger, the zone and the local day; where
  // either cannot be worked out the read says so as it always has.
  const auto zone = local_day::zone();
  if (!zone) return read();
  const auto today = local_day::day_of(now, *zone);
  if (!today) return read();
  return deps.kept->get(fmt::format("today|{}|{}", fmt::ptr(*zone), *today), read);
}

}  // namespace dadid::daemon::steering
