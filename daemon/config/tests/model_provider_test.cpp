/*
 * Checks that provider names survive the trip to text and back, and that parsing is exact, with no
 * trimming, case folding or spelling variants.
 */
#include <gtest/gtest.h>

#include "daemon/config/model_provider.hpp"

using namespace dadid::daemon::config;

TEST(ModelProviderTest, WireStringsRoundTrip) {
  for (auto p : {ModelProvider::Anthropic, ModelProvider::OpenAi, ModelProvider::OpenRouter, ModelProvider::LocalSlm}) {
    auto back = model_provider_try_from(wire_string(p));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
  }
  EXPECT_EQ(wire_string(ModelProvider::LocalSlm), "local-slm");
}

TEST(ModelProviderTest, RefusesNearMisses) {
  // Each entry is one slip away from a real name, or empty; the message must quote the input
  // unchanged, stray spaces included.
  for (const char* bad : {"OpenAI", " openai", "local_slm", "", "anthropic "}) {
    auto r = model_provider_try_from(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), std::string("unknown model provider '") + bad +
                             "' (expected anthropic | openai | openrouter | local-slm)");
  }
}
