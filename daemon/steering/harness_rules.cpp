#include "daemon/steering/harness_rules.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "dadid_json/codec.hpp"
#include "dadid_json/utf8.hpp"
#include "dadid_json/white_space.hpp"
#include "daemon/base/atomic_file.hpp"
#include "daemon/base/read_file.hpp"
#include "daemon/base/text.hpp"
#include "daemon/steering/codify.hpp"
#include "daemon/steering/patterns.hpp"
#include "daemon/store/codify_proposal_store.hpp"

namespace dadid::daemon::harness_rules {

namespace {

namespace fs = std::filesystem;
namespace pj = ::dadid::json;

constexpr auto kCodifyBody = pj::record<CodifyBody>("CodifyBody", pj::required("rule", &CodifyBody::rule));
constexpr auto kRepeatedPattern = pj::record<RepeatedPattern>(
    "RepeatedPattern", pj::optional("lastSeen", &RepeatedPattern::last_seen).write_null(),
    pj::required("occurrences", &RepeatedPattern::occurrences), pj::required("sessions", &RepeatedPattern::sessions),
    pj::required("text", &RepeatedPattern::text));
constexpr auto kRepeated = pj::record<Repeated>(
    "Repeated", pj::optional("harnessPath", &Repeated::harness_path).write_null(),
    pj::required("minOccurrences", &Repeated::min_occurrences), pj::required("patterns", &Repeated::patterns),
    pj::required("sessionsRead", &Repeated::sessions_read));
constexpr auto kCodifiedRule = pj::record<CodifiedRule>("CodifiedRule", pj::required("rule", &CodifiedRule::rule));
constexpr auto kCodified = pj::record<Codified>("Codified", pj::optional("path", &Codified::path).write_null(),
                                                pj::required("rules", &Codified::rules));
constexpr auto kCodifyAnswer = pj::record<CodifyAnswer>(
    "CodifyAnswer", pj::required("added", &CodifyAnswer::added), pj::required("path", &CodifyAnswer::path));
constexpr auto kDismissAnswer =
    pj::record<DismissAnswer>("DismissAnswer", pj::required("dismissed", &DismissAnswer::dismissed),
                              pj::required("patternKey", &DismissAnswer::pattern_key));
constexpr auto kUncodifyAnswer =
    pj::record<UncodifyAnswer>("UncodifyAnswer", pj::required("removed", &UncodifyAnswer::removed));

// Every read-change-write of the harness file holds this, so two requests
// at once never both start from the old text and lose a rule.
std::mutex harness_mutex;

DaemonError refused(std::string message) { return DaemonError::invalid_input(std::move(message)); }
// A failed step of ours; the payload is the whole message.
DaemonError failed(std::string message) { return DaemonError::io_text(std::move(message)); }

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

// Reading the block and removing a rule: anything unreadable counts as empty.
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

Result<void> record_outcome(const Deps& deps, std::string_view rule, store::CodifyOutcome outcome) {
  const std::string key = store::codify_proposals::pattern_key(rule);
  const auto r = store::CodifyProposalStore(deps.ledger).set_outcome(outcome, key, rule, deps.clock());
  if (!r) return fail(DaemonError::database("record codify outcome: " + r.error().display()));
  return {};
}

}  // namespace

DADID_JSON_RECORD_IMPL(CodifyBody, kCodifyBody)
DADID_JSON_WRITE_RECORD_IMPL(RepeatedPattern, kRepeatedPattern)
DADID_JSON_WRITE_RECORD_IMPL(Repeated, kRepeated)
DADID_JSON_WRITE_RECORD_IMPL(CodifiedRule, kCodifiedRule)
DADID_JSON_WRITE_RECORD_IMPL(Codified, kCodified)
DADID_JSON_WRITE_RECORD_IMPL(CodifyAnswer, kCodifyAnswer)
DADID_JSON_WRITE_RECORD_IMPL(DismissAnswer, kDismissAnswer)
DADID_JSON_WRITE_RECORD_IMPL(UncodifyAnswer, kUncodifyAnswer)

Result<Repeated> repeated(const Deps& deps, const Request&) {
  auto& memory = *deps.prompt_memory;
  auto ids = memory.recent_sessions.list(deps.ledger, kRepeatedSessions);
  if (!ids) return fail(DaemonError::database("list sessions: " + ids.error().display()));
  // Only the sessions' user rows, numbered among all their events: the same
  // prompt turns as deriving every turn, analysed once while unchanged.
  const auto per_session = memory.prompts.read(deps.ledger, *ids);
  if (!per_session) return fail(DaemonError::database("list events: " + per_session.error().display()));
  std::vector<const patterns::AnalysedPrompt*> order;
  for (const auto& prompts : *per_session) {
    const auto& codifiable = prompts->codifiable->order;
    order.insert(order.end(), codifiable.begin(), codifiable.end());
  }
  Repeated out{.min_occurrences = patterns::kMinOccurrences, .sessions_read = ids->size()};
  for (auto& r : patterns::detect_repeated_instructions(order)) {
    out.patterns.push_back({std::move(r.last_seen), r.occurrences, r.sessions, std::move(r.text)});
  }
  if (const auto harness = codify::harness_rules_path()) out.harness_path = path_text(*harness);
  return out;
}

Result<Codified> codified(const Deps&, const Request&) {
  Codified out;
  const auto path = codify::harness_rules_path();
  if (!path) return out;
  for (auto& rule : codify::codified_rules(read_or_empty(*path))) out.rules.push_back({std::move(rule)});
  out.path = path_text(*path);
  return out;
}

Result<CodifyAnswer> codify(const Deps& deps, const Request&, CodifyBody& body) {
  const std::string rule = trimmed_rule(body);
  if (rule.empty()) return fail(refused("rule must not be empty"));
  if (rule.find_first_of("\r\n") != std::string::npos) return fail(refused("a rule must be a single line"));
  if (has_control_character(rule)) return fail(refused("a rule must not contain control characters"));
  // A marker inside the block would end it early: later rules would land
  // outside, and this one could never be removed.
  if (rule.find(codify::kRulesStartMarker) != std::string::npos ||
      rule.find(codify::kRulesEndMarker) != std::string::npos) {
    return fail(refused("a rule must not contain the codified-rules block markers"));
  }
  const auto path = codify::harness_rules_path();
  if (!path) return fail(DaemonError::config("no harness file configured"));
  const std::string shown = path_text(*path);

  bool added = false;
  {
    std::lock_guard lock(harness_mutex);
    // A file that exists but cannot be read is left whole, never replaced
    // by the block alone.
    const auto text = read_harness(*path);
    if (!text) return fail(failed(fmt::format("read {}: {}", shown, text.error())));
    const std::string updated = codify::insert_rule(*text, rule);
    added = updated != *text;
    if (added) {
      const fs::path dir = path->parent_path();
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return fail(failed(fmt::format("create {}: {}", path_text(dir), ec.message())));
      if (auto w = replace_file(*path, updated); !w) {
        return fail(failed(fmt::format("write {}: {}", shown, cause_of(w.error(), *path))));
      }
    }
  }
  DADID_TRY(record_outcome(deps, rule, store::CodifyOutcome::kAccepted));
  return CodifyAnswer{added, shown};
}

Result<DismissAnswer> dismiss(const Deps& deps, const Request&, CodifyBody& body) {
  const std::string rule = trimmed_rule(body);
  if (rule.empty()) return fail(refused("rule must not be empty"));
  DADID_TRY(record_outcome(deps, rule, store::CodifyOutcome::kDismissed));
  return DismissAnswer{true, store::codify_proposals::pattern_key(rule)};
}

Result<UncodifyAnswer> uncodify(const Deps&, const Request&, CodifyBody& body) {
  const std::string rule = trimmed_rule(body);
  if (rule.empty()) return fail(refused("rule must not be empty"));
  const auto path = codify::harness_rules_path();
  if (!path) return fail(DaemonError::config("no harness file configured"));
  bool removed = false;
  {
    std::lock_guard lock(harness_mutex);
    const std::string text = read_or_empty(*path);
    const std::string updated = codify::remove_rule(text, rule);
    removed = updated != text;
    if (removed) {
      if (auto w = replace_file(*path, updated); !w) {
        return fail(failed(fmt::format("write {}: {}", path_text(*path), cause_of(w.error(), *path))));
      }
    }
  }
  return UncodifyAnswer{removed};
}

}  // namespace dadid::daemon::harness_rules
