#include "dadid_json/pretty.hpp"
#include "dadid_json/writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace json = dadid::json;

namespace {

TEST(JsonPretty, MatchesTheCommonTwoSpaceLayout) {
  // nlohmann's dump(2) has the same layout; its keys are sorted, like ours for
  // a generic value, so the two must agree byte for byte.
  const auto v = nlohmann::json::parse(
      R"({"b":[1,{"x":[],"y":{}},"s:,{[\"]}"],"a":{"k":null,"t":true},"e":[],"o":{},"n":-3})");
  std::string out;
  json::append_pretty(out, json::write_value(v), "  ", 0);
  EXPECT_EQ(out, v.dump(2));
}

TEST(JsonPretty, ObjectMembersKeepTheirOrderAndNumberForms) {
  std::string out;
  json::PrettyObject obj(out, "  ");
  obj.member("z", R"([{"b":1.0,"a":null}])");
  obj.member("a", "[]");
  obj.end();
  EXPECT_EQ(out, "{\n  \"z\": [\n    {\n      \"b\": 1.0,\n      \"a\": null\n    }\n  ],\n  \"a\": []\n}");

  std::string empty;
  json::PrettyObject none(empty, "  ");
  none.end();
  EXPECT_EQ(empty, "{}");
}

}  // namespace
