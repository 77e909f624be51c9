#pragma once

#include "slm/api/chat_request.hpp"
#include "slm/api/embeddings.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qx_slm::api::testing {

// "ok" or the decoding error's whole text (message, line and column).
inline std::string outcome(std::string_view body) {
  auto r = decode_chat_request(body);
  return r ? std::string("ok") : r.error().text();
}

// The error message alone (no position), or "ok".
inline std::string message(std::string_view body) {
  auto r = decode_chat_request(body);
  return r ? std::string("ok") : r.error().message;
}

// A minimal valid request with `extra` members after model and messages.
inline std::string with(std::string_view extra) {
  std::string body = R"({"model":"qwen3-0.6b","messages":[])";
  if (!extra.empty()) {
    body += ",";
    body += extra;
  }
  body += "}";
  return body;
}

// A request whose only message is `message`.
inline std::string with_message(std::string_view message) {
  return std::string(R"({"model":"m","messages":[)") + std::string(message) + "]}";
}

// A request's extra members and what reading it gives.
struct ExtraCase {
  std::string extra;     // members added to a minimal request
  std::string expected;  // "ok" or the reader's message
};

inline void expect_all(const std::vector<ExtraCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(message(with(c.extra)), c.expected) << c.extra;
}

}  // namespace qx_slm::api::testing
