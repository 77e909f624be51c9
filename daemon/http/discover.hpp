#pragma once

// GET /capture/discover: the agent projects on disk, the repository each
// stands for, its session files and which coding agents are installed there.
// Reads only; keeps nothing between requests.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_capture/detect.hpp"
#include "dadid_capture/discover.hpp"
#include "dadid_capture/error.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::discover {

using net::server::Request;
using net::server::Response;

inline constexpr std::string_view kNotConfigured =
    "discovery not configured: set claude_projects_dir in the daemon config";

// Paths compared component by component: repeated or trailing separators and
// "." components make no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Runs the scan; an exception escaping it is the text after "discovery task
// panicked: ". Either failure is answered 500 with its full text.
struct ScanFailure {
  std::string message;
};
std::expected<dadid::capture::DiscoveryReport, ScanFailure> run_discovery(const std::filesystem::path& dir);

nlohmann::json project_json(const dadid::capture::DiscoveredProject& project,
                            const std::vector<dadid::capture::AgentDetection>& detections);

Answer capture_discover(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::discover
