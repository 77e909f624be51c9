#include "daemon/http/decisions.hpp"

#include <algorithm>
#include <array>


#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "dadid_protocol/deliberation.hpp"
#include "daemon/base/text.hpp"
#include "daemon/decisions/decision_list.hpp"
#include "daemon/http/kept_answers.hpp"
#include "daemon/http/query_form.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::decisions {

namespace pj = ::dadid::json;
namespace ledger_reads = ::dadid::daemon::decisions;
using protocol::Decision;
using protocol::DecisionStatus;
using protocol::EntityKind;

namespace {

constexpr auto kSupersedeBody =
    pj::record<SupersedeBody>("SupersedeBody", pj::required("successor", &SupersedeBody::successor),
                              pj::required("reason", &SupersedeBody::reason));

constexpr std::string_view kActor = "user:local";

// The value of `r`, or its error: invalid input 409 and not found 404 with
// the error's own message, any other kind 500 with `context` and the full
// text.
template <class T>
std::expected<T, ErrorAnswer> by_kind(Result<T> r, std::string_view context) {
  if (r) return r;
  const DaemonError& error = r.error();
  switch (error.kind()) {
    case DaemonError::Kind::InvalidInput: return std::unexpected(ErrorAnswer::text(409, error.payload()));
    case DaemonError::Kind::NotFound: return std::unexpected(ErrorAnswer::text(404, error.payload()));
    default: return std::unexpected(ErrorAnswer::text(500, std::string(context) + error.display()));
  }
}

Answer decisions_answered(Result<WrittenJson> written) {
  if (!written) return std::unexpected(ErrorAnswer::text(500, written.error().payload()));
  // The list may run to megabytes: handed on, not copied.
  return Response::json(200, std::move(written->text));
}

}  // namespace

DADID_JSON_RECORD_IMPL(SupersedeBody, kSupersedeBody)

std::expected<ListParams, std::string> read_list_params(std::string_view query) {
  ListParams params;
  DADID_ASSIGN_OR_RETURN(params.status, query_form::find_value(query, "status"));
  DADID_ASSIGN_OR_RETURN(params.repo, query_form::find_value(query, "repo"));
  DADID_ASSIGN_OR_RETURN(params.module, query_form::find_value(query, "module"));
  DADID_ASSIGN_OR_RETURN(params.person, query_form::find_value(query, "person"));
  DADID_ASSIGN_OR_RETURN(params.tool, query_form::find_value(query, "tool"));
  return params;
}

std::expected<std::optional<DecisionStatus>, ErrorAnswer> parse_status(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::optional<DecisionStatus>();
  constexpr std::array kStatuses{DecisionStatus::kProposed, DecisionStatus::kMerged, DecisionStatus::kSuperseded,
                                 DecisionStatus::kRejected};
  for (const auto status : kStatuses) {
    if (*text == pj::to_wire(status)) return std::optional<DecisionStatus>(status);
  }
  return std::unexpected(
      ErrorAnswer::text(400, "unknown status '" + *text + "'; expected proposed|merged|superseded|rejected"));
}

std::optional<std::pair<EntityKind, std::string>> entity_filter(const ListParams& params) {
  const std::array<std::pair<EntityKind, const std::optional<std::string>*>, 4> order{{
      {EntityKind::kRepo, &params.repo},
      {EntityKind::kModule, &params.module},
      {EntityKind::kPerson, &params.person},
      {EntityKind::kTool, &params.tool},
  }};
  for (const auto& [kind, value] : order) {
    if (!*value) continue;
    const std::string_view trimmed = trim_unicode(**value);
    if (!trimmed.empty()) return std::pair{kind, std::string(trimmed)};
  }
  return std::nullopt;
}

Answer list_decisions(const AppState& state, Request&, const ListParams& params) {
  DADID_ASSIGN_OR_RETURN(const auto status, parse_status(params.status));
  // Only the query value is trimmed.
  const ledger_reads::ListFilter filter{status, entity_filter(params)};
  const ledger_reads::Deps deps{state.decisions};
  // The answer follows from the ledger and the filter.
  return kept_answer(state, "decisions|" + ledger_reads::filter_key(filter),
                     [&] { return decisions_answered(ledger_reads::list(deps, filter)); });
}

Answer timeline_decisions(const AppState& state, Request&) {
  const ledger_reads::Deps deps{state.decisions};
  return kept_answer(state, "decisions timeline", [&] { return decisions_answered(ledger_reads::timeline(deps)); });
}

std::optional<std::string> list_key(const AppState&, const Request&, const ListParams& params) {
  const auto status = parse_status(params.status);
  if (!status) return std::nullopt;
  return "decisions|" + ledger_reads::filter_key(ledger_reads::ListFilter{*status, entity_filter(params)});
}

std::optional<std::string> timeline_key(const AppState&, const Request&) {
  return "decisions timeline";
}

Answer merge_decision(const AppState& state, Request& req) {
  const std::string id = req.param("id") ? *req.param("id") : std::string();
  DADID_ASSIGN_OR_RETURN(const auto merged, by_kind(state.decisions.merge(id), "merge decision: "));
  nlohmann::json answer = nlohmann::json::object();
  answer["merged"] = protocol::to_value(merged);
  return Response::json(200, pj::write_value(answer));
}

Answer supersede_decision(const AppState& state, Request& req, SupersedeBody& body) {
  const std::string id = req.param("id") ? *req.param("id") : std::string();
  if (trim_unicode(body.reason).empty()) return std::unexpected(ErrorAnswer::text(400, "supersede reason must not be empty"));
  // Stored, the predecessor would carry the reason; one over the record's
  // cap would make the row unreadable, so it is refused before any write.
  if (auto checked = store::decision_rows::check_supersede_reason(body.reason); !checked) {
    return std::unexpected(ErrorAnswer::text(400, checked.error().payload()));
  }
  const std::string at = time::now_rfc3339_millis();
  DADID_TRY(by_kind(state.decisions.supersede_with_audit(id, at, kActor, body.reason, body.successor),
                    "supersede decision: "));
  DADID_ASSIGN_OR_RETURN(const auto reloaded, or_text(state.decisions.get(id), 500, "reload predecessor: "));
  nlohmann::json answer = nlohmann::json::object();
  answer["successor"] = protocol::to_value(body.successor);
  answer["superseded"] = reloaded ? protocol::to_value(*reloaded) : nlohmann::json(nullptr);
  return Response::json(200, pj::write_value(answer));
}

}  // namespace dadid::daemon::http::decisions
