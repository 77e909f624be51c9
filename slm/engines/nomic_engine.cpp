/*
 * Turns texts into unit-length embedding vectors with a locally stored encoder model. Loading runs
 * in stages, each needing the one before to succeed: config.json is decoded and checked, the
 * tokenizer is set to pad batches, the device and weights are opened, and the model is built from
 * them. Embedding then encodes a batch of texts, flattens it into id and mask arrays, runs the
 * model, averages each text's unmasked token vectors and scales the mean to length 1. The mask
 * made by the tokenizer drives both the forward pass and the averaging, so the two must see the
 * same row layout.
 */
#include "slm/engines/nomic_engine.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "dadid_json/record.hpp"
#include "slm/engines/model_files.hpp"
#include "slm/engines/nomic_model.hpp"
#include "slm/engines/weights.hpp"

namespace qx_slm::engines {

namespace {

namespace cj = config_json;
namespace json = dadid::json;

// config.json as read: the members the encoder is built from, and those that
// name variants of the architecture this encoder does not implement (refused
// by name rather than computed wrongly).
struct NomicConfigFile {
  std::size_t n_embd = 0;
  std::size_t n_head = 0;
  std::size_t n_layer = 0;
  std::size_t n_inner = 0;
  std::size_t type_vocab_size = 0;
  double layer_norm_epsilon = 1e-12;
  double rotary_emb_base = 10000;
  std::size_t n_positions = kDefaultNomicPositions;
  // These stay raw JSON so that check_nomic_config can judge a value of any type and answer in its
  // own words, instead of the decoder failing on an unexpected type.
  std::optional<nlohmann::json> qkv_proj_bias;
  std::optional<nlohmann::json> mlp_fc1_bias;
  std::optional<nlohmann::json> mlp_fc2_bias;
  std::optional<nlohmann::json> prenorm;
  std::optional<nlohmann::json> rotary_emb_interleaved;
  std::optional<nlohmann::json> causal;
  std::optional<nlohmann::json> rotary_emb_fraction;
  std::optional<nlohmann::json> activation_function;
};
DADID_JSON_READ_RECORD(NomicConfigFile);

// Returns the refusal message, or nullopt when the config can be used. The messages begin with
// "config.json" because read_failure passes such text through unchanged and replaces unrecognised
// wording with a general one.
std::optional<std::string> check_nomic_config(const NomicConfigFile& c) {
  for (const auto& [key, value] : {std::pair{"qkv_proj_bias", &c.qkv_proj_bias}, std::pair{"mlp_fc1_bias", &c.mlp_fc1_bias},
                                   std::pair{"mlp_fc2_bias", &c.mlp_fc2_bias}, std::pair{"prenorm", &c.prenorm},
                                   std::pair{"rotary_emb_interleaved", &c.rotary_emb_interleaved},
                                   std::pair{"causal", &c.causal}}) {
    // Passes only when the member is absent or literally false; 0 or "false" is refused too. The
    // type test has to come first, since get<bool>() throws on a value that is not a boolean.
    if (*value && !((*value)->is_boolean() && !(*value)->get<bool>())) return std::string("config.json: `") + key + "` true is not supported";
  }
  // Both 1 and 1.0 pass, as the number is compared as a double.
  if (c.rotary_emb_fraction && !(c.rotary_emb_fraction->is_number() && c.rotary_emb_fraction->get<double>() == 1.0)) {
    return "config.json: only `rotary_emb_fraction` 1.0 is supported";
  }
  if (c.activation_function && *c.activation_function != "swiglu") {
    return "config.json: only the swiglu activation is supported";
  }
  // Rotary encoding turns components in pairs, hence the even head size: 768 over 12 heads gives
  // 64 and passes, 12 over 4 gives 3 and is refused. The modulo needs a nonzero n_head, which
  // PositiveInteger ensures.
  if (c.n_embd % c.n_head != 0 || (c.n_embd / c.n_head) % 2 != 0) {
    return "config.json: `n_embd` must split into heads of an even size";
  }
  return std::nullopt;
}

// Each name with a codec appears twice, once as the member to look up and once for the codec's
// error text, so change both together.
constexpr auto kNomicConfigFile =
    json::record<NomicConfigFile>(
        "NomicConfig", json::required("n_embd", &NomicConfigFile::n_embd).with_codec<cj::PositiveInteger<"n_embd">>(),
        json::required("n_head", &NomicConfigFile::n_head).with_codec<cj::PositiveInteger<"n_head">>(),
        json::required("n_layer", &NomicConfigFile::n_layer).with_codec<cj::PositiveInteger<"n_layer">>(),
        json::required("n_inner", &NomicConfigFile::n_inner).with_codec<cj::PositiveInteger<"n_inner">>(),
        json::required("type_vocab_size", &NomicConfigFile::type_vocab_size)
            .with_codec<cj::PositiveInteger<"type_vocab_size">>(),
        json::required("layer_norm_epsilon", &NomicConfigFile::layer_norm_epsilon)
            .with_codec<cj::PositiveNumber<"layer_norm_epsilon">>(),
        json::required("rotary_emb_base", &NomicConfigFile::rotary_emb_base)
            .with_codec<cj::PositiveNumber<"rotary_emb_base">>(),
        json::defaulted("n_positions", &NomicConfigFile::n_positions).with_codec<cj::PositiveInteger<"n_positions">>(),
        json::optional("qkv_proj_bias", &NomicConfigFile::qkv_proj_bias),
        json::optional("mlp_fc1_bias", &NomicConfigFile::mlp_fc1_bias),
        json::optional("mlp_fc2_bias", &NomicConfigFile::mlp_fc2_bias),
        json::optional("prenorm", &NomicConfigFile::prenorm),
        json::optional("rotary_emb_interleaved", &NomicConfigFile::rotary_emb_interleaved),
        json::optional("causal", &NomicConfigFile::causal),
        json::optional("rotary_emb_fraction", &NomicConfigFile::rotary_emb_fraction),
        json::optional("activation_function", &NomicConfigFile::activation_function))
        .objects_only()
        .check(&check_nomic_config);
DADID_JSON_READ_RECORD_IMPL(NomicConfigFile, kNomicConfigFile)

}  // namespace

// The values are passed by position and several share a type, so a swapped pair would still
// compile. The variant members are dropped here, having served only the check.
Result<NomicConfig> parse_nomic_config(std::string_view text) {
  DADID_ASSIGN_OR_RETURN(const NomicConfigFile f, cj::read<NomicConfigFile>(text));
  return NomicConfig{f.n_embd,  f.n_head,          f.n_layer, f.n_inner, f.type_vocab_size, f.layer_norm_epsilon,
                     f.rotary_emb_base, f.n_positions};
}

NomicEngine::NomicEngine(std::unique_ptr<NomicModel> model, tokenizer::Tokenizer tokenizer, Device device)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), device_(device) {}
NomicEngine::NomicEngine(NomicEngine&&) noexcept = default;
NomicEngine& NomicEngine::operator=(NomicEngine&&) noexcept = default;
NomicEngine::~NomicEngine() = default;

