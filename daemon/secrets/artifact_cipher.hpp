#pragma once

#include <array>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/secrets/keychain.hpp"

namespace dadid::daemon::secrets {

using ArtifactNonce = std::array<unsigned char, 12>;

struct EncryptedArtifact {
  ArtifactNonce nonce{};
  std::string ciphertext;  // the encrypted bytes followed by the 16-byte tag
};

// ChaCha20-Poly1305 (RFC 8439) with the artifact key. Immutable after
// construction; each call draws its own nonce, so it is shared across threads.
class ArtifactCipher {
 public:
  explicit ArtifactCipher(const ArtifactKey& key) : key_(key) {}

  Result<EncryptedArtifact> encrypt(std::string_view associated_data, std::string_view plaintext) const;
  // Refuses a ciphertext whose tag does not verify against the key, nonce and
  // associated data.
  Result<std::string> decrypt(std::string_view associated_data, const ArtifactNonce& nonce,
                              std::string_view ciphertext) const;

 private:
  ArtifactKey key_;
};

}  // namespace dadid::daemon::secrets
