#pragma once

// Texts that come from the far side (an answer body, a transport error) are
// shown cut and escaped, so a peer cannot flood or forge a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace dadid::daemon::sync {

inline constexpr std::size_t kRemoteTextCap = 1024;

// Invalid UTF-8 as U+FFFD, control bytes as \n, \r, \t or \xNN, and at most
// `cap` bytes of the result (cut on a character boundary, "…" appended).
std::string remote_text(std::string_view text, std::size_t cap = kRemoteTextCap);

}  // namespace dadid::daemon::sync
