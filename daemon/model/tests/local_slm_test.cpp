// The local model server client: the tool-call attempt, the JSON-mode
// fallback, and which failure the caller sees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dadid_testing/mock_http.hpp"
#include "daemon/model/http.hpp"
#include "daemon/model/local_slm.hpp"
#include "daemon/model/local_slm_json.hpp"
#include "model_test_support.hpp"

namespace dadid::daemon::model::local_slm {
namespace {

using namespace test_support;
using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;
using local_slm_json::extract_json_object;
using protocol::Verdict;

bool tool_attempt(const RecordedRequest& r) { return r.body.find("\"tools\"") != std::string::npos; }

// The tool-call attempt gets `tool`, the JSON-mode attempt `json_mode`.
MockHttpServer::Responder two_attempts(MockResponse tool, MockResponse json_mode) {
  return [=](const RecordedRequest& r) { return tool_attempt(r) ? tool : json_mode; };
}

const MockResponse kNoToolCall{200, R"({"choices":[{"message":{"role":"assistant","content":"sure"},"finish_reason":"stop"}]})"};

class LocalSlm : public ::testing::Test {
 protected:
  // A key is handed in, as a caller might; it must never be sent.
  static constexpr std::string_view kKey = "sk-never-sent";

  void TearDown() override {
    for (const auto* server : servers_) {
      for (const auto& r : server->requests()) {
        EXPECT_FALSE(r.headers.contains("authorization")) << r.body.substr(0, 80);
        EXPECT_FALSE(r.headers.contains("x-api-key"));
        EXPECT_EQ(r.target, "/v1/chat/completions");
      }
    }
  }
  MockHttpServer& serve(MockHttpServer::Responder responder) {
    owned_.push_back(std::make_unique<MockHttpServer>(std::move(responder)));
    servers_.push_back(owned_.back().get());
    return *owned_.back();
  }
  Result<protocol::ItemVerdicts> judge(MockHttpServer& s, std::span<const TurnInput> turns) {
    return LocalSlmScorer().judge_session(client_, s.base_url(), kKey, turns);
  }
  Result<std::vector<store::TurnScore>> score(MockHttpServer& s, std::span<const TurnInput> turns) {
    return LocalSlmScorer().score_turns(client_, s.base_url(), kKey, turns);
  }

  ModelHttpClient client_;
  std::vector<std::unique_ptr<MockHttpServer>> owned_;
  std::vector<const MockHttpServer*> servers_;
};

TEST(LocalSlmJson, FixedTextsAndObjectExtraction) {
  EXPECT_EQ(JUDGE_JSON_INSTRUCTION.size(), 214u);
  EXPECT_EQ(SCORE_JSON_SYSTEM_PROMPT.size(), 257u);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Here:\n```json\n{\"a\":{\"b\":1}}\n```\nDone.", "{\"a\":{\"b\":1}}"},
      {"{\"a\":1} then {\"b\":2}", "{\"a\":1} then {\"b\":2}"},
      {"}{", std::nullopt},
      {"", std::nullopt},
      {"{ only an opening", std::nullopt},
      {"{\"s\":\"}\"} tail }", "{\"s\":\"}\"} tail }"},
  };
  for (const auto& [text, expected] : cases) {
    const auto got = extract_json_object(text);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, expected) << text;
  }
}

TEST_F(LocalSlm, JudgeFallsBackToJsonContentInProseAndFence) {
  const std::string content =
      "Sure! Here is the verdict:\n```json\n{\"q1\": {\"verdict\": \"P\", \"receipts\": [{\"turnIndex\": 7, "
      "\"quote\": \"Use the existing retry helper\"}]}}\n```";
  auto& server = serve(two_attempts(kNoToolCall, MockResponse{200, content_answer(content)}));
  const auto turns = alternating_turns(30);
  auto got = judge(server, turns);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 12u);
  EXPECT_EQ((*got)[0].second.verdict, Verdict::kP);
  EXPECT_EQ((*got)[0].second.receipts, (std::vector<protocol::Receipt>{{7, "Use the existing retry helper"}}));
  for (std::size_t i = 1; i < 12; ++i) EXPECT_EQ((*got)[i].second.verdict, Verdict::kNA) << i;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto json_mode = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(json_mode["temperature"], 0);
  EXPECT_EQ(json_mode["max_tokens"], 4096);
  ASSERT_EQ(json_mode["messages"].size(), 3u);
  EXPECT_EQ(json_mode["messages"][1]["content"], JUDGE_JSON_INSTRUCTION);
  // Both attempts judge every turn given.
  for (const auto& r : requests) {
    const std::string user = nlohmann::json::parse(r.body)["messages"].back()["content"];
    EXPECT_NE(user.find("\n[1] HUMAN (user): turn 1\n"), std::string::npos);
    EXPECT_NE(user.find("\n[30] AGENT (assistant): turn 30\n"), std::string::npos);
  }
}

