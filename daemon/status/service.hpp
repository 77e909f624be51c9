#pragma once

// The daemon's own routes: its health, its live status report and the
// request to stop it. None of them fails.

#include <memory>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/shutdown.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/config/config.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::status {

struct ReportDeps {
  std::shared_ptr<const config::Config> config;
  store::LedgerPool ledger;
};

struct ShutdownDeps {
  ShutdownSender sender;
};

// {"status":"ok"}; reads nothing.
Result<WrittenJson> health(const net::server::Request& req);
// The live status report, compact. Read failures become a failed check or
// a missing store id.
Result<WrittenJson> report(const ReportDeps& deps, const net::server::Request& req);
// Sends the shutdown signal and answers {"status":"shutting_down"} at once.
Result<WrittenJson> shutdown(const ShutdownDeps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::status
