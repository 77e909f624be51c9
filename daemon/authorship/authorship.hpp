#pragma once

// Who wrote a prompt, from what the agent's hook reported about it. Pure: the
// session-event intake calls it for each event it stores, and the start-up
// backfill for stored prompts that have no verdict yet.

#include <optional>
#include <string_view>

#include "dadid_protocol/authorship.hpp"

namespace dadid::daemon::authorship {

protocol::AuthorshipVerdict derive_authorship(const protocol::AuthorSignals& signals);

// History keeps only the parent session id, hence its own rule.
protocol::AuthorshipVerdict backfill_verdict(std::optional<std::string_view> parent_session_id);

}  // namespace dadid::daemon::authorship
