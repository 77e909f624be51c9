#include "slm/engines/qwen3_model.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "slm/tensor/compute_pool.hpp"
#include "slm/tensor/convert.hpp"
#include "slm/tensor/gemm_bf16.hpp"
#include "slm/tensor/kernels.hpp"

namespace qx_slm::engines {

namespace {

// The caches grow by this many positions at a time.
constexpr std::size_t kCacheChunk = 256;
// Prompt rows per block of attention scores, so a long prompt never needs
// an n × n score matrix at once.
constexpr std::size_t kQueryBlock = 256;
// Cached positions per block of one decoding step's attention: 64 KiB of
// bf16 keys (128 KiB of f32), which stays in L2 while each query head of
// the group reads it.
constexpr std::size_t kKeyBlock = 256;
// Pieces of one kv group's q/k/v rows in a decoding step's attention job.
constexpr std::size_t kProjectPieces = 4;
// A decoding step's GEMVs over bf16 weights take x rounded to bf16 where the
// CPU multiplies bf16 pairs natively: the exact widening, not memory, bounds
// them at two threads. f32 weights stay exact, and so do attention's scores
// against the cache (a tenth of a step's bytes at 2,000 positions).
constexpr tensor::GemvInput kWeightInput = tensor::GemvInput::Bf16;

// Rotates one head in place with the cos/sin row of its position (the two
// halves of the head form the pairs).
void rotate(float* v, const float* cs, const float* sn, std::size_t half) {
  for (std::size_t i = 0; i < half; ++i) {
    const float a = v[i], b = v[i + half];
    v[i] = a * cs[i] - b * sn[i];
    v[i + half] = b * cs[i] + a * sn[i];
  }
}

// The start of row r of a matrix.
const void* row_ptr(const Matrix& m, std::size_t r) {
  return static_cast<const char*>(m.data) + r * m.cols * tensor::dtype_size(m.dtype);
}

void add(float* x, const float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] += y[i];
}

}  // namespace

Result<std::unique_ptr<Qwen3Model>> Qwen3Model::build(const Qwen3Config& c, WeightStore weights,
                                                      tensor::DType dtype) {
  std::unique_ptr<Qwen3Model> m(new Qwen3Model(c, std::move(weights), dtype));
  auto& w = m->weights_;
  using tensor::DType;
  const std::size_t hd = c.head_dim, nh = c.num_attention_heads, nkv = c.num_key_value_heads;
  auto mat = [&](const std::string& name, std::size_t rows, std::size_t cols) {
    return w.get(name, std::array{rows, cols}, dtype);
  };
  auto vec = [&](const std::string& name, std::size_t n) { return w.vector_f32(name, n); };
  QX_TRY_SET(m->embed_, mat("model.embed_tokens.weight", c.vocab_size, c.hidden_size));
  QX_TRY_SET(m->final_norm_, vec("model.norm.weight", c.hidden_size));
  if (c.tie_word_embeddings) {
    m->lm_head_ = m->embed_;
  } else {
    QX_TRY_SET(m->lm_head_, mat("lm_head.weight", c.vocab_size, c.hidden_size));
  }
  for (std::size_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    Layer l;
    QX_TRY_SET(l.q, mat(p + "self_attn.q_proj.weight", nh * hd, c.hidden_size));
    QX_TRY_SET(l.k, mat(p + "self_attn.k_proj.weight", nkv * hd, c.hidden_size));
    QX_TRY_SET(l.v, mat(p + "self_attn.v_proj.weight", nkv * hd, c.hidden_size));
    QX_TRY_SET(l.o, mat(p + "self_attn.o_proj.weight", c.hidden_size, nh * hd));
    QX_TRY_SET(l.gate, mat(p + "mlp.gate_proj.weight", c.intermediate_size, c.hidden_size));
    QX_TRY_SET(l.up, mat(p + "mlp.up_proj.weight", c.intermediate_size, c.hidden_size));
    QX_TRY_SET(l.down, mat(p + "mlp.down_proj.weight", c.hidden_size, c.intermediate_size));
    QX_TRY_SET(l.input_norm, vec(p + "input_layernorm.weight", c.hidden_size));
    QX_TRY_SET(l.post_norm, vec(p + "post_attention_layernorm.weight", c.hidden_size));
    QX_TRY_SET(l.q_norm, vec(p + "self_attn.q_norm.weight", hd));
    QX_TRY_SET(l.k_norm, vec(p + "self_attn.k_norm.weight", hd));
    m->layers_.push_back(l);
  }
  m->caches_.resize(c.num_hidden_layers);
  m->group_done_ = std::vector<std::atomic<std::uint32_t>>(nkv);
  w.release_unused();
  return m;
}

