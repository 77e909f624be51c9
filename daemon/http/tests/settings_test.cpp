// The stored settings: the four statements on a real ledger, and every
// accessor of the application state over a table of stored texts, with the
// warnings they log.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "daemon/http/state.hpp"
#include "daemon/settings/decision_gate_settings.hpp"
#include "daemon/settings/nudge_settings.hpp"
#include "daemon/settings/score_visibility.hpp"
#include "daemon/steering/codify.hpp"
#include "daemon/steering/nudge.hpp"
#include "daemon/store/app_settings.hpp"
#include "daemon/store/ledger.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "components_fixture.hpp"

namespace dadid::daemon::http {
namespace {

namespace keys = store::app_settings;

// Captures what the default logger writes while alive.
class LogCapture {
 public:
  // The old logger is saved in the initialiser, before the body replaces it; the other way round
  // there would be nothing to restore.
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Only the level and the text, with no time, so that whole log lines can be compared for
    // equality.
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  // Puts the old logger back before the members go, since the capturing sink writes into out_ and
  // must not be the default once that is destroyed.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  // Empties the buffer as it reads, so each call returns just what was logged since the one
  // before.
  std::string take() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Gives each test a fresh ledger in its own temporary directory and a state wired to it, with no
// server, so the accessors are called directly.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_ledger(dir_ / "ledger.db");
    ASSERT_TRUE(opened) << opened.error().display();
    pool_.emplace(*opened);
    state_.emplace(testfix::stand_in_state("b", *pool_));
  }
  void store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(keys::write(*pool_, key, value, "2026-01-01T00:00:00.000Z"));
  }
  std::string row(std::string_view key) {
    auto conn = pool_->acquire();
    auto st = (*conn)->prepare("SELECT value || '@' || updated_at FROM app_settings WHERE key = ?", "t");
    EXPECT_TRUE(st->bind(1, key));
    auto has = st->step();
    return has && *has ? st->column_text(0) : std::string("<none>");
  }

  // Members are destroyed in reverse order: the state first, then the pool it uses, and the
  // directory holding the database file last.
  testing::TempDir dir_;
  std::optional<store::LedgerPool> pool_;
  std::optional<AppState> state_;
};

