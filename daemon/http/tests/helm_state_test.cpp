// The helm routes in process, on states the built program never has: a
// fixed "now", and no store pool for the judgment, label and settings
// stores.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/http/digest.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/tests/intake_fixture.hpp"
#include "daemon/steering/helm.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;

class HelmState : public testfix::IntakeServer {
 protected:
  void SetUp() override {
    // Before anything in this process resolves the machine's zone.
    ::setenv("TZ", "UTC", 1);
    IntakeServer::SetUp();
  }

  AppState state_at(const std::string& now) {
    AppState s = base_state().with_control_token("ctl");
    s.clock = [now] { return now; };
    return s;
  }
  void five_prompts(const std::string& day) {
    ASSERT_EQ(post("/sessions", R"({"id":"s1","agent":"claude_code","startedAt":")" + day +
                                    R"(T09:00:00.000Z","redactionPolicyVersion":"v1"})")
                  .status,
              200);
    for (int i = 0; i < 5; ++i) {
      const auto body = fmt::format(
          R"({{"id":"e{}","sessionId":"s1","kind":"task_prompt","observedAt":"{}T10:00:0{}.000Z","summary":"step {} of the plan","authorSignals":{{"declared":"human"}}}})",
          i, day, i, i);
      ASSERT_EQ(post("/sessions/s1/events", body).status, 200) << body;
    }
    sql("INSERT INTO helm_judgment_history (session_id, rubric_version, score, p_count, n_count, "
        "insufficient_evidence, judged_at, origin_gate_version) VALUES ('s1', 'v1', 90, 0, 0, 0, '" + day +
        "T12:00:00.000Z', 1)");
  }
  testing::RawResponse put(const std::string& target, const std::string& body) {
    return testing::raw_http(server_->port(), "PUT " + target +
                                                  " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer ctl\r\nContent-Type: "
                                                  "application/json\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
};

TEST_F(HelmState, AFailingStoreIsAnsweredInEachRoutesWords) {
  start(state_at("2026-03-10T12:00:00.000Z"));
  five_prompts("2026-03-09");
  // The judgment, day-label and settings stores fail on every read.
  for (const char* table : {"helm_judgment_history", "helm_judgments", "day_labels", "app_settings"}) {
    sql(std::string("DROP TABLE ") + table);
  }

  struct Case {
    std::string method, target, body, context;
  };
  const std::vector<Case> cases = {
      {"GET", "/helm/days", "", "daily judge stats: "},
      {"GET", "/digest/daily?date=2026-03-09", "", "compute daily digest: "},
      {"GET", "/sessions/s1/helm", "", "get helm judgment: "},
      {"GET", "/helm/calibration", "", "compute calibration report: "},
      {"PUT", "/helm/day-label", R"({"localDay":"2026-03-09","label":"good"})", "persist day label: "},
      {"PUT", "/settings/score-visibility", R"({"visibility":"direction"})", "persist score visibility: "},
      {"GET", "/helm/project-scores", "", "project judgments: "},
      {"GET", "/settings/score-visibility", "", "read score visibility: "},
      {"GET", "/digest/daily/shareable?date=2026-03-09", "", "read score visibility: "},
      {"PUT", "/settings/nudge", R"({"enabled":false})", "persist nudge setting: "},
      {"GET", "/settings/nudge", "", "read nudge setting: "},
  };
  for (const auto& c : cases) {
    const auto r = c.method == "PUT" ? put(c.target, c.body) : get(c.target);
    EXPECT_EQ(r.status, 500) << c.target << " " << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
    const auto body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.target << " " << r.body;
    const auto message = body.value("error", std::string());
    EXPECT_TRUE(message.starts_with(c.context + "database error: ")) << c.target << " " << message;
    EXPECT_NE(message.find("no such table"), std::string::npos) << c.target << " " << message;
  }
}

TEST_F(HelmState, NowComesFromTheStateClock) {
  // On 1 January the digest's default day is 31 December of the year before.
  start(state_at("2027-01-01T05:00:00.000Z"));
  five_prompts("2026-12-31");
  const auto digest = get("/digest/daily");
  ASSERT_EQ(digest.status, 200) << digest.body;
  EXPECT_EQ(json::parse(digest.body)["date"], "2026-12-31");
  EXPECT_EQ(json::parse(digest.body)["score"], 90);
  // The day's judge mean lifts the day score.
  const auto days = get("/helm/days?days=1");
  ASSERT_EQ(days.status, 200) << days.body;
  EXPECT_EQ(json::parse(days.body)["days"].at(0)["deterministicOnly"], false);
  // The label's time is the state's now.
  ASSERT_EQ(put("/helm/day-label", R"({"localDay":"2026-12-31","label":"good"})").status, 200);
  EXPECT_EQ(text("SELECT labelled_at FROM day_labels"), "2027-01-01T05:00:00.000Z");
}

// The window starts at local midnight, not UTC midnight: on the day New
// York moves its clocks, two days back from 10:00 local begin at 05:00 UTC.
class HelmStateNewYork : public testfix::IntakeServer {
 protected:
  void SetUp() override {
    ::setenv("TZ", "America/New_York", 1);
    IntakeServer::SetUp();
  }
};

TEST_F(HelmStateNewYork, WindowStartsAtLocalMidnightOnADaylightSavingDay) {
  AppState s = base_state();
  s.clock = [] { return std::string("2026-03-08T14:00:00.000Z"); };
  start(std::move(s));
  auto session = [&](const std::string& id, const std::string& at, const std::string& ended) {
    ASSERT_EQ(post("/sessions", R"({"id":")" + id + R"(","agent":"claude_code","startedAt":")" + at +
                                    R"(","endedAt":")" + ended + R"(","redactionPolicyVersion":"v1"})")
                  .status,
              200);
    const auto body = fmt::format(
        R"({{"id":"{}-p","sessionId":"{}","kind":"task_prompt","observedAt":"{}","summary":"one prompt","authorSignals":{{"declared":"human"}}}})",
        id, id, at);
    ASSERT_EQ(post("/sessions/" + id + "/events", body).status, 200) << body;
  };
  // From the 5th, ended a second before the window (23:59:59 on the 6th in
  // New York); a window from UTC midnight would take it in.
  session("before", "2026-03-05T12:00:00.000Z", "2026-03-07T04:59:59.000Z");
  // Ended exactly at the window's start: still in.
  session("edge", "2026-03-07T03:00:00.000Z", "2026-03-07T05:00:00.000Z");
  session("today", "2026-03-08T13:00:00.000Z", "2026-03-08T13:30:00.000Z");
  const auto r = get("/helm/days?days=2");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> dates;
  const auto answered = json::parse(r.body);
  for (const auto& d : answered["days"]) dates.push_back(d["date"]);
  // "edge" started on the 6th local, so its prompt lists that day.
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-03-06", "2026-03-08"}));
  const auto one = get("/helm/days?days=1");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body)["days"].size(), 1u);
}