void Qwen3Model::reserve(std::size_t positions) {
  if (positions <= capacity_) return;
  const std::size_t cap =
      std::min(cfg_.max_position_embeddings, (positions + kCacheChunk - 1) / kCacheChunk * kCacheChunk);
  const std::size_t hd = cfg_.head_dim, nkv = cfg_.num_key_value_heads;
  auto regrow = [&](auto& buf) {
    using T = typename std::decay_t<decltype(buf)>::value_type;
    std::vector<T> grown(nkv * cap * hd);
    for (std::size_t h = 0; h < nkv; ++h) {
      std::copy_n(buf.data() + h * capacity_ * hd, cached_ * hd, grown.data() + h * cap * hd);
    }
    buf = std::move(grown);
  };
  for (auto& c : caches_) {
    if (dtype_ == tensor::DType::F32) {
      regrow(c.k32), regrow(c.v32);
    } else {
      regrow(c.k16), regrow(c.v16);
    }
  }
  capacity_ = cap;
}

void Qwen3Model::store_kv(Cache& c, const float* k, const float* v, std::size_t pos, std::size_t n) {
  const std::size_t hd = cfg_.head_dim, nkv = cfg_.num_key_value_heads;
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t h = 0; h < nkv; ++h) {
      const float* ks = k + (t * nkv + h) * hd;
      const float* vs = v + (t * nkv + h) * hd;
      const std::size_t at = (h * capacity_ + pos + t) * hd;
      if (dtype_ == tensor::DType::F32) {
        std::copy_n(ks, hd, c.k32.data() + at);
        std::copy_n(vs, hd, c.v32.data() + at);
      } else {
        for (std::size_t d = 0; d < hd; ++d) {
          c.k16[at + d] = tensor::f32_to_bf16(ks[d]);
          c.v16[at + d] = tensor::f32_to_bf16(vs[d]);
        }
      }
    }
  }
}

void Qwen3Model::widen_head(const Cache& c, bool values, std::size_t kvh, std::size_t t, float* out) const {
  const std::size_t at = kvh * capacity_ * cfg_.head_dim;
  tensor::bf16_to_f32((values ? c.v16 : c.k16).data() + at, out, t * cfg_.head_dim);
}

