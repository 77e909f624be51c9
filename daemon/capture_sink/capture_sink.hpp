#pragma once

// The daemon's capture sink: decisions found by capture go into the ledger's
// decisions table, each id once. Shareable between concurrent captures.

#include "dadid_capture/sink.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::capture_sink {

class DaemonCaptureSink final : public capture::CaptureSink {
 public:
  explicit DaemonCaptureSink(store::LedgerPool pool) : store_(std::move(pool)) {}

  // Never retries, never logs: a store failure becomes a Store error holding
  // the daemon error's display text, and the pipeline decides what follows.
  capture::CaptureResult<bool> insert_if_absent(const protocol::Decision& decision) override;

 private:
  store::DecisionStore store_;
};

}  // namespace dadid::daemon::capture_sink
