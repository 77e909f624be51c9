/*
 * Decides whether a request may pass by its bearer token. The require functions take the token
 * with presented_token, compare it with token_matches, and differ in which stored tokens they
 * accept and what they answer when none is set.
 */
#include "daemon/http/auth.hpp"

#include <spdlog/spdlog.h>

namespace dadid::daemon::http::auth {

namespace {

constexpr std::string_view kScheme = "Bearer ";

Response refuse(int status) { return Response::empty(status); }

}  // namespace

std::optional<std::string_view> presented_token(const Request& req) {
  const std::string* value = req.header("authorization");
  if (!value) return std::nullopt;
  for (const unsigned char c : *value) {
    // The byte is unsigned, so values from 0x80 up fail the upper bound instead of turning
    // negative.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  const std::string_view v(*value);
  if (v.size() < kScheme.size() || v.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  return v.substr(kScheme.size());
}

bool token_matches(std::string_view presented, const std::optional<std::string>& stored) {
  if (!stored) return false;
  if (presented.size() != stored->size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    // A differing byte leaves a bit set in diff that later equal bytes cannot clear.
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>((*stored)[i]);
  }
  return diff == 0;
}

std::optional<Response> require_bearer(const AppState& state, const Request& req) {
  // An empty stored token counts as none: a header of just "Bearer " presents an empty token,
  // which would otherwise match it.
  if (!state.bearer_token || state.bearer_token->empty()) return refuse(401);
  const auto token = presented_token(req);
  if (!token || !token_matches(*token, state.bearer_token)) return refuse(401);
  return std::nullopt;
}

std::optional<Response> require_ingest(const AppState& state, const Request& req) {
  const auto token = presented_token(req);
  if (!token) return refuse(401);
  // Both comparisons always run.
  const bool bearer = state.bearer_token && !state.bearer_token->empty() && token_matches(*token, state.bearer_token);
  const bool capture =
      state.capture_token && !state.capture_token->empty() && token_matches(*token, state.capture_token);
  // Either token is enough here; the capture token is accepted by no other layer.
  if (bearer || capture) return std::nullopt;
  return refuse(401);
}

std::optional<Response> require_control_token(const AppState& state, const Request& req) {
  if (!state.control_token || state.control_token->empty()) {
    spdlog::warn(
        "control token not configured — merge-guard control routes are disabled; set `control_token` to enable "
        "mode changes / bypass / review-complete");
    return refuse(503);
  }
  const auto token = presented_token(req);
  if (!token || !token_matches(*token, state.control_token)) return refuse(401);
  return std::nullopt;
}

}  // namespace dadid::daemon::http::auth
