#pragma once

// Shared bearer tokens for the API routes.

#include <optional>
#include <string_view>

#include "slm/server/state.hpp"

namespace qx_slm::server::auth {

// Comma-separated tokens, each trimmed of white space; empty pieces and
// repeats dropped.
TokenSet parse_api_tokens(std::string_view text);

// True with no tokens configured; otherwise `header` must read
// "<bearer in any case> <token> [ignored words…]" with a configured token,
// compared in constant time for tokens of its length.
bool is_authorized(const TokenSet& tokens, std::optional<std::string_view> header);

// A header value counts as text only when every byte is a tab or visible
// ASCII (0x20..0x7E).
bool is_header_text(std::string_view value);

// Trims Unicode white space (UTF-8) from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace qx_slm::server::auth
