#include "slm/engines/model_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qx_slm::engines {

Result<HubFiles> open_hub(const std::string& model_id, const std::string& revision) {
  auto client = hub::HubClient::create(hub::ProgressMode::Auto);
  if (!client) return std::unexpected(std::move(client.error()));
  HubFiles files{std::move(*client), {}, hub::ModelRef{model_id, revision}};
  files.repo = files.client.repo_for(model_id, revision);
  return files;
}

Result<std::filesystem::path> HubFiles::fetch(std::string_view file) const {
  return client.fetch_file(repo, model, file);
}

Result<std::filesystem::path> HubFiles::local_or_fetch(const std::optional<std::filesystem::path>& local,
                                                       std::string_view file) const {
  if (local) return *local;
  return fetch(file);
}

Result<std::string> HubFiles::read_local_or_fetch(const std::optional<std::filesystem::path>& local,
                                                  std::string_view file) const {
  auto path = local_or_fetch(local, file);
  if (!path) return std::unexpected(std::move(path.error()));
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fail("cannot read " + path->string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path->string());
  return text.str();
}

}  // namespace qx_slm::engines
