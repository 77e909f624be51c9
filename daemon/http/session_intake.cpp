#include "daemon/http/session_intake.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "daemon/authorship/authorship.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/base/text.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/extract_on_close.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/repository/repository.hpp"
#include "daemon/steering/nudge.hpp"
#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/nudge_budget_store.hpp"
#include "daemon/store/repository_store.hpp"
#include "daemon/store/scoring_queue_store.hpp"
#include "daemon/store/session_intake_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::http::handlers {

namespace pj = ::dadid::json;
using protocol::AgentSessionEventKind;

namespace {

constexpr std::string_view kNoSessionStore = "agent session store unavailable";
constexpr std::int64_t kCodifyQuietSecs = 86'400;
constexpr std::string_view kCodifyCommand = "node hooks/claude-code/codify.js";

Response internal(std::string message) { return text_error(ApiError::internal(std::move(message))); }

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

// Inside a double-quoted shell argument these four still mean something.
std::string shell_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// The scoring upsert rides in the append's batch only when the scoring
// queue lives in the same ledger file as the session events.
bool same_ledger(const store::LedgerPool& a, const store::LedgerPool& b) { return a.path() == b.path(); }

}  // namespace

std::optional<std::string> check_agent_session_body(std::string_view body) {
  auto r = protocol::read_agent_session_body(body);
  if (!r) return r.error().text();
  return std::nullopt;
}

