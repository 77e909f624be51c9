#pragma once

#include <string_view>

namespace dadid::json::detail {

// Lays out shortest round-trip digits given in scientific form ("1.5e-07")
// at `p`, at most 40 bytes, as the writer writes every number: fixed from
// 1e-5 up to 16 digits before the point (".0" after a whole number), else
// d.ddde<exp>. Returns the end. Doubles take this path; the float checker
// uses it to rebuild the float writer's former text.
char* layout_shortest(char* p, std::string_view sci);

}  // namespace dadid::json::detail
