/*
 * Stores secrets by service and account name, as owner-only files or in memory, and builds the
 * bearer-token command and the key loaders on top. The command and the keychain loaders see only
 * the Keychain interface, so they work the same with each store. A missing item has its own
 * status, and the loaders depend on it: absence gives an empty result or leads to a new key, while
 * other failures come back as errors. The file and memory stores each hold one mutex while they
 * touch their items, so calls on one object run one after another.
 */
#include "daemon/secrets/keychain.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "daemon/base/atomic_file.hpp"
#include "daemon/base/read_file.hpp"
#include "daemon/base/output.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::secrets {

namespace fs = std::filesystem;

KeychainStatus KeychainStatus::item_not_found() {
  return {kItemNotFound, "The specified item could not be found in the keychain."};
}

namespace {

// Takes the error number as an argument, so it is captured before building the text can change
// errno.
KeychainStatus io_status(const fs::path& p, int err) {
  return {kStatusIo, fmt::format("keychain item file {}: {}", path_text(p), std::strerror(err))};
}

// Item names become file names: refuse anything that could leave the folder
// or collide with the writer's hidden temporary files.
bool valid_name(std::string_view n) {
  // Both names are joined onto the root, so the leading-dot test turns away "..", "../x" and
  // ".hidden", and the slash test turns away "a/b". A NUL would end the path early at c_str(), so
  // that two different names could reach the same file.
  return !n.empty() && n.front() != '.' && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

KeychainStatus invalid_name() { return {kStatusParam, "invalid keychain service or account name"}; }

// Reads a whole file descriptor.
bool read_fd(int fd, std::string& out) {
  // A short read just goes round again, and an interrupted one is retried; zero marks the end. On
  // failure errno is left for the caller, and out may already hold part of the data.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Creates `dir` if missing and makes sure only the owner can enter it.
bool ensure_private_dir(const fs::path& dir, int& err) {
  // EEXIST is let through because the folder may already be there, but it also covers files and
  // links, so the type is checked next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    err = errno;
    return false;
  }
  struct stat st{};
  // lstat does not follow links, so a symbolic link in the folder's place fails with ENOTDIR and
  // its target's modes are not changed.
  if (::lstat(dir.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
    return false;
  }
  // Narrows a folder that already existed with wider modes, and gives back owner bits the umask
  // took from a new one: 0755 becomes 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    err = errno;
    return false;
  }
  return true;
}

}  // namespace

// Opens first and then checks the open descriptor, so the file that passes the checks is the one
// that is read.
std::expected<std::string, KeychainStatus> FileKeychain::get(std::string_view service, std::string_view account) {
  if (!valid_name(service) || !valid_name(account)) return std::unexpected(invalid_name());
  std::lock_guard lock(mu_);
  const fs::path p = root_ / std::string(service) / std::string(account);
  // O_NONBLOCK: a FIFO planted as an item must not hang the open before the
  // regular-file check below can refuse it.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // ENOENT also covers a service folder that does not exist yet. A link in the item's place
    // fails through O_NOFOLLOW with another code and is reported as an I/O error.
    if (errno == ENOENT) return std::unexpected(KeychainStatus::item_not_found());
    return std::unexpected(io_status(p, errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_status(p, err));
  }
  // One group or other bit is enough to refuse: 0644 & 077 is 044, while 0600 and 0400 both give
  // 0.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    ::close(fd);
    return std::unexpected(KeychainStatus{
        kStatusNoAccess,
        fmt::format("keychain item file {} is not an owner-only regular file; refusing to use it", path_text(p))});
  }
  std::string data;
  const bool ok = read_fd(fd, data);
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(io_status(p, err));
  return data;
}

KeychainStatus FileKeychain::set(std::string_view service, std::string_view account, std::string_view data) {
  if (!valid_name(service) || !valid_name(account)) return invalid_name();
  std::lock_guard lock(mu_);
  std::error_code ec;
  // Folders above the root get default modes; only the root and the service folder are forced to
  // 0700 below.
  if (root_.has_parent_path()) fs::create_directories(root_.parent_path(), ec);
  if (ec) return {kStatusIo, fmt::format("keychain folder {}: {}", path_text(root_.parent_path()), ec.message())};
  const fs::path dir = root_ / std::string(service);
  int err = 0;
  // The root must come first, since mkdir makes one level at a time and the service folder sits
  // inside it.
  if (!ensure_private_dir(root_, err)) return io_status(root_, err);
  if (!ensure_private_dir(dir, err)) return io_status(dir, err);
  const fs::path p = dir / std::string(account);
  if (auto r = write_owner_only_atomic(p, data); !r) {
    return {kStatusIo, fmt::format("keychain item file {}: {}", path_text(p), r.error().payload())};
  }
  return KeychainStatus::success();
}

