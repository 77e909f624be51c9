/*
 * Tests edits to the list of servers in a project's .mcp.json, at three levels. The merge and
 * unmerge functions work on text alone: they take the old document and return the new one or an
 * error, and unmerge adds a flag telling whether the entry was found. The write and remove
 * functions do the same to the file in a project directory. The handler adds the command's rules,
 * such as when a config path is required, and its messages. Throughout, other servers and members
 * must survive, and a document that cannot be understood must stay as it was.
 */
#include "daemon/setup/mcp_json.hpp"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "dadid_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dadid::daemon::setup;
using dadid::testing::read_file;
using dadid::testing::TempDir;
using dadid::testing::write_file;

TEST(McpJsonMerge, WritesSortedTwoSpaceDocumentAndKeepsOtherMembers) {
  // No existing text means a new document. Keys come out sorted, so args stands before command,
  // and the text has no final newline.
  auto fresh = merge_mcp_json(std::nullopt, "vudiri-dadid", "/opt/bin/daziv-ivozer", "/home/u/c fg.toml");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"vudiri-dadid\": {\n"
            "      \"args\": [\n"
            "        \"mcp\",\n"
            "        \"--config\",\n"
            "        \"/home/u/c fg.toml\"\n"
            "      ],\n"
            "      \"command\": \"/opt/bin/daziv-ivozer\"\n"
            "    }\n"
            "  }\n"
            "}");

  // The named entry is replaced as a whole, not merged field by field, so its old extra member is
  // gone. The other server and the unrelated x member stay, and x moves behind mcpServers because
  // of the sorting.
  auto merged = merge_mcp_json(
      R"({"x": [], "mcpServers": {"other": {"command": "o", "env": {}}, "vudiri-dadid": {"command": "old", "extra": 1}}})",
      "vudiri-dadid", "/bin/d", "/c.toml");
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"other\": {\n"
            "      \"command\": \"o\",\n"
            "      \"env\": {}\n"
            "    },\n"
            "    \"vudiri-dadid\": {\n"
            "      \"args\": [\n"
            "        \"mcp\",\n"
            "        \"--config\",\n"
            "        \"/c.toml\"\n"
            "      ],\n"
            "      \"command\": \"/bin/d\"\n"
            "    }\n"
            "  },\n"
            "  \"x\": []\n"
            "}");
}

TEST(McpJsonMerge, RefusesBadDocuments) {
  // Both inputs are valid JSON of the wrong shape. Replacing the array with an object would
  // destroy what the user had there, so merging refuses.
  const std::pair<std::string, std::string> cases[] = {
      {"[1,2]", "config error: existing .mcp.json is not a JSON object"},
      {R"({"mcpServers": []})", "config error: .mcp.json `mcpServers` is not an object"},
  };
  for (const auto& [text, msg] : cases) {
    auto r = merge_mcp_json(text, "n", "c", "f");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), msg);
  }
  // Only the start of the message is compared, because the rest is the detail of the parse
  // failure. Here payload() is the message without the "config error: " that display() puts in
  // front.
  auto bad = merge_mcp_json(std::string("{\"a\":"), "n", "c", "f");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().payload().starts_with("existing .mcp.json is not valid JSON: ")) << bad.error().payload();
  // A file of nothing but white space counts as a new document and not as broken JSON.
  EXPECT_TRUE(merge_mcp_json(std::string(" \n\t"), "n", "c", "f"));
}

TEST(McpJsonUnmerge, RemovesOnlyTheNamedEntry) {
  auto r = unmerge_mcp_json(R"({"mcpServers": {"a": {}, "b": {}}})", "a");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->second);
  EXPECT_EQ(r->first, "{\n  \"mcpServers\": {\n    \"b\": {}\n  }\n}");
  // Taking out the last server leaves an empty mcpServers object; the member itself is not
  // dropped.
  auto last = unmerge_mcp_json(R"({"mcpServers": {"b": {}}})", "b");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, "{\n  \"mcpServers\": {}\n}");
  // A value of the wrong type cannot hold the entry, so unmerge reports that nothing was removed.
  // Merge is stricter and returns an error for a non-object here.
  auto none = unmerge_mcp_json(R"({"mcpServers": 3})", "b");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->second);
  // Blank text is an error for unmerge, although merge accepts it as an empty start.
  EXPECT_FALSE(unmerge_mcp_json("  ", "b"));
  auto arr = unmerge_mcp_json("[]", "b");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().payload(), "existing .mcp.json is not a JSON object");
}

