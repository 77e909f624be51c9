/*
 * Turns TOML text into a checked Config in stages: a scan for overlong keys, the toml++ parse,
 * decoding by section, then the rules that join several keys or look at the file system. Section
 * decoders read tables through a TableReader and hand back a value or a DecodeError with a source
 * position, which load_from_text turns into a DaemonError. The first failure ends the load, so a
 * Config comes back only when all checks have passed. Decoding works on pointers into the parsed
 * tree, which has to stay alive until decode_config returns.
 */
#include "daemon/config/config.hpp"


#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "dadid_net/http_client.hpp"
#include "daemon/config/toml_value.hpp"
#include "daemon/base/text.hpp"
#include "daemon/base/read_file.hpp"

namespace dadid::daemon::config {

// Gives the spelling that decode_raw_storage accepts for `raw_storage.policy`. Any value other
// than RedactedOnly yields the raw token, which a further enumerator would share until it gets its
// own branch here and in raw_storage_policy_name.
std::string_view raw_storage_policy_token(RawStoragePolicyConfig policy) {
  return policy == RawStoragePolicyConfig::RedactedOnly ? "redacted_only" : "raw_short_lived";
}

// This spelling is not one the decoder accepts: `policy = "RedactedOnly"` fails as an unknown
// variant.
std::string_view raw_storage_policy_name(RawStoragePolicyConfig policy) {
  return policy == RawStoragePolicyConfig::RedactedOnly ? "RedactedOnly" : "RawShortLived";
}

namespace {

// ---------------------------------------------------------------------------
// The decoding layer over toml++: required keys, declared-key sets, integer
// ranges and exact enumeration strings, each failure naming its position.

struct DecodeError {
  std::string message;
  toml::source_position at;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

std::unexpected<DecodeError> decode_fail(std::string message, const toml::source_region& where) {
  return std::unexpected(DecodeError{std::move(message), where.begin});
}

// With an empty prefix, "ledger_path" stays as it is; with "watched_repos[0]", "path" becomes
// "watched_repos[0].path".
std::string joined(std::string_view prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
}


// `key` must be the full dotted path, since no prefix is added here. An integer 5 given for
// bearer_token reads: invalid type for `bearer_token`: integer `5`, expected a string.
std::unexpected<DecodeError> wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
  return decode_fail(fmt::format("invalid type for `{}`: {}, expected {}", key, describe_toml_node(node), expected),
                     node.source());
}

// One table being read: knows its declared keys and whether others are
// refused or skipped.
class TableReader {
 public:
  // The table is held by reference and the declared names as views, so both must outlive the
  // reader; callers pass literals or kSyncPolicyKeys. Unknown keys go unnoticed until check_keys
  // is called.
  TableReader(const toml::table& table, std::string prefix, std::vector<std::string_view> declared,
              bool refuse_unknown)
      : table_(table), prefix_(std::move(prefix)), declared_(std::move(declared)), refuse_unknown_(refuse_unknown) {}

  Decoded<void> check_keys() const {
    // Sections read with false ignore undeclared keys, so for them the declared list has no
    // effect.
    if (!refuse_unknown_) return {};
    for (const auto& [key, node] : table_) {
      bool known = false;
      for (auto d : declared_) known = known || key.str() == d;
      if (known) continue;
      std::string expected;
      for (std::size_t i = 0; i < declared_.size(); ++i) {
        expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", declared_[i]);
      }
      const std::string where = prefix_.empty() ? "" : fmt::format(" in `{}`", prefix_);
      // A key `cap` in the scoring table gives: unknown field `cap` in `scoring`, expected one of
      // `enabled`, `daily_call_cap` and so on. The position is that of the key, not of its value.
      return decode_fail(fmt::format("unknown field `{}`{}, expected one of {}", key.str(), where, expected),
                         key.source());
    }
    return {};
  }

  // Null means the key is absent; TOML has no null value, so a present key yields a node.
  const toml::node* find(std::string_view key) const { return table_.get(key); }

  Decoded<const toml::node*> require(std::string_view key) const {
    // A successful result is never a null pointer, so callers may dereference it once the Decoded
    // itself has been tested.
    if (const auto* node = table_.get(key)) return node;
    const std::string where = prefix_.empty() ? "" : fmt::format(" in `{}`", prefix_);
    // The top-level table has no position worth naming.
    if (prefix_.empty()) return std::unexpected(DecodeError{fmt::format("missing field `{}`", key), {}});
    // The error points at the start of the table that lacks the key, as the key itself has no
    // place in the text.
    return decode_fail(fmt::format("missing field `{}`{}", key, where), table_.source());
  }

  std::string path_of(std::string_view key) const { return joined(prefix_, key); }

  Decoded<std::string> string_of(const toml::node& node, std::string_view key) const {
    // value_exact converts nothing: a number or a date is refused rather than turned into text.
    if (auto v = node.value_exact<std::string>()) return *v;
    return wrong_type(node, path_of(key), "a string");
  }

  Decoded<std::string> req_string(std::string_view key) const {
    auto node = require(key);
    if (!node) return std::unexpected(node.error());
    return string_of(**node, key);
  }

  // An absent key is a success holding no value, and a value of another type is an error. An empty
  // string counts as present, so `control_token = ""` reaches the emptiness check in
  // load_from_text.
  Decoded<std::optional<std::string>> opt_string(std::string_view key) const {
    const auto* node = find(key);
    if (!node) return std::optional<std::string>();
    auto v = string_of(*node, key);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(*std::move(v));
  }

  // The path is kept as written: nothing is resolved, made absolute or looked up here.
  Decoded<std::optional<std::filesystem::path>> opt_path(std::string_view key) const {
    auto v = opt_string(key);
    if (!v) return std::unexpected(v.error());
    // v is the Decoded and *v the optional inside it, so this is the absent key, while the test
    // above was the wrong type.
    if (!*v) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::filesystem::path(**v));
  }

