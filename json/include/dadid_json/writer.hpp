#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace dadid::json {

// Compact JSON writing shared by every record and every generic value, so the
// same value always gives the same bytes (the audit hash depends on this).

// Appends `s` as a JSON string: only '"', '\\' and U+0000..U+001F are escaped
// (\b \t \n \f \r, else lowercase \u00xx); invalid UTF-8 becomes U+FFFD
// (one per maximal ill-formed subpart, see utf8.hpp).
void append_string(std::string& out, std::string_view s);

// Shortest text that reads back to the same double. Plain decimal for
// magnitudes from 1e-5 up to below 1e16 (whole numbers keep ".0"), otherwise
// scientific without a plus sign or leading exponent zeros ("1e16", "1.5e-7").
// NaN and infinities are written as null.
void append_double(std::string& out, double v);

// The same layout for a 32-bit float: the shortest text that reads back to
// the same float ([1.0], 0.1, 1e-7); NaN and infinities as null.
void append_float(std::string& out, float v);

// A generic value: objects with byte-sorted keys, no whitespace. Written
// without recursion, so any nesting depth is safe.
void append_value(std::string& out, const nlohmann::json& v);
std::string write_value(const nlohmann::json& v);

}  // namespace dadid::json