TEST(McpJsonFile, AddTwiceThenRemoveKeepsOtherServers) {
  TempDir tmp;
  write_file(tmp / ".mcp.json", R"({"mcpServers": {"keep": {"command": "k"}}, "x": 1})");
  ::chmod((tmp / ".mcp.json").c_str(), 0640);
  // The same name is written twice with different commands, so the second call has to replace the
  // entry of the first.
  ASSERT_TRUE(write_mcp_json(tmp.path(), "vudiri-dadid", "/bin/one", "/c1"));
  auto path = write_mcp_json(tmp.path(), "vudiri-dadid", "/bin/two", "/c2");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp.path() / ".mcp.json");
  const std::string text = read_file(tmp / ".mcp.json");
  // The file ends in a newline, which the text returned by merge does not have.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"keep\""), std::string::npos);
  EXPECT_NE(text.find("/bin/two"), std::string::npos);
  EXPECT_EQ(text.find("/bin/one"), std::string::npos);
  struct stat st{};
  ::stat((tmp / ".mcp.json").c_str(), &st);
  // The mask drops the file type bits and leaves the permissions. 0640 was set before the first
  // write, so it has lasted through two rewrites.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permissions";

  EXPECT_TRUE(remove_mcp_json(tmp.path(), "vudiri-dadid").value());
  const std::string after = read_file(tmp / ".mcp.json");
  // Removing an absent name is not an error: the result holds false, and the file is not even
  // reformatted.
  EXPECT_EQ(remove_mcp_json(tmp.path(), "vudiri-dadid").value(), false);
  EXPECT_EQ(read_file(tmp / ".mcp.json"), after) << "an absent name leaves the file byte for byte";
  EXPECT_NE(after.find("\"keep\""), std::string::npos);
}

TEST(McpJsonFile, BadFileIsLeftExactlyAsItWasAndRemoveCreatesNothing) {
  TempDir tmp;
  // With no file there is nothing to remove, and the call must not leave an empty document behind.
  EXPECT_EQ(remove_mcp_json(tmp.path(), "n").value(), false);
  EXPECT_FALSE(fs::exists(tmp / ".mcp.json"));
  // Both adding and removing fail on broken JSON, and neither may touch the user's text.
  write_file(tmp / ".mcp.json", "{broken");
  EXPECT_FALSE(write_mcp_json(tmp.path(), "n", "c", "f"));
  EXPECT_FALSE(remove_mcp_json(tmp.path(), "n"));
  EXPECT_EQ(read_file(tmp / ".mcp.json"), "{broken");
}

TEST(InstallMcpHandler, RequiresConfigWhenAddingAndReportsRemoval) {
  TempDir tmp;
  std::ostringstream err;
  // The arguments are the config path, the project directory, the server name, the remove flag and
  // the stream for messages.
  auto no_config = handle_install_mcp(std::nullopt, tmp.path(), std::nullopt, false, err);
  ASSERT_FALSE(no_config);
  EXPECT_EQ(no_config.error().display(), "config error: --config is required to add an MCP server");

  write_file(tmp / "cfg/config.toml", "x");
  fs::create_symlink(tmp / "cfg", tmp / "link");
  // The detour through the link has to collapse to the real path of the config, since that is what
  // the entry must contain.
  ASSERT_TRUE(handle_install_mcp(tmp.path() / "link/../link/config.toml", tmp.path(), std::string("srv"), false, err));
  const std::string text = read_file(tmp / ".mcp.json");
  EXPECT_NE(text.find("\"" + fs::canonical(tmp / "cfg/config.toml").string() + "\""), std::string::npos) << text;
  const std::string file = (tmp.path() / ".mcp.json").string();
  // This compares the whole stream, which the failed call above also received. It therefore shows
  // too that the failure printed nothing there and left reporting to the returned error.
  EXPECT_EQ(err.str(), "wrote MCP server 'srv' to " + file +
                           "\nrestart your agent (Claude Code / Codex) and approve the 'srv' server\n"
                           "note: " + file + " has machine-absolute paths; gitignore it if you don't want it committed\n");

  std::ostringstream err2;
  // Removal works without a config path, and repeating it succeeds with a different message.
  ASSERT_TRUE(handle_install_mcp(std::nullopt, tmp.path(), std::string("srv"), true, err2));
  ASSERT_TRUE(handle_install_mcp(std::nullopt, tmp.path(), std::string("srv"), true, err2));
  EXPECT_EQ(err2.str(), "removed MCP server 'srv' from " + file + "\nno MCP server 'srv' found in " + file + "\n");

  // A config path that is given but does not exist is an Io error, unlike a config path left out,
  // which is a config error.
  auto missing = handle_install_mcp(tmp.path() / "nope.toml", tmp.path(), std::nullopt, false, err);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), dadid::daemon::DaemonError::Kind::Io);
}

TEST(McpJsonFile, ALinkedFileIsUpdatedThroughTheLink) {
  TempDir tmp;
  // Inside the project; a link leaving it is refused (hostile_input_test).
  write_file(tmp / "proj/shared/mcp.json", R"({"mcpServers": {"keep": {}}})");
  fs::create_symlink(tmp / "proj/shared/mcp.json", tmp / "proj/.mcp.json");
  // Renaming a new file over .mcp.json would turn the link into a regular file and leave the
  // shared file out of date. The write must reach the link's target instead.
  ASSERT_TRUE(write_mcp_json(tmp / "proj", "vudiri-dadid", "/bin/d", "/c"));
  EXPECT_TRUE(fs::is_symlink(tmp / "proj/.mcp.json"));
  const std::string text = read_file(tmp / "proj/shared/mcp.json");
  EXPECT_NE(text.find("\"keep\""), std::string::npos);
  EXPECT_NE(text.find("\"vudiri-dadid\""), std::string::npos);
}
