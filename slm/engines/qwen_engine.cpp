/*
 * Turns a prompt into text with a Qwen3 model: it parses and checks the configuration, loads
 * tokenizer and weights, then repeatedly feeds tokens, samples the next id and releases decoded
 * text. `load` assembles what the engine owns and returns the first error it meets. `generate` and
 * `generate_streaming` share the loop in `run` and differ only in what they do with a piece. A run
 * begins by resetting the key/value cache and the detokeniser, both owned by the engine, so two
 * runs on one engine must not overlap.
 */
#include "slm/engines/qwen_engine.hpp"

#include <nlohmann/json.hpp>

#include "dadid_json/record.hpp"
#include "slm/engines/lora.hpp"
#include "slm/engines/model_files.hpp"
#include "slm/engines/qwen3_model.hpp"
#include "slm/engines/sampler.hpp"

namespace qx_slm::engines {

namespace {

namespace cj = config_json;
namespace json = dadid::json;

// config.json as read: the members the model is built from, and the one it
// refuses.
struct Qwen3ConfigFile {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t intermediate_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t num_key_value_heads = 0;
  std::size_t head_dim = 0;
  std::size_t max_position_embeddings = 0;
  // The initial values of this member and `rope_theta` are no fallback, because the record below
  // marks both as required; `tie_word_embeddings` is marked as defaulted.
  double rms_norm_eps = 1e-6;
  double rope_theta = 10000;
  bool tie_word_embeddings = false;
  std::optional<nlohmann::json> attention_bias;  // refused only when true
};
DADID_JSON_READ_RECORD(Qwen3ConfigFile);

std::optional<std::string> check_qwen3_config(const Qwen3ConfigFile& c) {
  // The member is kept as raw JSON, so an absent, null, false or non-boolean value passes and only
  // a literal true is refused.
  if (c.attention_bias && c.attention_bias->is_boolean() && c.attention_bias->get<bool>()) {
    return "config.json: attention biases are not supported";
  }
  // Query heads are split into equal groups, one per key/value head: 16 heads over 8 give groups
  // of 2, while 16 over 6 leave a remainder of 4 and are refused. The remainder needs a nonzero
  // divisor, so the count must already be known to be positive.
  if (c.num_attention_heads % c.num_key_value_heads != 0) {
    return "config.json: `num_attention_heads` is not a multiple of `num_key_value_heads`";
  }
  // RoPE rotates the components of a head in pairs, so an odd size would leave one without a
  // partner.
  if (c.head_dim % 2 != 0) return "config.json: `head_dim` must be even";
  return std::nullopt;
}

// Ties each JSON member to its field and codec. The cross-member rules sit in
// `check_qwen3_config`, since a codec sees one member alone.
constexpr auto kQwen3ConfigFile =
    json::record<Qwen3ConfigFile>(
        "Qwen3Config",
        json::required("vocab_size", &Qwen3ConfigFile::vocab_size).with_codec<cj::PositiveInteger<"vocab_size">>(),
        json::required("hidden_size", &Qwen3ConfigFile::hidden_size).with_codec<cj::PositiveInteger<"hidden_size">>(),
        json::required("intermediate_size", &Qwen3ConfigFile::intermediate_size)
            .with_codec<cj::PositiveInteger<"intermediate_size">>(),
        json::required("num_hidden_layers", &Qwen3ConfigFile::num_hidden_layers)
            .with_codec<cj::PositiveInteger<"num_hidden_layers">>(),
        json::required("num_attention_heads", &Qwen3ConfigFile::num_attention_heads)
            .with_codec<cj::PositiveInteger<"num_attention_heads">>(),
        json::required("num_key_value_heads", &Qwen3ConfigFile::num_key_value_heads)
            .with_codec<cj::PositiveInteger<"num_key_value_heads">>(),
        json::required("head_dim", &Qwen3ConfigFile::head_dim).with_codec<cj::PositiveInteger<"head_dim">>(),
        json::required("max_position_embeddings", &Qwen3ConfigFile::max_position_embeddings)
            .with_codec<cj::PositiveInteger<"max_position_embeddings">>(),
        json::required("rms_norm_eps", &Qwen3ConfigFile::rms_norm_eps).with_codec<cj::PositiveNumber<"rms_norm_eps">>(),
        json::required("rope_theta", &Qwen3ConfigFile::rope_theta).with_codec<cj::PositiveNumber<"rope_theta">>(),
        json::defaulted("tie_word_embeddings", &Qwen3ConfigFile::tie_word_embeddings)
            .with_codec<cj::Flag<"tie_word_embeddings">>(),
        json::optional("attention_bias", &Qwen3ConfigFile::attention_bias))
        .objects_only()
        .check(&check_qwen3_config);
DADID_JSON_READ_RECORD_IMPL(Qwen3ConfigFile, kQwen3ConfigFile)

}  // namespace

Result<Qwen3Config> parse_qwen3_config(std::string_view text) {
  DADID_ASSIGN_OR_RETURN(const Qwen3ConfigFile f, cj::read<Qwen3ConfigFile>(text));
  // The initialisation is positional, so this order must follow the declaration of `Qwen3Config`.
  // Eight members share one type, and swapping two of them would still compile.
  return Qwen3Config{f.vocab_size,          f.hidden_size,         f.intermediate_size, f.num_hidden_layers,
                     f.num_attention_heads, f.num_key_value_heads, f.head_dim,          f.max_position_embeddings,
                     f.rms_norm_eps,        f.rope_theta,          f.tie_word_embeddings};
}

QwenEngine::QwenEngine(std::unique_ptr<Qwen3Model> model, Device device, TokenOutputStream stream,
                       std::vector<std::uint32_t> eos)
    : model_(std::move(model)),
      device_(device),
      token_stream_(std::make_unique<TokenOutputStream>(std::move(stream))),
      eos_token_ids_(std::move(eos)) {}

// The moves and the destructor are defined here because the header only forward-declares
// `Qwen3Model`, and `unique_ptr` needs the complete type to delete it. A moved-from engine holds
// null pointers and must not be used beyond assignment or destruction.
QwenEngine::QwenEngine(QwenEngine&&) noexcept = default;
QwenEngine& QwenEngine::operator=(QwenEngine&&) noexcept = default;
QwenEngine::~QwenEngine() = default;

const Qwen3Config& QwenEngine::config() const { return model_->config(); }

Result<QwenEngine> QwenEngine::load(QwenLoadOptions options) {
  std::vector<std::filesystem::path> weight_paths = std::move(options.weight_files);
  if (options.adapter_path) {
    DADID_ASSIGN_OR_RETURN(auto dir, resolve_adapter_dir(*options.adapter_path));
    // The merged file replaces the whole list of base weights, so the rest of the load is the same
    // with or without an adapter.
    DADID_ASSIGN_OR_RETURN(auto merged, ensure_merged_weights(MergeRequest{dir, weight_paths, std::nullopt}));
    weight_paths = {std::move(merged)};
  }

  DADID_ASSIGN_OR_RETURN(auto tok, tokenizer::Tokenizer::from_file(options.tokenizer_file));
  TokenOutputStream stream(std::move(tok));

  std::vector<std::uint32_t> eos;
  for (const char* text : {"<|endoftext|>", "<|im_end|>"}) {
    // Either marker is enough. With neither, a generation could end only by its length, the
    // position limit or the sink, so the load fails instead.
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
  // The first step feeds position 0, and `forward` requires the position to equal the number of
  // cached ones, so leftovers of an earlier run have to go first.
  model_->clear_cache();
  token_stream_->clear();
  // A new sampler per run restarts the random sequence from the seed, so equal logits and
  // parameters give equal draws.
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
  const std::size_t positions = model_->config().max_position_embeddings;
  for (std::size_t i = 0; i < params.sample_len; ++i) {
    // The last sampled token has no position left to be fed at: the answer
    // ends here, with what was generated.
    if (i > 0 && tokens.size() > positions) break;
    // After the first step the cache holds every token but the newest, which is fed alone. With a
    // 5-token prompt, step 1 sees 6 tokens and feeds the last at position 5. With 8 positions that
    // prompt yields at most 4 tokens: the fourth makes 9, and the loop stops.
    const std::size_t pos = i == 0 ? 0 : tokens.size() - 1;
    std::span<const std::uint32_t> input =
        i == 0 ? std::span<const std::uint32_t>(tokens) : std::span<const std::uint32_t>(&tokens.back(), 1);
    auto out = model_->forward(input, pos);
    if (!out) return std::unexpected(std::move(out.error()));
    // Copied because the penalty edits the values in place, while the span from `forward` is
    // read-only and belongs to the model.
    logits.assign(out->begin(), out->end());

    if (params.repeat_penalty != 1.0f) {
      // The window may reach back into the prompt. The minimum keeps `last` within the tokens that
      // exist, and a `repeat_last_n` of 0 gives an empty window.
      const std::size_t w = std::min(params.repeat_last_n, tokens.size());
      apply_repeat_penalty(logits, params.repeat_penalty, std::span(tokens).last(w));
    }
    auto next = sampler->sample(logits);
    if (!next) return std::unexpected(std::move(next.error()));
    tokens.push_back(*next);
    ++generated;
    // Tested before decoding, so an end token counts as generated but its text never reaches the
    // caller.
    if (std::find(eos_token_ids_.begin(), eos_token_ids_.end(), *next) != eos_token_ids_.end()) break;
    auto piece = token_stream_->next_token(*next);
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (*piece && !(*piece)->empty() && !on_piece(**piece)) break;
  }
  // The detokeniser may still hold back text that no later token will complete, so it is flushed
  // once the loop ends.
  auto rest = token_stream_->decode_rest();
  if (!rest) return std::unexpected(std::move(rest.error()));
  if (*rest && !(*rest)->empty()) (void)on_piece(**rest);
  return std::pair{prompt_tokens, generated};
}

std::optional<std::string> QwenEngine::refuse(std::string_view prompt) const {
  const std::size_t limit = model_->config().max_position_embeddings;
  // A prompt the tokenizer cannot take fails in the generation, with its own cause.
  auto enc = token_stream_->tokenizer().encode(prompt, true);
  // A prompt that exactly fills the positions is accepted, since its own forward pass still yields
  // one token. The encoding uses the same arguments as `run`, so both count alike.
  if (!enc || enc->ids.size() <= limit) return std::nullopt;
  return "the prompt has " + std::to_string(enc->ids.size()) + " tokens, more than the model's limit of " +
         std::to_string(limit);
}

Result<GenerateOutput> QwenEngine::generate(std::string_view prompt, const GenerateParams& params) {
  GenerateOutput out;
  auto counts = run(prompt, params, [&](std::string_view piece) {
    out.text += piece;
    // Always goes on, so this run ends at an end token, the sample length, the position limit or
    // an error. On an error the text gathered so far is dropped.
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

// Does not reset the cache, so calls can continue one another; start again at position 0 only
// after `clear_cache_for_testing`. The result is a copy that outlives the next call.
Result<std::vector<float>> QwenEngine::forward_for_testing(std::span<const std::uint32_t> ids, std::size_t pos) {
  auto out = model_->forward(ids, pos);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::vector<float>(out->begin(), out->end());
}

void QwenEngine::clear_cache_for_testing() { model_->clear_cache(); }

}  // namespace qx_slm::engines
