#pragma once

// The loops that drive the sensors for as long as the daemon runs and hand
// every event to the ingest step. Each loop blocks its calling thread until
// shutdown; the caller gives each a thread of its own.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "daemon/base/shutdown.hpp"
#include "daemon/base/error.hpp"
#include "daemon/sensor/branch_sensor.hpp"
#include "daemon/sensor/file_sensor.hpp"
#include "daemon/sensor/git_sensor.hpp"

namespace dadid::daemon::sensor {

// Stores one event and runs its rules; a duplicate event id is the
// duplicate-constraint error.
using IngestFn = std::function<Result<void>(protocol::DadidEvent)>;

struct WatchedSensor {
  GitSensor sensor;
  // The id of the last commit handled.
  std::optional<std::string> watermark;
  std::chrono::steady_clock::duration interval;
};

struct WatchedBranchSensor {
  BranchStateSensor sensor;
  std::optional<BranchState> last_state;
  std::chrono::steady_clock::duration interval;
};

struct WatchedFileSensor {
  FileSensor sensor;
};

// Polls each Git sensor when due and ingests its events in order. A batch
// stops at the first event refused for any reason but a duplicate, so the
// watermark stays at the last accepted commit and the next due poll retries
// the rest; it also stops when shutdown is signalled between two events.
void run_sensor_loop(std::vector<WatchedSensor> sensors, const IngestFn& ingest, const ShutdownReceiver& shutdown);

void run_branch_sensor_loop(std::vector<WatchedBranchSensor> sensors, const IngestFn& ingest,
                            const ShutdownReceiver& shutdown);

// Runs each file sensor's watch on a thread of its own, with a consumer
// thread ingesting what it offers; returns once every watch has ended (or at
// shutdown when there is none).
void run_file_sensor_loop(std::vector<WatchedFileSensor> sensors, const IngestFn& ingest,
                          const ShutdownReceiver& shutdown);

// Whether the watermark may move past the event: accepted or duplicate.
bool advance_watermark(const Result<void>& ingested, std::string_view event_id);

// The starting watermark of a checkout seen for the first time: its HEAD
// commit, or nothing (logged) while it has none, so its first commit is
// captured once made.
std::optional<std::string> first_run_watermark(const GitSensor& sensor, std::string_view repo);

void idle_until_shutdown(const ShutdownReceiver& shutdown);

}  // namespace dadid::daemon::sensor
