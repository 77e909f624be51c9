/*
 * Checks how a capability document from a vivuzedirivu server is decoded, held against a minimum
 * profile, and reduced to success or one DaemonError. The first test feeds documents straight to
 * the decoder and the profile check; the others go through negotiate_memory_backend, mostly
 * against a local mock HTTP server whose recorded requests show what was sent. Error kinds stay
 * apart: an unmet profile or a bad address is a config error, while an undecodable or non-success
 * answer is a database error.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dadid_testing/ports.hpp"
#include "dadid_testing/mock_http.hpp"
#include "daemon/memory/hosted_provider.hpp"
#include "daemon/memory/negotiation.hpp"

namespace dadid::daemon::memory {
namespace {

using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;

// Meets the profile while carrying more than it asks for: a third ingest mode, an unknown
// extension with a number as its value, and an unknown top-level field. Decoding has to tolerate
// all three.
constexpr const char* kGood =
    R"({"version":1,"ingest_modes":["verbatim","text","other"],"search":true,"retrieval":"semantic",)"
    R"("deterministic_fast_path":true,"extensions":{"health":true,"versioning":true,"extra":1},"vendor":"x"})";

// Returns the bare message without an error kind, so the same text serves both the direct profile
// test and the comparisons with DaemonError::config.
std::string unmet(const std::string& reason) {
  return "vivuzedirivu core capabilities do not meet Dadid minimum: " + reason;
}

// Only the address varies between tests. The second value is the key, and the fetch test checks
// that no authorization header goes out with the request.
config::VivuzeDirivuConfig negotiation_config_for(std::string base_url) {
  return {std::move(base_url), "sk-secret", "u-1", "laptop"};
}

// Several documents break more than one rule, and only the first broken rule is reported. Version
// 2 with no modes and search false yields just the version message; empty extensions yield health,
// not versioning.
TEST(CoreCapabilities, ProfileChecksGiveTheirReasonsInOrder) {
  // Absent fields decode to defaults instead of failing: version becomes 0, retrieval becomes the
  // empty text and the flags become false. The retrieval name is compared with its letter case, so
  // "Semantic" is not accepted.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ingest_modes":["text","verbatim"],"search":true,"retrieval":"semantic","deterministic_fast_path":true,"extensions":{"health":true,"versioning":true}})",
       unmet("version 0 unsupported (Dadid accepts 1..=1)")},
      {R"({"version":2,"ingest_modes":[],"search":false,"extensions":{}})",
       unmet("version 2 unsupported (Dadid accepts 1..=1)")},
      {R"({"version":1,"ingest_modes":["verbatim"],"search":false,"extensions":{}})",
       unmet("ingest_modes missing \"text\"")},
      {R"({"version":1,"ingest_modes":["text"],"search":false,"extensions":{}})",
       unmet("ingest_modes missing \"verbatim\"")},
      {R"({"version":1,"ingest_modes":["verbatim","text","other"],"search":false,"extensions":{}})",
       unmet("search is false")},
      {R"({"version":1,"ingest_modes":["text","verbatim"],"search":true,"retrieval":"Semantic","extensions":{}})",
       unmet("retrieval is \"Semantic\", expected \"semantic\"")},
      {R"({"version":1,"ingest_modes":["text","verbatim"],"search":true,"extensions":{}})",
       unmet("retrieval is \"\", expected \"semantic\"")},
      {R"({"version":1,"ingest_modes":["text","verbatim"],"search":true,"retrieval":"semantic","extensions":{}})",
       unmet("deterministic_fast_path is false")},
      {R"({"version":1,"ingest_modes":["text","verbatim"],"search":true,"retrieval":"semantic","deterministic_fast_path":true,"extensions":{}})",
       unmet("extensions.health is false")},
      {R"({"version":1,"ingest_modes":["text","verbatim"],"search":true,"retrieval":"semantic","deterministic_fast_path":true,"extensions":{"health":true}})",
       unmet("extensions.versioning is false")},
      {kGood, ""},
  };
  for (const auto& [doc, reason] : cases) {
    // Decoding must succeed even for documents that miss the profile; otherwise the reason would
    // come from the decoder and not from the check.
    auto caps = json::read_text<CoreCapabilities>(doc);
    ASSERT_TRUE(caps.has_value()) << doc << ": " << caps.error().text();
    auto r = caps->assert_meets_dadid_minimum();
    // An empty reason marks the document that is expected to pass.
    if (reason.empty()) {
      EXPECT_TRUE(r.has_value()) << doc;
    } else {
      ASSERT_FALSE(r.has_value()) << doc;
      EXPECT_EQ(r.error(), DaemonError::config(reason));
    }
  }
}

TEST(NegotiateMemoryBackend, OtherBackEndsSendNothing) {
  MockHttpServer mock;
  const auto section = std::optional(negotiation_config_for(mock.base_url()));
  // Having no backend at all counts as another backend, and so does "VivuzeDirivu", because the
  // name is matched with its exact letter case.
  for (const std::optional<std::string>& backend :
       {std::optional<std::string>(), std::optional<std::string>("sqlite"), std::optional<std::string>("stub"),
        std::optional<std::string>("VivuzeDirivu")}) {
    // Success must not depend on the section here: it is accepted both when present and when
    // absent.
    EXPECT_TRUE(negotiate_memory_backend(backend, section).has_value());
    EXPECT_TRUE(negotiate_memory_backend(backend, std::nullopt).has_value());
  }
  // The section pointed at this running server, so a fetch made by mistake would have been
  // recorded.
  EXPECT_TRUE(mock.requests().empty());
  EXPECT_EQ(negotiate_memory_backend("vivuzedirivu", std::nullopt).error(),
            DaemonError::config("memory_backend = \"vivuzedirivu\" requires an [vivuzedirivu] config section"));
}

TEST(NegotiateMemoryBackend, FetchesWithoutTheKeyAndLogsOnceWhenMet) {
  MockHttpServer mock([](const RecordedRequest&) { return MockResponse{200, kGood}; });
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // Level and message only, so the comparison below does not depend on a timestamp or logger name.
  sink->set_pattern("%l %v");
  // The default logger is shared by the whole process, so the sink is removed right after the call
  // and before the first assertion that can leave the test. The pop relies on this sink still
  // being the last one.
  spdlog::default_logger()->sinks().push_back(sink);
  auto r = negotiate_memory_backend("vivuzedirivu", negotiation_config_for(mock.base_url()));
  spdlog::default_logger()->sinks().pop_back();
  ASSERT_TRUE(r.has_value()) << r.error().display();

  const auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/capabilities");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_TRUE(requests[0].body.empty());
  auto lines = sink->last_formatted();
  // Formatted lines keep their line ending, which differs between platforms, so it is stripped
  // before the exact comparison.
  for (auto& line : lines) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info vivuzedirivu core capabilities satisfy Dadid minimum profile"),
            1);
}

TEST(NegotiateMemoryBackend, AnswerCases) {
  const std::string undecodable = "vivuzedirivu capabilities: deserialize response: error decoding response body";
  // A missing extensions object, a repeated key and a negative version all end in the same decode
  // error. A missing retrieval does not: it decodes as empty text and fails later, in the profile
  // check, as a config error.
  const std::pair<MockResponse, DaemonError> cases[] = {
      {{200, R"({"version":1,"ingest_modes":["text","verbatim"],"search":true})"},
       DaemonError::database(undecodable)},
      {{200, R"({"version":1,"version":1,"ingest_modes":[],"search":true,"extensions":{}})"},
       DaemonError::database(undecodable)},
      {{200, R"({"version":-1,"ingest_modes":[],"search":true,"extensions":{}})"}, DaemonError::database(undecodable)},
      {{200, R"({"version":1,"ingest_modes":["text","verbatim"],"search":true,"extensions":{}})"},
       DaemonError::config(unmet("retrieval is \"\", expected \"semantic\""))},
      {{200, R"({"version":1,"ingest_modes":["text","verbatim"],"search":true,"retrieval":"semantic","deterministic_fast_path":true,"extensions":{}})"},
       DaemonError::config(unmet("extensions.health is false"))},
      {{503, "maintenance"},
       DaemonError::database("vivuzedirivu capabilities: HTTP 503 Service Unavailable: maintenance")},
  };
  for (const auto& [answer, error] : cases) {
    // Each case gets its own server. The handler holds answer by reference, which stays valid
    // because the server is destroyed at the end of the same loop pass.
    MockHttpServer mock([&](const RecordedRequest&) { return answer; });
    auto r = negotiate_memory_backend("vivuzedirivu", negotiation_config_for(mock.base_url()));
    ASSERT_FALSE(r.has_value()) << answer.body;
    EXPECT_EQ(r.error(), error) << answer.body;
  }
}

TEST(NegotiateMemoryBackend, UnreachableOrRefusedBaseUrlsAreConfigErrors) {
  // Nothing listens on this port, so the connection itself fails. Only the start of the message is
  // compared; the detail after it is left open.
  auto r = negotiate_memory_backend("vivuzedirivu", negotiation_config_for("http://127.0.0.1:" + std::to_string(dadid::testing::closed_loopback_port())));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DaemonError::Kind::Config);
  EXPECT_TRUE(r.error().payload().starts_with("vivuzedirivu capabilities: network error: ")) << r.error().payload();

  // The complete refusal text shows that the address rule decided this case; a failed lookup or
  // connection would carry the network error prefix checked above.
  auto refused = negotiate_memory_backend("vivuzedirivu", negotiation_config_for("http://memory.example.invalid"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DaemonError::config("vivuzedirivu base_url refused: plain http is allowed only for a "
                                                 "loopback host (127.0.0.0/8, ::1 or localhost); use https"));
}

}  // namespace
}  // namespace dadid::daemon::memory
