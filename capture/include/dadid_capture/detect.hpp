#pragma once

// Which coding agents are installed in which project roots.

#include <cstdint>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "dadid_protocol/agent_session.hpp"

namespace dadid::capture {

struct AgentDetection {
  std::filesystem::path root;
  protocol::AgentKind agent = protocol::AgentKind::kClaudeCode;
  bool detected = false;
  std::uint64_t session_count = 0;
};

class AgentDetector {
 public:
  // Session counts per (root, agent), filled by the creator.
  void set_session_count(const std::filesystem::path& root, protocol::AgentKind agent, std::uint64_t count) {
    counts_[{root, agent}] = count;
  }

  // Four detections per root, sorted by the root's text, then the agent's
  // wire name. Never fails: a marker that cannot be checked is absent.
  std::vector<AgentDetection> detect(const std::vector<std::filesystem::path>& roots) const;

 private:
  std::map<std::pair<std::filesystem::path, protocol::AgentKind>, std::uint64_t> counts_;
};

}  // namespace dadid::capture
