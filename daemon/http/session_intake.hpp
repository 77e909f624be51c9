#pragma once

// The capture intake of agent sessions: POST /sessions (announce or update a
// session, link it to its repository) and POST /sessions/:session_id/events
// (append one event; for a prompt, the live features: stream, scoring queue,
// nudge and codify proposal).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/error.hpp"
#include "daemon/http/state.hpp"
#include "daemon/steering/codify.hpp"
#include "daemon/stream/stream_event.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

Response ingest_session(const AppState& state, Request& req);
Response ingest_session_event(const AppState& state, Request& req);
// The same on the network thread for what needs no wait (an event other
// than a prompt, handed to the intake writer); nothing for the rest.
std::optional<Response> ingest_session_event_now(const AppState& state, Request& req);

// The record checks the router runs before the handlers (422 texts).
std::optional<std::string> check_agent_session_body(std::string_view body);
std::optional<std::string> check_agent_session_event_body(std::string_view body);

// Links the session to the repository of its worktree; logs and goes on.
void link_session_repository(const store::LedgerPool& pool, const protocol::AgentSession& session);

// The 400 answer text when a prompt reports another host than its session's.
std::optional<std::string> reject_host_mismatch(const protocol::AgentSessionEvent& event,
                                                const protocol::AgentSession& session);

daemon::stream::PromptStreamEvent prompt_stream_event(const protocol::AgentSessionEvent& event,
                                                      const protocol::AgentSession& session);

// Records and publishes a nudge when the prompt earns one; never fails.
void maybe_publish_nudge(const AppState& state, const protocol::AgentSessionEvent& event,
                         const protocol::AgentSession& session);

// Adds "codifyProposal" to `answer` when the prompt restates a repeated
// instruction that may be offered now. A failure is (500, message).
std::expected<void, std::pair<int, std::string>> attach_codify_proposal(const AppState& state,
                                                                        std::string_view session_id,
                                                                        nlohmann::json& answer);

// The five-line codify message; the rule inside the two shell commands is
// escaped so that pasting a line never runs part of the rule.
std::string codify_message(const codify::CodifyProposal& proposal);

}  // namespace dadid::daemon::http::handlers

namespace dadid::daemon::http::codify_trigger {

// The developer's human prompts of each session, analysed, kept while the
// row cache hands back the same rows for the session (it hands back new ones
// whenever they change).
class PromptCache {
 public:
  struct Prompt {
    std::size_t row = 0;  // index into the rows it came from
    std::shared_ptr<const patterns::AnalysedPrompt> analysed;
  };
  using Prompts = std::shared_ptr<const std::vector<Prompt>>;
  // A prompt whose row is unchanged since the session was last seen keeps its
  // analysis; only new or changed rows are analysed.
  Prompts prompts_of(const std::string& session_id, const store::UserTurnRowCache::Rows& rows);

 private:
  struct Entry {
    store::UserTurnRowCache::Rows rows;
    Prompts prompts;
  };
  // Past this many sessions the memory starts afresh.
  static constexpr std::size_t kMaxEntries = 1024;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

struct RecentPrompts {
  // Holds what `order` points into.
  std::vector<PromptCache::Prompts> held;
  std::vector<const patterns::AnalysedPrompt*> order;
};

// The developer's human prompts of the 20 newest sessions (the current one
// last), oldest first within each session. The current session's are read
// first: `go_on`, when given, sees them, and when it says no only they are
// returned.
Result<RecentPrompts> recent_authored_prompts(const AppState& state, std::string_view current_session_id,
                                              const std::function<bool(const PromptCache::Prompts&)>& go_on = {});

// The repeated instructions among `prompts`, through the state's memo when
// it has one.
std::vector<patterns::RepeatedInstruction> repeated_instructions(const AppState& state, const RecentPrompts& prompts);

}  // namespace dadid::daemon::http::codify_trigger
