#pragma once

#include "dadid_json/record.hpp"

namespace dadid::protocol {

// The verdict a training example carries: whether the hint it records helped.
// Readable and writable as its wire string; nothing in the system makes one yet.
enum class TrainingLabel { kPositive, kNegative };
constexpr auto json_enum(TrainingLabel) { return json::enum_spec("TrainingLabel", "positive", "negative"); }

}  // namespace dadid::protocol
