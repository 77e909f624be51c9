/*
 * Seals artifact bytes, stores them with an expiry, and deletes them again by session or by age. A
 * put passes through policy, size, digest, expiry and sealing before it borrows a connection, so
 * refused input never touches the ledger and no connection is held during the costly steps. The
 * expiry computed there is what purge_expired later compares, and run_artifact_purge_loop repeats
 * that pass until its wait reports shutdown.
 */
#include "daemon/store/artifact_store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <span>

#include "daemon/base/ids.hpp"
#include "daemon/store/store_rows.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::store {

namespace {

// The offset the creation time was written in: "Z" for UTC (also "+00:00"),
// otherwise its "+HH:MM" / "-HH:MM" text and the minutes it stands for.
struct Offset {
  std::string text;
  int minutes = 0;
};

// Call this only with text that has already parsed as RFC 3339, because the indexing relies on a
// full offset at the end. For "+05:30" the sum is 5 * 60 + 30 = 330 minutes, and "-05:30" gives
// -330.
Offset offset_of(std::string_view parsed_text) {
  const char last = parsed_text.back();
  if (last == 'Z' || last == 'z') return {"Z", 0};
  const std::string_view tail = parsed_text.substr(parsed_text.size() - 6);
  const int minutes = ((tail[1] - '0') * 10 + (tail[2] - '0')) * 60 + (tail[4] - '0') * 10 + (tail[5] - '0');
  if (minutes == 0) return {"Z", 0};
  return {std::string(tail), tail[0] == '-' ? -minutes : minutes};
}

// This is the first instant of the year 10000, used as an exclusive bound, since RFC 3339 has only
// four digits for the year.
constexpr auto kLastWritable = std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + std::chrono::days{1};

}  // namespace

Result<std::string> retention_token(protocol::RetentionClass retention) {
  return std::string(json::to_wire(retention));
}

// The separator keeps the pairs ("ab", "c") and ("a", "bc") apart; plain joining would turn both
// into "abc".
std::string artifact_aad(std::string_view session_id, std::string_view artifact_id) {
  std::string aad;
  aad.reserve(session_id.size() + 1 + artifact_id.size());
  aad.append(session_id).push_back('\x1f');
  aad.append(artifact_id);
  return aad;
}

Result<void> ArtifactStore::enforce_size(std::uint64_t plaintext_len) const {
  // A plaintext of exactly the maximum passes: with the default setting 1,048,576 bytes are
  // accepted and 1,048,577 refused.
  if (plaintext_len > settings_.max_artifact_bytes) {
    return fail(DaemonError::artifact_too_large(
        fmt::format("artifact plaintext {} bytes exceeds max {}", plaintext_len, settings_.max_artifact_bytes)));
  }
  return {};
}

Result<std::optional<std::string>> ArtifactStore::expires_at(std::string_view created_at,
                                                             protocol::RetentionClass retention) const {
  // No expiry becomes NULL in the row, which purge_expired skips. This path returns before
  // created_at is parsed.
  if (retention == protocol::RetentionClass::kRedactedLong) return std::optional<std::string>{};
  auto created = time::parse_rfc3339(created_at);
  if (!created) {
    return fail(DaemonError::config(fmt::format("artifact `now` is not RFC3339 ({}): {}", created_at, created.error())));
  }
  const Offset offset = offset_of(created_at);
  const auto expiry = *created + std::chrono::days{settings_.ttl_days};
  // Shifts the instant to the creation offset's wall clock, so that the UTC formatter prints local
  // digits and only the suffix needs replacing. With 14 days, 2026-03-01T23:30:00+02:00 is 21:30
  // UTC, expires on 15 March at 21:30 UTC, shifts back to 23:30 and is written as
  // 2026-03-15T23:30:00.000+02:00. The year limit is tested on this shifted value because it is
  // the one printed.
  const auto local = expiry + std::chrono::minutes{offset.minutes};
  // Only a ttl of millions of days gets here; such an expiry cannot be written.
  if (local >= kLastWritable) {
    return fail(DaemonError::config(
        fmt::format("artifact expiry of {} plus {} days is beyond the year 9999", created_at, settings_.ttl_days)));
  }
  std::string text = time::format_rfc3339_millis(local);
  text.pop_back();  // the "Z" of the UTC form
  text += offset.text;
  return std::optional<std::string>(std::move(text));
}

