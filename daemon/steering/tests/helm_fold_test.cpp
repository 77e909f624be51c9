// The helm days and the calibration summed from per-session folds: they
// give what reading every session's events whole gives, as sessions grow,
// change and cross a day, and a fold kept at a session's mark is what is
// used while the mark holds.

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "dadid_json/codec.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/steering/helm.hpp"
#include "daemon/steering/helm_day_body.hpp"
#include "daemon/steering/helm_fold.hpp"
#include "daemon/store/day_label_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"
#include "daemon/turns/derived_turn.hpp"
#include "session_fixture.hpp"

namespace dadid::daemon::helm {
namespace {

using helm_day_body::OriginMix;
using helm_factors::FactorSignals;
using protocol::AgentSessionEvent;
using steering::testing::EventList;

// The warning lines of the helm, for the life of the object.
class HelmWarnings {
 public:
  HelmWarnings() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    // The bare message pattern lets a captured line be compared with a formatted string as it is;
    // the line ending the formatter still adds is what lines() strips.
    sink_->set_pattern("%v");
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  // Takes off the last sink, not this one by name, so these objects must end in the reverse order
  // they began and nothing else may leave a sink on the default logger meanwhile.
  ~HelmWarnings() { spdlog::default_logger()->sinks().pop_back(); }
  std::vector<std::string> lines() const {
    auto all = sink_->last_formatted();
    // Other log lines of the same calls are dropped, so only the warnings about left-out events
    // are compared.
    std::erase_if(all, [](const std::string& l) { return l.find("left out") == std::string::npos; });
    for (auto& l : all) {
      while (!l.empty() && l.back() == '\n') l.pop_back();
    }
    return all;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// What one read of every listed session whole gives: the prompt texts,
// origin mix and merged signals of each local day, and the events left out.
struct WholeRead {
  std::map<std::string, std::vector<std::string>> prompts;
  // Has an entry for exactly the days prompts has, since read_whole fills both in the same step;
  // expected() relies on that when it calls mix.at(day).
  std::map<std::string, OriginMix> mix;
  std::map<std::string, FactorSignals> signals;
  UnreadableEvents unreadable;
};

// Goes over each session's events twice: first for the day of each event and the signals of
// same-day runs, then for the prompt turns derived from the full list. Results of all sessions add
// up in the same day maps.
WholeRead read_whole(const store::AgentSessionStore& store, const std::vector<protocol::AgentSession>& sessions,
                     local_day::Zone zone) {
  WholeRead out;
  for (const auto& session : sessions) {
    const auto events = store.list_events(session.id);
    EXPECT_TRUE(events.has_value());
    // One entry per event, empty for an unreadable one, so that a position in the full event list
    // finds its day. The readable list is shorter and could not be indexed that way.
    std::vector<std::optional<std::string>> at;
    std::vector<AgentSessionEvent> readable;
    for (const auto& e : *events) {
      auto day = local_day::day_of(e.observed_at, zone);
      if (!day) out.unreadable.note(e.id);
      if (day) readable.push_back(e);
      at.push_back(day ? std::optional<std::string>(*day) : std::nullopt);
    }
    // Same-day runs of the readable events, each walked on its own.
    std::size_t start = 0;
    // Runs one step past the end so that the last run is closed too. For days A A B, i=2 closes
    // [0,2) and i=3 closes [2,3); with no readable events the body never runs.
    for (std::size_t i = 1; i <= readable.size(); ++i) {
      const auto day_at = [&](std::size_t k) { return *local_day::day_of(readable[k].observed_at, zone); };
      if (i < readable.size() && day_at(i) == day_at(start)) continue;
      const auto run = helm_factors::signals::signals_from_events(
          std::span<const AgentSessionEvent>(readable).subspan(start, i - start));
      EXPECT_TRUE(run.has_value());
      // Merged rather than assigned, because another session, or a later run of this one, may
      // already have put signals on the same day.
      FactorSignals::merge(out.signals[day_at(start)], *run);
      start = i;
    }
    // Derived from every event, unreadable ones included, which keeps a turn's seq in step with
    // the positions in at; seq counts from 1, hence the minus one below.
    const auto turns = turns::derive_all_turns(*events);
    for (const auto& c : model::scoring::classified_prompt_turns(turns)) {
      const auto& day = at[static_cast<std::size_t>(c.turn->seq - 1)];
      if (!day) continue;
      out.mix[*day].add(c.authorship);
      // Makes the day's entry even when the prompt is not a human one, so a day of only other
      // prompts still gets a body, with an empty text list.
      auto& list = out.prompts[*day];
      if (c.authorship == protocol::Authorship::kHuman) list.push_back(c.turn->summary);
    }
  }
  return out;
}

class HelmFolds : public store::testutil::LedgerTest {
 protected:
  store::AgentSessionStore sessions() const { return store::AgentSessionStore(pool()); }
  // The clock stands still at noon UTC on 2026-03-05, so the answers don't shift with the day the
  // test runs. Null folds mean that nothing is kept between requests.
  Deps deps(std::shared_ptr<helm_fold::HelmFolds> folds) const {
    return Deps{pool(), [] { return std::string("2026-03-05T12:00:00.000Z"); }, std::move(folds)};
  }
  DaysWindow window() const {
    auto w = days_window(deps(nullptr), DaysQuery{366});
    EXPECT_TRUE(w.has_value());
    return *w;
  }
  void open(const std::string& id, const std::string& started_at) {
    protocol::AgentSession s;
    s.id = id;
    s.started_at = started_at;
    s.redaction_policy_version = "v1";
    ASSERT_TRUE(sessions().upsert_session(s).has_value());
  }
  // The prefix keeps ids of separately added lists apart and makes them predictable: e3 of the
  // list added under "b" is the be3 that a later SQL step rewrites.
  void add(std::vector<AgentSessionEvent> events, const std::string& session, const std::string& prefix) {
    for (auto& e : events) {
      e.session_id = session;
      e.id = prefix + e.id;
      ASSERT_TRUE(sessions().import_event(e).has_value());
    }
  }

  // A failure becomes text that no JSON answer can equal, so a comparison fails and shows the
  // error instead of reading an empty result.
  static std::string days_text(const Deps& d, const DaysWindow& w) {
    const auto got = days(d, w);
    return got ? nlohmann::json(got->days).dump() : "error: " + got.error().display();
  }
  static std::string calibration_text(const Deps& d) {
    const auto got = calibration(d, Request{});
    return got ? json::write(*got) : "error: " + got.error().display();
  }

  // The answers and warnings a whole read of every session gives.
  struct Expected {
    std::string days;
    std::string calibration;
    std::vector<std::string> warnings;
  };
  Expected expected() const {
    const auto w = window();
    const auto active = sessions().list_sessions_active_since(w.bound);
    EXPECT_TRUE(active.has_value());
    const auto whole = read_whole(sessions(), *active, w.zone);
    std::vector<nlohmann::json> bodies;
    for (const auto& [day, texts] : whole.prompts) {
      const auto signals = whole.signals.find(day);
      const auto day_signals = signals == whole.signals.end() ? FactorSignals{} : signals->second;
      bodies.push_back(helm_day_body::body(day, texts, day_signals, std::nullopt, whole.mix.at(day)));
    }
    // Needs the finished list of bodies, so it comes after the loop and before the list is turned
    // into text.
    helm_day_body::attach_shareable_directions(bodies);

    // The calibration picks its sessions by number and not by the window, so it needs a whole read
    // of its own, with its own count of unreadable events.
    const auto recent = sessions().list_recent_sessions(kCalibrationSessions);
    EXPECT_TRUE(recent.has_value());
    const auto of_recent = read_whole(sessions(), *recent, w.zone);
    std::vector<calibration_report::ScoredDay> scored;
    for (const auto& [day, texts] : of_recent.prompts) {
      std::uint64_t handoffs = 0;
      for (const auto& t : texts) handoffs += helm_day::handoff_opener(t) ? 1 : 0;
      // A day without human prompts is not scored, though it does get a body above.
      if (texts.empty()) continue;
      const auto score = helm_day::day_score_with_judge({texts.size(), handoffs}, std::nullopt);
      // The score is a variant; a day whose result is not a DayScore is left out of the
      // calibration.
      if (const auto* s = std::get_if<helm_day::DayScore>(&score)) scored.push_back({day, s->band});
    }
    const auto labels = store::DayLabelStore(pool()).list();
    EXPECT_TRUE(labels.has_value());

    Expected out{nlohmann::json(bodies).dump(), json::write(report_of(scored, *labels)), {}};
    const auto warning = [](std::string_view route, const UnreadableEvents& u) {
      return fmt::format("{}: left out {} session event(s) whose observedAt is not a timestamp; first event_id={}",
                         route, u.count, u.first_id);
    };
    // Days before calibration, the order in which the check makes its two requests, as the warning
    // lists are compared in order.
    if (whole.unreadable.count > 0) out.warnings.push_back(warning("helm days", whole.unreadable));
    if (of_recent.unreadable.count > 0) out.warnings.push_back(warning("helm calibration", of_recent.unreadable));
    return out;
  }

  void seed() {
    // s1: one morning of every kind of signal.
    open("s1", "2026-03-01T09:00:00Z");
    add(steering::testing::every_signal_session(), "s1", "a");
    // s2: prompts an hour apart for 30 hours, so it crosses a local midnight
    // in any zone; hand-offs among them.
    open("s2", "2026-03-02T08:00:00Z");
    EventList l;
    // The hour runs on from 8: h=0 is 08:00 on the 2nd, h=16 gives 24/24=1 and 24%24=0, so 00:00
    // on the 3rd, and h=29 is 13:00 on the 3rd. Every fourth prompt, 8 of the 30, is the bare "go
    // ahead".
    for (int h = 0; h < 30; ++h) {
      l.prompt(h % 4 == 0 ? "go ahead" : "Edit src/app.py so it never logs the token");
      l.back().observed_at = fmt::format("2026-03-0{}T{:02}:00:00Z", 2 + (8 + h) / 24, (8 + h) % 24);
      l.tool("Read: src/app.py", {"src/app.py"});
      l.back().observed_at = fmt::format("2026-03-0{}T{:02}:30:00Z", 2 + (8 + h) / 24, (8 + h) % 24);
    }
    add(l.events(), "s2", "b");
    for (const auto& [day, label] : {std::pair{"2026-03-01", "good"}, {"2026-03-02", "bad"}, {"2026-03-03", "good"}}) {
      ASSERT_TRUE(store::DayLabelStore(pool()).upsert(day, label, std::nullopt, "2026-03-05T00:00:00Z").has_value());
    }
  }
};

// The steps build on one another: each changes the database the previous one left, while the same
// kept folds serve throughout, so a stale fold would show as a difference from the fresh whole
// read.
TEST_F(HelmFolds, KeptFoldsGiveTheWholeReadAfterEveryChange) {
  seed();
  const auto kept = std::make_shared<helm_fold::HelmFolds>(8);
  const auto w = window();
  // Each request twice: once refolding what changed, once from the folds
  // alone; both answer and warn as the whole read does.
  const auto check = [&](const std::string& step) {
    const auto want = expected();
    for (const auto* pass : {"refolded", "kept"}) {
      // A new capture for each pass, so the kept pass must give the warnings again by itself, even
      // when no session is folded anew.
      HelmWarnings warnings;
      EXPECT_EQ(days_text(deps(kept), w), want.days) << step << ", " << pass;
      EXPECT_EQ(calibration_text(deps(kept)), want.calibration)
          << step << ", " << pass;
      EXPECT_EQ(warnings.lines(), want.warnings) << step << ", " << pass;
    }
    // And without kept folds.
    EXPECT_EQ(days_text(deps(nullptr), w), want.days) << step;
  };
  check("first read");
  // Without a labelled day that is scored, the calibration comparisons would hold while checking
  // next to nothing.
  ASSERT_GT(nlohmann::json::parse(expected().calibration)["labelledDays"].get<int>(), 0)
      << "the fixture scores no labelled day";

  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"appended on a later day",
       [&] {
         EventList l;
         l.prompt("you decide").prompt("check src/app.py").prompt("ok").prompt("fine").prompt("go on");
         for (std::size_t i = 0; i < l.events().size(); ++i) {
           l.events()[i].observed_at = fmt::format("2026-03-04T10:00:0{}Z", i);
         }
         add(l.events(), "s1", "c");
       }},
      {"a prompt rewritten to a hand-off",
       [&] { sql("UPDATE agent_session_events SET raw_json = json_set(raw_json, '$.summary', 'you decide') "
                 "WHERE id = 'be3'"); }},
      {"an unreadable observedAt", [&] {
         // Two such events, so the count in the warning and the choice of the first id are both
         // put to the test.
         EventList l;
         l.prompt("when was this?");
         l.back().observed_at = "yesterday";
         l.prompt("and this?");
         l.back().observed_at = "soon";
         add(l.events(), "s2", "d");
       }},
      {"a deleted event", [&] { sql("DELETE FROM agent_session_events WHERE id = 'ae3'"); }},
  };
  for (const auto& [step, change] : steps) {
    change();
    check(step);
  }
  // The two unreadable events stay in the database after the deletion, and both requests read s2,
  // which gives one warning for the days and one for the calibration.
  EXPECT_EQ(expected().warnings.size(), 2u);
}

// The planted fold disagrees with the database on purpose: its extra day can only appear in an
// answer that used the fold, and must vanish once the session is folded again.
TEST_F(HelmFolds, AFoldKeptAtTheMarkIsUsedWhileTheMarkAndZoneHold) {
  seed();
  const auto kept = std::make_shared<helm_fold::HelmFolds>(8);
  const auto w = window();
  const auto want = expected();
  // Besides checking the answer, this first request fills the kept folds, without which plant
  // would find no latest fold of s1.
  ASSERT_EQ(days_text(deps(kept), w), want.days);

  // A planted fold of s1 at its mark: its own days and one it never had,
  // five human prompts, labelled good.
  ASSERT_TRUE(
      store::DayLabelStore(pool()).upsert("2026-02-20", "good", std::nullopt, "2026-03-05T00:00:00Z").has_value());
  const auto plant = [&](local_day::Zone zone) {
    const auto marks = sessions().event_marks({"s1"});
    ASSERT_TRUE(marks.has_value());
    const auto own = kept->latest("s1");
    ASSERT_TRUE(own.has_value());
    // A copy, as the kept fold is shared and const; the changed copy is then kept under the mark
    // read just now.
    helm_fold::SessionHelm fold = *own->second;
    fold.zone = zone;
    // Adds to whatever the latest fold holds for that day, so only the count after the first
    // plant, 0 + 5, is checked.
    for (int i = 0; i < 5; ++i) fold.days["2026-02-20"].mix.add(protocol::Authorship::kHuman);
    kept->keep("s1", marks->front(), std::make_shared<const helm_fold::SessionHelm>(std::move(fold)));
  };
  plant(w.zone);
  const auto planted_days = nlohmann::json::parse(days_text(deps(kept), w));
  ASSERT_FALSE(planted_days.empty());
  // Days come in date order, so the planted one stands before the seeded ones, which start in
  // March.
  EXPECT_EQ(planted_days.front()["date"], "2026-02-20");
  EXPECT_EQ(planted_days.front()["authoredTurns"], 5);
  const auto planted_report = nlohmann::json::parse(calibration_text(deps(kept)));
  const auto labelled = nlohmann::json::parse(expected().calibration)["labelledDays"].get<int>();
  // The label for 2026-02-20 is already stored when expected() reads, but no event falls on that
  // day, so the whole read doesn't count it; the planted fold adds exactly one.
  EXPECT_EQ(planted_report["labelledDays"], labelled + 1);

  // Kept for another zone: folded again.
  const auto other = local_day::zone_named(w.zone == *local_day::zone_named("Asia/Tokyo") ? "UTC" : "Asia/Tokyo");
  ASSERT_TRUE(other.has_value());
  // The mark is still the current one, so the zone is the sole reason to refuse this fold. The
  // events haven't changed, so the earlier want still holds.
  plant(*other);
  EXPECT_EQ(days_text(deps(kept), w), want.days);

  // The session changed since the fold was kept: folded again.
  plant(w.zone);
  // Added after planting, so the fold's mark is now behind the session while its zone is right.
  add([] {
    EventList l;
    l.assistant("later");
    l.back().observed_at = "2026-03-01T11:00:00Z";
    return l.events();
  }(), "s1", "z");
  // Worked out anew rather than compared with want, because the added event is now part of the
  // whole read.
  EXPECT_EQ(days_text(deps(kept), w), expected().days);
}

}  // namespace
}  // namespace dadid::daemon::helm
