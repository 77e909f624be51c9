/*
 * Maps model ids, revisions and file names to paths in the cache, and puts links and refs in place
 * there. A lookup goes from the revision's ref to a commit, then to that commit's snapshot entry,
 * and a step that fails ends it as absent rather than as an error. Because lookups start at the
 * ref, a writer should call link_snapshot before write_ref, so that a new ref does not lead to an
 * entry that is not there yet. The object holds only the root path and takes no locks; writers
 * keep apart through temporary names and atomic renames.
 */
#include "slm/hub/cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "slm/hub/errno_text.hpp"
#include "slm/hub/names.hpp"

namespace qx_slm::hub {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// Asks for one byte more than the cap, so that an oversized file shows itself and is refused
// instead of being cut short. A file of exactly cap bytes passes.
std::optional<std::string> read_small(const fs::path& path, std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(cap + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  if (out.size() > cap) return std::nullopt;
  return out;
}

// The process id keeps processes apart and the random number keeps threads and calls apart. Should
// a name still collide, symlink and O_EXCL fail rather than overwrite.
std::string temp_suffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
}

}  // namespace

// An empty variable counts as unset. HF_HOME of /data and of /data/ both give /data/hub.
std::optional<fs::path> cache_root_from_env() {
  if (const char* hf = std::getenv("HF_HOME"); hf != nullptr && *hf != '\0') {
    std::string base(hf);
    if (!base.ends_with('/')) base += '/';
    return fs::path(base + "hub");
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".cache" / "huggingface" / "hub";
  }
  return std::nullopt;
}

// HF_HOME alone decides the place when it is set: a missing token there does not fall back to the
// one under HOME.
std::optional<std::string> hub_token_from_env() {
  fs::path file;
  if (const char* hf = std::getenv("HF_HOME"); hf != nullptr && *hf != '\0') {
    file = fs::path(hf) / "token";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    file = fs::path(home) / ".cache" / "huggingface" / "token";
  } else {
    return std::nullopt;
  }
  auto text = read_small(file, 64 * 1024);
  if (!text) return std::nullopt;
  std::string token = trim(std::move(*text));
  if (token.empty()) return std::nullopt;
  return token;
}

fs::path HubCache::repo_dir(std::string_view model_id) const { return root_ / repo_folder_name(model_id); }

fs::path HubCache::blob_path(std::string_view model_id, std::string_view etag) const {
  return repo_dir(model_id) / "blobs" / std::string(etag);
}

// The file may contain slashes and so name nested folders. An absolute name would replace the
// whole path when joined, hence the need for checked names.
fs::path HubCache::snapshot_path(std::string_view model_id, std::string_view commit, std::string_view file) const {
  return repo_dir(model_id) / "snapshots" / std::string(commit) / std::string(file);
}

// Names are checked before they become part of a path, and the ref's text must be a commit before
// it does. The folder returned is not tested for existence.
std::optional<fs::path> HubCache::snapshot_dir(std::string_view model_id, std::string_view revision) const {
  if (!check_model_id(model_id) || !check_revision(revision)) return std::nullopt;
  const auto ref = read_small(repo_dir(model_id) / "refs" / std::string(revision), 4096);
  if (!ref) return std::nullopt;
  const std::string commit = trim(*ref);
  if (!is_commit(commit)) return std::nullopt;
  return repo_dir(model_id) / "snapshots" / commit;
}

std::optional<fs::path> HubCache::find_in(const fs::path& snapshot, std::string_view file) {
  if (!check_repo_file(file)) return std::nullopt;
  fs::path path = snapshot / std::string(file);
  std::error_code ec;
  // Follows the link: an entry whose blob is gone is not a cached file.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::optional<fs::path> HubCache::find(std::string_view model_id, std::string_view revision,
                                       std::string_view file) const {
  const auto snapshot = snapshot_dir(model_id, revision);
  if (!snapshot) return std::nullopt;
  return find_in(*snapshot, file);
}

std::expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("create folder " + dir.string() + ": " + ec.message());
  return {};
}

// Makes a rename in the folder durable across a crash. This is best effort: the rename has already
// taken effect, so failures are ignored.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::expected<fs::path, std::string> HubCache::link_snapshot(std::string_view model_id, std::string_view commit,
                                                             std::string_view file, std::string_view etag) const {
  const fs::path entry = snapshot_path(model_id, commit, file);
  if (auto ok = make_dirs(entry.parent_path()); !ok) return std::unexpected(ok.error());
  // From snapshots/<commit>/<a>/<b>/file back up to the repository folder.
  std::string target = "../../";
  // One more step up for each subfolder: "a/b.bin" gives ../../../blobs/<etag>.
  for (const char c : file) {
    if (c == '/') target += "../";
  }
  target += "blobs/" + std::string(etag);
  // symlink cannot replace an existing entry but rename can, and readers see either the old link
  // or the new one.
  const fs::path tmp = entry.string() + temp_suffix();
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return std::unexpected(errno_text("link", tmp));
  if (::rename(tmp.c_str(), entry.c_str()) != 0) {
    // The message is built before unlink, which may change errno.
    std::string err = errno_text("rename", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  sync_dir(entry.parent_path());
  return entry;
}

std::expected<void, std::string> HubCache::write_ref(std::string_view model_id, std::string_view revision,
                                                     std::string_view commit) const {
  const fs::path ref = repo_dir(model_id) / "refs" / std::string(revision);
  if (auto ok = make_dirs(ref.parent_path()); !ok) return ok;
  const fs::path tmp = ref.string() + temp_suffix();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text("create", tmp));
  // A short write counts as a failure, and the sync must finish before the rename, or a crash
  // could leave the ref empty.
  bool ok = ::write(fd, commit.data(), commit.size()) == static_cast<ssize_t>(commit.size()) && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), ref.c_str()) != 0) {
    std::string err = errno_text("write", ref);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  sync_dir(ref.parent_path());
  return {};
}

}  // namespace qx_slm::hub