Result<void> Qwen3Model::attention(const Layer* layer, Cache& c, const float* q, std::size_t pos, std::size_t n,
                                   float* out, const float* project_from) {
  const std::size_t hd = cfg_.head_dim, nh = cfg_.num_attention_heads, nkv = cfg_.num_key_value_heads;
  const std::size_t group = nh / nkv, total = pos + n;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const bool f32 = dtype_ == tensor::DType::F32;
  const float eps = static_cast<float>(cfg_.rms_norm_eps);

  if (n == 1) {
    // One query, one job of ordered tasks: the q/k/v rows of kv group g in
    // a few pieces, then the attention of group g - 1, whose pieces were
    // claimed a group earlier and are done (or nearly) by then. A thread on
    // attention works beside one still streaming weights, and the job ends
    // on small tasks, so neither thread waits long for the other (one task
    // per group, rows and attention together, left a thread idle for up to
    // a whole group at the end of every layer). The norms, rotation and
    // cache write of a group's key ride with its attention.
    scores_.resize(nh * total);
    const std::size_t half = hd / 2, D = cfg_.hidden_size, qr = group * hd;
    const tensor::DType cache_type = f32 ? tensor::DType::F32 : tensor::DType::BF16;
    const std::size_t esize = f32 ? sizeof(float) : sizeof(std::uint16_t);
    auto attend_group = [&](std::size_t kvh) {
      float* kh = k_.data() + kvh * hd;
      tensor::rms_norm(kh, kh, layer->k_norm, 1, hd, eps);
      rotate(kh, rope_cos_.data(), rope_sin_.data(), half);
      const std::size_t base = kvh * capacity_ * hd, at = base + pos * hd;
      if (f32) {
        std::copy_n(kh, hd, c.k32.data() + at);
        std::copy_n(v_.data() + kvh * hd, hd, c.v32.data() + at);
      } else {
        for (std::size_t d = 0; d < hd; ++d) {
          c.k16[at + d] = tensor::f32_to_bf16(kh[d]);
          c.v16[at + d] = tensor::f32_to_bf16(v_[kvh * hd + d]);
        }
      }
      // The group's query heads share each block of keys and values while
      // it is in cache, so the cache is read from memory once.
      const char* K = f32 ? reinterpret_cast<const char*>(c.k32.data() + base)
                          : reinterpret_cast<const char*>(c.k16.data() + base);
      const char* V = f32 ? reinterpret_cast<const char*>(c.v32.data() + base)
                          : reinterpret_cast<const char*>(c.v16.data() + base);
      const std::size_t h0 = kvh * group, h1 = h0 + group;
      for (std::size_t h = h0; h < h1; ++h) {
        float* qh = q_.data() + h * hd;
        tensor::rms_norm(qh, qh, layer->q_norm, 1, hd, eps);
        rotate(qh, rope_cos_.data(), rope_sin_.data(), half);
      }
      for (std::size_t t0 = 0; t0 < total; t0 += kKeyBlock) {
        const std::size_t b = std::min(kKeyBlock, total - t0);
        for (std::size_t h = h0; h < h1; ++h) {
          tensor::GemvRows set{K + t0 * hd * esize, cache_type, b, scores_.data() + h * total + t0};
          (void)tensor::gemv(std::span(&set, 1), q_.data() + h * hd, hd);  // F32/BF16 cannot fail
        }
      }
      for (std::size_t h = h0; h < h1; ++h) {
        float* s = scores_.data() + h * total;
        for (std::size_t t = 0; t < total; ++t) s[t] *= scale;
        tensor::softmax(s, 1, total);
        std::fill_n(out + h * hd, hd, 0.0f);
      }
      thread_local std::vector<float> part_sum;
      part_sum.resize(hd);
      for (std::size_t t0 = 0; t0 < total; t0 += kKeyBlock) {
        const std::size_t b = std::min(kKeyBlock, total - t0);
        for (std::size_t h = h0; h < h1; ++h) {
          tensor::weighted_rows(V + t0 * hd * esize, cache_type, hd, scores_.data() + h * total + t0, b,
                                part_sum.data());
          add(out + h * hd, part_sum.data(), hd);
        }
      }
    };
    // Piece p of group g: a slice of whole grains of its rows of q, then of
    // k and v (a group's rows of each matrix are contiguous).
    const std::size_t rows = qr + 2 * hd, grains = (rows + 7) / 8, pieces = kProjectPieces;
    auto project = [&](std::size_t g, std::size_t p) {
      const std::size_t lo = std::min(rows, grains * p / pieces * 8);
      const std::size_t hi = std::min(rows, grains * (p + 1) / pieces * 8);
      const Matrix* mats[] = {&layer->q, &layer->k, &layer->v};
      float* outs[] = {q_.data() + g * qr, k_.data() + g * hd, v_.data() + g * hd};
      const std::size_t first[] = {g * qr, g * hd, g * hd}, starts[] = {0, qr, qr + hd}, counts[] = {qr, hd, hd};
      std::array<tensor::GemvRows, 3> sets{};
      std::size_t used = 0;
      for (std::size_t m = 0; m < 3; ++m) {
        const std::size_t r0 = std::max(lo, starts[m]), r1 = std::min(hi, starts[m] + counts[m]);
        if (r0 >= r1) continue;
        sets[used++] = {row_ptr(*mats[m], first[m] + r0 - starts[m]), mats[m]->dtype, r1 - r0,
                        outs[m] + r0 - starts[m]};
      }
      (void)tensor::gemv(std::span(sets.data(), used), project_from, D, kWeightInput);  // F32/BF16, checked at load
      group_done_[g].fetch_add(1, std::memory_order_release);
    };
    // Tasks in order: group 0's pieces; then for g = 1..nkv-1 group g's
    // pieces and group g - 1's attention; last the attention of the last group.
    auto task = [&](std::size_t i) {
      if (i < pieces) return project(0, i);
      const std::size_t j = i - pieces, g = 1 + j / (pieces + 1), o = j % (pieces + 1);
      if (g < nkv && o < pieces) return project(g, o);
      tensor::ComputePool::wait_until(group_done_[g - 1], static_cast<std::uint32_t>(pieces));
      attend_group(g - 1);
    };
    for (std::size_t g = 0; g < nkv; ++g) group_done_[g].store(0, std::memory_order_relaxed);
    const std::size_t tasks = nkv * (pieces + 1);
    tensor::compute_pool().run_chunks(tasks, [&](std::size_t part, std::size_t parts) {
      for (std::size_t i = tasks * part / parts; i < tasks * (part + 1) / parts; ++i) task(i);
    });
    return {};
  }

  if (!f32 && tensor::gemm_bf16_supported()) {
    attend_prompt_bf16(c, q, pos, n, out);
    return {};
  }
  // A prompt: per head, blocks of query rows against the keys they may see.
  if (!f32) {
    kh_.resize(total * hd);
    vh_.resize(total * hd);
  }
  scores_.resize(std::min(n, kQueryBlock) * total);
  for (std::size_t kvh = 0; kvh < nkv; ++kvh) {
    const float* K = f32 ? c.k32.data() + kvh * capacity_ * hd : kh_.data();
    const float* V = f32 ? c.v32.data() + kvh * capacity_ * hd : vh_.data();
    if (!f32) {
      widen_head(c, false, kvh, total, kh_.data());
      widen_head(c, true, kvh, total, vh_.data());
    }
    for (std::size_t h = kvh * group; h < (kvh + 1) * group; ++h) {
      for (std::size_t i0 = 0; i0 < n; i0 += kQueryBlock) {
        const std::size_t b = std::min(kQueryBlock, n - i0);
        const std::size_t keys = pos + i0 + b;  // the last row's causal limit
        auto ok = tensor::sgemm(false, true, b, keys, hd, scale, q + (i0 * nh + h) * hd, nh * hd, K, hd, 0.0f,
                                scores_.data(), keys);
        if (!ok) return ok;
        for (std::size_t r = 0; r < b; ++r) {
          float* s = scores_.data() + r * keys;
          const std::size_t valid = pos + i0 + r + 1;
          tensor::softmax(s, 1, valid);
          std::fill(s + valid, s + keys, 0.0f);
        }
        ok = tensor::sgemm(false, false, b, hd, keys, 1.0f, scores_.data(), keys, V, hd, 0.0f,
                           out + (i0 * nh + h) * hd, nh * hd);
        if (!ok) return ok;
      }
    }
  }
  return {};
}

