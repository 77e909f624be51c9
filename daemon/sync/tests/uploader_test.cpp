// The event and feedback uploader on a real ledger against a loopback
// control plane: order, batches, sanitising, parking, back-off and the
// health doctor reads.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "dadid_testing/mock_http.hpp"
#include "daemon/config/config.hpp"
#include "daemon/status/status.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/feedback_store.hpp"
#include "daemon/store/sync_cursor.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"
#include "daemon/store/workspace_sync_store.hpp"
#include "daemon/sync/uploader.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::sync {
namespace {

using namespace std::chrono_literals;
using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;

constexpr const char* kUploaderSecret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

class Uploader : public store::testutil::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    mock_.emplace([this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      return responder_ ? responder_(r) : MockResponse{202, ""};
    });
    workspace_.id = "ws-42";
    workspace_.bearer_token = "t";
    workspace_.control_plane_url = mock_->base_url();
    workspace_.sync.poll_interval_secs = 60;
  }

  UploaderContext context() {
    UploaderContext ctx{.client = std::make_shared<const SyncClient>(workspace_.control_plane_url,
                                                                     workspace_.bearer_token, workspace_.id),
                        .pool = pool(),
                        .workspace = workspace_};
    ctx.now = [this] { return now_; };
    ctx.jitter = [] { return 0.0; };
    return ctx;
  }

  void respond(std::function<MockResponse(const RecordedRequest&)> f) {
    std::lock_guard lock(mu_);
    responder_ = std::move(f);
  }

  protocol::DadidEvent event(const std::string& id, bool no_sync = false) {
    protocol::DadidEvent e;
    e.id = id;
    e.occurred_at = e.observed_at = "2026-01-01T00:00:00.000Z";
    e.workspace_root = "/Users/me/w";
    e.repo = "r";
    e.branch = "main";
    e.summary = "s";
    store_event(e, no_sync);
    return e;
  }
  void store_event(const protocol::DadidEvent& e, bool no_sync = false) {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    auto r = store::in_immediate_transaction(**conn, [&](store::Connection& tx) {
      return store::EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), no_sync);
    });
    ASSERT_TRUE(r) << r.error().display();
  }
  void feedback(const std::string& id, const std::string& created_at, std::optional<std::string> reason = {}) {
    if (!guidance_) {
      event("evt_g");
      sql("INSERT INTO guidance (id, event_id, created_at, dedupe_key, rule_id, category, confidence, title, "
          "raw_json) VALUES ('g', 'evt_g', '2026-01-01T00:00:00.000Z', 'k', 'r', 'c', 'high', 't', '{}')");
      guidance_ = true;
    }
    protocol::Feedback f{id, "g", protocol::FeedbackLabel::kAccepted, created_at, std::move(reason)};
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    auto r = store::in_immediate_transaction(**conn, [&](store::Connection& tx) {
      return store::FeedbackStore::insert_feedback_row(tx, f, "accepted", protocol::write_feedback(f));
    });
    ASSERT_TRUE(r) << r.error().display();
  }

  // Ids of the uploaded items of one kind, in arrival order.
  std::vector<std::string> sent(const std::string& leaf) {
    std::vector<std::string> ids;
    for (const auto& r : mock_->requests()) {
      if (!r.target.ends_with("/" + leaf)) continue;
      ids.push_back(nlohmann::json::parse(r.body).at("id").get<std::string>());
    }
    return ids;
  }

  store::SyncHealth health(const std::string& task) {
    auto h = store::WorkspaceSyncStore(pool()).health("ws-42", task);
    EXPECT_TRUE(h && *h);
    return h && *h ? **h : store::SyncHealth{};
  }

  PassReport events_pass() { return upload_new_events(context(), shutdown_.subscribe()); }
  PassReport feedback_pass() { return upload_new_feedback(context(), shutdown_.subscribe()); }

  std::optional<MockHttpServer> mock_;
  std::mutex mu_;
  std::function<MockResponse(const RecordedRequest&)> responder_;
  config::WorkspaceConfig workspace_;
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  ShutdownSender shutdown_;
  bool guidance_ = false;
};