std::expected<local_day::Zone, std::string> tokyo() { return local_day::zone_named("Asia/Tokyo"); }
std::expected<local_day::Zone, std::string> no_zone() { return std::unexpected(std::string("no zone here")); }

TEST(HelmDigestDay, ResolvesYesterdayInTheLocalZone) {
  struct Case {
    std::optional<std::string> date;
    std::string now;
    digest::ZoneLookup zone;
    std::string want;
  };
  const std::vector<Case> cases = {
      // 20:00 UTC on 31 December is already 1 January in Tokyo.
      {std::nullopt, "2026-12-31T20:00:00.000Z", tokyo, "2026-12-31"},
      {std::nullopt, "2026-12-31T10:00:00.000Z", tokyo, "2026-12-30"},
      {std::nullopt, "not a time", tokyo, "500"},
      {std::nullopt, "2026-03-01T10:00:00.000Z", no_zone, R"(500 {"error":"config error: no zone here"})"},
      // A given date never asks for the zone.
      {"2026-03-01", "", no_zone, "2026-03-01"},
      {"2026-02-29", "", no_zone, R"(400 {"error":"malformed date (want YYYY-MM-DD): 2026-02-29"})"},
  };
  for (const auto& c : cases) {
    const auto got = digest::resolve_day(c.date, c.now, c.zone);
    if (got) {
      EXPECT_EQ(*got, c.want) << c.now;
    } else {
      const auto r = error_response(ErrorForm::kJsonText, got.error());
      const std::string text = std::to_string(r.status) + (c.want == "500" ? "" : " " + r.body);
      EXPECT_EQ(text, c.want) << c.now;
    }
  }
}

TEST(HelmCalibrationReport, PercentsAndProvisionalFlag) {
  using calibration_report::ScoredDay;
  using helm_day::Band;
  auto labels_of = [](int good, int bad, int offset = 0) {
    std::vector<store::DayLabel> out;
    for (int i = 0; i < good + bad; ++i) {
      out.push_back({fmt::format("2026-01-{:02}", i + 1 + offset), i < good ? "good" : "bad", std::nullopt, ""});
    }
    return out;
  };
  std::vector<ScoredDay> green;
  for (int i = 1; i <= 31; ++i) green.push_back({fmt::format("2026-01-{:02}", i), Band::kGreen});

  // 13 of 13 agree: 100, but too few days to leave the provisional state.
  auto r = helm::report_of(green, labels_of(13, 0));
  EXPECT_EQ(r, (helm::CalibrationReport{13, 100, 13, 100, true}));
  // 14 days, 10 agree: 71 and settled; 9: 64 and provisional.
  r = helm::report_of(green, labels_of(10, 4));
  EXPECT_EQ(r, (helm::CalibrationReport{10, 71, 14, 71, false}));
  r = helm::report_of(green, labels_of(9, 5));
  EXPECT_EQ(r, (helm::CalibrationReport{9, 64, 14, 64, true}));
  // Labels on days that were not scored count in the baseline only.
  r = helm::report_of({}, labels_of(3, 1));
  EXPECT_EQ(r, (helm::CalibrationReport{0, std::nullopt, 0, 75, true}));
  EXPECT_EQ(helm::rounded_percent(1, 8), 13u);  // 12.5 rounds away from zero
}

}  // namespace
}  // namespace dadid::daemon::http
