/*
 * Turns bytes into lowercase hex and builds digests and random ids on top of that. The id makers
 * draw from random_bytes, which either fills the whole buffer or ends the process, so they have no
 * error to return.
 */
#include "daemon/base/ids.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <vector>

#include <spdlog/spdlog.h>

namespace dadid::daemon {

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    // High half first: 0xAF gives 'a', then 'f'. The unsigned type keeps the shifted index within
    // 0 to 15.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string hex(std::string_view bytes) {
  return hex(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return hex(digest);
}

void random_bytes(std::span<unsigned char> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    spdlog::critical("the OS random source failed; cannot make ids, tokens or keys safely");
    std::abort();
  }
}

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  random_bytes(bytes);
  return hex(bytes);
}

std::string new_hex_id() { return random_hex(16); }

std::string new_uuid_v4_hex() {
  std::array<unsigned char, 16> b{};
  random_bytes(b);
  // Only the top four bits change, so 0xAB becomes 0x4B and the 13th hex digit is 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10: 0xFF turns into 0xBF, so the 17th digit is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return hex(b);
}

}  // namespace dadid::daemon
