#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qx_slm::hub {

// One model the program works with, pinned to a hub commit so that a build
// always resolves the same files.
struct ModelSpec {
  std::string_view id;
  std::string_view revision;
  std::string_view label;
};

// Walked first to last by every user: the chat model, then the embedding model.
inline constexpr std::array<ModelSpec, 2> DEFAULT_MODELS{{
    {"Qwen/Qwen3-0.6B", "c1899de289a04d12100db370d81485cdf75e47ca", "qwen3-0.6b"},
    {"nomic-ai/nomic-embed-text-v1.5", "e9b6763023c676ca8431644204f50c2b100d9aab", "nomic-embed-text-v1.5"},
}};

// An owned reference to one model at one revision.
struct ModelRef {
  std::string model_id;
  std::string revision;

  static ModelRef from(const ModelSpec& spec) { return {std::string(spec.id), std::string(spec.revision)}; }
};

}  // namespace qx_slm::hub
