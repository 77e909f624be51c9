/*
 * Formats the error text for an unrecognised key, followed by the accepted names.
 */
#include "dadid_json/record.hpp"

namespace dadid::json::detail {

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
  return fmt::format("unknown field `{}`, {}", key, expected_one_of(names));
}

}  // namespace dadid::json::detail
