#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qx_slm::tensor {

// The element types a safetensors file may hold that this program reads.
enum class DType : std::uint8_t { Bool, U8, I8, U16, I16, F16, BF16, U32, I32, F32, U64, I64, F64 };

inline constexpr DType kAllDTypes[] = {DType::Bool, DType::U8,  DType::I8,  DType::U16, DType::I16,
                                       DType::F16,  DType::BF16, DType::U32, DType::I32, DType::F32,
                                       DType::U64,  DType::I64, DType::F64};

// Size of one element in bytes.
std::size_t dtype_size(DType t);

// The name safetensors uses in its header ("F32", "BF16", ...).
std::string_view dtype_name(DType t);

// Inverse of dtype_name; absent for a name this program does not know.
std::optional<DType> dtype_from_name(std::string_view name);

// F16, BF16, F32 and F64 can be widened to and narrowed from f32.
bool is_float(DType t);

}  // namespace qx_slm::tensor
