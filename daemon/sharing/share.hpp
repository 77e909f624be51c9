#pragma once

// One stored memory offered to the connected workspace through the sharing
// gate, named by the request's `memory_id` parameter.

#include <memory>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/sharing/state.hpp"
#include "daemon/sharing/upload.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::sharing {

struct ShareDeps {
  std::shared_ptr<const SharingState> sharing;
  std::shared_ptr<memory::MemoryProvider> memory;
  time::Clock clock;
};

// 200 {"decision":"uploaded"}, 409 {"decision":"needs_review","reason":…},
// 403 {"decision":"blocked","reason":…} or 404 {"error":"not found"}.
StatusJson share_answer(const ShareOutcome& outcome);

Result<StatusJson> share(const ShareDeps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::sharing
