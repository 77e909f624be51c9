// The model extractor against a loopback Anthropic mock, and the field check.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "dadid_testing/mock_http.hpp"
#include "dadid_redact/scanner.hpp"
#include "daemon/extract/model.hpp"

namespace dadid::daemon::extract {
namespace {

using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;
using Kind = protocol::AgentSessionEventKind;

const std::string kGhp = "ghp_abcdefghijklmnopqrstuvwxyz0123";

std::string answer(const nlohmann::json& input) {
  return json::write_value({{"content", nlohmann::json::array({{{"type", "tool_use"},
                                                                 {"name", "record_session_memory"},
                                                                 {"input", input}}})},
                            {"stop_reason", "tool_use"}});
}

protocol::AgentSessionEvent model_ev(std::string id, Kind kind, std::optional<std::string> summary) {
  protocol::AgentSessionEvent e;
  e.id = std::move(id);
  e.session_id = "s1";
  e.kind = kind;
  e.observed_at = "2026-01-01T00:00:00.000Z";
  e.summary = std::move(summary);
  return e;
}

protocol::AgentSession model_session(std::optional<std::string> repo = std::nullopt) {
  protocol::AgentSession s;
  s.id = "s1";
  s.repo = std::move(repo);
  s.started_at = "2026-01-01T00:00:00.000Z";
  s.redaction_policy_version = "rp-3";
  return s;
}

class ModelExtraction : public ::testing::Test {
 protected:
  ModelExtraction()
      : server_([this](const RecordedRequest&) { return MockResponse{status_, body_}; }),
        api_(std::make_shared<const model::ModelApi>(
            model::ModelApi::TestEndpoints{},
            model::ProviderEndpoints{server_.base_url(), server_.base_url(), server_.base_url()})) {}

  ModelExtractor extractor(model::ModelProvider provider = model::ModelProvider::Anthropic) const {
    return ModelExtractor(api_, model::ModelCredential{provider, "sk-live-key", std::nullopt}, true);
  }
  Result<protocol::SessionMemoryDraft> run(const std::vector<protocol::AgentSessionEvent>& events,
                                           const protocol::AgentSession& s = model_session()) {
    return extractor().extract(s, events, "2026-02-02T02:02:02.002Z");
  }
  // The user message of the one request sent.
  std::string sent_prompt() const {
    const auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    return nlohmann::json::parse(requests[0].body)["messages"][0]["content"].get<std::string>();
  }

  int status_ = 200;
  std::string body_ = answer({{"problem", "p"}});
  MockHttpServer server_;
  std::shared_ptr<const model::ModelApi> api_;
};

TEST_F(ModelExtraction, TakesTheModelFieldsAsGivenWithTheEventsThatGaveLines) {
  body_ = answer({{"problem", "  flaky test  "},
                  {"workingApproach", ""},
                  {"failedApproaches", "retry loop"},
                  {"conventions", {"tabs", "no globals"}},
                  {"outcome", "green"},
                  {"rationale", "because"}});
  auto d = run({model_ev("e1", Kind::kTaskPrompt, "fix the flaky test"), model_ev("e2", Kind::kToolCall, std::nullopt),
                model_ev("e3", Kind::kCommandResult, "exit 0"), model_ev("e3", Kind::kStop, "stopped")},
               model_session("acme/app"));
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(sent_prompt(),
            "Session repo: acme/app\nEvents:\n- [TaskPrompt] fix the flaky test\n- [CommandResult] exit 0\n"
            "- [Stop] stopped");
  const auto r = server_.requests().at(0);
  EXPECT_EQ(r.target, "/v1/messages");
  EXPECT_EQ(r.headers.at("x-api-key"), "sk-live-key");
  EXPECT_EQ(r.headers.at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(d->id, "draft_s1");
  EXPECT_EQ(d->session_id, "s1");
  EXPECT_EQ(d->problem, "  flaky test  ");
  EXPECT_EQ(d->working_approach, "");
  EXPECT_EQ(d->failed_approaches, std::vector<std::string>{"retry loop"});
  EXPECT_EQ(d->conventions, (std::vector<std::string>{"tabs", "no globals"}));
  EXPECT_EQ(d->outcome, "green");
  EXPECT_EQ(d->rationale, "because");
  // Ids are not de-duplicated.
  EXPECT_EQ(d->evidence_refs, (std::vector<std::string>{"e1", "e3", "e3"}));
  EXPECT_EQ(d->extractor, protocol::ExtractorKind::kModel);
  EXPECT_EQ(d->status, protocol::DraftStatus::kUnreviewed);
  EXPECT_EQ(d->redaction_policy_version, "rp-3");
  EXPECT_EQ(d->created_at, "2026-02-02T02:02:02.002Z");
  EXPECT_FALSE(d->do_not_share);
}

TEST_F(ModelExtraction, WithoutSummariesOnlyTheHeaderIsSentAndEvidenceIsEmpty) {
  auto d = run({model_ev("e1", Kind::kToolCall, std::nullopt)});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(sent_prompt(), "Session repo: (none)\nEvents:");
  EXPECT_TRUE(d->evidence_refs.empty());
}

TEST_F(ModelExtraction, EvidenceStopsAt1024IdsButEveryLineIsSent) {
  std::vector<protocol::AgentSessionEvent> events;
  for (int i = 0; i < 1100; ++i) events.push_back(model_ev("e" + std::to_string(i), Kind::kPlan, "step"));
  auto d = run(events);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->evidence_refs.size(), 1024u);
  EXPECT_EQ(d->evidence_refs.back(), "e1023");
  const auto prompt = sent_prompt();
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 1101);
}

TEST_F(ModelExtraction, ASecretInTheEventsIsRedactedBeforeItIsSent) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  sink->set_pattern("%l %v");
  spdlog::default_logger()->sinks().push_back(sink);
  auto d = run({model_ev("e1", Kind::kTaskPrompt, "use token " + kGhp + " here")});
  spdlog::default_logger()->sinks().pop_back();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(sent_prompt(), "Session repo: (none)\nEvents:\n- [TaskPrompt] use token <redacted> here");
  EXPECT_EQ(server_.requests().at(0).body.find(kGhp), std::string::npos);
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  const auto findings = redact::scan("- [TaskPrompt] use token " + kGhp + " here").size();
  EXPECT_NE(lines[0].find("secret-scan hit on the assembled extractor prompt; redacting before send session_id=s1 "
                          "findings=" + std::to_string(findings)),
            std::string::npos);
}

