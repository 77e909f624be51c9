#pragma once

// The decision gate over HTTP. POST /decision-gate/evaluate answers allow,
// warn or block for a prompt that hands a consequential decision to the
// agent, at most once per agent session and local day; GET
// /decision-gate/status tells whether a session has a block waiting for its
// argument today; POST /decision-gate/argue clears a fired gate; GET and PUT
// /settings/decision-gate read and set the mode. Every failure of these
// routes is the JSON text {"error": message} sent as plain text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/decision_gate/decision_gate.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::decision_gate_route {

using decision_gate::ConsequenceClass;
using net::server::Request;

struct EvaluateBody {
  std::string text;
  std::string session_id;
  std::string observed_at;
  friend bool operator==(const EvaluateBody&, const EvaluateBody&) = default;
};
DADID_JSON_RECORD(EvaluateBody);

struct ArgueBody {
  std::string argument;
  std::string session_id;
  std::string observed_at;
  friend bool operator==(const ArgueBody&, const ArgueBody&) = default;
};
DADID_JSON_RECORD(ArgueBody);

struct SetGateModeBody {
  GateMode mode = GateMode::Warn;
  friend bool operator==(const SetGateModeBody&, const SetGateModeBody&) = default;
};
DADID_JSON_RECORD(SetGateModeBody);

// The query of GET /decision-gate/status: `sessionId`, required once.
struct StatusParams {
  std::string session_id;
};
std::expected<StatusParams, std::string> read_status_params(std::string_view query);

enum class GateDecision { Allow, Warn, Block };
constexpr auto json_enum(GateDecision) { return json::enum_spec("GateDecision", "allow", "warn", "block"); }

struct EvaluateResponse {
  GateDecision decision = GateDecision::Allow;
  std::optional<ConsequenceClass> consequence;       // null when allowed
  std::optional<std::string> clearing_instruction;  // only with a block

  static EvaluateResponse allow() { return {}; }
  // Block with the class and the instruction that clears it.
  static EvaluateResponse block(ConsequenceClass consequence, std::string_view session_id);
  // {"clearingInstruction"?, "consequence", "decision"}
  nlohmann::json to_json() const;
  friend bool operator==(const EvaluateResponse&, const EvaluateResponse&) = default;
};

// The gate's answer for a prompt; never fails. A failure to read the mode or
// the local day allows; a failure of the suppression record blocks in block
// mode and allows in warn mode, so an unreadable ledger never stops a prompt
// that the developer did not mean to gate.
EvaluateResponse decide(const AppState& state, const EvaluateBody& body);
// Records that the gate fired for (session, day) and answers warn or block.
EvaluateResponse fire(const AppState& state, std::string_view session_id, std::string_view local_day, GateMode mode,
                      ConsequenceClass consequence);

Answer evaluate(const AppState& state, Request& req, EvaluateBody& body);
Answer get_gate_status(const AppState& state, Request& req, const StatusParams& params);
Answer post_argue(const AppState& state, Request& req, ArgueBody& body);
Answer get_gate_mode(const AppState& state, Request& req);
Answer put_gate_mode(const AppState& state, Request& req, SetGateModeBody& body);

}  // namespace dadid::daemon::http::decision_gate_route
