#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace qx_slm::hub {

// "<what> <path>: <the reason errno holds>", read right after the failed call.
inline std::string errno_text(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace qx_slm::hub
