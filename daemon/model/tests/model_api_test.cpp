/*
 * Runs ModelApi, validate_key and ModelHttpClient against loopback mock servers and closed ports.
 * A ModelApi comes either from for_provider, which carries the built-in endpoints, or from api_on,
 * which points the hosted providers at a mock. The base URL taken from it is passed to
 * validate_key together with the client from http(), and the mock's recorded requests then show
 * what was really sent. The tests of BaseUrlForCredential share one set of verified local origins,
 * so their steps depend on running in order.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "dadid_testing/ports.hpp"
#include "dadid_testing/mock_http.hpp"
#include "daemon/model/model_api.hpp"
#include "daemon/model/tests/runtime_address.hpp"

namespace dadid::daemon::model {
namespace {

using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;

using test_support::address;

// A loopback port with nothing listening on it.
std::uint16_t closed_port() { return dadid::testing::closed_loopback_port(); }

// The third endpoint, used for OpenRouter, gets "/api" added like its built-in default. One mock
// can then stand for the hosted providers, and the recorded path still tells whether the suffix
// was kept, as in /api/v1/key.
ModelApi api_on(const std::string& base) {
  return ModelApi(ModelApi::TestEndpoints{}, ProviderEndpoints{base, base, base + "/api"});
}

TEST(ModelApiTest, ForProviderHasTheBuiltInEndpoints) {
  const auto api = ModelApi::for_provider(ModelProvider::Anthropic);
  ASSERT_TRUE(api);
  // The local model server is left out because it has no default; its error is checked further
  // down.
  for (auto p : {ModelProvider::Anthropic, ModelProvider::OpenAi, ModelProvider::OpenRouter}) {
    const auto url = api->default_base_url(p);
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with("https://")) << *url;
  }
  // Dereferencing is allowed here because the loop has asserted a value for this same provider.
  EXPECT_TRUE(api->default_base_url(ModelProvider::OpenRouter)->ends_with("/api"));
  const std::string no_default =
      "config error: local-slm has no default endpoint; activate a verified runtime through PUT /model/local-runtime";
  // The lookup and the factory must fail with the same text, since both are asked for an endpoint
  // that does not exist.
  EXPECT_EQ(api->default_base_url(ModelProvider::LocalSlm).error().display(), no_default);
  EXPECT_EQ(ModelApi::for_provider(ModelProvider::LocalSlm).error().display(), no_default);
  EXPECT_TRUE(ModelApi::for_provider(ModelProvider::OpenRouter));
}

TEST(ModelApiTest, BaseUrlForCredential) {
  const std::string unverified =
      "config error: local-slm runtime origin has not been verified by this daemon process; re-activate it through "
      "PUT /model/local-runtime";
  const ModelCredential local{ModelProvider::LocalSlm, "", address("http://127.0.0.1:8080")};
  // The port is written 08080 on purpose. Decoding must accept it and reduce it to 8080, or the
  // lookup below would not match the verified origin.
  const auto stored_with_zeros =
      ModelCredential::decode(R"({"provider":"local-slm","key":"","localRuntimeBaseUrl":"http://127.0.0.1:08080"})");
  ASSERT_TRUE(stored_with_zeros);

  auto api = ModelApi::for_provider(ModelProvider::Anthropic).value();
  ModelApi copy = api;  // shares the verified set
  const auto& defaults = default_endpoints();

  // The steps form a sequence, not independent cases: `before` changes the shared verified set
  // just ahead of the lookup, and later rows rely on what earlier rows did. Moving a row can
  // change its expected value.
  struct Step {
    std::string_view name;
    std::function<void()> before;
    const ModelApi* api;
    ModelCredential credential;
    std::string expected;  // a URL, or an error's display text
  };
  // Built on its own instead of copied, so it has no part in the set that `api` and `copy` share.
  // It plays the role of a new daemon process.
  const ModelApi restarted = ModelApi::for_provider(ModelProvider::Anthropic).value();
  // Sharing is tested in both directions: the mark is made through `api` and read through `copy`,
  // and the later removal is made through `copy` and read through `api`. Between them, port 8081
  // stays unverified although 8080 is verified, and forgetting port 9 leaves 8080 in place.
  const Step steps[] = {
      {"hosted: key not looked at", [] {}, &api, {ModelProvider::OpenAi, "", std::nullopt}, defaults.openai},
      {"openrouter", [] {}, &api, {ModelProvider::OpenRouter, "k", std::nullopt}, defaults.openrouter},
      {"anthropic", [] {}, &api, {ModelProvider::Anthropic, "k", std::nullopt}, defaults.anthropic},
      {"local without address", [] {}, &api, {ModelProvider::LocalSlm, "", std::nullopt},
       "config error: local-slm credential has no verified runtime base URL"},
      {"unverified", [] {}, &api, local, unverified},
      {"verified through a copy", [&] { api.mark_local_runtime_verified(local.local_runtime_base_url.value()); },
       &copy, local, "http://127.0.0.1:8080"},
      {"stored with leading zeros", [] {}, &api, *stored_with_zeros, "http://127.0.0.1:8080"},
      {"after restart", [] {}, &restarted, local, unverified},
      {"other port", [] {}, &api, {ModelProvider::LocalSlm, "", address("http://127.0.0.1:8081")}, unverified},
      {"forgetting another address", [&] { api.forget_local_runtime("http://127.0.0.1:9"); }, &api, local,
       "http://127.0.0.1:8080"},
      {"forgotten", [&] { copy.forget_local_runtime("http://127.0.0.1:8080"); }, &api, local, unverified},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    const auto got = s.api->base_url_for_credential(s.credential);
    // URL and error text are folded into one string so that a single expected column serves both
    // outcomes.
    EXPECT_EQ(got ? *got : got.error().display(), s.expected);
  }
}

// What a key check answered, as text: "accepted", "rejected" or the error.
std::string outcome(const Result<KeyCheck>& r) {
  if (!r) return r.error().display();
  return *r == KeyCheck::kAccepted ? "accepted" : "rejected";
}

TEST(ValidateKeyTest, AnswersOfAllFourProviders) {
  struct Expect {
    ModelProvider provider;
    std::string_view path;
    std::string_view label;
  };
  const Expect providers[] = {
      {ModelProvider::Anthropic, "/v1/models", "anthropic"},
      {ModelProvider::OpenAi, "/v1/models", "openai"},
      {ModelProvider::OpenRouter, "/api/v1/key", "openrouter"},
      {ModelProvider::LocalSlm, "/health", "local-slm"},
  };
  for (const auto& p : providers) {
    // Status 0 is not an HTTP answer; it selects a closed port with no server behind it.
    for (int status : {200, 401, 403, 302, 500, 0}) {
      SCOPED_TRACE(fmt::format("{} {}", p.label, status));
      // Declared outside the branch so that the server lives until its requests are read, and
      // optional because status 0 starts none.
      std::optional<MockHttpServer> server;
      std::string base;
      if (status != 0) {
        server.emplace([status](const RecordedRequest&) {
          MockResponse r;
          r.status = status;
          r.body = R"({"error":"x"})";
          // The redirect points back at the same mock, so a client that followed it would leave a
          // second recorded request.
          if (status == 302) r.headers = {{"Location", "/v1/elsewhere"}};
          return r;
        });
        base = server->base_url();
      } else {
        base = "http://127.0.0.1:" + std::to_string(closed_port());
      }
      const ModelApi api = api_on(base);
      // The local server has no default base URL, so calling value() on its lookup would fail; the
      // mock's address is used directly.
      const std::string url = p.provider == ModelProvider::LocalSlm ? base : api.default_base_url(p.provider).value();
      // The key is passed for the local server too, which lets the header checks below show that
      // it is not sent.
      const auto got = outcome(validate_key(p.provider, api.http(), url, "sk-test-key"));

      std::string expected;
      // The local server's answer is two-valued: 302, 500 and even a closed port count as
      // "rejected". A hosted provider rejects only on 401 and 403, while 500 from OpenAI gives
      // "http error: openai validate returned unexpected status 500".
      if (status == 200) {
        expected = "accepted";
      } else if (p.provider == ModelProvider::LocalSlm || status == 401 || status == 403) {
        expected = "rejected";
      } else if (status != 0) {
        expected = fmt::format("http error: {} validate returned unexpected status {}", p.label, status);
      }
      // The end of a transport message comes from the HTTP layer, so only its prefix is compared.
      // The key must not appear anywhere in it.
      if (status == 0 && p.provider != ModelProvider::LocalSlm) {
        EXPECT_TRUE(got.starts_with(fmt::format("http error: {} validate transport: ", p.label))) << got;
        EXPECT_EQ(got.find("sk-test-key"), std::string::npos);
        continue;
      }
      EXPECT_EQ(got, expected);
      // Only the local server with status 0 gets here without a mock to inspect.
      if (!server) continue;

      const auto requests = server->requests();
      ASSERT_EQ(requests.size(), 1u);  // a 302 is not followed
      const auto& h = requests[0].headers;
      EXPECT_EQ(requests[0].method, "GET");
      EXPECT_EQ(requests[0].target, p.path);
      EXPECT_TRUE(requests[0].body.empty());
      switch (p.provider) {
        case ModelProvider::Anthropic:
          EXPECT_EQ(h.at("x-api-key"), "sk-test-key");
          EXPECT_EQ(h.at("anthropic-version"), "2023-06-01");
          EXPECT_FALSE(h.contains("authorization"));
          break;
        case ModelProvider::OpenAi:
        case ModelProvider::OpenRouter:
          EXPECT_EQ(h.at("authorization"), "Bearer sk-test-key");
          EXPECT_FALSE(h.contains("x-api-key"));
          break;
        case ModelProvider::LocalSlm:
          EXPECT_FALSE(h.contains("authorization"));
          EXPECT_FALSE(h.contains("x-api-key"));
          break;
      }
    }
  }
}

TEST(ValidateKeyTest, AKeyThatCannotBeSentIsATransportErrorWithoutTheKey) {
  MockHttpServer server;
  const ModelApi api = api_on(server.base_url());
  // The explicit length 6 keeps the NUL inside the view; built from the literal alone, the view
  // would end after "sk".
  for (std::string_view key : {std::string_view("sk-evil\r\nx-injected: 1"), std::string_view("sk\0nul", 6), std::string_view("sk\x01"), std::string_view("sk\x7f")}) {
    const auto got = validate_key(ModelProvider::OpenAi, api.http(), server.base_url(), key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "http error: openai validate transport: invalid value of header `Authorization`");
  }
  // The server was up and reachable, so an empty list shows that the key was refused before a
  // request went out.
  EXPECT_TRUE(server.requests().empty());
}

TEST(ModelHttpClientTest, CredentialsGoOnlyOverHttpsOrToLoopback) {
  MockHttpServer server;
  const ModelHttpClient client;
  struct Case {
    std::string url;
    net::Header header;
    bool refused;
  };
  // Being on loopback is not enough, as the ftp row shows. The refused http rows use a reserved
  // name that does not resolve, so a client that tried to send would report a transfer error, not
  // a refusal.
  const Case cases[] = {
      {"http://model.example.invalid/v1", {"x-api-key", "k"}, true},
      {"http://model.example.invalid/v1", {"Authorization", "Bearer k"}, true},
      {"http://model.example.invalid/v1", {"X-Token", "k", true}, true},
      {"ftp://127.0.0.1/v1", {"x-api-key", "k"}, true},
      {server.base_url() + "/v1", {"x-api-key", "k"}, false},
      {server.base_url() + "/v1", {"authorization", "Bearer k", true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.header.name);
    const auto got = client.get(c.url, {c.header});
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, net::NetError::Kind::kRefused);
      EXPECT_TRUE(got.error().message.starts_with("credential not sent: ")) << got.error().message;
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->status, 200);
    }
  }
  // Without a credential, plain http to any host is left to the transport.
  const auto plain = client.get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x", {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, net::NetError::Kind::kTransfer);
  // These are the two permitted rows; nothing else reached the mock.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ModelHttpClientTest, PostJsonHonoursItsOwnTimeOut) {
  MockHttpServer server([](const RecordedRequest&) {
    MockResponse r;
    // Far longer than the 200 ms given to post_json, so the call can end only through its own time
    // limit.
    r.delay = std::chrono::seconds(30);
    return r;
  });
  const ModelHttpClient client;
  const auto got = client.post_json(server.base_url() + "/v1/chat/completions", {}, R"({"a":1})",
                                    std::chrono::milliseconds(200));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, net::NetError::Kind::kTransfer);
  // The request was sent in full before the wait ran out, so it is recorded although no answer was
  // received.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
}

TEST(ModelHttpClientTest, OneClientServesConcurrentRequests) {
  // The mock answers only once all four requests are in, so they must be in
  // flight together.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  MockHttpServer server([&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Waiting releases the lock, which lets the other handlers count themselves in. The deadline
    // turns a client that sends one request at a time into a failure instead of a hang: its first
    // request would wait alone for 10 seconds and get 500.
    const bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 4; });
    MockResponse r;
    r.status = all ? 200 : 500;
    return r;
  });
  const ModelApi api = api_on(server.base_url());
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes to its own element and needs no lock; the values are
  // read only after the joins.
  std::vector<long> statuses(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const auto got = api.http().get(server.base_url() + "/ready", {});
      statuses[i] = got ? got->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200, 200}));
}

}  // namespace
}  // namespace dadid::daemon::model
