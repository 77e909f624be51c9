// The four provider clients against a loopback stand-in for the provider, as
// one table: each row is a provider, each test a behaviour they share.
#include <gtest/gtest.h>

#include <chrono>

#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/ports.hpp"
#include "daemon/model/helm_judge.hpp"
#include "daemon/model/http.hpp"
#include "daemon/model/providers.hpp"
#include "model_test_support.hpp"

namespace dadid::daemon::model {
namespace {

using namespace test_support;
using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;
using protocol::Verdict;

// `name` goes into test names and golden file names, `label` into provider ids and error texts.
// They differ for the local server: local_slm and local-slm.
struct Row {
  const char* name;
  ModelProvider provider;
  std::string label;
};

// Found by GoogleTest when it prints a parameter; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Anthropic alone uses the Messages format. The other three rows share the chat-completions
// format, so most branches below ask this question or whether the row is local.
bool messages_wire(const Row& row) { return row.provider == ModelProvider::Anthropic; }
bool is_local(const Row& row) { return row.provider == ModelProvider::LocalSlm; }

std::string path_of(const Row& row) { return messages_wire(row) ? "/v1/messages" : "/v1/chat/completions"; }

// Both scores lie outside 0 to 100 and the second has no reason, so one answer covers clamping at
// both ends and the missing-field default.
const nlohmann::json kScores = nlohmann::json::parse(R"({"scores":[{"seq":1,"score":-5,"reason":"bare"},{"seq":2,"score":140}]})");
// Only one item is answered, which leaves the client to fill in the others.
const nlohmann::json kVerdicts =
    nlohmann::json::parse(R"({"q2":{"verdict":"P","receipts":[{"turnIndex":1,"quote":"use B"}]}})");

// An answer whose forced call of `tool` carries `input`.
std::string tool_answer(const Row& row, std::string_view tool, const nlohmann::json& input) {
  // The two formats carry `input` differently: as a JSON object in a Messages block, and as a
  // string holding JSON text in a chat-completions call.
  return messages_wire(row) ? messages_answer(tool, input) : chat_answer(tool, input);
}

bool asks_for(const RecordedRequest& r, std::string_view tool) {
  // The tool's name alone is not enough, since only the "tools" key separates a tool request from
  // a JSON-mode one.
  return r.body.find("\"tools\"") != std::string::npos && r.body.find(tool) != std::string::npos;
}

// Answers scoring and judging requests with tool calls, the local server's
// JSON-mode requests (no tools) with `json_mode`.
MockHttpServer::Responder answering(const Row& row, std::string score_body, std::string judge_body,
                                    std::string json_mode = content_answer("")) {
  // Captures by value because the responder is called long after this function's parameters are
  // gone.
  return [=](const RecordedRequest& r) {
    MockResponse out;
    if (asks_for(r, "record_turn_scores")) out.body = score_body;
    else if (asks_for(r, "record_helm_verdicts")) out.body = judge_body;
    else out.body = json_mode;
    (void)row;
    return out;
  };
}

MockHttpServer::Responder fixed(MockResponse response) {
  // Second attempts get the same response too, so a fallback of the local client meets the same
  // failure as its first try.
  return [response](const RecordedRequest&) { return response; };
}

std::string user_message(const Row& row, const RecordedRequest& r) {
  const auto body = nlohmann::json::parse(r.body);
  // A Messages request has the user's text in its first message; in a chat-completions request it
  // is the last one.
  return messages_wire(row) ? body["messages"][0]["content"].get<std::string>()
                            : body["messages"].back()["content"].get<std::string>();
}

std::size_t count_lines_starting(const std::string& text, char first) {
  std::size_t n = 0;
  // Searches for a line break followed by the character, so a match on the very first line of the
  // text is not counted. Stepping one past each hit keeps the search from finding it again.
  for (std::size_t at = 0; (at = text.find(std::string("\n") + first, at)) != std::string::npos; ++at) ++n;
  return n;
}

// Wraps the two client calls so that each test states only the server, the turns and, where
// needed, the time limits. GoogleTest builds a new fixture, and with it a new client_, for each
// test and row.
class ProviderClients : public ::testing::TestWithParam<Row> {
 protected:
  const Row& row() const { return GetParam(); }
  // The local server is used without a key.
  std::string key() const { return is_local(row()) ? "" : "sk-test-key-123"; }

