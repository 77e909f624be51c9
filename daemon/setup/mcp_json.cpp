/*
 * Adds or removes one server entry in a project's .mcp.json and leaves the other entries in place.
 * The file functions lock the project folder, check where a symbolic link leads, read the text,
 * pass it to the pure merge or unmerge step and replace the file with the result. The lock has to
 * be held from before the read until after the replacement, or two runs could both start from the
 * old text and one entry would be lost. Parse, shape and nesting errors return before the file is
 * touched.
 */
#include "daemon/setup/mcp_json.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/base/paths.hpp"
#include "daemon/base/atomic_file.hpp"
#include "daemon/base/read_file.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::setup {

namespace fs = std::filesystem;

namespace {

using McpJson = nlohmann::json;

// The JSON library writes a document back recursively, so a deep enough one
// (the repository decides what this file holds) overflows the stack.
constexpr std::size_t kMaxNesting = 512;

// Whether arrays and objects nest deeper than kMaxNesting; brackets inside
// strings do not count.
bool nests_too_deep(std::string_view text) {
  // Counts open brackets without parsing: 512 levels pass and the 513th opening bracket ends the
  // scan. Mismatched or unclosed brackets are left for the parser to report.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in "a\"[" does not end the string and the
        // bracket is not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for depth above zero keeps a stray closing bracket from wrapping the unsigned
      // count.
      --depth;
    }
  }
  return false;
}

Result<McpJson> parse_object(std::string_view text) {
  if (nests_too_deep(text)) {
    return fail(DaemonError::config(
        fmt::format("existing .mcp.json nests arrays or objects more than {} levels deep; refusing to rewrite it",
                    kMaxNesting)));
  }
  McpJson doc;
  try {
    doc = McpJson::parse(text);
  } catch (const McpJson::exception& e) {
    return fail(DaemonError::config(fmt::format("existing .mcp.json is not valid JSON: {}", e.what())));
  }
  if (!doc.is_object()) return fail(DaemonError::config("existing .mcp.json is not a JSON object"));
  return doc;
}

Result<std::string> serialize(const McpJson& doc) {
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing it, which the catch turns
    // into a config error. Object keys come out sorted, because nlohmann::json keeps them in an
    // ordered map.
    return doc.dump(2, ' ', false, McpJson::error_handler_t::strict);
  } catch (const McpJson::exception& e) {
    return fail(DaemonError::config(fmt::format("serialize .mcp.json: {}", e.what())));
  }
}

// Holds an exclusive lock on the project folder while `.mcp.json` is read,
// merged and replaced, so runs at the same time each see the other's entry.
// The folder itself is locked, which leaves no lock file in the repository.
class ProjectLock {
 public:
  explicit ProjectLock(int fd) : fd_(fd) {}
  // The moved-from lock holds -1, so its destructor closes nothing and the lock lasts until the
  // new owner goes.
  ProjectLock(ProjectLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;
  ProjectLock& operator=(ProjectLock&&) = delete;
  ~ProjectLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  int fd_;
};

Result<ProjectLock> lock_project(const fs::path& project_dir) {
  const fs::path dir = project_dir.empty() ? fs::path(".") : project_dir;
  // O_CLOEXEC keeps a started child process from inheriting the descriptor and with it the lock.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_at(dir, errno));
  ProjectLock lock(fd);
  // Waits until another holder is done. A signal can interrupt the wait with EINTR, which is
  // retried; another error returns and lock closes the descriptor.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(io_error_at(dir, errno));
  }
  return lock;
}

// A `.mcp.json` that is a symbolic link is followed only while it stays in
// the project: a cloned repository must not get another file of the user's
// rewritten through it.
Result<void> check_link_stays_inside(const fs::path& project_dir, const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(file, ec)) return {};
  const fs::path target = fs::weakly_canonical(file, ec);
  if (ec) return fail(io_error_at(file, ec.value()));
  const fs::path project = fs::canonical(project_dir.empty() ? fs::path(".") : project_dir, ec);
  if (ec) return fail(io_error_at(project_dir, ec.value()));
  const fs::path inside = target.lexically_relative(project);
  // For a project /p, a target /p/cfg/m.json gives cfg/m.json and passes, /other/m.json gives
  // ../other/m.json and is refused, and a link to /p itself gives "." and is refused. Both sides
  // are resolved first, so links in the project path do not distort the comparison.
  if (!inside.empty() && *inside.begin() != ".." && inside != ".") return {};
  return fail(DaemonError::config(
      fmt::format("{} is a symbolic link to {}, outside the project folder {}; refusing to follow it (replace the "
                  "link with a file of its own)",
                  path_text(file), path_text(target), path_text(project))));
}

}  // namespace

