#pragma once

#include <string>

namespace dadid::daemon::store {

// A random version-4 UUID as 32 lowercase hex digits without dashes, the tail
// of the opaque checkout and repository ids.
std::string new_uuid_v4_hex();

}  // namespace dadid::daemon::store
