/*
 * Connects the concrete engines to the interfaces the server works with. The adapter methods
 * forward to the engine they own, unchanged. Each loader resolves the model's files, moves their
 * paths into load options, loads the engine and wraps it; the first step that fails returns its
 * error, and no adapter is built.
 */
#include "slm/server/engine_adapters.hpp"

#include "slm/hub/model_files.hpp"

namespace qx_slm::server {

Result<GenerateOutput> QwenChatEngine::generate(std::string_view prompt, const GenerateParams& params) {
  return engine_.generate(prompt, params);
}

Result<std::pair<std::size_t, std::size_t>> QwenChatEngine::generate_streaming(std::string_view prompt,
                                                                               const GenerateParams& params,
                                                                               const PieceSink& sink) {
  return engine_.generate_streaming(prompt, params, sink);
}

// Passes no stop flag, so unlike embed_until a caller cannot cut this run short.
Result<std::vector<std::vector<float>>> NomicEmbeddingEngine::embed(std::span<const std::string> texts) {
  return engine_.embed(texts);
}

Result<std::unique_ptr<ChatEngine>> load_chat_engine(const Args& args, const std::optional<std::string>& adapter) {
  // The weights may be one file or several, so the whole list is handed on below.
  DADID_ASSIGN_OR_RETURN(auto files, hub::resolve_model_files(args.qwen_model_id, args.qwen_revision, {},
                                                              hub::WeightLayout::kMaybeSharded));
  engines::QwenLoadOptions o;
  o.tokenizer_file = std::move(files.tokenizer);
  o.config_file = std::move(files.config);
  o.weight_files = std::move(files.weights);
  // Stays empty when there is no adapter; it is copied, since the caller keeps its own.
  o.adapter_path = adapter;
  o.cpu = args.cpu;
  DADID_ASSIGN_OR_RETURN(auto engine, engines::QwenEngine::load(std::move(o)));
  return std::make_unique<QwenChatEngine>(std::move(engine));
}

Result<std::unique_ptr<EmbeddingEngine>> load_embedding_engine(const Args& args) {
  DADID_ASSIGN_OR_RETURN(auto files, hub::resolve_model_files(args.nomic_model_id, args.nomic_revision, {},
                                                              hub::WeightLayout::kSingle));
  engines::NomicLoadOptions o;
  o.tokenizer_file = std::move(files.tokenizer);
  o.config_file = std::move(files.config);
  // front() needs a list that is not empty; the single layout asked for above is what this relies
  // on.
  o.weight_file = std::move(files.weights.front());
  o.cpu = args.cpu;
  DADID_ASSIGN_OR_RETURN(auto engine, engines::NomicEngine::load(std::move(o)));
  return std::make_unique<NomicEmbeddingEngine>(std::move(engine));
}

}  // namespace qx_slm::server