  Result<std::vector<store::TurnScore>> score(const std::string& base, std::span<const TurnInput> turns,
                                              scoring::ProviderTimeouts t = {}) const {
    return scorer(row().provider, t)->score_turns(client_, base, key(), turns);
  }
  Result<protocol::ItemVerdicts> judge_at(const std::string& base, std::span<const TurnInput> turns,
                                          scoring::ProviderTimeouts t = {}) const {
    return judge(row().provider, t)->judge_session(client_, base, key(), turns);
  }
  std::string score_prefix() const { return "http error: " + row().label + " score"; }
  std::string judge_prefix() const { return "http error: " + row().label + " helm judge"; }

  ModelHttpClient client_;
};

TEST_P(ProviderClients, IdentityOfTheClient) {
  const auto s = scorer(row().provider);
  const auto j = judge(row().provider);
  EXPECT_EQ(s->provider_id(), row().label);
  EXPECT_EQ(j->provider_id(), row().label);
  if (is_local(row())) {
    // The client itself names an address for the local server, although ModelApi::default_base_url
    // answers with an error for that provider.
    EXPECT_EQ(s->default_base_url(), "http://127.0.0.1:8080");
    EXPECT_EQ(j->judge_model(), "qwen3-0.6b");
  } else {
    EXPECT_TRUE(s->default_base_url().starts_with("https://"));
    // Comparing two booleans checks both directions: OpenRouter must have the suffix and the other
    // hosted providers must not.
    EXPECT_EQ(s->default_base_url().ends_with("/api"), row().provider == ModelProvider::OpenRouter);
  }
}

TEST_P(ProviderClients, ScoresTheLast25JudgesAllAndAppendsThePathAsItIs) {
  MockHttpServer server(answering(row(), tool_answer(row(), "record_turn_scores", kScores),
                                  tool_answer(row(), "record_helm_verdicts", kVerdicts)));
  const auto turns = alternating_turns(40);
  // The extra slash is deliberate: the client must append its path without tidying the base, which
  // gives a target starting with "//v1/".
  const std::string base = server.base_url() + "/";

  auto scores = score(base, turns);
  ASSERT_TRUE(scores) << scores.error().display();
  // -5 is raised to 0, 140 is lowered to 100, and the missing reason becomes an empty string.
  EXPECT_EQ(*scores, (std::vector<store::TurnScore>{{1, 0, "bare"}, {2, 100, ""}}));
  auto verdicts = judge_at(base, turns);
  ASSERT_TRUE(verdicts) << verdicts.error().display();
  // The answer held q2 alone, yet all twelve items come back. Index 1 is q2 with its verdict, and
  // the unanswered q1 at index 0 reads as not applicable.
  ASSERT_EQ(verdicts->size(), 12u);
  EXPECT_EQ((*verdicts)[1].second.verdict, Verdict::kP);
  EXPECT_EQ((*verdicts)[0].second.verdict, Verdict::kNA);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/" + path_of(row()));  // "//v1/..."
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }
  const std::string scored = user_message(row(), requests[0]);
  // Of 40 turns the last 25 are sent for scoring, so the list starts at 40 - 25 + 1 = 16 and turn
  // 15 must be absent.
  EXPECT_EQ(count_lines_starting(scored, '#'), 25u);
  EXPECT_NE(scored.find("Turns:\n#16 [assistant] turn 16\n"), std::string::npos);
  EXPECT_EQ(scored.find("\n#15 "), std::string::npos);
  EXPECT_TRUE(scored.ends_with("#40 [assistant] turn 40\n"));
  const std::string judged = user_message(row(), requests[1]);
  // The judge has no such limit: each of the 40 turns gets its own line starting with its number
  // in brackets.
  EXPECT_EQ(count_lines_starting(judged, '['), 40u);
  EXPECT_NE(judged.find("\n[1] HUMAN (user): turn 1\n"), std::string::npos);

