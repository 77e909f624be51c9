#pragma once

// The decision ledger read whole: the list (newest first, by status and
// entity) and the timeline (oldest first), each decision with its helm
// signal. Both follow from the ledger alone, so a front end may keep an
// answer until the ledger changes.
//
// Failures are DaemonErrors whose payload is the whole message.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/decision.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/decision_store.hpp"

namespace dadid::daemon::decisions {

struct Deps {
  store::DecisionStore store;
};

struct ListFilter {
  std::optional<protocol::DecisionStatus> status;
  // Decisions naming this entity, its name compared as stored.
  std::optional<std::pair<protocol::EntityKind, std::string>> entity;
};

// The decision's JSON object with "helmSignal" added.
nlohmann::json with_helm_signal(const protocol::Decision& decision);
// The same object written straight to `out`, byte for byte as the generic
// writer writes `with_helm_signal` (keys in byte order).
void append_with_helm_signal(std::string& out, const protocol::Decision& decision);
// The decision's own object written straight to `out`, byte for byte as
// the generic writer writes `protocol::to_value(decision)`.
void append_decision(std::string& out, const protocol::Decision& decision);

// {"decisions":[...]}, newest first; equal instants in ascending id order.
Result<WrittenJson> list(const Deps& deps, const ListFilter& filter);
// What tells two filters apart, for keeping their answers.
std::string filter_key(const ListFilter& filter);
// {"timeline":[...]}, oldest first; equal instants in descending id order.
Result<WrittenJson> timeline(const Deps& deps);

// What the list is asked for, as the query names it.
struct ListParams {
  std::optional<std::string> status;
  std::optional<std::string> repo;
  std::optional<std::string> module;
  std::optional<std::string> person;
  std::optional<std::string> tool;
};

// Absent or empty: no filter; a wire value: that status; anything else is
// refused (InvalidInput).
Result<std::optional<protocol::DecisionStatus>> parse_status(const std::optional<std::string>& text);
// The first of repo, module, person, tool that is not blank, trimmed.
std::optional<std::pair<protocol::EntityKind, std::string>> entity_filter(const ListParams& params);
// The filter the parameters name, or the status's refusal.
Result<ListFilter> filter_of(const ListParams& params);

// The list of the parameters' filter; failures other than the status's
// refusal are ours.
Result<WrittenJson> list_decisions(const Deps& deps, const net::server::Request& req, const ListParams& params);
Result<WrittenJson> decision_timeline(const Deps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::decisions
