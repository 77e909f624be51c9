#pragma once

// The real engines behind the server's engine interfaces, and the loaders
// that build them from the serve options.

#include <memory>
#include <optional>
#include <string>

#include "slm/core/engine_api.hpp"
#include "slm/core/error.hpp"
#include "slm/engines/nomic_engine.hpp"
#include "slm/engines/qwen_engine.hpp"
#include "slm/server/args.hpp"

namespace qx_slm::server {

class QwenChatEngine final : public ChatEngine {
 public:
  explicit QwenChatEngine(engines::QwenEngine engine) : engine_(std::move(engine)) {}

  Result<GenerateOutput> generate(std::string_view prompt, const GenerateParams& params) override;
  Result<std::pair<std::size_t, std::size_t>> generate_streaming(std::string_view prompt, const GenerateParams& params,
                                                                 const PieceSink& sink) override;
  std::size_t max_positions() const override { return engine_.config().max_position_embeddings; }
  std::optional<std::string> refuse(std::string_view prompt) const override { return engine_.refuse(prompt); }

 private:
  engines::QwenEngine engine_;
};

class NomicEmbeddingEngine final : public EmbeddingEngine {
 public:
  explicit NomicEmbeddingEngine(engines::NomicEngine engine) : engine_(std::move(engine)) {}

  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) override;
  Result<std::vector<std::vector<float>>> embed_until(std::span<const std::string> texts,
                                                      const std::atomic<bool>& stop) override {
    return engine_.embed(texts, &stop);
  }
  std::vector<std::size_t> token_counts(std::span<const std::string> texts) const override {
    return engine_.token_counts(texts);
  }
  std::size_t max_positions() const override { return engine_.max_positions(); }

 private:
  engines::NomicEngine engine_;
};

// The chat model at the pinned revision, every file from the hub cache or
// the hub, the adapter (already trimmed, nothing when none) merged first.
Result<std::unique_ptr<ChatEngine>> load_chat_engine(const Args& args, const std::optional<std::string>& adapter);
// The embedding model at its pinned revision, every file from the hub.
Result<std::unique_ptr<EmbeddingEngine>> load_embedding_engine(const Args& args);

}  // namespace qx_slm::server
