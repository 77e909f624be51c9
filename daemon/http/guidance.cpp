#include "daemon/http/guidance.hpp"

#include "daemon/http/query_form.hpp"
#include "daemon/pipeline/pipeline.hpp"

namespace dadid::daemon::http::handlers {

std::expected<::dadid::daemon::guidance::RecentQuery, std::string> read_recent_params(std::string_view query) {
  ::dadid::daemon::guidance::RecentQuery params;
  DADID_ASSIGN_OR_RETURN(params.limit, query_form::find_value(query, "limit"));
  DADID_ASSIGN_OR_RETURN(params.mode, query_form::find_value(query, "mode"));
  return params;
}

Answer record_feedback(const AppState& state, Request&, protocol::Feedback& feedback) {
  if (!state.pipeline) return std::unexpected(ApiError::internal("pipeline unavailable"));
  // Refused as the body decoder refuses a field it cannot read.
  if (auto field = pipeline::feedback_field_error(feedback)) {
    return std::unexpected(
        ErrorAnswer::text(422, "Failed to deserialize the JSON body into the target type: " + field->text()));
  }
  DADID_ASSIGN_OR_RETURN(auto recorded, state.pipeline->record_feedback(std::move(feedback)));
  return Response::json(200, protocol::write_feedback(recorded));
}

}  // namespace dadid::daemon::http::handlers
