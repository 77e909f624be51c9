#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The numbers of a JSON array.
inline std::vector<float> floats(const nlohmann::json& a) {
  std::vector<float> v;
  for (const auto& x : a) v.push_back(x.get<float>());
  return v;
}

}  // namespace qx_slm::testing
