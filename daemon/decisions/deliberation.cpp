#include "daemon/decisions/deliberation.hpp"

#include "dadid_json/writer.hpp"

namespace dadid::daemon::decisions {

Result<WrittenJson> deliberation_score(const DeliberationDeps& deps, const net::server::Request&) {
  auto decisions = deps.store.list(std::nullopt);
  if (!decisions) return fail(DaemonError::database("list decisions: " + decisions.error().display()));
  return WrittenJson{json::write_value(protocol::to_value(protocol::reflect(*decisions)))};
}

}  // namespace dadid::daemon::decisions
