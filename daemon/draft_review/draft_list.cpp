#include "daemon/draft_review/draft_list.hpp"

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "daemon/store/draft_store.hpp"

namespace dadid::daemon::draft_review {

Result<WrittenJson> list_unreviewed(const ListDeps& deps, const net::server::Request&) {
  auto drafts = store::DraftStore(deps.ledger).list(protocol::DraftStatus::kUnreviewed);
  if (!drafts) return fail(DaemonError::database("list drafts: " + drafts.error().display()));
  nlohmann::json body = nlohmann::json::object();
  body["drafts"] = protocol::to_value(*drafts);
  return WrittenJson{json::write_value(body)};
}

}  // namespace dadid::daemon::draft_review
