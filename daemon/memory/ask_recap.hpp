#pragma once

// Two small reads of the memory loop: the memory's raw hits for a question
// (no composed answer), and the workflow-stage profiles as recap envelopes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::memory {

// Hits returned per question.
inline constexpr std::uint64_t kAskHits = 5;

struct AskDeps {
  // A state without a memory back end asks one that finds nothing.
  std::shared_ptr<const MemoryProvider> memory;
};

struct RecapDeps {
  store::LedgerPool ledger;
};

struct AskRequest {
  std::string query;
  friend bool operator==(const AskRequest&, const AskRequest&) = default;
};
DADID_JSON_RECORD(AskRequest);

// The recap's parameters: "scope" as text, once.
struct RecapParams {
  std::optional<std::string> scope;
};

// {"answers": [{"content","memoryId","provenance","score"}], "query"};
// missing parts of a hit are null, never left out. A failed search keeps its
// kind, "ask search: {full text}" its payload.
Result<WrittenJson> ask(const AskDeps& deps, const net::server::Request& req, AskRequest& body);
// {"recaps": [envelopes]}, most recently updated first; scope "team" keeps
// only team profiles. Any scope but "", "local" and "team" is invalid
// input; a failed read keeps its kind, "list stage profiles: {full text}"
// its payload.
Result<WrittenJson> list_recaps(const RecapDeps& deps, const net::server::Request& req, const RecapParams& params);

}  // namespace dadid::daemon::memory
