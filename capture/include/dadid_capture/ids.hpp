#pragma once

// Deterministic identifiers of captured records.

#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/slug.hpp"

namespace dadid::capture {

using protocol::slug;

// SHA-256 over the parts with one 0x1F byte between neighbours; the first 6
// bytes of the digest as 12 lowercase hex characters.
std::string content_hash12(const std::vector<std::string_view>& parts);

}  // namespace dadid::capture
