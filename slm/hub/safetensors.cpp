#include "slm/hub/safetensors.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "slm/hub/names.hpp"

namespace qx_slm::hub::safetensors {

namespace fs = std::filesystem;

namespace {

// The path in double quotes, with quotes and backslashes escaped.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (const char c : display_path(path)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

Result<std::vector<std::string>> filenames_from_index(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail("cannot read " + quoted(path) + ": " + ec.message());
  if (size > kMaxIndexBytes) {
    return fail("index " + quoted(path) + " is larger than " + std::to_string(kMaxIndexBytes) + " bytes");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + quoted(path));
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error("invalid JSON in " + quoted(path)).caused_by(e.what()));
  }
  if (!doc.is_object() || !doc.contains("weight_map")) return fail("no weight map in " + quoted(path));
  const auto& map = doc["weight_map"];
  if (!map.is_object()) return fail("weight map in " + quoted(path) + " is not a map");
  std::set<std::string> names;
  for (const auto& [key, value] : map.items()) {
    if (!value.is_string()) continue;
    const std::string& name = value.get_ref<const std::string&>();
    if (auto ok = check_repo_file(name); !ok) {
      return fail("shard `" + name + "` in " + quoted(path) + " is not a plain file name: " + ok.error());
    }
    names.insert(name);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

Result<std::vector<fs::path>> load_safetensors(const RepoHandle& repo, std::string_view index_file) {
  const ModelRef model{repo.model_id, repo.revision};
  TerminalBar bar;
  DownloadProgress* progress = repo.terminal_bar ? &bar : nullptr;
  auto index = repo.api->get(model, index_file, progress);
  if (!index) return std::unexpected(std::move(index.error()));
  auto names = filenames_from_index(*index);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<fs::path> paths;
  for (const auto& name : *names) {
    auto p = repo.api->get(model, name, progress);
    if (!p) return std::unexpected(std::move(p.error()));
    paths.push_back(std::move(*p));
  }
  return paths;
}

}  // namespace qx_slm::hub::safetensors
