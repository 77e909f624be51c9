/*
 * Decides which files a model needs, reports which of them are absent, and fetches them with
 * progress events. pull_bundle runs pull for each model, and pull sends each file through
 * fetch_file, which tries the cache before the network. Weights are either the shards listed in an
 * index or one file, and both missing_files and pull settle that by looking for the index first.
 * The first failed fetch of a needed file ends the whole run, but files already in the cache stay
 * there and are found by the next one.
 */
#include "slm/hub/client.hpp"

#include "dadid_json/utf8.hpp"
#include "slm/hub/safetensors.hpp"

namespace qx_slm::hub {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfig = "config.json";
constexpr std::string_view kTokenizer = "tokenizer.json";
constexpr std::string_view kIndex = "model.safetensors.index.json";
constexpr std::string_view kSingleWeights = "model.safetensors";

}  // namespace

std::string display_path(const fs::path& path) { return dadid::json::lossy_utf8(path.native()); }

std::string display_cache_root(const HubClient& client) { return display_path(client.cache_root()); }

Result<HubClient> HubClient::create(ProgressMode mode) {
  auto api = HubApi::from_env();
  if (!api) return std::unexpected(std::move(api.error()).context("failed to initialize Hugging Face Hub client"));
  // Copied out before the pointer is moved from on the next line, after which it would be null.
  fs::path root = (*api)->cache().root();
  return HubClient(std::move(*api), std::move(root), mode);
}

ProgressMode HubClient::effective_mode() const {
  if (mode_ != ProgressMode::Auto) return mode_;
  return stderr_is_terminal() ? ProgressMode::Human : ProgressMode::Json;
}

// The handle borrows the api pointer, so it must not outlive the client. Moving the client is
// fine, since the HubApi itself stays where it is.
RepoHandle HubClient::repo_for(std::string_view model_id, std::string_view revision) const {
  return RepoHandle{api_.get(), std::string(model_id), std::string(revision), effective_mode() == ProgressMode::Human};
}

// With no usable ref there is no snapshot, and the result is config.json, tokenizer.json and
// model.safetensors.
std::vector<std::string> HubClient::missing_files(const ModelSpec& spec) const {
  // The ref is read once; each file is then one look at the snapshot.
  const auto snapshot = api_->cache().snapshot_dir(spec.id, spec.revision);
  auto present = [&](std::string_view file) { return snapshot && HubCache::find_in(*snapshot, file); };
  std::vector<std::string> missing;
  for (const std::string_view file : {kConfig, kTokenizer}) {
    if (!present(file)) missing.emplace_back(file);
  }
  if (auto index = snapshot ? HubCache::find_in(*snapshot, kIndex) : std::nullopt) {
    auto shards = safetensors::filenames_from_index(*index);
    // An index that cannot be parsed is itself listed as missing, because the shard names are then
    // unknown.
    if (!shards) {
      missing.emplace_back(kIndex);
    } else {
      for (const auto& shard : *shards) {
        if (!present(shard)) missing.push_back(shard);
      }
    }
  } else if (!present(kSingleWeights)) {
    missing.emplace_back(kSingleWeights);
  }
  return missing;
}

Result<fs::path> HubClient::fetch_file(const RepoHandle& repo, const ModelRef& model, std::string_view file) const {
  if (auto found = api_->cache().find(model.model_id, model.revision, file)) {
    emit(mode_, event::FileCached{model.model_id, std::string(file), display_path(*found)});
    return *found;
  }
  Result<fs::path> path;
  if (repo.terminal_bar) {
    TerminalBar bar;
    path = api_->download(model, file, &bar);
    // Runs on success and failure alike, before the error return or the FileDone event.
    bar.finish();
  } else {
    // With a handle from repo_for, Auto gets here only when stderr is not a terminal, which is the
    // case that resolves to Json.
    const ProgressMode reporter_mode = mode_ == ProgressMode::Auto ? ProgressMode::Json : mode_;
    JsonFetchReporter reporter(model.model_id, std::string(file), reporter_mode);
    path = api_->download(model, file, &reporter);
  }
  if (!path) {
    return std::unexpected(
        std::move(path.error()).context("failed to download " + std::string(file) + " for " + model.model_id));
  }
  emit(mode_, event::FileDone{model.model_id, std::string(file), display_path(*path)});
  return path;
}

Result<void> HubClient::fetch_shards(const RepoHandle& repo, const ModelRef& model, const fs::path& index) const {
  auto shards = safetensors::filenames_from_index(index);
  if (!shards) return std::unexpected(std::move(shards.error()));
  for (const auto& shard : *shards) {
    if (auto r = fetch_file(repo, model, shard); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

Result<void> HubClient::pull(const ModelSpec& spec) const {
  emit(mode_, event::ModelStart{std::string(spec.id), std::string(spec.revision)});
  const RepoHandle repo = repo_for(spec.id, spec.revision);
  const ModelRef model = ModelRef::from(spec);
  for (const std::string_view file : {kConfig, kTokenizer}) {
    if (auto r = fetch_file(repo, model, file); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto index = api_->cache().find(spec.id, spec.revision, kIndex)) {
    if (auto r = fetch_shards(repo, model, *index); !r) return r;
  } else {
    // A repository without an index answers the probe with an error, which
    // only means the weights are one file; the probe stays silent.
    auto probe = fetch_file(repo, model, kIndex);
    // The probe's error is dropped; if the single file fails as well, the caller sees that second
    // error.
    if (!probe) {
      if (auto r = fetch_file(repo, model, kSingleWeights); !r) return std::unexpected(std::move(r.error()));
    } else {
      auto cached = api_->cache().find(spec.id, spec.revision, kIndex);
      if (!cached) return fail("index file missing after fetch");
      if (auto r = fetch_shards(repo, model, *cached); !r) return r;
    }
  }
  // Reached only when every file is in place, so a failed pull leaves its ModelStart without a
  // ModelDone.
  emit(mode_, event::ModelDone{std::string(spec.id)});
  return {};
}

// Models are pulled in the order given, and BundleDone is left out when one fails. An empty span
// still emits both bundle events.
Result<void> HubClient::pull_bundle(std::span<const ModelSpec> specs) const {
  emit(mode_, event::BundleStart{specs.size()});
  for (const ModelSpec& spec : specs) {
    if (auto r = pull(spec); !r) return r;
  }
  emit(mode_, event::BundleDone{});
  return {};
}

}  // namespace qx_slm::hub
