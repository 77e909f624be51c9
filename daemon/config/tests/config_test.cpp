#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/config/config.hpp"
#include "daemon/config/toml_value.hpp"

namespace fs = std::filesystem;
using dadid::daemon::DaemonError;
using dadid::daemon::config::Config;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

const std::string kBase =
    "bearer_token = \"bearer\"\n"
    "bind_addr = \"127.0.0.1:4321\"\n"
    "ledger_path = \"/var/tmp/dadid/ledger.sqlite\"\n";

struct Loaded {
  TempDir dir;
  dadid::daemon::Result<Config> result = std::unexpected(DaemonError::config("not loaded"));
};

// Loads `text` from a file in a fresh temp dir; "{dir}" in the text becomes
// that directory.
std::unique_ptr<Loaded> load(std::string text) {
  auto l = std::make_unique<Loaded>();
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, l->dir.path().string());
  write_file(l->dir / "config.toml", text);
  l->result = Config::load_from_path(l->dir / "config.toml");
  return l;
}

std::string config_error(const std::string& text) {
  auto l = load(text);
  if (l->result) return "<loaded>";
  EXPECT_EQ(l->result.error().kind(), DaemonError::Kind::Config) << l->result.error().display();
  return l->result.error().payload();
}

TEST(ConfigLoadTest, MinimalFileLoadsWithNothingOptional) {
  auto l = load(kBase);
  ASSERT_TRUE(l->result) << l->result.error().display();
  const Config& c = *l->result;
  EXPECT_EQ(c.bearer_token, "bearer");
  EXPECT_EQ(c.bind_addr, "127.0.0.1:4321");
  EXPECT_EQ(c.ledger_path, "/var/tmp/dadid/ledger.sqlite");
  EXPECT_TRUE(c.watched_repos.empty());
  EXPECT_FALSE(c.control_token || c.capture_token || c.rule_pack_path || c.memory_backend || c.workspace ||
               c.retention_days || c.vivuzedirivu || c.replay_fixture_dir || c.raw_storage || c.whisper ||
               c.review_before_merge || c.identity || c.stakes || c.claude_projects_dir || c.model_key_file_path ||
               c.scoring || c.model_provider);
}