Result<std::string> merge_mcp_json(const std::optional<std::string>& existing, std::string_view name,
                                   std::string_view command, std::string_view config) {
  McpJson doc = McpJson::object();
  // No file, an empty one and one holding just white space all start from an empty object.
  if (existing && !trim_ascii(*existing).empty()) {
    auto parsed = parse_object(*existing);
    if (!parsed) return fail(parsed.error());
    doc = std::move(*parsed);
  }
  // Just an absent key is filled in; a present one that is null or an array is the user's and
  // gives an error instead of being overwritten.
  if (!doc.contains("mcpServers")) doc["mcpServers"] = McpJson::object();
  McpJson& servers = doc["mcpServers"];
  if (!servers.is_object()) return fail(DaemonError::config(".mcp.json `mcpServers` is not an object"));
  // The whole entry is replaced, so extra keys under this name are lost. The name goes in
  // unconverted, and one that is not UTF-8 makes serialize fail.
  servers[std::string(name)] = McpJson{{"command", lossy_utf8(command)},
                                       {"args", McpJson::array({"mcp", "--config", lossy_utf8(config)})}};
  return serialize(doc);
}

Result<std::pair<std::string, bool>> unmerge_mcp_json(std::string_view existing, std::string_view name) {
  auto parsed = parse_object(existing);
  if (!parsed) return fail(parsed.error());
  McpJson& doc = *parsed;
  bool removed = false;
  // A missing or non-object mcpServers means there is nothing to remove, not an error; when the
  // last entry goes, the empty object stays.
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
  if (!project_dir.empty()) {
    // As before the lock existed: a missing project folder is created.
    std::error_code ec;
    fs::create_directories(project_dir, ec);
    if (ec) return fail(io_error_at(project_dir, ec.value()));
  }
  auto lock = lock_project(project_dir);
  if (!lock) return fail(lock.error());
  if (auto r = check_link_stays_inside(project_dir, file); !r) return fail(r.error());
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
  // Checked before locking, since lock_project would fail on a folder that does not exist.
  if (!path_exists(file)) return false;
  auto lock = lock_project(project_dir);
  if (!lock) return fail(lock.error());
  if (auto r = check_link_stays_inside(project_dir, file); !r) return fail(r.error());
  auto text = read_file_text(file);
  if (!text) return fail(text.error());
  auto unmerged = unmerge_mcp_json(*text, name);
  if (!unmerged) return fail(unmerged.error());
  // Leaves the file as it is, instead of just reformatting it, when the name was not there.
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
  // The agent may start the server from another folder, so the config is recorded as an absolute
  // path; it has to exist.
  auto config_abs = canonical_path(*config);
  if (!config_abs) return fail(config_abs.error());
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  // Both paths are recorded as UTF-8 text; one that is not would be written
  // as a different path behind a success line.
  for (const auto& [what, p] : {std::pair<std::string_view, const fs::path*>{"config path", &*config_abs},
                                std::pair<std::string_view, const fs::path*>{"program path", &*exe}}) {
    if (!utf8_error(p->native())) continue;
    return fail(DaemonError::config(fmt::format(
        "{} {} is not valid UTF-8, so .mcp.json cannot record it as given; use a path whose name is UTF-8", what,
        path_text(*p))));
  }
  auto written = write_mcp_json(dir, server, path_text(*exe), path_text(*config_abs));
  if (!written) return fail(written.error());
  const std::string shown = path_text(*written);
  err << fmt::format("wrote MCP server '{}' to {}\n", server, shown);
  err << fmt::format("restart your agent (Claude Code / Codex) and approve the '{}' server\n", server);
  err << fmt::format("note: {} has machine-absolute paths; gitignore it if you don't want it committed\n", shown);
  return {};
}

}  // namespace dadid::daemon::setup