void Qwen3Model::attend_prompt_bf16(const Cache& c, const float* q, std::size_t pos, std::size_t n, float* out) {
  const std::size_t hd = cfg_.head_dim, nh = cfg_.num_attention_heads, nkv = cfg_.num_key_value_heads;
  const std::size_t group = nh / nkv, total = pos + n, ldq = nh * hd;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  constexpr std::size_t kB = tensor::kGemmBf16Tokens;
  auto& pool = tensor::compute_pool();
  // The second product takes the values as its weights: hd rows of `total`
  // keys per kv head, transposed in tiles of 64 keys.
  vt_.resize(nkv * hd * total);
  const std::size_t key_tiles = (total + 63) / 64;
  pool.run_chunks(std::min(nkv * key_tiles, tensor::ComputePool::kMaxChunks), [&](std::size_t part, std::size_t parts) {
    const std::size_t all = nkv * key_tiles;
    for (std::size_t i = all * part / parts; i < all * (part + 1) / parts; ++i) {
      const std::size_t kvh = i / key_tiles, t0 = i % key_tiles * 64, t1 = std::min(total, t0 + 64);
      const std::uint16_t* v = c.v16.data() + kvh * capacity_ * hd;
      std::uint16_t* vt = vt_.data() + kvh * hd * total;
      for (std::size_t d = 0; d < hd; ++d) {
        for (std::size_t t = t0; t < t1; ++t) vt[d * total + t] = v[t * hd + d];
      }
    }
  });
  // Tasks of one head and 32 queries, the longest (last) blocks first so
  // the short ones fill in at the end.
  const std::size_t blocks = (n + kB - 1) / kB, tasks = nh * blocks;
  pool.run_chunks(std::min(tasks, tensor::ComputePool::kMaxChunks), [&](std::size_t part, std::size_t parts) {
    thread_local std::vector<std::uint32_t> packed_q, packed_p;
    thread_local std::vector<float> scores;
    packed_q.resize(tensor::gemm_bf16_packed_words(hd, true));
    packed_p.resize(tensor::gemm_bf16_packed_words(total, true));
    scores.resize(kB * total);
    for (std::size_t task = tasks * part / parts; task < tasks * (part + 1) / parts; ++task) {
      const std::size_t h = task % nh, i0 = (blocks - 1 - task / nh) * kB;
      const std::size_t b = std::min(kB, n - i0), keys = pos + i0 + b, kvh = h / group;
      // Queries and probabilities split in two bfloat16 halves each: rounded
      // once, a prompt's logits drift from what decoding the same position
      // computes by several times the engine tests' tolerance.
      tensor::gemm_bf16_pack(q + i0 * ldq + h * hd, ldq, hd, b, packed_q.data(), true);
      tensor::gemm_bf16_block(packed_q.data(), b, c.k16.data() + kvh * capacity_ * hd, hd, hd, keys, scores.data(),
                              keys, true);
      for (std::size_t r = 0; r < b; ++r) {
        float* s = scores.data() + r * keys;
        const std::size_t valid = pos + i0 + r + 1;
        for (std::size_t t = 0; t < valid; ++t) s[t] *= scale;
        tensor::softmax(s, 1, valid);
        std::fill(s + valid, s + keys, 0.0f);
      }
      tensor::gemm_bf16_pack(scores.data(), keys, keys, b, packed_p.data(), true);
      tensor::gemm_bf16_block(packed_p.data(), b, vt_.data() + kvh * hd * total, total, keys, hd,
                              out + i0 * ldq + h * hd, ldq, true);
    }
  });
}

