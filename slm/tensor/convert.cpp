/*
 * Converts tensor bytes to and from F32, with the half-width formats handled by integer work on
 * the bit patterns. Narrowing to bf16 or f16 rounds to nearest with ties to even. The tensor-level
 * functions check the type, and to_f32 also the sizes, before touching any bytes, then pick a loop
 * by dtype.
 */
#include "slm/tensor/convert.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace qx_slm::tensor {

namespace {

std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

float float_of(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

}  // namespace

std::uint16_t f32_to_bf16(float f) {
  std::uint32_t b = bits_of(f);
  // NaN is handled apart because dropping the low 16 bits could clear its whole payload:
  // 0x7f800001 would become 0x7f80, infinity. Setting 0x0040 gives 0x7fc0, still a NaN.
  if ((b & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((b >> 16) | 0x0040u);
  // The added low bit of the kept half settles ties: 0x3f808000 stays at the even 0x3f80, while
  // 0x3f818000 goes up to 0x3f82. A carry out of the mantissa raises the exponent, so the largest
  // finite values become infinity.
  b += 0x7fffu + ((b >> 16) & 1u);
  return static_cast<std::uint16_t>(b >> 16);
}

float f16_to_f32(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  if (exp == 0) {
    // Zero or subnormal: mant * 2^-24 is exact in f32.
    float v = std::ldexp(static_cast<float>(mant), -24);
    return sign ? -v : v;
  }
  if (exp == 31) return float_of(sign | 0x7f800000u | (mant << 13));
  // 112 is the difference of the exponent biases, 127 - 15: 0x3c00 has exponent 15, which becomes
  // 127, giving 1.0f.
  return float_of(sign | ((exp + 112u) << 23) | (mant << 13));
}

std::uint16_t f32_to_f16(float f) {
  std::uint32_t b = bits_of(f);
  auto sign = static_cast<std::uint16_t>((b >> 16) & 0x8000u);
  std::uint32_t abs = b & 0x7fffffffu;
  if (abs >= 0x7f800000u) {
    if (abs == 0x7f800000u) return sign | 0x7c00u;
    return static_cast<std::uint16_t>(sign | 0x7e00u | ((abs & 0x7fffffu) >> 13));
  }
  // 0x477ff000 is 65520, halfway between 65504 and 65536; the tie goes to even, hence to infinity.
  if (abs >= 0x477ff000u) return sign | 0x7c00u;  // rounds past 65504
  std::uint32_t e = abs >> 23;
  if (abs < 0x38800000u) {
    // Below the smallest normal half: round mant * 2^(e-150) to a multiple of 2^-24.
    if (e < 102) return sign;
    std::uint32_t mant = (abs & 0x7fffffu) | 0x800000u;
    // e is 102 to 112 here, so the shift is 24 down to 14. At 24 m starts at 0: exactly 2^-25 is a
    // tie and stays zero, anything larger becomes the smallest subnormal.
    std::uint32_t shift = 126 - e;
    std::uint32_t m = mant >> shift;
    std::uint32_t rem = mant & ((1u << shift) - 1);
    std::uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (m & 1u))) ++m;
    // Rounding up from 0x3ff gives 0x400, which is already the encoding of the smallest normal
    // half.
    return static_cast<std::uint16_t>(sign | m);
  }
  std::uint32_t h = ((e - 112u) << 10) | ((abs & 0x7fffffu) >> 13);
  std::uint32_t rem = abs & 0x1fffu;
  // A mantissa carry moves into the exponent as it should; the 65520 cutoff above keeps it from
  // reaching infinity.
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

void bf16_to_f32_n(const std::uint16_t* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(src[i]);
}

void f16_to_f32_n(const std::uint16_t* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = f16_to_f32(src[i]);
}

Result<std::vector<float>> to_f32(const TensorView& view) {
  std::vector<float> out(view.numel());
  if (auto ok = to_f32(view, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Result<void> to_f32(const TensorView& view, std::span<float> out) {
  std::size_t n = view.numel();
  if (!is_float(view.dtype)) {
    return std::unexpected(Error("cannot convert a " + std::string(dtype_name(view.dtype)) + " tensor to F32"));
  }
  if (view.data.size() != n * dtype_size(view.dtype)) {
    return std::unexpected(Error("tensor byte length does not match its shape"));
  }
  if (out.size() != n) return std::unexpected(Error("the F32 output does not hold the tensor's element count"));
  const std::byte* p = view.data.data();
  switch (view.dtype) {
    case DType::F32:
      if (n) std::memcpy(out.data(), p, n * 4);
      break;
    case DType::F64:
      for (std::size_t i = 0; i < n; ++i) {
        double d;
        std::memcpy(&d, p + i * 8, 8);
        out[i] = static_cast<float>(d);
      }
      break;
    case DType::BF16:
    case DType::F16: {
      // Copied first because the view is plain bytes, which need not be aligned for 16-bit loads.
      std::vector<std::uint16_t> raw(n);
      if (n) std::memcpy(raw.data(), p, n * 2);
      if (view.dtype == DType::BF16) {
        bf16_to_f32_n(raw.data(), out.data(), n);
      } else {
        f16_to_f32_n(raw.data(), out.data(), n);
      }
      break;
    }
    default:
      break;
  }
  return {};
}

Result<std::vector<std::byte>> from_f32(std::span<const float> values, DType dtype) {
  if (!is_float(dtype)) {
    return std::unexpected(Error("cannot convert F32 values to " + std::string(dtype_name(dtype))));
  }
  std::size_t n = values.size();
  std::vector<std::byte> out(n * dtype_size(dtype));
  std::byte* p = out.data();
  switch (dtype) {
    case DType::F32:
      // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
      if (n) std::memcpy(p, values.data(), n * 4);
      break;
    case DType::F64:
      for (std::size_t i = 0; i < n; ++i) {
        double d = values[i];
        std::memcpy(p + i * 8, &d, 8);
      }
      break;
    case DType::BF16:
    case DType::F16:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t h = dtype == DType::BF16 ? f32_to_bf16(values[i]) : f32_to_f16(values[i]);
        std::memcpy(p + i * 2, &h, 2);
      }
      break;
    default:
      break;
  }
  return out;
}

}  // namespace qx_slm::tensor