Result<NomicEngine> NomicEngine::load(NomicLoadOptions options) {
  DADID_ASSIGN_OR_RETURN(const std::string config_text, read_model_file(options.config_file));
  DADID_ASSIGN_OR_RETURN(const NomicConfig config, parse_nomic_config(config_text));

  DADID_ASSIGN_OR_RETURN(auto tok, tokenizer::Tokenizer::from_file(options.tokenizer_file));
  // Pad every batch to its longest text; the file's other padding settings stay.
  tokenizer::PaddingParams padding = tok.padding().value_or(tokenizer::PaddingParams{});
  padding.fixed_length.reset();
  // Padding is set even when the tokenizer file has none, because embed refuses rows of unequal
  // length.
  tok.set_padding(padding);

  DADID_ASSIGN_OR_RETURN(const Device device, open_device(options.cpu));
  DADID_ASSIGN_OR_RETURN(auto weights, WeightStore::open({options.weight_file}));
  DADID_ASSIGN_OR_RETURN(auto model, NomicModel::build(config, std::move(weights)));
  return NomicEngine(std::move(model), std::move(tok), device);
}

std::size_t NomicEngine::max_positions() const { return model_->config().n_positions; }

// Stops at the first text that fails to encode, so the result can be shorter than the input; entry
// i still belongs to texts[i]. Encoding one text at a time keeps a longer neighbour from padding
// the count.
std::vector<std::size_t> NomicEngine::token_counts(std::span<const std::string> texts) const {
  std::vector<std::size_t> counts;
  counts.reserve(texts.size());
  for (const auto& text : texts) {
    auto enc = tokenizer_.encode(text, true);
    if (!enc) break;
    counts.push_back(enc->ids.size());
  }
  return counts;
}

