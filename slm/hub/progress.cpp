/*
 * Turns download events into text on standard error, as JSON lines or human lines depending on the
 * mode. An event goes through emit, which offers it to both printers; each asks the mode whether
 * it is its turn. JsonFetchReporter builds such events from a download's callbacks, while
 * TerminalBar skips events and keeps its own counters to redraw one line in place. Both end in
 * write_stderr.
 */
#include "slm/hub/progress.hpp"

#include <unistd.h>

#include <cerrno>

#include "dadid_json/writer.hpp"

namespace qx_slm::hub {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the one matching the event's
// type. A new event type without a lambda in both visits below fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Starts with a comma, so it may only follow the "event" member that opens the object. The value
// is escaped but the key is copied as it is, so keys must be plain literals.
void member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  dadid::json::append_string(out, value);
}

void member(std::string& out, std::string_view key, std::uint64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value);
}

// In Auto mode this and prints_human give opposite answers, so an event is printed in one form,
// not both.
bool prints_json(ProgressMode mode) {
  return mode == ProgressMode::Json || (mode == ProgressMode::Auto && !stderr_is_terminal());
}

bool prints_human(ProgressMode mode) {
  return mode == ProgressMode::Human || (mode == ProgressMode::Auto && stderr_is_terminal());
}

std::string mib(std::uint64_t bytes) {
  // Integer arithmetic in tenths, cut off rather than rounded: 1572864 bytes give 15 tenths and
  // print as "1.5".
  const std::uint64_t tenths = bytes * 10 / (1024 * 1024);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string event_json_line(const ProgressEvent& event) {
  std::string out = "{\"event\":";
  std::visit(Overloaded{
                 [&](const event::ModelStart& e) {
                   out += "\"model_start\"";
                   member(out, "model_id", e.model_id);
                   member(out, "revision", e.revision);
                 },
                 [&](const event::ModelDone& e) {
                   out += "\"model_done\"";
                   member(out, "model_id", e.model_id);
                 },
                 [&](const event::FileCached& e) {
                   out += "\"file_cached\"";
                   member(out, "model_id", e.model_id);
                   member(out, "file", e.file);
                   member(out, "path", e.path);
                 },
                 [&](const event::FileStart& e) {
                   out += "\"file_start\"";
                   member(out, "model_id", e.model_id);
                   member(out, "file", e.file);
                   member(out, "bytes_total", e.bytes_total);
                 },
                 [&](const event::FileProgress& e) {
                   out += "\"file_progress\"";
                   member(out, "model_id", e.model_id);
                   member(out, "file", e.file);
                   member(out, "bytes", e.bytes);
                 },
                 [&](const event::FileDone& e) {
                   out += "\"file_done\"";
                   member(out, "model_id", e.model_id);
                   member(out, "file", e.file);
                   member(out, "path", e.path);
                 },
                 [&](const event::BundleStart& e) {
                   out += "\"bundle_start\"";
                   member(out, "models", e.models);
                 },
                 [&](const event::BundleDone&) { out += "\"bundle_done\""; },
             },
             event);
  out += "}\n";
  return out;
}

std::string event_human_line(const ProgressEvent& event) {
  // std::visit needs the same return type from every lambda, hence std::string() and not "" for
  // the silent events.
  return std::visit(Overloaded{
                        [](const event::ModelStart& e) { return "\u2192 " + e.model_id + "\n"; },
                        [](const event::ModelDone& e) { return "\u2713 " + e.model_id + "\n"; },
                        [](const event::FileCached& e) { return "  \u2713 " + e.file + " (cached)\n"; },
                        [](const event::FileStart&) { return std::string(); },
                        [](const event::FileProgress&) { return std::string(); },
                        [](const event::FileDone& e) { return "  \u2713 " + e.file + "\n"; },
                        [](const event::BundleStart& e) {
                          return "Pulling " + std::to_string(e.models) + " model(s)\u2026\n";
                        },
                        [](const event::BundleDone&) { return std::string("All models ready.\n"); },
                    },
                    event);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // A signal interrupted the write before any byte went out, so the same text is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void emit_event(ProgressMode mode, const ProgressEvent& event) {
  if (prints_json(mode)) write_stderr(event_json_line(event));
}

void emit_human_prelude(ProgressMode mode, const ProgressEvent& event) {
  if (!prints_human(mode)) return;
  const std::string line = event_human_line(event);
  if (!line.empty()) write_stderr(line);
}

void emit(ProgressMode mode, const ProgressEvent& event) {
  emit_event(mode, event);
  emit_human_prelude(mode, event);
}

// Each call emits another FileStart, so a JSON reader can see several for one file.
void JsonFetchReporter::init(std::uint64_t total, std::string_view file) {
  const ProgressEvent e = event::FileStart{model_id_, std::string(file), total};
  emit_event(mode_, e);
  emit_human_prelude(mode_, e);
}

// Passes the increment on unchanged; a reader of the JSON lines has to add the values up itself.
void JsonFetchReporter::update(std::uint64_t bytes) { emit_event(mode_, event::FileProgress{model_id_, file_, bytes}); }

void TerminalBar::init(std::uint64_t total, std::string_view file) {
  file_ = std::string(file);
  total_ = total;
  // Counting restarts because the bytes already on disk are reported again after each init;
  // keeping the old sum would count them twice.
  done_ = 0;
  // No percentage equals -1, so the next draw is not skipped, even at 0%.
  shown_ = -1;
}

void TerminalBar::update(std::uint64_t bytes) {
  done_ += bytes;
  draw();
}

void TerminalBar::draw() {
  constexpr int kWidth = 30;
  // An empty file counts as complete, which also avoids dividing by zero. Capping done_ at total_
  // keeps the percentage at 100 or below; otherwise kWidth - filled could turn negative and become
  // a huge string length. With 50 of 200 bytes the result is 25, giving 7 "#" and 23 "-".
  const int percent = total_ == 0 ? 100 : static_cast<int>(std::min<std::uint64_t>(done_, total_) * 100 / total_);
  if (percent == shown_) return;
  shown_ = percent;
  const int filled = percent * kWidth / 100;
  // "\r" returns to the line's start and "\x1b[K" erases to its end, so a shorter line leaves no
  // remains of a longer one.
  std::string line = "\r\x1b[K  " + file_ + " [" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(kWidth - filled), '-') + "] " + std::to_string(percent) +
                     "% " + mib(done_) + "/" + mib(total_) + " MiB";
  write_stderr(line);
  drawn_ = true;
}

void TerminalBar::finish() {
  // Erases the line only if a bar was drawn, so other output is left alone.
  if (drawn_) write_stderr("\r\x1b[K");
  drawn_ = false;
}

}  // namespace qx_slm::hub
