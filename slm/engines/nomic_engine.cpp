#include "slm/engines/nomic_engine.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "slm/engines/model_files.hpp"
#include "slm/engines/nomic_model.hpp"
#include "slm/engines/weights.hpp"

namespace qx_slm::engines {

Result<NomicConfig> parse_nomic_config(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("config.json is not valid JSON");
  if (!doc.is_object()) return fail("config.json is not a JSON object");
  NomicConfig c;
  for (auto [key, out] : {std::pair{"n_embd", &c.n_embd}, std::pair{"n_head", &c.n_head},
                          std::pair{"n_layer", &c.n_layer}, std::pair{"n_inner", &c.n_inner},
                          std::pair{"type_vocab_size", &c.type_vocab_size}}) {
    auto it = doc.find(key);
    if (it == doc.end()) return fail(std::string("config.json: missing field `") + key + "`");
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0) {
      return fail(std::string("config.json: `") + key + "` must be a positive integer");
    }
    *out = it->get<std::size_t>();
  }
  for (auto [key, out] : {std::pair{"layer_norm_epsilon", &c.layer_norm_epsilon},
                          std::pair{"rotary_emb_base", &c.rotary_emb_base}}) {
    auto it = doc.find(key);
    if (it == doc.end()) return fail(std::string("config.json: missing field `") + key + "`");
    if (!it->is_number() || !(it->get<double>() > 0)) {
      return fail(std::string("config.json: `") + key + "` must be a positive number");
    }
    *out = it->get<double>();
  }
  // Variants of the architecture this encoder does not implement are refused
  // by name rather than computed wrongly.
  auto flag_is = [&](const char* key, bool want) {
    auto it = doc.find(key);
    return it == doc.end() || it->is_null() || (it->is_boolean() && it->get<bool>() == want);
  };
  for (const char* key : {"qkv_proj_bias", "mlp_fc1_bias", "mlp_fc2_bias", "prenorm", "rotary_emb_interleaved",
                          "causal"}) {
    if (!flag_is(key, false)) return fail(std::string("config.json: `") + key + "` true is not supported");
  }
  if (auto it = doc.find("rotary_emb_fraction"); it != doc.end() && !(it->is_number() && it->get<double>() == 1.0)) {
    return fail("config.json: only `rotary_emb_fraction` 1.0 is supported");
  }
  if (auto it = doc.find("activation_function"); it != doc.end() && *it != "swiglu") {
    return fail("config.json: only the swiglu activation is supported");
  }
  if (c.n_embd % c.n_head != 0 || (c.n_embd / c.n_head) % 2 != 0) {
    return fail("config.json: `n_embd` must split into heads of an even size");
  }
  return c;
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
  tok.set_padding(padding);

  DADID_ASSIGN_OR_RETURN(const Device device, open_device(options.cpu));
  DADID_ASSIGN_OR_RETURN(auto weights, WeightStore::open({options.weight_file}));
  DADID_ASSIGN_OR_RETURN(auto model, NomicModel::build(config, std::move(weights)));
  return NomicEngine(std::move(model), std::move(tok), device);
}

Result<std::vector<std::vector<float>>> NomicEngine::embed(std::span<const std::string> texts) const {
  std::vector<std::vector<float>> out;
  if (texts.empty()) return out;
  auto enc = tokenizer_.encode_batch(std::vector<std::string>(texts.begin(), texts.end()), true);
  if (!enc) return std::unexpected(std::move(enc.error()));
  const std::size_t batch = enc->size(), len = enc->front().ids.size();
  std::vector<std::uint32_t> ids, mask;
  ids.reserve(batch * len), mask.reserve(batch * len);
  for (std::size_t b = 0; b < batch; ++b) {
    const auto& e = (*enc)[b];
    if (e.ids.size() != len || e.attention_mask.size() != len) return fail("the tokenizer did not pad the batch");
    std::size_t kept = 0;
    for (auto m : e.attention_mask) kept += m != 0;
    // An all-padding row would pool to 0/0.
    if (kept == 0) return fail("text " + std::to_string(b) + " has no tokens to embed");
    ids.insert(ids.end(), e.ids.begin(), e.ids.end());
    mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
  }
  if (len == 0) return fail("the texts encode to no tokens");
  auto hidden = model_->forward(ids, mask, batch, len);
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  const std::size_t D = model_->config().n_embd;
  out.reserve(batch);
  for (std::size_t b = 0; b < batch; ++b) {
    std::vector<double> sum(D, 0.0);
    double count = 0;
    for (std::size_t t = 0; t < len; ++t) {
      if (mask[b * len + t] == 0) continue;
      const float* row = hidden->data() + (b * len + t) * D;
      for (std::size_t d = 0; d < D; ++d) sum[d] += row[d];
      count += 1;
    }
    double norm2 = 0;
    for (auto& s : sum) s /= count, norm2 += s * s;
    const double norm = std::sqrt(norm2);
    if (!(norm > 0) || !std::isfinite(norm)) return fail("text " + std::to_string(b) + " pooled to a vector without a direction");
    std::vector<float> v(D);
    for (std::size_t d = 0; d < D; ++d) v[d] = static_cast<float>(sum[d] / norm);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace qx_slm::engines