std::optional<std::string> check_agent_session_event_body(std::string_view body) {
  auto r = protocol::read_agent_session_event_body(body);
  if (!r) return r.error().text();
  return std::nullopt;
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

Response ingest_session(const AppState& state, Request& req) {
  auto session = protocol::read_agent_session_body(req.body);
  if (!session) {
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " + session.error().text());
  }
  if (!state.sessions_pool) return internal(std::string(kNoSessionStore));
  if (auto r = store::AgentSessionStore(*state.sessions_pool).upsert_session(*session); !r) {
    return internal(r.error().display());
  }
  link_session_repository(*state.sessions_pool, *session);
  if (session->ended_at) {
    if (auto r = extract_on_close(state, *session); !r) return map_extract_error(r.error());
  }
  return Response::json(200, protocol::write_agent_session(*session));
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

void maybe_publish_nudge(const AppState& state, const protocol::AgentSessionEvent& event,
                         const protocol::AgentSession&) {
  if (!state.nudge_budget) return;
  if (!event.summary) return;
  const bool by_harness = model::scoring::is_authored_by_harness(*event.summary);
  // Most prompts can never earn a nudge: they need none of the reads below.
  if (!nudge::nudge_phrase({*event.summary, by_harness})) return;
  if (state.store_pool) {
    auto enabled = state.nudge_enabled();
    if (!enabled) {
      spdlog::warn("nudge: failed to read enabled setting; suppressing error={}", enabled.error().display());
      return;
    }
    if (!*enabled) return;
  }
  auto zone = local_day::zone();
  if (!zone) {
    spdlog::warn("nudge: cannot resolve local day zone; suppressing error={}", zone.error());
    return;
  }
  auto day = local_day::day_of(event.observed_at, *zone);
  if (!day) {
    spdlog::warn("nudge: cannot resolve local day; suppressing error={} observed_at={}", day.error(), event.observed_at);
    return;
  }
  const store::NudgeBudgetStore budget_store(*state.nudge_budget);
  auto budget = budget_store.get_or_default(*day);
  if (!budget) {
    spdlog::warn("nudge: failed to read budget; suppressing error={}", budget.error().display());
    return;
  }
  auto decided = nudge::decide({*event.summary, by_harness}, *budget, *day);
  if (!decided) return;
  // A nudge that nobody could see is neither recorded nor counted.
  if (state.event_bus.subscriber_count() == 0) return;
  auto unconfirmed = budget_store.unconfirmed_count(*day);
  if (!unconfirmed) {
    spdlog::warn("nudge: failed to read unconfirmed count; suppressing error={}", unconfirmed.error().display());
    return;
  }
  if (*unconfirmed >= store::kDailyInterruptions) return;
  const std::string id = "nudge_" + new_hex_id();
  if (auto r = budget_store.record_emitted(id, *day, decided->pattern, time::now_rfc3339_millis()); !r) {
    spdlog::warn("nudge: failed to record emitted nudge; suppressing error={}", r.error().display());
    return;
  }
  state.event_bus.publish(daemon::stream::NudgeStreamEvent{id, event.id, event.session_id, decided->pattern,
                                                           decided->copy});
}

std::string codify_message(const codify::CodifyProposal& p) {
  const std::string escaped = shell_escaped(p.rule);
  return fmt::format(
      "Vudiri Dadid — you've told me this {}× across {} session{}:\n  \"{}\"\nCodify it into {} so you never have to "
      "say it again?\n  accept:  {} accept \"{}\"\n  dismiss: {} dismiss \"{}\"",
      p.occurrences, p.sessions, p.sessions == 1 ? "" : "s", p.rule, p.harness_path, kCodifyCommand, escaped,
      kCodifyCommand, escaped);
}

std::expected<void, std::pair<int, std::string>> attach_codify_proposal(const AppState& state,
                                                                        std::string_view session_id,
                                                                        nlohmann::json& answer) {
  if (!state.store_pool) return {};
  const auto failed = [](const DaemonError& e) {
    return std::unexpected(std::pair<int, std::string>(500, "codify proposal: " + e.display()));
  };
  // Only a prompt that could be a standing rule can restate one, so when the
  // session's newest prompt could not, the other sessions are not read.
  const auto could_be_rule = [](const codify_trigger::PromptCache::Prompts& own) {
    return own->empty() || own->back().analysed->codifiable;
  };
  auto prompts = codify_trigger::recent_authored_prompts(state, session_id, could_be_rule);
  if (!prompts) return failed(prompts.error());
  // Without a prompt of its own the session's newest is another session's.
  if (prompts->order.empty() || !prompts->order.back()->codifiable) return {};
  auto candidate = codify::first_restated(codify_trigger::repeated_instructions(state, *prompts),
                                          prompts->order.back()->source.text);
  if (!candidate) return {};
  const auto harness = state.harness_rules_path();
  if (!harness) return {};
  candidate->harness_path = harness->string();
  const std::string now = time::now_rfc3339_millis();

  const store::CodifyProposalStore proposals(*state.store_pool);
  auto row = proposals.get(candidate->pattern_key);
  if (!row) return failed(row.error());
  if (*row) {
    if ((*row)->dismissed_at || (*row)->accepted_at) return {};
    const std::string cutoff = time::rfc3339_minus_secs(now, kCodifyQuietSecs);
    if ((*row)->last_proposed_at && *(*row)->last_proposed_at >= cutoff) return {};
  }
  if (auto r = proposals.record_shown(candidate->pattern_key, candidate->rule, now); !r) return failed(r.error());

  if (!answer.is_object()) {
    return std::unexpected(std::pair<int, std::string>(500, "encoded event is not a JSON object"));
  }
  answer["codifyProposal"] = nlohmann::json{{"harnessPath", candidate->harness_path},
                                            {"message", codify_message(*candidate)},
                                            {"occurrences", candidate->occurrences},
                                            {"patternKey", candidate->pattern_key},
                                            {"rule", candidate->rule},
                                            {"sessions", candidate->sessions}};
  return {};
}

namespace {

// Steps 1 and 2: the body's event, or the refusal; the session must be the
// path's.
std::expected<protocol::AgentSessionEvent, Response> path_event(const Request& req) {
  auto decoded = protocol::read_agent_session_event_body(req.body);
  if (!decoded) {
    return std::unexpected(
        Response::text(422, "Failed to deserialize the JSON body into the target type: " + decoded.error().text()));
  }
  const std::string path_id = req.param("session_id") ? *req.param("session_id") : std::string();
  if (decoded->session_id != path_id) {
    return std::unexpected(text_error(ApiError::bad_request(fmt::format(
        "event sessionId {} does not match path {}", quote_literal(decoded->session_id), quote_literal(path_id)))));
  }
  return std::move(*decoded);
}

// Steps 3 and 5 for an event other than a prompt: it has nothing left to do
// once committed, so its answer (the stored event as a generic value, keys
// sorted) is ready now and goes out from the writer, which also looks up its
// session in the batch. No thread waits for it, and it takes no pooled
// connection.
Response append_put_off(const std::shared_ptr<store::IntakeWriter>& writer, protocol::AgentSessionEvent event) {
  std::string body;
  try {
    body = protocol::to_value(event).dump();
  } catch (const nlohmann::json::exception& e) {
    return internal(std::string("encode event: ") + e.what());
  }
  return Response::later([writer, event = std::move(event),
                          body = std::move(body)](net::server::Responder respond) mutable {
    writer->append_async(
        std::move(event), std::nullopt,
        [respond, body = std::move(body)](store::AppendOutcome outcome) mutable {
          if (outcome.no_session) return respond(text_error(ApiError::not_found()));
          if (!outcome.appended) return respond(internal(outcome.appended.error().display()));
          respond(Response::json(200, std::move(body)));
        },
        /*check_session=*/true);
  });
}

}  // namespace

std::optional<Response> ingest_session_event_now(const AppState& state, Request& req) {
  if (!state.intake_writer || !state.sessions_pool) return std::nullopt;
  auto event = path_event(req);
  if (!event) return std::move(event.error());
  if (event->kind == AgentSessionEventKind::kTaskPrompt) return std::nullopt;
  return append_put_off(state.intake_writer, std::move(*event));
}

Response ingest_session_event(const AppState& state, Request& req) {
  // 1-3: the event belongs to the session in the path, which must exist.
  auto decoded = path_event(req);
  if (!decoded) return std::move(decoded.error());
  protocol::AgentSessionEvent& event = *decoded;
  const std::string path_id = event.session_id;
  if (!state.sessions_pool) return internal(std::string(kNoSessionStore));
  const bool prompt = event.kind == AgentSessionEventKind::kTaskPrompt;
  if (!prompt && state.intake_writer) return append_put_off(state.intake_writer, std::move(event));

  auto session = store::AgentSessionStore(*state.sessions_pool).get_session(path_id);
  if (!session) return internal(session.error().display());
  if (!*session) return text_error(ApiError::not_found());

  // 4: a prompt's host and author are settled by the daemon, never the client.
  if (prompt) {
    if (auto refusal = reject_host_mismatch(event, **session)) return text_error(ApiError::bad_request(*refusal));
    event.authorship = event.author_signals ? authorship::derive_authorship(*event.author_signals) : default_verdict();
  }

  // 5 (and 6.2 when it can share the batch): append, committed before we go on.
  const bool enqueue = prompt && state.scoring.enabled && state.store_pool;
  const bool enqueue_in_batch = enqueue && same_ledger(*state.store_pool, *state.sessions_pool);
  std::optional<store::ScoringEnqueue> scoring;
  if (enqueue_in_batch) scoring = store::ScoringEnqueue{path_id, time::now_rfc3339_millis()};
  store::AppendOutcome outcome;
  if (state.intake_writer) {
    outcome = state.intake_writer->append(event, std::move(scoring));
  } else {
    outcome.appended = store::AgentSessionStore(*state.sessions_pool).append_event(event);
  }
  if (!outcome.appended) return internal(outcome.appended.error().display());

  // 6: the live features of a prompt, in order.
  if (prompt) {
    state.event_bus.publish(prompt_stream_event(event, **session));
    if (enqueue) {
      Result<void> queued = outcome.enqueued ? *outcome.enqueued : Result<void>{};
      if (!enqueue_in_batch) {
        queued = store::ScoringQueueStore(*state.store_pool).enqueue(path_id, time::now_rfc3339_millis());
      }
      if (queued) {
        state.event_bus.publish(daemon::stream::ScoringStreamEvent{path_id, "queued"});
      } else {
        spdlog::warn("failed to enqueue scoring job; capture is unaffected session_id={} error={}", path_id,
                     queued.error().display());
      }
    }
    maybe_publish_nudge(state, event, **session);
  }

  // 7-9: the stored event as a generic value (keys sorted), maybe with a proposal.
  nlohmann::json answer = protocol::to_value(event);
  if (prompt) {
    if (auto r = attach_codify_proposal(state, path_id, answer); !r) {
      return text_error(ApiError::internal(r.error().second));
    }
    if (auto it = answer.find("codifyProposal"); it != answer.end() && !it->is_null()) {
      state.event_bus.publish(daemon::stream::CodifyProposalStreamEvent{path_id});
    }
  }
  try {
    return Response::json(200, answer.dump());
  } catch (const nlohmann::json::exception& e) {
    return internal(std::string("encode event: ") + e.what());
  }
}

}  // namespace dadid::daemon::http::handlers

namespace dadid::daemon::http::codify_trigger {

namespace {

// The human prompts of `rows`; a prompt whose row equals the same row of
// `before_rows` takes its analysis from `before`. Rows mostly arrive appended:
// the prompts of the rows both hold alike at the start are taken over as they
// were, and only the rest is classified again, from the last user row before
// them (whether a row repeats its predecessor is all that looks back).
std::vector<PromptCache::Prompt> human_prompts(const std::string& session_id, const store::UserTurnRows& rows,
                                               const store::UserTurnRows* before_rows,
                                               const std::vector<PromptCache::Prompt>* before) {
  const std::size_t same = before != nullptr ? rows.same_start(*before_rows) : 0;
  std::size_t from = same;
  while (from > 0 && turns::role_of(rows[from - 1].kind) != "user") --from;
  if (from > 0) --from;

  std::vector<PromptCache::Prompt> out;
  std::size_t k = 0;  // walks `before`, whose rows rise as these do
  if (before != nullptr) {
    for (; k < before->size() && (*before)[k].row < same; ++k) out.push_back((*before)[k]);
  }
  std::vector<turns::DerivedTurn> user_turns;
  user_turns.reserve(rows.size() - from);
  for (std::size_t i = from; i < rows.size(); ++i) {
    const auto& r = rows[i];
    turns::DerivedTurn t;
    t.seq = r.seq;
    t.kind = r.kind;
    t.role = turns::role_of(r.kind);
    t.summary = r.summary.value_or("");
    t.observed_at = r.observed_at;
    t.authorship = r.authorship;
    user_turns.push_back(std::move(t));
  }
  for (const auto& c : model::scoring::classified_prompt_turns(user_turns)) {
    if (c.authorship != protocol::Authorship::kHuman) continue;
    const auto row = from + static_cast<std::size_t>(c.turn - user_turns.data());
    if (row < same) continue;  // taken over above
    if (before != nullptr) {
      while (k < before->size() && (*before)[k].row < row) ++k;
      if (k < before->size() && (*before)[k].row == row && row < before_rows->size() &&
          (*before_rows)[row] == rows[row]) {
        out.push_back((*before)[k]);
        continue;
      }
    }
    out.push_back({row, std::make_shared<const patterns::AnalysedPrompt>(patterns::analyse_prompt(
                            patterns::PromptSource{c.turn->summary, session_id, c.turn->observed_at}))});
  }
  return out;
}

}  // namespace

PromptCache::Prompts PromptCache::prompts_of(const std::string& session_id,
                                             const store::UserTurnRowCache::Rows& rows) {
  Entry before;
  {
    std::lock_guard lock(mutex_);
    if (auto e = entries_.find(session_id); e != entries_.end()) {
      if (e->second.rows == rows) return e->second.prompts;
      before = e->second;
    }
  }
  auto made = std::make_shared<const std::vector<Prompt>>(
      human_prompts(session_id, *rows, before.rows.get(), before.prompts.get()));
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[session_id] = Entry{rows, made};
  return made;
}

Result<RecentPrompts> recent_authored_prompts(const AppState& state, std::string_view current_session_id,
                                              const std::function<bool(const PromptCache::Prompts&)>& go_on) {
  if (!state.sessions_pool) return fail(DaemonError::database(std::string("agent session store unavailable")));
  constexpr std::int64_t kRecentSessions = 20;
  store::RecentSessionIds unremembered;
  auto& recent = state.recent_sessions ? *state.recent_sessions : unremembered;
  auto listed = recent.list(*state.sessions_pool, kRecentSessions);
  if (!listed) return fail(listed.error());
  // Read the current session first, so that `go_on` can end the read there;
  // its prompts still come last.
  std::vector<std::string> read_order{std::string(current_session_id)};
  for (auto& id : *listed) {
    if (id != current_session_id) read_order.push_back(std::move(id));
  }

  // Only the user-role rows, numbered by their place among all the
  // session's events: the same prompt turns as deriving every turn.
  // A session whose rows have not changed since the last prompt comes from
  // memory, already analysed.
  store::UserTurnRowCache uncached_rows;
  auto& rows_cache = state.user_turn_rows ? *state.user_turn_rows : uncached_rows;
  PromptCache uncached_prompts;
  auto& prompt_cache = state.prompt_cache ? *state.prompt_cache : uncached_prompts;
  PromptCache::Prompts own;
  auto per_session = rows_cache.read(*state.sessions_pool, read_order, [&](const store::UserTurnRowCache::Rows& rows) {
    if (own) return true;
    own = prompt_cache.prompts_of(read_order.front(), rows);
    return !go_on || go_on(own);
  });
  if (!per_session) return fail(per_session.error());
  RecentPrompts out;
  out.held.reserve(per_session->size());
  std::size_t total = own->size();
  for (std::size_t i = 1; i < per_session->size(); ++i) {
    out.held.push_back(prompt_cache.prompts_of(read_order[i], (*per_session)[i]));
    total += out.held.back()->size();
  }
  out.held.push_back(std::move(own));
  out.order.reserve(total);
  for (const auto& prompts : out.held) {
    for (const auto& p : *prompts) out.order.push_back(p.analysed.get());
  }
  return out;
}

std::vector<patterns::RepeatedInstruction> repeated_instructions(const AppState& state, const RecentPrompts& prompts) {
  if (!state.repeated_memo) return patterns::detect_repeated_instructions(prompts.order);
  std::vector<patterns::PromptRun> runs;
  runs.reserve(prompts.held.size());
  std::span<const patterns::AnalysedPrompt* const> rest = prompts.order;
  for (const auto& held : prompts.held) {
    runs.push_back({held, rest.first(held->size())});
    rest = rest.subspan(held->size());
  }
  return state.repeated_memo->detect(runs);
}

}  // namespace dadid::daemon::http::codify_trigger