// Every rule with its exact message, in the order the loader checks them.
TEST(ConfigLoadTest, ValidationMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string block = "[review_before_merge]\nmode = \"block\"\n";
  const std::vector<Case> cases = {
      {"empty bearer wins over later faults",
       "bearer_token = \"\"\ncontrol_token = \"\"\nbind_addr = \"0.0.0.0:1\"\nledger_path = \"x\"\n",
       "bearer_token is required and must be non-empty"},
      {"empty control token", kBase + "control_token = \"\"\n", "control_token, when set, must be non-empty"},
      {"local-slm provider", kBase + "model_provider = \"local-slm\"\n",
       "model_provider local-slm requires verified activation through PUT /model/local-runtime"},
      {"empty capture token", kBase + "capture_token = \"\"\n", "capture_token, when set, must be non-empty"},
      {"capture equals bearer", kBase + "capture_token = \"bearer\"\n",
       "capture_token must differ from bearer_token; an equal capture token grants the agent-readable credential "
       "full read/mutate authority"},
      {"capture equals control", kBase + "control_token = \"c\"\ncapture_token = \"c\"\n",
       "capture_token must differ from control_token"},
      {"block without control token", kBase + block,
       "review_before_merge.mode = \"block\" requires a control_token (privilege separation); set control_token or "
       "use advisory/off"},
      {"block check precedes bind", "bearer_token = \"b\"\nbind_addr = \"0.0.0.0:1\"\nledger_path = \"/a/b\"\n" + block,
       "review_before_merge.mode = \"block\" requires a control_token (privilege separation); set control_token or "
       "use advisory/off"},
      {"bind localhost", "bearer_token = \"b\"\nbind_addr = \"localhost:4321\"\nledger_path = \"/a/b\"\n",
       "bind_addr must be loopback (127.0.0.1 or [::1]); got localhost:4321"},
      {"bind any", "bearer_token = \"b\"\nbind_addr = \"0.0.0.0:4321\"\nledger_path = \"/a/b\"\n",
       "bind_addr must be loopback (127.0.0.1 or [::1]); got 0.0.0.0:4321"},
      {"bind without port", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1\"\nledger_path = \"/a/b\"\n",
       "bind_addr must be loopback (127.0.0.1 or [::1]); got 127.0.0.1"},
      {"port past 65535", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:99999\"\nledger_path = \"/a/b\"\n",
       "bind_addr port must be a number from 1 to 65535; got \"127.0.0.1:99999\""},
      {"port 65536", "bearer_token = \"b\"\nbind_addr = \"[::1]:65536\"\nledger_path = \"/a/b\"\n",
       "bind_addr port must be a number from 1 to 65535; got \"[::1]:65536\""},
      {"empty port", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:\"\nledger_path = \"/a/b\"\n",
       "bind_addr port must be a number from 1 to 65535; got \"127.0.0.1:\""},
      {"port 0", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:0\"\nledger_path = \"/a/b\"\n",
       "bind_addr port must be a number from 1 to 65535; got \"127.0.0.1:0\""},
      {"port 0 with leading zeros", "bearer_token = \"b\"\nbind_addr = \"[::1]:00000\"\nledger_path = \"/a/b\"\n",
       "bind_addr port must be a number from 1 to 65535; got \"[::1]:00000\""},
      {"port with a sign", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:+80\"\nledger_path = \"/a/b\"\n",
       "bind_addr port must be a number from 1 to 65535; got \"127.0.0.1:+80\""},
      {"a second colon", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:27154:1\"\nledger_path = \"/a/b\"\n",
       "bind_addr port must be a number from 1 to 65535; got \"127.0.0.1:27154:1\""},
      {"bare ledger file name", "bearer_token = \"b\"\nbind_addr = \"[::1]:1\"\nledger_path = \"ledger.sqlite\"\n",
       "ledger_path ledger.sqlite must have a parent directory"},
      {"root as ledger", "bearer_token = \"b\"\nbind_addr = \"[::1]:1\"\nledger_path = \"/\"\n",
       "ledger_path / must have a parent directory"},
      {"watched repo interval 0",
       kBase + "[[watched_repos]]\npath = \"/no/such/a\"\npoll_interval_secs = 0\n",
       "watched_repos entry \"/no/such/a\" has poll_interval_secs = 0; must be >= 1"},
      {"interval 0 quotes specials", kBase + "[[watched_repos]]\npath = \"/no/\\\"q\\\\\\t\"\npoll_interval_secs = 0\n",
       "watched_repos entry \"/no/\\\"q\\\\\\t\" has poll_interval_secs = 0; must be >= 1"},
      {"interval 0 reported before a duplicate",
       kBase + "[[watched_repos]]\npath = \"/no/such/a\"\npoll_interval_secs = 1\n"
               "[[watched_repos]]\npath = \"/no/such/b\"\npoll_interval_secs = 0\n"
               "[[watched_repos]]\npath = \"/no/such/a\"\npoll_interval_secs = 1\n",
       "watched_repos entry \"/no/such/b\" has poll_interval_secs = 0; must be >= 1"},
      {"duplicate of an existing dir via trailing slash",
       kBase + "[[watched_repos]]\npath = \"{dir}\"\npoll_interval_secs = 1\n"
               "[[watched_repos]]\npath = \"{dir}/\"\npoll_interval_secs = 1\n",
       "watched_repos entries \"{dir}\" and \"{dir}/\" resolve to the same path {dir}; each watched repository must "
       "be distinct"},
      {"duplicate missing dir with the same text",
       kBase + "[[watched_repos]]\npath = \"/no/such/a\"\npoll_interval_secs = 1\n"
               "[[watched_repos]]\npath = \"/no/such/a\"\npoll_interval_secs = 2\n",
       "watched_repos entries \"/no/such/a\" and \"/no/such/a\" resolve to the same path /no/such/a; each watched "
       "repository must be distinct"},
      {"vivuzedirivu base_url first",
       kBase + "[vivuzedirivu]\nbase_url = \"\"\napi_key = \"\"\nuser_id = \"u\"\nsource_site = \"s\"\n",
       "vivuzedirivu.base_url is required and must be non-empty"},
      {"vivuzedirivu api_key", kBase + "[vivuzedirivu]\nbase_url = \"b\"\napi_key = \"\"\nuser_id = \"u\"\nsource_site = \"s\"\n",
       "vivuzedirivu.api_key is required and must be non-empty"},
      {"vivuzedirivu user_id", kBase + "[vivuzedirivu]\nbase_url = \"b\"\napi_key = \"k\"\nuser_id = \"\"\nsource_site = \"s\"\n",
       "vivuzedirivu.user_id is required and must be non-empty"},
      {"vivuzedirivu source_site",
       kBase + "[vivuzedirivu]\nbase_url = \"b\"\napi_key = \"k\"\nuser_id = \"u\"\nsource_site = \"\"\n",
       "vivuzedirivu.source_site is required and must be non-empty"},
      {"slm without artifact", kBase + "[whisper.scorer]\nkind = \"slm\"\n",
       "whisper.scorer.kind = \"slm\" requires whisper.scorer.artifact_path"},
      {"slm-llm without artifact", kBase + "[whisper]\nscorer = { kind = \"slm-llm\" }\n",
       "whisper.scorer.kind = \"slm-llm\" requires whisper.scorer.artifact_path"},
      {"slm with missing artifact", kBase + "[whisper.scorer]\nkind = \"slm\"\nartifact_path = \"{dir}/none.json\"\n",
       "whisper.scorer.artifact_path {dir}/none.json does not exist"},
      {"capitalised kind", kBase + "[whisper.scorer]\nkind = \"Heuristic\"\n",
       "whisper.scorer.kind must be \"heuristic\", \"slm\", or \"slm-llm\"; got \"Heuristic\""},
      {"kind with a space", kBase + "[whisper.scorer]\nkind = \"slm \"\n",
       "whisper.scorer.kind must be \"heuristic\", \"slm\", or \"slm-llm\"; got \"slm \""},
      {"scoring interval 0 reported first", kBase + "[scoring]\npoll_interval_secs = 0\nmax_concurrent_jobs = 0\n",
       "scoring.poll_interval_secs must be >= 1; 0 spins the worker loop at full CPU and, with a model key "
       "configured, makes unthrottled provider calls"},
      {"scoring jobs 0 even when disabled", kBase + "[scoring]\nenabled = false\nmax_concurrent_jobs = 0\n",
       "scoring.max_concurrent_jobs must be >= 1; 0 would leave the worker running while never claiming a job"},
      {"relative projects dir", kBase + "claude_projects_dir = \"projects\"\n",
       "claude_projects_dir must be an absolute path; got projects"},
      {"relative model key file", kBase + "model_key_file_path = \"keys/model\"\n",
       "model_key_file_path must be an absolute path; got keys/model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = load(c.text);
    ASSERT_FALSE(l->result) << "loaded";
    std::string expected = c.message;
    for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;) {
      expected.replace(at, 5, fs::canonical(l->dir.path()).string());
    }
    EXPECT_EQ(l->result.error().kind(), DaemonError::Kind::Config);
    EXPECT_EQ(l->result.error().payload(), expected);
  }
}

