#include "slm/engines/model_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qx_slm::engines {

Result<std::string> read_model_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path.string());
  return text.str();
}

}  // namespace qx_slm::engines
