// The reveal's prompts-and-actions analysis kept between reads: with the two
// reads cut at small bounds, each kind of change gives what reading both
// again gives, and a change past both bounds is not read at all.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "dadid_json/codec.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/repository/open_ledger.hpp"
#include "daemon/reveal/history.hpp"
#include "daemon/reveal/kept_history.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/tests/store_test_util.hpp"

namespace dadid::daemon::reveal {
namespace {

using protocol::AgentSessionEventKind;

// With these bounds the seeded ledger is cut inside session b: the four oldest prompts are a-p0,
// a-p1, a-p2 and b-p0, and the first eight actions by session id are the six events of a, then
// b-p0 and b-t0.
constexpr std::int64_t kPrompts = 4;
constexpr std::int64_t kActions = 8;

// The leading :: matters here: inside dadid a bare testing would find dadid::testing, which holds
// TempDir.
class KeptRevealHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = repository::open_ledger(dir_ / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
    // Sessions a, b, c (in id order) with prompts early in the day and
    // tool calls after them; z, the newest, is the one being worked in.
    for (const char* s : {"a", "b", "c", "z"}) session(s, fmt::format("repo-{}", s));
    // n counts on across the sessions, so the prompts fall on the hours 01 to 12 and each tool
    // call half an hour after its prompt: a has 01 to 03, z has 10 to 12.
    int n = 0;
    for (const char* s : {"a", "b", "c", "z"}) {
      for (int i = 0; i < 3; ++i) {
        ++n;
        event(fmt::format("{}-p{}", s, i), s, AgentSessionEventKind::kTaskPrompt,
              fmt::format("2026-03-01T{:02}:00:00.000Z", n), i == 2 ? "no, revert that" : fmt::format("prompt {}", n));
        event(fmt::format("{}-t{}", s, i), s, AgentSessionEventKind::kToolCall,
              fmt::format("2026-03-01T{:02}:30:00.000Z", n), "Edit", {fmt::format("src/{}/f.ts", s)});
      }
    }
  }
  void sql(const std::string& text) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c.has_value());
    store::testutil::exec(**c, text);
  }
  // An upsert, so calling it again with a known id changes that session's repository, which two of
  // the steps below do.
  void session(const std::string& id, std::string repo) {
    protocol::AgentSession s;
    s.id = id;
    s.repo = std::move(repo);
    s.started_at = "2026-03-01T00:00:00.000Z";
    s.redaction_policy_version = "v1";
    ASSERT_TRUE(store::AgentSessionStore(*pool_).upsert_session(s).has_value());
  }
  void event(const std::string& id, const std::string& session_id, AgentSessionEventKind kind,
             const std::string& at, std::string summary, std::vector<std::string> files = {}) {
    protocol::AgentSessionEvent e;
    e.id = id;
    e.session_id = session_id;
    e.kind = kind;
    e.observed_at = at;
    e.summary = std::move(summary);
    e.files_touched = std::move(files);
    auto r = store::AgentSessionStore(*pool_).import_event(e);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // Both reads made again, at the same bounds.
  std::string whole() const {
    // Goes to the store directly and not through KeptHistory, so the result is an independent
    // yardstick for kept().
    const store::RevealHistoryStore store(*pool_);
    auto prompts = store.prompts(kPrompts);
    auto actions = store.actions(kActions);
    EXPECT_TRUE(prompts && actions);
    std::vector<history::PromptRow> p;
    for (auto& r : *prompts) p.push_back(history::prompt_row(std::move(r)));
    std::vector<history::ActionRow> a;
    for (auto& r : *actions) a.push_back(history::action_row(std::move(r)));
    return json::write(analysis::analyze_history(p, a));
  }
  // A failed read comes back as text starting with "error: ", so it fails the comparison with
  // whole() and shows its message there.
  std::string kept(KeptHistory& k) const {
    auto r = k.history(*pool_);
    return r ? json::write(*r) : "error: " + r.error().display();
  }

  dadid::testing::TempDir dir_;
  // Filled in SetUp, since the ledger's path needs dir_. It stands after dir_ so that it is
  // destroyed before the directory object.
  std::optional<store::LedgerPool> pool_;
};

