#include "slm/server/engine_adapters.hpp"

namespace qx_slm::server {

Result<GenerateOutput> QwenChatEngine::generate(std::string_view prompt, const GenerateParams& params) {
  return engine_.generate(prompt, params);
}

Result<std::pair<std::size_t, std::size_t>> QwenChatEngine::generate_streaming(std::string_view prompt,
                                                                               const GenerateParams& params,
                                                                               const PieceSink& sink) {
  return engine_.generate_streaming(prompt, params, sink);
}

Result<std::vector<std::vector<float>>> NomicEmbeddingEngine::embed(std::span<const std::string> texts) {
  return engine_.embed(texts);
}

Result<std::unique_ptr<ChatEngine>> load_chat_engine(const Args& args, const std::optional<std::string>& adapter) {
  engines::QwenLoadOptions o;
  o.model_id = args.qwen_model_id;
  o.revision = args.qwen_revision;
  o.adapter_path = adapter;
  o.cpu = args.cpu;
  auto engine = engines::QwenEngine::load(std::move(o));
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::make_unique<QwenChatEngine>(std::move(*engine));
}

Result<std::unique_ptr<EmbeddingEngine>> load_embedding_engine(const Args& args) {
  engines::NomicLoadOptions o;
  o.model_id = args.nomic_model_id;
  o.revision = args.nomic_revision;
  o.cpu = args.cpu;
  auto engine = engines::NomicEngine::load(std::move(o));
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::make_unique<NomicEmbeddingEngine>(std::move(*engine));
}

}  // namespace qx_slm::server
