#include "daemon/decisions/decision_list.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/answer_codecs.hpp"
#include "daemon/base/text.hpp"
#include "dadid_protocol/deliberation.hpp"

namespace dadid::daemon::decisions {

namespace {

// The size of the last whole list written (every decision, as the timeline
// and the unfiltered list hold), so that the next is written into one buffer
// of about its size rather than grown through copies of itself. Room
// reserved and never written costs no memory.
std::atomic<std::size_t> decision_list_whole_size{0};

// {"<key>":[...]}, each decision written as the store reads it and then
// dropped, so that a ledger of thousands holds one decision at a time.
Result<WrittenJson> decision_list_stream(const Deps& deps, std::string_view key,
                                         std::optional<protocol::DecisionStatus> status, bool oldest_first,
                                         const ListFilter* filter) {
  const bool whole = !status && !(filter && filter->entity);
  std::string out;
  const std::size_t last = decision_list_whole_size.load(std::memory_order_relaxed);
  out.reserve(last + last / 8 + 64);
  out += '{';
  json::append_string(out, key);
  out += ":[";
  bool first = true;
  auto read = deps.store.each_listed(status, oldest_first, [&](protocol::Decision&& d) {
    if (filter && filter->entity) {
      // Stored names are compared as stored.
      const bool named = std::any_of(d.entities.begin(), d.entities.end(), [&](const protocol::DecisionEntity& e) {
        return e.kind == filter->entity->first && e.name == filter->entity->second;
      });
      if (!named) return;
    }
    if (!first) out += ',';
    first = false;
    append_with_helm_signal(out, d);
  });
  if (!read) return fail(DaemonError::database("list decisions: " + read.error().display()));
  out += "]}";
  if (whole) decision_list_whole_size.store(out.size(), std::memory_order_relaxed);
  return WrittenJson{std::move(out)};
}

}  // namespace

nlohmann::json with_helm_signal(const protocol::Decision& decision) {
  nlohmann::json out = protocol::to_value(decision);
  out["helmSignal"] = protocol::to_value(protocol::decision_signal(decision));
  return out;
}

namespace {

// The members in byte order of their keys, each as the generic writer
// writes it, "helmSignal" among them when asked for; a list of thousands is
// written without building a tree.
void decision_list_append(std::string& out, const protocol::Decision& d, bool helm_signal) {
  out += "{\"claim\":";
  json::append_string(out, d.claim);
  append_next_key(out, "confidence");
  json::append_string(out, json::to_wire(d.confidence));
  append_next_key(out, "createdAt");
  json::append_string(out, d.created_at);
  if (!d.entities.empty()) {
    append_next_key(out, "entities");
    out += '[';
    for (std::size_t i = 0; i < d.entities.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"kind\":";
      json::append_string(out, json::to_wire(d.entities[i].kind));
      out += ",\"name\":";
      json::append_string(out, d.entities[i].name);
      out += '}';
    }
    out += ']';
  }
  if (helm_signal) {
    const auto signal = protocol::decision_signal(d);
    append_next_key(out, "helmSignal");
    out += fmt::format(R"({{"engaged":{},"provenanceDepth":{},"reasonedReview":{},"reviewed":{},"signal":{}}})",
                       signal.engaged, signal.provenance_depth, signal.reasoned_review, signal.reviewed,
                       signal.signal);
  }
  append_next_key(out, "id");
  json::append_string(out, d.id);
  append_next_key(out, "kind");
  json::append_string(out, json::to_wire(d.kind));
  if (!d.provenance.empty()) {
    append_next_key(out, "provenance");
    out += '[';
    for (std::size_t i = 0; i < d.provenance.size(); ++i) {
      if (i > 0) out += ',';
      json::append_string(out, d.provenance[i]);
    }
    out += ']';
  }
  append_optional_member(out, "reasoning", d.reasoning);
  append_optional_member(out, "resolutionReason", d.resolution_reason);
  append_optional_member(out, "resolvedAt", d.resolved_at);
  append_next_key(out, "scope");
  json::append_string(out, json::to_wire(d.scope));
  append_optional_member(out, "sessionId", d.session_id);
  append_next_key(out, "status");
  json::append_string(out, json::to_wire(d.status));
  append_optional_member(out, "supersedeReason", d.supersede_reason);
  append_optional_member(out, "supersededBy", d.superseded_by);
  out += '}';
}

}  // namespace

void append_with_helm_signal(std::string& out, const protocol::Decision& d) { decision_list_append(out, d, true); }

void append_decision(std::string& out, const protocol::Decision& d) { decision_list_append(out, d, false); }

Result<WrittenJson> list(const Deps& deps, const ListFilter& filter) {
  return decision_list_stream(deps, "decisions", filter.status, false, &filter);
}

std::string filter_key(const ListFilter& filter) {
  // The name's length first, so that no two filters share a key.
  return fmt::format("{}|{}", filter.status ? std::string(json::to_wire(*filter.status)) : std::string(),
                     filter.entity ? fmt::format("{}|{}|{}", json::to_wire(filter.entity->first),
                                                 filter.entity->second.size(), filter.entity->second)
                                   : std::string());
}

Result<WrittenJson> timeline(const Deps& deps) {
  return decision_list_stream(deps, "timeline", std::nullopt, true, nullptr);
}

Result<std::optional<protocol::DecisionStatus>> parse_status(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::optional<protocol::DecisionStatus>();
  constexpr std::array kStatuses{protocol::DecisionStatus::kProposed, protocol::DecisionStatus::kMerged,
                                 protocol::DecisionStatus::kSuperseded, protocol::DecisionStatus::kRejected};
  for (const auto status : kStatuses) {
    if (*text == json::to_wire(status)) return std::optional<protocol::DecisionStatus>(status);
  }
  return fail(DaemonError::invalid_input("unknown status '" + *text +
                                         "'; expected proposed|merged|superseded|rejected"));
}

std::optional<std::pair<protocol::EntityKind, std::string>> entity_filter(const ListParams& params) {
  const std::array<std::pair<protocol::EntityKind, const std::optional<std::string>*>, 4> order{{
      {protocol::EntityKind::kRepo, &params.repo},
      {protocol::EntityKind::kModule, &params.module},
      {protocol::EntityKind::kPerson, &params.person},
      {protocol::EntityKind::kTool, &params.tool},
  }};
  for (const auto& [kind, value] : order) {
    if (!*value) continue;
    const std::string_view trimmed = trim_unicode(**value);
    if (!trimmed.empty()) return std::pair{kind, std::string(trimmed)};
  }
  return std::nullopt;
}

Result<ListFilter> filter_of(const ListParams& params) {
  DADID_ASSIGN_OR_RETURN(auto status, parse_status(params.status));
  // Only the query value is trimmed; stored names are compared as stored.
  return ListFilter{status, entity_filter(params)};
}

Result<WrittenJson> list_decisions(const Deps& deps, const net::server::Request&, const ListParams& params) {
  DADID_ASSIGN_OR_RETURN(const auto filter, filter_of(params));
  return list(deps, filter);
}

Result<WrittenJson> decision_timeline(const Deps& deps, const net::server::Request&) { return timeline(deps); }

}  // namespace dadid::daemon::decisions