  // Credentials: each hosted provider its own header; the local server none.
  for (const auto& r : requests) {
    switch (row().provider) {
      case ModelProvider::Anthropic:
        EXPECT_EQ(r.headers.at("x-api-key"), "sk-test-key-123");
        EXPECT_EQ(r.headers.at("anthropic-version"), "2023-06-01");
        EXPECT_FALSE(r.headers.contains("authorization"));
        break;
      case ModelProvider::OpenAi:
        EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-test-key-123");
        // OpenAI and OpenRouter share the format and the bearer header, so this checks that
        // OpenRouter's additional headers do not leak into OpenAI requests.
        EXPECT_FALSE(r.headers.contains("x-title"));
        break;
      case ModelProvider::OpenRouter:
        EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-test-key-123");
        EXPECT_EQ(r.headers.at("http-referer"), "https://vudiri.dev");
        EXPECT_EQ(r.headers.at("x-title"), "Vudiri Dadid");
        break;
      case ModelProvider::LocalSlm:
        EXPECT_FALSE(r.headers.contains("authorization"));
        EXPECT_FALSE(r.headers.contains("x-api-key"));
        break;
    }
  }
}

TEST_P(ProviderClients, AnyStatusButExactly200Fails) {
  // 201 is in the list because other success codes must fail as well.
  for (int status : {201, 302, 401, 503}) {
    MockResponse answer;
    answer.status = status;
    // The body is a valid scoring answer, so the scoring call can fail only because of the status.
    answer.body = tool_answer(row(), "record_turn_scores", kScores);
    // A client that followed this redirect would end with a transport error or some other status,
    // not with the 302 expected here.
    if (status == 302) answer.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
    MockHttpServer server(fixed(answer));
    auto scores = score(server.base_url(), three_turns());
    ASSERT_FALSE(scores);
    EXPECT_EQ(scores.error().display(), fmt::format("{} returned status {}", score_prefix(), status));
    auto verdicts = judge_at(server.base_url(), three_turns());
    ASSERT_FALSE(verdicts);
    EXPECT_EQ(verdicts.error().display(), fmt::format("{} returned status {}", judge_prefix(), status));
    // The local client tries its JSON mode once, and reports the first failure.
    EXPECT_EQ(server.requests().size(), is_local(row()) ? 4u : 2u) << status;
  }
}

TEST_P(ProviderClients, BodyCapIs262144BytesInclusive) {
  const std::string score_body = tool_answer(row(), "record_turn_scores", kScores);
  const std::string judge_body = tool_answer(row(), "record_helm_verdicts", kVerdicts);
  {
    // Padding with spaces keeps the JSON valid, so length is the only thing that changes. 262144
    // bytes, or 256 * 1024, must still be accepted.
    MockHttpServer server(answering(row(), padded(score_body, 262'144), padded(judge_body, 262'144)));
    auto scores = score(server.base_url(), three_turns());
    ASSERT_TRUE(scores) << scores.error().display();
    EXPECT_EQ(scores->size(), 2u);
    auto verdicts = judge_at(server.base_url(), three_turns());
    ASSERT_TRUE(verdicts) << verdicts.error().display();
  }
  // One byte more must fail. The JSON-mode answer is padded as well, so the local scorer cannot
  // get round the cap through its second attempt.
  MockHttpServer server(answering(row(), padded(score_body, 262'145), padded(judge_body, 262'145),
                                  padded(content_answer(""), 262'145)));
  auto scores = score(server.base_url(), three_turns());
  ASSERT_FALSE(scores);
  EXPECT_EQ(scores.error().display(), score_prefix() + " body exceeds 262144-byte cap: 262145 bytes");
  auto verdicts = judge_at(server.base_url(), three_turns());
  ASSERT_FALSE(verdicts);
  if (is_local(row())) {
    // The JSON-mode judge has no cap of its own: it reads the long answer,
    // which has an empty text here.
    EXPECT_EQ(verdicts.error().display(),
              "http error: local-slm helm judge returned no JSON object in content (and no tool call)");
  } else {
    EXPECT_EQ(verdicts.error().display(), judge_prefix() + " body exceeds 262144-byte cap: 262145 bytes");
  }
}

TEST_P(ProviderClients, TheForcedCallIsFoundAfterOtherBlocks) {
  std::string score_body;
  std::string judge_body;
  if (messages_wire(row())) {
    // The forced call stands last, after a text block and a call of another tool whose input is
    // the number 1. A client that took the first tool block, without comparing names, would fail
    // on that input.
    const auto blocks = [](std::string_view tool, const nlohmann::json& input) {
      return json::write_value(
          {{"content", nlohmann::json::array({{{"type", "text"}, {"text", "Here you go"}},
                                              {{"type", "tool_use"}, {"name", "other_tool"}, {"input", 1}},
                                              {{"type", "tool_use"}, {"name", tool}, {"input", input}}})},
           {"stop_reason", "tool_use"}});
    };
    score_body = blocks("record_turn_scores", kScores);
    judge_body = blocks("record_helm_verdicts", kVerdicts);
  } else {
    // Another function in the first choice, the forced one in the second.
    const auto choices = [](std::string_view tool, const nlohmann::json& input) {
      // `args` is already JSON text, because a chat-completions call carries its arguments as a
      // string.
      const auto call = [](std::string_view name, std::string args) {
        return nlohmann::json{{"message", {{"tool_calls", nlohmann::json::array({{{"function", {{"name", name}, {"arguments", args}}}}})}}}};
      };
      return json::write_value({{"choices", nlohmann::json::array({call("other_tool", "{}"), call(tool, json::write_value(input))})}});
    };
    score_body = choices("record_turn_scores", kScores);
    judge_body = choices("record_helm_verdicts", kVerdicts);
  }
  MockHttpServer server(answering(row(), score_body, judge_body));
  auto scores = score(server.base_url(), three_turns());
  ASSERT_TRUE(scores) << scores.error().display();
  EXPECT_EQ(scores->size(), 2u);
  auto verdicts = judge_at(server.base_url(), three_turns());
  ASSERT_TRUE(verdicts) << verdicts.error().display();
  EXPECT_EQ((*verdicts)[1].second.verdict, Verdict::kP);
  EXPECT_EQ(server.requests().size(), 2u);  // no fallback was needed
}

TEST_P(ProviderClients, NoForcedCall) {
  struct Case {
    // One body is served to both calls, with an expected error for each, because the scorer and
    // the judge look for different tool names in it.
    std::string body;
    std::string score_error;
    std::string judge_error;
  };
  std::vector<Case> cases;
  // There is no stop_reason at all, which the error must report as "unknown".
  const std::string anthropic_no_tool = R"({"content":[{"type":"text","text":"I would rather chat."}]})";
  if (messages_wire(row())) {
    cases = {
        {anthropic_no_tool, "http error: anthropic score response had no forced tool call (stop_reason: unknown)",
         "http error: anthropic helm judge response had no forced tool call (stop_reason: unknown)"},
        // The output budget ran out inside the tool input.
        {R"({"content":[{"type":"tool_use","name":"record_turn_scores","input":{"scores":[{"seq":1}]}},{"type":"tool_use","name":"record_helm_verdicts","input":[]}],"stop_reason":"max_tokens"})",
         "http error: anthropic score tool input: missing field `score` (stop_reason: max_tokens \u2014 output was "
         "truncated; SCORE_TURNS_MAX_TOKENS is too small for this session)",
         "http error: helm judge tool input is not an object"},
        {R"({"content":[{"type":"tool_use","name":"record_turn_scores","input":{"scores":"none"}}],"stop_reason":"end_turn"})",
         "http error: anthropic score tool input: invalid type: string \"none\", expected a sequence (stop_reason: "
         "end_turn)",
         "http error: anthropic helm judge response had no forced tool call (stop_reason: end_turn)"},
    };
  } else {
    const std::string l = row().label;
    // Expected only with the finish reason "length", where the answer was cut by the token budget;
    // other reasons are named without it.
    const std::string note = " \u2014 output was truncated; the max-token budget is too small for this session";
    cases = {
        {R"({"choices":[]})",
         "http error: " + l + " response had no forced 'record_turn_scores' tool call (finish_reason: unknown)",
         "http error: " + l + " response had no forced 'record_helm_verdicts' tool call (finish_reason: unknown)"},
        {R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})",
         "http error: " + l + " response had no forced 'record_turn_scores' tool call (finish_reason: length" + note + ")",
         "http error: " + l + " response had no forced 'record_helm_verdicts' tool call (finish_reason: length" + note + ")"},
    };
    if (is_local(row())) {
      // The tool attempt's failure leads to the JSON attempt, whose answer
      // (the same body) decides.
      cases = {
          {R"({"choices":[]})", "http error: local-slm response had no assistant content",
           "http error: local-slm response had no assistant content"},
          {R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})",
           "http error: local-slm returned no JSON object in content (and no tool call)",
           "http error: local-slm helm judge returned no JSON object in content (and no tool call)"},
      };
    }
  }
  for (const auto& c : cases) {
    MockHttpServer server(fixed(MockResponse{200, c.body}));
    auto scores = score(server.base_url(), three_turns());
    ASSERT_FALSE(scores) << c.body;
    EXPECT_EQ(scores.error().display(), c.score_error);
    auto verdicts = judge_at(server.base_url(), three_turns());
    ASSERT_FALSE(verdicts) << c.body;
    EXPECT_EQ(verdicts.error().display(), c.judge_error);
  }
}

