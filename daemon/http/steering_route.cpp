/*
 * Answers how sessions are being steered, for one session or as a summary over the newest ones.
 * Both routes derive turns from stored events and run the same analysis on them. Each wraps its
 * work in a read function and passes it to the kept answers under a key, which must name
 * everything besides the ledger that the answer depends on.
 */
#include "daemon/http/steering_route.hpp"

#include <fmt/format.h>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/http/kept_answers.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/steering/steering.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::http::steering_route {

namespace {

using steering::SteeringState;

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

}  // namespace

// A single analysis feeds every field, so the state, signals and cadence in one answer describe
// the same turns.
nlohmann::json steering_body(std::span<const turns::DerivedTurn> turns) {
  const auto analysed = steering::analyze(turns);
  nlohmann::json body = nlohmann::json::object();
  body["cadence"] = json::to_value(analysed.cadence);
  body["recorded"] = json::to_value(analysed.recorded);
  body["reviewGates"] = json::to_value(analysed.gates);
  body["signals"] = json::to_value(analysed.signals);
  body["state"] = json::to_wire(analysed.state);
  return body;
}

Answer session_steering(const AppState& state, Request& req) {
  const auto* id = req.param("session_id");
  const std::string session_id = id ? *id : std::string();
  // The lambda borrows the state and the session id by reference, so it must not outlive this
  // call.
  const auto read = [&]() -> Answer {
    DADID_ASSIGN_OR_RETURN(
        const auto events,
        or_json_internal(store::AgentSessionStore(state.ledger).list_events(session_id), "list session events: "));
    const auto turns = turns::derive_all_turns(events);
    return Response::json(200, json::write_value(steering_body(turns)));
  };
  // The answer follows from the session's events alone.
  return kept_answer(state, "session steering|" + session_id, read);
}

namespace {

// The steering of the newest sessions, with "today" the local day of `now`.
Answer steering_today_at(const AppState& state, const std::string& now) {
  const store::AgentSessionStore sessions(state.ledger);
  DADID_ASSIGN_OR_RETURN(const auto recent,
                         or_json_internal(sessions.list_recent_sessions(kTodaySessions), "list sessions: "));
  DADID_ASSIGN_OR_RETURN(const auto zone, or_answer(local_day::zone(), [](const std::string& e) {
    return ErrorAnswer::internal(DaemonError::config(e).display());
  }));
  // Today is worked out once, before the loop, so that all sessions are counted against the same
  // day even if midnight passes meanwhile.
  DADID_ASSIGN_OR_RETURN(const auto today, or_answer(local_day::day_of(now, zone), [](const std::string& e) {
    return ErrorAnswer::internal(DaemonError::config(e).display());
  }));

  std::int64_t authored = 0;
  std::int64_t loop_authored = 0;
  std::int64_t unknown = 0;
  std::int64_t read = 0;
  std::int64_t attention = 0;
  // These two change together: the pointer stays null and the state unknown until a session with a
  // known state is found.
  const protocol::AgentSession* worst = nullptr;
  SteeringState worst_state = SteeringState::kUnknown;
  for (const auto& session : recent) {
    // One session whose events cannot be read fails the whole answer, so the totals never quietly
    // leave a session out.
    DADID_ASSIGN_OR_RETURN(const auto events, or_json_internal(sessions.list_events(session.id), "list events: "));
    const auto turns = turns::derive_all_turns(events);
    // Prompts are counted before the unknown-state check below, so a session too unclear to judge
    // still adds to today's prompt counts though not to sessionsRead.
    for (const auto& c : model::scoring::classified_prompt_turns(turns)) {
      // Each turn is dated by its own time, so a session running past midnight adds only the
      // prompts of today. A time that yields no day is skipped.
      const auto day = local_day::day_of(c.turn->observed_at, zone);
      if (!day || *day != today) continue;
      // Agent and template prompts are not the developer's.
      if (c.authorship == protocol::Authorship::kHuman) ++authored;
      else if (c.authorship == protocol::Authorship::kLoop) ++loop_authored;
      else if (c.authorship == protocol::Authorship::kUnknown) ++unknown;
    }
    const auto analysed = steering::analyze(turns);
    // This also keeps the -1 rank of an unknown state out of the comparison below.
    if (analysed.state == SteeringState::kUnknown) continue;
    ++read;
    // Attention signals are summed over all judged sessions and all their turns, not just today's
    // or the worst session's.
    for (const auto& s : analysed.signals) {
      if (s.severity == steering::Severity::kAttention) ++attention;
    }
    // Ties keep the newer session, read first.
    if (worst == nullptr || rank(analysed.state) > rank(worst_state)) {
      // Points into `recent`, which must stay unchanged until the body is built. Reading steady,
      // drifting, drifting picks the second session, as the third is equal and not higher.
      worst = &session;
      worst_state = analysed.state;
    }
  }

  nlohmann::json body = nlohmann::json::object();
  body["attentionSignals"] = attention;
  body["authoredToday"] = authored;
  body["loopAuthoredToday"] = loop_authored;
  body["sessionsRead"] = read;
  // When no session could be judged, this is the unknown state and worstSession is null.
  body["state"] = json::to_wire(worst_state);
  body["unknownToday"] = unknown;
  body["worstSession"] = worst ? nlohmann::json(worst->id) : nlohmann::json(nullptr);
  return Response::json(200, json::write_value(body));
}

}  // namespace

Answer steering_today(const AppState& state, Request&) {
  // The clock is read once and shared by the key and the read. Two readings around midnight could
  // put one day's counts under the other day's key.
  const std::string now = state.clock();
  const auto read = [&] { return steering_today_at(state, now); };
  // The answer follows from the ledger, the zone and the local day; where
  // either cannot be worked out the read says so as it always has.
  const auto zone = local_day::zone();
  // Without a zone or a day there is no key to keep an answer under, so the read runs directly and
  // returns its own error.
  if (!zone) return read();
  const auto today = local_day::day_of(now, *zone);
  if (!today) return read();
  // The day in the key makes the counts start afresh at local midnight even when nothing has been
  // written to the ledger since. The zone enters by its address, which serves as its identity
  // within this process.
  return kept_answer(state, fmt::format("steering today|{}|{}", fmt::ptr(*zone), *today), read);
}

}  // namespace dadid::daemon::http::steering_route
