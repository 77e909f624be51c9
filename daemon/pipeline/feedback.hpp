#pragma once

// The developer's verdict on one guidance card, recorded with its audit row
// (Pipeline::record_feedback), for any front end.

#include <memory>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/feedback.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/pipeline/pipeline.hpp"

namespace dadid::daemon::pipeline {

struct FeedbackDeps {
  std::shared_ptr<const Pipeline> pipeline;
};

// The feedback as stored (protocol::write_feedback). A field that cannot be
// stored as sent is a serialization error whose payload is the decoder's
// wording of it (feedback_field_error), and nothing is written; a failed
// write is the pipeline's error.
Result<WrittenJson> record_feedback(const FeedbackDeps& deps, const net::server::Request& req,
                                    protocol::Feedback& feedback);

}  // namespace dadid::daemon::pipeline