  // The fallback stands for an absent key only. A present value of another type, such as 1 or
  // "true", is an error, so a mistyped switch cannot quietly take its default.
  Decoded<bool> bool_or(std::string_view key, bool fallback) const {
    const auto* node = find(key);
    if (!node) return fallback;
    if (auto v = node->value_exact<bool>()) return *v;
    return wrong_type(*node, path_of(key), "a boolean");
  }

  // Unsigned integer of at most `max`; `width` names the field in errors.
  Decoded<std::uint64_t> unsigned_of(const toml::node& node, std::string_view key, std::uint64_t max,
                                     std::string_view width) const {
    // TOML integers are signed 64-bit, so the value is read as signed and tested before it is
    // converted. A float such as 30.0 is a type error, not a rounded number.
    auto v = node.value_exact<std::int64_t>();
    if (!v) return wrong_type(node, path_of(key), fmt::format("{} (an integer)", width));
    // With max = 4294967295, that number passes and 4294967296 fails. -1 fails on the first test,
    // before the cast could turn it into a huge positive number.
    if (*v < 0 || static_cast<std::uint64_t>(*v) > max) {
      return decode_fail(fmt::format("invalid value for `{}`: integer `{}`, expected {}", path_of(key), *v, width),
                         node.source());
    }
    return static_cast<std::uint64_t>(*v);
  }

  // Leaves the default to the caller: an empty optional means the key is absent, and the decoders
  // then keep the value the config struct started with.
  Decoded<std::optional<std::uint64_t>> opt_unsigned(std::string_view key, std::uint64_t max,
                                                     std::string_view width) const {
    const auto* node = find(key);
    if (!node) return std::optional<std::uint64_t>();
    auto v = unsigned_of(*node, key, max, width);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::uint64_t>(*v);
  }

  const toml::table& table() const { return table_; }

