#include "daemon/http/session_intake.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "dadid_capture/redact_text.hpp"
#include "daemon/authorship/authorship.hpp"
#include "daemon/base/text.hpp"
#include "daemon/http/extract_on_close.hpp"
#include "daemon/repository/repository.hpp"
#include "daemon/scoring/scoring_worker.hpp"
#include "daemon/steering/prompt_reaction.hpp"
#include "daemon/store/repository_store.hpp"
#include "daemon/store/session_intake_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::handlers {

namespace pj = ::dadid::json;
using protocol::AgentSessionEventKind;

namespace {

// The caps the records' decoders apply: a stored text above them would not
// read back.
constexpr std::size_t kTitleCap = 512;
constexpr std::size_t kSummaryCap = 8192;

// The redacted text; cut on a character boundary when markers made it
// longer than `cap`.
std::string redacted(std::string_view text, std::size_t cap) {
  std::string out = ::dadid::capture::redact_text(text);
  if (out.size() > cap) {
    std::size_t cut = cap;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

bool declares_no_policy(std::string_view policy) {
  const std::string_view p = trim_ascii(policy);
  return p.empty() || ascii_lower(p) == "none";
}

protocol::AuthorshipVerdict default_verdict() {
  protocol::AuthorshipVerdict v;
  v.authorship = protocol::Authorship::kUnknown;
  v.declared = false;
  v.rule_version = 1;
  v.assumed = false;
  v.basis = protocol::AuthorshipBasis::kNoSignal;
  v.host = protocol::PromptHost::kUnknown;
  return v;
}

// The event must belong to the session in the path.
std::expected<void, ErrorAnswer> check_path(const Request& req, const protocol::AgentSessionEvent& event) {
  const std::string path_id = req.param("session_id") ? *req.param("session_id") : std::string();
  if (event.session_id == path_id) return {};
  return std::unexpected(ApiError::bad_request(fmt::format("event sessionId {} does not match path {}",
                                                           quote_literal(event.session_id), quote_literal(path_id))));
}

// The answer to a stored event: the event as a generic value, keys sorted.
std::expected<std::string, ErrorAnswer> encoded(const nlohmann::json& answer) {
  try {
    return answer.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ApiError::internal(std::string("encode event: ") + e.what()));
  }
}

// An event other than a prompt has nothing left to do once committed, so
// its answer is ready now and goes out from the writer, which also looks up
// its session in the batch. No thread waits for it, and it takes no pooled
// connection.
Answer append_put_off(const std::shared_ptr<store::IntakeWriter>& writer, protocol::AgentSessionEvent event) {
  DADID_ASSIGN_OR_RETURN(auto body, encoded(protocol::to_value(event)));
  return Response::later([writer, event = std::move(event),
                          body = std::move(body)](net::server::Responder respond) mutable {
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

nlohmann::json proposal_json(const codify::CodifyProposal& p) {
  return nlohmann::json{{"harnessPath", p.harness_path}, {"message", codify::codify_message(p)},
                        {"occurrences", p.occurrences}, {"patternKey", p.pattern_key},
                        {"rule", p.rule},               {"sessions", p.sessions}};
}

// What a prompt needs once it is committed.
struct PromptContext {
  store::LedgerPool ledger;
  std::shared_ptr<steering::PromptMemory> memory;
  daemon::stream::EventBus bus;
  bool scoring = false;
};

// A committed prompt's live features, in order: the stream, the scoring
// queue's notice, then steering; the answer carries the codify proposal.
Answer after_prompt_commit(const PromptContext& ctx, const protocol::AgentSessionEvent& event,
                           const protocol::AgentSession& session, const store::AppendOutcome& outcome) {
  ctx.bus.publish(prompt_stream_event(event, session));
  if (ctx.scoring) {
    const Result<void> queued = outcome.enqueued ? *outcome.enqueued : Result<void>{};
    if (queued) {
      ctx.bus.publish(daemon::stream::ScoringStreamEvent{event.session_id, "queued"});
    } else {
      spdlog::warn("failed to enqueue scoring job; capture is unaffected session_id={} error={}", event.session_id,
                   queued.error().display());
    }
  }
  DADID_ASSIGN_OR_RETURN(
      const auto proposal,
      or_internal(steering::react_to_prompt(ctx.ledger, *ctx.memory, ctx.bus, event), "codify proposal: "));

  nlohmann::json answer = protocol::to_value(event);
  if (proposal) answer["codifyProposal"] = proposal_json(*proposal);
  DADID_ASSIGN_OR_RETURN(auto body, encoded(answer));
  return Response::json(200, std::move(body));
}

// What the writer's batch found of a prompt's session: the session, or the
// refusal of a prompt that reports another host.
struct PromptSession {
  std::optional<protocol::AgentSession> session;
  std::optional<std::string> host_refusal;
};

// A prompt put off: its session is read and its host checked in the
// writer's batch, right before the append, and once the batch is committed
// and synced the rest runs on the follow-up pool, which answers. Compared
// with a handler thread that waits for the commit, this saves that thread's
// wake-up and the session's own read.
Answer prompt_put_off(const AppState& state, protocol::AgentSessionEvent event) {
  // Its host and author are settled by the daemon, never the client.
  event.authorship = event.author_signals ? authorship::derive_authorship(*event.author_signals) : default_verdict();
  std::optional<store::ScoringEnqueue> scoring;
  if (state.scoring.enabled) scoring = store::ScoringEnqueue{event.session_id, time::now_rfc3339_millis()};
  auto prompt = std::make_shared<const protocol::AgentSessionEvent>(std::move(event));
  auto found = std::make_shared<PromptSession>();
  PromptContext ctx{state.ledger, state.prompt_memory, state.event_bus, state.scoring.enabled};
  return Response::later([writer = state.intake_writer, pool = state.prompt_follow_ups, prompt, found,
                          scoring = std::move(scoring), ctx = std::move(ctx)](net::server::Responder respond) mutable {
    // Runs on the writer's thread, inside the batch.
    auto vet = [prompt, found](const std::string& json) -> Result<void> {
      auto session = protocol::read_agent_session(json);
      if (!session) return fail(store::db_error("deserialize agent session", session.error().text()));
      if (auto refusal = reject_host_mismatch(*prompt, *session)) {
        found->host_refusal = *refusal;
        return fail(store::db_error("append agent event", *refusal));
      }
      found->session = std::move(*session);
      return {};
    };
    writer->append_async(
        *prompt, std::move(scoring),
        [respond, pool, prompt, found, ctx = std::move(ctx)](store::AppendOutcome outcome) mutable {
          if (outcome.no_session) return respond(ErrorAnswer(ApiError::not_found()).to_response());
          if (found->host_refusal) {
            return respond(ErrorAnswer(ApiError::bad_request(*found->host_refusal)).to_response());
          }
          if (!outcome.appended) return respond(ErrorAnswer(outcome.appended.error()).to_response());
          if (!found->session) return respond(ErrorAnswer(ApiError::internal("prompt session unread")).to_response());
          // Off the sync thread: the codify step reads the ledger.
          pool->post([respond, prompt, found, ctx = std::move(ctx), outcome = std::move(outcome)] {
            thread_local const bool named = [] {
              pthread_setname_np(pthread_self(), "prompt-follow");
              return true;
            }();
            (void)named;
            try {
              respond(to_response(after_prompt_commit(ctx, *prompt, *found->session, outcome)));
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

void redact_session_texts(protocol::AgentSession& session) {
  if (!declares_no_policy(session.redaction_policy_version)) return;
  if (session.title) session.title = redacted(*session.title, kTitleCap);
  session.redaction_policy_version = ::dadid::capture::kRedactionPolicyVersion;
}

void redact_event_texts(protocol::AgentSessionEvent& event) {
  if (event.summary) event.summary = redacted(*event.summary, kSummaryCap);
}

void link_session_repository(const store::LedgerPool& pool, const protocol::AgentSession& session) {
  if (!session.worktree_path) return;
  const auto warn_unresolved = [&](const DaemonError& e) {
    spdlog::warn("could not resolve the repository for a captured session; it stays its own scope session_id={} error={}",
                 session.id, e.display());
  };
  auto identity = repository::resolve_repository_identity(std::filesystem::path(*session.worktree_path));
  if (!identity) return warn_unresolved(identity.error());
  if (!*identity) return;
  auto id = store::RepositoryStore(pool).get_or_create((*identity)->key, (*identity)->label);
  if (!id) return warn_unresolved(id.error());
  if (auto r = store::link_session_repository(pool, session.id, *id); !r) {
    spdlog::warn("could not record the repository link for a captured session session_id={} error={}", session.id,
                 r.error().display());
  }
}

Answer ingest_session(const AppState& state, Request&, protocol::AgentSession& session) {
  redact_session_texts(session);
  DADID_TRY(store::AgentSessionStore(state.ledger).upsert_session(session));
  link_session_repository(state.ledger, session);
  if (session.ended_at) {
    if (auto r = extract_on_close(state, session); !r) return std::unexpected(extract_failed(r.error()));
  }
  return Response::json(200, protocol::write_agent_session(session));
}

std::optional<std::string> reject_host_mismatch(const protocol::AgentSessionEvent& event,
                                                const protocol::AgentSession& session) {
  if (!event.author_signals || !event.author_signals->host) return std::nullopt;
  const auto host = protocol::from_reported(*event.author_signals->host);
  if (!host || *host == protocol::PromptHost::kUnknown) return std::nullopt;
  const std::string_view host_name = pj::to_wire(*host);
  const std::string_view agent_name = pj::to_wire(session.agent);
  if (host_name == agent_name) return std::nullopt;
  return fmt::format("prompt reports host {} but session {} was opened by {}", host_name, session.id, agent_name);
}

daemon::stream::PromptStreamEvent prompt_stream_event(const protocol::AgentSessionEvent& event,
                                                      const protocol::AgentSession& session) {
  daemon::stream::PromptStreamEvent p;
  p.event_id = event.id;
  p.session_id = event.session_id;
  p.observed_at = event.observed_at;
  p.text = event.summary.value_or("");
  p.agent = std::string(pj::to_wire(session.agent));
  p.repo = session.repo;
  p.branch = session.branch;
  if (event.authorship) {
    p.authorship = event.authorship->authorship;
    p.authorship_basis = event.authorship->basis;
  } else {
    p.authorship = protocol::Authorship::kUnknown;
    p.authorship_basis = protocol::AuthorshipBasis::kUnspecified;
  }
  return p;
}

std::optional<Answer> ingest_session_event_now(const AppState& state, Request& req,
                                               protocol::AgentSessionEvent& event) {
  if (auto r = check_path(req, event); !r) return std::unexpected(std::move(r.error()));
  const bool prompt = event.kind == AgentSessionEventKind::kTaskPrompt;
  // Left to the handler, which redacts it there.
  if (prompt && !state.prompt_follow_ups) return std::nullopt;
  // Here, on the thread that decoded it, before the writer or any feature
  // sees the text.
  redact_event_texts(event);
  if (!prompt) return append_put_off(state.intake_writer, std::move(event));
  return prompt_put_off(state, std::move(event));
}

Answer ingest_session_event(const AppState& state, Request& req, protocol::AgentSessionEvent& event) {
  DADID_TRY(check_path(req, event));
  redact_event_texts(event);
  if (event.kind != AgentSessionEventKind::kTaskPrompt) return append_put_off(state.intake_writer, std::move(event));
  if (state.prompt_follow_ups) return prompt_put_off(state, std::move(event));

  // A prompt: its session must exist, and its host and author are settled
  // by the daemon, never the client.
  DADID_ASSIGN_OR_RETURN(const auto session, store::AgentSessionStore(state.ledger).get_session(event.session_id));
  if (!session) return std::unexpected(ApiError::not_found());
  if (auto refusal = reject_host_mismatch(event, *session)) return std::unexpected(ApiError::bad_request(*refusal));
  event.authorship = event.author_signals ? authorship::derive_authorship(*event.author_signals) : default_verdict();

  // Appended (with its scoring job when scoring is on) and committed before
  // anything else happens.
  std::optional<store::ScoringEnqueue> scoring;
  if (state.scoring.enabled) scoring = store::ScoringEnqueue{event.session_id, time::now_rfc3339_millis()};
  const auto outcome = state.intake_writer->append(event, std::move(scoring));
  DADID_TRY(outcome.appended);
  return after_prompt_commit(PromptContext{state.ledger, state.prompt_memory, state.event_bus, state.scoring.enabled},
                             event, *session, outcome);
}

}  // namespace dadid::daemon::http::handlers
