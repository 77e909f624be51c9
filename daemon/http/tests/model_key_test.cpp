// The model credential routes and the local runtime routes in process, the
// hosted providers' key checks answered by a loopback mock.

#include "reports_fixture.hpp"

namespace dadid::daemon::http::testfix {
namespace {

using model::ModelCredential;
using model::ModelProvider;

constexpr const char* kPresentNone = R"({"present":false,"provider":null})";
constexpr const char* kBaseUrlMessage = R"({"error":"baseUrl must be http://127.0.0.1:<1..65535>"})";

// A loopback address where nothing listens any more.
std::string dead_url() {
  dadid::testing::MockHttpServer gone;
  return gone.base_url();
}

class ModelKeyRoutes : public ReportsServer {
 protected:
  void SetUp() override {
    ReportsServer::SetUp();
    ASSERT_TRUE(keys_->remove());
    status(200);
  }
  // Every key check answered with `code`.
  void status(int code) {
    respond_with([code](const RecordedRequest&) {
      MockResponse r;
      r.status = code;
      r.body = "{}";
      if (code == 301) r.headers = {{"Location", "https://elsewhere.example/"}};
      return r;
    });
  }
  static std::string body(const std::string& provider, const std::optional<std::string>& key) {
    nlohmann::json b = {{"provider", provider}};
    if (key) b["key"] = *key;
    return dadid::json::write_value(b);
  }
};

TEST_F(ModelKeyRoutes, RequestValidationComesBeforeAnyProviderCall) {
  start();
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::string unknown = R"j(400 {"error":"unknown provider '%s' (expected anthropic | openai | openrouter | local-slm)"})j";
  auto unknown_of = [&](const std::string& p) { return unknown.substr(0, unknown.find("%s")) + p + unknown.substr(unknown.find("%s") + 2); };
  const std::vector<Case> cases = {
      {body("OpenAI", "sk-12345678"), unknown_of("OpenAI")},
      {body(" gemini ", "sk-12345678"), unknown_of(" gemini ")},
      {body("", "sk-12345678"), unknown_of("")},
      // The provider is checked before the key.
      {body("local-slm", std::nullopt),
       R"(400 {"error":"local-slm requires PUT /model/local-runtime with a verified baseUrl"})"},
      {body(" local-slm ", "sk-12345678"),
       R"(400 {"error":"local-slm requires PUT /model/local-runtime with a verified baseUrl"})"},
      {body("openai", std::nullopt), R"(400 {"error":"key length out of bounds"})"},
      {body("openai", ""), R"(400 {"error":"key length out of bounds"})"},
      {body("openai", "          "), R"(400 {"error":"key length out of bounds"})"},
      {body("openai", "1234567"), R"(400 {"error":"key length out of bounds"})"},
      {body("openai", "  1234567  "), R"(400 {"error":"key length out of bounds"})"},
      {body("openai", std::string(513, 'k')), R"(400 {"error":"key length out of bounds"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    for (const auto& [method, path] : {std::pair{"PUT", "/model/key"}, std::pair{"POST", "/model/key/test"}}) {
      const auto r = control(method, path, c.body);
      EXPECT_EQ(status_body(r), c.answer);
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(provider_calls(), 0u);
  EXPECT_EQ(stored_text(), std::nullopt);

  // The frame refuses what is not a request record.
  EXPECT_EQ(control("PUT", "/model/key", R"({"key":"sk-12345678"})").status, 422);
  EXPECT_EQ(control("PUT", "/model/key", R"({"provider":"openai","provider":"openai"})").status, 422);
  EXPECT_EQ(control("PUT", "/model/key", R"({"provider":7})").status, 422);
}

TEST_F(ModelKeyRoutes, AcceptedKeysAreStoredTrimmedAndNeverAnswered) {
  start();
  struct Case {
    std::string body;
    std::string provider;
    std::string stored_key;
  };
  const std::string k512(512, 'k');
  const std::vector<Case> cases = {
      {body(" openai ", "  sk-12345678\t"), "openai", "sk-12345678"},
      {body("anthropic", "12345678"), "anthropic", "12345678"},
      {body("openrouter", k512), "openrouter", k512},
      // Unknown members are ignored; the record may come positionally.
      {R"({"provider":"openai","key":"sk-abcdefgh","note":"x"})", "openai", "sk-abcdefgh"},
      {R"(["anthropic","sk-positional"])", "anthropic", "sk-positional"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(status_body(control("PUT", "/model/key", c.body)), "200 {\"provider\":\"" + c.provider + "\"}");
    const auto stored = keys_->get_credential();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, (ModelCredential{*model::model_provider_try_from(c.provider), c.stored_key, std::nullopt}));
    const auto got = get("/model/key");
    EXPECT_EQ(status_body(got), "200 {\"present\":true,\"provider\":\"" + c.provider + "\"}");
    EXPECT_EQ(got.body.find(c.stored_key), std::string::npos);
  }
}

TEST_F(ModelKeyRoutes, EachProviderIsAskedOnceWithItsOwnRequest) {
  start();
  ASSERT_EQ(control("POST", "/model/key/test", body("anthropic", "sk-ant-secret")).status, 200);
  ASSERT_EQ(control("POST", "/model/key/test", body("openai", "sk-oai-secret")).status, 200);
  ASSERT_EQ(control("POST", "/model/key/test", body("openrouter", "sk-or-secret")).status, 200);
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /v1/models");
  EXPECT_EQ(seen[0].headers.at("x-api-key"), "sk-ant-secret");
  EXPECT_EQ(seen[0].headers.at("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(seen[0].headers.contains("authorization"));
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "GET /v1/models");
  EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer sk-oai-secret");
  EXPECT_FALSE(seen[1].headers.contains("x-api-key"));
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "GET /v1/key");
  EXPECT_EQ(seen[2].headers.at("authorization"), "Bearer sk-or-secret");
  for (const auto& r : seen) EXPECT_TRUE(r.body.empty());
}

TEST_F(ModelKeyRoutes, ProviderVerdictsAndFailures) {
  start();
  const ModelCredential previous{ModelProvider::Anthropic, "sk-previous", std::nullopt};
  struct Case {
    int provider_status;
    std::string put;
    std::string test;
  };
  const std::vector<Case> cases = {
      {200, R"(200 {"provider":"openai"})", R"(200 {"ok":true})"},
      {401, R"(400 {"error":"key rejected by openai"})", R"(200 {"error":"key rejected by openai","ok":false})"},
      {403, R"(400 {"error":"key rejected by openai"})", R"(200 {"error":"key rejected by openai","ok":false})"},
      {429, R"(502 {"error":"openai validate returned unexpected status 429"})",
       R"(502 {"error":"openai validate returned unexpected status 429"})"},
      {500, R"(502 {"error":"openai validate returned unexpected status 500"})",
       R"(502 {"error":"openai validate returned unexpected status 500"})"},
      {301, R"(502 {"error":"openai validate returned unexpected status 301"})",
       R"(502 {"error":"openai validate returned unexpected status 301"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider_status);
    set_credential(previous);
    status(c.provider_status);
    const auto before = provider_calls();
    EXPECT_EQ(status_body(control("PUT", "/model/key", body("openai", "sk-candidate"))), c.put);
    EXPECT_EQ(status_body(control("POST", "/model/key/test", body("openai", "sk-candidate"))), c.test);
    // One request per check, no retry, no redirect followed.
    EXPECT_EQ(provider_calls(), before + 2);
    const auto stored = keys_->get_credential();
    ASSERT_TRUE(stored && *stored);
    if (c.provider_status == 200) {
      EXPECT_EQ(**stored, (ModelCredential{ModelProvider::OpenAi, "sk-candidate", std::nullopt}));
    } else {
      EXPECT_EQ(**stored, previous);
    }
  }
}

TEST_F(ModelKeyRoutes, AProviderThatCannotBeReachedIsATransportFailure) {
  const std::string dead = dead_url();
  AppState s = full_state();
  s.model_api = std::make_shared<const model::ModelApi>(model::ModelApi::TestEndpoints{},
                                                        model::ProviderEndpoints{dead, dead, dead});
  start(std::move(s));
  const auto r = control("POST", "/model/key/test", body("openrouter", "sk-or-secret"));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"openrouter validate transport: )")) << r.body;
  EXPECT_EQ(r.body.find("sk-or-secret"), std::string::npos);
  EXPECT_EQ(control("PUT", "/model/key", body("openrouter", "sk-or-secret")).status, 502);
  EXPECT_EQ(stored_text(), std::nullopt);
}

TEST_F(ModelKeyRoutes, StoredTextsAsGetAndDeleteSeeThem) {
  start();
  EXPECT_EQ(status_body(get("/model/key")), std::string("200 ") + kPresentNone);
  EXPECT_EQ(status_body(control("DELETE", "/model/key")), std::string("200 ") + kPresentNone);
  // A bare key is an Anthropic credential.
  ASSERT_TRUE(keys_->set("sk-bare-key-text"));
  EXPECT_EQ(status_body(get("/model/key")), R"(200 {"present":true,"provider":"anthropic"})");
  // A stored text that does not decode is the store's failure, with its kind.
  ASSERT_TRUE(keys_->set(R"({"provider":"gemini","key":"sk-12345678"})"));
  const auto broken = get("/model/key");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.body.starts_with(R"({"error":"config error: decode stored model credential: )")) << broken.body;
  EXPECT_EQ(status_body(control("DELETE", "/model/key")), std::string("200 ") + kPresentNone);
  EXPECT_EQ(stored_text(), std::nullopt);
}

TEST_F(ModelKeyRoutes, LocalRuntimeAddressForms) {
  dadid::testing::MockHttpServer runtime;
  start();
  const std::string port = std::to_string(runtime.port());
  const std::vector<std::string> refused = {
      "http://127.0.0.1:0",      "http://127.0.0.1:65536",        "http://127.0.0.1:",
      "http://127.0.0.1:" + port + "/", "http://localhost:" + port, "https://127.0.0.1:" + port,
      " http://127.0.0.1:" + port, "http://127.0.0.1:" + port + " ", "http://127.0.0.1:-1",
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    EXPECT_EQ(status_body(control("PUT", "/model/local-runtime", dadid::json::write_value({{"baseUrl", url}}))),
              std::string("400 ") + kBaseUrlMessage);
  }
  EXPECT_TRUE(runtime.requests().empty());
  // Only "baseUrl" is known.
  EXPECT_EQ(control("PUT", "/model/local-runtime", R"({"baseURL":"http://127.0.0.1:8080"})").status, 422);
  EXPECT_EQ(control("PUT", "/model/local-runtime", R"({"baseUrl":"http://127.0.0.1:8080","x":1})").status, 422);

  // Leading zeros: probed and stored in the normal form.
  const auto r = control("PUT", "/model/local-runtime", "[\"http://127.0.0.1:00" + port + "\"]");
  EXPECT_EQ(status_body(r), R"(200 {"provider":"local-slm"})");
  ASSERT_EQ(runtime.requests().size(), 1u);
  EXPECT_EQ(runtime.requests()[0].method + " " + runtime.requests()[0].target, "GET /ready");
  const auto stored = keys_->get_credential();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->provider, ModelProvider::LocalSlm);
  EXPECT_EQ((*stored)->key, "");
  EXPECT_EQ((*stored)->local_runtime_base_url->text(), "http://127.0.0.1:" + port);
  EXPECT_EQ(api_->base_url_for_credential(**stored).value_or("unverified"), "http://127.0.0.1:" + port);
  EXPECT_EQ(status_body(get("/model/key")), R"(200 {"present":true,"provider":"local-slm"})");
}

TEST_F(ModelKeyRoutes, ARuntimeThatIsNotReadyChangesNothing) {
  dadid::testing::MockHttpServer runtime([](const RecordedRequest&) { return MockResponse{503, "loading"}; });
  start();
  const ModelCredential cloud{ModelProvider::OpenAi, "sk-cloud-key", std::nullopt};
  set_credential(cloud);
  EXPECT_EQ(status_body(control("PUT", "/model/local-runtime", dadid::json::write_value({{"baseUrl", runtime.base_url()}}))),
            R"(502 {"error":"local runtime is not ready"})");
  EXPECT_EQ(keys_->get_credential().value(), std::optional<ModelCredential>(cloud));
  const ModelCredential local{ModelProvider::LocalSlm, "", model::LocalRuntimeBaseUrl::parse(runtime.base_url()).value()};
  EXPECT_FALSE(api_->base_url_for_credential(local).has_value());
  // A runtime that does not answer at all is not ready either.
  EXPECT_EQ(status_body(control("PUT", "/model/local-runtime", dadid::json::write_value({{"baseUrl", dead_url()}}))),
            R"(502 {"error":"local runtime is not ready"})");
  EXPECT_EQ(keys_->get_credential().value(), std::optional<ModelCredential>(cloud));
}

TEST_F(ModelKeyRoutes, DeactivationRemovesOnlyALocalCredential) {
  dadid::testing::MockHttpServer runtime;
  start();
  const auto address = model::LocalRuntimeBaseUrl::parse(runtime.base_url()).value();
  const ModelCredential local{ModelProvider::LocalSlm, "", address};

  // A cloud key stays, and is reported.
  set_credential({ModelProvider::OpenAi, "sk-cloud-key", std::nullopt});
  EXPECT_EQ(status_body(control("DELETE", "/model/local-runtime")), R"(200 {"present":true,"provider":"openai"})");
  EXPECT_EQ(keys_->get_credential().value()->key, "sk-cloud-key");

  // An activated runtime is removed and its origin forgotten.
  ASSERT_EQ(control("PUT", "/model/local-runtime", dadid::json::write_value({{"baseUrl", runtime.base_url()}})).status, 200);
  ASSERT_TRUE(api_->base_url_for_credential(local).has_value());
  EXPECT_EQ(status_body(control("DELETE", "/model/local-runtime")), std::string("200 ") + kPresentNone);
  EXPECT_EQ(stored_text(), std::nullopt);
  EXPECT_FALSE(api_->base_url_for_credential(local).has_value());
  EXPECT_EQ(status_body(control("DELETE", "/model/local-runtime")), std::string("200 ") + kPresentNone);

  // DELETE /model/key removes a local credential but keeps the origin
  // verified; a cloud key stored over it replaces it.
  ASSERT_EQ(control("PUT", "/model/local-runtime", dadid::json::write_value({{"baseUrl", runtime.base_url()}})).status, 200);
  EXPECT_EQ(status_body(control("DELETE", "/model/key")), std::string("200 ") + kPresentNone);
  EXPECT_TRUE(api_->base_url_for_credential(local).has_value());
  ASSERT_EQ(control("PUT", "/model/local-runtime", dadid::json::write_value({{"baseUrl", runtime.base_url()}})).status, 200);
  EXPECT_EQ(status_body(control("PUT", "/model/key", body("anthropic", "sk-ant-over-local"))),
            R"(200 {"provider":"anthropic"})");
  EXPECT_EQ(keys_->get_credential().value()->provider, ModelProvider::Anthropic);
}

}  // namespace
}  // namespace dadid::daemon::http::testfix
