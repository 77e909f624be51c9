/*
 * Tests the file sensor from two sides. The end-to-end tests run a real watcher over a temporary
 * folder, with Watching as the receiver of its events. The others feed the queue, batch and
 * channel functions with hand-made values and fixed times. The end-to-end tests depend on timing:
 * changes made in quick succession must fall into one batch, and a quiet pause stands for proof
 * that nothing more comes.
 */
#include "daemon/sensor/file_sensor.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "dadid_testing/temp_dir.hpp"
#include "sensor_test_util.hpp"

namespace dadid::daemon::sensor {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using namespace testutil;

// One sensor watching on a thread of its own; `finish` stops it and returns
// every event it offered.
class Watching {
 public:
  explicit Watching(const fs::path& root) : sensor_(FileSensor::create(root, "repo").value()) {
    auto [tx, rx] = bounded_channel<protocol::DadidEvent>(kFileEventChannelCapacity);
    rx_.emplace(std::move(rx));
    // The shutdown receiver is subscribed while the closure is built, before the thread starts, so
    // it exists by the time finish can send the signal.
    thread_ = std::thread([this, tx = std::move(tx), shutdown = sender_.subscribe()]() mutable {
      result_ = sensor_.watch(std::move(tx), shutdown);
    });
    // The watcher is in place once a probe file is reported; then let its
    // batches pass so they do not mix with the test's own changes.
    bool seen = false;
    // A write made before the watch is in place goes unseen, so the probe is repeated: at most 50
    // rounds of 400 ms, about 20 s, before the test gives up.
    for (int i = 0; i < 50 && !seen; ++i) {
      write_file(root / ".probe", std::to_string(i));
      seen = rx_->recv_for(400ms).has_value();
    }
    EXPECT_TRUE(seen) << "the watcher never reported the probe";
    std::this_thread::sleep_for(300ms);
    // Discards probe events until none arrives for 10 ms.
    while (rx_->recv_for(10ms)) {
    }
  }
  // Covers a test that returns early from a failed ASSERT: destroying a thread that is still
  // joinable would end the whole program.
  ~Watching() {
    if (thread_.joinable()) finish();
  }

  // The next event (blocks until one comes).
  protocol::DadidEvent next() { return rx_->recv().value(); }

  std::vector<protocol::DadidEvent> finish(std::chrono::milliseconds quiet = 400ms) {
    // Gives late events time to arrive before the watch is stopped; a shorter pause could let an
    // unwanted event pass unnoticed.
    std::this_thread::sleep_for(quiet);
    sender_.send_shutdown();
    // The join comes before result_ is read, since the watching thread writes it.
    thread_.join();
    EXPECT_TRUE(result_) << result_.error().display();
    // The sender ended with the watch, so the loop below stops once the queue is empty instead of
    // blocking.
    std::vector<protocol::DadidEvent> rest;
    while (auto e = rx_->recv()) rest.push_back(std::move(*e));
    return rest;
  }

