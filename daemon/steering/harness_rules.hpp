#pragma once

// The instructions the developer keeps repeating to their agents, and the
// codified-rules block of the agent's harness file: listing its rules,
// adding one (accepting its codify proposal), removing one, and dismissing a
// proposal. Every read-change-write of the harness file in this process
// holds one mutex, so two writes at once never both start from the old text
// and lose a rule. Each operation takes the handles it uses (never null) and
// its decoded request, and gives its answer record or a DaemonError whose
// payload is the whole message: InvalidInput for a rule it refuses,
// anything else a failure of ours.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/steering/prompt_cache.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::harness_rules {

using net::server::Request;

using time::Clock;

struct Deps {
  store::LedgerPool ledger;
  Clock clock;
  // What the prompt steps keep between prompts; the repeated list reads
  // through its caches.
  std::shared_ptr<steering::PromptMemory> prompt_memory;
};

// Sessions the repeated-instruction list reads, newest first.
inline constexpr std::int64_t kRepeatedSessions = 40;

struct CodifyBody {
  std::string rule;
};
DADID_JSON_RECORD(CodifyBody);

// The answers; keys sorted, as the routes have always written them.
struct RepeatedPattern {
  std::optional<std::string> last_seen;  // null when unknown
  std::uint64_t occurrences = 0;
  std::uint64_t sessions = 0;
  std::string text;
};
DADID_JSON_WRITE_RECORD(RepeatedPattern);

struct Repeated {
  std::optional<std::string> harness_path;  // null without a harness file
  std::uint64_t min_occurrences = 0;
  std::vector<RepeatedPattern> patterns;
  std::uint64_t sessions_read = 0;
};
DADID_JSON_WRITE_RECORD(Repeated);

struct CodifiedRule {
  std::string rule;
};
DADID_JSON_WRITE_RECORD(CodifiedRule);

struct Codified {
  std::optional<std::string> path;  // null without a harness file
  std::vector<CodifiedRule> rules;
};
DADID_JSON_WRITE_RECORD(Codified);

struct CodifyAnswer {
  bool added = false;
  std::string path;
};
DADID_JSON_WRITE_RECORD(CodifyAnswer);

struct DismissAnswer {
  bool dismissed = true;
  std::string pattern_key;
};
DADID_JSON_WRITE_RECORD(DismissAnswer);

struct UncodifyAnswer {
  bool removed = false;
};
DADID_JSON_WRITE_RECORD(UncodifyAnswer);

// The repeated instructions of the newest sessions' prompts.
Result<Repeated> repeated(const Deps& deps, const Request& req);
// The block's rules; an unreadable file counts as empty.
Result<Codified> codified(const Deps& deps, const Request& req);
// Adds the trimmed rule to the block (a file that exists but cannot be read
// is left whole) and records the proposal as accepted.
Result<CodifyAnswer> codify(const Deps& deps, const Request& req, CodifyBody& body);
// Records the proposal of the trimmed rule as dismissed.
Result<DismissAnswer> dismiss(const Deps& deps, const Request& req, CodifyBody& body);
// Removes the trimmed rule's lines from the block; an unreadable file counts
// as empty.
Result<UncodifyAnswer> uncodify(const Deps& deps, const Request& req, CodifyBody& body);

}  // namespace dadid::daemon::harness_rules
