#pragma once

// Scoring one session on request, outside the scoring queue: the stored
// turn scores of a session; its newest authored human prompts scored now
// and stored; and the scoring worker's whole pass for it (turn scores, then
// the helm judgment), answered with what the ledger then holds. Each gives
// its answer record or a DaemonError whose payload is the whole message:
// NotFound for a session without turns, PolicyRejected when nothing can be
// scored (no stored credential, no human prompt), Http for a provider's
// fault on the turn scores, anything else a failure of ours (the pass
// words every failure as ours, a provider's included).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/model/model_api.hpp"
#include "daemon/model/key_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::turn_scores {

using net::server::Request;

// What the stored scores read.
struct ReadDeps {
  store::LedgerPool ledger;
};

struct Deps {
  store::LedgerPool ledger;
  time::Clock clock;
  // A copy shares the client and the verified origins.
  model::ModelApi api;
  std::shared_ptr<model::ModelKeyStore> keys;
  bool prefilter_enabled = false;
};

// {"reason", "score", "seq"} of one stored or returned score.
struct ScoreRow {
  std::string reason;
  std::int64_t score = 0;
  std::int64_t seq = 0;
};
DADID_JSON_WRITE_RECORD(ScoreRow);

// {"scoredAt": instant or null, "scores": [...]}
struct StoredScores {
  std::optional<std::string> scored_at;
  std::vector<ScoreRow> scores;
};
DADID_JSON_WRITE_RECORD(StoredScores);

struct NewScores {
  std::vector<ScoreRow> scores;
};
DADID_JSON_WRITE_RECORD(NewScores);

// What the ledger holds for the session after the pass; nulls where it has
// no judgment.
struct Evaluation {
  std::optional<bool> insufficient_evidence;
  std::optional<std::string> level;
  bool rubric_judged = false;
  std::optional<std::int64_t> score;
  std::uint64_t turns_scored = 0;
};
DADID_JSON_WRITE_RECORD(Evaluation);

Result<StoredScores> stored(const ReadDeps& deps, const Request& req);
Result<NewScores> score_now(const Deps& deps, const Request& req);
Result<Evaluation> evaluate(const Deps& deps, const Request& req);

}  // namespace dadid::daemon::turn_scores
