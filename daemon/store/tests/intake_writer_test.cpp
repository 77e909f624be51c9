// The group-commit intake writer: many concurrent appends, each failing only
// on its own fault, all committed before their callers go on.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <map>
#include <thread>

#include "daemon/store/intake_writer.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

class IntakeWriterTest : public testutil::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    protocol::AgentSession s;
    s.id = "ses";
    s.started_at = "t";
    s.redaction_policy_version = "v";
    ASSERT_TRUE(AgentSessionStore(pool()).upsert_session(s));
  }
  static protocol::AgentSessionEvent event(const std::string& id, const std::string& session = "ses") {
    protocol::AgentSessionEvent e;
    e.id = id;
    e.session_id = session;
    e.kind = protocol::AgentSessionEventKind::kTaskPrompt;
    e.observed_at = "2026-03-01T10:00:00.000Z";
    e.summary = "prompt " + id;
    return e;
  }
};

TEST_F(IntakeWriterTest, ConcurrentAppendsFailOnlyThemselves) {
  IntakeWriter writer(pool());
  constexpr int kThreads = 32;
  constexpr int kEach = 20;
  std::atomic<int> ok{0}, duplicate{0}, orphan{0}, queued{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // Every thread posts "shared_i" too: exactly one of them wins each.
        const bool to_orphan = (t == 0 && i % 5 == 0);
        const auto e = event(i % 2 == 0 ? "shared_" + std::to_string(i) : fmt::format("own_{}_{}", t, i),
                             to_orphan ? "nobody" : "ses");
        auto out = writer.append(e, ScoringEnqueue{"ses", "now"});
        if (out.appended) {
          ++ok;
          // The row is committed before the caller goes on.
          EXPECT_EQ(AgentSessionStore(pool()).list_events("ses").value().empty(), false);
          if (out.enqueued && *out.enqueued) ++queued;
        } else if (out.appended.error().display().find("UNIQUE") != std::string::npos) {
          ++duplicate;
          EXPECT_EQ(out.appended.error().display(),
                    "database error: append agent event: UNIQUE constraint failed: agent_session_events.id");
          EXPECT_FALSE(out.enqueued.has_value());
        } else {
          ++orphan;
          EXPECT_EQ(out.appended.error().display(), "database error: append agent event: FOREIGN KEY constraint failed");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::int64_t rows = count("SELECT COUNT(*) FROM agent_session_events");
  EXPECT_EQ(rows, ok.load());
  EXPECT_EQ(queued.load(), ok.load());
  // Own ids: 32 threads x 10 odd indexes, less thread 0's two orphans (5 and
  // 15); shared ids: 10, one winner each.
  EXPECT_EQ(rows, kThreads * kEach / 2 - 2 + kEach / 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE session_id = 'nobody'"), 0);
  EXPECT_EQ(ok + duplicate + orphan, kThreads * kEach);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scoring_jobs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE authorship IS NOT NULL"), 0);
}

// Appends that share a transaction: one that fails its foreign key (after
// its trigger had counted the prompt) and one with a taken id undo only
// themselves, and every other append of the batch commits with its count.
TEST_F(IntakeWriterTest, AFailedAppendUndoesOnlyItselfInItsBatch) {
  IntakeWriter writer(pool());
  ASSERT_TRUE(writer.append(event("dup"), std::nullopt).appended.has_value());
  // Another connection holds the write lock while the appends queue up, so
  // the writer takes them in at most two batches (whatever it took before
  // blocking on the lock, then the rest): either way a failure shares its
  // batch with a good append.
  auto blocker = pool().acquire();
  ASSERT_TRUE(blocker.has_value());
  ASSERT_TRUE(begin_immediate(**blocker));
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, AppendOutcome> heard;
  const std::vector<std::pair<std::string, std::string>> posts = {
      {"good1", "ses"}, {"orphan", "nobody"}, {"good2", "ses"}, {"dup", "ses"}, {"good3", "ses"}};
  for (const auto& [id, session] : posts) {
    writer.append_async(event(id, session), ScoringEnqueue{"ses", "now"}, [&, id](AppendOutcome o) {
      std::lock_guard lock(m);
      heard.emplace(id, std::move(o));
      cv.notify_one();
    });
  }
  rollback(**blocker);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() == posts.size(); }));
  }
  for (const auto* id : {"good1", "good2", "good3"}) {
    EXPECT_TRUE(heard.at(id).appended.has_value()) << id;
    EXPECT_TRUE(heard.at(id).enqueued && *heard.at(id).enqueued) << id;
  }
  ASSERT_FALSE(heard.at("orphan").appended.has_value());
  EXPECT_EQ(heard.at("orphan").appended.error().display(),
            "database error: append agent event: FOREIGN KEY constraint failed");
  EXPECT_FALSE(heard.at("orphan").enqueued.has_value());
  ASSERT_FALSE(heard.at("dup").appended.has_value());
  EXPECT_EQ(heard.at("dup").appended.error().display(),
            "database error: append agent event: UNIQUE constraint failed: agent_session_events.id");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE id IN ('good1', 'good2', 'good3')"), 3);
  // The orphan's trigger ran before its key failed; its count went with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_event_versions WHERE session_id = 'nobody'"), 0);
  EXPECT_EQ(count("SELECT version FROM agent_session_event_versions WHERE session_id = 'ses'"), 4);
}

