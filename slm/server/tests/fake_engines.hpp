/*
 * Stands in for the two model engines with answers fixed in advance. The chat fake sends the
 * pieces of its script to the caller's sink, and its blocking `generate` runs through the same
 * streaming path. The embedding fake derives each vector from the text by arithmetic, so a test
 * can work out the expected answer with `vector_for`. In both, a mutex guards the settings and the
 * recorded calls, so a test may change or read them while a server thread is inside the engine.
 */
#pragma once

// Scripted engines for the server's tests: they answer instantly or with
// per-piece delays, fail or throw on request, and record what they were
// asked (unless told not to: a benchmark's calls would pile up).

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <unordered_map>
#include <vector>

#include "slm/core/engine_api.hpp"

namespace qx_slm::testing {

// What the fake chat engine produces per call.
struct ChatScript {
  std::vector<std::string> pieces = {"Hello", " there"};
  std::chrono::milliseconds delay_per_piece{0};
  std::optional<std::size_t> fail_after;   // fail once this many pieces went out
  // Checked only before a piece goes out, so a value equal to the number of pieces does not throw,
  // whereas `fail_after` also covers that end position.
  std::optional<std::size_t> throw_after;  // throw instead
  std::size_t prompt_tokens = 7;
};

class FakeChatEngine final : public ChatEngine {
 public:
  using Script = ChatScript;
  struct Call {
    std::string prompt;
    GenerateParams params;
    std::size_t pieces_sent = 0;
    bool stopped_by_sink = false;
  };

  explicit FakeChatEngine(Script script = {}, bool record = true)
      : script_(std::make_shared<const Script>(std::move(script))), record_(record) {}

  // Swaps the pointer and leaves the old script untouched: a call already streaming holds its own
  // reference and finishes on the script it began with.
  void set_script(Script s) {
    auto next = std::make_shared<const Script>(std::move(s));
    std::lock_guard lock(mu_);
    script_ = std::move(next);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The sink accepts every piece, so the whole script runs and the call is recorded once, by the
  // streaming method. On a failure the text gathered so far is dropped and only the error returns.
  Result<GenerateOutput> generate(std::string_view prompt, const GenerateParams& params) override {
    GenerateOutput out;
    auto counts = generate_streaming(prompt, params, [&](std::string_view p) {
      out.text.append(p);
      return true;
    });
    if (!counts) return std::unexpected(counts.error());
    out.prompt_tokens = counts->first;
    out.generated_tokens = counts->second;
    return out;
  }

  Result<std::pair<std::size_t, std::size_t>> generate_streaming(std::string_view prompt, const GenerateParams& params,
                                                                 const PieceSink& sink) override {
    std::shared_ptr<const Script> script;
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      script = script_;
      if (record_) {
        calls_.push_back(Call{std::string(prompt), params, 0, false});
        // An index and not a reference, because a concurrent call may grow the vector and move its
        // elements. Entries are not removed, so the index stays valid.
        index = calls_.size() - 1;
      }
    }
    const Script& s = *script;
    std::size_t sent = 0;
    for (const auto& piece : s.pieces) {
      // With the default script and `fail_after` = 1, "Hello" goes out, `sent` becomes 1 and the
      // call fails before " there". A value of 0 fails before anything is sent.
      if (s.fail_after && sent == *s.fail_after) return fail("fake engine failure after " + std::to_string(sent));
      if (s.throw_after && sent == *s.throw_after) throw std::runtime_error("fake engine threw");
      if (s.delay_per_piece.count() > 0) std::this_thread::sleep_for(s.delay_per_piece);
      // Counted before the sink is asked, so a piece the sink refuses is still included in the
      // totals.
      ++sent;
      const bool go_on = sink(piece);
      if (record_) {
        std::lock_guard lock(mu_);
        calls_[index].pieces_sent = sent;
        if (!go_on) calls_[index].stopped_by_sink = true;
      }
      if (!go_on) break;
    }
    // Covers a failure after the last piece, which the loop cannot reach. If a sink stops after 1
    // of 2 pieces with `fail_after` = 1, the call still succeeds, since 1 is not the full count.
    if (s.fail_after && sent == *s.fail_after && sent == s.pieces.size()) return fail("fake engine failure at the end");
    return std::pair{s.prompt_tokens, sent};
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Script> script_;
  const bool record_;
  std::vector<Call> calls_;
};

class FakeEmbeddingEngine final : public EmbeddingEngine {
 public:
  // With `memo`, each text's vector is worked out once and then copied, so
  // that a bench's engine answers at once and the bench times the server.
  explicit FakeEmbeddingEngine(std::size_t dims = 4, bool record = true, bool memo = false)
      : dims_(dims), record_(record), memo_(memo) {}

  // The setting stays in force: `embed` does not clear it, so calls fail until this is called with
  // false.
  void fail_next(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  void throw_next(bool t) {
    std::lock_guard lock(mu_);
    throw_ = t;
  }
  // Every call's texts, in call order.
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // A unit vector that depends on the text: its length and first byte.
  static std::vector<float> vector_for(std::string_view text, std::size_t dims) {
    std::vector<float> v(dims, 0.0f);
    for (std::size_t i = 0; i < dims; ++i) {
      v[i] = static_cast<float>(text.size() + i) * (text.empty() ? 1.0f : static_cast<float>(text[0]) / 64.0f);
    }
    double n = 0;
    for (float x : v) n += static_cast<double>(x) * x;
    n = std::sqrt(n);
    // An empty text in one dimension gives a sum of zero; the test avoids dividing by it and
    // leaves a zero vector.
    for (float& x : v) x = n > 0 ? static_cast<float>(x / n) : 0.0f;
    return v;
  }

  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) override {
    {
      std::lock_guard lock(mu_);
      // Recorded before the failure checks, so a call that fails or throws also appears in
      // `calls`.
      if (record_) calls_.emplace_back(texts.begin(), texts.end());
      if (fail_) return fail("fake embedding failure");
      if (throw_) throw std::runtime_error("fake embedding engine threw");
    }
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
      if (!memo_) {
        out.push_back(vector_for(t, dims_));
        continue;
      }
      // Taken once per text, and held while a new vector is worked out, so two calls cannot both
      // insert the same text.
      std::lock_guard lock(mu_);
      auto it = memo_vectors_.find(t);
      if (it == memo_vectors_.end()) it = memo_vectors_.emplace(t, vector_for(t, dims_)).first;
      out.push_back(it->second);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::size_t dims_;
  const bool record_;
  const bool memo_;
  bool fail_ = false;
  bool throw_ = false;
  std::vector<std::vector<std::string>> calls_;
  std::unordered_map<std::string, std::vector<float>> memo_vectors_;
};

}  // namespace qx_slm::testing
