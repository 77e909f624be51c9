#include "daemon/turns/transcript.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dadid_json/record.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::turns {

namespace {

// The answer's text as it grows. Each piece is written by the JSON library
// that always wrote this answer, so a text it refuses (invalid UTF-8) fails
// the answer with its words; the first refusal is kept while the events are
// still read, since a failed read of them answers first.
class Writer {
 public:
  template <class Piece>
  void append(Piece&& piece) {
    if (refused_) return;
    try {
      text_ += std::forward<Piece>(piece)();
    } catch (const nlohmann::json::exception& e) {
      refused_ = e.what();
      text_ = std::string();
    }
  }

  const std::optional<std::string>& refused() const { return refused_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::optional<std::string> refused_;
};

Result<WrittenJson> read_transcript(const Deps& deps, const std::string& session_id) {
  const store::AgentSessionStore sessions(deps.ledger);
  const auto session = sessions.get_session(session_id);
  if (!session) return fail(DaemonError::database("load session: " + session.error().display()));
  if (!*session) return fail(DaemonError::not_found("unknown session '" + session_id + "'"));

  Writer out;
  out.append([&] {
    return "{\"agent\":" + nlohmann::json(std::string(::dadid::json::to_wire((*session)->agent))).dump() +
           ",\"sessionId\":" + nlohmann::json((*session)->id).dump();
  });
  // The events' count comes with the first of them; none means no turns.
  const auto open_turns = [&](std::int64_t count) {
    out.append([&] {
      return std::string(",\"truncated\":") +
             (static_cast<std::size_t>(count) > kTranscriptTurns ? "true" : "false") + ",\"turns\":[";
    });
  };
  std::int64_t position = 0;
  std::int64_t skip = 0;
  const auto read = sessions.for_each_event(session_id, [&](std::int64_t count, protocol::AgentSessionEvent&& event) {
    if (position == 0) {
      open_turns(count);
      skip = count > static_cast<std::int64_t>(kTranscriptTurns) ? count - static_cast<std::int64_t>(kTranscriptTurns)
                                                                  : 0;
    }
    ++position;
    if (position <= skip) return;
    out.append([&] {
      const auto row = turn_row(derive_turn(std::move(event), position)).dump();
      return position > skip + 1 ? "," + row : row;
    });
  });
  if (!read) return fail(DaemonError::database("list session events: " + read.error().display()));
  if (position == 0) open_turns(0);
  out.append([] { return std::string("]}"); });
  if (out.refused()) return fail(DaemonError::serialization("encode transcript: " + *out.refused()));
  return WrittenJson{out.take()};
}

}  // namespace

Result<WrittenJson> transcript(const Deps& deps, const net::server::Request& req) {
  const std::string session_id = req.param("session_id") ? *req.param("session_id") : std::string();
  return deps.kept->get("transcript|" + session_id, [&] { return read_transcript(deps, session_id); });
}

}  // namespace dadid::daemon::turns
