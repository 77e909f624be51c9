#include "dadid_capture/redact_text.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "dadid_redact/scanner.hpp"

namespace dadid::capture {

namespace {

const re2::RE2* compile(const char* pattern) {
  // Bytes, not UTF-8: every pattern is ASCII, and "." of the key block must
  // also cross bytes that are not valid UTF-8.
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) {
    std::fprintf(stderr, "static capture-redaction pattern must compile: %s\n", re->error().c_str());
    std::abort();
  }
  return re.release();  // kept for the life of the process
}

}  // namespace

const std::array<const re2::RE2*, kCapturePatternCount>& capture_patterns() {
  // The published forms: PEM private-key boundaries, Stripe's live and test
  // secret-key prefixes, Google's API-key prefix, Slack's token prefix.
  static const std::array<const re2::RE2*, kCapturePatternCount> patterns = {
      compile("(?s)-----BEGIN (?:RSA |EC |OPENSSH |DSA )?PRIVATE KEY-----.*?"
              "-----END (?:RSA |EC |OPENSSH |DSA )?PRIVATE KEY-----"),
      compile("sk_(?:live|test)_[A-Za-z0-9]{10,}"),
      compile("AIza[A-Za-z0-9_\\-]{35}"),
      compile("xox[abprs]-[A-Za-z0-9\\-]{10,}"),
      compile("[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}"),
      compile("\\b[0-9]{3}-[0-9]{2}-[0-9]{4}\\b"),
      compile("\\b(?:\\+?1[-. ]?)?\\(?[0-9]{3}\\)?[-. ][0-9]{3}[-. ][0-9]{4}\\b"),
  };
  return patterns;
}

std::string redact_text(std::string_view text) {
  std::string out(text);
  for (const re2::RE2* re : capture_patterns()) {
    // The rewrite holds no backslash, so it is inserted literally.
    re2::RE2::GlobalReplace(&out, *re, "<redacted>");
  }
  return redact::redact(out);
}

}  // namespace dadid::capture