 private:
  const toml::table& table_;
  std::string prefix_;
  std::vector<std::string_view> declared_;
  bool refuse_unknown_;
};

constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
// Capped at 9223372036854775807, the largest integer toml++ can hand over. Under this limit
// unsigned_of refuses only negative numbers.
constexpr std::uint64_t kU64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Success gives a non-null pointer into the parsed tree. Decoders start theirs at nullptr and use
// it only after this call has passed.
Decoded<const toml::table*> table_of(const toml::node& node, std::string_view key, std::string_view what) {
  if (const auto* t = node.as_table()) return t;
  return wrong_type(node, key, what);
}

Decoded<WatchedRepo> decode_watched_repo(const toml::node& node, std::size_t index) {
  // The index becomes part of the prefix, so a second entry without a path is reported as missing
  // field `path` in `watched_repos[1]`.
  const std::string key = fmt::format("watched_repos[{}]", index);
  const toml::table* t = nullptr;
  DADID_TRY(assign_to(t, table_of(node, key, "struct WatchedRepo")));
  TableReader r(*t, key, {"path", "poll_interval_secs", "file_watcher", "branch_watcher"}, false);
  WatchedRepo repo;
  std::string path;
  DADID_TRY(assign_to(path, r.req_string("path")));
  repo.path = path;
  const toml::node* interval = nullptr;
  DADID_TRY(assign_to(interval, r.require("poll_interval_secs")));
  // The short key is passed because unsigned_of adds the prefix itself. Zero is in range here and
  // is refused later, in load_from_text, where the message names the repository.
  DADID_TRY(assign_to(repo.poll_interval_secs, r.unsigned_of(*interval, "poll_interval_secs", kU64, "u64")));
  DADID_TRY(assign_to(repo.file_watcher, r.bool_or("file_watcher", false)));
  DADID_TRY(assign_to(repo.branch_watcher, r.bool_or("branch_watcher", false)));
  return repo;
}

Decoded<std::vector<WatchedRepo>> decode_watched_repos(const toml::node& node) {
  const auto* array = node.as_array();
  // An empty array passes and yields no repositories. A single `[watched_repos]` table fails,
  // since entries have to be written as `[[watched_repos]]` or as an inline array.
  if (!array) return wrong_type(node, "watched_repos", "a sequence");
  std::vector<WatchedRepo> repos;
  for (std::size_t i = 0; i < array->size(); ++i) {
    WatchedRepo repo;
    // get(i) cannot be null while i is below the size. The first bad entry ends the whole list, so
    // no partial list is returned.
    DADID_TRY(assign_to(repo, decode_watched_repo(*array->get(i), i)));
    repos.push_back(std::move(repo));
  }
  return repos;
}

Decoded<VivuzeDirivuConfig> decode_vivuzedirivu(const toml::node& node) {
  const toml::table* t = nullptr;
  DADID_TRY(assign_to(t, table_of(node, "vivuzedirivu", "struct VivuzeDirivuConfig")));
  TableReader r(*t, "vivuzedirivu", {"base_url", "api_key", "user_id", "source_site"}, false);
  VivuzeDirivuConfig c;
  // All four keys must be present, but an empty string still passes here;
  // validate_vivuzedirivu_config refuses it later.
  DADID_TRY(assign_to(c.base_url, r.req_string("base_url")));
  DADID_TRY(assign_to(c.api_key, r.req_string("api_key")));
  DADID_TRY(assign_to(c.user_id, r.req_string("user_id")));
  DADID_TRY(assign_to(c.source_site, r.req_string("source_site")));
  return c;
}

Decoded<RawStorageConfig> decode_raw_storage(const toml::node& node) {
  const toml::table* t = nullptr;
  DADID_TRY(assign_to(t, table_of(node, "raw_storage", "struct RawStorageConfig")));
  TableReader r(*t, "raw_storage", {"policy", "key_file_path", "ttl_days", "max_artifact_bytes"}, false);
  RawStorageConfig c;
  std::optional<std::string> policy;
  DADID_TRY(assign_to(policy, r.opt_string("policy")));
  if (policy) {
    // The comparison is exact, so a different case or a trailing space falls through to the error.
    if (*policy == "raw_short_lived") {
      c.policy = RawStoragePolicyConfig::RawShortLived;
    } else if (*policy == "redacted_only") {
      c.policy = RawStoragePolicyConfig::RedactedOnly;
    } else {
      return decode_fail(fmt::format("unknown variant {} for `raw_storage.policy`, expected one of "
                                     "`raw_short_lived`, `redacted_only`",
                                     quote_literal(*policy)),
                         r.find("policy")->source());
    }
  }
  DADID_TRY(assign_to(c.key_file_path, r.opt_path("key_file_path")));
  // Read into optionals first, so that an absent key leaves the member as RawStorageConfig
  // initialised it.
  std::optional<std::uint64_t> ttl, max_bytes;
  DADID_TRY(assign_to(ttl, r.opt_unsigned("ttl_days", kU32, "u32")));
  DADID_TRY(assign_to(max_bytes, r.opt_unsigned("max_artifact_bytes", kU64, "u64")));
  // The cast loses nothing, as opt_unsigned has already limited the value to kU32.
  if (ttl) c.ttl_days = static_cast<std::uint32_t>(*ttl);
  if (max_bytes) c.max_artifact_bytes = *max_bytes;
  return c;
}

Decoded<WhisperConfig> decode_whisper(const toml::node& node) {
  const toml::table* t = nullptr;
  DADID_TRY(assign_to(t, table_of(node, "whisper", "struct WhisperConfig")));
  TableReader r(*t, "whisper", {"scorer"}, true);
  // Unknown keys are refused before anything is read, so a misspelt `scorer` is an error and not a
  // silently ignored table.
  if (auto k = r.check_keys(); !k) return std::unexpected(k.error());
  WhisperConfig c;
  if (const auto* scorer_node = r.find("scorer")) {
    const toml::table* s = nullptr;
    DADID_TRY(assign_to(s, table_of(*scorer_node, "whisper.scorer", "struct WhisperScorerConfig")));
    TableReader sr(*s, "whisper.scorer", {"kind", "artifact_path"}, true);
    if (auto k = sr.check_keys(); !k) return std::unexpected(k.error());
    // Any string passes as kind; validate_whisper_scorer_config decides later which names are
    // known and which of them need an artifact_path.
    DADID_TRY(assign_to(c.scorer.kind, sr.opt_string("kind")));
    DADID_TRY(assign_to(c.scorer.artifact_path, sr.opt_path("artifact_path")));
  }
  return c;
}

Decoded<ReviewBeforeMergeConfig> decode_review_before_merge(const toml::node& node) {
  const toml::table* t = nullptr;
  DADID_TRY(assign_to(t, table_of(node, "review_before_merge", "struct ReviewBeforeMergeConfig")));
  TableReader r(*t, "review_before_merge", {"mode"}, false);
  ReviewBeforeMergeConfig c;
  std::optional<std::string> mode;
  DADID_TRY(assign_to(mode, r.opt_string("mode")));
  if (mode) {
    // The lookup leaves mode empty for an unknown token. Without the test that follows, a slip
    // such as `blok` would read as no mode at all and skip the rules tied to `block`.
    c.mode = protocol::merge_guard_mode_from_token(*mode);
    if (!c.mode) {
      return decode_fail(fmt::format("unknown variant {} for `review_before_merge.mode`, expected one of `off`, "
                                     "`advisory`, `block`",
                                     quote_literal(*mode)),
                         r.find("mode")->source());
    }
  }
  return c;
}

Decoded<ScoringConfig> decode_scoring(const toml::node& node) {
  const toml::table* t = nullptr;
  DADID_TRY(assign_to(t, table_of(node, "scoring", "struct ScoringConfig")));
  TableReader r(*t, "scoring",
                {"enabled", "daily_call_cap", "poll_interval_secs", "prefilter_enabled", "max_concurrent_jobs"}, true);
  if (auto k = r.check_keys(); !k) return std::unexpected(k.error());
  ScoringConfig c;
  // `enabled` is false unless the text sets it, while `prefilter_enabled` further down is true
  // unless the text clears it.
  DADID_TRY(assign_to(c.enabled, r.bool_or("enabled", false)));
  std::optional<std::uint64_t> cap, interval, jobs;
  DADID_TRY(assign_to(cap, r.opt_unsigned("daily_call_cap", kU32, "u32")));
  DADID_TRY(assign_to(interval, r.opt_unsigned("poll_interval_secs", kU64, "u64")));
  DADID_TRY(assign_to(c.prefilter_enabled, r.bool_or("prefilter_enabled", true)));
  DADID_TRY(assign_to(jobs, r.opt_unsigned("max_concurrent_jobs", kU32, "u32")));
  // Only ranges have been checked so far: a zero interval or job count gets through and is refused
  // by load_from_text, while a zero daily_call_cap is accepted there too.
  if (cap) c.daily_call_cap = static_cast<std::uint32_t>(*cap);
  if (interval) c.poll_interval_secs = *interval;
  if (jobs) c.max_concurrent_jobs = static_cast<std::uint32_t>(*jobs);
  return c;
}

// A table written as an array takes its elements in declaration order.
std::unexpected<DecodeError> wrong_length(const toml::array& array, std::string_view key, std::string_view what,
                                          std::size_t fields) {
  // Three elements in workspace read: invalid length for `workspace`: 3, expected struct
  // WorkspaceConfig with 4 elements. For workspace.sync, `fields` is an upper limit, so only
  // longer arrays get this message.
  return decode_fail(fmt::format("invalid length for `{}`: {}, expected {} with {} elements", key, array.size(), what,
                                 fields),
                     array.source());
}

// The element readers expect the full path as key, because an array has no TableReader to supply
// the prefix.
Decoded<bool> bool_element(const toml::node& node, std::string_view key) {
  if (auto v = node.value_exact<bool>()) return *v;
  return wrong_type(node, key, "a boolean");
}

Decoded<std::string> string_element(const toml::node& node, std::string_view key) {
  if (auto v = node.value_exact<std::string>()) return *v;
  return wrong_type(node, key, "a string");
}

// The order defines the array form: element i belongs to key i. It has to match `flags` in
// decode_sync_policy, with the interval last. The table form uses the same names as its declared
// keys.
constexpr std::array<std::string_view, 5> kSyncPolicyKeys = {"events", "feedback", "audit", "rule_pack_pull",
                                                             "poll_interval_secs"};

Decoded<std::uint64_t> interval_element(const toml::node& node, std::string_view key) {
  auto v = node.value_exact<std::int64_t>();
  if (!v) return wrong_type(node, key, "u64 (an integer)");
  // No upper test is needed, since a non-negative int64 fits in the result.
  if (*v < 0) return decode_fail(fmt::format("invalid value for `{}`: integer `{}`, expected u64", key, *v), node.source());
  return static_cast<std::uint64_t>(*v);
}

Decoded<SyncPolicy> decode_sync_policy(const toml::node& node) {
  // p starts with SyncPolicy's own defaults, and the array form overwrites only the leading fields
  // it gives.
  SyncPolicy p;
  if (const auto* array = node.as_array()) {
    // Every field is optional: a short array leaves the rest at their defaults.
    if (array->size() > kSyncPolicyKeys.size()) {
      return wrong_length(*array, "workspace.sync", "struct SyncPolicy", kSyncPolicyKeys.size());
    }
    // Pointers in the order of the first four kSyncPolicyKeys, so the loop can store by index.
    // With [true, false], i = 0 sets events, i = 1 sets feedback, and the other three fields stay
    // as they were.
    bool* flags[] = {&p.events, &p.feedback, &p.audit, &p.rule_pack_pull};
    for (std::size_t i = 0; i < array->size(); ++i) {
      const std::string key = fmt::format("workspace.sync.{}", kSyncPolicyKeys[i]);
      // Index 4, the one position after the flags, is the number; the length test above rules out
      // a higher one.
      if (i < 4) {
        DADID_TRY(assign_to(*flags[i], bool_element(*array->get(i), key)));
      } else {
        DADID_TRY(assign_to(p.poll_interval_secs, interval_element(*array->get(i), key)));
      }
    }
    return p;
  }
  const toml::table* s = nullptr;
  DADID_TRY(assign_to(s, table_of(node, "workspace.sync", "struct SyncPolicy")));
  TableReader sr(*s, "workspace.sync", {kSyncPolicyKeys.begin(), kSyncPolicyKeys.end()}, false);
  // These fallbacks serve the table form only, while a short array relies on SyncPolicy's initial
  // values. A changed default has to be made in both places, or the two forms would read
  // differently.
  DADID_TRY(assign_to(p.events, sr.bool_or("events", true)));
  DADID_TRY(assign_to(p.feedback, sr.bool_or("feedback", true)));
  DADID_TRY(assign_to(p.audit, sr.bool_or("audit", false)));
  DADID_TRY(assign_to(p.rule_pack_pull, sr.bool_or("rule_pack_pull", true)));
  std::optional<std::uint64_t> interval;
  DADID_TRY(assign_to(interval, sr.opt_unsigned("poll_interval_secs", kU64, "u64")));
  if (interval) p.poll_interval_secs = *interval;
  return p;
}

// Every client appends "/workspaces/..." or "/api/workspaces/..." to the
// URL: a trailing "/" would double the slash on the wire, and a control
// plane that does not merge slashes answers 404 to everything.
void drop_trailing_slashes(std::string& url) {
  while (url.ends_with('/')) url.pop_back();
}

Decoded<WorkspaceConfig> decode_workspace(const toml::node& node) {
  WorkspaceConfig c;
  if (const auto* array = node.as_array()) {
    // Unlike the sync array, this one has no optional tail: all four elements are needed. The last
    // may itself be an empty array, which gives a sync policy of defaults.
    if (array->size() != 4) return wrong_length(*array, "workspace", "struct WorkspaceConfig", 4);
    DADID_TRY(assign_to(c.id, string_element(*array->get(0), "workspace.id")));
    DADID_TRY(assign_to(c.bearer_token, string_element(*array->get(1), "workspace.bearer_token")));
    DADID_TRY(assign_to(c.control_plane_url, string_element(*array->get(2), "workspace.control_plane_url")));
    // Both forms trim while decoding, so validate_workspace_config checks the same text that is
    // stored.
    drop_trailing_slashes(c.control_plane_url);
    DADID_TRY(assign_to(c.sync, decode_sync_policy(*array->get(3))));
    return c;
  }
  const toml::table* t = nullptr;
  DADID_TRY(assign_to(t, table_of(node, "workspace", "struct WorkspaceConfig")));
  TableReader r(*t, "workspace", {"id", "bearer_token", "control_plane_url", "sync"}, false);
  DADID_TRY(assign_to(c.id, r.req_string("id")));
  DADID_TRY(assign_to(c.bearer_token, r.req_string("bearer_token")));
  DADID_TRY(assign_to(c.control_plane_url, r.req_string("control_plane_url")));
  drop_trailing_slashes(c.control_plane_url);
  const toml::node* sync_node = nullptr;
  // The sync key must be there although every field inside it is optional; an empty table is
  // enough.
  DADID_TRY(assign_to(sync_node, r.require("sync")));
  DADID_TRY(assign_to(c.sync, decode_sync_policy(*sync_node)));
  return c;
}

// Stores the node undecoded: what stands inside identity or stakes is not checked during the load.
TomlValue generic_value(const toml::node& node) {
  auto holder = std::make_shared<TomlValue::Holder>();
  holder->value.push_back(node);
  return TomlValue(std::move(holder));
}

Decoded<Config> decode_config(const toml::table& root) {
  TableReader r(root, "",
                {"bearer_token", "control_token", "capture_token", "bind_addr", "ledger_path", "rule_pack_path",
                 "memory_backend", "watched_repos", "workspace", "retention_days", "vivuzedirivu",
                 "replay_fixture_dir", "raw_storage", "whisper", "review_before_merge", "identity", "stakes",
                 "claude_projects_dir", "model_key_file_path", "scoring", "model_provider"},
                true);
  // An unknown key is reported ahead of a missing one, so a misspelt `bind_addr` is answered with
  // the misspelling and not with a missing field.
  if (auto k = r.check_keys(); !k) return std::unexpected(k.error());
  Config c;
  // Fields in declaration order, so the first failure is the first key.
  DADID_TRY(assign_to(c.bearer_token, r.req_string("bearer_token")));
  // Optional tokens keep absent and empty apart, which load_from_text needs to accept the one and
  // refuse the other.
  DADID_TRY(assign_to(c.control_token, r.opt_string("control_token")));
  DADID_TRY(assign_to(c.capture_token, r.opt_string("capture_token")));
  DADID_TRY(assign_to(c.bind_addr, r.req_string("bind_addr")));
  std::string ledger;
  DADID_TRY(assign_to(ledger, r.req_string("ledger_path")));
  c.ledger_path = ledger;
  DADID_TRY(assign_to(c.rule_pack_path, r.opt_path("rule_pack_path")));
  DADID_TRY(assign_to(c.memory_backend, r.opt_string("memory_backend")));
  // Optional sections are decoded only when their key exists; otherwise the member stays as it was
  // and the later checks for it have nothing to look at.
  if (const auto* n = r.find("watched_repos")) DADID_TRY(assign_to(c.watched_repos, decode_watched_repos(*n)));
  if (const auto* n = r.find("workspace")) DADID_TRY(assign_to(c.workspace, decode_workspace(*n)));
  std::optional<std::uint64_t> retention;
  DADID_TRY(assign_to(retention, r.opt_unsigned("retention_days", kU32, "u32")));
  if (retention) c.retention_days = static_cast<std::uint32_t>(*retention);
  if (const auto* n = r.find("vivuzedirivu")) DADID_TRY(assign_to(c.vivuzedirivu, decode_vivuzedirivu(*n)));
  DADID_TRY(assign_to(c.replay_fixture_dir, r.opt_path("replay_fixture_dir")));
  if (const auto* n = r.find("raw_storage")) DADID_TRY(assign_to(c.raw_storage, decode_raw_storage(*n)));
  if (const auto* n = r.find("whisper")) DADID_TRY(assign_to(c.whisper, decode_whisper(*n)));
  if (const auto* n = r.find("review_before_merge")) {
    DADID_TRY(assign_to(c.review_before_merge, decode_review_before_merge(*n)));
  }
  if (const auto* n = r.find("identity")) c.identity = generic_value(*n);
  if (const auto* n = r.find("stakes")) c.stakes = generic_value(*n);
  DADID_TRY(assign_to(c.claude_projects_dir, r.opt_path("claude_projects_dir")));
  DADID_TRY(assign_to(c.model_key_file_path, r.opt_path("model_key_file_path")));
  if (const auto* n = r.find("scoring")) DADID_TRY(assign_to(c.scoring, decode_scoring(*n)));
  if (const auto* n = r.find("model_provider")) {
    std::string text;
    // string_of comes first so that a non-string gets the usual type error. The text then goes
    // through the provider lookup, whose own message is given the position of the value.
    DADID_TRY(assign_to(text, r.string_of(*n, "model_provider")));
    auto provider = model_provider_try_from(text);
    if (!provider) return decode_fail(provider.error(), n->source());
    c.model_provider = *provider;
  }
  return c;
}

#undef DADID_TRY_DECODE

// ---------------------------------------------------------------------------

Result<std::string> read_text(const std::filesystem::path& path) {
  auto text = read_file_bytes(path);
  if (!text) return text;
  // Tested before the key scan and the parse, so stray bytes are reported as a read error and not
  // as a TOML one.
  if (!is_valid_utf8(*text)) return fail(io_error_at(path, "stream did not contain valid UTF-8"));
  return text;
}

// toml++ builds the tables of a dotted key or header recursively, so a key of
// tens of thousands of parts overflows the stack before the parser can fail.
// Counting the parts first keeps such a file an ordinary parse error.
constexpr std::size_t kMaxKeyParts = 128;

// The position of the first dot that makes a key path longer than
// kMaxKeyParts, if any. Dots inside strings and comments do not count; every
// character that can end a key (or a value) starts the count afresh, so the
// dot of a float only ever counts once.
std::optional<toml::source_position> overlong_key_path(std::string_view text) {
  // Basic strings are double-quoted and take backslash escapes; Literal ones are single-quoted and
  // take none, hence no backslash case for them. The Multi states are the triple-quoted forms,
  // which may run over several lines.
  enum class State { Normal, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  State state = State::Normal;
  std::size_t dots = 0;
  toml::source_position at{1, 1};
  auto starts = [&](std::size_t i, std::string_view token) { return text.substr(i, token.size()) == token; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Kept from before the column moves on, so a failure points at the dot itself and not at the
    // character after it.
    const toml::source_position here = at;
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character and do not move the column, so a
      // two-byte letter counts as one column.
      ++at.column;
    }
    // The comment and string states end in `continue`, which moves the outer loop on. Only
    // characters outside them reach the second switch, where dots are counted.
    switch (state) {
      case State::Comment:
        if (c == '\n') state = State::Normal;
        continue;
      case State::Basic:
        if (c == '\\') {
          // An escaped character never ends the string.
          ++i;
          ++at.column;
        } else if (c == '"' || c == '\n') {
          // A line end closes a one-line string even without its quote. The parser will refuse
          // such text; the scan just goes on counting from the next line.
          state = State::Normal;
        }
        continue;
      case State::Literal:
        if (c == '\'' || c == '\n') state = State::Normal;
        continue;
      case State::MultiBasic:
        if (c == '\\') {
          // The escaped character is skipped so that an escaped quote cannot begin a false closing
          // triple. A newline after the backslash is left to the loop, which counts the lines.
          if (i + 1 < text.size() && text[i + 1] != '\n') {
            ++i;
            ++at.column;
          }
        } else if (starts(i, "\"\"\"")) {
          // Two quotes are stepped over here, and the loop itself moves past the third.
          i += 2;
          at.column += 2;
          state = State::Normal;
        }
        continue;
      case State::MultiLiteral:
        if (starts(i, "'''")) {
          i += 2;
          at.column += 2;
          state = State::Normal;
        }
        continue;
      case State::Normal:
        break;
    }
    switch (c) {
      case '#': state = State::Comment; break;
      case '"':
        // Tested before the single quote, or an opening triple would be taken for an empty string
        // followed by a new one. A real empty string enters Basic and leaves it at its second
        // quote.
        if (starts(i, "\"\"\"")) {
          i += 2;
          at.column += 2;
          state = State::MultiBasic;
        } else {
          state = State::Basic;
        }
        break;
      case '\'':
        if (starts(i, "'''")) {
          i += 2;
          at.column += 2;
          state = State::MultiLiteral;
        } else {
          state = State::Literal;
        }
        break;
      case '.':
        // A path of n parts has n - 1 dots: 128 parts have 127 dots and pass, while the 128th dot
        // announces part 129 and is returned.
        if (++dots >= kMaxKeyParts) return here;
        break;
      case '=': case '\n': case '[': case ']': case '{': case '}': case ',':
        // In `a.b = 1.5` the key counts one dot, `=` sets the count back to 0 and the value counts
        // one again, so keys and values do not add up.
        dots = 0;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Control characters in a token would reach HTTP headers as written.
bool has_control_character(std::string_view text) {
  // Works on bytes: tabs, line ends and DEL are caught, but a space (0x20) is not, so a caller
  // that refuses spaces tests for them itself. After 0xC2 valid UTF-8 goes on with 0x80 or above,
  // so comparing the upper bound is enough.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F, the C1 controls, are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// A NUL ends the path at the system call, so it would open another file than
// the one named. The name of the first path key holding one.
std::optional<std::string> first_path_with_nul(const Config& c) {
  // Taking an optional lets one helper serve required and optional paths; an unset path counts as
  // having no NUL.
  auto nul = [](const std::optional<std::filesystem::path>& p) {
    return p && p->native().find('\0') != std::string::npos;
  };
  // A path key added to Config needs its own line here to be covered.
  if (nul(c.ledger_path)) return "ledger_path";
  if (nul(c.rule_pack_path)) return "rule_pack_path";
  for (std::size_t i = 0; i < c.watched_repos.size(); ++i) {
    if (nul(c.watched_repos[i].path)) return fmt::format("watched_repos[{}].path", i);
  }
  if (nul(c.replay_fixture_dir)) return "replay_fixture_dir";
  if (c.raw_storage && nul(c.raw_storage->key_file_path)) return "raw_storage.key_file_path";
  if (c.whisper && nul(c.whisper->scorer.artifact_path)) return "whisper.scorer.artifact_path";
  if (nul(c.claude_projects_dir)) return "claude_projects_dir";
  if (nul(c.model_key_file_path)) return "model_key_file_path";
  return std::nullopt;
}

DaemonError parse_error(std::string_view description, const toml::source_position& at) {
  if (at.line == 0) return DaemonError::config(fmt::format("parse TOML: {}", description));
  return DaemonError::config(fmt::format("parse TOML: {} at line {} column {}", description, at.line, at.column));
}

// A path has a usable parent when its last component is a name (or . / ..)
// and what precedes that component is not empty. "ledger.sqlite" and "/" have no usable
// parent; "./ledger.sqlite" and "/ledger.sqlite" do.
bool has_parent_directory(const std::string& text) {
  const bool rooted = text.starts_with('/');
  std::vector<std::string> components;
  // The root counts as a component, which is what lets "/ledger.sqlite" reach two.
  if (rooted) components.emplace_back("/");
  std::size_t start = 0;
  // `<=` lets the loop take the piece after a final slash; start then passes the end and the loop
  // stops. An empty text runs once, adds nothing and gives false.
  for (std::size_t index = 0; start <= text.size(); ++index) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    // Doubled and trailing slashes add nothing: "data//x" has two components and "data/" has one.
    if (piece.empty()) continue;
    // "." counts only as the leading component of a relative path.
    if (piece == "." && (index != 0 || rooted)) continue;
    components.push_back(piece);
  }
  // "./x" yields "." and "x" and passes. "x/." yields just "x", because a later "." is dropped,
  // and fails.
  return components.size() >= 2;
}

}  // namespace

// Covers what decoding lets through, keys that are present but empty. The form of base_url is not
// examined here.
Result<void> validate_vivuzedirivu_config(const VivuzeDirivuConfig& section) {
  if (section.base_url.empty()) return fail(DaemonError::config("vivuzedirivu.base_url is required and must be non-empty"));
  if (section.api_key.empty()) return fail(DaemonError::config("vivuzedirivu.api_key is required and must be non-empty"));
  if (section.user_id.empty()) return fail(DaemonError::config("vivuzedirivu.user_id is required and must be non-empty"));
  if (section.source_site.empty()) {
    return fail(DaemonError::config("vivuzedirivu.source_site is required and must be non-empty"));
  }
  return {};
}

// The problem is worded as the end of a sentence, for the caller to put the key in front; nullopt
// means the URL is accepted.
std::optional<std::string> control_plane_url_problem(std::string_view url) {
  if (has_control_character(url) || url.find(' ') != std::string_view::npos) {
    return "must not contain spaces or control characters";
  }
  if (url.find('?') != std::string_view::npos) return "must not carry a query";
  if (url.find('#') != std::string_view::npos) return "must not carry a fragment";
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto rest = url.substr(scheme_end + 3);
    // Queries and fragments are refused above, so the authority runs to the first slash or to the
    // end. After the scheme, `me@host/x` gives `me@host` and is refused, while `host/a@b` gives
    // `host`, so an `@` in the path is allowed.
    const auto authority = rest.substr(0, rest.find('/'));
    if (authority.find('@') != std::string_view::npos) return "must not carry user info";
  }
  // A URL without "://" has skipped the user-info test and is left to this check, whose error text
  // is handed on as the problem.
  if (auto ok = net::check_https_unless_loopback(url); !ok) return ok.error();
  return std::nullopt;
}

Result<void> validate_workspace_config(const WorkspaceConfig& workspace) {
  if (auto problem = control_plane_url_problem(workspace.control_plane_url)) {
    return fail(DaemonError::config(fmt::format("workspace.control_plane_url refused: {}", *problem)));
  }
  // In a URL path "." and ".." are relative steps and not names, so a client that resolves them
  // would end up at another path.
  if (workspace.id.empty() || workspace.id == "." || workspace.id == "..") {
    return fail(DaemonError::config(
        fmt::format("workspace.id {} cannot name a workspace; it must be a non-empty name other than \".\" and \"..\"",
                    quote_literal(workspace.id))));
  }
  if (has_control_character(workspace.id)) {
    return fail(DaemonError::config("workspace.id must not contain control characters"));
  }
  if (workspace.bearer_token.empty()) {
    return fail(DaemonError::config("workspace.bearer_token is required and must be non-empty"));
  }
  // Unlike the message for an unusable id, this one leaves the offending text out, which keeps the
  // token out of the error.
  if (has_control_character(workspace.bearer_token)) {
    return fail(DaemonError::config("workspace.bearer_token must not contain control characters"));
  }
  if (workspace.sync.poll_interval_secs == 0) {
    return fail(DaemonError::config(
        "workspace.sync.poll_interval_secs must be >= 1; 0 spins the upload tasks at full CPU against the control "
        "plane"));
  }
  return {};
}

Result<void> validate_whisper_scorer_config(const WhisperScorerConfig& scorer) {
  // No kind is treated like "heuristic", and an artifact_path set beside either is not looked at.
  if (!scorer.kind || *scorer.kind == "heuristic") return {};
  const std::string& kind = *scorer.kind;
  if (kind == "slm" || kind == "slm-llm") {
    if (!scorer.artifact_path) {
      return fail(DaemonError::config(
          fmt::format("whisper.scorer.kind = {} requires whisper.scorer.artifact_path", quote_literal(kind))));
    }
    std::error_code ec;
    // Only existence counts: a directory passes, a dangling link does not.
    const auto st = std::filesystem::status(*scorer.artifact_path, ec);
    // A path that cannot be examined, for example below a directory without search permission,
    // sets ec and is reported like a missing one.
    if (ec || !std::filesystem::exists(st)) {
      return fail(DaemonError::config(fmt::format("whisper.scorer.artifact_path {} does not exist",
                                                  lossy_utf8(scorer.artifact_path->native()))));
    }
    return {};
  }
  return fail(DaemonError::config(
      fmt::format("whisper.scorer.kind must be \"heuristic\", \"slm\", or \"slm-llm\"; got {}", quote_literal(kind))));
}

// Builds the text without looking at the path, so the caller has to establish first that nothing
// is there.
std::string missing_config_message(const std::filesystem::path& path) {
  return fmt::format("configuration file {} not found; `daziv-ivozer init` writes it", path_text(path));
}

Result<Config> Config::load_from_path(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) {
    std::error_code ec;
    // Only a missing file gets the hint about `init`; other read failures keep their own error.
    // symlink_status does not follow links, so a dangling link counts as present and is not
    // answered with that hint.
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
      return fail(DaemonError::io_text(missing_config_message(path)));
    }
    return fail(text.error());
  }
  return load_from_text(*text, path);
}

