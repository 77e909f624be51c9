#pragma once

// The decision ledger for a short stand-up: decisions merged in the last
// seven days, decisions still proposed, and the low-confidence proposals
// among them.
//
// {"counts":{"openProposals","recentlyShared","unresolved"},"openProposals",
// "recentlyShared","unresolved"}, each decision as its record with keys in
// byte order. Failures are DaemonErrors whose payload is the whole message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/decision.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/kept_read.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::decisions {

struct StandupDeps {
  store::DecisionStore store;
  time::Clock clock;
};

// How far back a merged decision counts as recently shared.
inline constexpr std::int64_t kRecentWindowSecs = 604'800;

// The decisions, in order, resolved at or after `now` minus seven days, or
// not resolved at all; a resolution time that does not parse fails.
Result<std::vector<protocol::Decision>> filter_recently_shared(const std::vector<protocol::Decision>& decisions,
                                                               std::string_view now);

Result<WrittenJson> standup(const StandupDeps& deps, const net::server::Request& req);

// How many decisions `standup` at `now` lists as recently shared, judged by
// the same rule from the merged decisions' resolution times alone. For a
// ledger that stays as it is the list only shrinks as `now` grows, so this
// count names it. None where the read fails or a resolution time does not
// parse (the answer is then an error).
//
// The resolution times are read once per write to the ledger and kept in
// `kept`: the count is asked on every stand-up request, to find its key.
using MergedResolutions = store::KeptRead<std::shared_ptr<const std::vector<std::optional<std::string>>>>;
std::optional<std::size_t> recently_shared_count(MergedResolutions& kept, const store::DecisionStore& store,
                                                 std::string_view now);

}  // namespace dadid::daemon::decisions
