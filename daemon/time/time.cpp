#include "daemon/time/time.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace dadid::daemon::time {

std::string now_rfc3339_millis() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto days = floor<std::chrono::days>(now);
  const year_month_day ymd{days};
  const hh_mm_ss hms{now - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()), static_cast<long>(hms.subseconds().count()));
  return buf;
}

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  // RAND_bytes only fails when the OS source is unusable; nothing sensible can
  // go on without randomness for ids and tokens.
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) throw std::runtime_error("OS random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string new_hex_id() { return random_hex(16); }

}  // namespace dadid::daemon::time
