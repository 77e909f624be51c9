#pragma once

#include "dadid_capture/error.hpp"
#include "dadid_protocol/decision.hpp"

namespace dadid::capture {

// Where capture writes decisions; the daemon implements it over the ledger so
// this library never depends on the daemon. Blocking: callers run it on a
// worker thread.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // True when the decision was written, false when one with its id was
  // already there; a store failure is a Store error with the store's text.
  virtual CaptureResult<bool> insert_if_absent(const protocol::Decision& decision) = 0;
};

}  // namespace dadid::capture
