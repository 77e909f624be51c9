#pragma once

#include <string>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// The ledger's persistent identity: 32 lowercase hex characters minted once
// with the schema. A missing row is an error ("select store_identity: ...").
Result<std::string> store_identity(const LedgerPool& pool);

}  // namespace dadid::daemon::store
