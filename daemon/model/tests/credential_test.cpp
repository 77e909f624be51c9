#include <gtest/gtest.h>

#include "daemon/model/credential.hpp"
#include "daemon/model/local_runtime.hpp"
#include "daemon/model/tests/runtime_address.hpp"

namespace dadid::daemon::model {
namespace {

constexpr std::string_view kBadAddress = "config error: local runtime baseUrl must be http://127.0.0.1:<1..65535>";

using test_support::address;

TEST(LocalRuntimeBaseUrlTest, AcceptsOnlyTheLoopbackLiteralWithAPort) {
  struct Case {
    std::string_view in;
    std::string_view normalised;  // empty: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:08080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:1", "http://127.0.0.1:1"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
      {"http://127.0.0.1:0000065535", "http://127.0.0.1:65535"},
      {"http://127.0.0.1:0", ""},
      {"http://127.0.0.1:000", ""},
      {"http://127.0.0.1:65536", ""},
      {"http://127.0.0.1:99999999999999999999", ""},
      {"http://127.0.0.1:", ""},
      {"http://127.0.0.1", ""},
      {"http://127.0.0.1:8080/", ""},
      {"http://127.0.0.1:8080/v1", ""},
      {"http://localhost:8080", ""},
      {"http://[::1]:8080", ""},
      {"http://127.0.0.2:8080", ""},
      {"https://127.0.0.1:8080", ""},
      {"HTTP://127.0.0.1:8080", ""},
      {"http://127.0.0.1:+8080", ""},
      {"http://127.0.0.1:-1", ""},
      {" http://127.0.0.1:8080", ""},
      {"http://127.0.0.1:8080 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto parsed = LocalRuntimeBaseUrl::parse(c.in);
    if (c.normalised.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().display(), kBadAddress);
      EXPECT_EQ(LocalRuntimeBaseUrl::try_from(c.in).error(), kBadAddress);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().display();
      EXPECT_EQ(parsed->text(), c.normalised);
    }
  }
}

TEST(ModelProviderTest, ProviderTextIsMatchedExactly) {
  for (std::string_view bad : {"OpenAI", "Anthropic", " anthropic", "local_slm", "local-slm ", ""}) {
    const auto p = model_provider_try_from(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error(), fmt::format("unknown model provider '{}' (expected anthropic | openai | openrouter | local-slm)",
                                     bad));
  }
}

TEST(ModelCredentialTest, DecodesStoredText) {
  using P = ModelProvider;
  struct Case {
    std::string_view name;
    std::string_view stored;
    std::optional<ModelCredential> expected;
    std::string_view error;  // with `expected` absent: the whole display text
  };
  const Case cases[] = {
      {"bare key in white space", "  sk-ant-123 \n", ModelCredential{P::Anthropic, "sk-ant-123", std::nullopt}, ""},
      {"bare key in Unicode white space", "\u3000sk-ant-1\u00a0\t", ModelCredential{P::Anthropic, "sk-ant-1", {}}, ""},
      {"empty text", "", ModelCredential{P::Anthropic, "", std::nullopt}, ""},
      {"white space only", " \n\t ", ModelCredential{P::Anthropic, "", std::nullopt}, ""},
      {"openai", R"({"provider":"openai","key":"sk-1"})", ModelCredential{P::OpenAi, "sk-1", std::nullopt}, ""},
      {"surrounded by white space", " \n{ \"provider\" : \"openrouter\", \"key\": \"k\" }\n",
       ModelCredential{P::OpenRouter, "k", std::nullopt}, ""},
      {"null address", R"({"provider":"openai","key":"sk","localRuntimeBaseUrl":null})",
       ModelCredential{P::OpenAi, "sk", std::nullopt}, ""},
      {"local runtime", R"({"provider":"local-slm","key":"","localRuntimeBaseUrl":"http://127.0.0.1:8080"})",
       ModelCredential{P::LocalSlm, "", address("http://127.0.0.1:8080")}, ""},
      {"leading zeros normalised", R"({"provider":"local-slm","key":"","localRuntimeBaseUrl":"http://127.0.0.1:0042"})",
       ModelCredential{P::LocalSlm, "", address("http://127.0.0.1:42")}, ""},
      {"unknown member", R"({"provider":"openai","key":"sk","extra":1})", std::nullopt,
       "config error: decode stored model credential: unknown field `extra`, expected one of `provider`, `key`, "
       "`localRuntimeBaseUrl` at line 1 column 40"},
      {"missing key", R"({"provider":"openai"})", std::nullopt,
       "config error: decode stored model credential: missing field `key` at line 1 column 21"},
      {"missing provider", R"({"key":"sk"})", std::nullopt,
       "config error: decode stored model credential: missing field `provider` at line 1 column 12"},
      {"duplicate key", R"({"provider":"openai","key":"a","key":"b"})", std::nullopt,
       "config error: decode stored model credential: duplicate field `key` at line 1 column 37"},
      {"unknown provider", R"({"provider":"OpenAI","key":"sk"})", std::nullopt,
       "config error: decode stored model credential: unknown model provider 'OpenAI' (expected anthropic | openai | "
       "openrouter | local-slm) at line 1 column 20"},
      {"bad address", R"({"provider":"local-slm","key":"","localRuntimeBaseUrl":"http://localhost:8080"})",
       std::nullopt,
       "config error: decode stored model credential: config error: local runtime baseUrl must be "
       "http://127.0.0.1:<1..65535> at line 1 column 78"},
      {"trailing text", R"({"provider":"openai","key":"sk"} x)", std::nullopt,
       "config error: decode stored model credential: trailing characters at line 1 column 34"},
      {"local-slm with null address", R"({"provider":"local-slm","key":"","localRuntimeBaseUrl":null})",
       std::nullopt, "config error: local-slm credential requires an empty key and verified runtime base URL"},
      {"local-slm with a key", R"({"provider":"local-slm","key":"k","localRuntimeBaseUrl":"http://127.0.0.1:1"})",
       std::nullopt, "config error: local-slm credential requires an empty key and verified runtime base URL"},
      {"hosted with an address", R"({"provider":"anthropic","key":"k","localRuntimeBaseUrl":"http://127.0.0.1:1"})",
       std::nullopt, "config error: cloud model credential cannot override its provider base URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ModelCredential::decode(c.stored);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_TRUE(*got == *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

TEST(ModelCredentialTest, DecodeErrorsNeverShowTheKey) {
  for (std::string_view stored : {R"({"provider":"openai","key":12345678})", R"({"provider":"openai","key":["s3cr3t"]})",
                                  R"({"provider":"openai","key":"s3cr3t\q"})", R"({"provider":"nope","key":"s3cr3t"})"}) {
    const auto got = ModelCredential::decode(stored);
    ASSERT_FALSE(got) << stored;
    EXPECT_EQ(got.error().display().find("s3cr3t"), std::string::npos) << got.error().display();
    EXPECT_EQ(got.error().display().find("12345678"), std::string::npos) << got.error().display();
  }
}

TEST(ModelCredentialTest, OpenAiCredentialRoundTripsAsA31ByteObject) {
  const ModelCredential c{ModelProvider::OpenAi, "k", std::nullopt};
  const auto text = ModelCredential::encode(c);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, R"({"provider":"openai","key":"k"})");
  EXPECT_EQ(text->size(), 31u);
  const auto back = ModelCredential::decode(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == c);
}

TEST(ModelCredentialTest, EncodeWritesTheAddressAndRefusesBadShapes) {
  const auto local = ModelCredential::encode({ModelProvider::LocalSlm, "", address("http://127.0.0.1:9")});
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, R"({"provider":"local-slm","key":"","localRuntimeBaseUrl":"http://127.0.0.1:9"})");
  const auto escaped = ModelCredential::encode({ModelProvider::Anthropic, "a\"b\\c", std::nullopt});
  ASSERT_TRUE(escaped);
  EXPECT_EQ(ModelCredential::decode(*escaped)->key, "a\"b\\c");

  struct Case {
    ModelCredential credential;
    std::string_view error;
  };
  const Case cases[] = {
      {{ModelProvider::Anthropic, "k", address("http://127.0.0.1:1")},
       "config error: cloud model credential cannot override its provider base URL"},
      {{ModelProvider::LocalSlm, "k", address("http://127.0.0.1:1")},
       "config error: local-slm credential requires an empty key and verified runtime base URL"},
      {{ModelProvider::LocalSlm, "", std::nullopt},
       "config error: local-slm credential requires an empty key and verified runtime base URL"},
      {{ModelProvider::OpenAi, "bad\xff", std::nullopt},
       "config error: encode model credential: the key is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto got = ModelCredential::encode(c.credential);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), c.error);
  }
}

}  // namespace
}  // namespace dadid::daemon::model
