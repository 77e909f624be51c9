#pragma once

// What every libFuzzer driver of ours starts from: the input as text, and a
// check that turns a broken promise into a crash the fuzzer reports.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace dadid::fuzz {

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace dadid::fuzz