TEST_F(IntakeWriterTest, AppendsPutOffHearOfTheirCommitAndMixWithBlockingOnes) {
  struct Heard {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> outcomes;  // id, error or ""
  } heard;
  {
    IntakeWriter writer(pool());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          const std::string id = i == 0 ? "dup" : fmt::format("a_{}_{}", t, i);
          if (i % 3 == 1) {
            // A blocking append between them.
            EXPECT_TRUE(writer.append(event("b_" + id), std::nullopt).appended.has_value());
            continue;
          }
          writer.append_async(event(id), std::nullopt, [&, id](AppendOutcome out) {
            // Committed before it is heard of: another connection sees it.
            const bool seen = count("SELECT COUNT(*) FROM agent_session_events WHERE id = '" + id + "'") == 1;
            std::lock_guard lock(heard.m);
            heard.outcomes.emplace_back(id, out.appended ? (seen ? "" : "not visible") : out.appended.error().display());
            heard.cv.notify_all();
          });
        }
      });
    }
    for (auto& th : threads) th.join();
    std::unique_lock lock(heard.m);
    ASSERT_TRUE(heard.cv.wait_for(lock, std::chrono::seconds(10), [&] { return heard.outcomes.size() == 8 * 7; }));
  }
  int dup_ok = 0;
  for (const auto& [id, error] : heard.outcomes) {
    if (id == "dup" && error.empty()) {
      ++dup_ok;
    } else if (id == "dup") {
      EXPECT_EQ(error, "database error: append agent event: UNIQUE constraint failed: agent_session_events.id");
    } else {
      EXPECT_EQ(error, "") << id;
    }
  }
  EXPECT_EQ(dup_ok, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events"), 8 * 3 + 8 * 6 + 1);
}

TEST_F(IntakeWriterTest, QueuedAppendsAreWrittenBeforeTheWriterGoes) {
  std::atomic<int> heard{0};
  {
    IntakeWriter writer(pool());
    for (int i = 0; i < 50; ++i) {
      writer.append_async(event("q" + std::to_string(i)), std::nullopt, [&](AppendOutcome out) {
        if (out.appended) ++heard;
      });
    }
  }
  EXPECT_EQ(heard.load(), 50);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events"), 50);
}

