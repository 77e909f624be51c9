#include "dadid_protocol/slug.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace dadid::protocol {
namespace {

TEST(Slug, Cases) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"Dec: Use JWT/OAuth!", 48, "dec-use-jwt-oauth"},
      {"--a--b--", 48, "a-b"},
      {"\xC3\x9Cn\xC3\xAF" "code", 48, "n-code"},
      {std::string(60, 'Q'), 48, std::string(48, 'q')},
      {"2026-01-02T03:04:05.678Z", 48, "2026-01-02t03-04-05-678z"},
      {"!!!", 48, ""},
      {"...Use SQLite?", 48, "use-sqlite"},
      {"", 48, ""},
      // The cut may leave a dash last; it is removed, so the slug is shorter.
      {"abcd efgh", 5, "abcd"},
      {"abcd efgh", 6, "abcd-e"},
      {"abc", 0, ""},
  };
  for (const auto& [in, max, want] : cases) EXPECT_EQ(slug(in, max), want) << in << " / " << max;
}

}  // namespace
}  // namespace dadid::protocol
