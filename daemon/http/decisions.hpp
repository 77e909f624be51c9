#pragma once

// The decision ledger over HTTP: the list (by status and entity), the
// timeline, and the two human moves of a decision, merging a proposed one
// and superseding a merged one by a successor. Failures are plain text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "dadid_json/record.hpp"
#include "dadid_protocol/decision.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::decisions {

using net::server::Request;

// Query of GET /decisions; other keys are ignored.
struct ListParams {
  std::optional<std::string> status;
  std::optional<std::string> repo;
  std::optional<std::string> module;
  std::optional<std::string> person;
  std::optional<std::string> tool;
};
std::expected<ListParams, std::string> read_list_params(std::string_view query);

struct SupersedeBody {
  protocol::Decision successor;
  std::string reason;
  friend bool operator==(const SupersedeBody&, const SupersedeBody&) = default;
};
DADID_JSON_RECORD(SupersedeBody);

// Absent or empty: no filter; a wire value: that status; anything else is
// refused with 400.
std::expected<std::optional<protocol::DecisionStatus>, ErrorAnswer> parse_status(const std::optional<std::string>& text);
// The first of repo, module, person, tool that is not blank, trimmed.
std::optional<std::pair<protocol::EntityKind, std::string>> entity_filter(const ListParams& params);

Answer list_decisions(const AppState& state, Request& req, const ListParams& params);
Answer timeline_decisions(const AppState& state, Request& req);
// The keys their answers are kept under (for a kept one to be answered
// before a history read's permit); none where the answer is not kept.
std::optional<std::string> list_key(const AppState& state, const Request& req, const ListParams& params);
std::optional<std::string> timeline_key(const AppState& state, const Request& req);
Answer merge_decision(const AppState& state, Request& req);
Answer supersede_decision(const AppState& state, Request& req, SupersedeBody& body);

}  // namespace dadid::daemon::http::decisions
