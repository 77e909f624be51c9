#pragma once

// JSON-RPC 2.0 as the MCP server speaks it: the three members it reads of a
// request, and the reply objects it writes (keys in ascending order: "error"
// or "result" beside "id" and "jsonrpc").

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dadid::daemon::mcp::jsonrpc {

// The "id" member of an object request (a null id is present); absent for a
// notification and for anything that is not an object.
std::optional<nlohmann::json> id_of(const nlohmann::json& request);
// The "method" member when it is a string; empty otherwise.
std::string method_of(const nlohmann::json& request);
// The "params" member; an empty object when there is none.
nlohmann::json params_of(const nlohmann::json& request);

// Replies; an absent id is written as null.
nlohmann::json success(const std::optional<nlohmann::json>& id, nlohmann::json result);
nlohmann::json error(const std::optional<nlohmann::json>& id, std::int64_t code, std::string message);

// A success reply written as compact text with `result_json` (compact JSON
// text) spliced in as the result, for results kept as text.
std::string success_text(const std::optional<nlohmann::json>& id, std::string_view result_json);

}  // namespace dadid::daemon::mcp::jsonrpc