TEST_F(Settings, StoredTextsReadFailSafe) {
  const std::string kNudgeWarn = "warning nudge.enabled has an unknown value; defaulting to disabled (fail-safe) value=";
  const std::string kGateWarn = "warning decision_gate.mode has an unknown value; defaulting to warn (fail-safe) value=";
  struct Case {
    std::string_view key;
    std::optional<std::string> stored;
    std::string expected;  // the accessor's answer as text
    std::string log;       // the whole log the read writes
  };
  // A missing row and an unknown text are different cases: without a row nudges are on, but an
  // unreadable value turns them off and logs a warning with the trimmed text, so " yes " is logged
  // as yes. Case matters for the gate, where BLOCK falls back to warn, but not for score
  // visibility, where " FULL " reads as direction. Unknown visibility and consent texts fall back
  // without a warning.
  const std::vector<Case> cases = {
      {keys::kNudgeEnabled, std::nullopt, "true", ""},
      {keys::kNudgeEnabled, " true ", "true", ""},
      {keys::kNudgeEnabled, " false\n", "false", ""},
      {keys::kNudgeEnabled, "False", "false", kNudgeWarn + "False\n"},
      {keys::kNudgeEnabled, " yes ", "false", kNudgeWarn + "yes\n"},
      {keys::kNudgeEnabled, "", "false", kNudgeWarn + "\n"},
      {keys::kDecisionGateMode, std::nullopt, "warn", ""},
      {keys::kDecisionGateMode, "BLOCK", "warn", kGateWarn + "BLOCK\n"},
      {keys::kDecisionGateMode, "blocking", "warn", kGateWarn + "blocking\n"},
      {keys::kDecisionGateMode, "block\n", "block", ""},
      {keys::kDecisionGateMode, " block ", "block", ""},
      {keys::kDecisionGateMode, "warn", "warn", ""},
      {keys::kScoreVisibility, std::nullopt, "private", ""},
      {keys::kScoreVisibility, "Direction", "direction", ""},
      {keys::kScoreVisibility, " FULL ", "direction", ""},
      {keys::kScoreVisibility, "full", "direction", ""},
      {keys::kScoreVisibility, "", "private", ""},
      {keys::kScoreVisibility, "public", "private", ""},
      {keys::kPauseTrialConsent, std::nullopt, "unset/false", ""},
      {keys::kPauseTrialConsent, " true ", "granted/true", ""},
      {keys::kPauseTrialConsent, "false", "declined/false", ""},
      {keys::kPauseTrialConsent, "TRUE", "unset/false", ""},
      {keys::kPauseTrialConsent, "maybe", "unset/false", ""},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored.value_or("<no row>"));
    {
      // The inner scope lets go of the statement and connection before store() and the accessor go
      // to the pool.
      auto conn = pool_->acquire();
      auto st = (*conn)->prepare("DELETE FROM app_settings WHERE key = ?", "t");
      ASSERT_TRUE(st->bind(1, c.key));
      ASSERT_TRUE(st->run());
    }
    // The row was deleted just before, so a case without a stored text really reads a missing row
    // and not the value of the previous case.
    if (c.stored) store(c.key, *c.stored);
    // Throws away what the preparation may have logged, so the check at the end sees the read
    // alone.
    logs.take();
    std::string got;
    if (c.key == keys::kNudgeEnabled) {
      got = *nudge::enabled(state_->ledger) ? "true" : "false";
    } else if (c.key == keys::kDecisionGateMode) {
      got = decision_gate_settings::gate_mode_text(*state_->gate_mode());
    } else if (c.key == keys::kScoreVisibility) {
      got = score_visibility::text(*state_->score_visibility());
    } else {
      // Consent is read through both accessors and joined, because the plain yes or no cannot tell
      // a declined answer from one never given: both are false.
      const auto st = *state_->pause_trial_consent_state();
      got = st == ConsentState::Granted ? "granted" : st == ConsentState::Declined ? "declined" : "unset";
      got += *state_->pause_trial_consent() ? "/true" : "/false";
    }
    EXPECT_EQ(got, c.expected);
    // Compares the whole log, so an empty expectation demands that the read logged nothing.
    EXPECT_EQ(logs.take(), c.log);
  }
}

TEST_F(Settings, WritersSeedAndClaim) {
  ASSERT_TRUE(state_->set_gate_mode(GateMode::Block));
  EXPECT_EQ(*state_->gate_mode(), GateMode::Block);
  ASSERT_TRUE(state_->set_pause_trial_consent(false));
  EXPECT_EQ(*state_->pause_trial_consent_state(), ConsentState::Declined);
  // The setter takes no time from the caller, so only the value and the separator are compared.
  EXPECT_EQ(row(keys::kPauseTrialConsent).substr(0, 6), "false@");

  // Writing the same value again still rewrites the time.
  ASSERT_TRUE(keys::write(*pool_, keys::kNudgeEnabled, "false", "2026-01-01T00:00:00.000Z"));
  ASSERT_TRUE(keys::write(*pool_, keys::kNudgeEnabled, "false", "2026-01-02T00:00:00.000Z"));
  EXPECT_EQ(row(keys::kNudgeEnabled), "false@2026-01-02T00:00:00.000Z");

  // The seed never replaces a value a user already chose.
  EXPECT_TRUE(*keys::seed(*pool_, keys::kMergeGuardMode, "advisory", "t1"));
  ASSERT_TRUE(keys::write(*pool_, keys::kMergeGuardMode, "block", "t2"));
  // The refused seed changes neither column: the row below still has the user's value and the time
  // t2.
  EXPECT_FALSE(*keys::seed(*pool_, keys::kMergeGuardMode, "off", "t3"));
  EXPECT_EQ(row(keys::kMergeGuardMode), "block@t2");

  // One claim per day.
  EXPECT_TRUE(*state_->claim_pause_suspension_notice("2026-03-01", "t1"));
  EXPECT_FALSE(*state_->claim_pause_suspension_notice("2026-03-01", "t2"));
  // The time is still t1, so the refused second claim did not touch the row.
  EXPECT_EQ(row(keys::kPauseBreakerAnnouncedDay), "2026-03-01@t1");
  EXPECT_TRUE(*state_->claim_pause_suspension_notice("2026-03-02", "t3"));
  // A new day overwrites the same row, so only the last day announced is kept.
  EXPECT_EQ(row(keys::kPauseBreakerAnnouncedDay), "2026-03-02@t3");
}

