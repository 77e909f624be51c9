/*
 * Imports chosen session files in a background run and reports how far it has come.
 * capture_backfill checks the selections against a fresh discovery, claims the single run slot and
 * starts run_backfill_task, which takes the sessions one by one through backfill_one. The run and
 * the status requests share one status record, held by the state and guarded by its mutex. The
 * slot has to be claimed before the run starts, and a claimed slot has to end as Done or Failed,
 * or later requests would keep getting 409.
 */
#include "daemon/http/backfill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "dadid_capture/convert.hpp"
#include "dadid_json/codec.hpp"
#include "daemon/authorship/authorship.hpp"
#include "daemon/base/text.hpp"
#include "daemon/http/discover.hpp"
#include "daemon/http/session_import.hpp"
#include "daemon/store/draft_store.hpp"

namespace dadid::daemon::http::backfill {

namespace pj = ::dadid::json;
namespace cap = ::dadid::capture;

namespace {

constexpr auto kBackfillSelection = pj::record<BackfillSelection>(
    "BackfillSelection", pj::required("projectPath", &BackfillSelection::project_path),
    pj::required("sessionIds", &BackfillSelection::session_ids));
constexpr auto kBackfillRequest =
    pj::record<BackfillRequest>("BackfillRequest", pj::required("selections", &BackfillRequest::selections));

std::string last_component(const std::filesystem::path& p) {
  auto name = p.filename();
  // For "/w/app/" the filename is empty and the parent path is "/w/app", which gives "app".
  if (name.empty()) name = p.parent_path().filename();  // a trailing separator
  return lossy_utf8(name.native());
}

}  // namespace

// Reads a whole regular file as UTF-8 text; the error is a bare message to which the caller adds
// its own prefix.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  const auto os_error = [](int err) { return std::error_code(err, std::generic_category()).message(); };
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
  // below could refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very file that is read
  // afterwards, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    // st starts zeroed, so a mode of 0 means fstat itself failed and err holds the reason;
    // otherwise the file has a type that is not accepted.
    return std::unexpected(st.st_mode != 0 ? std::string("not a regular file") : os_error(err));
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has taken nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

DADID_JSON_RECORD_IMPL(BackfillSelection, kBackfillSelection)
DADID_JSON_RECORD_IMPL(BackfillRequest, kBackfillRequest)

bool BackfillHandle::try_start(std::uint64_t total) const {
  // False when a run already holds the slot. The new record sets only the state and the total,
  // leaving the rest at its defaults.
  return claim_run_slot(*status_, BackfillStatus{.state = BackfillRunState::Running, .sessions_total = total});
}

void BackfillHandle::set_current(std::string project, std::string session) const {
  std::lock_guard lock(status_->mutex);
  status_->value.current_project = std::move(project);
  status_->value.current_session = std::move(session);
}

void BackfillHandle::record_session(bool drafted) const {
  std::lock_guard lock(status_->mutex);
  ++status_->value.sessions_done;
  // sessions_done counts successes only. With 5 in total, 3 done and 1 failed, one is still to
  // come; drafts_created can be lower than sessions_done, since importing a session again makes no
  // new draft.
  if (drafted) ++status_->value.drafts_created;
}

void BackfillHandle::record_failure(std::string message) const {
  std::lock_guard lock(status_->mutex);
  ++status_->value.sessions_failed;
  status_->value.last_failure = std::move(message);
}

// A stopped run ends as Failed with its counts left as they were. The record is copied under the
// lock and logged after it is released, so logging does not hold up status readers.
void BackfillHandle::stop() const {
  BackfillStatus s;
  {
    std::lock_guard lock(status_->mutex);
    status_->value.state = BackfillRunState::Failed;
    status_->value.error = "stopped by the shutdown";
    status_->value.current_project.reset();
    status_->value.current_session.reset();
    s = status_->value;
  }
  spdlog::info("backfill run stopped by the shutdown sessions_done={} sessions_failed={} sessions_total={}",
               s.sessions_done, s.sessions_failed, s.sessions_total);
}

// Done means the list was worked through, even if sessions failed; sessions_failed and
// last_failure tell that.
void BackfillHandle::finish() const {
  std::lock_guard lock(status_->mutex);
  status_->value.state = BackfillRunState::Done;
  status_->value.current_project.reset();
  status_->value.current_session.reset();
}

BackfillStatus BackfillHandle::snapshot() const { return status_->snapshot(); }

// Absent values are left out, not written as null. Free text goes through lossy_utf8 because dump
// throws on invalid UTF-8, and paths or system messages may contain it.
std::string write_status(const BackfillStatus& s) {
  nlohmann::ordered_json body;
  body["state"] = pj::to_wire(s.state);
  body["sessionsTotal"] = s.sessions_total;
  body["sessionsDone"] = s.sessions_done;
  body["sessionsFailed"] = s.sessions_failed;
  body["draftsCreated"] = s.drafts_created;
  if (s.error) body["error"] = lossy_utf8(*s.error);
  if (s.last_failure) body["lastFailure"] = lossy_utf8(*s.last_failure);
  if (s.current_project) body["currentProject"] = lossy_utf8(*s.current_project);
  if (s.current_session) body["currentSession"] = lossy_utf8(*s.current_session);
  return body.dump();
}

// Accepts 1 to 128 bytes of ASCII letters, digits, dot, underscore and hyphen. "a.b" passes, while
// ".a" and "a..b" do not, so an id can be neither a hidden name nor a parent directory.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.' || id.find("..") != std::string_view::npos) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An unknown project fails the whole request, but a bad or unknown session id is only skipped. It
// becomes an error when nothing at all resolves, and then the message quotes the first skip.
std::expected<std::vector<ResolvedSession>, std::string> resolve_selections(
    const cap::DiscoveryReport& report, const std::vector<BackfillSelection>& selections, std::size_t* skipped) {
  std::vector<ResolvedSession> resolved;
  std::vector<std::string> skips;
  for (const auto& selection : selections) {
    const std::filesystem::path wanted(selection.project_path);
    const cap::DiscoveredProject* project = nullptr;
    for (const auto& p : report.projects) {
      // Projects without a decoded path never match, which is why decoded_path can be dereferenced
      // below.
      if (p.decoded_path && discover::same_path(*p.decoded_path, wanted)) {
        project = &p;
        break;
      }
    }
    if (!project) {
      return std::unexpected(
          fmt::format("unknown project {}: not present in discovery", quote_literal(selection.project_path)));
    }
    for (const auto& id : selection.session_ids) {
      if (!valid_session_id(id)) {
        skips.push_back("invalid session id " + quote_literal(id));
        continue;
      }
      const auto found = std::find_if(project->sessions.begin(), project->sessions.end(),
                                      [&](const cap::DiscoveredSession& s) { return s.session_id == id; });
      if (found == project->sessions.end()) {
        skips.push_back(
            fmt::format("unknown session {} in project {}", quote_literal(id), quote_literal(selection.project_path)));
        continue;
      }
      // The file path comes from discovery; the request's id only selects it.
      resolved.push_back(ResolvedSession{*project->decoded_path, found->path, id});
    }
  }
  if (skipped) *skipped = skips.size();
  if (resolved.empty()) {
    if (!skips.empty()) return std::unexpected("no selected session could be resolved: " + skips.front());
    return std::unexpected(std::string("no selected session could be resolved"));
  }
  if (!skips.empty()) spdlog::warn("backfill skipped unresolvable sessions skipped={}", skips.size());
  return resolved;
}

// Imports one session and tells whether it had no draft before. Each failure, exceptions from the
// file steps included, comes back as a message, so the run can go on with the next session.
std::expected<bool, std::string> backfill_one(const AppState& state, const ResolvedSession& session) {
  std::uint64_t size = 0;
  try {
    std::error_code ec;
    size = std::filesystem::file_size(session.file, ec);
    if (ec) return std::unexpected("stat session file: " + ec.message());
  } catch (const std::exception&) {
    return std::unexpected(std::string("stat session file: background task failed"));
  }
  // Checked before reading, so an oversized file is not loaded; a file of exactly the cap passes.
  if (size > kMaxSessionFileBytes) {
    return std::unexpected(fmt::format("session file exceeds {}-byte cap: {} bytes", kMaxSessionFileBytes, size));
  }
  std::string text;
  try {
    auto read = read_text_file(session.file);
    if (!read) return std::unexpected("read session file: " + read.error());
    text = std::move(*read);
  } catch (const std::exception&) {
    return std::unexpected(std::string("read session file: background task failed"));
  }
  auto converted = cap::convert_claude_session(session.session_id, lossy_utf8(session.project_path.native()), text);
  // clear alone keeps the buffer, so shrink_to_fit asks for the memory back before the import
  // begins.
  text.clear();
  text.shrink_to_fit();
  if (!converted) return std::unexpected("convert: " + converted.error().display());
  for (auto& event : converted->events) {
    if (event.kind == protocol::AgentSessionEventKind::kTaskPrompt)
      event.authorship = authorship::backfill_verdict(std::nullopt);
  }
  // Looked up before the import; afterwards a draft made by it could not be told from an older
  // one.
  auto existing = store::DraftStore(state.ledger).get("draft_" + converted->session.id);
  if (!existing) return std::unexpected("draft lookup: " + existing.error().display());
  auto imported = handlers::import_session_inner(state, converted->session, converted->events);
  if (!imported) return std::unexpected("import: " + imported.error().display());
  return !existing->has_value();
}

void run_backfill_task(const AppState& state, const std::vector<ResolvedSession>& sessions,
                       const std::atomic<bool>& stop) {
  const BackfillHandle handle(state.backfill);
  for (const auto& session : sessions) {
    // A stopped run returns without reaching finish, which would overwrite Failed with Done.
    if (stop.load()) {
      handle.stop();
      return;
    }
    handle.set_current(last_component(session.project_path), session.session_id);
    auto result = backfill_one(state, session);
    if (result) {
      handle.record_session(*result);
    } else {
      // Logged first, because the error text is moved into the status next.
      spdlog::warn("backfill session failed session={} file={} error={}", session.session_id,
                   path_text(session.file), result.error());
      handle.record_failure(std::move(result.error()));
    }
  }
  handle.finish();
}

// The request is checked and resolved before the slot is claimed, so a refused one leaves the
// status of an earlier or running run untouched.
Answer capture_backfill(const AppState& state, Request&, BackfillRequest& request) {
  if (!state.claude_projects_dir) return std::unexpected(ErrorAnswer::text(503, std::string(discover::kNotConfigured)));
  if (request.selections.empty()) return std::unexpected(ErrorAnswer::text(400, "selections must be non-empty"));
  auto report = discover::run_discovery(*state.claude_projects_dir);
  if (!report) return std::unexpected(ErrorAnswer::text(500, report.error().message));
  auto sessions = resolve_selections(*report, request.selections);
  if (!sessions) return std::unexpected(ErrorAnswer::text(400, sessions.error()));
  const BackfillHandle handle(state.backfill);
  if (!handle.try_start(sessions->size())) {
    return std::unexpected(ErrorAnswer::text(409, "a backfill run is already in progress"));
  }
  // The run keeps its own copy of the state (handles only), so it may
  // outlive the request; the shutdown stops it between sessions and joins it.
  auto run_state = std::make_shared<const AppState>(state.for_background_run());
  // Taken now, because the list is moved into the run below.
  const std::size_t total = sessions->size();
  const auto refuse = [&](const std::string& why) -> Answer {
    // The slot was claimed: leave it failed rather than running forever.
    std::lock_guard lock(state.backfill->mutex);
    state.backfill->value.state = BackfillRunState::Failed;
    state.backfill->value.error = "could not start the backfill task: " + why;
    return std::unexpected(ErrorAnswer::text(500, "could not start the backfill task: " + why));
  };
  try {
    const bool started = state.runs->start("backfill", [run_state, list = std::move(*sessions)](const auto& stop) {
      run_backfill_task(*run_state, list, stop);
    });
    if (!started) return refuse("the daemon is shutting down");
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  nlohmann::ordered_json answer;
  answer["accepted"] = true;
  answer["sessionsTotal"] = total;
  // 202 says the run has started, not that it is done. The total counts resolved sessions, so
  // skipped ids are not in it.
  return Response::json(202, answer.dump());
}

Answer capture_backfill_status(const AppState& state, Request&) {
  return Response::json(200, write_status(BackfillHandle(state.backfill).snapshot()));
}

}  // namespace dadid::daemon::http::backfill
