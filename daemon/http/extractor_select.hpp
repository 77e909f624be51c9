#pragma once

// Which memory extractor the session routes use: the model extractor when a
// model credential is stored and the model API is configured, the structured
// extractor otherwise. A failure to read the credential is returned.

#include <memory>

#include "daemon/base/error.hpp"
#include "daemon/extract/extractor.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http {

Result<std::unique_ptr<extract::Extractor>> active_extractor(const AppState& state);

}  // namespace dadid::daemon::http
