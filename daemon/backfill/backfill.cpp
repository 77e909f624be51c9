/*
 * Imports chosen past Claude sessions into the ledger, one after the other. start resolves the
 * selections against a fresh discovery, claims the run slot and hands the list to run_backfill,
 * which sends each session through backfill_one. Progress lives in one mutex-guarded status shared
 * by the handles, so it can be read while a run is going. The slot has to be claimed before the
 * run starts, and a claimed slot must end in finish, stop or fail_start.
 */
#include "daemon/backfill/backfill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dadid_capture/convert.hpp"
#include "dadid_json/codec.hpp"
#include "daemon/authorship/authorship.hpp"
#include "daemon/base/text.hpp"
#include "daemon/store/draft_store.hpp"

namespace dadid::daemon::backfill {

namespace pj = ::dadid::json;
namespace cap = ::dadid::capture;

namespace {

// The quoted names are the JSON keys that clients send and read; the C++ fields can be renamed
// without touching them.
constexpr auto kBackfillSelection = pj::record<BackfillSelection>(
    "BackfillSelection", pj::required("projectPath", &BackfillSelection::project_path),
    pj::required("sessionIds", &BackfillSelection::session_ids));
constexpr auto kBackfillRequest =
    pj::record<BackfillRequest>("BackfillRequest", pj::required("selections", &BackfillRequest::selections));
constexpr auto kBackfillStatus = pj::record<BackfillStatus>(
    "BackfillStatus", pj::required("state", &BackfillStatus::state),
    pj::required("sessionsTotal", &BackfillStatus::sessions_total),
    pj::required("sessionsDone", &BackfillStatus::sessions_done),
    pj::required("sessionsFailed", &BackfillStatus::sessions_failed),
    pj::required("draftsCreated", &BackfillStatus::drafts_created), pj::optional("error", &BackfillStatus::error),
    pj::optional("lastFailure", &BackfillStatus::last_failure),
    pj::optional("currentProject", &BackfillStatus::current_project),
    pj::optional("currentSession", &BackfillStatus::current_session));
constexpr auto kAccepted = pj::record<Accepted>("Accepted", pj::required("accepted", &Accepted::accepted),
                                                pj::required("sessionsTotal", &Accepted::sessions_total));

// Gives "app" for both "/work/app" and "/work/app/": the trailing separator makes filename()
// empty, so the parent's name is taken.
std::string last_component(const std::filesystem::path& p) {
  auto name = p.filename();
  if (name.empty()) name = p.parent_path().filename();  // a trailing separator
  return lossy_utf8(name.native());
}

// Empty parts come from a trailing separator and "." changes nothing, so both are left out. The
// root "/" stays as a part, which keeps absolute and relative paths apart.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

DADID_JSON_RECORD_IMPL(BackfillSelection, kBackfillSelection)
DADID_JSON_RECORD_IMPL(BackfillRequest, kBackfillRequest)
DADID_JSON_WRITE_RECORD_IMPL(BackfillStatus, kBackfillStatus)
DADID_JSON_WRITE_RECORD_IMPL(Accepted, kAccepted)

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  const auto os_error = [](int err) { return std::error_code(err, std::generic_category()).message(); };
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check for a regular
  // file then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Saved before ::close, which may set errno itself.
    const int err = errno;
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    // st starts zeroed, so a mode of 0 means fstat failed and errno tells why. Any other mode
    // belongs to something that is neither a regular file nor a directory.
    return std::unexpected(st.st_mode != 0 ? std::string("not a regular file") : os_error(err));
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before it took any bytes, so it is simply tried again.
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
  // Checked on the whole text, since one character may be split between two reads of the buffer.
  if (!is_valid_utf8(out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

// False means the slot was not granted, which start reports as a duplicate run. The methods below
// do not check who holds the slot, so only the run that claimed it may call those that write.
bool BackfillHandle::try_start(std::uint64_t total) const {
  return claim_run_slot(*status_, BackfillStatus{.state = BackfillRunState::Running, .sessions_total = total});
}

// Both are set under one lock, so a snapshot never pairs one session's project with another
// session's id.
void BackfillHandle::set_current(std::string project, std::string session) const {
  std::lock_guard lock(status_->mutex);
  status_->value.current_project = std::move(project);
  status_->value.current_session = std::move(session);
}

// Counts imported sessions only; failed ones are counted apart, so sessions handled so far are
// done plus failed.
void BackfillHandle::record_session(bool drafted) const {
  std::lock_guard lock(status_->mutex);
  ++status_->value.sessions_done;
  if (drafted) ++status_->value.drafts_created;
}

// Only the latest message is kept; earlier ones remain in the log that run_backfill writes.
void BackfillHandle::record_failure(std::string message) const {
  std::lock_guard lock(status_->mutex);
  ++status_->value.sessions_failed;
  status_->value.last_failure = std::move(message);
}

// Ends the run as Failed but keeps its counters, so the status still shows how far it came. The
// status is copied under the lock and logged after it, so logging does not hold up readers.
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

// For a slot that was claimed but whose run never began; no current project or session has been
// set by then.
void BackfillHandle::fail_start(std::string error) const {
  std::lock_guard lock(status_->mutex);
  status_->value.state = BackfillRunState::Failed;
  status_->value.error = std::move(error);
}

// Done means that the list was worked through, even if sessions failed on the way; sessions_failed
// tells how many.
void BackfillHandle::finish() const {
  std::lock_guard lock(status_->mutex);
  status_->value.state = BackfillRunState::Done;
  status_->value.current_project.reset();
  status_->value.current_session.reset();
}

BackfillStatus BackfillHandle::snapshot() const { return status_->snapshot(); }

// Accepts 1 to 128 bytes of ASCII letters, digits, '.', '_' and '-'. "a.b" passes, while ".a" and
// "a..b" do not, so an id can be neither a hidden name nor a step to a parent directory.
bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.' || id.find("..") != std::string_view::npos) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Compares the text of the parts without touching the disk: "/a/./b/" equals "/a/b", but ".." and
// symbolic links are not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

// Reported errors and thrown exceptions both become a ScanFailure, so the caller has a single
// failure to handle.
std::expected<cap::DiscoveryReport, ScanFailure> run_discovery(const std::filesystem::path& dir) {
  try {
    auto report = cap::discover_claude_projects(dir);
    if (!report) return std::unexpected(ScanFailure{"discovery failed: " + report.error().display()});
    return std::move(*report);
  } catch (const std::exception& e) {
    return std::unexpected(ScanFailure{std::string("discovery task panicked: ") + e.what()});
  }
}

// An unknown project refuses the whole request, while a malformed or unknown session is only
// skipped, as long as at least one other resolves. The result follows the order of the request,
// and an id listed twice appears twice. The skipped count is written once every selection has been
// gone through, so it stays untouched when a project is unknown.
std::expected<std::vector<ResolvedSession>, std::string> resolve_selections(
    const cap::DiscoveryReport& report, const std::vector<BackfillSelection>& selections, std::size_t* skipped) {
  std::vector<ResolvedSession> resolved;
  std::vector<std::string> skips;
  for (const auto& selection : selections) {
    const std::filesystem::path wanted(selection.project_path);
    const cap::DiscoveredProject* project = nullptr;
    for (const auto& p : report.projects) {
      // A project without a decoded path can't be selected, so decoded_path is known to be set
      // wherever it is used below.
      if (p.decoded_path && same_path(*p.decoded_path, wanted)) {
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
      // The file comes from the discovery; the id in the request only picks among the sessions
      // found there.
      resolved.push_back(ResolvedSession{*project->decoded_path, found->path, id});
    }
  }
  if (skipped) *skipped = skips.size();
  if (resolved.empty()) {
    // Only the first reason is given, as an example of what went wrong.
    if (!skips.empty()) return std::unexpected("no selected session could be resolved: " + skips.front());
    return std::unexpected(std::string("no selected session could be resolved"));
  }
  if (!skips.empty()) spdlog::warn("backfill skipped unresolvable sessions skipped={}", skips.size());
  return resolved;
}

// Returns true when the session had no draft before this import and false when it had one;
// run_backfill adds the former to drafts_created. Each error begins with the step that failed, and
// exceptions from the file steps become errors too, so one bad file does not end the run.
std::expected<bool, std::string> backfill_one(const RunDeps& deps, const ResolvedSession& session) {
  std::uint64_t size = 0;
  try {
    std::error_code ec;
    size = std::filesystem::file_size(session.file, ec);
    if (ec) return std::unexpected("stat session file: " + ec.message());
  } catch (const std::exception&) {
    return std::unexpected(std::string("stat session file: background task failed"));
  }
  // Checked before the read, so a file over the cap is not loaded into memory. A file of exactly
  // the cap is accepted.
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
  text.clear();
  // clear() keeps the capacity, so this asks for the memory to be given back before the import.
  text.shrink_to_fit();
  if (!converted) return std::unexpected("convert: " + converted.error().display());
  // Without a parent session the verdict is an unknown author with kUnrecoverableHistory as its
  // basis. Other kinds of event keep what the conversion gave them.
  for (auto& event : converted->events) {
    if (event.kind == protocol::AgentSessionEventKind::kTaskPrompt)
      event.authorship = authorship::backfill_verdict(std::nullopt);
  }
  // Looked up before the import, since afterwards an earlier draft could not be told from one the
  // import made.
  auto existing = store::DraftStore(deps.ledger).get("draft_" + converted->session.id);
  if (!existing) return std::unexpected("draft lookup: " + existing.error().display());
  auto imported = deps.import(converted->session, converted->events);
  if (!imported) return std::unexpected("import: " + imported.error().display());
  return !existing->has_value();
}

// A failed session is logged and counted, and the next one follows. Each way out leaves the status
// in a final state, through stop or finish.
void run_backfill(const RunDeps& deps, const std::vector<ResolvedSession>& sessions, const std::atomic<bool>& stop) {
  const BackfillHandle handle(deps.progress);
  for (const auto& session : sessions) {
    // Looked at between sessions only: an import under way is completed, and a stop requested
    // during the last session still ends as Done.
    if (stop.load()) {
      handle.stop();
      return;
    }
    handle.set_current(last_component(session.project_path), session.session_id);
    auto result = backfill_one(deps, session);
    if (result) {
      handle.record_session(*result);
    } else {
      spdlog::warn("backfill session failed session={} file={} error={}", session.session_id,
                   path_text(session.file), result.error());
      handle.record_failure(std::move(result.error()));
    }
  }
  handle.finish();
}

// Everything that can be wrong with the request is checked before the slot is claimed, so a
// refused request leaves the status of the last run as it was.
Result<Accepted> start(const Deps& deps, const Request&, BackfillRequest& request) {
  if (!deps.projects_dir) return fail(DaemonError::config(std::string(kNotConfigured)));
  if (request.selections.empty()) return fail(DaemonError::invalid_input("selections must be non-empty"));
  auto report = run_discovery(*deps.projects_dir);
  if (!report) return fail(DaemonError::io_text(std::move(report.error().message)));
  auto sessions = resolve_selections(*report, request.selections);
  if (!sessions) return fail(DaemonError::invalid_input(std::move(sessions.error())));
  const BackfillHandle handle(deps.run.progress);
  if (!handle.try_start(sessions->size())) {
    return fail(DaemonError::duplicate("a backfill run is already in progress"));
  }
  // Taken before the list is moved into the run; afterwards its size would no longer tell how many
  // were accepted.
  const std::size_t total = sessions->size();
  const auto refuse = [&](const std::string& why) -> Result<Accepted> {
    // The slot was claimed: leave it failed rather than running forever.
    handle.fail_start("could not start the backfill task: " + why);
    return fail(DaemonError::io_text("could not start the backfill task: " + why));
  };
  try {
    // The run keeps its own copy of what it uses, so it may outlive the
    // request; the shutdown stops it between sessions and joins it.
    const bool started = deps.start_run([run = deps.run, list = std::move(*sessions)](const auto& stop) {
      run_backfill(run, list, stop);
    });
    if (!started) return refuse("the daemon is shutting down");
  } catch (const std::exception& e) {
    // A throw while the run is being copied or started takes the same way out as a refusal, so the
    // slot is released here too.
    return refuse(e.what());
  }
  // Says only that the run was started; its outcome is found through status.
  return Accepted{true, total};
}

// Does not look at projects_dir, so it answers even where start would refuse for want of one.
Result<BackfillStatus> status(const Deps& deps, const Request&) { return BackfillHandle(deps.run.progress).snapshot(); }

}  // namespace dadid::daemon::backfill
