/*
 * Computes a short SHA-256 content id: the first 6 digest bytes written as 12 lowercase hex
 * digits.
 */
#include "dadid_capture/ids.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace dadid::capture {

std::string content_hash12(const std::vector<std::string_view>& parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  static constexpr unsigned char kSeparator = 0x1F;
  for (std::size_t i = 0; ok && i < parts.size(); ++i) {
    // The separator between parts keeps {"ab", "c"} and {"a", "bc"} from hashing alike. Empty
    // parts still count, so callers must keep the number and order of parts fixed for ids to stay
    // stable.
    if (i > 0) ok = EVP_DigestUpdate(ctx.get(), &kSeparator, 1) == 1;
    if (ok) ok = EVP_DigestUpdate(ctx.get(), parts[i].data(), parts[i].size()) == 1;
  }
  if (ok) ok = EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) == 1;
  if (!ok) std::abort();  // only on allocation failure inside OpenSSL
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace dadid::capture
