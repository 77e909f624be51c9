/*
 * The base class builds the credential operations on three text operations, get, set and remove,
 * which the keychain or the key file supplies. Encoding and decoding happen in the base, so the
 * backends handle plain text. An empty store travels as a success holding nothing, apart from a
 * failure. The base's two changing operations share one process-wide lock; a direct call to set or
 * remove does not take it, and neither does reading.
 */
#include "daemon/model/key_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "daemon/base/atomic_file.hpp"
#include "daemon/base/paths.hpp"
#include "daemon/base/read_file.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::model {

// Built on first use and shared by all store objects. It is not recursive, so code that holds it
// must not call set_credential or delete_if_provider.
std::mutex& credential_mutation() {
  static std::mutex mu;
  return mu;
}

Result<std::optional<ModelCredential>> ModelKeyStore::get_credential() {
  auto text = get();
  if (!text) return fail(text.error());
  if (!*text) return std::optional<ModelCredential>{};
  auto credential = ModelCredential::decode(**text);
  if (!credential) return fail(credential.error());
  return std::optional<ModelCredential>{*std::move(credential)};
}

Result<void> ModelKeyStore::set_credential(const ModelCredential& credential) {
  auto encoded = ModelCredential::encode(credential);
  if (!encoded) return fail(encoded.error());
  // Encoding needs no shared state, so the lock covers just the write.
  std::lock_guard lock(credential_mutation());
  return set(*encoded);
}

Result<std::optional<ModelCredential>> ModelKeyStore::delete_if_provider(ModelProvider provider) {
  // Held from the read to the removal. Otherwise set_credential could store another provider's key
  // after the comparison, and remove would delete that new key.
  std::lock_guard lock(credential_mutation());
  auto text = get();
  if (!text) return fail(text.error());
  if (!*text) return std::optional<ModelCredential>{};
  auto credential = ModelCredential::decode(**text);
  if (!credential) return fail(credential.error());
  // Another provider's credential gives the same empty result as an empty store; the caller cannot
  // tell them apart.
  if (credential->provider != provider) return std::optional<ModelCredential>{};
  DADID_TRY(remove());
  return std::optional<ModelCredential>{*std::move(credential)};
}

// ---------------------------------------------------------------- keychain

Result<std::optional<std::string>> KeychainModelKeyStore::get() { return secrets::get_model_api_key(*keychain_); }

Result<void> KeychainModelKeyStore::set(std::string_view text) {
  if (auto st = keychain_->set(kServiceLabel, secrets::kModelApiKeyAccount, text); !st.ok()) {
    return fail(DaemonError::config("keychain model key set: " + st.description));
  }
  return {};
}

Result<void> KeychainModelKeyStore::remove() {
  if (auto st = keychain_->remove(kServiceLabel, secrets::kModelApiKeyAccount); !st.ok() && !st.not_found()) {
    return fail(DaemonError::config("keychain model key delete: " + st.description));
  }
  return {};
}

// ---------------------------------------------------------------- key file

namespace {

// Closes the descriptor on each early return. A copy would close the same descriptor a second
// time, so keep it in one variable.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::optional<std::string>> FileModelKeyStore::get() {
  // Non-blocking open: a FIFO put in the key file's place cannot stall us.
  Fd f{::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    // Only a missing file means an empty store; a file that exists but cannot be opened is a
    // failure.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(io_error_at(path_, errno));
  }
  // The metadata of the file just opened, so the mode checked is the mode of
  // the bytes read.
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return fail(io_error_at(path_, errno));
  // A FIFO or a directory can be opened for reading, so the type is tested before the first read.
  if (!S_ISREG(st.st_mode)) return fail(io_error_at(path_, "not a regular file"));
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      return fail(io_error_at(path_, errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // The mask covers the group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and is
  // refused. The bytes read so far are then dropped.
  if ((st.st_mode & 077) != 0) {
    return fail(DaemonError::config(
        fmt::format("model key file {} is group/world-accessible; refusing to load", path_text(path_))));
  }
  if (!is_valid_utf8(bytes)) {
    return fail(DaemonError::config(
        fmt::format("model key file {} is not UTF-8; delete it and re-enter the key", path_text(path_))));
  }
  // A newline left by an editor is dropped, and a file of white space alone counts as empty. The
  // view points into bytes, so the result must be a copy.
  const std::string_view trimmed = trim_unicode(bytes);
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(trimmed)};
}

Result<void> FileModelKeyStore::set(std::string_view text) { return write_owner_only_atomic(path_, text); }

Result<void> FileModelKeyStore::remove() {
  // A file that is already gone counts as removed, so a repeated removal succeeds.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(io_error_at(path_, errno));
  return {};
}

}  // namespace dadid::daemon::model