TEST_P(ProviderClients, AFractionalScoreFailsTheWholeAnswer) {
  // The first score is valid on its own, but 87.5 is not rounded or skipped, so no score from this
  // answer is kept.
  const auto fraction = nlohmann::json::parse(R"({"scores":[{"seq":1,"score":50},{"seq":2,"score":87.5}]})");
  // The JSON-mode answer carries the same fraction, so the local client fails on its second
  // attempt too and reports that attempt's text. The judge body is empty because this test makes
  // no judge call.
  MockHttpServer server(answering(row(), tool_answer(row(), "record_turn_scores", fraction), "",
                                  content_answer(json::write_value(fraction))));
  auto scores = score(server.base_url(), three_turns());
  ASSERT_FALSE(scores);
  const std::string expected = messages_wire(row()) ? "http error: anthropic score tool input: invalid type: floating point `87.5`, expected i64"
                               : is_local(row())   ? "http error: local-slm content is not a valid score set: invalid type: floating point `87.5`, expected i64"
                                                   : "http error: " + row().label + " score tool arguments: invalid type: floating point `87.5`, expected i64";
  // Only the start is compared here, since the Messages client adds its stop reason at the end, as
  // checked next.
  EXPECT_TRUE(scores.error().display().starts_with(expected)) << scores.error().display();
  if (messages_wire(row())) {
    EXPECT_TRUE(scores.error().display().ends_with("(stop_reason: tool_use)"));
  }
}