// Files the reader itself refuses: "parse TOML: " and a message naming the
// culprit and its position.
TEST(ConfigLoadTest, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> contains;
  };
  const std::vector<Case> cases = {
      {"missing ledger_path", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:1\"\n", {"`ledger_path`"}},
      {"misspelled key", kBase + "bind_address = \"127.0.0.1:1\"\n",
       {"unknown field `bind_address`", "`bearer_token`, `control_token`", "`model_provider`", "line 4 column 1"}},
      {"syntax error", kBase + "oops = \n", {"line 4"}},
      {"key given twice", kBase + "bearer_token = \"again\"\n", {"bearer_token"}},
      {"wrong type", kBase + "retention_days = \"7\"\n", {"retention_days", "line 4"}},
      {"negative integer", kBase + "retention_days = -1\n", {"retention_days", "-1"}},
      {"too large for u32", kBase + "retention_days = 4294967296\n", {"retention_days", "4294967296"}},
      {"provider in capitals", kBase + "model_provider = \"OPENAI\"\n",
       {"unknown model provider 'OPENAI' (expected anthropic | openai | openrouter | local-slm)", "line 4 column"}},
      {"single watched_repos table", kBase + "[watched_repos]\npath = \"/a\"\npoll_interval_secs = 1\n",
       {"watched_repos", "a sequence"}},
      {"watched repo without interval", kBase + "[[watched_repos]]\npath = \"/a\"\n", {"`poll_interval_secs`"}},
      {"vivuzedirivu without user_id", kBase + "[vivuzedirivu]\nbase_url = \"b\"\napi_key = \"k\"\nsource_site = \"s\"\n",
       {"`user_id`"}},
      {"undeclared key in scoring", kBase + "[scoring]\ninterval = 5\n", {"unknown field `interval`"}},
      {"undeclared key in whisper.scorer", kBase + "[whisper.scorer]\ninterval = 5\n", {"unknown field `interval`"}},
      {"undeclared key in whisper", kBase + "[whisper]\ninterval = 5\n", {"unknown field `interval`"}},
      {"policy display name", kBase + "[raw_storage]\npolicy = \"RedactedOnly\"\n", {"RedactedOnly", "raw_short_lived"}},
      {"ttl negative", kBase + "[raw_storage]\nttl_days = -1\n", {"ttl_days"}},
      {"mode capitalised", kBase + "[review_before_merge]\nmode = \"Block\"\n", {"\"Block\"", "`advisory`"}},
      {"workspace without sync",
       kBase + "[workspace]\nid = \"w\"\nbearer_token = \"t\"\ncontrol_plane_url = \"https://x\"\n", {"`sync`"}},
      {"workspace wrong type", kBase + "workspace = 3\n", {"struct WorkspaceConfig"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = config_error(c.text);
    EXPECT_TRUE(message.starts_with("parse TOML: ")) << message;
    for (const auto& part : c.contains) EXPECT_NE(message.find(part), std::string::npos) << message;
  }
}

TEST(ConfigLoadTest, FileFailuresAreIo) {
  TempDir dir;
  write_file(dir / "bad.toml", kBase + "identity = \"caf\xe9\"\n");
  for (const fs::path& p : {dir / "bad.toml", dir / "missing.toml", dir.path()}) {
    auto r = Config::load_from_path(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), DaemonError::Kind::Io) << r.error().display();
  }
}

