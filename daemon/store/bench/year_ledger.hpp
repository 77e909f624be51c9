#pragma once

// A year of a heavy user's history for benches and tests, written through
// the stores into a fresh ledger file: working days of sessions of events
// (prompts, plans, messages, tool uses, results, decisions; summaries from
// 100 B to 8 KiB with a long tail), and beside them the decisions, guidance
// cards, memory drafts, helm judgments, turn scores, scoring jobs and pause
// trials a day of work leaves. Optionally the attack shape too: one session
// of many 8 KiB events on the last day. The same options give the same
// ledger, row for row; each day draws from a generator seeded by its date,
// so a ledger of more working days has the same recent days, row for row,
// and only more history before them.
//
// Each store call is its own statement, as the daemon makes them; the file
// is written without syncing (a generated file need not survive a crash),
// which is what makes a year take seconds rather than an hour.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/decision.hpp"
#include "dadid_protocol/event.hpp"
#include "dadid_protocol/guidance.hpp"
#include "dadid_protocol/helm_rubric.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/guidance_store.hpp"
#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/store/pause_trial_store.hpp"
#include "daemon/store/scoring_queue_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/ledger.hpp"

namespace dadid::daemon::store::bench {

struct YearLedgerOptions {
  std::uint64_t seed = 73;
  int working_days = 250;
  int sessions_per_day = 8;
  int events_per_session = 150;
  // The last working day (UTC, "YYYY-MM-DD"); earlier days step back over
  // weekends from it.
  std::string last_day = "2026-12-15";
  // The attack session: this many events, each summary this long, on the
  // last day. 0 events: none.
  int attack_events = 5000;
  std::size_t attack_summary_bytes = 8192;
};

struct YearLedgerCounts {
  std::int64_t sessions = 0;
  std::int64_t events = 0;
  std::int64_t summary_bytes = 0;
  std::int64_t decisions = 0;
  std::int64_t guidance = 0;
  std::int64_t drafts = 0;
  std::int64_t judgments = 0;
  std::int64_t turn_scores = 0;
  std::int64_t pause_trials = 0;
  std::string attack_session;  // empty without one
};

namespace year_detail {

// splitmix64: small, fast, and the same on every platform (unlike the
// standard distributions).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // The generator of one day of a ledger of this seed.
  static Rng for_day(std::uint64_t seed, std::int64_t day) {
    Rng mix(seed ^ (static_cast<std::uint64_t>(day) * 0x9e3779b97f4a7c15ULL));
    return Rng(mix.next());
  }
  // In [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

