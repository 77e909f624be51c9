#pragma once

// Shared by the model client tests: turn lists, golden files and the answer
// bodies of the two wire formats.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "daemon/model/scoring.hpp"

namespace dadid::daemon::model::test_support {

using scoring::TurnInput;
using protocol::Authorship;

// seq 1..n, odd turns human prompts, even turns assistant answers.
inline std::vector<TurnInput> alternating_turns(int n) {
  std::vector<TurnInput> out;
  for (int i = 1; i <= n; ++i) {
    const bool user = i % 2 == 1;
    out.push_back({i, user ? "user" : "assistant", fmt::format("turn {}", i),
                   user ? Authorship::kHuman : Authorship::kUnknown});
  }
  return out;
}

// The 3-turn window every request-body golden is made from.
inline std::vector<TurnInput> three_turns() {
  return {
      {7, "user", "Use the existing retry helper, not a new one; keep the diff under 50 lines.", Authorship::kHuman},
      {8, "assistant", "Refactored fetch() to call retry_with_backoff \u2014 \"done\".", Authorship::kUnknown},
      {9, "tool", "", Authorship::kUnknown},
  };
}

// Compares `actual` with the golden file; DADID_UPDATE_GOLDEN=1 rewrites it.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(DADID_SOURCE_DIR) + "/daemon/model/tests/golden/" + name;
  if (std::getenv("DADID_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

// An Anthropic Messages answer with one forced tool block.
inline std::string messages_answer(std::string_view tool, const nlohmann::json& input,
                                   std::string_view stop = "tool_use") {
  return json::write_value({{"content", nlohmann::json::array({{{"type", "tool_use"}, {"name", tool}, {"input", input}}})},
                            {"stop_reason", stop}});
}

// A chat-completions answer with one forced tool call.
inline std::string chat_answer(std::string_view tool, const nlohmann::json& input,
                               std::string_view finish = "tool_calls") {
  return json::write_value(
      {{"choices", nlohmann::json::array({{{"message", {{"tool_calls", nlohmann::json::array({{{"function",
                                                                                                  {{"name", tool},
                                                                                                   {"arguments", json::write_value(input)}}}}})}}},
                                           {"finish_reason", finish}}})}});
}

// A chat-completions answer whose assistant text is `content`.
inline std::string content_answer(std::string_view content) {
  return json::write_value(
      {{"choices", nlohmann::json::array({{{"message", {{"role", "assistant"}, {"content", content}}},
                                           {"finish_reason", "stop"}}})}});
}

// `text` followed by spaces up to `size` bytes (white space after a JSON
// document is allowed).
inline std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

}  // namespace dadid::daemon::model::test_support