// Deletes the item's file and leaves the service folder in place. The modes are not checked, so an
// item that get refuses can still be removed.
KeychainStatus FileKeychain::remove(std::string_view service, std::string_view account) {
  if (!valid_name(service) || !valid_name(account)) return invalid_name();
  std::lock_guard lock(mu_);
  const fs::path p = root_ / std::string(service) / std::string(account);
  if (::unlink(p.c_str()) != 0) {
    if (errno == ENOENT) return KeychainStatus::item_not_found();
    return io_status(p, errno);
  }
  return KeychainStatus::success();
}

std::expected<std::string, KeychainStatus> MemoryKeychain::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  // A forced status hides the stored items without changing them; they can be reached again once
  // fail_with receives nullopt.
  if (forced_) return std::unexpected(*forced_);
  const auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::unexpected(KeychainStatus::item_not_found());
  return it->second;
}

KeychainStatus MemoryKeychain::set(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard lock(mu_);
  if (forced_) return *forced_;
  items_[{std::string(service), std::string(account)}] = std::string(data);
  return KeychainStatus::success();
}

KeychainStatus MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (forced_) return *forced_;
  if (items_.erase({std::string(service), std::string(account)}) == 0) return KeychainStatus::item_not_found();
  return KeychainStatus::success();
}

void MemoryKeychain::fail_with(std::optional<KeychainStatus> status) {
  std::lock_guard lock(mu_);
  forced_ = std::move(status);
}

namespace {

// Stands in when there is no home directory to keep items under.
class UnavailableKeychain final : public Keychain {
 public:
  std::expected<std::string, KeychainStatus> get(std::string_view, std::string_view) override {
    return std::unexpected(status());
  }
  KeychainStatus set(std::string_view, std::string_view, std::string_view) override { return status(); }
  KeychainStatus remove(std::string_view, std::string_view) override { return status(); }

 private:
  // This code is not kItemNotFound, so load_or_create_artifact_key reports the missing HOME and
  // does not mistake it for a first run that needs a new key.
  static KeychainStatus status() { return {kStatusNoKeychain, "no keychain location: HOME is not set"}; }
};

}  // namespace

std::unique_ptr<Keychain> user_keychain() {
  const auto home = home_dir();
  // An empty home path is handled like a missing one. The result is not null in either case; the
  // problem shows up as a status on the first call.
  if (!home || home->empty()) return std::make_unique<UnavailableKeychain>();
  return std::make_unique<FileKeychain>(*data_dir() / "keychain");
}

std::string_view keychain_action_name(KeychainAction action) {
  switch (action) {
    case KeychainAction::Set: return "set";
    case KeychainAction::Get: return "get";
    case KeychainAction::Delete: return "delete";
  }
  return "get";
}

Result<void> run_keychain(KeychainAction action, Keychain& keychain, std::istream& in, std::FILE* out) {
  switch (action) {
    case KeychainAction::Set: {
      std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) return fail(DaemonError::io_text("failed to read standard input"));
      if (utf8_error(input)) return fail(DaemonError::io_text("stream did not contain valid UTF-8"));
      // The view points into input, which outlives the call to set. Input "  abc\n" is stored as
      // "abc", and text made only of white space counts as empty and leaves the stored token as it
      // was.
      const std::string_view token = trim_unicode(input);
      if (token.empty()) return fail(DaemonError::config("stdin was empty; expected bearer token"));
      if (auto st = keychain.set(kServiceLabel, kBearerTokenAccount, token); !st.ok()) {
        return fail(DaemonError::config("keychain set: " + st.description));
      }
      return {};
    }
    case KeychainAction::Get: {
      auto got = keychain.get(kServiceLabel, kBearerTokenAccount);
      if (!got) return fail(DaemonError::config("keychain get: " + got.error().description));
      // Checked on the way out as well, since an item can reach the store without passing through
      // Set.
      if (auto e = utf8_error(*got)) return fail(DaemonError::config("keychain utf8: " + *e));
      return write_checked(out, trim_unicode(*got));
    }
    case KeychainAction::Delete: {
      if (auto st = keychain.remove(kServiceLabel, kBearerTokenAccount); !st.ok()) {
        return fail(DaemonError::config("keychain delete: " + st.description));
      }
      return {};
    }
  }
  return fail(DaemonError::config("unknown keychain action"));
}