TEST_F(KeptRevealHistory, ChangesPastBothBoundsAreNotReadOthersAre) {
  KeptHistory k(kPrompts, kActions);
  ASSERT_EQ(kept(k), whole());
  ASSERT_EQ(k.reads(), 1u);

  struct Step {
    const char* what;
    std::function<void()> change;
    // Whether reads() must go up by one; the answer must equal whole() either way.
    bool read_again;
  };
  // The steps add up: each runs on the ledger the earlier ones left, so their order counts. The
  // b-t9 step expects a read although b-t9 sorts last in b and the eight rows stay the same: a
  // change in a session the read reaches is enough.
  const Step steps[] = {
      {"a tool call appended to the newest session",
       [&] { event("z-t9", "z", AgentSessionEventKind::kToolCall, "2026-03-01T23:00:00.000Z", "Edit"); }, false},
      {"a prompt appended to the newest session",
       [&] { event("z-p9", "z", AgentSessionEventKind::kTaskPrompt, "2026-03-01T23:10:00.000Z", "go on"); }, false},
      {"the newest session's repository changed", [&] { session("z", "elsewhere"); }, false},
      {"a prompt of the newest session before the prompt bound",
       [&] { event("z-p0a", "z", AgentSessionEventKind::kTaskPrompt, "2026-03-01T00:10:00.000Z", "first"); }, true},
      {"a tool call in a session the actions reach",
       [&] { event("b-t9", "b", AgentSessionEventKind::kToolCall, "2026-03-01T23:20:00.000Z", "Edit"); }, true},
      {"an event of a session the actions reach rewritten",
       [&] { sql("UPDATE agent_session_events SET raw_json = json_set(raw_json, '$.filesTouched', "
                 "json_array('src/x/y.ts')) WHERE id = 'a-t0'"); },
       true},
      {"a session sorting first", [&] {
         // The id "0" sorts before "a", so its event comes first among the actions despite its
         // late time and pushes b-t0 out of the eight.
         session("0", "repo-0");
         event("0-t", "0", AgentSessionEventKind::kToolCall, "2026-03-02T00:00:00.000Z", "Edit");
       }, true},
      {"a prompt among those read deleted", [&] { sql("DELETE FROM agent_session_events WHERE id = 'a-p1'"); }, true},
      {"a read prompt's repository changed", [&] { session("a", "moved"); }, true},
      {"a session past both bounds rewritten",
       [&] { sql("UPDATE agent_session_events SET raw_json = json_set(raw_json, '$.summary', 'x') "
                 "WHERE id = 'c-t2'"); },
       false},
  };
  for (const auto& step : steps) {
    // reads() counts over the object's whole life, so each step is judged by the difference.
    const auto before = k.reads();
    step.change();
    EXPECT_EQ(kept(k), whole()) << step.what;
    EXPECT_EQ(k.reads() - before, step.read_again ? 1u : 0u) << step.what;
    // Asked again with nothing changed: served as kept.
    EXPECT_EQ(kept(k), whole()) << step.what;
    // Still measured from before, so a step that read once must not have read a second time.
    EXPECT_EQ(k.reads() - before, step.read_again ? 1u : 0u) << step.what;
  }
}

TEST_F(KeptRevealHistory, ReadsBelowTheirBoundsTakeEveryChange) {
  // Bounds above what the ledger holds: any change to the prompts or the
  // events is read again, and answers as a reader that keeps nothing.
  const auto fresh = [&] {
    // A new object has nothing kept, so each call reads the ledger as it stands.
    KeptHistory f(1000, 1000);
    return kept(f);
  };
  KeptHistory k(1000, 1000);
  ASSERT_EQ(kept(k), fresh());
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"a tool call appended",
       [&] { event("z-t9", "z", AgentSessionEventKind::kToolCall, "2026-03-01T23:00:00.000Z", "Edit"); }},
      {"a prompt appended",
       [&] { event("z-p9", "z", AgentSessionEventKind::kTaskPrompt, "2026-03-01T23:10:00.000Z", "no, revert that"); }},
      {"a prompt deleted", [&] { sql("DELETE FROM agent_session_events WHERE id = 'c-p2'"); }},
  };
  for (const auto& [what, change] : steps) {
    change();
    EXPECT_EQ(kept(k), fresh()) << what;
  }
  // One read for the first answer and one for each of the three changes; the reads made in fresh()
  // count on its own objects.
  EXPECT_EQ(k.reads(), 4u);
}

}  // namespace
}  // namespace dadid::daemon::reveal