// A backlog drains 200 a pass in ingest order; local-only events never leave
// and block nothing; a pass after everything was sent sends nothing.
TEST_F(Uploader, EventsInBatchesInIngestOrder) {
  std::vector<std::string> expected;
  for (int i = 0; i < 450; ++i) {
    const std::string id = fmt::format("evt_{:03}", 449 - i);  // ids against the ingest order
    event(id, i == 7);
    if (i != 7) expected.push_back(id);
  }
  event("evt_last");
  expected.push_back("evt_last");
  EXPECT_EQ(events_pass().sent, 200);
  EXPECT_EQ(events_pass().sent, 200);
  EXPECT_EQ(events_pass().sent, 50);
  EXPECT_EQ(events_pass().sent, 0);
  EXPECT_EQ(sent("events"), expected);
  const auto cursor = store::SyncStateStore(pool()).get("events");
  ASSERT_TRUE(cursor && *cursor);
  EXPECT_EQ((*cursor)->last_uploaded_id, "evt_last");
}

// The copy that leaves: no worktree path, secrets replaced; the ledger's row
// stays as it was. Feedback reasons are redacted the same way.
TEST_F(Uploader, SanitisedCopiesLeaveTheLedgerUnchanged) {
  protocol::DadidEvent e;
  e.id = "evt_s";
  e.occurred_at = e.observed_at = "2026-01-01T00:00:00.000Z";
  e.workspace_root = "/Users/me/w";
  e.repo = "r";
  e.branch = std::string("b-") + kUploaderSecret;
  e.summary = std::string("token ") + kUploaderSecret;
  e.changed_paths = {"a.txt", kUploaderSecret};
  e.metadata = {{"k", {std::string(kUploaderSecret)}}, {"n", {std::int64_t{3}}}};
  e.parsed_failures = {{std::string("boom ") + kUploaderSecret, kUploaderSecret}};
  store_event(e);
  feedback("fb_1", "2026-01-01T00:00:00.000Z", std::string("because ") + kUploaderSecret);
  events_pass();
  feedback_pass();
  for (const auto& r : mock_->requests()) {
    EXPECT_EQ(r.body.find(kUploaderSecret), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("/Users/me"), std::string::npos) << r.body;
  }
  const auto uploaded = protocol::read_dadid_event(mock_->requests()[0].body);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(*uploaded, sanitize_event_for_upload(e));
  EXPECT_EQ(uploaded->workspace_root, "");
  EXPECT_EQ(uploaded->metadata.at("n"), e.metadata.at("n"));
  EXPECT_NE(uploaded->summary.find("<redacted>"), std::string::npos);
  EXPECT_EQ(texts("SELECT raw_json FROM events WHERE id = 'evt_s'"),
            std::vector<std::string>{protocol::write_dadid_event(e)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback WHERE raw_json LIKE '%ghp_%'"), 1);
}

// A 500 on the third event: two are acknowledged, the pass stops to keep the
// order, the feedback pass still runs, and the back-off holds the next try.
TEST_F(Uploader, AFailureStopsTheBatchAndBacksOff) {
  for (const char* id : {"e1", "e2", "e3", "e4"}) event(id);
  feedback("fb_1", "2026-01-01T00:00:00.000Z");
  respond([](const RecordedRequest& r) {
    return MockResponse{r.body.find("\"e3\"") != std::string::npos ? 500 : 202, ""};
  });
  const auto first = events_pass();
  EXPECT_TRUE(first.failed);
  EXPECT_EQ(first.sent, 2);
  EXPECT_EQ(feedback_pass().sent, 1);
  EXPECT_EQ(sent("events"), (std::vector<std::string>{"e1", "e2", "e3"}));
  auto h = health("events");
  EXPECT_EQ(h.failures_in_a_row, 1);
  EXPECT_EQ(h.last_error, "http error: upload event: control plane returned 500 Internal Server Error");
  // interval 60 s × 2^1.
  EXPECT_EQ(h.next_attempt_at, "2026-03-01T00:02:00.000Z");
  EXPECT_EQ(h.failing_since, "2026-03-01T00:00:00.000Z");

  // Not due yet: nothing is sent.
  now_ += 119s;
  EXPECT_TRUE(events_pass().skipped);
  now_ += 1s;
  EXPECT_TRUE(events_pass().failed);
  h = health("events");
  EXPECT_EQ(h.failures_in_a_row, 2);
  EXPECT_EQ(h.next_attempt_at, "2026-03-01T00:06:00.000Z");  // 60 s × 2^2 later
  EXPECT_EQ(h.failing_since, "2026-03-01T00:00:00.000Z");

  // Recovery resets the back-off.
  respond([](const RecordedRequest&) { return MockResponse{202, ""}; });
  now_ += 240s;
  EXPECT_EQ(events_pass().sent, 3);
  h = health("events");
  EXPECT_EQ(h.failures_in_a_row, 0);
  EXPECT_FALSE(h.next_attempt_at);
  EXPECT_FALSE(h.last_error);
  EXPECT_EQ(h.last_success_at, "2026-03-01T00:06:00.000Z");
  // evt_g is the event the feedback's guidance card came from.
  EXPECT_EQ(sent("events"), (std::vector<std::string>{"e1", "e2", "e3", "e3", "e3", "e4", "evt_g"}));
}

TEST(BackoffTest, DoublesCapsJittersAndSaturates) {
  EXPECT_EQ(backoff_delay(60s, 1, 0.0), 120s);
  EXPECT_EQ(backoff_delay(60s, 3, 0.0), 480s);
  EXPECT_EQ(backoff_delay(60s, 10, 0.0), 1800s);              // capped at 30 minutes
  EXPECT_EQ(backoff_delay(3600s, 1, 0.0), 3600s);             // the cap is at least the interval
  EXPECT_EQ(backoff_delay(60s, 1, 1.0), 132s);                // +10 %
  EXPECT_EQ(backoff_delay(60s, 1, -1.0), 108s);               // -10 %
  EXPECT_EQ(backoff_delay(60s, 1'000'000, 0.0), 1800s);       // no overflow
  EXPECT_EQ(backoff_delay(60s, 1, 0.0, 900s), 900s);          // Retry-After honoured
  EXPECT_EQ(backoff_delay(60s, 1, 0.0, 100'000s), 1800s);     // up to the cap
  const auto huge = backoff_delay(std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 2), 70, 1.0);
  EXPECT_GT(huge, std::chrono::hours(24 * 365 * 99));
}

// Feedback goes by (created_at, id): ties by id across a batch boundary, and
// a late row behind the cursor is still sent; the cursor never moves back.
TEST_F(Uploader, FeedbackFromTheOutboxInOrder) {
  for (int i = 0; i < 201; ++i) feedback(fmt::format("fb_{:03}", 200 - i), "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(feedback_pass().sent, 200);
  EXPECT_EQ(feedback_pass().sent, 1);
  auto ids = sent("feedback");
  ASSERT_EQ(ids.size(), 201u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  feedback("fb_late", "2025-12-31T00:00:00.000Z");
  EXPECT_EQ(feedback_pass().sent, 1);
  EXPECT_EQ(sent("feedback").back(), "fb_late");
  const auto cursor = store::SyncStateStore(pool()).get("feedback");
  ASSERT_TRUE(cursor && *cursor);
  EXPECT_EQ((*cursor)->last_uploaded_id, "fb_200");
  EXPECT_EQ((*cursor)->last_uploaded_at, "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(feedback_pass().sent, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback_outbox"), 0);
}

// Three refusals of the same item on passes in a row park it and the items
// behind it follow; a whole-workspace answer (401) parks nothing and shows
// in doctor's workspace line.
TEST_F(Uploader, RefusedItemsAreParkedWorkspaceErrorsAreNot) {
  event("e1");
  event("e_bad");
  event("e3");
  feedback("fb_bad", "2026-01-01T00:00:00.000Z");
  feedback("fb_ok", "2026-01-01T00:00:01.000Z");
  respond([](const RecordedRequest& r) {
    return MockResponse{r.body.find("_bad\"") != std::string::npos ? 422 : 202, "{\"error\":\"schema\"}"};
  });
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    const auto e = events_pass();
    const auto f = feedback_pass();
    EXPECT_EQ(e.parked, pass == 3 ? 1 : 0);
    EXPECT_EQ(f.parked, pass == 3 ? 1 : 0);
    now_ += 1h;
  }
  EXPECT_EQ(sent("events"), (std::vector<std::string>{"e1", "e_bad", "e_bad", "e_bad", "e3", "evt_g"}));
  EXPECT_EQ(sent("feedback"), (std::vector<std::string>{"fb_bad", "fb_bad", "fb_bad", "fb_ok"}));
  const auto parked = store::WorkspaceSyncStore(pool()).parked("ws-42");
  ASSERT_TRUE(parked);
  ASSERT_EQ(parked->size(), 2u);
  EXPECT_EQ((*parked)[0].item_id, "e_bad");
  EXPECT_EQ((*parked)[0].status, 422);
  EXPECT_EQ((*parked)[1].item_id, "fb_bad");
  EXPECT_EQ(health("events").failures_in_a_row, 0);

  config::Config cfg;
  cfg.workspace = workspace_;
  EXPECT_EQ(status::workspace_check(cfg, &pool()).detail, "connected: ws-42; events: 1 parked; feedback: 1 parked");
  EXPECT_EQ(status::workspace_check(cfg, nullptr).detail, "connected: ws-42");

  event("e4");
  respond([](const RecordedRequest&) { return MockResponse{401, ""}; });
  for (int pass = 0; pass < 4; ++pass) {
    events_pass();
    now_ += 1h;
  }
  EXPECT_EQ(store::WorkspaceSyncStore(pool()).parked("ws-42")->size(), 2u);
  EXPECT_EQ(status::workspace_check(cfg, &pool()).detail,
            "connected: ws-42; events: 1 waiting, 1 parked, failing since 2026-03-01T03:00:00.000Z (4 tries): http "
            "error: upload event: control plane returned 401 Unauthorized; feedback: 1 parked");
}

// Doctor's counts stop at 10000; a failing task with nothing waiting still
// shows its failure.
TEST_F(Uploader, DoctorCountsAreCapped) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) INSERT INTO events (id, "
      "kind, occurred_at, observed_at, workspace_root, repo, branch, summary, raw_json) SELECT 'e' || i, 'manual', "
      "'t', 't', '/w', 'r', 'main', 's', '{}' FROM n");
  store::SyncHealth h{.workspace_id = "ws-42", .task = "events", .failures_in_a_row = 1,
                      .failing_since = "2026-03-01T00:00:00.000Z", .last_error = "boom"};
  ASSERT_TRUE(store::WorkspaceSyncStore(pool()).put_health(h));
  h.task = "feedback";
  ASSERT_TRUE(store::WorkspaceSyncStore(pool()).put_health(h));
  config::Config cfg;
  cfg.workspace = workspace_;
  EXPECT_EQ(status::workspace_check(cfg, &pool()).detail,
            "connected: ws-42; events: 10000+ waiting, failing since 2026-03-01T00:00:00.000Z (1 try): boom; "
            "feedback: 0 waiting, failing since 2026-03-01T00:00:00.000Z (1 try): boom");
}

// The loop waits an interval before each pass and ends at once on shutdown,
// also while a request hangs (the caller cancels the client).
TEST_F(Uploader, LoopStopsOnShutdownDuringAHungRequest) {
  event("e1");
  respond([](const RecordedRequest&) {
    MockResponse r;
    r.no_answer = true;
    return r;
  });
  workspace_.sync.poll_interval_secs = 1;
  auto ctx = context();
  ctx.now = [] { return std::chrono::system_clock::now(); };
  ShutdownSender shutdown;
  auto cancel = shutdown.subscribe().on_shutdown([client = ctx.client] { client->cancel(); });
  std::thread loop([&, rx = shutdown.subscribe()] { run_sync_uploader(ctx, rx); });
  while (mock_->requests().empty()) std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  shutdown.send_shutdown();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The cancelled request is no failure of the control plane.
  EXPECT_FALSE(store::WorkspaceSyncStore(pool()).health("ws-42", "events").value().value_or(store::SyncHealth{})
                   .last_error);
}

}  // namespace
}  // namespace dadid::daemon::sync
