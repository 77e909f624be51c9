#include "daemon/decisions/decision_list.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "dadid_protocol/deliberation.hpp"

namespace dadid::daemon::decisions {

namespace {

WrittenJson decision_list_written(std::string_view key, const std::vector<protocol::Decision>& decisions) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : decisions) list.push_back(with_helm_signal(d));
  nlohmann::json answer = nlohmann::json::object();
  answer[std::string(key)] = std::move(list);
  return WrittenJson{json::write_value(answer)};
}

Result<std::vector<protocol::Decision>> decision_list_read(const Deps& deps,
                                                           std::optional<protocol::DecisionStatus> status) {
  auto listed = deps.store.list(status);
  if (!listed) return fail(DaemonError::database("list decisions: " + listed.error().display()));
  return listed;
}

}  // namespace

nlohmann::json with_helm_signal(const protocol::Decision& decision) {
  nlohmann::json out = protocol::to_value(decision);
  out["helmSignal"] = protocol::to_value(protocol::decision_signal(decision));
  return out;
}

Result<WrittenJson> list(const Deps& deps, const ListFilter& filter) {
  DADID_ASSIGN_OR_RETURN(auto decisions, decision_list_read(deps, filter.status));
  if (filter.entity) {
    // Stored names are compared as stored.
    std::erase_if(decisions, [&](const protocol::Decision& d) {
      return std::none_of(d.entities.begin(), d.entities.end(), [&](const protocol::DecisionEntity& e) {
        return e.kind == filter.entity->first && e.name == filter.entity->second;
      });
    });
  }
  return decision_list_written("decisions", decisions);
}

std::string filter_key(const ListFilter& filter) {
  // The name's length first, so that no two filters share a key.
  return fmt::format("{}|{}", filter.status ? std::string(json::to_wire(*filter.status)) : std::string(),
                     filter.entity ? fmt::format("{}|{}|{}", json::to_wire(filter.entity->first),
                                                 filter.entity->second.size(), filter.entity->second)
                                   : std::string());
}

Result<WrittenJson> timeline(const Deps& deps) {
  DADID_ASSIGN_OR_RETURN(auto decisions, decision_list_read(deps, std::nullopt));
  std::reverse(decisions.begin(), decisions.end());
  return decision_list_written("timeline", decisions);
}

}  // namespace dadid::daemon::decisions
