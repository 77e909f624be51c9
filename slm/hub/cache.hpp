#pragma once

// The hub's standard cache layout, shared with other tools that use it:
//   <root>/models--{owner}--{name}/blobs/<etag>
//   <root>/models--{owner}--{name}/snapshots/<commit>/<file>  -> ../../blobs/<etag>
//   <root>/models--{owner}--{name}/refs/<revision>            holds <commit>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qx_slm::hub {

// HF_HOME followed by "hub" when set, else ~/.cache/huggingface/hub. Absent
// when neither HF_HOME nor HOME is set.
std::optional<std::filesystem::path> cache_root_from_env();
// $HF_HOME/token, else ~/.cache/huggingface/token; trimmed; absent when
// there is none or it is empty.
std::optional<std::string> hub_token_from_env();

class HubCache {
 public:
  explicit HubCache(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path repo_dir(std::string_view model_id) const;

  // The snapshot entry of `file` when the revision's ref names a commit whose
  // snapshot holds the file (its blob present). Bad names count as absent.
  std::optional<std::filesystem::path> find(std::string_view model_id, std::string_view revision,
                                            std::string_view file) const;

  // The snapshot folder of the commit the revision's ref names; absent when
  // the names are bad or there is no valid ref.
  std::optional<std::filesystem::path> snapshot_dir(std::string_view model_id, std::string_view revision) const;
  // `file` inside a snapshot folder, when it is there (its blob present).
  static std::optional<std::filesystem::path> find_in(const std::filesystem::path& snapshot, std::string_view file);

  // Paths of one file at one commit; the names must have been checked.
  std::filesystem::path blob_path(std::string_view model_id, std::string_view etag) const;
  std::filesystem::path snapshot_path(std::string_view model_id, std::string_view commit, std::string_view file) const;

  // Puts the snapshot link to the blob and the revision's ref in place, each
  // through a temporary name, a sync and a rename.
  std::expected<std::filesystem::path, std::string> link_snapshot(std::string_view model_id, std::string_view commit,
                                                                  std::string_view file, std::string_view etag) const;
  std::expected<void, std::string> write_ref(std::string_view model_id, std::string_view revision,
                                             std::string_view commit) const;

 private:
  std::filesystem::path root_;
};

// Makes the folder and its parents; fsyncs a folder after a rename in it.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir);
void sync_dir(const std::filesystem::path& dir);

}  // namespace qx_slm::hub