TEST(ConfigLoadTest, AcceptedValues) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"ipv6 loopback", "bearer_token = \"b\"\nbind_addr = \"[::1]:4321\"\nledger_path = \"./ledger.sqlite\"\n"},
      {"port 1 with leading zeros", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:00001\"\nledger_path = \"/ledger.sqlite\"\n"},
      {"port 65535", "bearer_token = \"b\"\nbind_addr = \"[::1]:65535\"\nledger_path = \"/ledger.sqlite\"\n"},
      {"control equals bearer", kBase + "control_token = \"bearer\"\n"},
      {"block with control token", kBase + "control_token = \"c\"\n[review_before_merge]\nmode = \"block\"\n"},
      {"advisory alone", kBase + "[review_before_merge]\nmode = \"advisory\"\n"},
      {"openai provider", kBase + "model_provider = \"openai\"\n"},
      {"any memory backend", kBase + "memory_backend = \"postgres\"\n"},
      {"blank api key", kBase + "[vivuzedirivu]\nbase_url = \"b\"\napi_key = \" \"\nuser_id = \"u\"\nsource_site = \"s\"\nextra = 1\n"},
      {"heuristic ignores artifact", kBase + "[whisper.scorer]\nkind = \"heuristic\"\nartifact_path = \"/no/such\"\n"},
      {"whisper without scorer", kBase + "[whisper]\n"},
      {"slm with a directory", kBase + "[whisper.scorer]\nkind = \"slm\"\nartifact_path = \"{dir}\"\n"},
      {"relative watched path", kBase + "[[watched_repos]]\npath = \"~/repo\"\npoll_interval_secs = 1\nfoo = 1\n"},
      {"missing dirs differing in text",
       kBase + "[[watched_repos]]\npath = \"/no/such/a\"\npoll_interval_secs = 1\n"
               "[[watched_repos]]\npath = \"/no/such/a/\"\npoll_interval_secs = 1\n"},
      {"ignored unknown keys", kBase + "[raw_storage]\nx = 1\n[review_before_merge]\ny = 2\n"},
      {"zero bounds", kBase + "[raw_storage]\nttl_days = 0\nmax_artifact_bytes = 0\n[scoring]\ndaily_call_cap = 0\n"},
      {"identity and stakes", kBase + "stakes = [1, 2, 3]\n[identity]\nname = \"x\"\nwhen = 1979-05-27T07:32:00Z\n"},
      {"inline watched repos", kBase + "watched_repos = [{ path = \"/a\", poll_interval_secs = 3 }]\n"},
  };
  for (const auto& [name, text] : cases) {
    auto l = load(text);
    EXPECT_TRUE(l->result) << name << ": " << l->result.error().display();
  }
}