// Gives one vector per text in input order, and a single bad text fails the whole batch. The stop
// flag is only handed to the model's forward pass.
Result<std::vector<std::vector<float>>> NomicEngine::embed(std::span<const std::string> texts,
                                                           const std::atomic<bool>* stop) const {
  std::vector<std::vector<float>> out;
  if (texts.empty()) return out;
  auto enc = tokenizer_.encode_batch(std::vector<std::string>(texts.begin(), texts.end()), true);
  if (!enc) return std::unexpected(std::move(enc.error()));
  const std::size_t batch = enc->size(), len = enc->front().ids.size();
  std::vector<std::uint32_t> ids, mask;
  ids.reserve(batch * len), mask.reserve(batch * len);
  for (std::size_t b = 0; b < batch; ++b) {
    const auto& e = (*enc)[b];
    // Rows are addressed as b * len + t from here on, so one of another length would shift all
    // those after it.
    if (e.ids.size() != len || e.attention_mask.size() != len) return fail("the tokenizer did not pad the batch");
    std::size_t kept = 0;
    for (auto m : e.attention_mask) kept += m != 0;
    // An all-padding row would pool to 0/0.
    if (kept == 0) return fail("text " + std::to_string(b) + " has no tokens to embed");
    ids.insert(ids.end(), e.ids.begin(), e.ids.end());
    mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
  }
  if (len == 0) return fail("the texts encode to no tokens");
  auto hidden = model_->forward(ids, mask, batch, len, stop);
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  const std::size_t D = model_->config().n_embd;
  out.reserve(batch);
  for (std::size_t b = 0; b < batch; ++b) {
    std::vector<double> sum(D, 0.0);
    double count = 0;
    for (std::size_t t = 0; t < len; ++t) {
      if (mask[b * len + t] == 0) continue;
      // The output is flat, D floats per token: with len 4 and D 3, token 2 of text 1 starts at (4
      // + 2) * 3 = 18.
      const float* row = hidden->data() + (b * len + t) * D;
      for (std::size_t d = 0; d < D; ++d) sum[d] += row[d];
      count += 1;
    }
    double norm2 = 0;
    // The division comes before the square, so norm2 is that of the mean. Sums of 6 and 8 over two
    // tokens give 3 and 4, norm 5, and finally 0.6 and 0.8.
    for (auto& s : sum) s /= count, norm2 += s * s;
    const double norm = std::sqrt(norm2);
    // Written as !(norm > 0) so that NaN is caught along with zero.
    if (!(norm > 0) || !std::isfinite(norm)) return fail("text " + std::to_string(b) + " pooled to a vector without a direction");
    std::vector<float> v(D);
    for (std::size_t d = 0; d < D; ++d) v[d] = static_cast<float>(sum[d] / norm);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace qx_slm::engines
