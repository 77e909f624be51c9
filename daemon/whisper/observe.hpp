#pragma once

// The prior-solution whispers worth showing for the caller's current
// context, gated against the caller's learned threshold. Reads only.

#include <memory>
#include <optional>
#include <string>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/whisper/scorer.hpp"

namespace dadid::daemon::whisper {

struct ObserveDeps {
  std::shared_ptr<memory::MemoryProvider> memory;
  std::shared_ptr<const RelevanceScorer> scorer;
  store::LedgerPool ledger;
};

// The body; its keys are written exactly so, `user_id` included.
struct ObserveWhisperRequest {
  std::string context;
  std::string query;
  std::optional<std::string> user_id;  // absent or null: "local"
  friend bool operator==(const ObserveWhisperRequest&, const ObserveWhisperRequest&) = default;
};
DADID_JSON_RECORD(ObserveWhisperRequest);

// {"shown": [{"candidate", "decision"}]}, keys sorted. A failure keeps its
// kind; its payload names the step first ("memory search: {full text}" or
// "threshold lookup: {full text}").
Result<WrittenJson> observe(const ObserveDeps& deps, const net::server::Request& req, ObserveWhisperRequest& body);

}  // namespace dadid::daemon::whisper