Result<std::span<const float>> Qwen3Model::forward(std::span<const std::uint32_t> ids, std::size_t pos) {
  const std::size_t n = ids.size();
  if (n == 0) return fail("no token ids to run the model on");
  if (pos != cached_) return fail("position " + std::to_string(pos) + " does not follow the cached positions");
  if (pos + n > cfg_.max_position_embeddings) {
    return fail("the sequence would pass the model's " + std::to_string(cfg_.max_position_embeddings) +
                " positions");
  }
  for (std::uint32_t id : ids) {
    if (id >= embed_.rows) {
      return fail("token id " + std::to_string(id) + " is outside the model's " + std::to_string(embed_.rows) +
                  " embedding rows");
    }
  }
  const std::size_t D = cfg_.hidden_size, hd = cfg_.head_dim, nh = cfg_.num_attention_heads,
                    nkv = cfg_.num_key_value_heads, I = cfg_.intermediate_size;
  const float eps = static_cast<float>(cfg_.rms_norm_eps);
  reserve(pos + n);
  x_.resize(n * D), h_.resize(n * D), tmp_.resize(n * D);
  q_.resize(n * nh * hd), att_.resize(n * nh * hd);
  k_.resize(n * nkv * hd), v_.resize(n * nkv * hd);
  gate_.resize(n * I), up_.resize(n * I);

  for (std::size_t t = 0; t < n; ++t) widen_rows(embed_, ids[t], ids[t] + 1, x_.data() + t * D);

  // cos/sin of every position of this call, once for all layers; positions
  // stay below max_position_embeddings (checked above).
  const std::size_t half = hd / 2;
  rope_cos_.resize(n * half), rope_sin_.resize(n * half);
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t i = 0; i < half; ++i) {
      const double angle = static_cast<double>(pos + t) *
                           std::pow(cfg_.rope_theta, -2.0 * static_cast<double>(i) / static_cast<double>(hd));
      rope_cos_[t * half + i] = static_cast<float>(std::cos(angle));
      rope_sin_[t * half + i] = static_cast<float>(std::sin(angle));
    }
  }

  // A prompt's element-wise steps split by tokens over the pool, so they do
  // not run on one thread while the others wait.
  auto& pool = tensor::compute_pool();
  auto by_tokens = [&](auto&& fn) {
    if (n == 1) return fn(std::size_t{0}, std::size_t{1});
    pool.run_chunks(std::min(n, pool.threads() * 4), [&](std::size_t part, std::size_t parts) {
      fn(n * part / parts, n * (part + 1) / parts);
    });
  };

  for (std::size_t li = 0; li < layers_.size(); ++li) {
    const Layer& L = layers_[li];
    by_tokens([&](std::size_t t0, std::size_t t1) {
      tensor::rms_norm(h_.data() + t0 * D, x_.data() + t0 * D, L.input_norm, t1 - t0, D, eps);
    });
    // One token: the q/k/v projection runs inside the attention job.
    if (n > 1) {
      const std::array<Linear::Out, 3> outs{{{&L.q, q_.data()}, {&L.k, k_.data()}, {&L.v, v_.data()}}};
      auto ok = linear_.apply_all(outs, h_.data(), n);
      if (!ok) return std::unexpected(std::move(ok.error()));
      by_tokens([&](std::size_t t0, std::size_t t1) {
        float* q = q_.data() + t0 * nh * hd;
        float* k = k_.data() + t0 * nkv * hd;
        tensor::rms_norm(q, q, L.q_norm, (t1 - t0) * nh, hd, eps);
        tensor::rms_norm(k, k, L.k_norm, (t1 - t0) * nkv, hd, eps);
        for (std::size_t t = t0; t < t1; ++t) {
          const float* cs = rope_cos_.data() + t * (hd / 2);
          const float* sn = rope_sin_.data() + t * (hd / 2);
          for (std::size_t h = 0; h < nh; ++h) rotate(q_.data() + (t * nh + h) * hd, cs, sn, hd / 2);
          for (std::size_t h = 0; h < nkv; ++h) rotate(k_.data() + (t * nkv + h) * hd, cs, sn, hd / 2);
        }
        store_kv(caches_[li], k, v_.data() + t0 * nkv * hd, pos + t0, t1 - t0);
      });
    }
    // One token: norms, rotation and the cache write run inside the attention job.
    if (auto ok = attention(&L, caches_[li], q_.data(), pos, n, att_.data(), h_.data()); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = linear_.apply(L.o, att_.data(), n, tmp_.data(), kWeightInput); !ok) return std::unexpected(ok.error());
    by_tokens([&](std::size_t t0, std::size_t t1) {
      add(x_.data() + t0 * D, tmp_.data() + t0 * D, (t1 - t0) * D);
      tensor::rms_norm(h_.data() + t0 * D, x_.data() + t0 * D, L.post_norm, t1 - t0, D, eps);
    });
    if (n == 1) {
      const std::array<tensor::GemvRows, 2> sets{{{L.gate.data, L.gate.dtype, L.gate.rows, gate_.data()},
                                                  {L.up.data, L.up.dtype, L.up.rows, up_.data()}}};
      auto ok = tensor::gemv(sets, h_.data(), D, kWeightInput);
      if (!ok) return std::unexpected(std::move(ok.error()));
    } else {
      const std::array<Linear::Out, 2> outs{{{&L.gate, gate_.data()}, {&L.up, up_.data()}}};
      if (auto ok = linear_.apply_all(outs, h_.data(), n); !ok) return std::unexpected(ok.error());
    }
    by_tokens([&](std::size_t t0, std::size_t t1) {
      tensor::silu_mul(gate_.data() + t0 * I, gate_.data() + t0 * I, up_.data() + t0 * I, (t1 - t0) * I);
    });
    if (auto ok = linear_.apply(L.down, gate_.data(), n, tmp_.data(), kWeightInput); !ok) return std::unexpected(ok.error());
    by_tokens([&](std::size_t t0, std::size_t t1) {
      add(x_.data() + t0 * D, tmp_.data() + t0 * D, (t1 - t0) * D);
    });
  }
  cached_ = pos + n;

  // Only the last position's logits are wanted: one GEMV, split by rows.
  const float* last = x_.data() + (n - 1) * D;
  tensor::rms_norm(h_.data(), last, final_norm_, 1, D, eps);
  logits_.resize(lm_head_.rows);
  if (auto ok = linear_.apply(lm_head_, h_.data(), 1, logits_.data(), kWeightInput); !ok) return std::unexpected(ok.error());
  return std::span<const float>(logits_);
}

}  // namespace qx_slm::engines
