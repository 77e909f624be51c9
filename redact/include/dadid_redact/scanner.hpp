#pragma once

// Finds secrets in free text and replaces them. Stateless and thread-safe;
// knows nothing of the ledger, the network or the configuration. Offsets are
// bytes of the UTF-8 text and always fall on character boundaries.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::redact {

// The detector that found a secret, in detector order.
enum class SecretKind {
  GithubToken,
  AwsAccessKey,
  SlackToken,
  GitlabToken,
  ApiSecretKey,
  JsonWebToken,
  EnvAssignment,
  HighEntropyToken,
};

struct SecretFinding {
  std::size_t start = 0;  // first byte of the secret
  std::size_t end = 0;    // one past its last byte
  SecretKind kind = SecretKind::HighEntropyToken;

  friend bool operator==(const SecretFinding&, const SecretFinding&) = default;
};

// What every removed stretch becomes.
inline constexpr std::string_view kRedactedMarker = "<redacted>";

// Every finding of every detector, sorted by (start, end); findings of equal
// span keep detector order. Findings may overlap or repeat a span.
std::vector<SecretFinding> scan(std::string_view text);

// The text with each finding replaced by the marker; overlapping findings
// share one marker, adjacent ones get one each.
std::string redact(std::string_view text);

// True exactly when scan(text) finds nothing.
bool is_clean(std::string_view text);

}  // namespace dadid::redact
