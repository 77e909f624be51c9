#pragma once

// A file layer under SQLite for the intake writer's connection. SQLite
// writes each log frame as two small writes (its header, then the page),
// each a system call touching one or two pages of the file; with a few
// frames per appended event that was a third of the writer's time. Here the
// log's writes are gathered in memory and handed to the file together, in
// a few large writes: when the commit asks for its sync, and before anything
// reads, resizes or syncs the log. Other connections read the log through
// the file, so the commit only becomes visible once its frames are there.
//
// A commit's own sync only hands the gathered writes over; whoever commits
// under `HandOverCommitSync` syncs the log itself before telling anyone the
// row is stored. Every other sync (a checkpoint's, the one after a new log
// header, the one at close) reaches the disk as it would without this layer.

#include <cstdint>

namespace dadid::daemon::store {

// The name of the file layer, registered on first use.
const char* gathered_log_vfs();

// Log syncs this layer has passed down to the disk so far (for tests).
std::uint64_t gathered_log_syncs();

// While one lives on a thread, a log sync asked for on that thread only
// hands the gathered writes to the file.
class HandOverCommitSync {
 public:
  HandOverCommitSync();
  ~HandOverCommitSync();
  HandOverCommitSync(const HandOverCommitSync&) = delete;
  HandOverCommitSync& operator=(const HandOverCommitSync&) = delete;

 private:
  bool was_;
};

}  // namespace dadid::daemon::store
