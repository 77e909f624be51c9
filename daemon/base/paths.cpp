/*
 * Works out where the program's files live and wraps a few filesystem calls so their failures come
 * back as Result values. The fixed locations go through home_path and fail without HOME, while
 * spool_dir has a fallback for each missing source and so returns a plain path.
 */
#include "daemon/base/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

#include "daemon/base/text.hpp"

namespace dadid::daemon {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (h == nullptr) return std::nullopt;
  return fs::path(h);
}

Result<fs::path> home_path(std::initializer_list<std::string_view> components) {
  auto home = home_dir();
  if (!home) return fail(DaemonError::config("HOME is not set"));
  fs::path p = *home;
  // An absolute component would replace everything joined so far, so components must be relative.
  for (auto c : components) p /= fs::path(std::string(c));
  return p;
}

Result<fs::path> default_config_path() { return home_path({".config", "daziv-ivozer", "config.toml"}); }

Result<fs::path> default_ledger_path() { return home_path({".local", "share", "daziv-ivozer", "ledger.sqlite"}); }

Result<fs::path> data_dir() { return home_path({".local", "share", "daziv-ivozer"}); }

fs::path spool_dir(const std::optional<fs::path>& given) {
  if (given) return *given;
  if (const char* env = std::getenv("VUDIRI_DADID_SPOOL")) return fs::path(env);
  return home_dir().value_or(fs::path(".")) / ".cache" / "vudiri-dadid" / "spool";
}

Result<fs::path> current_executable() {
  std::error_code ec;
  // Linux's /proc link names the running binary, whatever argv[0] or the working directory says.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(DaemonError::io(ec));
  return p;
}

Result<fs::path> canonical_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(DaemonError::io(ec));
  return c;
}

Result<std::string> read_file_text(const fs::path& p) {
  auto bytes = read_file_bytes(p);
  if (!bytes) return bytes;
  // Checked after the whole file is read, so callers get valid text or an error, never a part.
  if (utf8_error(*bytes)) return fail(DaemonError::io_text("stream did not contain valid UTF-8"));
  return bytes;
}

bool path_exists(const fs::path& p) {
  struct stat st{};
  // A dangling link gives false, and so does a directory that may not be searched.
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace dadid::daemon