TEST_F(Settings, ReadFailuresAreErrorsNotDefaults) {
  {
    // Dropping the table makes each later read fail in the database, which must not look like a
    // setting that was never stored.
    auto conn = pool_->acquire();
    ASSERT_TRUE((*conn)->exec_script("DROP TABLE app_settings", "t"));
  }
  auto gate = state_->gate_mode();
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().kind(), DaemonError::Kind::Database);
  EXPECT_NE(gate.error().payload().find("no such table: app_settings"), std::string::npos) << gate.error().payload();
  // This tests the result wrapper and not the setting inside it: a successful read would make it
  // true even if nudges were disabled.
  EXPECT_FALSE(nudge::enabled(state_->ledger));
  EXPECT_FALSE(state_->score_visibility());
  EXPECT_FALSE(state_->pause_trial_consent());
  EXPECT_FALSE(state_->claim_pause_suspension_notice("2026-03-01", "t"));
}

TEST_F(Settings, WiredStartsIdleAndHarnessPathFollowsHome) {
  const auto& s = *state_;
  EXPECT_EQ(s.backfill->snapshot(), BackfillStatus{});
  EXPECT_EQ(s.reextract->snapshot(), ReextractStatus{});
  EXPECT_FALSE(s.scoring.enabled);
  EXPECT_EQ(s.scoring.poll_interval_secs, 5u);
  EXPECT_EQ(s.scoring.max_concurrent_jobs, 4u);
  EXPECT_TRUE(s.scoring.prefilter_enabled);
  EXPECT_FALSE(s.scoring.daily_call_cap);
  EXPECT_FALSE(s.control_token);
  EXPECT_TRUE(s.intake_writer);
  EXPECT_TRUE(s.prompt_memory);

  const char* home = std::getenv("HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::string saved = home ? home : "";
  ::setenv("HOME", "/home/dev", 1);
  EXPECT_EQ(codify::harness_rules_path(), std::filesystem::path("/home/dev/.claude/CLAUDE.md"));
  ::setenv("HOME", "/home/\xff", 1);
  // The byte 0xff never occurs in valid UTF-8, and such a home gives no path instead of a damaged
  // one.
  EXPECT_FALSE(codify::harness_rules_path());
  ::unsetenv("HOME");
  EXPECT_FALSE(codify::harness_rules_path());
  // If HOME was not set at the start, the unsetenv above has already restored that.
  if (home) ::setenv("HOME", saved.c_str(), 1);
}

// Every component a route may use is there once the state is wired; one
// that start-up failed to build stops the wiring, not a later request.
TEST_F(Settings, WiringRefusesAMissingComponent) {
  // Each entry removes one component from an otherwise complete set, so the name in the trace
  // tells which check did not throw.
  const std::vector<std::pair<std::string, std::function<void(Components&)>>> takeaways = {
      {"memory", [](Components& c) { c.memory = nullptr; }},
      {"pipeline", [](Components& c) { c.pipeline = nullptr; }},
      {"config", [](Components& c) { c.config = nullptr; }},
      {"scorer", [](Components& c) { c.scorer = nullptr; }},
      {"model api", [](Components& c) { c.model_api = nullptr; }},
      {"model keys", [](Components& c) { c.model_keys = nullptr; }},
  };
  for (const auto& [name, take_away] : takeaways) {
    SCOPED_TRACE(name);
    // Built anew for each round, since the previous set lost a component and was moved from.
    auto parts = testfix::stand_in_components(*pool_);
    take_away(parts);
    EXPECT_THROW(AppState::wired("b", *pool_, std::move(parts)), std::invalid_argument);
  }
  EXPECT_NO_THROW(AppState::wired("b", *pool_, testfix::stand_in_components(*pool_)));
}

}  // namespace
}  // namespace dadid::daemon::http