 private:
  std::uint64_t s_;
};

// Pareto from 100 bytes, cut at 8 KiB: most summaries are a line or two,
// a few are pages (median about 180 B, about 1 in 40 at the cap).
inline std::size_t summary_bytes(Rng& rng) {
  const double u = rng.unit();
  const double v = 100.0 * std::pow(1.0 / (1.0 - u), 1.0 / 1.15);
  return static_cast<std::size_t>(std::min(v, 8192.0));
}

inline std::string prose(Rng& rng, std::size_t bytes) {
  static constexpr const char* kLines[] = {
      "Ran the test suite and two cases failed in the parser; the rest pass. ",
      "Read src/store/session.cpp and the migration that adds the index. ",
      "Decided to keep the retry loop in the client rather than the server. ",
      "The reviewer asked for a smaller diff; split the change in two commits. ",
      "Wrote the design review notes: naming questions only, no major issues. ",
      "Tool output: 14 files changed, 220 insertions(+), 75 deletions(-). ",
      "Incorporated the review findings and tightened the acceptance list. ",
      "Why does the cache miss on the second call? The key includes the time. ",
  };
  std::string text;
  text.reserve(bytes + 96);
  while (text.size() < bytes) text += kLines[rng.below(8)];
  text.resize(bytes);
  return text;
}

// Days since 1970-01-01 of a "YYYY-MM-DD" date, and back.
inline std::int64_t day_number(const std::string& ymd) {
  using namespace std::chrono;
  const year_month_day d{year{std::stoi(ymd.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(ymd.substr(5, 2)))},
                         day{static_cast<unsigned>(std::stoi(ymd.substr(8, 2)))}};
  return sys_days{d}.time_since_epoch().count();
}
inline std::string day_text(std::int64_t n) {
  using namespace std::chrono;
  const year_month_day d{sys_days{days{n}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}
inline bool weekend(std::int64_t n) {
  const auto wd = std::chrono::weekday{std::chrono::sys_days{std::chrono::days{n}}}.c_encoding();
  return wd == 0 || wd == 6;
}
inline std::string instant(const std::string& day, std::int64_t second_of_day) {
  return fmt::format("{}T{:02}:{:02}:{:02}.000Z", day, second_of_day / 3600 % 24, second_of_day / 60 % 60,
                     second_of_day % 60);
}

inline protocol::AgentSessionEventKind event_kind(Rng& rng, int index, int count) {
  using K = protocol::AgentSessionEventKind;
  if (index == 0) return K::kTaskPrompt;
  if (index == count - 1) return K::kStop;
  const int r = rng.below(100);
  if (r < 10) return K::kTaskPrompt;
  if (r < 13) return K::kPlan;
  if (r < 48) return K::kAssistantMessage;
  if (r < 76) return K::kToolCall;
  if (r < 86) return K::kCommandResult;
  if (r < 91) return K::kTestResult;
  if (r < 97) return K::kFileTouch;
  return K::kUserDecision;
}

}  // namespace year_detail

// Writes the ledger at `path` (created; an existing file is refused).
inline Result<YearLedgerCounts> write_year_ledger(const std::filesystem::path& path, const YearLedgerOptions& o) {
  using namespace year_detail;
  namespace p = protocol;
  if (std::filesystem::exists(path)) return fail(DaemonError::io_text("year ledger: " + path.string() + " exists"));
  {
    // Created and migrated as the daemon does, then closed.
    DADID_ASSIGN_OR_RETURN(auto created, open_ledger(path));
  }
  // One connection, kept for the whole run, so its unsynced setting holds
  // for every store call.
  PoolOptions po;
  po.max_connections = 1;
  po.idle_timeout = std::chrono::hours(24);
  po.max_lifetime = std::chrono::hours(24);
  const LedgerPool pool = LedgerPool::create(path, po);
  {
    DADID_ASSIGN_OR_RETURN(auto conn, pool.acquire());
    DADID_TRY(conn->exec_script("PRAGMA synchronous = OFF", "year ledger"));
  }
  const AgentSessionStore sessions(pool);
  const DecisionStore decisions(pool);
  const DraftStore drafts(pool);
  const HelmJudgmentStore judgments(pool);
  const TurnScoreStore turn_scores(pool);
  const ScoringQueueStore queue(pool);
  const PauseTrialStore pauses(pool);

  Rng rng(o.seed);
  YearLedgerCounts n;
  static constexpr const char* kProjects[] = {"atlas", "borealis", "cobalt", "delta-cli", "ember",
                                              "fjord", "granite", "harbor", "iris", "juniper"};
  static constexpr p::AgentKind kAgents[] = {p::AgentKind::kClaudeCode, p::AgentKind::kCodex,
                                             p::AgentKind::kClaudeCode, p::AgentKind::kOpencode};

  std::vector<std::int64_t> days;
  for (std::int64_t d = day_number(o.last_day); static_cast<int>(days.size()) < o.working_days; --d) {
    if (!weekend(d)) days.push_back(d);
  }
  std::reverse(days.begin(), days.end());

  const auto write_session = [&](const std::string& id, const std::string& day, std::int64_t start_s, int events,
                                 std::optional<std::size_t> fixed_bytes, int max_step) -> Result<std::string> {
    const int project = rng.below(10);
    p::AgentSession s;
    s.id = id;
    s.agent = kAgents[rng.below(4)];
    s.repo = fmt::format("git@example.test:team/{}.git", kProjects[project]);
    s.branch = fmt::format("feature/{}-{}", kProjects[project], rng.below(40));
    s.worktree_path = fmt::format("/home/dev/src/{}", kProjects[project]);
    s.title = fmt::format("Work on {} #{}", kProjects[project], rng.below(500));
    s.started_at = instant(day, start_s);
    s.redaction_policy_version = "v1";
    DADID_TRY(sessions.upsert_session(s));
    std::int64_t t = start_s;
    for (int i = 0; i < events; ++i) {
      p::AgentSessionEvent e;
      e.id = fmt::format("{}-e{:05}", id, i);
      e.session_id = id;
      e.kind = event_kind(rng, i, events);
      t += 1 + rng.below(max_step);
      e.observed_at = instant(day, t);
      const std::size_t bytes = fixed_bytes ? *fixed_bytes : summary_bytes(rng);
      e.summary = prose(rng, bytes);
      if (e.kind == p::AgentSessionEventKind::kCommandResult) e.exit_code = rng.below(6) == 0 ? 1 : 0;
      if (e.kind == p::AgentSessionEventKind::kTestResult) e.test_passed = rng.below(4) != 0;
      if (e.kind == p::AgentSessionEventKind::kFileTouch || e.kind == p::AgentSessionEventKind::kToolCall) {
        e.files_touched.push_back(fmt::format("src/{}/file_{}.cpp", kProjects[project], rng.below(60)));
      }
      if (e.kind == p::AgentSessionEventKind::kUserDecision) {
        e.decision = rng.below(3) == 0 ? p::AgentDecision::kRejected : p::AgentDecision::kAccepted;
      }
      DADID_TRY(sessions.import_event(e));
      ++n.events;
      n.summary_bytes += static_cast<std::int64_t>(bytes);
    }
    // Ended once its last event is in, as a capture closes it.
    s.ended_at = instant(day, t + 30);
    DADID_TRY(sessions.upsert_session(s));
    ++n.sessions;
    return s.ended_at.value_or(s.started_at);
  };

  for (std::size_t di = 0; di < days.size(); ++di) {
    const std::string day = day_text(days[di]);
    rng = Rng::for_day(o.seed, days[di]);
    for (int k = 0; k < o.sessions_per_day; ++k) {
      const std::string id = fmt::format("y{}-s{}", day, k);
      const std::int64_t start = 8 * 3600 + k * 3900 + rng.below(600);
      DADID_ASSIGN_OR_RETURN(const std::string ended, write_session(id, day, start, o.events_per_session, std::nullopt, 20));

      // What the session leaves beside its events.
      p::HelmJudgment j;
      j.p_count = static_cast<std::uint64_t>(rng.below(9));
      j.n_count = static_cast<std::uint64_t>(rng.below(5));
      if (j.p_count + j.n_count >= 3) {
        j.insufficient_evidence = false;
        j.balance = static_cast<double>(j.p_count) / static_cast<double>(j.p_count + j.n_count);
        j.score = static_cast<std::uint32_t>(*j.balance * 100.0);
        j.level = std::string(1, static_cast<char>('A' + std::min<std::uint32_t>(4, (100 - *j.score) / 20)));
      }
      // Scored, but for the last day's, still in the queue.
      DADID_TRY(queue.enqueue(id, ended));
      if (di + 1 < days.size()) {
        DADID_ASSIGN_OR_RETURN(const auto claimed, queue.claim_next(ended));
        if (claimed) DADID_TRY(queue.finish(*claimed, FinishState::kScored, ended, std::nullopt, day, 1));
      }
      DADID_TRY(judgments.upsert(id, j, "{}", ended, std::string("local"), std::string("bench-judge")));
      ++n.judgments;
      std::vector<TurnScore> scores;
      for (int t = 0; t < 6; ++t) {
        scores.push_back({t + 1, 20 + rng.below(80), "turn steered the agent with a concrete constraint"});
      }
      DADID_TRY(turn_scores.upsert_scores(id, scores, ended));
      n.turn_scores += static_cast<std::int64_t>(scores.size());

      if (rng.below(2) == 0) {
        p::Decision d;
        d.id = fmt::format("dec-{}", id);
        d.claim = prose(rng, 60 + static_cast<std::size_t>(rng.below(200)));
        d.reasoning = prose(rng, 100 + static_cast<std::size_t>(rng.below(400)));
        d.kind = static_cast<p::DecisionKind>(rng.below(6));
        d.status = rng.below(3) == 0 ? p::DecisionStatus::kMerged : p::DecisionStatus::kProposed;
        d.session_id = id;
        d.created_at = ended;
        DADID_ASSIGN_OR_RETURN(const bool added, decisions.insert_if_absent(d));
        if (added) ++n.decisions;
      }

      {
        p::DadidEvent ev;
        ev.id = fmt::format("ev-{}", id);
        ev.kind = rng.below(3) == 0 ? p::DadidEventKind::kTestRun : p::DadidEventKind::kGitCommit;
        ev.occurred_at = ended;
        ev.observed_at = ended;
        ev.workspace_root = fmt::format("/home/dev/src/{}", kProjects[rng.below(10)]);
        ev.repo = "team/repo";
        ev.branch = "main";
        ev.agent_session_id = id;
        ev.summary = prose(rng, 80);
        p::Guidance g;
        g.id = fmt::format("g-{}", id);
        g.event_id = ev.id;
        g.created_at = ended;
        g.dedupe_key = fmt::format("rule-{}:{}", rng.below(12), id);
        g.candidate.rule_id = fmt::format("rule-{}", rng.below(12));
        g.candidate.category = "testing";
        g.candidate.title = "Run the tests before the commit";
        g.candidate.reason = prose(rng, 120);
        g.candidate.suggestion = "Run the suite, then commit.";
        g.candidate.action = "run_tests";
        const std::string ev_json = p::write_dadid_event(ev);
        const std::string g_json = p::write_guidance(g);
        DADID_TRY(pool.with_transaction([&](Connection& tx) -> Result<void> {
          DADID_TRY(EventStore::insert_event_row_with_sync_mode(tx, ev, ev_json, false));
          DADID_TRY(GuidanceStore::insert_guidance_row(tx, g, g_json));
          return {};
        }));
        ++n.guidance;
      }

      if (rng.below(4) == 0) {
        p::SessionMemoryDraft dr;
        dr.id = fmt::format("draft-{}", id);
        dr.session_id = id;
        dr.problem = prose(rng, 200);
        dr.working_approach = prose(rng, 300);
        dr.conventions.push_back("Keep store calls out of the HTTP layer.");
        dr.rationale = prose(rng, 150);
        dr.outcome = "Merged after review.";
        dr.redaction_policy_version = "v1";
        dr.created_at = ended;
        DADID_TRY(drafts.insert(dr));
        ++n.drafts;
      }

      if (rng.below(5) == 0) {
        PauseClaim c;
        c.session_id = id;
        c.trigger = static_cast<PauseTriggerKind>(rng.below(3));
        c.arm = rng.below(2) == 0 ? PauseArm::kShown : PauseArm::kWithheld;
        c.touched_paths.push_back("src/main.cpp");
        c.now = ended;
        c.local_day = day;
        DADID_ASSIGN_OR_RETURN(const auto claimed, pauses.claim_pause_slot(c));
        if (claimed == ClaimResult::kClaimed) ++n.pause_trials;
      }
    }
  }

  if (o.attack_events > 0) {
    const std::int64_t attack_day = days.empty() ? day_number(o.last_day) : days.back();
    const std::string day = day_text(attack_day);
    // Its own stream, so the days before it draw the same with or without it.
    rng = Rng::for_day(~o.seed, attack_day);
    n.attack_session = fmt::format("y{}-attack", day);
    DADID_TRY(write_session(n.attack_session, day, 6 * 3600, o.attack_events, o.attack_summary_bytes, 2));
  }
  DADID_ASSIGN_OR_RETURN(auto conn, pool.acquire());
  DADID_TRY(conn->exec_script("PRAGMA wal_checkpoint(TRUNCATE)", "year ledger checkpoint"));
  return n;
}

}  // namespace dadid::daemon::store::bench
