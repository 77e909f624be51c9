/*
 * Answers a request with the stored task prompt counts grouped by coding agent, building one JSON
 * row for each group the store returns.
 */
#include "daemon/authorship/hosts.hpp"

#include <nlohmann/json.hpp>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/store/prompt_provenance_store.hpp"

namespace dadid::daemon::authorship {

Result<WrittenJson> hosts(const Deps& deps, const net::server::Request&) {
  auto read = store::PromptProvenanceStore(deps.ledger).by_host(store::kTaskPromptKind);
  if (!read) return fail(DaemonError::database("prompt host provenance: " + read.error().display()));
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& h : *read) {
    auto row = counts_object(h.counts);
    row["host"] = json::to_wire(h.agent);
    // The key is written even without a time, as null, so every row has the same shape; an empty
    // result gives an empty "hosts" array.
    row["lastPromptAt"] = h.last_prompt_at ? nlohmann::json(*h.last_prompt_at) : nlohmann::json(nullptr);
    rows.push_back(std::move(row));
  }
  nlohmann::json body = nlohmann::json::object();
  body["hosts"] = std::move(rows);
  return WrittenJson{json::write_value(body)};
}

}  // namespace dadid::daemon::authorship
