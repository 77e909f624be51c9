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

Error config_json::read_failure(const dadid::json::DecodeError& error) {
  const std::string& m = error.message;
  // A field's own codec or check already speaks of config.json.
  if (m.starts_with("config.json")) return Error(m);
  if (m.starts_with("missing field ") || m.starts_with("duplicate field ")) return Error("config.json: " + m);
  // The record's type refusal: valid JSON, but not an object.
  if (m.starts_with("invalid type: ") && m.find(", expected struct ") != std::string::npos) {
    return Error("config.json is not a JSON object");
  }
  return Error("config.json is not valid JSON");
}

}  // namespace qx_slm::engines
