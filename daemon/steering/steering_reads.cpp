#include "daemon/steering/steering_reads.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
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
  for (const auto& session : *recent) {
    const auto analysed =
        analyse(sessions, session.id, [&](const turns::DerivedTurn& turn, std::optional<protocol::Authorship> a) {
          if (!a) return;
          const auto day = local_day::day_of(turn.observed_at, *zone);
          if (!day || *day != *today) return;
          // Agent and template prompts are not the developer's.
          if (*a == protocol::Authorship::kHuman) ++authored;
          else if (*a == protocol::Authorship::kLoop) ++loop_authored;
          else if (*a == protocol::Authorship::kUnknown) ++unknown;
        });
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
    const auto analysed = analyse(sessions, session_id, {});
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
