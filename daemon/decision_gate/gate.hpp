#pragma once

// The decision gate's operations. Evaluate answers allow, warn or block for
// a prompt that hands a consequential decision to the agent, at most once
// per agent session and local day; status tells whether a session has a
// block waiting for its argument today; argue clears a fired gate; the mode
// is read and set. Each operation takes the handles it uses (never null)
// and its decoded request, and gives its answer record or a DaemonError
// whose payload is the whole message: InvalidInput for an instant whose
// local day cannot be told, PolicyRejected for an argument the gate refuses,
// NotFound for a gate that never fired, anything else a failure of ours.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/decision_gate/decision_gate.hpp"
#include "daemon/settings/decision_gate_settings.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::decision_gate {

using decision_gate_settings::GateMode;
using net::server::Request;

using time::Clock;

struct Deps {
  store::LedgerPool ledger;
  Clock clock;
};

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

// The session a status asks about.
struct StatusParams {
  std::string session_id;
};

enum class GateDecision { Allow, Warn, Block };
constexpr auto json_enum(GateDecision) { return json::enum_spec("GateDecision", "allow", "warn", "block"); }

// {"clearingInstruction"?, "consequence", "decision"}
struct EvaluateResponse {
  GateDecision decision = GateDecision::Allow;
  std::optional<ConsequenceClass> consequence;       // null when allowed
  std::optional<std::string> clearing_instruction;  // only with a block

  static EvaluateResponse allow() { return {}; }
  // Block with the class and the instruction that clears it.
  static EvaluateResponse block(ConsequenceClass consequence, std::string_view session_id);
  friend bool operator==(const EvaluateResponse&, const EvaluateResponse&) = default;
};
DADID_JSON_WRITE_RECORD(EvaluateResponse);

// {"clearingInstruction"?, "outstanding", "sessionId"?}: the instruction and
// the session only while a block waits.
struct StatusAnswer {
  std::optional<std::string> clearing_instruction;
  bool outstanding = false;
  std::optional<std::string> session_id;
};
DADID_JSON_WRITE_RECORD(StatusAnswer);

struct ArgueAnswer {
  std::string decision_id;
  std::string local_day;
  std::string session_id;
};
DADID_JSON_WRITE_RECORD(ArgueAnswer);

struct ModeAnswer {
  GateMode mode = GateMode::Warn;
};
DADID_JSON_WRITE_RECORD(ModeAnswer);

// The stored mode, read afresh: warn when none is stored, and warn for an
// unknown value (fail-safe).
Result<GateMode> stored_mode(const store::LedgerPool& ledger);
Result<void> store_mode(const store::LedgerPool& ledger, GateMode mode, std::string_view now);

// The gate's answer for a prompt; never fails. A failure to read the mode or
// the local day allows; a failure of the suppression record blocks in block
// mode and allows in warn mode, so an unreadable ledger never stops a prompt
// that the developer did not mean to gate.
EvaluateResponse decide(const Deps& deps, const EvaluateBody& body);
// Records that the gate fired for (session, day) and answers warn or block.
EvaluateResponse fire(const Deps& deps, std::string_view session_id, std::string_view local_day, GateMode mode,
                      ConsequenceClass consequence);

Result<EvaluateResponse> evaluate(const Deps& deps, const Request& req, EvaluateBody& body);
// Today by the clock, not the day of some prompt; in warn mode nothing waits.
Result<StatusAnswer> status(const Deps& deps, const Request& req, const StatusParams& params);
// Clears the gate of the body's session on the local day of its instant,
// stamped with the clock.
Result<ArgueAnswer> argue(const Deps& deps, const Request& req, ArgueBody& body);
Result<ModeAnswer> get_mode(const Deps& deps, const Request& req);
Result<ModeAnswer> set_mode(const Deps& deps, const Request& req, SetGateModeBody& body);

}  // namespace dadid::daemon::decision_gate
