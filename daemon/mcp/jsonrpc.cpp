/*
 * Reads members out of an already parsed request and builds the replies to it. The readers accept
 * any JSON value and never report an error: what is missing or has an unfit type comes back as an
 * empty value, and the caller decides what that means. Replies are built as JSON values, except
 * where a result is already text and is joined in directly.
 */
#include "daemon/mcp/jsonrpc.hpp"

#include "dadid_json/writer.hpp"

namespace dadid::daemon::mcp::jsonrpc {

std::optional<nlohmann::json> id_of(const nlohmann::json& request) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find("id");
  if (it == request.end()) return std::nullopt;
  return *it;
}

std::string method_of(const nlohmann::json& request) {
  if (!request.is_object()) return {};
  const auto it = request.find("method");
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

nlohmann::json params_of(const nlohmann::json& request) {
  if (request.is_object()) {
    const auto it = request.find("params");
    // Returned whatever its type, so the caller has to check that it is an object.
    if (it != request.end()) return *it;
  }
  return nlohmann::json::object();
}

nlohmann::json success(const std::optional<nlohmann::json>& id, nlohmann::json result) {
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = id.value_or(nullptr);
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

nlohmann::json error(const std::optional<nlohmann::json>& id, std::int64_t code, std::string message) {
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = {{"code", code}, {"message", std::move(message)}};
  reply["id"] = id.value_or(nullptr);
  reply["jsonrpc"] = "2.0";
  return reply;
}

// The keys are written by hand in the order the other replies have. Id 7 with the result {} gives
// {"id":7,"jsonrpc":"2.0","result":{}}. The result text is not checked, so malformed text would
// spoil the whole reply.
std::string success_text(const std::optional<nlohmann::json>& id, std::string_view result_json) {
  std::string out = "{\"id\":";
  json::append_value(out, id.value_or(nullptr));
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  out += result_json;
  out += '}';
  return out;
}

}  // namespace dadid::daemon::mcp::jsonrpc
