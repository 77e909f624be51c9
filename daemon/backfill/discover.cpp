/*
 * Answers a discovery request by scanning the projects directory and joining two results: the
 * projects found and the agents detected at their paths. The discover function first gathers the
 * decoded paths with their session counts, then runs the detector once over all of them, then
 * builds one answer entry per project by matching detections to it by path. The record tables fix
 * the JSON keys under which the answer is written. No state outlives a request, as the detector is
 * a local.
 */
#include "daemon/backfill/discover.hpp"

#include "dadid_capture/detect.hpp"
#include "dadid_json/codec.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::backfill {

namespace {

namespace cap = ::dadid::capture;

constexpr auto kDiscoveredAgent = json::record<DiscoveredAgent>(
    "DiscoveredAgent", json::required("agent", &DiscoveredAgent::agent),
    json::required("detected", &DiscoveredAgent::detected),
    json::required("sessionCount", &DiscoveredAgent::session_count));
constexpr auto kDiscoveredFile = json::record<DiscoveredFile>(
    "DiscoveredFile", json::optional("modified", &DiscoveredFile::modified).write_null(),
    json::required("sessionId", &DiscoveredFile::session_id), json::required("sizeBytes", &DiscoveredFile::size_bytes));
// With write_null, commitCount and projectPath stay in the answer as null when they are absent, so
// a reader finds the same keys for each project.
constexpr auto kProjectAnswer = json::record<ProjectAnswer>(
    "ProjectAnswer", json::required("agents", &ProjectAnswer::agents),
    json::optional("commitCount", &ProjectAnswer::commit_count).write_null(),
    json::required("decodedOk", &ProjectAnswer::decoded_ok), json::required("encodedName", &ProjectAnswer::encoded_name),
    json::required("isGitRepo", &ProjectAnswer::is_git_repo),
    json::optional("projectPath", &ProjectAnswer::project_path).write_null(),
    json::required("sessions", &ProjectAnswer::sessions),
    json::required("sessionsTruncated", &ProjectAnswer::sessions_truncated));
constexpr auto kDiscoverAnswer = json::record<DiscoverAnswer>(
    "DiscoverAnswer", json::required("projects", &DiscoverAnswer::projects),
    json::required("rootPresent", &DiscoverAnswer::root_present),
    json::required("truncated", &DiscoverAnswer::truncated));

// A project whose path could not be decoded gets no agents and a null projectPath, but is still
// listed with its sessions.
ProjectAnswer discovered_project(const cap::DiscoveredProject& project, const std::vector<cap::AgentDetection>& detections) {
  ProjectAnswer out;
  if (project.decoded_path) {
    for (const auto& d : detections) {
      // Plain path equality would tell /a/b/ from /a/b and lose the agents of such a project.
      if (!same_path(d.root, *project.decoded_path)) continue;
      out.agents.push_back(DiscoveredAgent{std::string(json::to_wire(d.agent)), d.detected, d.session_count});
    }
  }
  for (const auto& s : project.sessions) out.sessions.push_back(DiscoveredFile{s.modified_at, s.session_id, s.size_bytes});
  out.commit_count = project.commit_count;
  out.decoded_ok = project.decoded_ok;
  out.encoded_name = project.encoded_name;
  out.is_git_repo = project.is_git_repo;
  if (project.decoded_path) out.project_path = path_text(*project.decoded_path);
  out.sessions_truncated = project.sessions_truncated;
  return out;
}

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(DiscoveredAgent, kDiscoveredAgent)
DADID_JSON_WRITE_RECORD_IMPL(DiscoveredFile, kDiscoveredFile)
DADID_JSON_WRITE_RECORD_IMPL(ProjectAnswer, kProjectAnswer)
DADID_JSON_WRITE_RECORD_IMPL(DiscoverAnswer, kDiscoverAnswer)

Result<DiscoverAnswer> discover(const Deps& deps, const Request&) {
  if (!deps.projects_dir) return fail(DaemonError::config(std::string(kNotConfigured)));
  auto report = run_discovery(*deps.projects_dir);
  // The failure text is already the whole message, so it becomes the Io payload unchanged.
  if (!report) return fail(DaemonError::io_text(std::move(report.error().message)));
  std::vector<std::filesystem::path> roots;
  cap::AgentDetector detector;
  for (const auto& project : report->projects) {
    if (!project.decoded_path) continue;
    roots.push_back(*project.decoded_path);
    // A later project of the same path replaces the earlier count.
    detector.set_session_count(*project.decoded_path, protocol::AgentKind::kClaudeCode, project.sessions.size());
  }
  // Runs after the loop so that the count of each path is settled; two projects with the same path
  // then both get the same detections.
  const auto detections = detector.detect(roots);
  DiscoverAnswer out;
  for (const auto& project : report->projects) out.projects.push_back(discovered_project(project, detections));
  out.root_present = report->root_present;
  out.truncated = report->truncated;
  return out;
}

}  // namespace dadid::daemon::backfill
