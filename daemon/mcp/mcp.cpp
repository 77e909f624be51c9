/*
 * Runs a JSON-RPC server that reads one request per line and writes one reply per line. The
 * start-up code builds the tool context from the configuration, then a read loop cuts the input
 * into lines, parses each, dispatches it by method and writes the reply. Lines are served in order
 * on the calling thread, so a slow tool holds up those behind it. Malformed JSON, over-long lines,
 * unknown methods and failing tools are answered and the loop goes on; invalid UTF-8 and failed
 * reads or writes end it with an error.
 */
#include "daemon/mcp/mcp.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "dadid_json/reader.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/paths.hpp"
#include "daemon/base/text.hpp"
#include "daemon/config/config.hpp"
#include "daemon/mcp/jsonrpc.hpp"
#include "daemon/mcp/tools/tools.hpp"
#include "daemon/memory/negotiation.hpp"
#include "daemon/repository/open_ledger.hpp"
#include "daemon/runtime/builders.hpp"

namespace dadid::daemon::mcp {

namespace {

constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::string_view kServerName = "daziv-ivozer";
constexpr std::size_t kReadChunk = 64 * 1024;
// The longest line served. A longer one is answered with a parse error and
// skipped up to its end without being held, so one endless line cannot make
// the server hold it all.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
// A buffer that grew for a long line is given back once it is served.
constexpr std::size_t kKeptBuffer = 1024 * 1024;

nlohmann::json initialize_result() {
  return {{"capabilities", {{"tools", nlohmann::json::object()}}},
          {"protocolVersion", kProtocolVersion},
          {"serverInfo", {{"name", kServerName}, {"version", kDaemonVersion}}}};
}

std::string write_reply(const nlohmann::json& reply) { return json::write_value(reply); }

std::string call_tool_reply(const tools::McpContext& context, const std::optional<nlohmann::json>& id,
                            const nlohmann::json& params) {
  const nlohmann::json* name = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = &*it;
  }
  // The name is checked here, but whether such a tool exists is left to call_tool.
  if (name == nullptr) return write_reply(jsonrpc::error(id, tools::kInvalidParams, "tools/call requires `name`"));
  nlohmann::json arguments = nlohmann::json::object();
  // Searching params is valid here because name is set only when params is an object. Arguments of
  // any type are passed on as they are; only missing ones become {}.
  if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  auto result = tools::call_tool(context, name->get_ref<const std::string&>(), arguments);
  if (!result) return write_reply(result.error().into_jsonrpc(id));
  return write_reply(jsonrpc::success(id, std::move(*result)));
}

// One line of input, without its "\n" (and one "\r" before it).
Result<void> serve_line(const tools::McpContext& context, std::string_view line, int out_fd) {
  // Unlike a parse error, this is returned to the read loop and stops the server without a reply.
  if (!is_valid_utf8(line)) {
    return fail(DaemonError::io_text("stream did not contain valid UTF-8: " + utf8_error(line).value_or("")));
  }
  const std::string_view text = trim_unicode(line);
  // A blank line is neither an error nor a request, so it gets no answer.
  if (text.empty()) return {};
  nlohmann::json request;
  json::Reader reader(text, json::Reader::Mode::kText);
  if (!reader.read_any(request) || !reader.finish()) {
    const std::string message = reader.take_error().text();
    spdlog::warn("MCP parse error error={}", message);
    // No id could be read from the broken text, so the reply carries a null one.
    return write_response(out_fd, write_reply(jsonrpc::error(std::nullopt, tools::kParseError,
                                                             "parse error: " + message)));
  }
  // A request that is not an object, such as [], has no method and is answered with "method not
  // found" and a null id. An explicit "id": null also counts as an id and gets its reply.
  std::string reply = handle_request(context, request);
  // A notification is served but not answered.
  if (request.is_object() && !request.contains("id")) return {};
  return write_response(out_fd, reply);
}

Result<void> refuse_long_line(int out_fd) {
  const std::string message = fmt::format("line exceeds {} bytes", kMaxLine);
  spdlog::warn("MCP parse error error={}", message);
  return write_response(out_fd,
                        write_reply(jsonrpc::error(std::nullopt, tools::kParseError, "parse error: " + message)));
}

}  // namespace

// Keeps no state between requests, so tools/call works without an earlier initialize. A reply is
// built even for a notification; the caller drops it.
std::string handle_request(const tools::McpContext& context, const nlohmann::json& request) {
  const auto id = jsonrpc::id_of(request);
  const std::string method = jsonrpc::method_of(request);
  if (method == "initialize") return write_reply(jsonrpc::success(id, initialize_result()));
  if (method == "tools/list") {
    std::string result = "{\"tools\":";
    result += tools::list_tools();
    result += '}';
    return jsonrpc::success_text(id, result);
  }
  if (method == "tools/call") return call_tool_reply(context, id, jsonrpc::params_of(request));
  return write_reply(jsonrpc::error(id, tools::kMethodNotFound, "method not found: " + method));
}

