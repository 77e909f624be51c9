#pragma once

#include <string>

#include "dadid_testing/background_process.hpp"

namespace qx_slm::testing {

// Everything the program printed so far, stdout then stderr, for a failure
// message or a search.
inline std::string all_lines(const dadid::testing::BackgroundProcess& p) {
  using Stream = dadid::testing::BackgroundProcess::Stream;
  std::string all;
  for (const auto& l : p.lines(Stream::kOut)) all += l + "\n";
  for (const auto& l : p.lines(Stream::kErr)) all += l + "\n";
  return all;
}

}  // namespace qx_slm::testing