// Gives a key, an empty optional when the item is absent, or an error. A wrong length is an error
// and not absence, so load_or_create_artifact_key does not overwrite such an item.
Result<std::optional<ArtifactKey>> get_artifact_key(Keychain& keychain) {
  auto got = keychain.get(kServiceLabel, kArtifactKeyAccount);
  if (!got) {
    if (got.error().not_found()) return std::optional<ArtifactKey>{};
    return fail(DaemonError::config("keychain artifact get: " + got.error().description));
  }
  if (got->size() != 32) {
    return fail(DaemonError::config(fmt::format("keychain artifact key has {} bytes, expected {}", got->size(), 32)));
  }
  ArtifactKey key{};
  std::memcpy(key.data(), got->data(), key.size());
  return std::optional<ArtifactKey>{key};
}

// Has the same three outcomes as get_artifact_key. The text is returned as stored, so " sk-1 "
// keeps both spaces, unlike the bearer token.
Result<std::optional<std::string>> get_model_api_key(Keychain& keychain) {
  auto got = keychain.get(kServiceLabel, kModelApiKeyAccount);
  if (!got) {
    if (got.error().not_found()) return std::optional<std::string>{};
    return fail(DaemonError::config("keychain model key get: " + got.error().description));
  }
  if (auto e = utf8_error(*got)) return fail(DaemonError::config("keychain model key utf8: " + *e));
  return std::optional<std::string>{std::move(*got)};
}

namespace {

Result<ArtifactKey> random_key() {
  ArtifactKey key{};
  // RAND_bytes returns 1 on success; with another result the array may still hold its initial
  // zeros and must not be used as a key.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail(DaemonError::io_text("the OS random source failed"));
  }
  return key;
}

}  // namespace

// A given path decides alone and the keychain is not consulted, not even when the file fails to
// load.
Result<ArtifactKey> load_or_create_artifact_key(const std::optional<fs::path>& key_file_path, Keychain& keychain) {
  if (key_file_path) return load_or_create_key_file(*key_file_path);
  auto existing = get_artifact_key(keychain);
  if (!existing) return fail(existing.error());
  // The first star opens the Result and the second the optional inside it.
  if (*existing) return **existing;
  auto key = random_key();
  if (!key) return key;
  const std::string_view bytes(reinterpret_cast<const char*>(key->data()), key->size());
  // Stored before it is returned: a key that was not saved would be gone after exit, and artifacts
  // sealed with it could not be opened again.
  if (auto st = keychain.set(kServiceLabel, kArtifactKeyAccount, bytes); !st.ok()) {
    return fail(DaemonError::config("keychain artifact set: " + st.description));
  }
  return key;
}

// Unlike FileKeychain::get, this follows links, so the path may be a link to a key kept elsewhere;
// the checks then apply to the target.
Result<ArtifactKey> load_or_create_key_file(const fs::path& path) {
  // Only a missing file (or a dangling link) means "no key yet"; any other
  // failure is reported, since a new key would orphan every stored artifact.
  // O_NONBLOCK, then the type check: a FIFO at the path must not hang start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT) return fail(io_error_at(path, err));
    auto key = random_key();
    if (!key) return key;
    const std::string_view bytes(reinterpret_cast<const char*>(key->data()), key->size());
    if (auto r = write_owner_only_atomic(path, bytes); !r) return fail(r.error());
    return key;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(io_error_at(path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder can be opened for reading, so it gets this far and is given EISDIR here.
    return fail(S_ISDIR(st.st_mode) ? io_error_at(path, EISDIR) : io_error_at(path, "not a regular file"));
  }
  // Owner bits are not tested: a 0400 file loads, while 0640 is refused before a byte is read.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return fail(DaemonError::config(
        fmt::format("artifact key file {} is group/world-accessible; refusing to load", path_text(path))));
  }
  std::string data;
  const bool ok = read_fd(fd, data);
  const int err = errno;
  ::close(fd);
  if (!ok) return fail(io_error_at(path, err));
  // The file holds raw bytes, so a trailing newline is not trimmed: 32 bytes plus a newline count
  // as 33 and are refused.
  if (data.size() != 32) {
    return fail(DaemonError::config(
        fmt::format("artifact key file {} holds {} bytes, expected {}", path_text(path), data.size(), 32)));
  }
  ArtifactKey key{};
  std::memcpy(key.data(), data.data(), key.size());
  return key;
}

}  // namespace dadid::daemon::secrets
