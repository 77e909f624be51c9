#pragma once

// The reveal's operations: the consent to read the developer's captured
// history (with the disclosure it was given under), the analysis behind
// that consent, and the withdrawal that deletes every stored turn score
// with it. A failed step is a Database error whose payload is the whole
// message; an analysis without consent is PolicyRejected, its payload the
// refusal's JSON text {"disclosure", "error"}.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::reveal {

using net::server::Request;

class KeptHistory;

struct Deps {
  store::LedgerPool ledger;
  time::Clock clock;
  // What the analysis derives from the prompts and actions, kept while
  // they stay as read; without it both are read for every analysis.
  std::shared_ptr<KeptHistory> kept = nullptr;
};

// {"sources":[...],"version":1}
struct Disclosure {
  std::vector<std::string> sources;
  std::int64_t version = 0;
};
DADID_JSON_WRITE_RECORD(Disclosure);
Disclosure disclosure();

// The consent record as a generic value (keys sorted), or null.
struct ConsentAnswer {
  nlohmann::json consent;
  Disclosure disclosure;
  bool granted = false;
};
DADID_JSON_WRITE_RECORD(ConsentAnswer);

struct GrantAnswer {
  nlohmann::json consent;
  bool granted = true;
};
DADID_JSON_WRITE_RECORD(GrantAnswer);

// The analysis as a generic value, keys sorted.
struct AnalysisAnswer {
  nlohmann::json analysis;
};
DADID_JSON_WRITE_RECORD(AnalysisAnswer);

struct WithdrawAnswer {
  bool granted = false;
  std::int64_t rows_removed = 0;
};
DADID_JSON_WRITE_RECORD(WithdrawAnswer);

Result<ConsentAnswer> get_consent(const Deps& deps, const Request& req);
Result<GrantAnswer> grant_consent(const Deps& deps, const Request& req);
Result<AnalysisAnswer> get_analysis(const Deps& deps, const Request& req);
Result<WithdrawAnswer> delete_analysis(const Deps& deps, const Request& req);

}  // namespace dadid::daemon::reveal
