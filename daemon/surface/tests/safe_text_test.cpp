/*
 * Pins which texts the sanitizer replaces as a whole and where it cuts those it lets through. Many
 * withheld samples sit next to a near miss that passes, so a shifted threshold or a looser pattern
 * fails a test. The length tests use text that sets off no leak test, since the marker would
 * otherwise hide the cut.
 */
#include "daemon/surface/safe_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dadid::daemon::surface {
namespace {

TEST(SafeText, LeakTestsWithholdTheWholeText) {
  const std::string marker(kWithheldMarker);
  struct Case {
    std::string text;
    bool withheld;
  };
  // The symbol cases sit on either side of a share: 13 of 40 bytes is 32.5% and is withheld, while
  // 12 of 40 is exactly 30% and passes.
  const Case cases[] = {
      {"see /Users/me/x", true},
      {"edit ~/notes", true},
      {"logs under /var/log", true},
      {"the /api/items route", false},  // two slashes
      {"call /a/b/c", true},            // three
      {"call (/a/b/c), please", true},  // brackets and comma trimmed
      {"a/b/c/d is relative", false},
      {"open C:\\temp", true},
      {"ratio 3:1", false},
      {"(../secret)", true},
      {"see\u3000../up", true},  // ideographic space separates words
      {"line\n@@ -1,2 +1,2 @@", true},
      {"line\n@@", false},
      {"one\r\n+++ b/file", true},
      {"--- a", true},
      {"---a", false},
      {"use ```code```", true},
      {"1\n2\n3\n4\n5", false},  // 4 newlines
      {"1\n2\n3\n4\n5\n6", true},
      {std::string(27, 'a') + std::string(13, '!'), true},  // 1300 > 1200
      {std::string(28, 'a') + std::string(12, '!'), false},
      {std::string(30, '!'), false},  // under 40 bytes: not counted
      {"use ghp_abcdefghijklmnopqrstuvwx", true},  // only the secret scanner fires
      {std::string(39, 'a'), false},
      {std::string(40, 'a'), true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = surface_safe_text(c.text, 1024);
    EXPECT_EQ(got, c.withheld ? marker : c.text);
  }
  // The marker is whole even under a smaller cap.
  EXPECT_EQ(surface_safe_text("see /Users/me", 5), marker);
}

TEST(SafeText, CutsOnACharacterBoundary) {
  std::string sentence;
  while (sentence.size() < 300) sentence += "the plan is fine ";
  // The loop ends at 306 bytes, 18 times 17, and is trimmed to 300. The spaces matter: 40 letters
  // in a row would count as an encoded blob and return the marker.
  sentence.resize(300);
  EXPECT_EQ(surface_safe_text(sentence, 256), sentence.substr(0, 256));
  // 255 ASCII bytes then a three-byte character: the cut stops before it.
  std::string wide;
  // 85 times 3 gives the 255 ASCII bytes. The euro sign then fills offsets 255 to 257, so caps of
  // 256 and 257 would split it, and 258 is the first cap that keeps it.
  for (int i = 0; i < 85; ++i) wide += "ab ";
  wide += "\u20ac tail";
  ASSERT_EQ(wide.size(), 255u + 3 + 5);
  EXPECT_EQ(surface_safe_text(wide, 256), wide.substr(0, 255));
  EXPECT_EQ(surface_safe_text(wide, 257), wide.substr(0, 255));
  EXPECT_EQ(surface_safe_text(wide, 258), wide.substr(0, 258));
  EXPECT_EQ(surface_safe_text("short", 256), "short");
}

TEST(SafeText, Base64Runs) {
  // There are 78 matching bytes in total, but the space restarts the count, so neither run reaches
  // 40.
  EXPECT_FALSE(contains_long_base64_run(std::string(39, 'Q') + " " + std::string(39, 'Q')));
  // 38 letters plus "+/" make exactly 40, so both symbols must count towards the run.
  EXPECT_TRUE(contains_long_base64_run("x " + std::string(38, 'A') + "+/"));
}

}  // namespace
}  // namespace dadid::daemon::surface
