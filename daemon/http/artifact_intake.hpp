#pragma once

// The query string of POST /sessions/:session_id/artifacts.

#include <expected>
#include <string>
#include <string_view>

#include "daemon/intake/artifact_intake.hpp"

namespace dadid::daemon::http::handlers {

// Other keys are ignored; the key given twice is refused.
std::expected<intake::ArtifactParams, std::string> read_artifact_params(std::string_view query);

}  // namespace dadid::daemon::http::handlers
