#pragma once

#include <array>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/secrets/keychain.hpp"
#include "daemon/store/artifact_sealer.hpp"

namespace dadid::daemon::secrets {

using store::ArtifactNonce;
using store::EncryptedArtifact;

// ChaCha20-Poly1305 (RFC 8439) with the artifact key. Immutable after
// construction; each call draws its own nonce, so it is shared across threads.
class ArtifactCipher final : public store::ArtifactSealer {
 public:
  explicit ArtifactCipher(const ArtifactKey& key) : key_(key) {}

  Result<EncryptedArtifact> encrypt(std::string_view associated_data, std::string_view plaintext) const override;
  // Refuses a ciphertext whose tag does not verify against the key, nonce and
  // associated data.
  Result<std::string> decrypt(std::string_view associated_data, const ArtifactNonce& nonce,
                              std::string_view ciphertext) const;

 private:
  ArtifactKey key_;
};

}  // namespace dadid::daemon::secrets
