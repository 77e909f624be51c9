/*
 * Checks the tool descriptors in process, through `list_tools()`, without starting a server. One
 * test pins the exact bytes by hash and by a round trip through the project's JSON reader and
 * writer. The other parses the same text and checks names, order and schema shape, so that a
 * changed hash comes with a hint of what moved.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "dadid_json/reader.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/mcp/tools/tools.hpp"

namespace dadid::daemon::mcp::tools {
namespace {

TEST(Catalogue, TheDescriptorsArePinnedCompactAndSorted) {
  // The descriptors are an interface agents read: any change to a text must
  // be deliberate, so it changes this hash too.
  EXPECT_EQ(sha256_hex(list_tools()), "87098f72355450008c34ec5158788d3211cfbb8ebc8afbeb7a3977fe176c561e");
  // The text is read with the project's own reader, so the round trip covers reader and writer
  // together.
  nlohmann::json parsed;
  json::Reader reader(list_tools(), json::Reader::Mode::kText);
  ASSERT_TRUE(reader.read_any(parsed) && reader.finish());
  // Our writer sorts keys and writes non-ASCII as UTF-8: the same bytes come
  // back, so nothing is escaped that need not be.
  EXPECT_EQ(json::write_value(parsed), list_tools());
  EXPECT_NE(list_tools().find("\u2014"), std::string::npos);
  EXPECT_NE(list_tools().find("situation \u2192 implication \u2192 action"), std::string::npos);
  // In a raw literal the backslashes are real bytes: quotes inside a description stay escaped,
  // while the dash and the arrows above appear as plain UTF-8.
  EXPECT_NE(list_tools().find(R"(per-draft \"do not share\" control)"), std::string::npos);
}

TEST(Catalogue, EighteenDescriptorsOfTheAllowedShape) {
  const auto tools = nlohmann::json::parse(list_tools());
  // The order matters as well as the names: the checks by index below rely on it, such as 3 for
  // query_reactive_memory and 16 for whisper_feedback.
  const std::vector<std::string> names = {
      "dogfood.next_action",     "query_guidance",        "query_memory",          "query_reactive_memory",
      "record_feedback",         "rule_candidates.import", "rule_candidates.list", "rule_candidates.approve",
      "rule_candidates.reject",  "drafts.list",           "drafts.accept",         "drafts.correct",
      "drafts.reject",           "drafts.set_do_not_share", "memories.approve_share", "observe_context",
      "whisper_feedback",        "expand_whisper"};
  ASSERT_EQ(tools.size(), names.size());
  // These tools can be called with no arguments, and their schema must leave out `required`
  // altogether rather than give an empty list.
  const std::set<std::string> unrequired = {"dogfood.next_action", "rule_candidates.list", "drafts.list"};
  const std::set<std::string> keywords = {"description", "type", "enum", "maxLength", "minimum"};
  const std::set<std::string> types = {"string", "integer", "boolean", "object"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& t = tools[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(t["name"], names[i]);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_TRUE(t["description"].is_string());
    const auto& schema = t["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema.contains("required"), !unrequired.contains(names[i]));
    // The members are `type`, `properties` and, where present, `required`; an extra schema keyword
    // at this level fails.
    EXPECT_EQ(schema.size(), schema.contains("required") ? 3u : 2u);
    for (const auto& [arg, spec] : schema["properties"].items()) {
      EXPECT_TRUE(types.contains(spec["type"].get<std::string>())) << arg;
      EXPECT_TRUE(spec["description"].is_string()) << arg;
      for (const auto& [k, v] : spec.items()) EXPECT_TRUE(keywords.contains(k)) << arg << "." << k;
    }
    for (const auto& r : schema.value("required", nlohmann::json::array())) {
      EXPECT_TRUE(schema["properties"].contains(r.get<std::string>())) << r;
    }
  }
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["worktreePath"]["maxLength"], 2048);
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["limit"]["minimum"], 1);
  // Object keys are sorted but arrays keep their order: `required` starts with `candidateId`,
  // while `action` leads the properties in the next check.
  EXPECT_EQ(tools[16]["inputSchema"]["required"], nlohmann::json::array({"candidateId", "signalClass", "action"}));
  EXPECT_NE(list_tools().find(R"("properties":{"action":{)"), std::string::npos);
  EXPECT_EQ(tools[6]["inputSchema"]["properties"]["status"]["enum"],
            nlohmann::json::array({"proposed", "approved", "rejected"}));
}

}  // namespace
}  // namespace dadid::daemon::mcp::tools
