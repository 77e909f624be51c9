#pragma once

// Raw session artifacts (full prompt text, diffs, command output): the only
// raw bytes of a session the daemon keeps. They are sealed with the artifact
// cipher before they reach the ledger, bound to their session and artifact
// ids, short-lived unless redacted, and never read back, searched or
// uploaded; other records carry only the `SessionArtifactRef` pointer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_protocol/agent_session.hpp"
#include "daemon/config/config.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/artifact_sealer.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

struct ArtifactStoreSettings {
  std::uint64_t max_artifact_bytes = 1'048'576;
  std::uint32_t ttl_days = 14;
  config::RawStoragePolicyConfig policy = config::RawStoragePolicyConfig::RawShortLived;
};

// "raw_short" or "redacted_long".
Result<std::string> retention_token(protocol::RetentionClass retention);
// The session id, the byte 0x1F, then the artifact id.
std::string artifact_aad(std::string_view session_id, std::string_view artifact_id);

class ArtifactStore {
 public:
  ArtifactStore(LedgerPool pool, std::shared_ptr<const ArtifactSealer> cipher, ArtifactStoreSettings settings)
      : pool_(std::move(pool)), cipher_(std::move(cipher)), settings_(settings) {}

  // Checks the policy, the size and the creation time, seals the plaintext
  // and writes one row; nothing is written when any step fails.
  Result<protocol::SessionArtifactRef> put(std::string_view artifact_id, std::string_view session_id,
                                           std::string_view created_at, protocol::RetentionClass retention,
                                           std::string_view redaction_policy_version,
                                           std::string_view plaintext) const;

  // Removes the session's artifacts on the caller's open transaction.
  static Result<std::int64_t> delete_for_session_in_tx(Connection& tx, std::string_view session_id);

  // Refuses a plaintext longer than the configured maximum.
  Result<void> enforce_size(std::uint64_t plaintext_len) const;
  // None for redacted artifacts; otherwise the creation time plus `ttl_days`
  // days, written with milliseconds in the creation time's own offset.
  Result<std::optional<std::string>> expires_at(std::string_view created_at,
                                                protocol::RetentionClass retention) const;

  // One purge pass: hard-deletes every row whose expiry is strictly before
  // `now`; returns the rows removed.
  Result<std::int64_t> purge_expired(std::string_view now) const;

  const LedgerPool& pool() const { return pool_; }

 private:
  LedgerPool pool_;
  std::shared_ptr<const ArtifactSealer> cipher_;
  ArtifactStoreSettings settings_;
};

// The background purge: a first pass at once, then one pass per `sweep`
// period until shutdown. `shutdown.wait_for(duration)` blocks up to the
// duration and returns true once shutdown was signalled (or its sender is
// gone). A failed pass is logged and retried on the next period.
void run_artifact_purge_loop(const ArtifactStore& store, std::chrono::seconds sweep,
                             const std::function<bool(std::chrono::seconds)>& wait_for);

template <class Shutdown>
void run_artifact_purge_loop(const ArtifactStore& store, std::chrono::seconds sweep, Shutdown& shutdown) {
  run_artifact_purge_loop(store, sweep, [&](std::chrono::seconds d) { return shutdown.wait_for(d); });
}

}  // namespace dadid::daemon::store