// A finished append's data waits for the thread that made it to append
// again; what its completion holds (a connection, work that keeps the
// network running) must not wait with it.
TEST_F(IntakeWriterTest, WhatACompletionHoldsIsLetGoOnceItHasRun) {
  IntakeWriter writer(pool());
  auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = held;
  std::atomic<bool> heard{false};
  writer.append_async(event("e1"), std::nullopt, [&heard, held = std::move(held)](AppendOutcome out) {
    EXPECT_TRUE(out.appended.has_value());
    heard = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(heard && watch.expired()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(heard);
  EXPECT_TRUE(watch.expired());
}

TEST_F(IntakeWriterTest, FailedEnqueueLeavesTheAppendStanding) {
  IntakeWriter writer(pool());
  sql("DROP TABLE scoring_jobs");
  auto out = writer.append(event("e1"), ScoringEnqueue{"ses", "now"});
  ASSERT_TRUE(out.appended.has_value());
  ASSERT_TRUE(out.enqueued.has_value());
  ASSERT_FALSE(out.enqueued->has_value());
  EXPECT_EQ(out.enqueued->error().display(), "database error: enqueue scoring job: no such table: scoring_jobs");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events"), 1);
}

TEST_F(IntakeWriterTest, WaitsOutAnotherWritersLock) {
  IntakeWriter writer(pool());
  // Another connection holds the write lock past the busy time-out.
  auto blocker = pool().acquire();
  ASSERT_TRUE(blocker.has_value());
  ASSERT_TRUE(begin_immediate(**blocker));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rollback(**blocker);
  });
  // Waits out the lock (busy time-out) and then commits.
  auto out = writer.append(event("e2"), std::nullopt);
  release.join();
  EXPECT_TRUE(out.appended.has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events"), 1);
}

TEST_F(IntakeWriterTest, TheLogIsCheckpointedBesideTheWriter) {
  const auto db_size = [&] { return std::filesystem::file_size(path()); };
  const auto before = db_size();
  {
    IntakeWriter writer(pool(), 200);
    // Each event spills onto overflow pages: well past the checkpoint mark.
    const std::string big(8000, 'x');
    for (int i = 0; i < 400; ++i) {
      auto e = event("big" + std::to_string(i));
      e.summary = big;
      ASSERT_TRUE(writer.append(e, std::nullopt).appended.has_value());
    }
    // Nobody else writes, so only a checkpoint moves the rows into the
    // database file itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (db_size() < before + 400 * 8000 / 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(db_size(), before + 400 * 8000 / 2);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events"), 400);
}

TEST_F(IntakeWriterTest, AFailedLogSyncFailsTheAppend) {
  IntakeWriter writer(pool());
  ASSERT_TRUE(writer.append(event("e1"), std::nullopt).appended.has_value());
  // The log goes away under the writer: its commit still succeeds, into a
  // file nobody will find again, so the caller must not hear "stored".
  const auto log = std::filesystem::path(path().string() + "-wal");
  ASSERT_TRUE(std::filesystem::remove(log));
  auto out = writer.append(event("e2"), std::nullopt);
  ASSERT_FALSE(out.appended.has_value());
  EXPECT_EQ(out.appended.error().display(),
            "database error: append agent event: open log " + log.string() + ": No such file or directory");
  std::atomic<bool> heard_ok{true};
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  writer.append_async(event("e3"), std::nullopt, [&](AppendOutcome o) {
    heard_ok = o.appended.has_value();
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  EXPECT_FALSE(heard_ok.load());
}

// With the check asked for, an event of a session that does not exist is
// refused in the batch, writes nothing, and fails nobody else.
TEST_F(IntakeWriterTest, ASessionCheckedInTheBatchMustExist) {
  IntakeWriter writer(pool());
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, AppendOutcome>> heard;
  const auto heard_as = [&](const std::string& id) {
    return [&, id](AppendOutcome o) {
      std::lock_guard lock(m);
      heard.emplace_back(id, std::move(o));
      cv.notify_one();
    };
  };
  const auto post = [&](const std::string& id, const std::string& session, bool check) {
    writer.append_async(event(id, session), std::nullopt, heard_as(id), check);
  };
  // A vet sees the session's stored JSON; its error refuses the append
  // alone, and a session that does not exist never reaches it.
  std::vector<std::string> vetted;
  const auto post_vetted = [&](const std::string& id, const std::string& session, bool refuse) {
    writer.append_async(
        event(id, session), std::nullopt, heard_as(id), false, [&, id, refuse](const std::string& json) -> Result<void> {
          vetted.push_back(id + (json.find(R"("id":"ses")") != std::string::npos ? " of ses" : " of ?"));
          if (refuse) return fail(db_error("vet", "refused"));
          return {};
        });
  };
  post("known", "ses", true);
  post("unknown", "nobody", true);
  post("unchecked", "ses", false);
  post_vetted("v_ok", "ses", false);
  post_vetted("v_refused", "ses", true);
  post_vetted("v_unknown", "nobody", false);
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return heard.size() == 6; });
  std::ranges::sort(heard, {}, &std::pair<std::string, AppendOutcome>::first);
  EXPECT_TRUE(heard[0].second.appended.has_value());
  EXPECT_FALSE(heard[0].second.no_session);
  EXPECT_TRUE(heard[1].second.appended.has_value());
  EXPECT_FALSE(heard[2].second.appended.has_value());
  EXPECT_TRUE(heard[2].second.no_session);
  EXPECT_TRUE(heard[3].second.appended.has_value());  // v_ok
  ASSERT_FALSE(heard[4].second.appended.has_value());  // v_refused
  EXPECT_EQ(heard[4].second.appended.error().display(), "database error: vet: refused");
  EXPECT_FALSE(heard[4].second.no_session);
  EXPECT_FALSE(heard[5].second.appended.has_value());  // v_unknown
  EXPECT_TRUE(heard[5].second.no_session);
  std::ranges::sort(vetted);
  EXPECT_EQ(vetted, (std::vector<std::string>{"v_ok of ses", "v_refused of ses"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE id IN ('known', 'unchecked', 'v_ok')"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE id IN ('unknown', 'v_refused', 'v_unknown')"), 0);
}

}  // namespace
}  // namespace dadid::daemon::store
