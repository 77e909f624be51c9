#pragma once

#include <string>
#include <string_view>

namespace dadid::net::server {

// Decodes one form-encoded query component: '+' is a space, then percent
// escapes (as `percent_decode`).
std::string form_decode(std::string_view text);

}  // namespace dadid::net::server
