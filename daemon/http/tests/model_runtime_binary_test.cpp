// The built daemon with a local model runtime: activation against a loopback
// stand-in, scoring through the verified origin, what a restart forgets, the
// model server's own readiness probe, and the queue's local day under a
// time zone west of UTC.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "dadid_testing/background_process.hpp"
#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"
#include "daemon_process.hpp"

namespace dadid::daemon::http::testfix {
namespace {

using namespace std::chrono_literals;
using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;

constexpr const char* kRuntimeControl = "ctl";

std::string config_for(const std::filesystem::path& dir) {
  return "control_token = \"ctl\"\nmodel_key_file_path = \"" + (dir / "model.key").string() + "\"\n";
}

// A chat-completions answer that calls `tool` with `input`.
std::string tool_call(std::string_view tool, const nlohmann::json& input) {
  nlohmann::json call = {{"function", {{"name", tool}, {"arguments", dadid::json::write_value(input)}}}};
  nlohmann::json choice = {{"message", {{"tool_calls", nlohmann::json::array({call})}}}, {"finish_reason", "tool_calls"}};
  return dadid::json::write_value({{"choices", nlohmann::json::array({choice})}});
}

// A stand-in local model server: ready, and scoring every turn 64.
MockResponse local_model(const RecordedRequest& r) {
  if (r.target == "/ready") return MockResponse{200, R"({"status":"ready"})"};
  nlohmann::json scores = nlohmann::json::array();
  for (int seq = 1; seq <= 10; ++seq) scores.push_back({{"seq", seq}, {"score", 64}, {"reason", "local"}});
  return MockResponse{200, tool_call("record_turn_scores", {{"scores", scores}})};
}

void add_session(const std::filesystem::path& ledger, const std::string& id) {
  auto pool = store::open_ledger(ledger);
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  const store::AgentSessionStore sessions(*pool);
  protocol::AgentSession s;
  s.id = id;
  s.started_at = "2026-03-04T00:00:00.000Z";
  s.redaction_policy_version = "v1";
  ASSERT_TRUE(sessions.upsert_session(s));
  const char* prompts[] = {"split the config loader", "add a test for the empty file"};
  int n = 0;
  for (const char* text : prompts) {
    protocol::AgentSessionEvent e;
    e.id = fmt::format("{}-{}", id, ++n);
    e.session_id = id;
    e.kind = protocol::AgentSessionEventKind::kTaskPrompt;
    e.observed_at = fmt::format("2026-03-04T00:00:0{}.000Z", n);
    e.summary = text;
    e.authorship = protocol::AuthorshipVerdict{.authorship = protocol::Authorship::kHuman};
    ASSERT_TRUE(sessions.import_event(e));
  }
}

nlohmann::json queue_of(DaemonProcess& d) {
  const auto r = d.get("/scoring/queue");
  EXPECT_EQ(r.status, 200) << r.body;
  return nlohmann::json::parse(r.status == 200 ? r.body : "{}");
}

TEST(ModelRuntimeBinary, ActivationScoringAndRestart) {
  dadid::testing::TempDir dir;
  MockHttpServer runtime(local_model);
  const std::string body = dadid::json::write_value({{"baseUrl", runtime.base_url()}});
  {
    DaemonProcess daemon(dir.path(), config_for(dir.path()));
    add_session(daemon.ledger(), "s1");
    EXPECT_EQ(queue_of(daemon)["judgeState"], "none");
    // The bearer token may not change the credential.
    EXPECT_EQ(daemon.request("PUT", "/model/local-runtime", "tok", body).status, 401);
    const auto put = daemon.request("PUT", "/model/local-runtime", kRuntimeControl, body);
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, R"({"provider":"local-slm"})");
    EXPECT_EQ(daemon.get("/model/key").body, R"({"present":true,"provider":"local-slm"})");
    const auto q = queue_of(daemon);
    EXPECT_EQ(q["judgeState"], "available");
    EXPECT_EQ(q["modelKeyPresent"], true);

    const auto scored = daemon.request("POST", "/sessions/s1/turn-scores", kRuntimeControl);
    EXPECT_EQ(scored.status, 200) << scored.body;
    EXPECT_EQ(scored.body, R"({"scores":[{"reason":"local","score":64,"seq":1},{"reason":"local","score":64,"seq":2}]})");
    const auto seen = runtime.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /ready");
    EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /v1/chat/completions");
    EXPECT_FALSE(seen[1].headers.contains("authorization"));
  }
  // A new process keeps the credential but not the verified origin.
  DaemonProcess daemon(dir.path(), config_for(dir.path()));
  EXPECT_EQ(daemon.get("/model/key").body, R"({"present":true,"provider":"local-slm"})");
  const std::string unverified =
      R"({"error":"config error: local-slm runtime origin has not been verified by this daemon process; re-activate it through PUT /model/local-runtime"})";
  const auto refused = daemon.request("POST", "/sessions/s1/turn-scores", kRuntimeControl);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, unverified);
  EXPECT_EQ(daemon.request("POST", "/sessions/s1/evaluate", kRuntimeControl).body, unverified);
  const auto q = queue_of(daemon);
  EXPECT_EQ(q["judgeState"], "runtimeUnverified");
  EXPECT_EQ(q["modelKeyPresent"], false);
  EXPECT_EQ(runtime.requests().size(), 2u);

