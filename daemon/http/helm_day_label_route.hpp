#pragma once

// PUT /helm/day-label: the developer's good-or-bad verdict on one local day,
// the ground truth the helm calibration report measures against.

#include <optional>
#include <string>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::helm_day_label_route {

using net::server::Request;

struct DayLabelBody {
  std::string local_day;
  std::string label;
  std::optional<std::string> note;
  friend bool operator==(const DayLabelBody&, const DayLabelBody&) = default;
};
DADID_JSON_RECORD(DayLabelBody);

Answer put_day_label(const AppState& state, Request& req, DayLabelBody& body);

}  // namespace dadid::daemon::http::helm_day_label_route
