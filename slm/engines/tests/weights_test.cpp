// The weight store: tensors used where they were read or converted once, and
// the memory of the converted ones' sources given back after load.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "dadid_testing/temp_dir.hpp"
#include "slm/engines/weights.hpp"
#include "slm/tensor/convert.hpp"

namespace qx_slm::engines {
namespace {

using dadid::testing::TempDir;

// The result only views the vector's memory, so the vector has to outlive every tensor view built
// from it.
template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span(v));
}

TEST(WeightStoreTest, TensorsReadInPlaceOrConvertedSurviveTheReleaseOfTheRest) {
  TempDir dir;
  // Large enough to fill whole 2 MB pages, so a release that missed a kept
  // tensor would zero it.
  std::vector<float> kept(1024 * 1024), wide(16);
  // 1024 × 2048 two-byte values take 4 MiB, the same as the 1024 × 1024 floats of `kept`.
  std::vector<std::uint16_t> narrow(1024 * 2048);
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = static_cast<float>(i % 1000) * 0.25f - 3.0f;
  // The values run from -38.5 to 37.5 in steps of 1. BF16 holds each exactly, since 77 halves need
  // only seven significant bits.
  for (std::size_t i = 0; i < narrow.size(); ++i) narrow[i] = tensor::f32_to_bf16(static_cast<float>(i % 77) - 38.5f);
  // BF16 steps by 2^-7 just above 1, so these values cannot be held exactly. The largest offset,
  // 15 × 2^-12, is below half a step.
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = 1.0f + static_cast<float>(i) * 0x1.0p-12f;
  const std::vector<tensor::NamedTensor> tensors = {
      {"kept", tensor::TensorView{tensor::DType::F32, {1024, 1024}, bytes_of(kept)}},
      {"narrow", tensor::TensorView{tensor::DType::BF16, {1024, 2048}, bytes_of(narrow)}},
      {"wide", tensor::TensorView{tensor::DType::F32, {16}, bytes_of(wide)}},
  };
  ASSERT_TRUE(tensor::write_safetensors(dir / "w.safetensors", tensors));
  auto store = WeightStore::open({dir / "w.safetensors"});
  ASSERT_TRUE(store) << store.error().message();

  // The three requests take different paths: `kept` already has the wanted format, `narrow` is
  // widened, and `wide` is narrowed.
  auto k = store->get("kept", std::array<std::size_t, 2>{1024, 1024}, tensor::DType::F32);
  auto n = store->get("narrow", std::array<std::size_t, 2>{1024, 2048}, tensor::DType::F32);
  auto w = store->get("wide", std::array<std::size_t, 1>{16}, tensor::DType::BF16);
  ASSERT_TRUE(k && n && w);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(k->data) % 64, 0u);
  store->release_unused();

  EXPECT_EQ(std::memcmp(k->data, kept.data(), kept.size() * 4), 0);
  for (std::size_t i = 0; i < narrow.size(); ++i) {
    // ASSERT stops at the first wrong value; a broken conversion could otherwise report two
    // million failures.
    ASSERT_EQ(n->f32()[i], tensor::bf16_to_f32(narrow[i])) << i;
  }
  for (std::size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(w->bf16()[i], tensor::f32_to_bf16(wide[i])) << i;

  // Even a tensor whose bytes were kept is refused by name now; only the pointers handed out
  // earlier stay usable.
  auto late = store->get("kept", std::array<std::size_t, 2>{1024, 1024}, tensor::DType::F32);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("released"), std::string::npos) << late.error().message();
}

}  // namespace
}  // namespace qx_slm::engines
