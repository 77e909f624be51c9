#pragma once

// What a pull shows: short human lines on a terminal, one JSON object per
// line for machines, or nothing. Everything goes to standard error.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace qx_slm::hub {

enum class ProgressMode : std::uint8_t {
  Auto = 0,   // human lines when standard error is a terminal, JSON otherwise
  Human = 1,  // human lines, and the download's own terminal bar
  Json = 2,
  Quiet = 3,
};

namespace event {
struct ModelStart {
  std::string model_id;
  std::string revision;
};
struct ModelDone {
  std::string model_id;
};
struct FileCached {
  std::string model_id;
  std::string file;
  std::string path;
};
struct FileStart {
  std::string model_id;
  std::string file;
  std::uint64_t bytes_total = 0;
};
struct FileProgress {
  std::string model_id;
  std::string file;
  std::uint64_t bytes = 0;
};
struct FileDone {
  std::string model_id;
  std::string file;
  std::string path;
};
struct BundleStart {
  std::uint64_t models = 0;
};
struct BundleDone {};
}  // namespace event

using ProgressEvent = std::variant<event::ModelStart, event::ModelDone, event::FileCached, event::FileStart,
                                   event::FileProgress, event::FileDone, event::BundleStart, event::BundleDone>;

// Asked again at every use: a redirected stream is noticed at once.
bool stderr_is_terminal();

// The compact JSON line of an event, newline included.
std::string event_json_line(const ProgressEvent& event);
// The human line of an event, newline included; empty for FileStart and
// FileProgress.
std::string event_human_line(const ProgressEvent& event);

// Writes the JSON line (Json, or Auto off a terminal), or nothing.
void emit_event(ProgressMode mode, const ProgressEvent& event);
// Writes the human line (Human, or Auto on a terminal), or nothing.
void emit_human_prelude(ProgressMode mode, const ProgressEvent& event);
// Both, JSON first: what the hub client does with every event it makes.
void emit(ProgressMode mode, const ProgressEvent& event);

// Writes all of `text` to standard error in as few writes as it takes;
// failures are ignored (progress never changes a download's result).
void write_stderr(std::string_view text);

// The progress sink of one download. `init` comes with the file's size when
// the file starts and again whenever a transfer request has been answered;
// `update` then gives the bytes already on disk, and after that each piece
// as it is written (an increment, not a running total).
class DownloadProgress {
 public:
  virtual ~DownloadProgress() = default;
  virtual void init(std::uint64_t total, std::string_view file) = 0;
  virtual void update(std::uint64_t bytes) = 0;
  virtual void finish() {}
};

// The sink outside the human mode: events, printed per `mode`.
class JsonFetchReporter final : public DownloadProgress {
 public:
  JsonFetchReporter(std::string model_id, std::string file, ProgressMode mode)
      : model_id_(std::move(model_id)), file_(std::move(file)), mode_(mode) {}
  void init(std::uint64_t total, std::string_view file) override;
  void update(std::uint64_t bytes) override;

 private:
  std::string model_id_;
  std::string file_;
  ProgressMode mode_;
};

// A one-line bar of our own on standard error, redrawn when the shown
// percentage changes and cleared when the file is done.
class TerminalBar final : public DownloadProgress {
 public:
  void init(std::uint64_t total, std::string_view file) override;
  void update(std::uint64_t bytes) override;
  void finish() override;

 private:
  void draw();
  std::string file_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  int shown_ = -1;
  bool drawn_ = false;
};

}  // namespace qx_slm::hub
