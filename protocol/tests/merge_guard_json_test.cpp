/*
 * Checks how a merge guard mode is written to JSON and read from a request body. A small record
 * with one mode member is defined here, because a path such as "mode" can appear in an error only
 * when the value sits inside a record. Reading returns either the record or an error with path and
 * message.
 */
#include "dadid_protocol/merge_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// A body that carries a mode as one of its members, as the settings request does.
struct ModeBody {
  MergeGuardMode mode = MergeGuardMode::Off;
  friend bool operator==(const ModeBody&, const ModeBody&) = default;
};
DADID_JSON_RECORD(ModeBody);
// Has to stand above DADID_JSON_RECORD_IMPL, which takes this descriptor by name.
constexpr auto kModeBody = json::record<ModeBody>("ModeBody", json::required("mode", &ModeBody::mode));
DADID_JSON_RECORD_IMPL(ModeBody, kModeBody)

TEST(MergeGuardModeJson, WritesItsToken) {
  EXPECT_EQ(json::write(MergeGuardMode::Advisory), R"("advisory")");
  EXPECT_EQ(to_value(MergeGuardMode::Block), nlohmann::json("block"));
  EXPECT_EQ(json::write(ModeBody{MergeGuardMode::Off}), R"({"mode":"off"})");
}

// A string that is no token gives "unknown variant" with the accepted list, without trimming or
// case folding. Any other JSON type tried here gives "invalid type"; null is refused too and does
// not fall back to the member's default Off.
TEST(MergeGuardModeJson, ReadsOnlyExactTokensFromBodies) {
  auto ok = json::read_body<ModeBody>(R"({"mode":"advisory"})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->mode, MergeGuardMode::Advisory);
  EXPECT_EQ(json::write(*ok), R"({"mode":"advisory"})");

  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"mode":"Advisory"})", "mode: unknown variant `Advisory`, expected one of `off`, `advisory`, `block`"},
      {R"({"mode":" block"})", "mode: unknown variant ` block`, expected one of `off`, `advisory`, `block`"},
      {R"({"mode":""})", "mode: unknown variant ``, expected one of `off`, `advisory`, `block`"},
      {R"({"mode":null})", "mode: invalid type: null, expected enum MergeGuardMode"},
      {R"({"mode":1})", "mode: invalid type: integer `1`, expected enum MergeGuardMode"},
      {R"({"mode":true})", "mode: invalid type: boolean `true`, expected enum MergeGuardMode"},
      {R"({"mode":["off"]})", "mode: invalid type: sequence, expected enum MergeGuardMode"},
  };
  for (const auto& c : cases) {
    auto r = json::read_body<ModeBody>(c.body);
    ASSERT_FALSE(r) << c.body;
    // Drop the position; the path and message are what matter here.
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error) << c.body;
    EXPECT_EQ(r.error().path, "mode");
  }
}

}  // namespace