 private:
  FileSensor sensor_;
  ShutdownSender sender_;
  std::optional<EventReceiver> rx_;
  std::thread thread_;
  Result<void> result_;
};

TEST(FileSensor, SavingTwiceIsOneEventWithOnePath) {
  TempDir tmp;
  Watching w(tmp.path());
  write_file(tmp / "notes.md", "a");
  write_file(tmp / "notes.md", "b");
  auto ev = w.next();
  EXPECT_EQ(ev.changed_paths, std::vector<std::string>{"notes.md"});
  EXPECT_EQ(ev.summary, "1 file change(s) detected");
  EXPECT_EQ(ev.kind, protocol::DadidEventKind::kManual);
  EXPECT_EQ(ev.branch, "");
  // The sensor reports the resolved root, which differs from the given path if the temporary
  // folder is reached through a link.
  EXPECT_EQ(ev.workspace_root, fs::canonical(tmp.path()).string());
  EXPECT_EQ(ev.occurred_at, ev.observed_at);
  EXPECT_EQ(ev.id, file_event_id("repo", ev.occurred_at));
  EXPECT_TRUE(w.finish().empty());
}

TEST(FileSensor, CreateModifyRemoveOfOneFileIsOnePath) {
  TempDir tmp;
  Watching w(tmp.path());
  write_file(tmp / "tmp.txt", "a");
  write_file(tmp / "tmp.txt", "b");
  fs::remove(tmp / "tmp.txt");
  // An event carries paths and not what happened to them, so a file that is already gone is still
  // listed.
  EXPECT_EQ(w.next().changed_paths, std::vector<std::string>{"tmp.txt"});
  EXPECT_TRUE(w.finish().empty());
}

TEST(FileSensor, RootOnlyAndReadOnlyActivityGivesNothing) {
  TempDir tmp;
  write_file(tmp / "existing.txt", "keep");
  Watching w(tmp.path());
  // Changing the root's mode raises an attribute record whose path is the root, leaving no
  // relative path to report.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0750), 0);  // a notification for the root itself
  EXPECT_EQ(testing::read_file(tmp / "existing.txt"), "keep");
  for (auto& entry : fs::directory_iterator(tmp.path())) (void)entry;
  EXPECT_TRUE(w.finish(500ms).empty());
}

TEST(FileSensor, FoldersMadeInABurstAreWatchedAndTheirContentSeen) {
  TempDir tmp;
  Watching w(tmp.path());
  fs::create_directories(tmp / "a/b/c");
  write_file(tmp / "a/b/c/f.txt", "x");
  auto ev = w.next();
  // The inner folders may be made before their parent has a watch; the scan of each new folder
  // supplies what the kernel did not report. The paths arrive sorted and without repeats.
  EXPECT_EQ(ev.changed_paths, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/f.txt"}));
  // The new folders are watched: a later change deep inside is seen.
  write_file(tmp / "a/b/c/g.txt", "y");
  EXPECT_EQ(w.next().changed_paths, (std::vector<std::string>{"a/b/c/g.txt"}));
  // A folder moved in from outside is watched, and its content reported.
  TempDir outside;
  write_file(outside / "pkg/inner/h.txt", "z");
  // A rename works only within one file system, so both temporary folders must share one. The
  // kernel reports just pkg; the entries inside come from the scan.
  fs::rename(outside / "pkg", tmp / "pkg");
  EXPECT_EQ(w.next().changed_paths, (std::vector<std::string>{"pkg", "pkg/inner", "pkg/inner/h.txt"}));
  write_file(tmp / "pkg/inner/i.txt", "w");
  EXPECT_EQ(w.next().changed_paths, (std::vector<std::string>{"pkg/inner/i.txt"}));
  EXPECT_TRUE(w.finish().empty());
}

TEST(FileSensor, DrainKeepsChangesUnderTheRootOnly) {
  const fs::path root = "/w/repo";
  NotificationQueue q;
  q.push({ChangeKind::kCreate, {"/w/repo/b.txt", "/w/repo/a.txt"}});
  q.push({ChangeKind::kModify, {"/w/repo"}});
  // /w/repo-other begins with the same characters as the root but is not below it, so a plain
  // prefix test would wrongly keep x.
  q.push({ChangeKind::kRemove, {"/w/repo-other/x", "/elsewhere/y"}});
  // Access and other notifications are dropped even though their paths lie under the root.
  q.push({ChangeKind::kAccess, {"/w/repo/read.txt"}});
  q.push({ChangeKind::kOther, {"/w/repo/other.txt"}});
  // a.txt was already pushed and merges with the first entry. The byte ff is not valid UTF-8 and
  // becomes the replacement character, ef bf bd.
  q.push({ChangeKind::kModify, {"/w/repo/a.txt", "/w/repo/bad\xff.txt"}});
  FileBatch batch;
  drain_batch(q, root, batch);
  EXPECT_EQ(batch, (FileBatch{"a.txt", "b.txt", "bad\xef\xbf\xbd.txt"}));
  // Draining empties the queue of ignored notifications as well.
  EXPECT_TRUE(q.take_all().empty());
}

TEST(FileSensor, TheEventAfterAFullChannelIsDroppedWithAWarning) {
  auto [tx, rx] = bounded_channel<protocol::DadidEvent>(kFileEventChannelCapacity);
  const fs::path root = "/w/repo";
  LogCapture log;
  // Nothing reads from rx here, so exactly the channel's capacity is accepted and the next offer
  // finds it full.
  for (std::size_t i = 0; i < kFileEventChannelCapacity; ++i) {
    FileBatch batch{"f" + std::to_string(i)};
    ASSERT_EQ(offer_file_event(tx, build_file_event("repo", "rid_1", root, batch, "2025-03-01T12:00:00.123Z")),
              OfferResult::kAccepted);
  }
  FileBatch extra{"x", "y"};
  EXPECT_EQ(offer_file_event(tx, build_file_event("repo", "rid_1", root, extra, "2025-03-01T12:00:00.124Z")),
            OfferResult::kFull);
  EXPECT_EQ(log.matching({"warn", "file sensor channel full; dropping event (backpressure)",
                          "summary=2 file change(s) detected"})
                .size(),
            1u);
  // On a full channel the newest event is the one dropped; the oldest is still first in line.
  EXPECT_EQ(rx.recv()->changed_paths, std::vector<std::string>{"f0"}) << "the queued events are kept";
  {
    // Moving the receiver into this block destroys it at the closing brace, which closes the
    // channel for the sender.
    auto gone = std::move(rx);
  }
  EXPECT_EQ(offer_file_event(tx, build_file_event("repo", std::nullopt, root, extra, "2025-03-01T12:00:00.125Z")),
            OfferResult::kClosed);
  EXPECT_EQ(log.matching({"file sensor channel full"}).size(), 1u) << "a gone receiver drops silently";
}

TEST(FileSensor, EventIdsAndFields) {
  // Only the digits of the time are kept, so 12:00:00.123 ends the id as 120000123.
  EXPECT_EQ(file_event_id("X", "2025-03-01T12:00:00.123Z"), "evt_file_X_20250301120000123");
  auto ev = build_file_event("label", "rid_9", "/w/repo", FileBatch{"b", "a/c"}, "2025-03-01T12:00:00.123Z");
  EXPECT_EQ(ev.id, "evt_file_rid_9_20250301120000123");
  // The batch was given as b, a/c and comes out sorted.
  EXPECT_EQ(ev.changed_paths, (std::vector<std::string>{"a/c", "b"}));
  EXPECT_EQ(ev.summary, "2 file change(s) detected");
  EXPECT_EQ(ev.metadata.at("repo_instance_id"), protocol::MetadataValue{"rid_9"});
  EXPECT_EQ(build_file_event("label", std::nullopt, "/w/repo", {}, "2025-03-01T12:00:00.123Z").id,
            "evt_file_label_20250301120000123");
}

TEST(FileSensor, PathsThatCannotBeWatched) {
  TempDir tmp;
  write_file(tmp / "plain.txt", "x");
  auto not_dir = FileSensor::create(tmp / "plain.txt", "r");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().display(), "sensor error: file sensor path is not a directory: " + (tmp / "plain.txt").string());
  EXPECT_FALSE(FileSensor::create(tmp / "missing", "r"));

  fs::create_directories(tmp / "gone");
  auto sensor = FileSensor::create(tmp / "gone", "r").value();
  // The folder passes the check in create and vanishes afterwards, so it is watch that must report
  // the error, with the system's text for a missing path.
  fs::remove(tmp / "gone");
  ShutdownSender sender;
  auto [tx, rx] = bounded_channel<protocol::DadidEvent>(4);
  auto r = sensor.watch(std::move(tx), sender.subscribe());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sensor error: watch " + (tmp / "gone").string() + ": No such file or directory");
  EXPECT_FALSE(rx.recv()) << "the sender is gone with the watch";
}

}  // namespace
}  // namespace dadid::daemon::sensor