TEST_F(LocalSlm, JudgeJsonAttemptOutcomes) {
  struct Case {
    std::string body;
    std::string error;  // empty: twelve NA verdicts
  };
  const std::vector<Case> cases = {
      {content_answer("}{"), "http error: local-slm helm judge returned no JSON object in content (and no tool call)"},
      {content_answer(""), "http error: local-slm helm judge returned no JSON object in content (and no tool call)"},
      {content_answer("{\"q1\":{\"verdict\":\"P\"}} and also {\"q2\":{\"verdict\":\"N\"}}"),
       "http error: local-slm helm judge content invalid: "},
      {content_answer("[1,2]"), "http error: local-slm helm judge returned no JSON object in content (and no tool call)"},
      {content_answer("{\"Q1\":{\"verdict\":\"P\",\"receipts\":[{\"turnIndex\":1,\"quote\":\"x\"}]},\"Q2\":{\"verdict\":\"N\"}}"), ""},
      // No cap on the judge's JSON answer: 300,000 bytes of prose around the object.
      {content_answer(std::string(300'000, 'x') + "{}"), ""},
      {R"({"choices":[{"message":{"content":null}}]})", "http error: local-slm response had no assistant content"},
      {R"({"choices":[]})", "http error: local-slm response had no assistant content"},
      {R"({"choices":[{"message":"text"}]})", "http error: local-slm response had no assistant content"},
      {"not json", "http error: local-slm response decode: "},
  };
  for (const auto& c : cases) {
    auto& server = serve(two_attempts(kNoToolCall, MockResponse{200, c.body}));
    auto got = judge(server, three_turns());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      for (const auto& [id, item] : *got) EXPECT_EQ(item, protocol::ItemVerdict{}) << id;
    } else {
      ASSERT_FALSE(got) << c.body.substr(0, 80);
      EXPECT_TRUE(got.error().display().starts_with(c.error)) << got.error().display();
    }
  }
}

TEST_F(LocalSlm, TheFirstFailureStandsWhenTheJsonAttemptGetsNoAnswer) {
  MockResponse cut{200, content_answer("{}")};
  cut.cut_after = 5;
  struct Case {
    MockResponse tool;
    MockResponse json_mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kNoToolCall, MockResponse{503, ""},
       "http error: local-slm helm judge response had no forced tool call (finish_reason: stop)"},
      {MockResponse{200, R"({"choices":[{"message":{"tool_calls":null}}]})"}, MockResponse{401, ""},
       "http error: local-slm helm judge decode: "},
      {MockResponse{200, R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"record_helm_verdicts","arguments":"{"}}]}}]})"},
       cut, "http error: local-slm helm judge tool arguments: "},
      {MockResponse{200, padded(kNoToolCall.body, 262'145)}, MockResponse{302, ""},
       "http error: local-slm helm judge body exceeds 262144-byte cap: 262145 bytes"},
  };
  for (const auto& c : cases) {
    auto& server = serve(two_attempts(c.tool, c.json_mode));
    auto got = judge(server, three_turns());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().display().starts_with(c.error)) << got.error().display();
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST_F(LocalSlm, ScoringFallsBackToJsonContent) {
  const std::string content =
      "```json\n{\"scores\":[{\"seq\":29,\"score\":-5,\"reason\":\"bare\"},{\"seq\":30,\"score\":140}]}\n```";
  auto& server = serve(two_attempts(MockResponse{500, "boom"}, MockResponse{200, content_answer(content)}));
  const auto turns = alternating_turns(30);
  auto got = score(server, turns);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (std::vector<store::TurnScore>{{29, 0, "bare"}, {30, 100, ""}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto json_mode = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(json_mode["temperature"], 0);
  EXPECT_EQ(json_mode["messages"][0]["content"], SCORE_JSON_SYSTEM_PROMPT);
  // Both attempts score turns 6 to 30 only.
  for (const auto& r : requests) {
    const std::string user = nlohmann::json::parse(r.body)["messages"].back()["content"];
    EXPECT_NE(user.find("Turns:\n#6 [assistant] turn 6\n"), std::string::npos);
    EXPECT_EQ(user.find("#5 "), std::string::npos);
    EXPECT_TRUE(user.ends_with("#30 [assistant] turn 30\n"));
  }
}

TEST_F(LocalSlm, ScoringJsonAttemptOutcomes) {
  const std::string set = "{\"scores\":[{\"seq\":1,\"score\":5}]}";
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {content_answer(padded(set, 65'536)), ""},
      {content_answer(padded(set, 65'537)), "http error: local-slm content exceeds 65536-byte cap: 65537 bytes"},
      {content_answer("no object here"), "http error: local-slm returned no JSON object in content (and no tool call)"},
      {content_answer("}{"), "http error: local-slm returned no JSON object in content (and no tool call)"},
      {content_answer("{\"points\":[]}"), "http error: local-slm content is not a valid score set: missing field `scores`"},
      {content_answer(set + " and " + set), "http error: local-slm content is not a valid score set: "},
      {padded(content_answer(set), 262'145), "http error: local-slm score body exceeds 262144-byte cap: 262145 bytes"},
      {R"({"choices":[{"message":{}}]})", "http error: local-slm response had no assistant content"},
  };
  for (const auto& c : cases) {
    auto& server = serve(two_attempts(kNoToolCall, MockResponse{200, c.body}));
    auto got = score(server, three_turns());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, (std::vector<store::TurnScore>{{1, 5, ""}}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().display().starts_with(c.error)) << got.error().display();
    }
  }
  // The JSON attempt unanswered: the tool attempt's failure stands.
  auto& server = serve(two_attempts(kNoToolCall, MockResponse{503, ""}));
  auto got = score(server, three_turns());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(),
            "http error: local-slm response had no forced 'record_turn_scores' tool call (finish_reason: stop)");
}

TEST_F(LocalSlm, TheTwoAttemptsNeverOverlap) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  auto& server = serve([&](const RecordedRequest&) {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --in_flight;
    return MockResponse{503, ""};
  });
  EXPECT_FALSE(judge(server, three_turns()));
  EXPECT_FALSE(score(server, three_turns()));
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace dadid::daemon::model::local_slm
