#include "daemon/session_upload/body.hpp"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "dadid_json/writer.hpp"
#include "dadid_protocol/session_stream.hpp"
#include "dadid_redact/scanner.hpp"
#include "daemon/base/ids.hpp"

namespace dadid::daemon::session_upload {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}
bool is_slash(char c) { return c == '/' || c == '\\'; }

// Calls `f` on every string value, depth first, without recursion.
template <class Json, class F>
bool any_string(Json& root, F&& f) {
  std::vector<Json*> stack{&root};
  while (!stack.empty()) {
    Json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      if (f(v->template get_ref<std::conditional_t<std::is_const_v<Json>, const std::string&, std::string&>>())) {
        return true;
      }
    } else if (v->is_structured()) {
      for (auto& child : *v) stack.push_back(&child);
    }
  }
  return false;
}

}  // namespace

nlohmann::json session_object(const protocol::AgentSession& session) {
  const nlohmann::json full = protocol::to_value(session);
  nlohmann::json out = nlohmann::json::object();
  for (const char* key : {"agent", "branch", "endedAt", "id", "origin", "redactionPolicyVersion", "startedAt",
                          "title"}) {
    auto it = full.find(key);
    out[key] = it == full.end() ? nlohmann::json(nullptr) : *it;
  }
  return out;
}

void redact_strings(nlohmann::json& value) {
  any_string(value, [](std::string& text) {
    // Most texts are clean: skip the copy for them.
    if (!redact::is_clean(text)) text = redact::redact(text);
    return false;
  });
}

bool looks_like_absolute_path(std::string_view s) {
  if (s.find("file:///") != std::string_view::npos) return true;
  const std::size_t n = s.size();
  if (n >= 2) {
    if (s[0] == '~' && s[1] == '/') return true;
    if (s[0] == '\\' && s[1] == '\\') return true;
    if (s[0] == '/' && s[1] != '/') return true;
    if (n >= 3 && is_ascii_letter(s[0]) && s[1] == ':' && is_slash(s[2])) return true;
  }
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const char prev = s[i - 1];
    const char c = s[i];
    const char next = s[i + 1];
    if (c == '/' && next != '/' && !is_name_char(prev) && prev != '/') return true;
    if (c == '\\' && next == '\\' && !is_name_char(prev)) return true;
    if (c == '~' && next == '/') return true;
    if (is_ascii_letter(c) && next == ':' && i + 2 < n && is_slash(s[i + 2]) && !is_name_char(prev)) return true;
  }
  return false;
}

Result<void> reject_absolute_paths(const nlohmann::json& value) {
  if (any_string(value, [](const std::string& text) { return looks_like_absolute_path(text); })) {
    return fail(DaemonError::policy_rejected("session upload contains an absolute local path"));
  }
  return {};
}

Result<std::string> canonical_body(const protocol::AgentSession& session,
                                   const std::vector<protocol::AgentSessionEvent>& events) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& event : events) list.push_back(protocol::to_value(event));
  nlohmann::json body = nlohmann::json::object();
  body["events"] = std::move(list);
  body["session"] = session_object(session);
  // Session texts do not pass the secret scanner on their way in; the body
  // does on its way out, before the path check and the digest.
  redact_strings(body);
  DADID_TRY(reject_absolute_paths(body));
  return json::write_value(body);
}

std::string hex_sha256(std::string_view bytes) { return sha256_hex(bytes); }

Result<std::uint32_t> checked_body_bytes(std::string_view session_id, std::uint64_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return fail(DaemonError::artifact_too_large(fmt::format("session {} body exceeds u32 length", session_id)));
  }
  auto bytes = protocol::check_session_body_size(size);
  if (!bytes) return fail(DaemonError::artifact_too_large(fmt::format("session {}: {}", session_id, bytes.error().message())));
  return *bytes;
}

}  // namespace dadid::daemon::session_upload
