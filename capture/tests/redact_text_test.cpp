#include "dadid_capture/redact_text.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <utility>

namespace dadid::capture {
namespace {

TEST(RedactText, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"nothing to remove here", "nothing to remove here"},
      {"contact jane.doe+ops@example.co.uk for access", "contact <redacted> for access"},
      {"call 555-123-4567 now", "call <redacted> now"},
      {"call 1.555.123.4567 now", "call <redacted> now"},
      {"call 1 555 123 4567 now", "call <redacted> now"},
      // The pattern starts at a word boundary, which the parenthesis is not.
      {"call (555) 123-4567 now", "call (<redacted> now"},
      {"call 5551234567 now", "call 5551234567 now"},
      {"ssn 123-45-6789 on file", "ssn <redacted> on file"},
      {"ssn 123456789 on file", "ssn 123456789 on file"},
      {"before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx9\nQmFzZTY0RW5jb2RlZFNlY3JldFZhbHVl\n"
       "-----END RSA PRIVATE KEY-----\nafter",
       "before\n<redacted>\nafter"},
      {"-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY----- mid -----BEGIN OPENSSH PRIVATE KEY-----\nb\n"
       "-----END OPENSSH PRIVATE KEY-----",
       "<redacted> mid <redacted>"},
      {"-----BEGIN EC PRIVATE KEY-----\nno end line", "-----BEGIN EC PRIVATE KEY-----\nno end line"},
      {"stripe sk_live_abcdefghij12 and sk_test_0123456789", "stripe <redacted> and <redacted>"},
      {"stripe sk_live_abcdefghi", "stripe sk_live_abcdefghi"},
      // Glued to a letter and still removed: these patterns have no boundary.
      {"keyAIzaSyA1234567890abcdefghijklmnopqrstu_ rest", "key<redacted> rest"},
      {"slack xoxs-1234567890 end", "slack <redacted> end"},
      // Too short for the capture pattern; the scanner's Slack row finds it.
      {"token xoxb-12345 here", "token <redacted> here"},
      {"mail a.b@example.org and QmFzZTY0RW5jb2RlZFNlY3JldFZhbHVlSGVyZQ== ok", "mail <redacted> and <redacted> ok"},
      {"PASSWORD=hunter22 and 123-45-6789", "PASSWORD=<redacted> and <redacted>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_text(in), want) << in;
}

TEST(RedactText, ShortSlackTokenIsLeftToTheScanner) {
  EXPECT_FALSE(re2::RE2::PartialMatch("xoxb-12345", *capture_patterns()[3]));
  EXPECT_TRUE(re2::RE2::PartialMatch("xoxb-1234567890", *capture_patterns()[3]));
}

TEST(RedactText, KeyBlockWithInvalidBytesStillGoes) {
  const std::string text = "-----BEGIN PRIVATE KEY-----\n\xFF\xFE\x80\n-----END PRIVATE KEY-----";
  EXPECT_EQ(redact_text(text), "<redacted>");
}

}  // namespace
}  // namespace dadid::capture
