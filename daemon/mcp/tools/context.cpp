/*
 * Assembles the context that tool calls share, and shapes what they send back. Start-up goes from
 * the memory back end to the pipeline and then to the context, which the two with_ methods on a
 * temporary can adjust. On the way out, a failure becomes a JSON-RPC error and a result becomes a
 * text content envelope.
 */
#include "daemon/mcp/tools/context.hpp"

#include "dadid_json/writer.hpp"
#include "daemon/mcp/jsonrpc.hpp"
#include "daemon/pipeline/default_pipeline.hpp"
#include "daemon/runtime/builders.hpp"

namespace dadid::daemon::mcp::tools {

Result<McpContext> McpContext::from_pool(const store::LedgerPool& pool,
                                         const std::optional<std::string>& memory_backend,
                                         const std::optional<config::VivuzeDirivuConfig>& vivuzedirivu) {
  // Built first because the pipeline takes it. The same provider then goes into the context, so it
  // is moved only in the last step.
  DADID_ASSIGN_OR_RETURN(std::shared_ptr<const memory::MemoryProvider> memory,
                         runtime::build_memory_backend(memory_backend, vivuzedirivu, pool));
  DADID_ASSIGN_OR_RETURN(std::shared_ptr<const pipeline::Pipeline> built,
                         pipeline::build_default_pipeline_with_memory(pool, memory, nullptr));
  return with_memory(std::move(built), pool, std::move(memory));
}

McpContext McpContext::with_memory(std::shared_ptr<const pipeline::Pipeline> pipeline, store::LedgerPool pool,
                                   std::shared_ptr<const memory::MemoryProvider> memory) {
  // Positional, so the order must follow the fields of McpContext; the nullopt is the sharing
  // state.
  return McpContext{std::move(pipeline), std::move(pool), std::move(memory), std::nullopt,
                    std::make_shared<const whisper::HeuristicScorer>(), time::now_rfc3339_millis};
}

McpContext McpContext::with_scorer(std::shared_ptr<const whisper::RelevanceScorer> scorer) && {
  // The parameter hides the field of the same name, hence the explicit this.
  this->scorer = std::move(scorer);
  return std::move(*this);
}

McpContext McpContext::with_sharing(McpSharingState sharing) && {
  this->sharing = std::move(sharing);
  return std::move(*this);
}

net::server::Request request_naming(std::string name, std::string value) {
  net::server::Request req;
  req.params.emplace_back(std::move(name), std::move(value));
  return req;
}

int ToolCallError::code() const {
  switch (kind_) {
    case Kind::UnknownTool: return kMethodNotFound;
    case Kind::InvalidArguments: return kInvalidParams;
    case Kind::Daemon: return kInternalError;
  }
  return kInternalError;
}

std::string ToolCallError::message() const {
  switch (kind_) {
    case Kind::UnknownTool: return "unknown tool: " + text_;
    case Kind::InvalidArguments: return "invalid tool arguments: " + text_;
    // daemon_ is filled by the one constructor that sets Kind::Daemon, so it holds a value here;
    // the other kinds use text_.
    case Kind::Daemon: return "tool failed: " + daemon_->display();
  }
  return {};
}

nlohmann::json ToolCallError::into_jsonrpc(const std::optional<nlohmann::json>& id) const {
  return jsonrpc::error(id, code(), message());
}

nlohmann::json text_content_json(std::string json_text) {
  // The JSON goes in as a string, not as a nested value: {"a":1} travels as "text":"{\"a\":1}".
  return {{"content", nlohmann::json::array({{{"text", std::move(json_text)}, {"type", "text"}}})}};
}

nlohmann::json text_content(const nlohmann::json& value) { return text_content_json(json::write_value(value)); }

}  // namespace dadid::daemon::mcp::tools
