#include "slm/engines/qwen_engine.hpp"

#include <nlohmann/json.hpp>

#include "slm/engines/lora.hpp"
#include "slm/engines/lora.hpp"
#include "slm/engines/model_files.hpp"
#include "slm/engines/qwen3_model.hpp"
#include "slm/engines/sampler.hpp"

namespace qx_slm::engines {

Result<Qwen3Config> parse_qwen3_config(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("config.json is not valid JSON");
  if (!doc.is_object()) return fail("config.json is not a JSON object");
  Qwen3Config c;
  auto size = [&](const char* key, std::size_t& out) -> Result<void> {
    auto it = doc.find(key);
    if (it == doc.end()) return fail(std::string("config.json: missing field `") + key + "`");
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0) {
      return fail(std::string("config.json: `") + key + "` must be a positive integer");
    }
    out = it->get<std::size_t>();
    return {};
  };
  for (auto [key, out] : {std::pair{"vocab_size", &c.vocab_size}, std::pair{"hidden_size", &c.hidden_size},
                          std::pair{"intermediate_size", &c.intermediate_size},
                          std::pair{"num_hidden_layers", &c.num_hidden_layers},
                          std::pair{"num_attention_heads", &c.num_attention_heads},
                          std::pair{"num_key_value_heads", &c.num_key_value_heads},
                          std::pair{"head_dim", &c.head_dim},
                          std::pair{"max_position_embeddings", &c.max_position_embeddings}}) {
    if (auto ok = size(key, *out); !ok) return std::unexpected(ok.error());
  }
  auto number = [&](const char* key, double& out) -> Result<void> {
    auto it = doc.find(key);
    if (it == doc.end()) return fail(std::string("config.json: missing field `") + key + "`");
    if (!it->is_number() || !(it->get<double>() > 0)) {
      return fail(std::string("config.json: `") + key + "` must be a positive number");
    }
    out = it->get<double>();
    return {};
  };
  if (auto ok = number("rms_norm_eps", c.rms_norm_eps); !ok) return std::unexpected(ok.error());
  if (auto ok = number("rope_theta", c.rope_theta); !ok) return std::unexpected(ok.error());
  if (auto it = doc.find("tie_word_embeddings"); it != doc.end()) {
    if (!it->is_boolean()) return fail("config.json: `tie_word_embeddings` must be true or false");
    c.tie_word_embeddings = it->get<bool>();
  }
  if (auto it = doc.find("attention_bias"); it != doc.end() && it->is_boolean() && it->get<bool>()) {
    return fail("config.json: attention biases are not supported");
  }
  if (c.num_attention_heads % c.num_key_value_heads != 0) {
    return fail("config.json: `num_attention_heads` is not a multiple of `num_key_value_heads`");
  }
  if (c.head_dim % 2 != 0) return fail("config.json: `head_dim` must be even");
  return c;
}

QwenEngine::QwenEngine(std::unique_ptr<Qwen3Model> model, Device device, TokenOutputStream stream,
                       std::vector<std::uint32_t> eos)
    : model_(std::move(model)),
      device_(device),
      token_stream_(std::make_unique<TokenOutputStream>(std::move(stream))),
      eos_token_ids_(std::move(eos)) {}

QwenEngine::QwenEngine(QwenEngine&&) noexcept = default;
QwenEngine& QwenEngine::operator=(QwenEngine&&) noexcept = default;
QwenEngine::~QwenEngine() = default;

const Qwen3Config& QwenEngine::config() const { return model_->config(); }

