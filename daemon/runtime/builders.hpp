#pragma once

// The small builders and guards the start-up calls to turn configuration
// values into components. Every failure is a config error unless another
// component's error passes through unchanged.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dadid_protocol/merge_guard.hpp"
#include "daemon/base/error.hpp"
#include "daemon/config/config.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/model/key_store.hpp"
#include "daemon/store/artifact_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/whisper/scorer.hpp"

namespace dadid::daemon::secrets {
class Keychain;
}

namespace dadid::daemon::runtime {

// The ledger's parent directory; a bare file name has none and is refused.
Result<std::filesystem::path> data_dir_for(const std::filesystem::path& ledger_path);

// The last path component (lossy UTF-8), or the whole path when there is no
// last component (the root, or a path ending in "..").
std::string repo_slug_for(const std::filesystem::path& path);

// Watched repositories must be absolute: the daemon's working directory is
// not the user's shell's.
Result<void> reject_relative_repo_path(const std::filesystem::path& path);

// A stored "block" mode needs a control token, whatever the configuration says.
Result<void> check_block_requires_control_token(protocol::MergeGuardMode mode,
                                                const std::optional<std::string>& control_token);

// The encrypted artifact store: key from the key file or the key store.
Result<store::ArtifactStore> build_artifact_store(const store::LedgerPool& pool,
                                                  const config::RawStorageConfig& settings,
                                                  secrets::Keychain& keychain);

// "stub" (or absent), "sqlite" or "vivuzedirivu", compared exactly.
Result<std::shared_ptr<memory::MemoryProvider>> build_memory_backend(
    const std::optional<std::string>& memory_backend,
    const std::optional<config::VivuzeDirivuConfig>& vivuzedirivu, const store::LedgerPool& pool);

// The model-key store the configuration names: the key file when
// `model_key_file_path` is set, else the key store item.
std::shared_ptr<model::ModelKeyStore> build_model_key_store(const config::Config& config,
                                                            std::shared_ptr<secrets::Keychain> keychain);

Result<std::shared_ptr<const whisper::RelevanceScorer>> build_relevance_scorer(
    const std::optional<config::WhisperConfig>& whisper);

}  // namespace dadid::daemon::runtime
