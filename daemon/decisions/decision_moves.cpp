#include "daemon/decisions/decision_moves.hpp"

#include <string_view>
#include <utility>

#include "dadid_json/codec.hpp"
#include "daemon/base/step_error.hpp"
#include "daemon/base/text.hpp"
#include "daemon/decisions/decision_list.hpp"

namespace dadid::daemon::decisions {

namespace {

constexpr auto kSupersedeBody =
    json::record<SupersedeBody>("SupersedeBody", json::required("successor", &SupersedeBody::successor),
                                json::required("reason", &SupersedeBody::reason));

constexpr std::string_view kMoveActor = "user:local";

std::string decision_id_of(const net::server::Request& req) {
  const auto id = req.param("id");
  return id ? std::string(*id) : std::string();
}

// The store refuses a move by the decision's status as invalid input: here
// that is the row's state refusing it, not the request's shape. An unknown
// id stays as it is; anything else is the failure of `step`.
template <class T>
Result<T> decision_move_result(Result<T> r, std::string_view step) {
  if (r) return r;
  const DaemonError& error = r.error();
  switch (error.kind()) {
    case DaemonError::Kind::InvalidInput: return fail(DaemonError::policy_rejected(error.payload()));
    case DaemonError::Kind::NotFound: return r;
    default: return fail(step_failed(step, error));
  }
}

}  // namespace

DADID_JSON_RECORD_IMPL(SupersedeBody, kSupersedeBody)

Result<WrittenJson> merge(const MoveDeps& deps, const net::server::Request& req) {
  DADID_ASSIGN_OR_RETURN(const auto merged,
                         decision_move_result(deps.store.merge(decision_id_of(req)), "merge decision: "));
  WrittenJson out;
  out.text = "{\"merged\":";
  append_decision(out.text, merged);
  out.text += '}';
  return out;
}

Result<WrittenJson> supersede(const MoveDeps& deps, const net::server::Request& req, SupersedeBody& body) {
  const std::string id = decision_id_of(req);
  if (trim_unicode(body.reason).empty()) return fail(DaemonError::invalid_input("supersede reason must not be empty"));
  // Stored, the predecessor would carry the reason; one over the record's
  // cap would make the row unreadable, so it is refused before any write.
  DADID_TRY(store::decision_rows::check_supersede_reason(body.reason));
  const std::string at = deps.clock();
  DADID_TRY(decision_move_result(deps.store.supersede_with_audit(id, at, kMoveActor, body.reason, body.successor),
                  "supersede decision: "));
  DADID_ASSIGN_OR_RETURN(const auto reloaded, in_step(deps.store.get(id), "reload predecessor: "));
  WrittenJson out;
  out.text = "{\"successor\":";
  append_decision(out.text, body.successor);
  out.text += ",\"superseded\":";
  if (reloaded) append_decision(out.text, *reloaded);
  else out.text += "null";
  out.text += '}';
  return out;
}

}  // namespace dadid::daemon::decisions