Result<protocol::SessionArtifactRef> ArtifactStore::put(std::string_view artifact_id, std::string_view session_id,
                                                        std::string_view created_at,
                                                        protocol::RetentionClass retention,
                                                        std::string_view redaction_policy_version,
                                                        std::string_view plaintext) const {
  if (retention == protocol::RetentionClass::kRawShort &&
      settings_.policy == config::RawStoragePolicyConfig::RedactedOnly) {
    return fail(DaemonError::policy_rejected("raw storage disabled by RedactedOnly policy"));
  }
  DADID_TRY(enforce_size(plaintext.size()));
  // The digest covers the plaintext, so equal contents share a digest even though each sealing
  // draws its own nonce.
  std::string digest = sha256_hex(plaintext);
  DADID_ASSIGN_OR_RETURN(auto expiry, expires_at(created_at, retention));
  DADID_ASSIGN_OR_RETURN(auto sealed, cipher_->encrypt(artifact_aad(session_id, artifact_id), plaintext));
  DADID_ASSIGN_OR_RETURN(auto token, retention_token(retention));

  constexpr std::string_view kContext = "insert session artifact";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          "INSERT INTO session_artifacts (id, session_id, retention_class, created_at, expires_at, "
          "redaction_policy_version, content_digest, deleted, nonce, ciphertext) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          std::string(kContext)));
  // Both values are bound as bytes, not text, because they can hold any byte, zero included. The
  // spans only point into sealed, so it must stay alive and unmoved while they are used.
  const std::span<const unsigned char> nonce(sealed.nonce);
  const std::span<const unsigned char> ciphertext(reinterpret_cast<const unsigned char*>(sealed.ciphertext.data()),
                                                  sealed.ciphertext.size());
  DADID_TRY(st.bind_all(artifact_id, session_id, token, created_at, expiry, redaction_policy_version, digest,
                        std::int64_t{0}, nonce, ciphertext));
  DADID_TRY(st.run());

  // Expiry and digest are moved into the result only now, after the insert that was bound to them
  // has run.
  protocol::SessionArtifactRef ref;
  ref.id = std::string(artifact_id);
  ref.session_id = std::string(session_id);
  ref.retention_class = retention;
  ref.created_at = std::string(created_at);
  ref.expires_at = std::move(expiry);
  ref.redaction_policy_version = std::string(redaction_policy_version);
  ref.content_digest = std::move(digest);
  ref.deleted = false;
  return ref;
}

// Neither begins nor commits anything, so the deletion stands or falls with the caller's
// transaction.
Result<std::int64_t> ArtifactStore::delete_for_session_in_tx(Connection& tx, std::string_view session_id) {
  DADID_ASSIGN_OR_RETURN(auto st,
                         tx.prepare("DELETE FROM session_artifacts WHERE session_id = ?", "delete session artifacts"));
  DADID_TRY(st.bind(1, session_id));
  DADID_TRY(st.run());
  return tx.changes();
}

Result<std::int64_t> ArtifactStore::purge_expired(std::string_view now) const {
  constexpr std::string_view kContext = "purge expired artifacts";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st,
                         conn->prepare("DELETE FROM session_artifacts WHERE expires_at IS NOT NULL AND expires_at < ?",
                                       std::string(kContext)));
  DADID_TRY(st.bind(1, now));
  DADID_TRY(st.run());
  return conn->changes();
}

void run_artifact_purge_loop(const ArtifactStore& store, std::chrono::seconds sweep,
                             const std::function<bool(std::chrono::seconds)>& wait_for) {
  spdlog::info("artifact purge loop starting sweep_interval_secs={}", sweep.count());
  for (;;) {
    // The clock is read anew on each pass; a time taken once before the loop would miss everything
    // that expires later.
    auto removed = store.purge_expired(time::now_rfc3339_millis());
    if (!removed) {
      spdlog::warn("artifact purge pass failed; will retry error={}", removed.error().display());
    } else if (*removed > 0) {
      spdlog::info("artifact purge removed expired rows rows={}", *removed);
    }
    // Waiting after the pass lets the first one run at once. A shutdown signalled during a pass is
    // noticed here, once that pass has finished.
    if (wait_for(sweep)) {
      spdlog::info("artifact purge loop exiting");
      return;
    }
  }
}

}  // namespace dadid::daemon::store
