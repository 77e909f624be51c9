#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <cstdio>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/base/error.hpp"
#include "daemon/base/paths.hpp"

namespace dadid::daemon::secrets {

inline constexpr std::string_view kBearerTokenAccount = "bearer-token";
inline constexpr std::string_view kArtifactKeyAccount = "artifact-key";
inline constexpr std::string_view kModelApiKeyAccount = "model-api-key";

// Status codes of the keychain; only kItemNotFound means "absent".
inline constexpr int kStatusOk = 0;
inline constexpr int kItemNotFound = -25300;
inline constexpr int kStatusParam = -50;
inline constexpr int kStatusIo = -36;
inline constexpr int kStatusNoAccess = -25243;
inline constexpr int kStatusNoKeychain = -25307;

struct KeychainStatus {
  int code = kStatusOk;
  std::string description;  // the store's own text for a failure

  bool ok() const { return code == kStatusOk; }
  bool not_found() const { return code == kItemNotFound; }
  static KeychainStatus success() { return {}; }
  static KeychainStatus item_not_found();
};

// Generic-password items by (service, account). Implementations are safe to
// use from several threads at once.
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual std::expected<std::string, KeychainStatus> get(std::string_view service, std::string_view account) = 0;
  // Adds the item or replaces the data of an existing one.
  virtual KeychainStatus set(std::string_view service, std::string_view account, std::string_view data) = 0;
  virtual KeychainStatus remove(std::string_view service, std::string_view account) = 0;
};

// This platform's keychain: one owner-only file per item under
// `root`/<service>/<account>; folders 0700, files 0600 written atomically. An
// item file that group or others may access is refused, never read.
class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path root) : root_(std::move(root)) {}
  std::expected<std::string, KeychainStatus> get(std::string_view service, std::string_view account) override;
  KeychainStatus set(std::string_view service, std::string_view account, std::string_view data) override;
  KeychainStatus remove(std::string_view service, std::string_view account) override;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::mutex mu_;
};

// In-memory keychain for tests; `fail_with` makes every call answer `status`.
class MemoryKeychain final : public Keychain {
 public:
  std::expected<std::string, KeychainStatus> get(std::string_view service, std::string_view account) override;
  KeychainStatus set(std::string_view service, std::string_view account, std::string_view data) override;
  KeychainStatus remove(std::string_view service, std::string_view account) override;
  void fail_with(std::optional<KeychainStatus> status);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<KeychainStatus> forced_;
};

// The user's keychain: the file store under
// $HOME/.local/share/daziv-ivozer/keychain. Without HOME every call fails.
std::unique_ptr<Keychain> user_keychain();

enum class KeychainAction { Set, Get, Delete };

// "set", "get", "delete".
std::string_view keychain_action_name(KeychainAction action);

// The `keychain` subcommand on the "bearer-token" item.
Result<void> run_keychain(KeychainAction action, Keychain& keychain, std::istream& in, std::FILE* out);

using ArtifactKey = std::array<unsigned char, 32>;

Result<std::optional<ArtifactKey>> get_artifact_key(Keychain& keychain);
Result<std::optional<std::string>> get_model_api_key(Keychain& keychain);

// The 32-byte artifact key from the key file when a path is given, otherwise
// from the keychain; created on first use.
Result<ArtifactKey> load_or_create_artifact_key(const std::optional<std::filesystem::path>& key_file_path,
                                                Keychain& keychain);
Result<ArtifactKey> load_or_create_key_file(const std::filesystem::path& path);

}  // namespace dadid::daemon::secrets
