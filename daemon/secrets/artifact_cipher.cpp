/*
 * Encrypts and decrypts artifacts with ChaCha20-Poly1305 through OpenSSL, under the key the object
 * holds. encrypt draws a nonce and returns it beside the ciphertext, whose last 16 bytes are the
 * tag; decrypt needs that nonce, the whole ciphertext and the same associated data. The associated
 * data is authenticated but not part of the output, so the caller must be able to supply it again.
 * Every failure is a config error naming the step.
 */
#include "daemon/secrets/artifact_cipher.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace dadid::daemon::secrets {

namespace {

constexpr int kTagLen = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Reports the oldest queued error and clears the rest, so that they do not show up in the message
// of a later call.
std::string openssl_error(const char* step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return step;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(step) + ": " + buf;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<EncryptedArtifact> ArtifactCipher::encrypt(std::string_view aad, std::string_view plaintext) const {
  auto failed = [](std::string why) { return fail(DaemonError::config("artifact encrypt failed: " + why)); };
  // OpenSSL takes lengths as int; leaving room for the tag keeps the result within decrypt's own
  // limit.
  if (plaintext.size() > INT_MAX - kTagLen || aad.size() > INT_MAX) return failed("input too large");
  EncryptedArtifact out;
  // Drawn anew for each call, because using a nonce twice under one key breaks both secrecy and
  // authentication.
  if (RAND_bytes(out.nonce.data(), static_cast<int>(out.nonce.size())) != 1) return failed(openssl_error("nonce"));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed(openssl_error("context"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key_.data(), out.nonce.data()) != 1) {
    return failed(openssl_error("init"));
  }
  int len = 0;
  // A null output marks the input as associated data, which has to go in before the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return failed(openssl_error("associated data"));
  }
  // Sized once for text and tag, since dst would dangle after a reallocation.
  out.ciphertext.resize(plaintext.size() + kTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.ciphertext.data());
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
      return failed(openssl_error("update"));
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1) return failed(openssl_error("final"));
  written += len;
  // The tag exists only after the final step. A 5-byte plaintext gives 5 bytes plus 16, 21 in all.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, dst + written) != 1) {
    return failed(openssl_error("tag"));
  }
  out.ciphertext.resize(static_cast<std::size_t>(written) + kTagLen);
  return out;
}

Result<std::string> ArtifactCipher::decrypt(std::string_view aad, const ArtifactNonce& nonce,
                                            std::string_view ciphertext) const {
  auto failed = [](std::string why) { return fail(DaemonError::config("artifact decrypt failed: " + why)); };
  // Guards the subtraction below from wrapping. Exactly 16 bytes is valid and means an empty
  // plaintext.
  if (ciphertext.size() < static_cast<std::size_t>(kTagLen)) return failed("ciphertext shorter than its tag");
  if (ciphertext.size() > INT_MAX || aad.size() > INT_MAX) return failed("input too large");
  const std::string_view body = ciphertext.substr(0, ciphertext.size() - kTagLen);
  // A copy, because the ctrl call takes a pointer to non-const data.
  std::string tag(ciphertext.substr(body.size()));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed(openssl_error("context"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key_.data(), nonce.data()) != 1) {
    return failed(openssl_error("init"));
  }
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return failed(openssl_error("associated data"));
  }
  // Holds unverified text until the final step succeeds, so it must not leave this function
  // earlier.
  std::string plain(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), dst, &len, bytes(body), static_cast<int>(body.size())) != 1) {
      return failed(openssl_error("update"));
    }
    written = len;
  }
  // Has to be set before the final step, which compares it with the computed tag.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, tag.data()) != 1) {
    return failed(openssl_error("tag"));
  }
  // A wrong key, nonce, associated data, body or tag all end here and cannot be told apart.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    ERR_clear_error();
    return failed("authentication tag does not verify");
  }
  plain.resize(static_cast<std::size_t>(written + len));
  return plain;
}

}  // namespace dadid::daemon::secrets
