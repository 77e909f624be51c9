#pragma once

#include "dadid_json/record.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace dadid::protocol {

// Confidence level of decisions, guidance, rule candidates and extracted
// decisions; read only from exactly "low", "medium" or "high".
enum class Confidence { kLow, kMedium, kHigh };
constexpr auto json_enum(Confidence) { return json::enum_spec("Confidence", "low", "medium", "high"); }

std::expected<Confidence, json::DecodeError> read_confidence(std::string_view text);
std::string write_confidence(Confidence c);

}  // namespace dadid::protocol
