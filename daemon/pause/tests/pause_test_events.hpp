/*
 * Builds session events in memory, each builder going through event(), which fills in the session,
 * kind, summary and files. The builders for decisions, test results and command results then set
 * the one extra field their kind carries. No id or time is set, so a test expresses the order of
 * events by their position in its vector.
 */
#pragma once

// Small builders of session events for the pause engine's tests.

#include <optional>
#include <string>
#include <vector>

#include "dadid_protocol/agent_session.hpp"

namespace dadid::daemon::pause::testev {

using protocol::AgentDecision;
using protocol::AgentSessionEvent;
using protocol::AgentSessionEventKind;

// Fields not set here keep the defaults of AgentSessionEvent. The arguments are taken by value and
// moved in, so a caller can pass temporaries without a copy.
inline AgentSessionEvent event(AgentSessionEventKind kind, std::vector<std::string> files = {},
                               std::optional<std::string> summary = std::nullopt, std::string session = "s1") {
  AgentSessionEvent e;
  e.session_id = std::move(session);
  e.kind = kind;
  e.summary = std::move(summary);
  e.files_touched = std::move(files);
  return e;
}
// A read and an edit are both tool calls and differ only in the summary, whose "Read:" opening is
// what is_read_summary accepts.
inline AgentSessionEvent read(std::vector<std::string> files, std::string session = "s1") {
  return event(AgentSessionEventKind::kToolCall, std::move(files), "Read: file", std::move(session));
}
inline AgentSessionEvent edit(std::vector<std::string> files, std::string session = "s1") {
  return event(AgentSessionEventKind::kToolCall, std::move(files), "Edit: file", std::move(session));
}
// The verdict is optional so that a test can build a decision event without one, which breaks a
// run of acceptances.
inline AgentSessionEvent decision(std::optional<AgentDecision> d, std::vector<std::string> files = {},
                                  std::optional<std::string> summary = std::nullopt, std::string session = "s1") {
  auto e = event(AgentSessionEventKind::kUserDecision, std::move(files), std::move(summary), std::move(session));
  e.decision = d;
  return e;
}
inline AgentSessionEvent accept(std::vector<std::string> files, std::optional<std::string> summary = std::nullopt,
                                std::string session = "s1") {
  return decision(AgentDecision::kAccepted, std::move(files), std::move(summary), std::move(session));
}
// An empty passed stands for a result of unknown outcome, which is neither a failure nor a success
// to the failure count.
inline AgentSessionEvent test_result(std::optional<bool> passed, std::optional<std::string> summary = std::nullopt) {
  auto e = event(AgentSessionEventKind::kTestResult, {}, std::move(summary));
  e.test_passed = passed;
  return e;
}
// As with test results, an empty exit code means unknown; 0 is success and the tests use 1, 2 and
// 3 as failures.
inline AgentSessionEvent command_result(std::optional<std::int64_t> exit_code,
                                        std::optional<std::string> summary = std::nullopt) {
  auto e = event(AgentSessionEventKind::kCommandResult, {}, std::move(summary));
  e.exit_code = exit_code;
  return e;
}
inline AgentSessionEvent prompt(std::string text) {
  return event(AgentSessionEventKind::kTaskPrompt, {}, std::move(text));
}
inline AgentSessionEvent file_touch(std::vector<std::string> files) {
  return event(AgentSessionEventKind::kFileTouch, std::move(files));
}

}  // namespace dadid::daemon::pause::testev
