/*
 * Drives the scoring worker end to end with only the hosted providers replaced. SetUp opens the
 * ledger, aims a client at the mock server, stores a credential and installs a default answer. A
 * test then adds sessions, which also queues their jobs, hands context() to the worker, and reads
 * the outcome back through jobs(), calls(), events() and the requests the server recorded. The
 * worker and the server may run on other threads, so the responder and the clock value they share
 * with the test are guarded by mu_.
 */
#pragma once

// A real ledger in a temp folder, sessions written through the session
// store, a loopback mock standing in for every hosted provider, a key file
// holding the credential, a fixed clock and a subscriber of the event bus.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/model/key_store.hpp"
#include "daemon/model/model_api.hpp"
#include "daemon/scoring/scoring_worker.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::scoring_worker::testing {

using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;
using protocol::Authorship;

// Later on the same day than the default enqueue time and the event times of add_session. Its date
// part is the day under which calls() shows the provider calls.
inline constexpr const char* kNow = "2026-03-04T05:06:07.890Z";

// Adds a sink to the default logger for as long as it lives and keeps the last 4096 messages. The
// logger's sink list is changed without a lock, so build it before a worker thread starts and
// destroy it after the join.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    // The level name leads each line, so with("warning") finds warnings as well as messages that
    // hold the word.
    sink_->set_pattern("%l %v");
    spdlog::default_logger()->sinks().push_back(sink_);
    previous_ = spdlog::default_logger()->level();
    // The logger's own level filters before any sink sees a message, so it has to let info
    // through.
    spdlog::default_logger()->set_level(spdlog::level::info);
  }
  ~LogCapture() {
    // Removes whichever sink is last, so a sink added later has to be gone by now.
    spdlog::default_logger()->sinks().pop_back();
    spdlog::default_logger()->set_level(previous_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Lines holding `part`.
  std::vector<std::string> with(const std::string& part) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

// Body of a reply in which the model calls one tool: a single tool_use block carrying `input` as
// the tool's arguments.
inline std::string messages_answer(std::string_view tool, const nlohmann::json& input) {
  return json::write_value(
      {{"content", nlohmann::json::array({{{"type", "tool_use"}, {"name", tool}, {"input", input}}})},
       {"stop_reason", "tool_use"}});
}

// A plain text search of the body, not a parse, so a prompt that quotes a tool name would match
// too.
inline bool asks_for(const RecordedRequest& r, std::string_view tool) {
  return r.body.find("\"tools\"") != std::string::npos && r.body.find(tool) != std::string::npos;
}

// A prompt of the session: its text and who wrote it.
struct Prompt {
  std::string text;
  Authorship authorship = Authorship::kHuman;
};

class ScoringFixture : public ::testing::Test {
 public:
  ScoringFixture()
      : server_([this](const RecordedRequest& r) {
          std::function<MockResponse(const RecordedRequest&)> respond;
          {
            // The responder is copied under the lock and called outside it, so a slow one does not
            // hold up respond_with or the clock.
            std::lock_guard lock(mu_);
            respond = responder_;
          }
          return respond(r);
        }) {}

  void SetUp() override {
    auto pool = store::open_ledger(dir_ / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    // If opening failed, the ASSERT above has left SetUp with pool_ empty, and gtest then skips
    // the test body.
    pool_.emplace(*pool);
    api_ = make_api();
    keys_ = std::make_shared<model::FileModelKeyStore>(dir_ / "keys" / "model.key");
    set_credential({model::ModelProvider::Anthropic, "sk-test-key", std::nullopt});
    answer(scores_for_all(), verdicts_json());
  }

  // All three provider endpoints lead to the one mock server, so a responder tells requests apart
  // by their body, not their host.
  std::shared_ptr<const model::ModelApi> make_api() const {
    const std::string base = server_.base_url();
    return std::make_shared<const model::ModelApi>(model::ModelApi::TestEndpoints{},
                                                   model::ProviderEndpoints{base, base, base});
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the same goes for
  // add_session and sql.
  void set_credential(const model::ModelCredential& c) { ASSERT_TRUE(keys_->set_credential(c)); }

  // Takes effect from the next request; one that already copied the old responder finishes with
  // it.
  void respond_with(std::function<MockResponse(const RecordedRequest&)> fn) {
    std::lock_guard lock(mu_);
    responder_ = std::move(fn);
  }
  // Scoring and judging answered with these tool inputs.
  void answer(nlohmann::json scores, nlohmann::json verdicts) {
    respond_with([scores = std::move(scores), verdicts = std::move(verdicts)](const RecordedRequest& r) {
      MockResponse out;
      // Every request that does not ask for turn scores gets the verdicts, whatever it holds.
      if (asks_for(r, "record_turn_scores")) out.body = messages_answer("record_turn_scores", scores);
      else out.body = messages_answer("record_helm_verdicts", verdicts);
      return out;
    });
  }
  // A score of 70 for seq 1..40 (the model answers for turns it saw and more).
  static nlohmann::json scores_for_all() {
    nlohmann::json s = nlohmann::json::array();
    for (int i = 1; i <= 40; ++i) s.push_back({{"seq", i}, {"score", 70}, {"reason", "steered"}});
    return {{"scores", s}};
  }
  // Q1, Q2 and Q5 positive, Q3 negative, all on prompts; Q4 backed only by
  // an assistant turn; the rest absent (NA).
  static nlohmann::json verdicts_json() {
    // The indexes fit the order add_session writes when replies are on: turns 1 and 3 are prompts,
    // turn 2 is the first reply.
    return nlohmann::json::parse(R"({
      "q1":{"verdict":"P","receipts":[{"turnIndex":1,"quote":"a"}]},
      "q2":{"verdict":"P","receipts":[{"turnIndex":1,"quote":"a"}]},
      "q3":{"verdict":"N","receipts":[{"turnIndex":3,"quote":"b"}]},
      "q4":{"verdict":"P","receipts":[{"turnIndex":2,"quote":"assistant turn"}]},
      "q5":{"verdict":"P","receipts":[{"turnIndex":3,"quote":"c"}]}})");
  }

  // Valid only once SetUp has filled pool_.
  const store::LedgerPool& pool() const { return *pool_; }
  Stores stores() const { return Stores(pool()); }

  // Stores the session with one prompt event and one assistant answer per
  // prompt, then enqueues its job.
  void add_session(const std::string& id, const std::vector<Prompt>& prompts,
                   const std::string& enqueued_at = "2026-03-04T00:00:00.000Z", bool replies = true) {
    const store::AgentSessionStore sessions(pool());
    protocol::AgentSession s;
    s.id = id;
    s.started_at = "2026-03-04T00:00:00.000Z";
    s.redaction_policy_version = "v1";
    ASSERT_TRUE(sessions.upsert_session(s));
    // One counter numbers prompts and replies alike, so ids and times rise together: for session
    // "a" the first prompt is a-ev001 at second 01, its reply a-ev002 at 02, the next prompt
    // a-ev003 at 03. It also fills the seconds field, so a session must stay below 60 events.
    int n = 0;
    for (const auto& p : prompts) {
      protocol::AgentSessionEvent prompt;
      prompt.id = fmt::format("{}-ev{:03}", id, ++n);
      prompt.session_id = id;
      prompt.kind = protocol::AgentSessionEventKind::kTaskPrompt;
      prompt.observed_at = fmt::format("2026-03-04T00:00:{:02}.000Z", n);
      prompt.summary = p.text;
      prompt.authorship = protocol::AuthorshipVerdict{.authorship = p.authorship};
      ASSERT_TRUE(sessions.import_event(prompt));
      if (!replies) continue;
      protocol::AgentSessionEvent reply;
      reply.id = fmt::format("{}-ev{:03}", id, ++n);
      reply.session_id = id;
      reply.kind = protocol::AgentSessionEventKind::kAssistantMessage;
      reply.observed_at = fmt::format("2026-03-04T00:00:{:02}.000Z", n);
      reply.summary = "done";
      ASSERT_TRUE(sessions.import_event(reply));
    }
    // Queued last, so a worker already running cannot claim the session before its events are
    // stored.
    ASSERT_TRUE(stores().queue.enqueue(id, enqueued_at));
  }
  // Two substantial human prompts: scored, not skipped or deferred.
  void add_scorable(const std::string& id, const std::string& enqueued_at = "2026-03-04T00:00:00.000Z") {
    add_session(id, {{"use the retry helper"}, {"keep the diff small"}}, enqueued_at);
  }

  // The clock reads now_ at each call, so set_now also reaches a running worker. It captures the
  // fixture, which must outlive the context.
  WorkerContext context(config::ScoringConfig config = enabled()) {
    return WorkerContext{stores(), config, api_, keys_, bus_, [this] { return clock(); }};
  }
  static config::ScoringConfig enabled() {
    config::ScoringConfig c;
    c.enabled = true;
    c.poll_interval_secs = 1;
    return c;
  }
  std::string clock() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void set_now(std::string now) {
    std::lock_guard lock(mu_);
    now_ = std::move(now);
  }

  // The bus events seen so far, as "session:state".
  std::vector<std::string> events() {
    // Drains the subscription without waiting, so each event is returned once and a second call
    // gives only what came since.
    std::vector<std::string> out;
    for (;;) {
      auto got = sub_.try_recv();
      if (got.kind != stream::Received::Kind::kEvent) break;
      // Throws if the bus carries another type of event.
      const auto& e = std::get<stream::ScoringStreamEvent>(*got.event);
      out.push_back(e.session_id + ":" + e.state);
    }
    return out;
  }

  // Rows of `columns` columns, each as "a|b|c" with NULL spelt out.
  std::vector<std::string> texts(const std::string& sql, int columns) {
    auto c = pool().acquire();
    // EXPECT with an early return, since ASSERT works only in functions returning void.
    EXPECT_TRUE(c.has_value());
    std::vector<std::string> out;
    if (!c) return out;
    auto st = (**c).prepare(sql, "test query");
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return out;
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) break;
      std::string line;
      for (int i = 0; i < columns; ++i) {
        if (i > 0) line += "|";
        line += st->column_is_null(i) ? std::string("NULL") : st->column_text(i);
      }
      out.push_back(line);
    }
    return out;
  }
  void sql(const std::string& text) {
    auto c = pool().acquire();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((**c).exec_script(text, "test sql")) << text;
  }
  // A row such as "a|queued|1|0|NULL" is session a, queued after one attempt, not waiting and with
  // no skip reason.
  std::vector<std::string> jobs() {
    return texts("SELECT session_id, state, attempts, waiting_for_substance, skip_reason FROM scoring_jobs "
                 "ORDER BY session_id",
                 5);
  }
  std::vector<std::string> calls() { return texts("SELECT utc_date, calls FROM scoring_calls ORDER BY utc_date", 2); }

  // Declared first and so destroyed last, after the pool that has the ledger file open.
  dadid::testing::TempDir dir_;
  std::optional<store::LedgerPool> pool_;
  // Guards responder_ and now_.
  std::mutex mu_;
  std::function<MockResponse(const RecordedRequest&)> responder_;
  std::string now_ = kNow;
  // Stays below mu_ and responder_: its handler uses both, so they must exist before it starts and
  // outlast it.
  MockHttpServer server_;
  std::shared_ptr<const model::ModelApi> api_;
  std::shared_ptr<model::ModelKeyStore> keys_;
  stream::EventBus bus_;
  // Subscribes during construction, before a test can start a worker, so no early event is missed.
  stream::EventSubscriber sub_ = bus_.subscribe();
};

}  // namespace dadid::daemon::scoring_worker::testing
