#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"

namespace dadid::daemon::setup {

inline constexpr std::size_t kMaxSpoolFilesPerRun = 500;

// The drain set: `*.json` entries sorted by path, at most 500. A missing
// directory is an empty spool.
Result<std::vector<std::filesystem::path>> collect_spool_files(const std::filesystem::path& dir);

// Re-posts each spooled event to `<base_url>/events`, and each record an agent
// hook spooled (`{"sessionCapture": ...}`) to its session route, in file name
// order; deletes the files the daemon accepted and returns how many were
// delivered and deleted. `base_url`
// must be http:// on a loopback address with a numeric port, since the bearer
// token travels with every request.
Result<std::uint64_t> drain_spool(const std::filesystem::path& dir, std::string_view base_url,
                                  std::string_view bearer_token);

// Refuses any base URL other than http://<loopback host>:<port> (see
// net::check_loopback_url), with nothing after the port.
Result<void> check_loopback_base_url(std::string_view base_url);

}  // namespace dadid::daemon::setup
