#include "daemon/http/patterns_route.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dadid_json/codec.hpp"
#include "dadid_json/utf8.hpp"
#include "dadid_json/white_space.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/atomic_file.hpp"
#include "daemon/base/read_file.hpp"
#include "daemon/base/text.hpp"
#include "daemon/steering/codify.hpp"
#include "daemon/steering/patterns.hpp"
#include "daemon/steering/prompt_cache.hpp"
#include "daemon/store/codify_proposal_store.hpp"

namespace dadid::daemon::http::patterns_route {

namespace {

namespace fs = std::filesystem;

constexpr auto kCodifyBody = json::record<CodifyBody>("CodifyBody", json::required("rule", &CodifyBody::rule));

// Every read-change-write of the harness file holds this, so two requests
// at once never both start from the old text and lose a rule.
std::mutex harness_mutex;

ErrorAnswer bad(std::string_view message) { return ErrorAnswer::bad_request(message); }
ErrorAnswer internal(std::string message) { return ErrorAnswer::internal_owned(std::move(message)); }

// The I/O error's own text, without the path the base helpers put first.
std::string cause_of(const DaemonError& e, const fs::path& path) {
  std::string text = e.payload();
  const std::string prefix = path_text(path) + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// The file's text: empty when it does not exist; an error text when it
// exists but cannot be read as UTF-8 text (no permission, not a regular
// file, invalid bytes).
std::expected<std::string, std::string> read_harness(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::string();
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(cause_of(bytes.error(), path));
  if (!json::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// GET and uncodify: anything unreadable counts as empty.
std::string read_or_empty(const fs::path& path) { return read_harness(path).value_or(std::string()); }

std::string trimmed_rule(const CodifyBody& body) { return std::string(json::trim_white_space(body.rule)); }

// The rule lands in the agent's instruction file, which terminals and
// editors show: a NUL or an escape sequence there is never meant. Tab is
// text. C0, DEL and C1 (U+0080 to U+009F, 0xC2 0x80..0x9F in UTF-8) count.
bool has_control_character(std::string_view rule) {
  for (std::size_t i = 0; i < rule.size(); ++i) {
    const auto c = static_cast<unsigned char>(rule[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < rule.size()) {
      const auto next = static_cast<unsigned char>(rule[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::expected<void, ErrorAnswer> record_outcome(const AppState& state, std::string_view rule,
                                                store::CodifyOutcome outcome) {
  const std::string key = store::codify_proposals::pattern_key(rule);
  const auto r = store::CodifyProposalStore(state.ledger).set_outcome(outcome, key, rule, state.clock());
  if (!r) return std::unexpected(internal("record codify outcome: " + r.error().display()));
  return {};
}

}  // namespace

DADID_JSON_RECORD_IMPL(CodifyBody, kCodifyBody)

Answer repeated(const AppState& state, Request&) {
  auto& memory = *state.prompt_memory;
  DADID_ASSIGN_OR_RETURN(const auto ids, or_answer(memory.recent_sessions.list(state.ledger, kRepeatedSessions),
                                                   [](const DaemonError& e) {
                                                     return internal("list sessions: " + e.display());
                                                   }));
  // Only the sessions' user rows, numbered among all their events: the same
  // prompt turns as deriving every turn, analysed once while unchanged.
  DADID_ASSIGN_OR_RETURN(const auto per_session, or_answer(memory.prompts.read(state.ledger, ids),
                                                           [](const DaemonError& e) {
                                                             return internal("list events: " + e.display());
                                                           }));
  std::vector<const patterns::AnalysedPrompt*> order;
  for (const auto& prompts : per_session) {
    const auto& codifiable = prompts->codifiable->order;
    order.insert(order.end(), codifiable.begin(), codifiable.end());
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : patterns::detect_repeated_instructions(order)) {
    nlohmann::json row = nlohmann::json::object();
    row["lastSeen"] = r.last_seen ? nlohmann::json(*r.last_seen) : nlohmann::json(nullptr);
    row["occurrences"] = r.occurrences;
    row["sessions"] = r.sessions;
    row["text"] = r.text;
    rows.push_back(std::move(row));
  }
  const auto harness = codify::harness_rules_path();
  nlohmann::json body = nlohmann::json::object();
  body["harnessPath"] = harness ? nlohmann::json(path_text(*harness)) : nlohmann::json(nullptr);
  body["minOccurrences"] = patterns::kMinOccurrences;
  body["patterns"] = std::move(rows);
  body["sessionsRead"] = ids.size();
  return Response::json(200, json::write_value(body));
}

Answer codified(const AppState&, Request&) {
  nlohmann::json rules = nlohmann::json::array();
  nlohmann::json body = nlohmann::json::object();
  const auto path = codify::harness_rules_path();
  if (!path) {
    body["path"] = nullptr;
  } else {
    for (auto& rule : codify::codified_rules(read_or_empty(*path))) rules.push_back({{"rule", std::move(rule)}});
    body["path"] = path_text(*path);
  }
  body["rules"] = std::move(rules);
  return Response::json(200, json::write_value(body));
}

Answer codify(const AppState& state, Request&, CodifyBody& body) {
  const std::string rule = trimmed_rule(body);
  if (rule.empty()) return std::unexpected(bad("rule must not be empty"));
  if (rule.find_first_of("\r\n") != std::string::npos) return std::unexpected(bad("a rule must be a single line"));
  if (has_control_character(rule)) return std::unexpected(bad("a rule must not contain control characters"));
  // A marker inside the block would end it early: later rules would land
  // outside, and this one could never be removed.
  if (rule.find(codify::kRulesStartMarker) != std::string::npos ||
      rule.find(codify::kRulesEndMarker) != std::string::npos) {
    return std::unexpected(bad("a rule must not contain the codified-rules block markers"));
  }
  const auto path = codify::harness_rules_path();
  if (!path) return std::unexpected(internal("no harness file configured"));
  const std::string shown = path_text(*path);

  bool added = false;
  {
    std::lock_guard lock(harness_mutex);
    // A file that exists but cannot be read is left whole, never replaced
    // by the block alone.
    DADID_ASSIGN_OR_RETURN(const auto text, or_answer(read_harness(*path), [&](const std::string& e) {
                             return internal(fmt::format("read {}: {}", shown, e));
                           }));
    const std::string updated = codify::insert_rule(text, rule);
    added = updated != text;
    if (added) {
      const fs::path dir = path->parent_path();
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return std::unexpected(internal(fmt::format("create {}: {}", path_text(dir), ec.message())));
      if (auto w = replace_file(*path, updated); !w) {
        return std::unexpected(internal(fmt::format("write {}: {}", shown, cause_of(w.error(), *path))));
      }
    }
  }
  DADID_TRY(record_outcome(state, rule, store::CodifyOutcome::kAccepted));
  nlohmann::json answer = nlohmann::json::object();
  answer["added"] = added;
  answer["path"] = shown;
  return Response::json(200, json::write_value(answer));
}

Answer dismiss(const AppState& state, Request&, CodifyBody& body) {
  const std::string rule = trimmed_rule(body);
  if (rule.empty()) return std::unexpected(bad("rule must not be empty"));
  DADID_TRY(record_outcome(state, rule, store::CodifyOutcome::kDismissed));
  nlohmann::json answer = nlohmann::json::object();
  answer["dismissed"] = true;
  answer["patternKey"] = store::codify_proposals::pattern_key(rule);
  return Response::json(200, json::write_value(answer));
}

Answer uncodify(const AppState&, Request&, CodifyBody& body) {
  const std::string rule = trimmed_rule(body);
  if (rule.empty()) return std::unexpected(bad("rule must not be empty"));
  const auto path = codify::harness_rules_path();
  if (!path) return std::unexpected(internal("no harness file configured"));
  bool removed = false;
  {
    std::lock_guard lock(harness_mutex);
    const std::string text = read_or_empty(*path);
    const std::string updated = codify::remove_rule(text, rule);
    removed = updated != text;
    if (removed) {
      if (auto w = replace_file(*path, updated); !w) {
        return std::unexpected(
            internal(fmt::format("write {}: {}", path_text(*path), cause_of(w.error(), *path))));
      }
    }
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["removed"] = removed;
  return Response::json(200, json::write_value(answer));
}

}  // namespace dadid::daemon::http::patterns_route
