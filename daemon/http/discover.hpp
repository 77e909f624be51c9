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
#include "daemon/backfill/backfill.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::discover {

using net::server::Request;
using net::server::Response;

// The scan and the path comparison are the capture backfill's.
using backfill::kNotConfigured;
using backfill::run_discovery;
using backfill::same_path;

nlohmann::json project_json(const dadid::capture::DiscoveredProject& project,
                            const std::vector<dadid::capture::AgentDetection>& detections);

Answer capture_discover(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::discover