// The reply and its line feed are joined first, so they usually leave in a single write; the loop
// covers partial and interrupted ones.
Result<void> write_response(int fd, std::string_view reply) {
  std::string line;
  line.reserve(reply.size() + 1);
  line.append(reply);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DaemonError::io_errno(errno));
    }
    if (n == 0) return fail(DaemonError::io_text("failed to write whole buffer"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Between reads, pending holds only the start of a line whose end has not arrived. The views
// handed to serve_line point into it, so it must not change while lines are being served.
Result<void> serve_lines(const tools::McpContext& context, int in_fd, int out_fd) {
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` known to hold no "\n"
  bool skipping = false;    // inside a line already refused as too long
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DaemonError::io_errno(errno));
    }
    if (n == 0) break;
    std::string_view got(chunk, static_cast<std::size_t>(n));
    if (skipping) {
      // While skipping, whole chunks are dropped until a line feed turns up; what follows it in
      // the same chunk is treated as fresh input.
      const std::size_t nl = got.find('\n');
      if (nl == std::string_view::npos) continue;
      got.remove_prefix(nl + 1);
      skipping = false;
    }
    // Grown by doubling up to half the limit, then straight to the most a
    // line can take: one more doubling would overshoot it by nearly half.
    if (const std::size_t needed = pending.size() + got.size(); needed > pending.capacity()) {
      // The large reservation is enough for good: at most kMaxLine + 1 bytes are carried over from
      // one read to the next, and a read adds at most kReadChunk.
      pending.reserve(needed > kMaxLine / 2 ? kMaxLine + 1 + kReadChunk : std::max(needed, 2 * pending.capacity()));
    }
    pending.append(got);
    std::size_t start = 0;
    for (;;) {
      // Starting at scanned avoids searching old bytes again; otherwise a 16 MiB line arriving in
      // 64 KiB reads would be searched from its beginning some 256 times.
      const std::size_t nl = pending.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Catches a line whose line feed arrived in the same read that took it over the limit,
      // before the check after the loop could see it.
      if (line.size() > kMaxLine) {
        DADID_TRY(refuse_long_line(out_fd));
      } else {
        DADID_TRY(serve_line(context, line, out_fd));
      }
      start = nl + 1;
    }
    // Served lines are removed together, so the remainder is moved once per read and not once per
    // line. That remainder holds no line feed, hence the new value of scanned.
    pending.erase(0, start);
    scanned = pending.size();
    // One more byte than the longest line could still be its "\r".
    if (pending.size() > kMaxLine + 1) {
      // Answered as soon as the limit is passed, not at the line's end, which may never come;
      // skipping then prevents a second reply for the same line.
      DADID_TRY(refuse_long_line(out_fd));
      skipping = true;
      pending.clear();
      scanned = 0;
    }
    if (pending.capacity() > kKeptBuffer && pending.size() <= kReadChunk) pending.shrink_to_fit();
  }
  // A last line without its "\n".
  if (!pending.empty()) {
    std::string_view line = pending;
    if (line.back() == '\r') line.remove_suffix(1);
    DADID_TRY(line.size() > kMaxLine ? refuse_long_line(out_fd) : serve_line(context, pending, out_fd));
  }
  spdlog::info("MCP server exiting (stdin closed)");
  return {};
}

// Each step can fail, and then returns its error before any input is read. The same pool serves
// the tools and, when a workspace is configured, the sharing.
Result<void> run_mcp(const std::filesystem::path& config_path) {
  DADID_ASSIGN_OR_RETURN(const auto config, config::Config::load_from_path(config_path));
  DADID_ASSIGN_OR_RETURN(const store::LedgerPool pool, repository::open_ledger(config.ledger_path));
  DADID_TRY(memory::negotiate_memory_backend(config.memory_backend, config.vivuzedirivu));
  DADID_ASSIGN_OR_RETURN(auto scorer, runtime::build_relevance_scorer(config.whisper));
  DADID_ASSIGN_OR_RETURN(auto built, tools::McpContext::from_pool(pool, config.memory_backend, config.vivuzedirivu));
  auto context = std::move(built).with_scorer(std::move(scorer));
  if (config.workspace) context = std::move(context).with_sharing({pool, config.workspace->id});
  const auto shared = std::make_shared<const tools::McpContext>(std::move(context));
  spdlog::info("MCP server starting on stdio ledger={}", path_text(config.ledger_path));
  return serve_lines(*shared, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace dadid::daemon::mcp
