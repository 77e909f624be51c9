/*
 * Answers the discovery route with two passes over one scan report. The first gives the agent
 * detector the decoded project paths and their session counts; the second renders the projects in
 * the report's order, picking each one's detections out of the shared list by path. The detector
 * needs all roots and counts before `detect` runs, so the two loops can't be merged.
 */
#include "daemon/http/discover.hpp"

#include <exception>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::http::discover {

namespace pj = ::dadid::json;
namespace cap = ::dadid::capture;

nlohmann::json project_json(const cap::DiscoveredProject& project, const std::vector<cap::AgentDetection>& detections) {
  nlohmann::json agents = nlohmann::json::array();
  // A project without a decoded path has nothing to match against, so its `agents` stays an empty
  // array.
  if (project.decoded_path) {
    for (const auto& d : detections) {
      // `detections` covers the roots of all projects, so this filter keeps other projects' agents
      // out. Two projects with the same path show the same agents.
      if (!same_path(d.root, *project.decoded_path)) continue;
      nlohmann::json a = nlohmann::json::object();
      a["agent"] = pj::to_wire(d.agent);
      a["detected"] = d.detected;
      a["sessionCount"] = d.session_count;
      agents.push_back(std::move(a));
    }
  }
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto& s : project.sessions) {
    nlohmann::json o = nlohmann::json::object();
    // An unknown time is sent as null, so the key is present in each session object.
    o["modified"] = s.modified_at ? nlohmann::json(*s.modified_at) : nlohmann::json(nullptr);
    o["sessionId"] = s.session_id;
    o["sizeBytes"] = s.size_bytes;
    sessions.push_back(std::move(o));
  }
  nlohmann::json out = nlohmann::json::object();
  out["agents"] = std::move(agents);
  out["commitCount"] = project.commit_count ? nlohmann::json(*project.commit_count) : nlohmann::json(nullptr);
  out["decodedOk"] = project.decoded_ok;
  out["encodedName"] = project.encoded_name;
  out["isGitRepo"] = project.is_git_repo;
  out["projectPath"] = project.decoded_path ? nlohmann::json(path_text(*project.decoded_path)) : nlohmann::json(nullptr);
  out["sessions"] = std::move(sessions);
  out["sessionsTruncated"] = project.sessions_truncated;
  return out;
}

Answer capture_discover(const AppState& state, Request&) {
  // Checked before the scan, which needs the folder: not configured is 503, a failed scan is 500.
  if (!state.claude_projects_dir) return std::unexpected(ErrorAnswer::text(503, std::string(kNotConfigured)));
  auto report = run_discovery(*state.claude_projects_dir);
  if (!report) return std::unexpected(ErrorAnswer::text(500, report.error().message));
  std::vector<std::filesystem::path> roots;
  cap::AgentDetector detector;
  for (const auto& project : report->projects) {
    // An undecoded project gives the detector no root, yet the second loop still lists it, with a
    // null `projectPath`.
    if (!project.decoded_path) continue;
    roots.push_back(*project.decoded_path);
    // A later project of the same path replaces the earlier count.
    detector.set_session_count(*project.decoded_path, protocol::AgentKind::kClaudeCode, project.sessions.size());
  }
  const auto detections = detector.detect(roots);
  nlohmann::json projects = nlohmann::json::array();
  for (const auto& project : report->projects) projects.push_back(project_json(project, detections));
  nlohmann::json answer = nlohmann::json::object();
  answer["projects"] = std::move(projects);
  answer["rootPresent"] = report->root_present;
  answer["truncated"] = report->truncated;
  return Response::json(200, pj::write_value(answer));
}

}  // namespace dadid::daemon::http::discover
