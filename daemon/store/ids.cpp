#include "daemon/store/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace dadid::daemon::store {

std::string new_uuid_v4_hex() {
  std::array<unsigned char, 16> b{};
  // Without the OS random source no safe id can be made at all.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("OS random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

}  // namespace dadid::daemon::store
