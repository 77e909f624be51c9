#pragma once

// The decision ledger's routes (daemon/decisions): the list's query, and
// the keys the list and the timeline are kept under.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/decisions/decision_list.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::decisions {

using net::server::Request;

// Query of GET /decisions; other keys are ignored.
std::expected<::dadid::daemon::decisions::ListParams, std::string> read_list_params(std::string_view query);

// The keys their answers are kept under (for a kept one to be answered
// before a history read's permit): each follows from the ledger and the
// filter alone; none for a status that is refused.
std::optional<std::string> list_key(const AppState& state, const Request& req,
                                    const ::dadid::daemon::decisions::ListParams& params);
std::optional<std::string> timeline_key(const AppState& state, const Request& req);

}  // namespace dadid::daemon::http::decisions
