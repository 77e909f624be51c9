#include "daemon/memory/replay_fixture.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dadid_json/pretty.hpp"
#include "daemon/base/unicode.hpp"
#include "daemon/base/atomic_file.hpp"

namespace dadid::daemon::memory {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNumberDigits = 20;
constexpr std::string_view kExtension = ".json";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits a fixture name into its number text; empty when it is not one.
std::string_view number_part(std::string_view name) {
  if (name.size() < kNumberDigits + 1 + kExtension.size()) return {};
  if (!name.ends_with(kExtension)) return {};
  const std::string_view digits = name.substr(0, kNumberDigits);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  if (name[kNumberDigits] != '-') return {};
  const std::string_view trace =
      name.substr(kNumberDigits + 1, name.size() - kNumberDigits - 1 - kExtension.size());
  if (!std::all_of(trace.begin(), trace.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; })) {
    return {};
  }
  return digits;
}

// This writer's fixture files in `dir` (regular files only), unsorted.
Result<std::vector<fs::path>> list_fixtures(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(DaemonError::io(ec));
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(DaemonError::io(ec));
    std::error_code type_ec;
    // A symbolic link is not one of ours, whatever it points to.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (is_fixture_name(it->path().filename().native())) out.push_back(it->path());
  }
  return out;
}

}  // namespace

std::string sanitize_trace_id(std::string_view trace_id) {
  std::string out;
  out.reserve(trace_id.size());
  unicode::for_each_code_point(trace_id, [&](char32_t cp, std::size_t, std::size_t) {
    const bool keep = cp < 0x80 && (is_ascii_alnum(static_cast<char>(cp)) || cp == '-');
    out.push_back(keep ? static_cast<char>(cp) : '_');
  });
  return out;
}

bool is_fixture_name(std::string_view name) { return !number_part(name).empty(); }

std::optional<std::uint64_t> fixture_number(std::string_view name) {
  const std::string_view digits = number_part(name);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string render_fixture(const std::vector<protocol::MemoryHit>& hits, const protocol::RetrievalReceipt& receipt) {
  std::string out;
  json::PrettyObject object(out, "  ");
  protocol::write_memory_hits_entry(object, "hits", hits);
  receipt.serialize(object, "receipt");
  object.end();
  out.push_back('\n');
  return out;
}

ReplayFixtureWriter::ReplayFixtureWriter(fs::path dir, std::size_t max_files)
    : dir_(std::move(dir)), max_files_(max_files) {}

fs::path ReplayFixtureWriter::fixture_path(std::uint64_t n, std::string_view trace_id) const {
  return dir_ / fmt::format("{:020}-{}.json", n, sanitize_trace_id(trace_id));
}

std::uint64_t ReplayFixtureWriter::next_number() {
  // Numbering continues after the fixtures already in the folder, so a new
  // run's files sort after an earlier run's and pruning removes the oldest.
  std::call_once(seeded_, [this] {
    auto existing = list_fixtures(dir_);
    if (!existing) return;  // a missing folder starts at 0; a broken one fails the write itself
    std::uint64_t next = 0;
    for (const auto& p : *existing) {
      if (auto n = fixture_number(p.filename().native()); n && *n != UINT64_MAX) next = std::max(next, *n + 1);
    }
    counter_.store(next);
  });
  return counter_.fetch_add(1);
}

Result<std::optional<fs::path>> ReplayFixtureWriter::write(const RetrievalOutcome& outcome) {
  if (!outcome.receipt) {
    spdlog::debug("replay fixture skipped: deterministic retrieval has no receipt");
    return std::optional<fs::path>{};
  }
  const std::uint64_t n = next_number();
  fs::path path = fixture_path(n, outcome.receipt->trace_id);
  const std::string text = render_fixture(outcome.hits, *outcome.receipt);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return fail(DaemonError::io(ec));
  // Written beside the target under a name that does not end in ".json",
  // then renamed, so a reader or a pruner never sees half a fixture.
  if (auto w = write_file_atomic(path, text, 0666); !w) return fail(w.error());
  if (auto p = prune_oldest(); !p) return fail(p.error());
  return std::optional<fs::path>(std::move(path));
}

Result<void> ReplayFixtureWriter::prune_oldest() const {
  auto fixtures = list_fixtures(dir_);
  if (!fixtures) return fail(fixtures.error());
  if (fixtures->size() <= max_files_) return {};
  std::sort(fixtures->begin(), fixtures->end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  const std::size_t excess = fixtures->size() - max_files_;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    fs::remove((*fixtures)[i], ec);
    // A concurrent prune may have removed it first; gone is what we wanted.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(DaemonError::io(ec));
  }
  return {};
}

}  // namespace dadid::daemon::memory
