#pragma once

// The capture intake of agent sessions: a session announced or updated
// (stored, linked to its repository, drafted once it has ended), a whole
// finished session imported at once, and what an event goes through before
// and after its append (its texts redacted, its session checked, a prompt's
// authorship settled, a committed prompt's live features). The answers of
// an event are put off until the intake writer commits it; how they travel
// is the front end's.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/extract/extractor.hpp"
#include "daemon/store/intake_writer.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/stream/event_bus.hpp"
#include "daemon/stream/stream_event.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::steering {
struct PromptMemory;
}

namespace dadid::daemon::intake {

using net::server::Request;

// The memory extractor a draft is made with, chosen afresh each time (the
// model's when a credential is stored).
using ChooseExtractor = std::function<Result<std::unique_ptr<extract::Extractor>>()>;

struct Deps {
  store::LedgerPool ledger;
  time::Clock clock;
  ChooseExtractor extractor;
  // What the prompt steps of steering keep from one prompt to the next.
  std::shared_ptr<steering::PromptMemory> prompt_memory;
  daemon::stream::EventBus bus;
  // Whether a prompt queues its session for scoring.
  bool scoring = false;
};

// Texts as the intake stores them. A client that redacted nothing says so
// with the policy "none" (or none at all); the daemon then redacts the
// session's title as transcript capture does and records that policy.
// Event summaries are always redacted (an event names no policy, and its
// session is not read on the way in); a redacted text stays within its
// record's cap.
void redact_session_texts(protocol::AgentSession& session);
void redact_event_texts(protocol::AgentSessionEvent& event);

// Links the session to the repository of its worktree; logs and goes on.
void link_session_repository(const store::LedgerPool& pool, const protocol::AgentSession& session);

// The refusal text when a prompt reports another host than its session's.
std::optional<std::string> reject_host_mismatch(const protocol::AgentSessionEvent& event,
                                                const protocol::AgentSession& session);

// InvalidInput when the event does not belong to the session `path_id`
// names.
Result<void> check_path(std::string_view path_id, const protocol::AgentSessionEvent& event);

// A prompt's host and author are settled by the daemon, never the client.
void settle_authorship(protocol::AgentSessionEvent& prompt);

daemon::stream::PromptStreamEvent prompt_stream_event(const protocol::AgentSessionEvent& event,
                                                      const protocol::AgentSession& session);

// The session of a prompt as the writer's batch reads it (its stored JSON),
// checked against the prompt's host: the session, or the refusal.
struct PromptSession {
  std::optional<protocol::AgentSession> session;
  std::optional<std::string> host_refusal;
};
Result<void> vet_prompt_session(const std::string& session_json, const protocol::AgentSessionEvent& prompt,
                                PromptSession& found);

// The scoring job a prompt's append queues, when scoring is on.
std::optional<store::ScoringEnqueue> scoring_job(const Deps& deps, const protocol::AgentSessionEvent& prompt);

// A committed prompt's live features, in order: the stream, the scoring
// queue's notice, then steering. The answer is the event as a generic value,
// keys sorted, with the codify proposal when steering made one; a failure of
// steering reads "codify proposal: {error}".
Result<std::string> after_prompt_commit(const Deps& deps, const protocol::AgentSessionEvent& event,
                                        const protocol::AgentSession& session, const store::AppendOutcome& outcome);

// The answer to a stored event other than a prompt: the event as a generic
// value, keys sorted.
Result<std::string> event_answer(const protocol::AgentSessionEvent& event);

// Proposes the one memory draft of an ended session, inside the request
// that delivers it, so the draft exists when the request answers. A session
// that already has a draft (whatever its status) is left alone; replacing
// drafts is re-extraction's job.
Result<void> extract_on_close(const Deps& deps, const protocol::AgentSession& session);

// Logs "extract-on-close failed" with the error.
void log_extract_failure(const DaemonError& error);

// Stores the session (redacted), links it, and drafts it when it has ended.
// The store's failure is the error; a failed draft is `extract` (logged).
struct OpenFailure {
  DaemonError error;
  bool extract = false;
};
std::expected<void, OpenFailure> open_session(const Deps& deps, protocol::AgentSession& session);

// A failure as the intake routes word it: kept when duplicate or invalid
// input, else a Database error whose payload is its full text.
DaemonError worded_failure(const DaemonError& error);

// open_session, answered with the session as stored
// (protocol::write_agent_session). A failed draft is a Database error
// "extract on close: {full text}"; a store failure keeps its kind when it
// is a duplicate or invalid input, else is a Database error whose payload
// is its full text.
Result<WrittenJson> create_session(const Deps& deps, const Request& req, protocol::AgentSession& session);

struct ImportSessionRequest {
  protocol::AgentSession session;
  std::vector<protocol::AgentSessionEvent> events;
  friend bool operator==(const ImportSessionRequest&, const ImportSessionRequest&) = default;
};
DADID_JSON_RECORD(ImportSessionRequest);

// Stores the session as given, its new events in order, drafts it when it
// has no draft yet, and returns its draft. No transaction: a failure leaves
// what was stored so far, and a repeat completes it. The capture backfill
// imports through it too.
Result<protocol::SessionMemoryDraft> import_stored(const Deps& deps, const protocol::AgentSession& session,
                                                   const std::vector<protocol::AgentSessionEvent>& events);

// One whole, finished session with its events: always closed (ended when it
// started unless it says otherwise), marked imported, its texts redacted,
// then stored and drafted. Any failure is logged as the draft's.
Result<protocol::SessionMemoryDraft> import_session(const Deps& deps, const Request& req,
                                                    ImportSessionRequest& request);

}  // namespace dadid::daemon::intake