TEST_P(ProviderClients, AShortenedTimeOutEndsADelayedAnswer) {
  MockResponse slow;
  slow.body = tool_answer(row(), "record_turn_scores", kScores);
  slow.delay = std::chrono::milliseconds(5000);
  MockHttpServer server(fixed(slow));
  // All three limits are shortened, so the test holds whichever of them a provider's call uses.
  const scoring::ProviderTimeouts quick{std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                                        std::chrono::milliseconds(300)};
  // A steady clock is used because a change of the system time must not affect the measured span.
  const auto started = std::chrono::steady_clock::now();
  auto scores = score(server.base_url(), three_turns(), quick);
  ASSERT_FALSE(scores);
  EXPECT_TRUE(scores.error().display().starts_with(score_prefix() + " transport: ")) << scores.error().display();
  auto verdicts = judge_at(server.base_url(), three_turns(), quick);
  ASSERT_FALSE(verdicts);
  EXPECT_TRUE(verdicts.error().display().starts_with(judge_prefix() + " transport: ")) << verdicts.error().display();
  // Both calls (two attempts each for the local server) gave up long before
  // a single answer came.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
}

TEST_P(ProviderClients, TransportAndBodyFailures) {
  // Nothing listens on this port, so the connection fails before there is any status or body.
  const std::string base = fmt::format("http://127.0.0.1:{}", dadid::testing::closed_loopback_port());
  auto scores = score(base, three_turns());
  ASSERT_FALSE(scores);
  EXPECT_TRUE(scores.error().display().starts_with(score_prefix() + " transport: ")) << scores.error().display();
  auto verdicts = judge_at(base, three_turns());
  ASSERT_FALSE(verdicts);
  EXPECT_TRUE(verdicts.error().display().starts_with(judge_prefix() + " transport: ")) << verdicts.error().display();

  // The head came, the body was cut off half way.
  MockResponse cut;
  cut.body = tool_answer(row(), "record_turn_scores", kScores);
  // Status and headers arrive before the break, so the failure must be labelled "read body" and
  // not "transport".
  cut.cut_after = 10;
  MockHttpServer server(fixed(cut));
  scores = score(server.base_url(), three_turns());
  ASSERT_FALSE(scores);
  EXPECT_TRUE(scores.error().display().starts_with(score_prefix() + " read body: ")) << scores.error().display();
  verdicts = judge_at(server.base_url(), three_turns());
  ASSERT_FALSE(verdicts);
  EXPECT_TRUE(verdicts.error().display().starts_with(judge_prefix() + " read body: ")) << verdicts.error().display();
}