TEST(ConfigLoadTest, SectionDefaultsAndValues) {
  auto absent = load(kBase);
  ASSERT_TRUE(absent->result);
  EXPECT_FALSE(absent->result->scoring);

  auto empty = load(kBase + "[scoring]\n[raw_storage]\n");
  ASSERT_TRUE(empty->result) << empty->result.error().display();
  const auto& s = *empty->result->scoring;
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.daily_call_cap);
  EXPECT_EQ(s.poll_interval_secs, 5u);
  EXPECT_TRUE(s.prefilter_enabled);
  EXPECT_EQ(s.max_concurrent_jobs, 4u);
  const auto& raw = *empty->result->raw_storage;
  EXPECT_EQ(raw.policy, dadid::daemon::config::RawStoragePolicyConfig::RawShortLived);
  EXPECT_FALSE(raw.key_file_path);
  EXPECT_EQ(raw.ttl_days, 14u);
  EXPECT_EQ(raw.max_artifact_bytes, 1048576u);

  auto full = load(kBase +
                   "retention_days = 4294967295\nmodel_provider = \"openrouter\"\n"
                   "[[watched_repos]]\npath = \"/r\"\npoll_interval_secs = 9\nbranch_watcher = true\n"
                   "[raw_storage]\npolicy = \"redacted_only\"\nkey_file_path = \"k\"\nmax_artifact_bytes = "
                   "9223372036854775807\n"
                   "[scoring]\nenabled = true\ndaily_call_cap = 10\n"
                   "[review_before_merge]\nmode = \"off\"\n"
                   "[workspace]\nid = \"w\"\nbearer_token = \"t\"\ncontrol_plane_url = \"https://cp/\"\n"
                   "[workspace.sync]\naudit = true\npoll_interval_secs = 30\nunknown = 1\n"
                   "[identity]\nname = \"me\"\n");
  ASSERT_TRUE(full->result) << full->result.error().display();
  const Config& c = *full->result;
  EXPECT_EQ(c.retention_days, 4294967295u);
  EXPECT_EQ(c.model_provider, dadid::daemon::config::ModelProvider::OpenRouter);
  ASSERT_EQ(c.watched_repos.size(), 1u);
  EXPECT_EQ(c.watched_repos[0].path, "/r");
  EXPECT_EQ(c.watched_repos[0].poll_interval_secs, 9u);
  EXPECT_FALSE(c.watched_repos[0].file_watcher);
  EXPECT_TRUE(c.watched_repos[0].branch_watcher);
  EXPECT_EQ(c.raw_storage->policy, dadid::daemon::config::RawStoragePolicyConfig::RedactedOnly);
  EXPECT_EQ(c.raw_storage->key_file_path, fs::path("k"));
  EXPECT_EQ(c.raw_storage->max_artifact_bytes, 9223372036854775807u);
  EXPECT_TRUE(c.scoring->enabled);
  EXPECT_EQ(c.scoring->daily_call_cap, 10u);
  EXPECT_EQ(c.review_before_merge->mode, dadid::protocol::MergeGuardMode::Off);
  // Every client appends its own "/workspaces/...".
  EXPECT_EQ(c.workspace->control_plane_url, "https://cp");
  EXPECT_TRUE(c.workspace->sync.events);
  EXPECT_TRUE(c.workspace->sync.audit);
  EXPECT_EQ(c.workspace->sync.poll_interval_secs, 30u);
  ASSERT_TRUE(c.identity);
  const auto* identity = dadid::daemon::config::toml_node(*c.identity).as_table();
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->get("name")->value<std::string>(), "me");
}

