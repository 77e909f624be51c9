/*
 * Hands a decision to the ledger's store and passes on whether a row was added, turning a store
 * failure into a capture error.
 */
#include "daemon/capture_sink/capture_sink.hpp"

namespace dadid::daemon::capture_sink {

capture::CaptureResult<bool> DaemonCaptureSink::insert_if_absent(const protocol::Decision& decision) {
  auto inserted = store_.insert_if_absent(decision);
  if (!inserted) return std::unexpected(capture::CaptureError::store(inserted.error().display()));
  return *inserted;
}

}  // namespace dadid::daemon::capture_sink
