#pragma once

// Where the one model credential is kept: the keychain, or an owner-only key
// file named by `model_key_file_path`.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/model/credential.hpp"
#include "daemon/secrets/keychain.hpp"

namespace dadid::daemon::model {

// CREDENTIAL_MUTATION: serialises credential writes against the
// read-compare-delete of delete_if_provider, process-wide.
std::mutex& credential_mutation();

class ModelKeyStore {
 public:
  virtual ~ModelKeyStore() = default;

  // The stored text, or nothing when the store is empty.
  virtual Result<std::optional<std::string>> get() = 0;
  // Replaces the stored text.
  virtual Result<void> set(std::string_view text) = 0;
  // Empties the store; an empty store is not an error.
  virtual Result<void> remove() = 0;

  // The stored credential decoded, or nothing.
  Result<std::optional<ModelCredential>> get_credential();
  // Encodes first (nothing is written when that fails), then writes under
  // the credential lock.
  Result<void> set_credential(const ModelCredential& credential);
  // Removes the credential only when it is `provider`'s; returns what was
  // removed. A stored text that does not decode is left alone.
  Result<std::optional<ModelCredential>> delete_if_provider(ModelProvider provider);
};

// The keychain item "model-api-key" under the daemon's service label.
class KeychainModelKeyStore final : public ModelKeyStore {
 public:
  explicit KeychainModelKeyStore(std::shared_ptr<secrets::Keychain> keychain) : keychain_(std::move(keychain)) {}
  Result<std::optional<std::string>> get() override;
  Result<void> set(std::string_view text) override;
  Result<void> remove() override;

 private:
  std::shared_ptr<secrets::Keychain> keychain_;
};

// A key file readable by its owner only; replaced through a temporary file.
class FileModelKeyStore final : public ModelKeyStore {
 public:
  explicit FileModelKeyStore(std::filesystem::path path) : path_(std::move(path)) {}
  Result<std::optional<std::string>> get() override;
  Result<void> set(std::string_view text) override;
  Result<void> remove() override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dadid::daemon::model
