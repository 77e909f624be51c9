/*
 * Turns a batch of token ids into one vector per token position, in a single pass that keeps
 * nothing between calls. The build step looks up each tensor by name and shape in the weight
 * store, which the model then owns, so a finished model has its layers ready to read. The forward
 * pass checks its input, embeds the ids, then sends one activation buffer through the layers, each
 * adding an attention result and an MLP result to it and normalising after each addition. Its work
 * buffers are local to the call, and failures from the matrix products are passed straight back.
 */
#include "slm/engines/nomic_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "slm/engines/linear.hpp"
#include "slm/tensor/compute_pool.hpp"
#include "slm/tensor/kernels.hpp"

namespace qx_slm::engines {

namespace {

// Query rows scored at a time, which bounds the score buffer: at 2048 tokens it holds 256 × 2048
// floats (2 MiB), not 2048 × 2048 (16 MiB).
constexpr std::size_t kQueryBlock = 256;

// Softmax of one row over the keys whose mask is set; masked keys get 0.
void masked_softmax(float* s, const std::uint32_t* mask, std::size_t n) {
  // Subtracting the largest unmasked score keeps every exponent at or below 0, so exp cannot
  // overflow. Scores 2, 5, 1 with the middle key masked give max 2, then 1, 0, 0.368, and after
  // division 0.731, 0, 0.269.
  float max = -std::numeric_limits<float>::infinity();
  for (std::size_t t = 0; t < n; ++t) {
    if (mask[t] != 0) max = std::max(max, s[t]);
  }
  double sum = 0;
  for (std::size_t t = 0; t < n; ++t) {
    s[t] = mask[t] != 0 ? std::exp(s[t] - max) : 0.0f;
    sum += s[t];
  }
  const float inv = static_cast<float>(1.0 / sum);
  for (std::size_t t = 0; t < n; ++t) s[t] *= inv;
}

}  // namespace

Result<std::unique_ptr<NomicModel>> NomicModel::build(const NomicConfig& c, WeightStore weights) {
  // The store moves into the model before any lookup, so the norm pointers taken below come from
  // the store that lives as long as the model.
  std::unique_ptr<NomicModel> m(new NomicModel(c, std::move(weights)));
  auto& w = m->weights_;
  using tensor::DType;
  const std::size_t D = c.n_embd, I = c.n_inner;
  auto mat = [&](const std::string& name, std::size_t rows, std::size_t cols) {
    return w.get(name, std::array{rows, cols}, DType::F32);
  };
  auto vec = [&](const std::string& name, std::size_t n) { return w.vector_f32(name, n); };
  // The word embeddings hold the padded vocabulary: their row count comes
  // from the weights, not from the configuration.
  const auto* word_shape = w.shape("embeddings.word_embeddings.weight");
  if (word_shape == nullptr) return fail("missing tensor embeddings.word_embeddings.weight in the weights");
  if (word_shape->size() != 2 || word_shape->front() == 0) {
    return fail("tensor embeddings.word_embeddings.weight is not a matrix of rows");
  }
  QX_TRY_SET(m->word_, mat("embeddings.word_embeddings.weight", word_shape->front(), D));
  QX_TRY_SET(m->type_, mat("embeddings.token_type_embeddings.weight", c.type_vocab_size, D));
  QX_TRY_SET(m->emb_ln_w_, vec("emb_ln.weight", D));
  QX_TRY_SET(m->emb_ln_b_, vec("emb_ln.bias", D));
  for (std::size_t i = 0; i < c.n_layer; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    Layer l;
    // One matrix yields query, key and value together, hence 3 * D output rows.
    QX_TRY_SET(l.wqkv, mat(p + "attn.Wqkv.weight", 3 * D, D));
    QX_TRY_SET(l.out, mat(p + "attn.out_proj.weight", D, D));
    QX_TRY_SET(l.fc11, mat(p + "mlp.fc11.weight", I, D));
    QX_TRY_SET(l.fc12, mat(p + "mlp.fc12.weight", I, D));
    QX_TRY_SET(l.fc2, mat(p + "mlp.fc2.weight", D, I));
    QX_TRY_SET(l.norm1_w, vec(p + "norm1.weight", D));
    QX_TRY_SET(l.norm1_b, vec(p + "norm1.bias", D));
    QX_TRY_SET(l.norm2_w, vec(p + "norm2.weight", D));
    QX_TRY_SET(l.norm2_b, vec(p + "norm2.bias", D));
    m->layers_.push_back(l);
  }
  // Must follow the last lookup, when every tensor the model uses has been requested.
  w.release_unused();
  return m;
}

Result<std::vector<float>> NomicModel::forward(std::span<const std::uint32_t> ids,
                                               std::span<const std::uint32_t> mask, std::size_t batch,
                                               std::size_t len, const std::atomic<bool>* stop) const {
  // Relaxed order is enough: only the flag's own value matters, and no other data is read on the
  // strength of it.
  const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  const std::size_t D = cfg_.n_embd, H = cfg_.n_head, hd = D / H, I = cfg_.n_inner, rows = batch * len;
  const float eps = static_cast<float>(cfg_.layer_norm_epsilon);
  if (ids.size() != rows || mask.size() != rows) return fail("token ids and mask do not match the batch shape");
  // Ids index the embedding rows directly below, so each is checked first, masked positions
  // included, since those are embedded too.
  for (std::uint32_t id : ids) {
    if (id >= word_.rows) {
      return fail("token id " + std::to_string(id) + " is outside the model's " + std::to_string(word_.rows) +
                  " embedding rows");
    }
  }
  // Sized once and reused by every layer; scores holds one block of one head.
  std::vector<float> x(rows * D), qkv(rows * 3 * D), q(rows * D), k(rows * D), v(rows * D), att(rows * D),
      tmp(rows * D), a(rows * I), g(rows * I), scores(std::min(len, kQueryBlock) * len);
  Linear linear;

  // Word embedding plus the type-0 row, then the embedding norm.
  const float* type0 = type_.f32();
  for (std::size_t r = 0; r < rows; ++r) {
    const float* wr = word_.f32() + static_cast<std::size_t>(ids[r]) * D;
    for (std::size_t d = 0; d < D; ++d) x[r * D + d] = wr[d] + type0[d];
  }
  tensor::layer_norm(x.data(), x.data(), emb_ln_w_, emb_ln_b_, rows, D, eps);

  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  for (const Layer& L : layers_) {
    if (stopped()) return fail(kStoppedMessage);
    if (auto ok = linear.apply(L.wqkv, x.data(), rows, qkv.data()); !ok) return std::unexpected(ok.error());
    // With D = 768, columns 0-767 are the query, 768-1535 the key and 1536-2303 the value.
    for (std::size_t r = 0; r < rows; ++r) {
      std::copy_n(qkv.data() + r * 3 * D, D, q.data() + r * D);
      std::copy_n(qkv.data() + r * 3 * D + D, D, k.data() + r * D);
      std::copy_n(qkv.data() + r * 3 * D + 2 * D, D, v.data() + r * D);
    }
    // One call per text, so positions restart with each text instead of running on through the
    // batch. Values are not rotated.
    for (std::size_t b = 0; b < batch; ++b) {
      tensor::rope(q.data() + b * len * D, len, H, hd, 0, cfg_.rotary_emb_base);
      tensor::rope(k.data() + b * len * D, len, H, hd, 0, cfg_.rotary_emb_base);
    }
    for (std::size_t b = 0; b < batch; ++b) {
      if (stopped()) return fail(kStoppedMessage);
      const std::uint32_t* m = mask.data() + b * len;
      for (std::size_t h = 0; h < H; ++h) {
        // Heads lie side by side within a row, so a head is reached by its column offset and a
        // stride of D.
        const float* K = k.data() + b * len * D + h * hd;
        const float* V = v.data() + b * len * D + h * hd;
        // A text of 600 tokens runs as blocks of 256, 256 and 88 queries, each against all 600
        // keys.
        for (std::size_t i0 = 0; i0 < len; i0 += kQueryBlock) {
          const std::size_t n = std::min(kQueryBlock, len - i0);
          const float* Q = q.data() + (b * len + i0) * D + h * hd;
          auto ok = tensor::sgemm(false, true, n, len, hd, scale, Q, D, K, D, 0.0f, scores.data(), len);
          if (!ok) return std::unexpected(ok.error());
          for (std::size_t r = 0; r < n; ++r) masked_softmax(scores.data() + r * len, m, len);
          // Each head writes its own hd columns of att, so the heads end up joined without a copy.
          ok = tensor::sgemm(false, false, n, hd, len, 1.0f, scores.data(), len, V, D, 0.0f,
                             att.data() + (b * len + i0) * D + h * hd, D);
          if (!ok) return std::unexpected(ok.error());
        }
      }
    }
    if (auto ok = linear.apply(L.out, att.data(), rows, tmp.data()); !ok) return std::unexpected(ok.error());
    for (std::size_t i = 0; i < rows * D; ++i) x[i] += tmp[i];
    tensor::layer_norm(x.data(), x.data(), L.norm1_w, L.norm1_b, rows, D, eps);

    if (auto ok = linear.apply(L.fc11, x.data(), rows, a.data()); !ok) return std::unexpected(ok.error());
    if (auto ok = linear.apply(L.fc12, x.data(), rows, g.data()); !ok) return std::unexpected(ok.error());
    tensor::silu_mul(g.data(), g.data(), a.data(), rows * I);  // fc11(x) · silu(fc12(x))
    if (auto ok = linear.apply(L.fc2, g.data(), rows, tmp.data()); !ok) return std::unexpected(ok.error());
    for (std::size_t i = 0; i < rows * D; ++i) x[i] += tmp[i];
    tensor::layer_norm(x.data(), x.data(), L.norm2_w, L.norm2_b, rows, D, eps);
  }
  // Already normalised by the last layer; rows of masked positions are still included.
  return x;
}

}  // namespace qx_slm::engines
