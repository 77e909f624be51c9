#pragma once

// GET /standup binds decisions::standup (daemon/decisions/standup.hpp);
// its answer is plain text on failure, the message alone with 500.

#include "daemon/decisions/standup.hpp"

namespace dadid::daemon::http::standup {

using ::dadid::daemon::decisions::filter_recently_shared;

}  // namespace dadid::daemon::http::standup
