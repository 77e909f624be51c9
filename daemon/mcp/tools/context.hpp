#pragma once

// What every MCP tool call reads (the context, built once at start-up and
// never changed), how a tool fails, and the content envelope a tool's result
// travels in.

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/config/config.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"
#include "daemon/whisper/scorer.hpp"

namespace dadid::daemon::mcp::tools {

// What the share-approval tool needs of the connected workspace.
struct McpSharingState {
  store::LedgerPool pool;
  std::string workspace_id;
};

// The tools open the stores they need on `pool`; every store is a view of
// the one ledger pool, so holding the pool meets every use.
struct McpContext {
  std::shared_ptr<const pipeline::Pipeline> pipeline;
  store::LedgerPool pool;
  std::shared_ptr<const memory::MemoryProvider> memory;
  std::optional<McpSharingState> sharing;
  std::shared_ptr<const whisper::RelevanceScorer> scorer;
  // "now" for every review and threshold move: the system clock.
  time::Clock clock;

  // Builds the memory back end the settings select, then the default
  // pipeline over it (no replay fixtures); either builder's error unchanged.
  static Result<McpContext> from_pool(const store::LedgerPool& pool, const std::optional<std::string>& memory_backend,
                                      const std::optional<config::VivuzeDirivuConfig>& vivuzedirivu);
  // No sharing state; the heuristic scorer.
  static McpContext with_memory(std::shared_ptr<const pipeline::Pipeline> pipeline, store::LedgerPool pool,
                                std::shared_ptr<const memory::MemoryProvider> memory);
  McpContext with_scorer(std::shared_ptr<const whisper::RelevanceScorer> scorer) &&;
  McpContext with_sharing(McpSharingState sharing) &&;
};

// A request whose path parameter `name` is `value`: how a tool calls a
// feature function that a route binds.
net::server::Request request_naming(std::string name, std::string value);

// JSON-RPC error codes the server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The failure of one tool call.
class ToolCallError {
 public:
  enum class Kind {
    UnknownTool,       // no tool of that name: -32601
    InvalidArguments,  // an argument missing or malformed: -32602
    Daemon,            // failed inside the daemon: -32603
  };

  static ToolCallError unknown_tool(std::string name) { return {Kind::UnknownTool, std::move(name)}; }
  static ToolCallError invalid_arguments(std::string message) { return {Kind::InvalidArguments, std::move(message)}; }
  static ToolCallError daemon(DaemonError error) { return ToolCallError(std::move(error)); }

  Kind kind() const { return kind_; }
  int code() const;
  // The reply's message: "unknown tool: {}", "invalid tool arguments: {}"
  // or "tool failed: {}".
  std::string message() const;
  // The error reply for a call with `id`.
  nlohmann::json into_jsonrpc(const std::optional<nlohmann::json>& id) const;

 private:
  ToolCallError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit ToolCallError(DaemonError error) : kind_(Kind::Daemon), daemon_(std::move(error)) {}

  Kind kind_;
  std::string text_;
  std::optional<DaemonError> daemon_;
};

using ToolResult = std::expected<nlohmann::json, ToolCallError>;

// A daemon error as a tool failure, for DADID_TRY in tools.
inline std::unexpected<ToolCallError> tool_failed(DaemonError error) {
  return std::unexpected(ToolCallError::daemon(std::move(error)));
}
// Restates a daemon result's error as a tool failure.
template <class T>
std::expected<T, ToolCallError> as_tool(Result<T> result) {
  if (!result) return tool_failed(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

// The MCP content envelope around a result already written as compact JSON
// (a record in its declared field order): {"content":[{"text":…,"type":"text"}]}.
nlohmann::json text_content_json(std::string json_text);
// The same around a generic value, written with sorted keys.
nlohmann::json text_content(const nlohmann::json& value);

}  // namespace dadid::daemon::mcp::tools