// `path` serves only as the source name for the parser; relative paths in the text are not
// resolved against it.
Result<Config> Config::load_from_text(std::string_view text, const std::filesystem::path& path) {
  // Has to come before toml::parse: a stack overflow is not an exception, so the catch below could
  // not turn it into an error.
  if (auto at = overlong_key_path(text)) {
    return fail(parse_error(fmt::format("a key path has more than {} parts", kMaxKeyParts), *at));
  }
  toml::table root;
  try {
    root = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    return fail(parse_error(e.description(), e.source().begin));
  }
  auto decoded = decode_config(root);
  // Decoding failures share the prefix and position format of syntax errors, so both read as
  // "parse TOML: ...".
  if (!decoded) return fail(parse_error(decoded.error().message, decoded.error().at));
  Config c = *std::move(decoded);

  if (c.bearer_token.empty()) return fail(DaemonError::config("bearer_token is required and must be non-empty"));
  if (c.control_token && c.control_token->empty()) {
    return fail(DaemonError::config("control_token, when set, must be non-empty"));
  }
  // The decoder knows this provider, so the refusal is separate from that of an unknown name and
  // can say how the provider is activated instead.
  if (c.model_provider == ModelProvider::LocalSlm) {
    return fail(DaemonError::config(
        "model_provider local-slm requires verified activation through PUT /model/local-runtime"));
  }
  if (c.capture_token) {
    if (c.capture_token->empty()) return fail(DaemonError::config("capture_token, when set, must be non-empty"));
    if (*c.capture_token == c.bearer_token) {
      return fail(DaemonError::config(
          "capture_token must differ from bearer_token; an equal capture token grants the agent-readable "
          "credential full read/mutate authority"));
    }
    // capture_token has to differ from both other tokens, whereas a control_token equal to
    // bearer_token only earns the warning at the end.
    if (c.control_token && *c.control_token == *c.capture_token) {
      return fail(DaemonError::config("capture_token must differ from control_token"));
    }
  }
  // An empty mode compares unequal to Block, so a section without an effective `block` loads
  // without a control_token.
  if (!c.control_token && c.review_before_merge && c.review_before_merge->mode == protocol::MergeGuardMode::Block) {
    return fail(DaemonError::config(
        "review_before_merge.mode = \"block\" requires a control_token (privilege separation); set control_token or "
        "use advisory/off"));
  }
  // Takes the IPv6 prefix when it fits and otherwise assumes the IPv4 one, so the next test both
  // confirms the choice and refuses everything else. "localhost:27154" fails, as the match is on
  // text and no name is resolved.
  const std::string_view host = c.bind_addr.starts_with("[::1]:") ? "[::1]:" : "127.0.0.1:";
  if (!c.bind_addr.starts_with(host)) {
    return fail(DaemonError::config(fmt::format("bind_addr must be loopback (127.0.0.1 or [::1]); got {}", c.bind_addr)));
  }
  // The listener would otherwise take an empty, zero or too-large port as
  // "any free port" (or wrap it), and nobody could find the daemon. All
  // after the host is the port, so "127.0.0.1:27154:1" is refused here
  // rather than by the listener's resolver.
  if (const std::string_view port = std::string_view(c.bind_addr).substr(host.size());
      port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char ch) { return ch >= '0' && ch <= '9'; }) ||
      std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
    // The limit of five digits keeps stoul far from overflow. 65535 passes, 65536 and 0 fail, and
    // leading zeros are allowed within the five digits, so 00080 counts as 80.
    return fail(DaemonError::config(
        fmt::format("bind_addr port must be a number from 1 to 65535; got {}", quote_literal(c.bind_addr))));
  }
  // A null pointer stands for an unset token and is skipped. The pointers aim into c, which does
  // not change during the loop.
  for (const auto& [key, token] : {std::pair<std::string_view, const std::string*>{"bearer_token", &c.bearer_token},
                                   {"control_token", c.control_token ? &*c.control_token : nullptr},
                                   {"capture_token", c.capture_token ? &*c.capture_token : nullptr}}) {
    if (token && has_control_character(*token)) {
      return fail(DaemonError::config(fmt::format("{} must not contain control characters", key)));
    }
  }
  if (auto key = first_path_with_nul(c)) {
    return fail(DaemonError::config(fmt::format("{} must not contain a NUL character", *key)));
  }
  // An empty ledger_path is refused here too, since it has no components at all.
  if (!has_parent_directory(c.ledger_path.native())) {
    return fail(DaemonError::config(
        fmt::format("ledger_path {} must have a parent directory", lossy_utf8(c.ledger_path.native()))));
  }

  // Maps each resolved path to the first entry that had it, so the error can quote both spellings.
  // The pointers stay valid because watched_repos is not changed in the loop.
  std::map<std::string, const WatchedRepo*> seen;
  for (const auto& repo : c.watched_repos) {
    const std::string written = lossy_utf8(repo.path.native());
    if (repo.poll_interval_secs == 0) {
      return fail(DaemonError::config(
          fmt::format("watched_repos entry {} has poll_interval_secs = 0; must be >= 1", quote_literal(written))));
    }
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(repo.path, ec);
    // canonical resolves links and ".." but fails for a path that does not exist. The written text
    // is then the key, so an absent repository still loads, and one listed twice in the same
    // spelling is still caught.
    const std::string key = ec ? written : lossy_utf8(canonical.native());
    // With no links involved, existing entries "/srv/a" and "/srv/x/../a" both give the key
    // "/srv/a"; the second emplace inserts nothing and returns the first entry.
    auto [it, inserted] = seen.emplace(key, &repo);
    if (!inserted) {
      return fail(DaemonError::config(fmt::format(
          "watched_repos entries {} and {} resolve to the same path {}; each watched repository must be distinct",
          quote_literal(lossy_utf8(it->second->path.native())), quote_literal(written), key)));
    }
  }

  if (c.vivuzedirivu) {
    if (auto r = validate_vivuzedirivu_config(*c.vivuzedirivu); !r) return fail(r.error());
  }
  if (c.workspace) DADID_TRY(validate_workspace_config(*c.workspace));
  if (c.whisper) {
    // This looks at the disk, so the same text may load or fail depending on whether the artifact
    // exists.
    if (auto r = validate_whisper_scorer_config(c.whisper->scorer); !r) return fail(r.error());
  }
  if (c.scoring) {
    if (c.scoring->poll_interval_secs == 0) {
      return fail(DaemonError::config(
          "scoring.poll_interval_secs must be >= 1; 0 spins the worker loop at full CPU and, with a model key "
          "configured, makes unthrottled provider calls"));
    }
    if (c.scoring->max_concurrent_jobs == 0) {
      return fail(DaemonError::config(
          "scoring.max_concurrent_jobs must be >= 1; 0 would leave the worker running while never claiming a job"));
    }
  }
  // A relative path would depend on the directory the daemon was started in. "~/x" is refused as
  // well, since it does not begin with a slash.
  if (c.claude_projects_dir && !c.claude_projects_dir->is_absolute()) {
    return fail(DaemonError::config(fmt::format("claude_projects_dir must be an absolute path; got {}",
                                                lossy_utf8(c.claude_projects_dir->native()))));
  }
  if (c.model_key_file_path && !c.model_key_file_path->is_absolute()) {
    return fail(DaemonError::config(fmt::format("model_key_file_path must be an absolute path; got {}",
                                                lossy_utf8(c.model_key_file_path->native()))));
  }

  // Allowed, but it hands the daemon-control routes to every bearer holder.
  if (c.control_token && *c.control_token == c.bearer_token) {
    // Placed after the last check, so the warning is not given for a config that is then refused.
    spdlog::warn("control_token equals bearer_token; daemon-control routes are then open to every bearer-token holder");
  }
  return c;
}

// How a misplaced value is named in messages: its kind, and its text for
// scalars.
std::string describe_toml_node(const toml::node& node) {
  // Each scalar branch asks for the type the switch has just established, so the optional from
  // value() is filled and can be dereferenced. Tables, arrays, dates and times are named by kind
  // alone.
  switch (node.type()) {
    case toml::node_type::string: return fmt::format("string {}", quote_literal(*node.value<std::string>()));
    case toml::node_type::integer: return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", *node.value<double>());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", *node.value<bool>() ? "true" : "false");
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "value";
  }
}

}  // namespace dadid::daemon::config
