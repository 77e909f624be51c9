/*
 * Builds lists of session events in memory for tests. A step appends its event through a shared
 * private helper, which numbers it and sets its time, and then returns the list itself so that
 * steps can be chained in the order they happen. An outcome, decision or author passed as nullopt
 * stays unset on the event. The vector is handed out by reference, so a test can still alter an
 * event afterwards, such as its time.
 */
#pragma once

// Builders of stored session events for the five-factor walk and the
// end-to-end test: ids count up, times are one second apart.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dadid_protocol/agent_session.hpp"

namespace dadid::daemon::steering::testing {

using protocol::AgentDecision;
using protocol::AgentSessionEvent;
using protocol::AgentSessionEventKind;
using protocol::Authorship;

class EventList {
 public:
  EventList& prompt(std::string text, std::optional<Authorship> who = Authorship::kHuman) {
    auto& e = add(AgentSessionEventKind::kTaskPrompt, std::move(text));
    if (who) e.authorship = protocol::AuthorshipVerdict{*who};
    return *this;
  }
  EventList& tool(std::string summary, std::vector<std::string> files = {}) {
    add(AgentSessionEventKind::kToolCall, std::move(summary)).files_touched = std::move(files);
    return *this;
  }
  EventList& command(std::optional<std::int64_t> exit_code) {
    add(AgentSessionEventKind::kCommandResult, "ran").exit_code = exit_code;
    return *this;
  }
  EventList& test(std::optional<bool> passed) {
    add(AgentSessionEventKind::kTestResult, "tests").test_passed = passed;
    return *this;
  }
  EventList& touch(std::vector<std::string> files) {
    add(AgentSessionEventKind::kFileTouch, "touched").files_touched = std::move(files);
    return *this;
  }
  EventList& decision(std::optional<AgentDecision> d, std::vector<std::string> files = {}) {
    auto& e = add(AgentSessionEventKind::kUserDecision, "decided");
    e.decision = d;
    e.files_touched = std::move(files);
    return *this;
  }
  EventList& assistant(std::string text = "working") {
    add(AgentSessionEventKind::kAssistantMessage, std::move(text));
    return *this;
  }
  EventList& stop() {
    add(AgentSessionEventKind::kStop, "stop");
    return *this;
  }
  // The pointer type fits only command, since test takes an optional bool: repeat(3,
  // &EventList::command, 0) appends three commands with exit code 0.
  EventList& repeat(std::size_t n, EventList& (EventList::*step)(std::optional<std::int64_t>), std::int64_t v) {
    for (std::size_t i = 0; i < n; ++i) (this->*step)(v);
    return *this;
  }
  std::vector<AgentSessionEvent>& events() { return events_; }
  // Needs at least one event in the list.
  AgentSessionEvent& back() { return events_.back(); }

 private:
  // The returned reference holds only until the next add, since growth of the vector can move the
  // events.
  AgentSessionEvent& add(AgentSessionEventKind kind, std::string summary) {
    AgentSessionEvent e;
    // Taken before the append, so numbering starts at 1: the 61st event is e61 at 10:01:01. The
    // hour is fixed, so times rise only up to event 3599.
    const auto n = events_.size() + 1;
    e.id = fmt::format("e{}", n);
    e.session_id = "s1";
    e.kind = kind;
    e.observed_at = fmt::format("2026-03-01T10:{:02}:{:02}Z", (n / 60) % 60, n % 60);
    e.summary = std::move(summary);
    events_.push_back(std::move(e));
    return events_.back();
  }
  std::vector<AgentSessionEvent> events_;
};

}  // namespace dadid::daemon::steering::testing