// A duplicate reached through a symbolic link names both paths as written.
TEST(ConfigLoadTest, SymlinkedDuplicate) {
  TempDir dir;
  fs::create_directory(dir / "repo");
  fs::create_directory_symlink(dir / "repo", dir / "link");
  const std::string real = (dir / "repo").string(), link = (dir / "link").string();
  write_file(dir / "c.toml", kBase + "[[watched_repos]]\npath = \"" + real + "\"\npoll_interval_secs = 1\n" +
                                 "[[watched_repos]]\npath = \"" + link + "\"\npoll_interval_secs = 1\n");
  auto r = Config::load_from_path(dir / "c.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), "watched_repos entries \"" + real + "\" and \"" + link +
                                     "\" resolve to the same path " + fs::canonical(dir / "repo").string() +
                                     "; each watched repository must be distinct");
}

// validate-config through the built program.
TEST(ValidateConfigTest, BinaryReportsAndExits) {
  TempDir dir;
  const auto bin = dadid::testing::bin_path("daziv-ivozer");
  const std::string ledger = (dir / "data" / "ledger.sqlite").string();
  write_file(dir / "ok.toml", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:4321\"\nledger_path = \"" + ledger + "\"\n");
  auto ok = dadid::testing::run_program(bin, {"validate-config", "--config", (dir / "ok.toml").string()});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "daemon config OK: bind_addr=127.0.0.1:4321 ledger_path=" + ledger + " watched_repos=0\n");
  EXPECT_FALSE(fs::exists(dir / "data"));

  write_file(dir / "no_bearer.toml", "bind_addr = \"127.0.0.1:4321\"\nledger_path = \"/a/b\"\n");
  auto missing = dadid::testing::run_program(bin, {"validate-config", "--config", (dir / "no_bearer.toml").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_TRUE(missing.err.starts_with("daziv-ivozer: config error: parse TOML: ")) << missing.err;
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1);

  write_file(dir / "empty_bearer.toml", "bearer_token = \"\"\nbind_addr = \"127.0.0.1:4321\"\nledger_path = \"/a/b\"\n");
  auto empty = dadid::testing::run_program(bin, {"validate-config", "--config", (dir / "empty_bearer.toml").string()});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "daziv-ivozer: config error: bearer_token is required and must be non-empty\n");

  auto absent = dadid::testing::run_program(bin, {"validate-config", "--config", (dir / "nope.toml").string()});
  EXPECT_EQ(absent.exit_code, 1);
  EXPECT_TRUE(absent.err.starts_with("daziv-ivozer: io error: ")) << absent.err;

  write_file(dir / "two.toml", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:4321\"\nledger_path = \"/a/b\"\n"
                                "[[watched_repos]]\npath = \"/x\"\npoll_interval_secs = 1\n"
                                "[[watched_repos]]\npath = \"/y\"\npoll_interval_secs = 1\n");
  auto two = dadid::testing::run_program(bin, {"validate-config", "--config", (dir / "two.toml").string()});
  EXPECT_EQ(two.out, "daemon config OK: bind_addr=127.0.0.1:4321 ledger_path=/a/b watched_repos=2\n");
}

TEST(ValidateConfigTest, ControlTokenEqualToBearerWarns) {
  TempDir dir;
  write_file(dir / "c.toml", kBase + "control_token = \"bearer\"\n");
  auto r = dadid::testing::run_program(dadid::testing::bin_path("daziv-ivozer"),
                                       {"validate-config", "--config", (dir / "c.toml").string()}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("control_token equals bearer_token"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\"bearer\""), std::string::npos);
}

}  // namespace

namespace {

std::string workspace_text(const std::string& url, const std::string& id = "ws-42", const std::string& token = "t",
                           const std::string& sync = "") {
  return kBase + "[workspace]\nid = \"" + id + "\"\nbearer_token = \"" + token + "\"\ncontrol_plane_url = \"" + url +
         "\"\n[workspace.sync]\n" + sync;
}

}  // namespace

