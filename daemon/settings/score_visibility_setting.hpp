#pragma once

// Whether the direction of the helm score may be shared, read and set. The
// number itself never is.

#include <string>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::score_visibility {

struct SettingDeps {
  store::LedgerPool ledger;
  time::Clock clock;
};

struct VisibilityBody {
  std::string visibility;
  friend bool operator==(const VisibilityBody&, const VisibilityBody&) = default;
};
DADID_JSON_RECORD(VisibilityBody);

// {"sharesDirection", "sharesNumber", "visibility"}; private when none is
// stored. A failed read keeps its kind, "read score visibility: {full
// text}" its payload.
Result<WrittenJson> get_setting(const SettingDeps& deps, const net::server::Request& req);
// {"visibility"} as stored, the canonical word. "full", and any word that
// is not one of ours as written, are invalid input; a failed write keeps
// its kind, "persist score visibility: {full text}" its payload.
Result<WrittenJson> put_setting(const SettingDeps& deps, const net::server::Request& req, VisibilityBody& body);

}  // namespace dadid::daemon::score_visibility
