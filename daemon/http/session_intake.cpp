#include "daemon/http/session_intake.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include "daemon/http/deps.hpp"
#include "daemon/intake/intake.hpp"
#include "daemon/scoring/scoring_worker.hpp"

namespace dadid::daemon::http::handlers {

namespace {

// The intake's answer texts fail with the whole message.
Response intake_failure(const DaemonError& error) { return ErrorAnswer(ApiError::internal(error.payload())).to_response(); }

// An event other than a prompt has nothing left to do once committed, so
// its answer is ready now and goes out from the writer, which also looks up
// its session in the batch. No thread waits for it, and it takes no pooled
// connection.
Answer append_put_off(const std::shared_ptr<store::IntakeWriter>& writer, protocol::AgentSessionEvent event) {
  auto body = intake::event_answer(event);
  if (!body) return intake_failure(body.error());
  return Response::later([writer, event = std::move(event),
                          body = std::move(*body)](net::server::Responder respond) mutable {
    writer->append_async(
        std::move(event), std::nullopt,
        [respond, body = std::move(body)](store::AppendOutcome outcome) mutable {
          if (outcome.no_session) return respond(ErrorAnswer(ApiError::not_found()).to_response());
          if (!outcome.appended) return respond(ErrorAnswer(outcome.appended.error()).to_response());
          respond(Response::json(200, std::move(body)));
        },
        /*check_session=*/true);
  });
}

// A prompt put off: its session is read and its host checked in the
// writer's batch, right before the append, and once the batch is committed
// and synced the rest runs on the follow-up pool, which answers. Compared
// with a handler thread that waits for the commit, this saves that thread's
// wake-up and the session's own read.
Answer prompt_put_off(const AppState& state, protocol::AgentSessionEvent event) {
  intake::settle_authorship(event);
  auto deps = intake_deps(state);
  auto scoring = intake::scoring_job(deps, event);
  auto prompt = std::make_shared<const protocol::AgentSessionEvent>(std::move(event));
  auto found = std::make_shared<intake::PromptSession>();
  return Response::later([writer = state.intake_writer, pool = state.prompt_follow_ups, prompt, found,
                          scoring = std::move(scoring), deps = std::move(deps)](net::server::Responder respond) mutable {
    // Runs on the writer's thread, inside the batch.
    auto vet = [prompt, found](const std::string& json) { return intake::vet_prompt_session(json, *prompt, *found); };
    writer->append_async(
        *prompt, std::move(scoring),
        [respond, pool, prompt, found, deps = std::move(deps)](store::AppendOutcome outcome) mutable {
          if (outcome.no_session) return respond(ErrorAnswer(ApiError::not_found()).to_response());
          if (found->host_refusal) {
            return respond(ErrorAnswer(ApiError::bad_request(*found->host_refusal)).to_response());
          }
          if (!outcome.appended) return respond(ErrorAnswer(outcome.appended.error()).to_response());
          if (!found->session) return respond(ErrorAnswer(ApiError::internal("prompt session unread")).to_response());
          // Off the sync thread: the codify step reads the ledger.
          pool->post([respond, prompt, found, deps = std::move(deps), outcome = std::move(outcome)] {
            thread_local const bool named = [] {
              pthread_setname_np(pthread_self(), "prompt-follow");
              return true;
            }();
            (void)named;
            try {
              auto body = intake::after_prompt_commit(deps, *prompt, *found->session, outcome);
              respond(body ? Response::json(200, std::move(*body)) : intake_failure(body.error()));
            } catch (const std::exception& e) {
              spdlog::error("prompt follow-up failed error={}", e.what());
              respond(Response::empty(500));
            }
          });
        },
        /*check_session=*/true, std::move(vet));
  });
}

}  // namespace

Answer ingest_session(const AppState& state, Request&, protocol::AgentSession& session) {
  if (auto r = intake::open_session(intake_deps(state), session); !r) {
    if (r.error().extract) return error_response(ErrorForm::kExtractText, r.error().error);
    return std::unexpected(r.error().error);
  }
  return Response::json(200, protocol::write_agent_session(session));
}

// Runs on the network thread, which never waits.
Answer ingest_session_event(const AppState& state, Request& req, protocol::AgentSessionEvent& event) {
  const auto* path_id = req.param("session_id");
  DADID_TRY(intake::check_path(path_id ? *path_id : std::string_view(), event));
  // Here, on the thread that decoded it, before the writer or any feature
  // sees the text.
  intake::redact_event_texts(event);
  if (event.kind != protocol::AgentSessionEventKind::kTaskPrompt) {
    return append_put_off(state.intake_writer, std::move(event));
  }
  return prompt_put_off(state, std::move(event));
}

}  // namespace dadid::daemon::http::handlers
