/*
 * Answers each status request with a ready JSON body and ignores the request itself; only the
 * report reads anything, from the configuration and the ledger pool handed in.
 */
#include "daemon/status/service.hpp"

#include "daemon/status/status.hpp"

namespace dadid::daemon::status {

Result<WrittenJson> health(const net::server::Request&) {
  return WrittenJson{R"({"status":"ok"})"};
}

Result<WrittenJson> report(const ReportDeps& deps, const net::server::Request&) {
  return WrittenJson{render_json(build_report_live(*deps.config, deps.ledger), false)};
}

Result<WrittenJson> shutdown(const ShutdownDeps& deps, const net::server::Request&) {
  deps.sender.send_shutdown();
  return WrittenJson{R"({"status":"shutting_down"})"};
}

}  // namespace dadid::daemon::status
