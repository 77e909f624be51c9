#pragma once

// POST /events: one repository or workspace event from outside the daemon,
// through the same pipeline as the sensors' events. The guidance it gives
// is the answer; a stage event also updates its workflow's stage profile,
// which never fails the intake.

#include <memory>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/event.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::pipeline {

class Pipeline;

struct EventIntakeDeps {
  std::shared_ptr<const Pipeline> pipeline;
  store::LedgerPool ledger;
  time::Clock clock;
};

// The query: the event stays on this machine.
struct EventIntakeParams {
  bool no_sync = false;
};

// The guidance list the event produced. An event whose id is already stored
// is the DuplicateConstraint whose payload is the whole refusal, written:
// {"error":"duplicate event id: …","id":…,"noSync":…}, "noSync" being the
// stored copy's flag (null when it cannot be read). Any other failure is
// the pipeline's error as it is.
Result<WrittenJson> ingest_posted_event(const EventIntakeDeps& deps, const net::server::Request& req,
                                 const EventIntakeParams& params, protocol::DadidEvent& event);

}  // namespace dadid::daemon::pipeline