Result<QwenEngine> QwenEngine::load(QwenLoadOptions options) {
  std::vector<std::filesystem::path> weight_paths = std::move(options.weight_files);
  if (options.adapter_path) {
    DADID_ASSIGN_OR_RETURN(auto dir, resolve_adapter_dir(*options.adapter_path));
    DADID_ASSIGN_OR_RETURN(auto merged, ensure_merged_weights(MergeRequest{dir, weight_paths, std::nullopt}));
    weight_paths = {std::move(merged)};
  }

  DADID_ASSIGN_OR_RETURN(auto tok, tokenizer::Tokenizer::from_file(options.tokenizer_file));
  TokenOutputStream stream(std::move(tok));

  std::vector<std::uint32_t> eos;
  for (const char* text : {"<|endoftext|>", "<|im_end|>"}) {
    if (auto id = stream.get_token(text)) eos.push_back(*id);
  }
  if (eos.empty()) return fail("cannot find Qwen EOS tokens in tokenizer");

  DADID_ASSIGN_OR_RETURN(const Device device, open_device(options.cpu));
  const auto dtype = device == Device::Cpu ? tensor::DType::F32 : tensor::DType::BF16;

  DADID_ASSIGN_OR_RETURN(auto weights, WeightStore::open(weight_paths));
  DADID_ASSIGN_OR_RETURN(const std::string config_text, read_model_file(options.config_file));
  DADID_ASSIGN_OR_RETURN(const Qwen3Config config, parse_qwen3_config(config_text));
  DADID_ASSIGN_OR_RETURN(auto model, Qwen3Model::build(config, std::move(weights), dtype));
  return QwenEngine(std::move(model), device, std::move(stream), std::move(eos));
}

template <class OnPiece>
Result<std::pair<std::size_t, std::size_t>> QwenEngine::run(std::string_view prompt, const GenerateParams& params,
                                                            OnPiece&& on_piece) {
  model_->clear_cache();
  token_stream_->clear();
  auto sampler = Sampler::create(params);
  if (!sampler) return std::unexpected(std::move(sampler.error()));
  if (auto ok = check_repeat_penalty(params.repeat_penalty); !ok) return std::unexpected(ok.error());

  auto enc = token_stream_->tokenizer().encode(prompt, true);
  if (!enc) return std::unexpected(std::move(enc.error()));
  std::vector<std::uint32_t> tokens = std::move(enc->ids);
  const std::size_t prompt_tokens = tokens.size();
  if (prompt_tokens == 0) return fail("the prompt encodes to no tokens");

  std::vector<float> logits;
  std::size_t generated = 0;
  for (std::size_t i = 0; i < params.sample_len; ++i) {
    const std::size_t pos = i == 0 ? 0 : tokens.size() - 1;
    std::span<const std::uint32_t> input =
        i == 0 ? std::span<const std::uint32_t>(tokens) : std::span<const std::uint32_t>(&tokens.back(), 1);
    auto out = model_->forward(input, pos);
    if (!out) return std::unexpected(std::move(out.error()));
    logits.assign(out->begin(), out->end());

    if (params.repeat_penalty != 1.0f) {
      const std::size_t w = std::min(params.repeat_last_n, tokens.size());
      apply_repeat_penalty(logits, params.repeat_penalty, std::span(tokens).last(w));
    }
    auto next = sampler->sample(logits);
    if (!next) return std::unexpected(std::move(next.error()));
    tokens.push_back(*next);
    ++generated;
    if (std::find(eos_token_ids_.begin(), eos_token_ids_.end(), *next) != eos_token_ids_.end()) break;
    auto piece = token_stream_->next_token(*next);
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (*piece && !(*piece)->empty() && !on_piece(**piece)) break;
  }
  auto rest = token_stream_->decode_rest();
  if (!rest) return std::unexpected(std::move(rest.error()));
  if (*rest && !(*rest)->empty()) (void)on_piece(**rest);
  return std::pair{prompt_tokens, generated};
}

Result<GenerateOutput> QwenEngine::generate(std::string_view prompt, const GenerateParams& params) {
  GenerateOutput out;
  auto counts = run(prompt, params, [&](std::string_view piece) {
    out.text += piece;
    return true;
  });
  if (!counts) return std::unexpected(std::move(counts.error()));
  out.prompt_tokens = counts->first;
  out.generated_tokens = counts->second;
  return out;
}

Result<std::pair<std::size_t, std::size_t>> QwenEngine::generate_streaming(std::string_view prompt,
                                                                           const GenerateParams& params,
                                                                           const PieceSink& sink) {
  return run(prompt, params, [&](std::string_view piece) { return sink(piece); });
}

Result<std::vector<float>> QwenEngine::forward_for_testing(std::span<const std::uint32_t> ids, std::size_t pos) {
  auto out = model_->forward(ids, pos);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::vector<float>(out->begin(), out->end());
}

void QwenEngine::clear_cache_for_testing() { model_->clear_cache(); }

}  // namespace qx_slm::engines
