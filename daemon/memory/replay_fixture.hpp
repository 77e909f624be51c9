#pragma once

// Replay fixtures: each retrieval that came with a receipt is written to the
// configured folder as one pretty JSON file {"hits": [...], "receipt": {...}},
// so it can be inspected or replayed later. Names are
// "{20-digit number}-{sanitised trace id}.json"; the folder keeps at most
// `max_files` of them, the lowest numbers going first.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/memory/provider.hpp"

namespace dadid::daemon::memory {

class ReplayFixtureWriter {
 public:
  static constexpr std::size_t kMaxFiles = 1000;

  explicit ReplayFixtureWriter(std::filesystem::path dir, std::size_t max_files = kMaxFiles);
  ReplayFixtureWriter(const ReplayFixtureWriter&) = delete;
  ReplayFixtureWriter& operator=(const ReplayFixtureWriter&) = delete;

  // Writes the outcome and prunes; absent (nothing written) when the outcome
  // has no receipt. Safe to call from several threads at once.
  Result<std::optional<std::filesystem::path>> write(const RetrievalOutcome& outcome);

  std::filesystem::path fixture_path(std::uint64_t n, std::string_view trace_id) const;

  // Removes this writer's fixture files beyond `max_files`, lowest names
  // first. Other files in the folder are neither counted nor removed.
  Result<void> prune_oldest() const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::uint64_t next_number();

  std::filesystem::path dir_;
  std::size_t max_files_;
  std::once_flag seeded_;
  std::atomic<std::uint64_t> counter_{0};
};

// Each ASCII letter, digit and "-" kept; every other character (one per code
// point, invalid bytes one each) becomes "_".
std::string sanitize_trace_id(std::string_view trace_id);

// The fixture number when `name` is a fixture file name of this writer
// ("{20 digits}-{sanitised trace id}.json"); absent otherwise, and for a
// number beyond 64 bits.
std::optional<std::uint64_t> fixture_number(std::string_view name);
bool is_fixture_name(std::string_view name);

// The fixture file's text: pretty JSON with two-space indentation and a final
// newline.
std::string render_fixture(const std::vector<protocol::MemoryHit>& hits, const protocol::RetrievalReceipt& receipt);

}  // namespace dadid::daemon::memory