TEST_P(ProviderClients, AnAnswerThatIsNotTheWireFormat) {
  // The status is 200, so the answer passes the status check and fails only when the body is
  // parsed.
  MockHttpServer server(fixed(MockResponse{200, "<html>busy</html>"}));
  auto scores = score(server.base_url(), three_turns());
  ASSERT_FALSE(scores);
  auto verdicts = judge_at(server.base_url(), three_turns());
  ASSERT_FALSE(verdicts);
  // The Messages client names the call that failed, scoring or judging. The chat-completions
  // clients use one decode text for both.
  if (messages_wire(row())) {
    EXPECT_TRUE(scores.error().display().starts_with("http error: anthropic score decode: ")) << scores.error().display();
    EXPECT_TRUE(verdicts.error().display().starts_with("http error: anthropic helm judge decode: "));
  } else {
    const std::string expected = "http error: " + row().label + " response decode: ";
    EXPECT_TRUE(scores.error().display().starts_with(expected)) << scores.error().display();
    EXPECT_TRUE(verdicts.error().display().starts_with(
        is_local(row()) ? expected : "http error: " + row().label + " response decode: "))
        << verdicts.error().display();
  }
}

TEST_P(ProviderClients, JudgeArgumentsThatAreNotJson) {
  if (messages_wire(row())) {
    // A Messages tool input is JSON already; a non-object is refused without a label.
    MockHttpServer server(fixed(MockResponse{200, messages_answer("record_helm_verdicts", "not an object")}));
    auto verdicts = judge_at(server.base_url(), three_turns());
    ASSERT_FALSE(verdicts);
    EXPECT_EQ(verdicts.error().display(), "http error: helm judge tool input is not an object");
    return;
  }
  // The outer document is valid JSON; only the arguments string inside it stops half way, after
  // the key q1. Decoding the answer therefore succeeds and parsing the arguments fails.
  const std::string body =
      R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"record_helm_verdicts","arguments":"{\"q1\":"}}]}}]})";
  // The text after the object is intended: the JSON attempt must pick the object out of the
  // content and ignore what follows.
  MockHttpServer server(answering(row(), "", body, content_answer("{\"q1\":{\"verdict\":\"N\"}} trailing")));
  auto verdicts = judge_at(server.base_url(), three_turns());
  if (is_local(row())) {
    // The JSON attempt rescues it.
    ASSERT_TRUE(verdicts) << verdicts.error().display();
    EXPECT_EQ((*verdicts)[0].second.verdict, Verdict::kN);
  } else {
    // Hosted clients make no second attempt, so the argument error is final.
    ASSERT_FALSE(verdicts);
    EXPECT_TRUE(verdicts.error().display().starts_with(judge_prefix() + " tool arguments: "))
        << verdicts.error().display();
  }
}