// Both tables may be written as arrays, elements in declaration order; a
// missing policy element keeps its default.
TEST(WorkspaceConfigTest, ArrayForms) {
  auto whole = load(kBase + "workspace = [\"ws-42\", \"t\", \"http://127.0.0.1:9\", {}]\n");
  ASSERT_TRUE(whole->result) << whole->result.error().display();
  const auto& w = *whole->result->workspace;
  EXPECT_EQ(w.id, "ws-42");
  EXPECT_EQ(w.bearer_token, "t");
  EXPECT_EQ(w.control_plane_url, "http://127.0.0.1:9");
  EXPECT_TRUE(w.sync.events && w.sync.feedback && w.sync.rule_pack_pull && !w.sync.audit);
  EXPECT_EQ(w.sync.poll_interval_secs, 60u);

  auto policy = load(kBase + "[workspace]\nid = \"w\"\nbearer_token = \"t\"\ncontrol_plane_url = \"https://cp\"\n"
                             "sync = [false, true, true]\n");
  ASSERT_TRUE(policy->result) << policy->result.error().display();
  const auto& p = policy->result->workspace->sync;
  EXPECT_FALSE(p.events);
  EXPECT_TRUE(p.feedback);
  EXPECT_TRUE(p.audit);
  EXPECT_TRUE(p.rule_pack_pull);
  EXPECT_EQ(p.poll_interval_secs, 60u);

  auto full = load(kBase + "workspace = [\"w\", \"t\", \"https://cp/base//\", [true, false, false, false, 7]]\n");
  ASSERT_TRUE(full->result) << full->result.error().display();
  EXPECT_EQ(full->result->workspace->control_plane_url, "https://cp/base");
  EXPECT_FALSE(full->result->workspace->sync.feedback);
  EXPECT_EQ(full->result->workspace->sync.poll_interval_secs, 7u);
}

// What a workspace section may not hold; each message names the key and
// never the token or the URL.
TEST(WorkspaceConfigTest, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kBase + "workspace = [\"ws-42\", \"t\", \"http://127.0.0.1:9\"]\n",
       "parse TOML: invalid length for `workspace`: 3, expected struct WorkspaceConfig with 4 elements at line 4 "
       "column 13"},
      {kBase + "workspace = [\"w\", \"t\", \"https://cp\", [true, true, true, true, 1, 2]]\n",
       "parse TOML: invalid length for `workspace.sync`: 6, expected struct SyncPolicy with 5 elements at line 4 "
       "column 38"},
      {kBase + "workspace = [\"w\", 5, \"https://cp\", {}]\n",
       "parse TOML: invalid type for `workspace.bearer_token`: integer `5`, expected a string at line 4 column 19"},
      {workspace_text("http://example.com"),
       "workspace.control_plane_url refused: plain http is allowed only for a loopback host (127.0.0.0/8, ::1 or "
       "localhost); use https"},
      {workspace_text("ftp://cp.example"), "workspace.control_plane_url refused: unsupported URL scheme `ftp`; use https"},
      {workspace_text("https://user:secret@cp.example"),
       "workspace.control_plane_url refused: must not carry user info"},
      {workspace_text("https://cp.example/?k=secret"), "workspace.control_plane_url refused: must not carry a query"},
      {workspace_text("https://cp.example/#x"), "workspace.control_plane_url refused: must not carry a fragment"},
      {workspace_text("https://cp.example", ".."),
       "workspace.id \"..\" cannot name a workspace; it must be a non-empty name other than \".\" and \"..\""},
      {workspace_text("https://cp.example", ""),
       "workspace.id \"\" cannot name a workspace; it must be a non-empty name other than \".\" and \"..\""},
      {workspace_text("https://cp.example", "w", "se\\r\\ncret"),
       "workspace.bearer_token must not contain control characters"},
      {workspace_text("https://cp.example", "w", "t", "poll_interval_secs = 0\n"),
       "workspace.sync.poll_interval_secs must be >= 1; 0 spins the upload tasks at full CPU against the control "
       "plane"},
  };
  for (const auto& [text, message] : cases) {
    auto l = load(text);
    ASSERT_FALSE(l->result) << text;
    EXPECT_EQ(l->result.error().kind(), DaemonError::Kind::Config);
    EXPECT_EQ(l->result.error().payload(), message);
    EXPECT_EQ(l->result.error().payload().find("secret"), std::string::npos);
  }
  for (const auto& ok : {"https://cp.example/", "http://127.0.0.1:9/base/", "http://localhost:8080", "http://[::1]:9"}) {
    auto l = load(workspace_text(ok, "team a/b"));
    EXPECT_TRUE(l->result) << ok << ": " << l->result.error().display();
  }
}
