#pragma once

// How artifact bytes are sealed before they reach the ledger. The artifact
// cipher (secrets/) implements it; the store only keeps what it returns.

#include <array>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"

namespace dadid::daemon::store {

using ArtifactNonce = std::array<unsigned char, 12>;

struct EncryptedArtifact {
  ArtifactNonce nonce{};
  std::string ciphertext;  // the encrypted bytes followed by the 16-byte tag
};

class ArtifactSealer {
 public:
  virtual ~ArtifactSealer() = default;
  // Seals `plaintext` bound to `associated_data`; each call draws its own nonce.
  virtual Result<EncryptedArtifact> encrypt(std::string_view associated_data, std::string_view plaintext) const = 0;
};

}  // namespace dadid::daemon::store