TEST_P(ProviderClients, BadUtf8InTheAnswerBecomesReplacementCharacters) {
  const auto input = nlohmann::json::parse(R"({"scores":[{"seq":1,"score":70,"reason":"BAD"}]})");
  // A plain marker is written first and the bad byte is put in afterwards, directly in the
  // finished text, because 0xFF can never occur in valid UTF-8.
  std::string body = tool_answer(row(), "record_turn_scores", input);
  ASSERT_NE(body.find("BAD"), std::string::npos);
  // The literal is split because a hex escape takes as many hex digits as follow; joined up, the
  // "b" would become part of the escape.
  body.replace(body.find("BAD"), 3, "a\xFF" "b");
  MockHttpServer server(fixed(MockResponse{200, body}));
  auto scores = score(server.base_url(), three_turns());
  ASSERT_TRUE(scores) << scores.error().display();
  // The one bad byte becomes U+FFFD, which is EF BF BD in UTF-8. The neighbouring letters and the
  // score are unchanged.
  EXPECT_EQ(*scores, (std::vector<store::TurnScore>{{1, 70, "a\xEF\xBF\xBD" "b"}}));
}

// Every request body for a 3-turn window, byte for byte.
TEST_P(ProviderClients, RequestBodiesForThreeTurns) {
  // The calls are meant to fail: the mock records the request bodies all the same, and the error
  // status makes the local client send its JSON-mode request too.
  MockHttpServer server(fixed(MockResponse{503, ""}));
  (void)score(server.base_url(), three_turns());
  (void)judge_at(server.base_url(), three_turns());
  const auto requests = server.requests();
  std::vector<std::string> names = {"score", "judge"};
  // The names follow the order of sending: each local call makes its tool attempt first and then
  // its JSON attempt. Changing that order would compare bodies with the wrong golden files.
  if (is_local(row())) names = {"score_tool", "score_json", "judge_tool", "judge_json"};
  // Must stop the test on a mismatch, as the loop indexes `requests` by the number of names.
  ASSERT_EQ(requests.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The row and the step form the file name, for example local_slm_score_tool_body.json.
    expect_golden(fmt::format("{}_{}_body.json", row().name, names[i]), requests[i].body);
  }
}

// Each test above runs once per row. The last argument names the instances after `name`, which
// GoogleTest requires to be unique and made of letters, digits and underscores; the label
// local-slm would not be accepted.
INSTANTIATE_TEST_SUITE_P(Providers, ProviderClients,
                         ::testing::Values(Row{"anthropic", ModelProvider::Anthropic, "anthropic"},
                                           Row{"openai", ModelProvider::OpenAi, "openai"},
                                           Row{"openrouter", ModelProvider::OpenRouter, "openrouter"},
                                           Row{"local_slm", ModelProvider::LocalSlm, "local-slm"}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dadid::daemon::model
