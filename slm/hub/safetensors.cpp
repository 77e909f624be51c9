/*
 * Reads which shard files a safetensors index names and fetches them through the hub client.
 * load_safetensors gets the index first, hands its local path to filenames_from_index, then gets
 * each shard by name. The index is untrusted input: its size, its JSON and each shard name are
 * checked before any shard is requested. The first failure ends the whole load.
 */
#include "slm/hub/safetensors.hpp"

#include <fstream>
#include <set>

#include "dadid_json/reader.hpp"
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
  // Tested before the buffer below is allocated, so a huge file costs no memory.
  if (size > kMaxIndexBytes) {
    return fail("index " + quoted(path) + " is larger than " + std::to_string(kMaxIndexBytes) + " bytes");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + quoted(path));
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Keeps only what was really read, in case the file shrank after its size was taken.
  text.resize(static_cast<std::size_t>(in.gcount()));

  // One pass over the text: only weight_map's string values are kept (a key
  // given twice counts as its last value).
  dadid::json::Reader r(text, dadid::json::Reader::Mode::kText);
  // Takes the error out of the reader as the cause, so it is called only right after a reader step
  // has failed.
  auto invalid = [&] {
    return std::unexpected(Error("invalid JSON in " + quoted(path)).caused_by(r.take_error().text()));
  };
  // Tells a missing weight_map from one of the wrong type, as each has its own message.
  enum class Map { kAbsent, kNotAMap, kMap } map = Map::kAbsent;
  std::set<std::string> names;
  if (r.peek() == dadid::json::Reader::Type::kObject) {
    r.begin_object();
    bool first = true;
    std::string_view key;
    dadid::json::Reader::Step step;
    while ((step = r.next_member(first, key)) == dadid::json::Reader::Step::kItem) {
      if (key != "weight_map") {
        if (!r.skip_value()) return invalid();
        continue;
      }
      // Drops the names of an earlier weight_map, even when the repeated one turns out not to be
      // an object.
      names.clear();
      if (r.peek() != dadid::json::Reader::Type::kObject) {
        map = Map::kNotAMap;
        if (!r.skip_value()) return invalid();
        continue;
      }
      map = Map::kMap;
      r.begin_object();
      bool inner_first = true;
      std::string_view tensor;
      dadid::json::Reader::Step inner;
      while ((inner = r.next_member(inner_first, tensor)) == dadid::json::Reader::Step::kItem) {
        if (r.peek() == dadid::json::Reader::Type::kString) {
          std::string name;
          if (!r.read_string(name)) return invalid();
          names.insert(std::move(name));
        } else if (!r.skip_value()) {
          return invalid();
        }
      }
      if (inner == dadid::json::Reader::Step::kError) return invalid();
    }
    if (step == dadid::json::Reader::Step::kError) return invalid();
  } else if (!r.skip_value()) {
    return invalid();
  }
  // Rejects text after the top-level value. It runs before the map checks, so broken JSON is
  // reported ahead of a missing map.
  if (!r.finish()) return invalid();
  if (map == Map::kAbsent) return fail("no weight map in " + quoted(path));
  if (map == Map::kNotAMap) return fail("weight map in " + quoted(path) + " is not a map");
  for (const auto& name : names) {
    // These names are requested from the hub next, so one like "../up.safetensors" must stop here.
    if (auto ok = check_repo_file(name); !ok) {
      return fail("shard `" + name + "` in " + quoted(path) + " is not a plain file name: " + ok.error());
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

Result<std::vector<fs::path>> load_safetensors(const RepoHandle& repo, std::string_view index_file) {
  const ModelRef model{repo.model_id, repo.revision};
  // One bar serves the index and all shards in turn; it lives until this function returns.
  TerminalBar bar;
  DownloadProgress* progress = repo.terminal_bar ? &bar : nullptr;
  auto index = repo.api->get(model, index_file, progress);
  if (!index) return std::unexpected(std::move(index.error()));
  auto names = filenames_from_index(*index);
  if (!names) return std::unexpected(std::move(names.error()));
  // Holds the shards only; the index's own path is not returned.
  std::vector<fs::path> paths;
  for (const auto& name : *names) {
    auto p = repo.api->get(model, name, progress);
    if (!p) return std::unexpected(std::move(p.error()));
    paths.push_back(std::move(*p));
  }
  return paths;
}

}  // namespace qx_slm::hub::safetensors
