/*
 * Answers with one row per host found among the ledger's task prompts, going through kept_answer
 * so that a repeated request need not run the ledger read again.
 */
#include "daemon/http/prompt_hosts_route.hpp"

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/authorship/trend.hpp"
#include "daemon/http/kept_answers.hpp"
#include "daemon/store/prompt_provenance_store.hpp"

namespace dadid::daemon::http::prompt_hosts_route {

namespace {

Answer prompt_hosts_read(const AppState& state) {
  DADID_ASSIGN_OR_RETURN(const auto hosts,
                         or_json_internal(store::PromptProvenanceStore(state.ledger).by_host(store::kTaskPromptKind),
                                          "prompt host provenance: "));
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& h : hosts) {
    auto row = authorship::counts_object(h.counts);
    row["host"] = json::to_wire(h.agent);
    // A host without a prompt time gets an explicit null, so the key is there in each row.
    row["lastPromptAt"] = h.last_prompt_at ? nlohmann::json(*h.last_prompt_at) : nlohmann::json(nullptr);
    rows.push_back(std::move(row));
  }
  nlohmann::json body = nlohmann::json::object();
  body["hosts"] = std::move(rows);
  return Response::json(200, json::write_value(body));
}

}  // namespace

Answer prompt_hosts(const AppState& state, Request& req) {
  // The key is dereferenced unchecked, which holds because hosts_key returns text on its one path;
  // a key that could be empty would need a branch here.
  return kept_answer(state, *hosts_key(state, req), [&] { return prompt_hosts_read(state); });
}

std::optional<std::string> hosts_key(const AppState&, const Request&) { return "authorship hosts"; }

}  // namespace dadid::daemon::http::prompt_hosts_route
