#pragma once

// Capture redaction: every text capture keeps (summaries, titles, claims,
// quotes, sources) passes through here before it is stored.

#include <array>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace dadid::capture {

inline constexpr std::size_t kCapturePatternCount = 7;

// The redaction policy version of texts that went through redact_text.
inline constexpr std::string_view kRedactionPolicyVersion = "rp-1";

// Private-key blocks, Stripe keys, Google API keys, Slack tokens, e-mail
// addresses, US social security numbers and North American telephone
// numbers, in that order; compiled once per process on first use.
const std::array<const re2::RE2*, kCapturePatternCount>& capture_patterns();

// Replaces every match of each capture pattern in turn by "<redacted>", then
// runs the secret scanner's redact over the result. Never fails.
std::string redact_text(std::string_view text);

}  // namespace dadid::capture
