#include "daemon/setup/mcp_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/base/paths.hpp"
#include "daemon/base/atomic_file.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::setup {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Result<json> parse_object(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return fail(DaemonError::config(fmt::format("existing .mcp.json is not valid JSON: {}", e.what())));
  }
  if (!doc.is_object()) return fail(DaemonError::config("existing .mcp.json is not a JSON object"));
  return doc;
}

Result<std::string> serialize(const json& doc) {
  try {
    return doc.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return fail(DaemonError::config(fmt::format("serialize .mcp.json: {}", e.what())));
  }
}

// Replaces the file whole through a temporary file, so a failed write never
// loses the servers already listed. A link is followed to the file it names,
// and the file keeps its permissions.
Result<void> replace_file(const fs::path& file, std::string_view text) {
  fs::path target = file;
  mode_t mode = 0666;
  std::error_code ec;
  if (fs::is_symlink(file, ec)) {
    const fs::path resolved = fs::weakly_canonical(file, ec);
    if (ec) return fail(DaemonError::io(ec));
    target = resolved;
  }
  struct stat st{};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;
  if (auto r = write_file_atomic(target, text, mode); !r) return r;
  // The umask applies to the new file; an existing file keeps its exact mode.
  if (existed) ::chmod(target.c_str(), mode);
  return {};
}

}  // namespace

Result<std::string> merge_mcp_json(const std::optional<std::string>& existing, std::string_view name,
                                   std::string_view command, std::string_view config) {
  json doc = json::object();
  if (existing && !trim_ascii(*existing).empty()) {
    auto parsed = parse_object(*existing);
    if (!parsed) return fail(parsed.error());
    doc = std::move(*parsed);
  }
  if (!doc.contains("mcpServers")) doc["mcpServers"] = json::object();
  json& servers = doc["mcpServers"];
  if (!servers.is_object()) return fail(DaemonError::config(".mcp.json `mcpServers` is not an object"));
  servers[std::string(name)] = json{{"command", lossy_utf8(command)},
                                    {"args", json::array({"mcp", "--config", lossy_utf8(config)})}};
  return serialize(doc);
}

Result<std::pair<std::string, bool>> unmerge_mcp_json(std::string_view existing, std::string_view name) {
  auto parsed = parse_object(existing);
  if (!parsed) return fail(parsed.error());
  json& doc = *parsed;
  bool removed = false;
  if (auto it = doc.find("mcpServers"); it != doc.end() && it->is_object()) {
    removed = it->erase(std::string(name)) > 0;
  }
  auto text = serialize(doc);
  if (!text) return fail(text.error());
  return std::pair{std::move(*text), removed};
}

Result<fs::path> write_mcp_json(const fs::path& project_dir, std::string_view name, std::string_view command,
                                std::string_view config) {
  const fs::path file = project_dir / ".mcp.json";
  std::optional<std::string> existing;
  if (path_exists(file)) {
    auto text = read_file_text(file);
    if (!text) return fail(text.error());
    existing = std::move(*text);
  }
  auto merged = merge_mcp_json(existing, name, command, config);
  if (!merged) return fail(merged.error());
  if (auto r = replace_file(file, *merged + "\n"); !r) return fail(r.error());
  return file;
}

Result<bool> remove_mcp_json(const fs::path& project_dir, std::string_view name) {
  const fs::path file = project_dir / ".mcp.json";
  if (!path_exists(file)) return false;
  auto text = read_file_text(file);
  if (!text) return fail(text.error());
  auto unmerged = unmerge_mcp_json(*text, name);
  if (!unmerged) return fail(unmerged.error());
  if (!unmerged->second) return false;
  if (auto r = replace_file(file, unmerged->first + "\n"); !r) return fail(r.error());
  return true;
}

Result<void> handle_install_mcp(const std::optional<fs::path>& config, const std::optional<fs::path>& project,
                                const std::optional<std::string>& name, bool remove, std::ostream& err) {
  fs::path dir;
  if (project) {
    dir = *project;
  } else {
    std::error_code ec;
    dir = fs::current_path(ec);
    if (ec) return fail(DaemonError::io(ec));
  }
  const std::string server = name ? *name : std::string(kMcpServerName);
  const fs::path file = dir / ".mcp.json";
  if (remove) {
    auto removed = remove_mcp_json(dir, server);
    if (!removed) return fail(removed.error());
    if (*removed) {
      err << fmt::format("removed MCP server '{}' from {}\n", server, path_text(file));
    } else {
      err << fmt::format("no MCP server '{}' found in {}\n", server, path_text(file));
    }
    return {};
  }
  if (!config) return fail(DaemonError::config("--config is required to add an MCP server"));
  auto config_abs = canonical_path(*config);
  if (!config_abs) return fail(config_abs.error());
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  auto written = write_mcp_json(dir, server, path_text(*exe), path_text(*config_abs));
  if (!written) return fail(written.error());
  const std::string shown = path_text(*written);
  err << fmt::format("wrote MCP server '{}' to {}\n", server, shown);
  err << fmt::format("restart your agent (Claude Code / Codex) and approve the '{}' server\n", server);
  err << fmt::format("note: {} has machine-absolute paths; gitignore it if you don't want it committed\n", shown);
  return {};
}

}  // namespace dadid::daemon::setup
