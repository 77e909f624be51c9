#pragma once

// What prompt learning has learned from the developer's corrections, and
// dismissing or restoring one learned inference. It reads the corrections
// that prompt calibration keeps, with its handles.

#include <optional>
#include <string>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/steering/prompt_calibration.hpp"
#include "daemon/steering/prompt_learning.hpp"

namespace dadid::daemon::learned_prompts {

struct DismissBody {
  std::string inference_id;
  std::optional<bool> dismissed;  // absent means dismiss
};
DADID_JSON_RECORD(DismissBody);

// {"dismissed", "inferenceId" as sent, "ok": true}.
struct Dismissal {
  bool dismissed = false;
  std::string inference_id;
  bool ok = true;
};
DADID_JSON_WRITE_RECORD(Dismissal);

// The register derived from the newest corrections, without the dismissed
// inferences. A failed read is the store's error.
Result<prompt_learning::LearnedRegister> learned_register(const prompt_calibration::Deps& deps,
                                                          const net::server::Request& req);
// Dismisses (at the clock's now) or restores the inference the body names.
// An id that is blank or too long is invalid input; a failed write is the
// store's error.
Result<Dismissal> dismiss(const prompt_calibration::Deps& deps, const net::server::Request& req, DismissBody& body);

}  // namespace dadid::daemon::learned_prompts
