#include "daemon/intake/event_delivery.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace dadid::daemon::intake {

namespace {

// An answer text that could not be made: ours, whatever the kind.
DaemonError unanswerable(const DaemonError& error) { return DaemonError::database(error.payload()); }

// The writer found no session for the event.
DaemonError no_event_session() { return DaemonError::not_found("no such session"); }

// An event other than a prompt has nothing left to do once committed, so
// its answer is ready now and goes out from the writer, which also looks up
// its session in the batch. No thread waits for it, and it takes no pooled
// connection.
Result<LaterAnswer> deliver_plain_event(const EventDeps& deps, protocol::AgentSessionEvent event) {
  auto body = event_answer(event);
  if (!body) return fail(unanswerable(body.error()));
  return LaterAnswer{[writer = deps.writer, event = std::move(event),
                      body = std::move(*body)](AnswerSink sink) mutable {
    writer->append_async(
        std::move(event), std::nullopt,
        [sink = std::move(sink), body = std::move(body)](store::AppendOutcome outcome) mutable {
          if (outcome.no_session) return sink(fail(no_event_session()));
          if (!outcome.appended) return sink(fail(worded_failure(outcome.appended.error())));
          sink(Result<std::string>(std::move(body)));
        },
        /*check_session=*/true);
  }};
}

// A prompt: its session is read and its host checked in the writer's
// batch, right before the append, and once the batch is committed and
// synced the rest runs on the follow-up pool, which answers. Compared with
// a thread that waits for the commit, this saves that thread's wake-up and
// the session's own read.
LaterAnswer deliver_prompt(const EventDeps& deps, protocol::AgentSessionEvent event) {
  settle_authorship(event);
  auto scoring = scoring_job(deps.intake, event);
  auto prompt = std::make_shared<const protocol::AgentSessionEvent>(std::move(event));
  auto found = std::make_shared<PromptSession>();
  return LaterAnswer{[writer = deps.writer, post = deps.post_follow_up, prompt, found, scoring = std::move(scoring),
                      intake = deps.intake](AnswerSink sink) mutable {
    // Runs on the writer's thread, inside the batch.
    auto vet = [prompt, found](const std::string& json) { return vet_prompt_session(json, *prompt, *found); };
    writer->append_async(
        *prompt, std::move(scoring),
        [sink = std::move(sink), post = std::move(post), prompt, found,
         intake = std::move(intake)](store::AppendOutcome outcome) mutable {
          if (outcome.no_session) return sink(fail(no_event_session()));
          if (found->host_refusal) return sink(fail(DaemonError::invalid_input(*found->host_refusal)));
          if (!outcome.appended) return sink(fail(worded_failure(outcome.appended.error())));
          if (!found->session) return sink(fail(DaemonError::database("prompt session unread")));
          // Off the sync thread: the codify step reads the ledger.
          post([sink = std::move(sink), prompt, found, intake = std::move(intake), outcome = std::move(outcome)] {
            try {
              auto body = after_prompt_commit(intake, *prompt, *found->session, outcome);
              if (!body) return sink(fail(unanswerable(body.error())));
              sink(std::move(body));
            } catch (const std::exception& e) {
              spdlog::error("prompt follow-up failed error={}", e.what());
              sink(std::nullopt);
            }
          });
        },
        /*check_session=*/true, std::move(vet));
  }};
}

}  // namespace

Result<LaterAnswer> deliver_event(const EventDeps& deps, const Request& req, protocol::AgentSessionEvent& event) {
  const auto* path_id = req.param("session_id");
  if (auto checked = check_path(path_id ? *path_id : std::string_view(), event); !checked) {
    return fail(worded_failure(checked.error()));
  }
  // Here, on the thread that decoded it, before the writer or any feature
  // sees the text.
  redact_event_texts(event);
  if (event.kind != protocol::AgentSessionEventKind::kTaskPrompt) return deliver_plain_event(deps, std::move(event));
  return deliver_prompt(deps, std::move(event));
}

}  // namespace dadid::daemon::intake
