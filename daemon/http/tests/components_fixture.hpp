#pragma once

// Stand-ins for what start-up builds, so a test assembles a whole state on
// its own ledger: the stub memory, the default pipeline over it, an
// artifact store sealing with a fixed key, the default configuration, the
// heuristic scorer, a model API whose providers all sit at a loopback port
// where nothing listens, and a key file in a folder that does not exist
// (no key is stored, and none can be). A test that wants one to fail swaps
// in its own failing one.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "daemon/config/config.hpp"
#include "daemon/http/state.hpp"
#include "daemon/memory/stub_provider.hpp"
#include "daemon/model/key_store.hpp"
#include "daemon/model/model_api.hpp"
#include "daemon/pipeline/default_pipeline.hpp"
#include "daemon/secrets/artifact_cipher.hpp"
#include "daemon/store/artifact_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/whisper/scorer.hpp"

namespace dadid::daemon::http::testfix {

inline secrets::ArtifactKey stand_in_artifact_key() {
  secrets::ArtifactKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 3 + 1);
  return key;
}

inline Components stand_in_components(const store::LedgerPool& ledger) {
  auto memory = std::make_shared<memory::StubMemoryProvider>();
  auto pipeline = pipeline::build_default_pipeline_with_memory(ledger, memory, nullptr);
  if (!pipeline) throw std::runtime_error("default pipeline: " + pipeline.error().display());
  const std::string nowhere = "http://127.0.0.1:1";
  return {
      .memory = memory,
      .pipeline = std::move(*pipeline),
      .artifacts = store::ArtifactStore(ledger, std::make_shared<secrets::ArtifactCipher>(stand_in_artifact_key()),
                                        store::ArtifactStoreSettings{}),
      .config = std::make_shared<const config::Config>(),
      .shutdown = ShutdownSender(),
      .scorer = std::make_shared<const whisper::HeuristicScorer>(),
      .model_api = std::make_shared<const model::ModelApi>(model::ModelApi::TestEndpoints{},
                                                           model::ProviderEndpoints{nowhere, nowhere, nowhere}),
      .model_keys = std::make_shared<model::FileModelKeyStore>("/nonexistent/dadid-stand-in/model-key"),
  };
}

// `AppState::wired` over the stand-ins.
inline AppState stand_in_state(std::optional<std::string> bearer_token, const store::LedgerPool& ledger) {
  return AppState::wired(std::move(bearer_token), ledger, stand_in_components(ledger));
}

}  // namespace dadid::daemon::http::testfix
