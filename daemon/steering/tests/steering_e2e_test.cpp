// End to end: a session posted to the built `serve` through the session-event
// intake (authorship derived there), read back from the real ledger, and
// analysed. Prompts declared by a loop, or carrying no author signal, never
// count as the developer's.

#include <gtest/gtest.h>

#include <csignal>

#include "daemon/http/tests/daemon_process.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/steering/helm_factors.hpp"
#include "daemon/steering/steering.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/ledger.hpp"

namespace dadid::daemon::steering {
namespace {

using namespace std::chrono_literals;

// The number serves as both id and seconds, so ids are unique and times rise with the posting
// order; it has to stay below 60 to form a valid time. Doubled braces are literal ones for fmt.
// The extra text is pasted in before the closing brace, so it must bring its own leading comma.
std::string event(int n, const std::string& kind, const std::string& extra) {
  return fmt::format(R"({{"id":"ev{}","sessionId":"s1","kind":"{}","observedAt":"2026-03-01T10:00:{:02}.000Z"{}}})", n,
                     kind, n, extra);
}

// The text goes through the JSON library so that quotes and apostrophes are escaped correctly. An
// empty declared value leaves the authorSignals object out altogether, which gives a prompt with
// no author signal rather than one with an empty signal.
std::string prompt_extra(const std::string& text, const std::string& declared) {
  std::string out = R"(,"summary":)" + nlohmann::json(text).dump();
  if (!declared.empty()) out += R"(,"authorSignals":{"declared":")" + declared + "\"}";
  return out;
}

TEST(SteeringEndToEnd, PostedSessionReadBackFromTheLedger) {
  dadid::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  http::testfix::DaemonProcess daemon(dir.path(), "");
  const auto opened = daemon.post(
      "/sessions", R"({"id":"s1","agent":"claude_code","startedAt":"2026-03-01T10:00:00.000Z","redactionPolicyVersion":"v1"})",
      "cap");
  ASSERT_EQ(opened.status, 200) << opened.body;

  // Events 5 and 6 are equal and give the duplication at turn 6; 3 and 4 share the clause but not
  // the whole text. The clause appears in four prompts, yet no repeated constraint is expected,
  // because a loop declared them all. The failure in 8 followed only by the stop gives the
  // abandoned session.
  const std::vector<std::string> events = {
      event(1, "task_prompt", prompt_extra("fix the login bug", "human")),
      event(2, "task_prompt", prompt_extra("you choose the approach", "")),
      event(3, "task_prompt", prompt_extra("don't touch the schema. go on", "loop")),
      event(4, "task_prompt", prompt_extra("next step: don't touch the schema", "loop")),
      event(5, "task_prompt", prompt_extra("don't touch the schema!", "loop")),
      event(6, "task_prompt", prompt_extra("don't touch the schema!", "loop")),
      event(7, "tool_call", R"(,"summary":"bash {\"command\": \"cargo test -p core && cargo clippy\"}")"),
      event(8, "test_result", R"(,"summary":"1 failed","testPassed":false)"),
      event(9, "stop", R"(,"summary":"session ended")"),
  };
  for (const auto& body : events) {
    const auto r = daemon.post("/sessions/s1/events", body, "cap");
    ASSERT_EQ(r.status, 200) << body << "\n" << r.body;
  }

  // The test opens the ledger file itself while the daemon is still running, so it sees what was
  // really stored and not what a response claimed.
  auto pool = store::open_ledger(daemon.ledger());
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  const auto stored = store::AgentSessionStore(*pool).list_events("s1");
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  ASSERT_EQ(stored->size(), events.size());
  const auto turns = turns::derive_all_turns(*stored);

  // Prompt 2 has no author signal and is left out just like the loop prompts, though it still
  // raises a handoff below.
  EXPECT_EQ(model::scoring::authored_human_prompts(turns), std::vector<std::string>{"fix the login bug"});

  const auto got = analyze(turns);
  const std::vector<std::pair<SignalKind, std::int64_t>> want = {
      {SignalKind::kVagueOpener, 1}, {SignalKind::kHandedOffDecision, 2}, {SignalKind::kPromptDuplication, 6}};
  std::vector<std::pair<SignalKind, std::int64_t>> found;
  for (const auto& s : got.signals) found.emplace_back(s.kind, s.turn);
  EXPECT_EQ(found, want) << json::write(got);
  ASSERT_EQ(got.recorded.size(), 1u);
  EXPECT_EQ(got.recorded[0].kind, SignalKind::kAbandonedSession);
  EXPECT_EQ(got.recorded[0].turn, 8);
  ASSERT_EQ(got.gates.gates.size(), 2u);
  // One tool call yields two gates, both first seen in turn 7. The command has to be taken out of
  // the JSON argument, split at && and cut down to its name, so "-p core" is gone.
  EXPECT_EQ(got.gates.gates[0], (gates::ReviewGate{"cargo clippy", gates::GateClass::kLint, 1, 7}));
  EXPECT_EQ(got.gates.gates[1], (gates::ReviewGate{"cargo test", gates::GateClass::kTests, 1, 7}));
  // The nine turns split into six prompts, whoever wrote them, and three other events.
  EXPECT_EQ(got.cadence, (Cadence{6, 3, 0.5, 3}));
  EXPECT_EQ(got.state, SteeringState::kDrifting);

  const auto signals = helm_factors::signals::signals_from_events(*stored);
  ASSERT_TRUE(signals.has_value()) << signals.error().message();
  // Here only the prompt declared human counts, so the figure is 1 where the cadence has 6. Agent
  // actions differ too, 2 against 3, so the two sets of counts can't stand in for each other.
  EXPECT_EQ(signals->prompts, 1u);
  EXPECT_EQ(signals->check_ins, 1u);
  EXPECT_EQ(signals->agent_actions, 2u);
  EXPECT_EQ(signals->failures, 1u);
  EXPECT_EQ(signals->abandoned_failures, 1u);

  daemon.process().send_signal(SIGTERM);
  // Exit code 0 within the time limit makes an orderly shutdown on SIGTERM part of the test.
  EXPECT_EQ(daemon.process().wait(30s), 0);
}

}  // namespace
}  // namespace dadid::daemon::steering
