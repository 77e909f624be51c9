#pragma once

// A session's transcript: the last kTranscriptTurns derived turns, numbered
// by their place in the whole session, written as the session's events are
// read so that only the answer is held, never the session.
//
// {"agent","sessionId","truncated","turns":[turn_row...]}, keys in byte
// order. Failures are DaemonErrors whose payload is the whole message:
// NotFound for a session the ledger does not hold, anything else ours.

#include <cstddef>
#include <memory>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/kept_read.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::turns {

inline constexpr std::size_t kTranscriptTurns = 500;

struct Deps {
  store::LedgerPool ledger;
  // Transcripts kept until the ledger's data version moves: a long
  // session's transcript reads and decodes every event of it, and a crowd
  // asking for one session between two writes then costs one read.
  std::shared_ptr<store::KeptRead<WrittenJson>> kept;
};

// The transcript of the session named by the request's `session_id`.
Result<WrittenJson> transcript(const Deps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::turns