TEST_F(ModelExtraction, FailuresAndTheirOrder) {
  struct Case {
    const char* name;
    nlohmann::json input;
    int status = 200;
    std::string error;
  };
  const std::string big(8193, 'x');
  const Case cases[] = {
      {"secret in conventions", {{"problem", "p"}, {"conventions", {"ok", "key " + kGhp}}}, 200,
       "policy rejected: model returned a secret in field conventions; refusing to persist the draft"},
      {"secret in a failed approach", {{"failedApproaches", {kGhp}}}, 200,
       "policy rejected: model returned a secret in field failedApproaches; refusing to persist the draft"},
      {"problem over the cap", {{"problem", big}}, 200, "http error: model field problem exceeds 8192-byte cap: 8193 bytes"},
      {"the problem is checked before the outcome", {{"outcome", kGhp}, {"problem", big}}, 200,
       "http error: model field problem exceeds 8192-byte cap: 8193 bytes"},
      {"a refused status", {{"problem", "p"}}, 500, "http error: anthropic extract returned status 500"},
  };
  for (const auto& c : cases) {
    body_ = answer(c.input);
    status_ = c.status;
    auto d = run({model_ev("e1", Kind::kTaskPrompt, "task")});
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error().display(), c.error) << c.name;
  }
}

TEST_F(ModelExtraction, NotConfiguredAndNonAnthropicKeys) {
  const auto s = model_session();
  const std::vector<protocol::AgentSessionEvent> events = {model_ev("e1", Kind::kTaskPrompt, "key " + kGhp)};
  const ModelExtractor cases[] = {
      ModelExtractor(nullptr, model::ModelCredential{}, true),
      ModelExtractor(api_, std::nullopt, true),
      ModelExtractor(api_, model::ModelCredential{}, false),
  };
  for (const auto& x : cases) {
    auto d = x.extract(s, events, "t");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().display(), "unsupported memory operation: model extractor not configured");
  }
  // The provider check comes after the prompt is built and scanned: the
  // redaction warning is logged first.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  sink->set_pattern("%l %v");
  spdlog::default_logger()->sinks().push_back(sink);
  auto d = extractor(model::ModelProvider::OpenRouter).extract(s, events, "t");
  spdlog::default_logger()->sinks().pop_back();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().display(),
            "unsupported memory operation: model extraction is implemented for anthropic only; the connected key is "
            "a openrouter key");
  EXPECT_EQ(sink->last_formatted().size(), 1u);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(extractor().kind(), protocol::ExtractorKind::kModel);
}

TEST(CheckField, Table) {
  struct Case {
    std::optional<std::string> value;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {std::string(8192, 'a'), ""},
      {std::string(8193, 'a'), "http error: model field f exceeds 8192-byte cap: 8193 bytes"},
      {"token " + kGhp, "policy rejected: model returned a secret in field f; refusing to persist the draft"},
      // A secret is refused before the length is looked at.
      {std::string(9000, 'a') + " " + kGhp,
       "policy rejected: model returned a secret in field f; refusing to persist the draft"},
  };
  for (const auto& c : cases) {
    auto r = check_field("f", c.value);
    EXPECT_EQ(r ? std::string() : r.error().display(), c.error);
  }
}

}  // namespace
}  // namespace dadid::daemon::extract
