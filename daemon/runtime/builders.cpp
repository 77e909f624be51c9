/*
 * Turns configuration values into the components and checks that start-up needs. The guards return
 * a failed Result that stops start-up, while the build functions pick one concrete class and hand
 * it back behind its interface, so callers don't depend on which was chosen. An absent optional
 * setting selects a default, whereas an unrecognised name is refused with the accepted values
 * listed. Nothing is kept between calls: the ledger pool, the settings and the keychain all come
 * in as arguments.
 */
#include "daemon/runtime/builders.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "daemon/base/text.hpp"
#include "daemon/memory/hosted_provider.hpp"
#include "daemon/memory/sqlite_provider.hpp"
#include "daemon/memory/stub_provider.hpp"
#include "daemon/secrets/artifact_cipher.hpp"
#include "daemon/secrets/keychain.hpp"
#include "daemon/whisper/linear_scorer.hpp"

namespace dadid::daemon::runtime {

// With "/var/app/ledger.db" this returns "/var/app"; with "ledger.db" the parent is empty and the
// result is a config error. The check is purely textual, so the directory need not exist.
Result<std::filesystem::path> data_dir_for(const std::filesystem::path& ledger_path) {
  const auto parent = ledger_path.parent_path();
  if (parent.empty()) {
    return fail(DaemonError::config(
        fmt::format("ledger_path {} must have a parent directory", path_text(ledger_path))));
  }
  return parent;
}

// "/src/app" gives "app". A trailing slash, as in "/src/app/", makes filename() empty, so the
// whole path text comes back; canonical paths don't end that way unless they are the root.
std::string repo_slug_for(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return path_text(path);
  return path_text(name);
}

// Must run on the path as configured, before it is canonicalized, because canonicalizing would
// resolve a relative path against the daemon's own working directory and hide the mistake.
Result<void> reject_relative_repo_path(const std::filesystem::path& path) {
  if (path.is_absolute()) return {};
  return fail(DaemonError::config(fmt::format(
      "watched repo path {} is relative; the daemon is started by launchd with an arbitrary working directory, so a "
      "relative path does not resolve the way it does in your shell. Use an absolute path in config.toml.",
      path_text(path))));
}

Result<void> check_block_requires_control_token(protocol::MergeGuardMode mode,
                                                const std::optional<std::string>& control_token) {
  // Any mode other than Block passes without a token, so the token is required only where blocking
  // is actually in force.
  if (mode != protocol::MergeGuardMode::Block || control_token) return {};
  return fail(DaemonError::config(
      "persisted merge-guard mode is \"block\" but no control_token is configured; block enforcement requires "
      "privilege separation. Set control_token, or change the mode away from block (via a control-token PUT "
      "/settings/merge-guard) before removing the control_token."));
}

Result<store::ArtifactStore> build_artifact_store(const store::LedgerPool& pool,
                                                  const config::RawStorageConfig& settings,
                                                  secrets::Keychain& keychain) {
  // The key must be available before anything else is built, since the cipher is constructed from
  // it. A failure to load or create it is passed on unchanged and no store is made, so there is no
  // fallback to storing without encryption.
  auto key = secrets::load_or_create_artifact_key(settings.key_file_path, keychain);
  if (!key) return fail(key.error());
  auto cipher = std::make_shared<const secrets::ArtifactCipher>(*key);
  spdlog::info("artifact store active (encrypted at rest) policy={} ttl_days={}",
               config::raw_storage_policy_name(settings.policy), settings.ttl_days);
  // The cipher is shared and const, so copies of the store can hold the same one. Size limit,
  // retention days and policy are copied out of the settings here; later changes to the settings
  // object don't reach the store.
  return store::ArtifactStore(pool, std::move(cipher),
                              store::ArtifactStoreSettings{.max_artifact_bytes = settings.max_artifact_bytes,
                                                           .ttl_days = settings.ttl_days,
                                                           .policy = settings.policy});
}

Result<std::shared_ptr<memory::MemoryProvider>> build_memory_backend(
    const std::optional<std::string>& memory_backend,
    const std::optional<config::VivuzeDirivuConfig>& vivuzedirivu, const store::LedgerPool& pool) {
  std::shared_ptr<memory::MemoryProvider> provider;
  // An absent setting and "stub" take the same branch. The pool is used only by the "sqlite"
  // branch, and the dedicated config section only by the "vivuzedirivu" one.
  if (!memory_backend || *memory_backend == "stub") {
    provider = std::make_shared<memory::StubMemoryProvider>();
  } else if (*memory_backend == "sqlite") {
    provider = std::make_shared<memory::SqliteMemoryProvider>(pool, 5);
  } else if (*memory_backend == "vivuzedirivu") {
    // The name alone is not enough for this back end: its section must be present too, because the
    // provider is constructed from it.
    if (!vivuzedirivu) {
      return fail(
          DaemonError::config("memory_backend = \"vivuzedirivu\" requires an [vivuzedirivu] config section"));
    }
    provider = std::make_shared<memory::VivuzeDirivuProvider>(*vivuzedirivu);
  } else {
    // A misspelt or differently cased name, such as "SQLite", ends here instead of quietly falling
    // back to the stub.
    return fail(DaemonError::config(fmt::format(
        "unknown memory_backend: {}; valid values are \"stub\", \"sqlite\", or \"vivuzedirivu\"", *memory_backend)));
  }
  const auto caps = provider->capabilities();
  spdlog::info("memory provider active: {} memory_backend={}", caps.text(), caps.name);
  return provider;
}

std::shared_ptr<model::ModelKeyStore> build_model_key_store(const config::Config& config,
                                                            std::shared_ptr<secrets::Keychain> keychain) {
  // When a key file is configured the keychain argument goes unused. Otherwise ownership is shared
  // with the returned store, which therefore keeps the keychain alive.
  if (config.model_key_file_path) return std::make_shared<model::FileModelKeyStore>(*config.model_key_file_path);
  return std::make_shared<model::KeychainModelKeyStore>(std::move(keychain));
}

Result<std::shared_ptr<const whisper::RelevanceScorer>> build_relevance_scorer(
    const std::optional<config::WhisperConfig>& whisper) {
  // A missing section, a missing kind and an explicit "heuristic" all give the heuristic scorer.
  // This early return is also what makes the dereferences of whisper and kind below valid.
  if (!whisper || !whisper->scorer.kind || *whisper->scorer.kind == "heuristic") {
    return std::make_shared<const whisper::HeuristicScorer>();
  }
  const auto& kind = *whisper->scorer.kind;
  const auto& artifact = whisper->scorer.artifact_path;
  if (kind == "slm") {
    if (!artifact) return fail(DaemonError::config("whisper.scorer.kind = \"slm\" requires whisper.scorer.artifact_path"));
    // The artifact is loaded during start-up, so an unreadable one is reported here and not at the
    // first scoring request.
    auto scorer = whisper::LinearScorer::load(*artifact);
    if (!scorer) return fail(scorer.error());
    return std::make_shared<const whisper::LinearScorer>(std::move(*scorer));
  }
  // Both paths through this branch fail. The missing artifact path is reported first, and a
  // configuration that has one is then told about the build requirement.
  if (kind == "slm-llm") {
    if (!artifact) {
      return fail(DaemonError::config("whisper.scorer.kind = \"slm-llm\" requires whisper.scorer.artifact_path"));
    }
    return fail(DaemonError::config(
        "whisper.scorer.kind = \"slm-llm\" requires building daziv-ivozer with `--features slm-llm` (the LM-head "
        "inference runtime is opt-in). See docs: run-0.5b-cloud.md."));
  }
  return fail(DaemonError::config(
      fmt::format("whisper.scorer.kind must be \"heuristic\", \"slm\", or \"slm-llm\"; got {}", quote_literal(kind))));
}

}  // namespace dadid::daemon::runtime
