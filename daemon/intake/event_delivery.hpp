#pragma once

// POST /sessions/:session_id/events: an event handed to the intake writer
// and answered once its batch is committed, so no thread waits for it.

#include <functional>
#include <memory>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/later_answer.hpp"
#include "daemon/intake/intake.hpp"
#include "daemon/store/intake_writer.hpp"

namespace dadid::daemon::intake {

struct EventDeps {
  Deps intake;
  std::shared_ptr<store::IntakeWriter> writer;
  // Runs a committed prompt's follow-up off the writer's thread.
  std::function<void(std::function<void()>)> post_follow_up;
};

// Checks that the event belongs to the session the path names, redacts its
// texts, and returns its delivery; it runs on the thread that decoded the
// event and never waits. An event other than a prompt is answered once
// committed; a prompt's session is read and its host checked in the
// writer's batch, and once the batch is committed its follow-up
// (after_prompt_commit) runs on the follow-up pool, which answers.
//
// Errors, for a form that answers duplicate and invalid input with their
// message and anything else with the payload: the path check's and the
// append's keep their kind when duplicate or invalid input, else are a
// Database error with their full text; no such session is NotFound; a
// refused host is invalid input; an answer that cannot be written is a
// Database error with its payload. A follow-up that throws is logged and
// answered with none.
Result<LaterAnswer> deliver_event(const EventDeps& deps, const Request& req, protocol::AgentSessionEvent& event);

}  // namespace dadid::daemon::intake
