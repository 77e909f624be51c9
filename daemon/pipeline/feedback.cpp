/*
 * Checks the feedback's fields before handing it to the pipeline, then answers with the record the
 * pipeline returns. The caller's `feedback` is moved from on success.
 */
#include "daemon/pipeline/feedback.hpp"

namespace dadid::daemon::pipeline {

Result<WrittenJson> record_feedback(const FeedbackDeps& deps, const net::server::Request&,
                                    protocol::Feedback& feedback) {
  if (auto field = feedback_field_error(feedback)) return fail(DaemonError::serialization(field->text()));
  DADID_ASSIGN_OR_RETURN(auto recorded, deps.pipeline->record_feedback(std::move(feedback)));
  return WrittenJson{protocol::write_feedback(recorded)};
}

}  // namespace dadid::daemon::pipeline
