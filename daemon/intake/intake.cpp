/*
 * Takes sessions in, through open_session or as a whole import, and supplies the steps an event
 * passes around its append. Both session paths redact, upsert, link the repository and then make a
 * draft, which open_session does only for an ended session. For a prompt, settle_authorship and
 * scoring_job run before the append, vet_prompt_session inside the writer's batch and
 * after_prompt_commit once it is committed. Failures to link or to queue scoring are only logged,
 * while store, draft and steering failures reach the caller.
 */
#include "daemon/intake/intake.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "dadid_capture/redact_text.hpp"
#include "dadid_json/codec.hpp"
#include "daemon/authorship/authorship.hpp"
#include "daemon/base/text.hpp"
#include "daemon/repository/repository.hpp"
#include "daemon/steering/prompt_reaction.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/repository_store.hpp"
#include "daemon/store/session_intake_store.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::intake {

namespace {

// The caps the records' decoders apply: a stored text above them would not
// read back.
constexpr std::size_t kIntakeTitleCap = 512;
// Both caps are compared with std::string sizes, so they count bytes, not characters.
constexpr std::size_t kIntakeSummaryCap = 8192;

constexpr auto kImportSessionRequest = json::record<ImportSessionRequest>(
    "ImportSessionRequest", json::required("session", &ImportSessionRequest::session),
    json::defaulted("events", &ImportSessionRequest::events));

// The redacted text; cut on a character boundary when markers made it
// longer than `cap`.
std::string intake_redacted(std::string_view text, std::size_t cap) {
  std::string out = ::dadid::capture::redact_text(text);
  if (out.size() > cap) {
    // Since the text is longer than the cap, out[cut] is a valid index. UTF-8 continuation bytes
    // have the top bits 10, so the loop steps back to the start of a character. With cap 512 and a
    // three-byte character at bytes 511 to 513, out[512] is a continuation byte, cut drops to 511
    // and the whole character goes.
    std::size_t cut = cap;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// Empty, blank and "none" in any ASCII case, such as " None ", all count as no policy.
bool intake_declares_no_policy(std::string_view policy) {
  const std::string_view p = trim_ascii(policy);
  return p.empty() || ascii_lower(p) == "none";
}

// The verdict for a prompt that came without author signals. Its basis kNoSignal differs from the
// kUnspecified that prompt_stream_event uses when an event has no verdict at all.
protocol::AuthorshipVerdict intake_default_verdict() {
  protocol::AuthorshipVerdict v;
  v.authorship = protocol::Authorship::kUnknown;
  v.declared = false;
  v.rule_version = 1;
  v.assumed = false;
  v.basis = protocol::AuthorshipBasis::kNoSignal;
  v.host = protocol::PromptHost::kUnknown;
  return v;
}

// dump throws when a string is not valid UTF-8; the catch turns that into an error result, so
// callers deal with failures in one way.
Result<std::string> intake_encoded(const nlohmann::json& answer) {
  try {
    return answer.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(DaemonError::serialization(std::string("encode event: ") + e.what()));
  }
}

nlohmann::json intake_proposal_json(const codify::CodifyProposal& p) {
  return nlohmann::json{{"harnessPath", p.harness_path}, {"message", codify::codify_message(p)},
                        {"occurrences", p.occurrences}, {"patternKey", p.pattern_key},
                        {"rule", p.rule},               {"sessions", p.sessions}};
}

}  // namespace

DADID_JSON_RECORD_IMPL(ImportSessionRequest, kImportSessionRequest)

void redact_session_texts(protocol::AgentSession& session) {
  // A client that names a policy of its own keeps both its title and that policy name unchanged.
  if (!intake_declares_no_policy(session.redaction_policy_version)) return;
  if (session.title) session.title = intake_redacted(*session.title, kIntakeTitleCap);
  session.redaction_policy_version = ::dadid::capture::kRedactionPolicyVersion;
}

void redact_event_texts(protocol::AgentSessionEvent& event) {
  if (event.summary) event.summary = intake_redacted(*event.summary, kIntakeSummaryCap);
}

// Returns nothing, so no failure here can stop the session from being taken in. A session without
// a worktree path, or whose path resolves to no identity, is left unlinked without a log line;
// errors are logged as warnings.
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

std::optional<std::string> reject_host_mismatch(const protocol::AgentSessionEvent& event,
                                                const protocol::AgentSession& session) {
  if (!event.author_signals || !event.author_signals->host) return std::nullopt;
  const auto host = protocol::from_reported(*event.author_signals->host);
  // A host that is not recognised, or is reported as unknown, proves no mismatch, so the prompt
  // passes.
  if (!host || *host == protocol::PromptHost::kUnknown) return std::nullopt;
  // Host and agent are different enums, so they are compared by their wire names. A new value must
  // be spelled the same in both, or its prompts are refused.
  const std::string_view host_name = json::to_wire(*host);
  const std::string_view agent_name = json::to_wire(session.agent);
  if (host_name == agent_name) return std::nullopt;
  return fmt::format("prompt reports host {} but session {} was opened by {}", host_name, session.id, agent_name);
}

Result<void> check_path(std::string_view path_id, const protocol::AgentSessionEvent& event) {
  if (event.session_id == path_id) return {};
  return fail(DaemonError::invalid_input(fmt::format("event sessionId {} does not match path {}",
                                                     quote_literal(event.session_id), quote_literal(path_id))));
}

// Replaces any verdict the event arrived with. deliver_prompt calls it before the event is shared
// as const, so the stored event, the stream and the answer carry the same verdict.
void settle_authorship(protocol::AgentSessionEvent& prompt) {
  prompt.authorship = prompt.author_signals ? authorship::derive_authorship(*prompt.author_signals) : intake_default_verdict();
}

daemon::stream::PromptStreamEvent prompt_stream_event(const protocol::AgentSessionEvent& event,
                                                      const protocol::AgentSession& session) {
  daemon::stream::PromptStreamEvent p;
  p.event_id = event.id;
  p.session_id = event.session_id;
  p.observed_at = event.observed_at;
  p.text = event.summary.value_or("");
  p.agent = std::string(json::to_wire(session.agent));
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

// Fills at most one field of `found`. On a host mismatch the text is kept there as well as in the
// returned error, because deliver_prompt looks at host_refusal before the append's outcome and so
// can answer invalid input instead of a database error.
Result<void> vet_prompt_session(const std::string& session_json, const protocol::AgentSessionEvent& prompt,
                                PromptSession& found) {
  auto session = protocol::read_agent_session(session_json);
  if (!session) return fail(store::db_error("deserialize agent session", session.error().text()));
  if (auto refusal = reject_host_mismatch(prompt, *session)) {
    found.host_refusal = *refusal;
    return fail(store::db_error("append agent event", *refusal));
  }
  found.session = std::move(*session);
  return {};
}

// Reads only the session id and the clock, so it must run before deliver_prompt moves the event
// away.
std::optional<store::ScoringEnqueue> scoring_job(const Deps& deps, const protocol::AgentSessionEvent& prompt) {
  if (!deps.scoring) return std::nullopt;
  return store::ScoringEnqueue{prompt.session_id, deps.clock()};
}

Result<std::string> after_prompt_commit(const Deps& deps, const protocol::AgentSessionEvent& event,
                                        const protocol::AgentSession& session, const store::AppendOutcome& outcome) {
  deps.bus.publish(prompt_stream_event(event, session));
  if (deps.scoring) {
    // An outcome without an enqueue result counts as queued; only a result that holds an error is
    // logged, and the prompt goes on either way.
    const Result<void> queued = outcome.enqueued ? *outcome.enqueued : Result<void>{};
    if (queued) {
      deps.bus.publish(daemon::stream::ScoringStreamEvent{event.session_id, "queued"});
    } else {
      spdlog::warn("failed to enqueue scoring job; capture is unaffected session_id={} error={}", event.session_id,
                   queued.error().display());
    }
  }
  // The prompt is already committed here, so an error from this step changes the answer but does
  // not undo the append or the stream events published above.
  auto proposal = steering::react_to_prompt(deps.ledger, *deps.prompt_memory, deps.bus, event);
  if (!proposal) return fail(DaemonError::database("codify proposal: " + proposal.error().display()));

  nlohmann::json answer = protocol::to_value(event);
  // The result holds an optional: the first star reaches the optional, the second the proposal.
  // Without a proposal the key is left out, not written as null.
  if (*proposal) answer["codifyProposal"] = intake_proposal_json(**proposal);
  return intake_encoded(answer);
}

Result<std::string> event_answer(const protocol::AgentSessionEvent& event) { return intake_encoded(protocol::to_value(event)); }

Result<void> extract_on_close(const Deps& deps, const protocol::AgentSession& session) {
  const store::DraftStore drafts(deps.ledger);
  // The draft id is derived from the session id, so session "s1" has the draft "draft_s1".
  // import_stored builds the same id to read the draft back; change both together.
  DADID_ASSIGN_OR_RETURN(const auto existing, drafts.get("draft_" + session.id));
  if (existing) return {};
  DADID_ASSIGN_OR_RETURN(const auto events, store::AgentSessionStore(deps.ledger).list_events(session.id));
  // The extractor is made only after the draft check, so a session that already has a draft costs
  // no extractor and no event read.
  DADID_ASSIGN_OR_RETURN(const auto extractor, deps.extractor());
  DADID_ASSIGN_OR_RETURN(const auto draft, extractor->extract(session, events, deps.clock()));
  // A plain insert: a draft stored since the check above stays as it is.
  return drafts.insert(draft);
}

void log_extract_failure(const DaemonError& error) {
  spdlog::error("extract-on-close failed error={}", error.display());
}

// Redacts the caller's session in place, which is why create_session can answer with the text that
// was stored. The flag in OpenFailure tells it which step failed. When it is true, the session row
// is already stored.
std::expected<void, OpenFailure> open_session(const Deps& deps, protocol::AgentSession& session) {
  redact_session_texts(session);
  if (auto r = store::AgentSessionStore(deps.ledger).upsert_session(session); !r) {
    return std::unexpected(OpenFailure{std::move(r.error()), false});
  }
  link_session_repository(deps.ledger, session);
  if (session.ended_at) {
    if (auto r = extract_on_close(deps, session); !r) {
      log_extract_failure(r.error());
      return std::unexpected(OpenFailure{std::move(r.error()), true});
    }
  }
  return {};
}

// The second case moves the full display text into the payload, since the payload is what clients
// are shown for other kinds.
DaemonError worded_failure(const DaemonError& error) {
  const auto kind = error.kind();
  if (kind == DaemonError::Kind::DuplicateConstraint || kind == DaemonError::Kind::InvalidInput) return error;
  return DaemonError::database(error.display());
}

Result<WrittenJson> create_session(const Deps& deps, const Request&, protocol::AgentSession& session) {
  if (auto r = open_session(deps, session); !r) {
    const DaemonError& error = r.error().error;
    if (r.error().extract) return fail(DaemonError::database("extract on close: " + error.display()));
    return fail(worded_failure(error));
  }
  return WrittenJson{protocol::write_agent_session(session)};
}

Result<protocol::SessionMemoryDraft> import_stored(const Deps& deps, const protocol::AgentSession& session,
                                                   const std::vector<protocol::AgentSessionEvent>& events) {
  const store::AgentSessionStore sessions(deps.ledger);
  // The session goes in before its events, and the events before the draft, because
  // extract_on_close reads them back from the ledger.
  DADID_TRY(sessions.upsert_session(session));
  if (session.worktree_path) link_session_repository(deps.ledger, session);
  for (const auto& event : events) DADID_TRY(sessions.import_event(event));
  DADID_TRY(extract_on_close(deps, session));
  const std::string draft_id = "draft_" + session.id;
  DADID_ASSIGN_OR_RETURN(auto draft, store::DraftStore(deps.ledger).get(draft_id));
  // extract_on_close returns success both for a new draft and for one found earlier, so a missing
  // draft at this point is reported as a database error.
  if (!draft) return fail(DaemonError::database("import draft " + draft_id + " missing after extract"));
  return std::move(*draft);
}

Result<protocol::SessionMemoryDraft> import_session(const Deps& deps, const Request&, ImportSessionRequest& request) {
  // An imported session is always closed and always says where it came from.
  request.session.origin = protocol::SessionOrigin::kImport;
  // Without an end time, a session started at 10:00 is stored as ended at 10:00 too; a given end
  // time is kept.
  if (!request.session.ended_at) request.session.ended_at = request.session.started_at;
  redact_session_texts(request.session);
  for (auto& event : request.events) redact_event_texts(event);
  auto draft = import_stored(deps, request.session, request.events);
  if (!draft) log_extract_failure(draft.error());
  return draft;
}

}  // namespace dadid::daemon::intake
