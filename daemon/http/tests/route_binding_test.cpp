// The one-pass body read of a typed route against the two checks it
// replaces (the syntax of the whole text, then the record): same record,
// same refusal, same words, over bodies that probe where they could part.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dadid_json/codec.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/http/route_binding.hpp"

namespace dadid::daemon::http {
namespace {

// What the frame answered before: 400 for a syntax fault anywhere, then 422
// for a body that is not the record; status 0 and the record otherwise.
template <class Body>
std::pair<int, std::string> two_pass(std::string_view body, std::optional<Body>& out) {
  if (auto err = json_syntax_error(body)) return {400, "Failed to parse the request body as JSON: " + *err};
  auto read = dadid::json::read_body<Body>(body);
  if (!read) return {422, "Failed to deserialize the JSON body into the target type: " + read.error().text()};
  out = std::move(*read);
  return {0, ""};
}

template <class Body>
void expect_same(const std::string& body) {
  SCOPED_TRACE(body.size() > 200 ? body.substr(0, 200) + "..." : body);
  std::optional<Body> want;
  const auto [status, text] = two_pass<Body>(body, want);
  const auto got = read_json_body<Body>(body);
  if (status == 0) {
    ASSERT_TRUE(got.has_value()) << got.error().body;
    EXPECT_EQ(*got, *want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, status);
    EXPECT_EQ(got.error().body, text);
    EXPECT_EQ(*got.error().header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(ReadJsonBody, AnswersAsTheSyntaxThenRecordChecksDid) {
  const std::string event = R"({"id":"e1","sessionId":"s1","kind":"stop","observedAt":"2026-03-01T10:00:00.000Z")";
  std::string deep = event + R"(,"x":)";
  for (int i = 0; i < 300; ++i) deep += "[";
  for (int i = 0; i < 300; ++i) deep += "]";
  deep += "}";
  const std::vector<std::string> bodies = {
      event + "}",
      event + "}\n \t\r",
      event + "} x",
      event + "}{}",
      event + "}}",
      event + ",}",
      event + R"(,"summary":"caf\u00e9 \ud83d\ude00"})",
      event + R"(,"summary":"lone \ud800"})",
      event + R"(,"summary":"bad \q"})",
      event + ",\"summary\":\"raw \xff\xfe bytes\"}",
      event + R"(,"exitCode":1e3})",
      event + R"(,"exitCode":01})",
      event + R"(,"exitCode":-0})",
      event + R"(,"exitCode":1.5})",
      event + R"(,"id":"again"})",
      event + R"(,"kind":"nope"})",
      event + R"(,"filesTouched":["a",2]})",
      event + R"(,"unknown":{"a":[1,{"b":null}]}})",
      deep,
      R"({"id":5,"x":])",
      R"({"id":5})",
      R"({"id":5} trailing)",
      "{}",
      "[]",
      R"(["e1","s1","stop","2026-03-01T10:00:00.000Z"])",
      "\"x\"",
      "null",
      "",
      "   ",
      "\xEF\xBB\xBF" + event + "}",
      "{",
      event,
  };
  for (const auto& body : bodies) expect_same<protocol::AgentSessionEvent>(body);
  for (const auto& body : {std::string(R"({"id":"s","agent":"codex","startedAt":"t","redactionPolicyVersion":"v"})"),
                           std::string(R"({"id":"s","agent":"codex"})"), std::string(R"({"agent":"nobody"} ,)")}) {
    expect_same<protocol::AgentSession>(body);
  }
}

}  // namespace
}  // namespace dadid::daemon::http
