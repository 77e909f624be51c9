#pragma once

// Before the daemon relies on the hosted memory service it checks, once per
// process, that the service offers everything the client depends on, at the
// one capabilities version the client understands. Other back ends need no
// check.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "daemon/config/config.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::memory {

struct CoreExtensions {
  bool health = false;
  bool versioning = false;
};
DADID_JSON_RECORD(CoreExtensions);

// The service's capabilities document.
struct CoreCapabilities {
  static constexpr std::uint32_t kMinVersion = 1;
  static constexpr std::uint32_t kMaxVersion = 1;

  std::uint32_t version = 0;
  std::vector<std::string> ingest_modes;
  bool search = false;
  std::string retrieval;
  bool deterministic_fast_path = false;
  CoreExtensions extensions;

  // The first unmet requirement, as a `Config` error.
  Result<void> assert_meets_dadid_minimum() const;
};
DADID_JSON_RECORD(CoreCapabilities);

// Does nothing unless `memory_backend` is exactly "vivuzedirivu"; then fetches
// and checks the service's capabilities with a client of its own.
Result<void> negotiate_memory_backend(const std::optional<std::string>& memory_backend,
                                      const std::optional<config::VivuzeDirivuConfig>& vivuzedirivu);

}  // namespace dadid::daemon::memory