  // Re-activation restores it; deactivation removes credential and origin.
  ASSERT_EQ(daemon.request("PUT", "/model/local-runtime", kRuntimeControl, body).status, 200);
  EXPECT_EQ(queue_of(daemon)["judgeState"], "available");
  EXPECT_EQ(daemon.request("DELETE", "/model/local-runtime", kRuntimeControl).body, R"({"present":false,"provider":null})");
  EXPECT_EQ(queue_of(daemon)["judgeState"], "none");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "model.key"));
}

TEST(ModelRuntimeBinary, TheModelServersOwnReadinessProbe) {
  const auto fake = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "slm_fake_server";
  ASSERT_TRUE(std::filesystem::exists(fake)) << fake << " is built with the full build";
  dadid::testing::BackgroundProcess server(fake.string(), {"--host", "127.0.0.1", "--port", "0"}, {{"NO_COLOR", "1"}});
  // The plain announcement, not the log line that also mentions it.
  std::optional<std::string> line;
  while ((line = server.next_line(dadid::testing::BackgroundProcess::Stream::kOut, 30s))) {
    if (line->starts_with("listening on http://")) break;
  }
  ASSERT_TRUE(line.has_value());
  const std::string base = line->substr(std::string_view("listening on ").size());

  dadid::testing::TempDir dir;
  DaemonProcess daemon(dir.path(), config_for(dir.path()));
  const std::string body = dadid::json::write_value({{"baseUrl", base}});
  // The engines load in the background; until then the probe says not ready.
  dadid::testing::RawResponse put;
  for (int i = 0; i < 100; ++i) {
    put = daemon.request("PUT", "/model/local-runtime", kRuntimeControl, body);
    if (put.status != 502) break;
    EXPECT_EQ(put.body, R"({"error":"local runtime is not ready"})");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(daemon.get("/model/key").body, R"({"present":true,"provider":"local-slm"})");
}

// The UTC instant of `minutes` after local midnight of the day `offset_days`
// from `day` in the zone.
std::string local_time(local_day::Zone zone, const std::string& day, int offset_days, int minutes) {
  const int y = std::stoi(day.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(day.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(day.substr(8, 2)));
  const std::chrono::sys_days base{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
  const auto midnight = local_day::local_midnight_utc(std::chrono::year_month_day{base + std::chrono::days{offset_days}}, zone);
  EXPECT_TRUE(midnight.has_value());
  const auto at = time::parse_rfc3339(midnight.value_or(""));
  EXPECT_TRUE(at.has_value());
  return time::format_rfc3339_millis(at.value_or(time::Millis{}) + std::chrono::minutes(minutes));
}

TEST(ModelRuntimeBinary, ScoredTodayCountsTheLocalDay) {
  const auto ny = local_day::zone_named("America/New_York");
  ASSERT_TRUE(ny.has_value());
  const auto today = local_day::day_of(time::now_rfc3339_millis(), *ny).value();
  dadid::testing::TempDir dir;
  DaemonProcess daemon(dir.path(), config_for(dir.path()), {{"TZ", "America/New_York"}});
  {
    auto pool = store::open_ledger(daemon.ledger());
    ASSERT_TRUE(pool.has_value());
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.has_value());
    const std::vector<std::pair<std::string, std::string>> jobs = {
        {"yesterday-2330", local_time(*ny, today, 0, -30)},  // on today's UTC date, yesterday here
        {"today-0030", local_time(*ny, today, 0, 30)},
        {"today-2330", local_time(*ny, today, 1, -30)},     // tomorrow's UTC date, today here
        {"tomorrow-0030", local_time(*ny, today, 1, 30)},
    };
    for (const auto& [id, at] : jobs) {
      ASSERT_TRUE((**conn).exec_script("INSERT INTO scoring_jobs (session_id, state, enqueued_at, finished_at) VALUES ('" +
                                           id + "', 'scored', 't', '" + at + "')",
                                       "seed"));
    }
  }
  EXPECT_EQ(queue_of(daemon)["scoredToday"], 2);
}

}  // namespace
}  // namespace dadid::daemon::http::testfix
