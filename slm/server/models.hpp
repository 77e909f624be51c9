#pragma once

// The routes that read no body: the three probes, the model list and the
// metrics text.

#include "dadid_net/http_server.hpp"
#include "slm/server/state.hpp"

namespace qx_slm::server::models {

using dadid::net::server::Request;
using dadid::net::server::Response;

// Alive and usable: 503 only after a failed load.
Response health(const AppState& state, Request& request);
// Inference can be served now.
Response ready(const AppState& state, Request& request);
// Start-up finished, and how.
Response startup(const AppState& state, Request& request);
// The four model names the server answers to.
Response list_models(const AppState& state, Request& request);
// The Prometheus text of the process-wide metrics.
Response metrics_text(const AppState& state, Request& request);

}  // namespace qx_slm::server::models
