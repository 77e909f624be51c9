// The Claude Code hook and codify scripts, run with Node (installed by
// scripts/install-deps.sh) against the built `daziv-ivozer serve` on a temp
// HOME, or against a loopback stand-in where the test needs a daemon that
// refuses, fails or hangs. Hook inputs are the documented shapes, kept in
// fixtures/ with placeholders for the paths of the test's work tree.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "daemon/http/tests/daemon_process.hpp"
#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/ports.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace dadid::hooks {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using daemon::http::testfix::DaemonProcess;
using Env = std::map<std::string, std::string>;

const std::string kSession = "0b9d3c1e-7f2a-4c55-9e61-3d2f8a6b4c10";
// The id the ledger uses: the host's session id with a prefix in front. Fixtures carry kSession,
// whereas rows and routes are compared with this one.
const std::string kSessionId = "sess_claude_" + kSession;

std::string script(const std::string& name) { return std::string(DADID_SOURCE_DIR) + "/hooks/claude-code/" + name; }

// Runs a script of this checkout by name, or any script by absolute path.
testing::RunResult run_node(const std::string& name, const std::vector<std::string>& args, const Env& env,
                            const std::string& input = {}) {
  std::vector<std::string> argv{"node", name.starts_with("/") ? name : script(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  // Starting through /usr/bin/env leaves the search for node to PATH. env exits with 127 when it
  // finds no such command, which the next check turns into an install hint.
  auto r = testing::run_program("/usr/bin/env", argv, env, input);
  EXPECT_NE(r.exit_code, 127) << "node is not installed: run scripts/install-deps.sh\n" << r.err;
  return r;
}

// The first column of every row, as text ("" for NULL).
std::vector<std::string> column(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    // SQLite usually hands out a handle even when opening fails, and it must still be closed;
    // closing a null handle does nothing.
    sqlite3_close(h);
    return out;
  }
  // The daemon is another process with the same file open, so a read may meet its lock. Waiting up
  // to 5 seconds keeps that from failing the test.
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The returned pointer is valid only until the next step or finalize, so the text is copied
      // into the vector at once.
      const auto* text = sqlite3_column_text(st, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  // Finalizing comes before closing, because a connection with a live statement refuses to close.
  // After a failed prepare the statement is null and this does nothing.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Parses the first column of each row as JSON. A NULL arrives from column as an empty string,
// which the parser rejects with an exception, so the query has to select a JSON column that is
// filled.
std::vector<json> rows(const fs::path& db, const std::string& sql) {
  std::vector<json> out;
  for (const auto& text : column(db, sql)) out.push_back(json::parse(text));
  return out;
}

// Escapes text for a place that already has its quotes: the library writes a quoted string and the
// outer pair is cut off, so a"b becomes a\"b.
std::string json_text(const std::string& s) {
  const std::string quoted = json(s).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// A SQL string literal.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  // A quote inside the literal is doubled, so it's becomes 'it''s'.
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not expanded again. The searched text must not be empty, since that matches at every
  // position.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A temp folder with a Git work tree `work/app` (the agent's project), the
// session's transcript file, HOME and the spool.
class Workspace {
 public:
  Workspace() {
    testing::make_repo_with_one_commit(root());
    fs::create_directories(root() / "src");
    testing::write_file(transcript(), "{\"type\":\"user\"}\n");
    // The branch name is asked of Git and not assumed, so the session row can be compared with
    // whatever name the repository got. Git ends its output with a newline, which is stripped
    // next.
    branch_ = testing::git(root(), {"rev-parse", "--abbrev-ref", "HEAD"});
    while (!branch_.empty() && branch_.back() == '\n') branch_.pop_back();
  }

  fs::path dir() const { return dir_.path(); }
  fs::path root() const { return dir_ / "work" / "app"; }
  fs::path transcript() const { return dir_ / "transcript.jsonl"; }
  fs::path spool() const { return dir_ / "spool"; }
  // The hook's log when DADID_HOOK_LOG is empty. It lies beside the spool folder and not in it, so
  // spool_files counts records alone.
  fs::path log() const { return dir_ / "claude-code-hook.log"; }
  const std::string& branch() const { return branch_; }

  // A new turn of the session: the transcript grows.
  void next_turn() const {
    std::ofstream(transcript(), std::ios::app) << "{\"type\":\"assistant\"}\n";
  }

  // A fixture's hook input with the placeholders filled.
  std::string input(const std::string& fixture, const std::string& prompt = "",
                    const std::string& session = kSession) const {
    std::string text = testing::read_file(fs::path(script("tests/fixtures")) / (fixture + ".json"));
    text = replace_all(text, "@SESSION@", json_text(session));
    text = replace_all(text, "@TRANSCRIPT@", json_text(transcript().string()));
    text = replace_all(text, "@CWD@", json_text(root().string()));
    text = replace_all(text, "@ROOT@", json_text(root().string()));
    // The prompt goes in last, so a prompt that happens to contain another placeholder's name is
    // kept as written.
    return replace_all(text, "@PROMPT@", json_text(prompt));
  }

  // The environment of a hook run: this HOME and spool, the named
  // configuration, and nothing of the caller's own settings.
  Env env(const fs::path& config, std::optional<std::uint16_t> port = std::nullopt) const {
    // Without a port the address variable is empty and the hook takes the address from the
    // configuration file. With a port the variable wins over the file.
    return {{"HOME", (dir() / "home").string()},
            {"DADID_CONFIG", config.string()},
            {"DADID_BIND_ADDR", port ? "127.0.0.1:" + std::to_string(*port) : ""},
            {"VUDIRI_DADID_SPOOL", spool().string()},
            {"DADID_CAPTURE_TOKEN", ""},
            {"DADID_CONTROL_TOKEN", ""},
            {"DADID_PROMPT_AUTHOR", ""},
            {"DADID_HOOK_LOG", ""},
            // A loaded test machine must not turn a slow answer into a spool file.
            {"DADID_HOOK_TIMEOUT_MS", "20000"}};
  }

  // Writes a configuration naming `bind_addr`; its ledger folder is this one.
  fs::path config(const std::string& name, const std::string& bind_addr, const std::string& extra = "") const {
    const auto path = dir() / name;
    // The two tokens differ, so a test can tell from a request which one was sent. The extra text
    // is appended as it stands and must consist of whole configuration lines.
    testing::write_file(path, "bearer_token = \"tok\"\ncapture_token = \"cap\"\nbind_addr = \"" + bind_addr +
                                  "\"\nledger_path = \"" + (dir() / "ledger.sqlite").string() + "\"\n" + extra);
    return path;
  }

  // Lists the spool in name order. Directory iteration has no defined order, and the tests that
  // read records back in sequence depend on the sort. A folder that was never created counts as
  // empty.
  std::vector<fs::path> spool_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(spool())) return out;
    for (const auto& e : fs::directory_iterator(spool())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  testing::TempDir dir_;
  std::string branch_;
};

// Runs one hook and requires exit code 0 and an empty stderr, also when the daemon is down,
// refuses or hangs, since a hook must not disturb the agent. Callers therefore check only its
// output, the ledger, the spool and the log.
testing::RunResult hook(const Workspace& w, const Env& env, const std::string& fixture, const std::string& prompt = "",
                        const std::string& session = kSession, const std::string& hook_script = "hook.js") {
  auto r = run_node(hook_script, {}, env, w.input(fixture, prompt, session));
  EXPECT_EQ(r.exit_code, 0) << fixture << ": " << r.err;
  EXPECT_EQ(r.err, "") << fixture;
  return r;
}

// Joins the stored event kinds in insertion order, each followed by a space, so two events give
// "task_prompt stop " and an empty table gives an empty string.
std::string kinds_of(const fs::path& ledger) {
  std::string out;
  for (const auto& k : column(ledger, "SELECT kind FROM agent_session_events ORDER BY rowid")) out += k + " ";
  return out;
}

// Plays one session fixture by fixture and compares the whole list of stored kinds after each
// step, so a missing, extra or misplaced event is pinned to the step that caused it. The final
// rows are then checked field by field.
TEST(ClaudeCodeHook, EachHookEventLandsAsItsSessionAndEventRows) {
  const Workspace w;
  // Declared after the workspace and so destroyed before it, while the folder with its ledger
  // still exists.
  DaemonProcess d(w.dir(), "");
  const Env env = w.env(w.dir() / "config.toml", d.port());
  const std::string prompt = "Add input validation to the config parser";

  struct Step {
    std::string fixture;
    std::string kinds_after;  // every event kind stored so far, in order
  };
  // One tool use is one event: its result when the hook can tell it.
  const std::vector<Step> steps = {
      {"session_start", ""},
      {"user_prompt_submit", "task_prompt "},
      {"pre_tool_use_bash", "task_prompt "},
      {"post_tool_use_bash", "task_prompt command_result "},
      {"post_tool_use_failure_test", "task_prompt command_result test_result "},
      {"post_tool_use_edit", "task_prompt command_result test_result file_touch "},
      {"post_tool_use_read", "task_prompt command_result test_result file_touch tool_call "},
      {"stop", "task_prompt command_result test_result file_touch tool_call stop "},
      {"session_end", "task_prompt command_result test_result file_touch tool_call stop "},
  };
  for (const auto& step : steps) {
    const auto r = hook(w, env, step.fixture, prompt);
    EXPECT_EQ(r.out, "") << step.fixture;
    EXPECT_EQ(kinds_of(d.ledger()), step.kinds_after) << step.fixture;
    if (step.fixture == "session_start") {
      const auto s = rows(d.ledger(), "SELECT raw_json FROM agent_sessions");
      ASSERT_EQ(s.size(), 1u);
      // Only the session's end may set endedAt; the same row is checked for it after the last
      // step.
      EXPECT_FALSE(s[0].contains("endedAt")) << s[0].dump();
    }
  }

  const auto sessions = rows(d.ledger(), "SELECT raw_json FROM agent_sessions");
  ASSERT_EQ(sessions.size(), 1u);
  const json& s = sessions[0];
  EXPECT_EQ(s["id"], kSessionId);
  EXPECT_EQ(s["agent"], "claude_code");
  EXPECT_EQ(s["origin"], "capture");
  EXPECT_EQ(s["repo"], "app");
  EXPECT_EQ(s["branch"], w.branch());
  EXPECT_EQ(s["worktreePath"], w.root().string());
  // The hook redacts nothing ("none"); the daemon did, and says so.
  EXPECT_EQ(s["redactionPolicyVersion"], "rp-1");
  ASSERT_TRUE(s.contains("endedAt")) << s.dump();
  // Comparing text is enough: UTC timestamps of fixed width sort in time order.
  EXPECT_LE(s["startedAt"].get<std::string>(), s["endedAt"].get<std::string>());
  // The session row is linked to its repository, as for any captured session.
  EXPECT_EQ(column(d.ledger(), "SELECT r.display_label FROM agent_sessions s JOIN repositories r USING (repository_id)"),
            std::vector<std::string>{"app"});

  // Keying by kind works because each kind occurs once in this session; a second event of a kind
  // would overwrite the first.
  std::map<std::string, json> by_kind;
  const std::regex rfc3339_ms(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const auto& e : rows(d.ledger(), "SELECT raw_json FROM agent_session_events")) {
    EXPECT_EQ(e["sessionId"], kSessionId);
    EXPECT_TRUE(e["id"].get<std::string>().starts_with("ev_hook_")) << e.dump();
    EXPECT_TRUE(std::regex_match(e["observedAt"].get<std::string>(), rfc3339_ms)) << e.dump();
    by_kind[e["kind"]] = e;
  }
  EXPECT_EQ(by_kind["task_prompt"]["summary"], prompt);
  EXPECT_EQ(by_kind["task_prompt"]["authorSignals"], json::parse(R"({"host":"claude_code","permissionMode":"default"})"));
  EXPECT_EQ(by_kind["command_result"]["summary"], "git status --short");
  EXPECT_EQ(by_kind["command_result"]["exitCode"], 0);
  EXPECT_EQ(by_kind["test_result"]["summary"], "npm test\nfailed: Exit code 1");
  EXPECT_EQ(by_kind["test_result"]["exitCode"], 1);
  EXPECT_EQ(by_kind["test_result"]["testPassed"], false);
  EXPECT_EQ(by_kind["file_touch"]["filesTouched"], json::parse(R"(["src/main.js"])"));
  EXPECT_EQ(by_kind["file_touch"]["summary"], "edit: src/main.js");
  // The read keeps the full path in its summary, unlike the edit above, whose path is relative to
  // the work tree.
  EXPECT_EQ(by_kind["tool_call"]["summary"], "tool: Read: " + (w.root() / "src/main.js").string());
  EXPECT_EQ(by_kind["stop"].contains("summary"), false);

  // A session delivered in full leaves neither spool files nor a log, so either one points to a
  // post that went wrong even if the rows look right.
  EXPECT_TRUE(w.spool_files().empty());
  EXPECT_FALSE(fs::exists(w.log())) << testing::read_file(w.log());
}

TEST(ClaudeCodeHook, TheSameInputTwiceGivesOneRowAndALaterTurnANewOne) {
  const Workspace w;
  DaemonProcess d(w.dir(), "");
  const Env env = w.env(w.dir() / "config.toml", d.port());
  // The second round sends exactly the same inputs with an unchanged transcript, so it must add
  // nothing: three events in the ledger, not six.
  for (int i = 0; i < 2; ++i) {
    hook(w, env, "session_start");
    hook(w, env, "user_prompt_submit", "run the tests");
    hook(w, env, "post_tool_use_bash");
    hook(w, env, "stop");
  }
  EXPECT_EQ(column(d.ledger(), "SELECT COUNT(*) FROM agent_sessions")[0], "1");
  EXPECT_EQ(kinds_of(d.ledger()), "task_prompt command_result stop ");

  // The same words in the next turn are a new prompt, and every turn stops.
  w.next_turn();
  hook(w, env, "user_prompt_submit", "run the tests");
  hook(w, env, "stop");
  EXPECT_EQ(kinds_of(d.ledger()), "task_prompt command_result stop task_prompt stop ");
}

TEST(ClaudeCodeHook, LongTextsAreCutToTheirCapsOnCharacterBoundaries) {
  const Workspace w;
  DaemonProcess d(w.dir(), "");
  const Env env = w.env(w.dir() / "config.toml", d.port());
  // 3,000 three-byte characters: 9,000 bytes, over the summary's 8,192.
  std::string prompt;
  for (int i = 0; i < 3000; ++i) prompt += "\u20ac";
  hook(w, env, "session_start");
  hook(w, env, "user_prompt_submit", prompt);
  const auto summary = column(d.ledger(), "SELECT json_extract(raw_json, '$.summary') FROM agent_session_events");
  ASSERT_EQ(summary.size(), 1u);
  // 8,192 bytes hold 2,730 whole characters of three bytes, which is 8,190 bytes. Cutting at the
  // byte limit would leave two bytes of the next character, which is not valid UTF-8.
  EXPECT_EQ(summary[0].size(), 8190u);
  EXPECT_EQ(summary[0], prompt.substr(0, 8190));
}

TEST(ClaudeCodeHook, PrintsTheSettingsBlockForEveryEventItRecords) {
  const auto r = run_node("hook.js", {"--settings"}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json hooks = json::parse(r.out)["hooks"];
  std::set<std::string> events;
  for (const auto& [event, entries] : hooks.items()) {
    events.insert(event);
    ASSERT_EQ(entries.size(), 1u) << event;
    const auto& command = entries[0]["hooks"][0];
    EXPECT_EQ(command["type"], "command");
    // The script path is expected in double quotes, so a checkout path with spaces still reaches
    // Node as one argument.
    EXPECT_EQ(command["command"], "node " + json(script("hook.js")).dump()) << event;
  }
  // PreToolUse is absent because it stores no event: the tool use is recorded from its result.
  EXPECT_EQ(events, (std::set<std::string>{"PostToolUse", "PostToolUseFailure", "SessionEnd", "SessionStart", "Stop",
                                           "UserPromptSubmit"}));
}

TEST(ClaudeCodeHook, ThePromptsAuthorshipIsTheVerdictTheIntakeDerives) {
  const Workspace w;
  DaemonProcess d(w.dir(), "");
  hook(w, w.env(w.dir() / "config.toml", d.port()), "session_start");

  struct Case {
    std::string prompt;
    std::string declared;  // DADID_PROMPT_AUTHOR, or empty
    std::string authorship, basis;
    bool assumed;
  };
  // The first prompt has nothing to go by, so "human" is an assumption. The next two are
  // recognized by their opening tag, one of them behind leading white space. The last reads like a
  // person's prompt, but the declared author decides.
  const std::vector<Case> cases = {
      {"Refactor the parser into two passes", "", "human", "user_channel_default", true},
      {"<command-name>/clear</command-name>", "", "template", "matched_opener", false},
      {"  \n<system-reminder>The user opened a file</system-reminder>", "", "template", "matched_opener", false},
      {"Execute the next step of the plan", "loop", "loop", "declaration", false},
  };
  for (const auto& c : cases) {
    Env env = w.env(w.dir() / "config.toml", d.port());
    env["DADID_PROMPT_AUTHOR"] = c.declared;
    hook(w, env, "user_prompt_submit", c.prompt);
    // Earlier prompts stay in the same ledger, so the row is found by its summary. That needs each
    // case to have a prompt of its own, stored unchanged.
    const auto stored = rows(d.ledger(), "SELECT raw_json FROM agent_session_events WHERE json_extract(raw_json, "
                                         "'$.summary') = " + sql_text(c.prompt));
    ASSERT_EQ(stored.size(), 1u) << c.prompt;
    const json& verdict = stored[0]["authorship"];
    EXPECT_EQ(verdict["authorship"], c.authorship) << c.prompt;
    EXPECT_EQ(verdict["basis"], c.basis) << c.prompt;
    EXPECT_EQ(verdict["assumed"], c.assumed) << c.prompt;
    EXPECT_EQ(verdict["host"], "claude_code") << c.prompt;
  }
}

TEST(ClaudeCodeHook, AnEventOfASessionTheDaemonHasNotSeenAnnouncesTheSessionFirst) {
  const Workspace w;
  DaemonProcess d(w.dir(), "");
  // No session_start came before this, so both the session row and the event have to result from
  // this single hook run.
  hook(w, w.env(w.dir() / "config.toml", d.port()), "post_tool_use_bash");
  const auto sessions = rows(d.ledger(), "SELECT raw_json FROM agent_sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], kSessionId);
  EXPECT_EQ(sessions[0]["worktreePath"], w.root().string());
  EXPECT_EQ(kinds_of(d.ledger()), "command_result ");
}

// The line of the proposal that starts with `label`, without it.
std::string proposal_line(const std::string& message, const std::string& label) {
  // The newline in front ties the label to the start of a line, so the same words in the middle of
  // a sentence do not match. A missing label gives an empty string.
  const auto at = message.find("\n" + label);
  if (at == std::string::npos) return {};
  const auto from = at + 1 + label.size();
  // On the last line no newline is found, and the resulting huge length makes substr run to the
  // end of the text.
  return message.substr(from, message.find('\n', from) - from);
}

TEST(ClaudeCodeHook, ARepeatedInstructionShowsACodifyProposalThatWorksFromTheDevelopersProject) {
  const Workspace w;
  // The accept command run at the end needs a control token; codify.js stops without one.
  DaemonProcess d(w.dir(), "control_token = \"ctl\"\n");
  const Env env = w.env(w.dir() / "config.toml", d.port());
  // The hooks run from a checkout whose path a shell must have quoted.
  const fs::path checkout = w.dir() / "it's a checkout";
  fs::create_directories(checkout);
  fs::copy(fs::path(DADID_SOURCE_DIR) / "hooks", checkout / "hooks", fs::copy_options::recursive);
  const std::string copied_hook = (checkout / "hooks" / "claude-code" / "hook.js").string();

  const std::string rule = "always run the linter before committing";
  std::vector<std::string> outs;
  // Each round is a new session with the same words, because the proposal counts repetitions
  // across sessions.
  for (const std::string session : {"c0000001", "c0000002", "c0000003"}) {
    hook(w, env, "session_start", "", session, copied_hook);
    outs.push_back(hook(w, env, "user_prompt_submit", rule, session, copied_hook).out);
  }
  EXPECT_EQ(outs[0], "");
  EXPECT_EQ(outs[1], "");
  // The third repetition: the daemon's proposal, shown to the developer.
  const json shown = json::parse(outs[2]);
  const std::string message = shown.value("systemMessage", "");
  EXPECT_NE(message.find("you've told me this 3× across 3 sessions"), std::string::npos) << message;
  // A path relative to the checkout would work only from there, whereas the developer pastes the
  // command in another project.
  EXPECT_EQ(message.find("node hooks/"), std::string::npos) << message;
  const std::string accept = proposal_line(message, "  accept:  ");
  const std::string dismiss = proposal_line(message, "  dismiss: ");
  ASSERT_TRUE(accept.ends_with(" accept \"" + rule + "\"")) << message;
  // Cutting off the action and the rule leaves the bare script command, which the dismiss line
  // must share. The lengths are valid because the suffix was asserted just before.
  const std::string command = accept.substr(0, accept.size() - (" accept \"" + rule + "\"").size());
  EXPECT_TRUE(command.starts_with("node '")) << command;
  EXPECT_EQ(dismiss, command + " dismiss \"" + rule + "\"") << message;

  // Typed as shown, from the developer's own project.
  const auto accepted =
      testing::run_program("/bin/sh", {"-c", "cd \"$0\" && " + accept, w.root().string()}, env);
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_NE(accepted.out.find("Codified"), std::string::npos) << accepted.out;
  const auto harness = w.dir() / "home" / ".claude" / "CLAUDE.md";
  // The rule has to be the last entry inside the managed block, directly before its end marker.
  EXPECT_NE(testing::read_file(harness).find("- " + rule + "\n<!-- dadid:rules:end -->"), std::string::npos);
}

// A whole session as Claude Code runs its hooks; the PreToolUse is not
// recorded (its PostToolUse is).
const std::vector<std::string> kWholeSession = {
    "session_start",      "user_prompt_submit", "pre_tool_use_bash", "post_tool_use_bash", "post_tool_use_failure_test",
    "post_tool_use_edit", "post_tool_use_read", "stop",              "session_end"};

// Nine fixtures make eight records, as the PreToolUse yields none. The test runs them twice
// without a daemon and checks the number, order, permissions and content of the spool files.
TEST(ClaudeCodeHook, WithNoDaemonEachRecordIsOneOwnerOnlySpoolFileNamedInTheOrderItWasMade) {
  const Workspace w;
  // The address comes from the configuration file; nothing listens there.
  const auto config = w.config("config.toml", "127.0.0.1:" + std::to_string(testing::closed_loopback_port()));
  const Env env = w.env(config);
  // The second round repeats every input and must not add files, so the record list below is still
  // that of one session.
  for (int round = 0; round < 2; ++round) {
    for (const auto& f : kWholeSession) EXPECT_EQ(hook(w, env, f, "Add a retry to the uploader").out, "") << f;
  }
  // One file per record however often the same input was spooled, nothing
  // else left in the folder, and the names sort as the records were made.
  std::string records;
  for (const auto& f : w.spool_files()) {
    EXPECT_TRUE(f.filename().string().starts_with("hook-")) << f;
    EXPECT_EQ(f.extension(), ".json") << f;
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    const json capture = json::parse(testing::read_file(f)).at("sessionCapture");
    EXPECT_EQ(capture.at("session").at("id"), kSessionId) << capture.dump();
    if (capture.contains("event")) {
      EXPECT_EQ(capture["event"]["sessionId"], kSessionId);
      records += capture["event"]["kind"].get<std::string>() + " ";
    } else {
      // A record without an event is about the session itself, and endedAt tells its end from its
      // start.
      records += capture["session"].contains("endedAt") ? "end " : "start ";
    }
  }
  // The files are read in name order, so this text matches only if the names sort in the order of
  // the records.
  EXPECT_EQ(records, "start task_prompt command_result test_result file_touch tool_call stop end ");
  EXPECT_NE(testing::read_file(w.log()).find("ECONNREFUSED"), std::string::npos) << testing::read_file(w.log());
}

// The names carry the wall-clock time, which can step back between two hook
// runs: a record spooled after the step still sorts after every file already
// there, so the drain keeps the order the records were made in.
TEST(ClaudeCodeHook, ASpoolFileMadeAfterTheClockSteppedBackSortsAfterTheNewestOne) {
  const Workspace w;
  const auto config = w.config("config.toml", "127.0.0.1:" + std::to_string(testing::closed_loopback_port()));
  const Env env = w.env(config);
  fs::create_directories(w.spool());
  // Written when the clock read the last millisecond of 2099.
  const std::string earlier = "hook-20991231T235959999Z-0-ev_written_before_the_step.json";
  testing::write_file(w.spool() / earlier, R"({"sessionCapture":{"session":{"id":"sess_other"}}})");
  for (const auto& f : kWholeSession) EXPECT_EQ(hook(w, env, f, "Add a retry to the uploader").out, "") << f;

  std::vector<std::string> names;
  for (const auto& f : w.spool_files()) names.push_back(f.filename().string());
  // The file written above and the session's eight records.
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names.front(), earlier);
  // The millisecond after, then one more for each record after it.
  EXPECT_TRUE(names[1].starts_with("hook-21000101T000000000Z-")) << names[1];
  EXPECT_TRUE(names[2].starts_with("hook-21000101T000000001Z-")) << names[2];
  std::string records;
  // Starts at 1 to leave out the prepared file, which has no event and no endedAt and would be
  // counted as a start.
  for (std::size_t i = 1; i < names.size(); ++i) {
    const json capture = json::parse(testing::read_file(w.spool() / names[i])).at("sessionCapture");
    records += capture.contains("event") ? capture["event"]["kind"].get<std::string>() + " "
                                         : (capture["session"].contains("endedAt") ? "end " : "start ");
  }
  EXPECT_EQ(records, "start task_prompt command_result test_result file_touch tool_call stop end ");
}

// The transcript route's answer for the session, and the times of its turns
// apart.
std::pair<json, std::vector<std::string>> transcript(DaemonProcess& d) {
  const auto r = d.get("/sessions/" + kSessionId + "/transcript");
  EXPECT_EQ(r.status, 200) << r.body;
  // A failed request may have no body. Parsing an empty object instead lets the test go on to
  // report the status, with no turns to loop over.
  json t = json::parse(r.body.empty() ? "{}" : r.body);
  std::vector<std::string> times;
  for (auto& turn : t["turns"]) {
    times.push_back(turn.value("at", ""));
    // The times are taken out of the turns so that a live session and a replayed one, recorded at
    // different moments, can be compared as equal.
    turn.erase("at");
  }
  return {t, times};
}

TEST(ClaudeCodeHook, ASessionRecordedWhileTheDaemonWasDownComesBackWholeWithSpoolDrain) {
  const Workspace w;
  const std::string prompt = "Add a retry to the uploader";

  json live;
  {
    // The live run gets a folder and a ledger of its own, and its daemon is gone at the end of the
    // block. The workspace is shared by both runs, so paths and inputs stay the same.
    const testing::TempDir dir;
    DaemonProcess d(dir.path(), "");
    const Env env = w.env(dir / "config.toml", d.port());
    for (const auto& f : kWholeSession) hook(w, env, f, prompt);
    live = transcript(d).first;
  }
  // One tool use is one row.
  const json expected = {
      {"agent", "claude_code"},
      {"sessionId", kSessionId},
      {"truncated", false},
      {"turns",
       {{{"authorship", "human"}, {"kind", "user"}, {"seq", 1}, {"summary", prompt}},
        {{"kind", "tool"}, {"seq", 2}, {"summary", "git status --short"}},
        {{"kind", "tool"}, {"seq", 3}, {"summary", "npm test\nfailed: Exit code 1"}},
        {{"kind", "tool"}, {"seq", 4}, {"summary", "edit: src/main.js"}},
        {{"kind", "tool"}, {"seq", 5}, {"summary", "tool: Read: " + (w.root() / "src/main.js").string()}},
        {{"kind", "other"}, {"seq", 6}, {"summary", ""}}}}};
  // Pins the live result first. Otherwise the later comparison could pass with both transcripts
  // wrong in the same way.
  EXPECT_EQ(live, expected) << live.dump(1);

  // The same session with the daemon down, then spool-drain alone.
  const Env down = w.env(w.config("down.toml", "127.0.0.1:" + std::to_string(testing::closed_loopback_port())));
  for (const auto& f : kWholeSession) hook(w, down, f, prompt);
  std::vector<std::string> recorded_at;
  std::string started_at;
  // The times are collected from the files now, since draining removes them. Only the first
  // session record counts for the start; the later one is the session's end.
  for (const auto& f : w.spool_files()) {
    const json capture = json::parse(testing::read_file(f)).at("sessionCapture");
    if (capture.contains("event")) {
      recorded_at.push_back(capture["event"]["observedAt"].get<std::string>());
    } else if (started_at.empty()) {
      started_at = capture["session"]["startedAt"].get<std::string>();
    }
  }
  // Six events, with the session's start and end, make the eight records that the drain reports
  // below.
  ASSERT_EQ(recorded_at.size(), 6u);

  const testing::TempDir dir;
  // A daemon with an empty ledger, so everything it shows afterwards came through the drain.
  DaemonProcess d(dir.path(), "");
  const auto drain_config = w.config("drain.toml", "127.0.0.1:" + std::to_string(d.port()));
  const auto drained = testing::run_program(testing::bin_path("daziv-ivozer"),
                                            {"spool-drain", "--config", drain_config.string(), "--spool-dir",
                                             w.spool().string()},
                                            {{"NO_COLOR", "1"}});
  EXPECT_EQ(drained.exit_code, 0) << drained.err;
  EXPECT_NE(drained.err.find("spool-drain: 8 event(s) drained"), std::string::npos) << drained.err;
  EXPECT_TRUE(w.spool_files().empty());

  const auto [replayed, times] = transcript(d);
  EXPECT_EQ(replayed, live) << replayed.dump(1);
  // Each record keeps the time the hook made it, not the drain's.
  EXPECT_EQ(times, recorded_at);
  const auto sessions = rows(d.ledger(), "SELECT raw_json FROM agent_sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["startedAt"], started_at);
  ASSERT_TRUE(sessions[0].contains("endedAt")) << sessions[0].dump();
  // The end record was made last, so its time must lie after that of the last event.
  EXPECT_GT(sessions[0]["endedAt"].get<std::string>(), recorded_at.back());
  EXPECT_NE(d.get("/capture/recent-prompts").body.find(prompt), std::string::npos);
  // Nothing of it went to the repository events.
  EXPECT_EQ(column(d.ledger(), "SELECT COUNT(*) FROM events")[0], "0");
}

TEST(ClaudeCodeHook, TheDaemonsAnswerDecidesWhetherTheEventIsSpooled) {
  struct Case {
    int status;
    bool spooled;
    std::string logged;
  };
  // The two refusals, 400 and 401, are logged and the event is dropped, whereas 503 leaves it in
  // the spool for a later drain.
  for (const auto& c : std::vector<Case>{{400, false, "daemon refused"}, {401, false, "daemon refused"},
                                         {503, true, "spooled"}}) {
    // Each case has its own workspace, so spool files and log lines of one answer cannot satisfy
    // the check of another.
    const Workspace w;
    testing::MockHttpServer daemon([&](const testing::RecordedRequest&) {
      return testing::MockResponse{.status = c.status, .body = R"({"error":"bad request: no"})"};
    });
    const auto config = w.config("config.toml", "127.0.0.1:" + std::to_string(daemon.port()));
    hook(w, w.env(config), "stop");
    const auto requests = daemon.requests();
    // A single request also shows that the hook does not retry on these answers and does not
    // announce the session.
    ASSERT_EQ(requests.size(), 1u) << c.status;
    EXPECT_EQ(requests[0].target, "/sessions/" + kSessionId + "/events");
    // The capture token, read from the configuration, before the bearer token.
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer cap");
    EXPECT_EQ(json::parse(requests[0].body)["kind"], "stop");
    EXPECT_EQ(w.spool_files().size(), c.spooled ? 1u : 0u) << c.status;
    EXPECT_NE(testing::read_file(w.log()).find(c.logged), std::string::npos) << testing::read_file(w.log());
  }
}

TEST(ClaudeCodeHook, ADaemonThatNeverAnswersCostsTheHookItsDeadlineNotTheAgent) {
  const Workspace w;
  testing::MockHttpServer daemon([](const testing::RecordedRequest&) { return testing::MockResponse{.no_answer = true}; });
  // The file names a different port from the variable, so the request arrives at the mock only if
  // the variable wins.
  Env env = w.env(w.config("config.toml", "127.0.0.1:1"), daemon.port());
  // Replaces the 20 seconds that env sets for the other tests; with an empty value the hook falls
  // back to its 800 ms.
  env["DADID_HOOK_TIMEOUT_MS"] = "";  // the hook's own deadline
  const auto r = hook(w, env, "post_tool_use_bash");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(daemon.requests().size(), 1u);
  // The mock did receive the request, but without an answer the hook cannot know whether the event
  // was stored, so it keeps a copy.
  EXPECT_EQ(w.spool_files().size(), 1u);
  EXPECT_NE(testing::read_file(w.log()).find("no answer within 800 ms"), std::string::npos);
}

TEST(ClaudeCodeHook, InputItCannotUseIsLoggedAndNeverFailsTheAgent) {
  const Workspace w;
  const Env env = w.env(w.config("config.toml", "127.0.0.1:" + std::to_string(testing::closed_loopback_port())));
  // Three unusable inputs: text that is not JSON, an event without a session id, and an event the
  // hook does not record.
  for (const std::string input : {"not json", R"({"hook_event_name":"Stop"})", R"({"session_id":"s","hook_event_name":"Notification"})"}) {
    const auto r = run_node("hook.js", {}, env, input);
    EXPECT_EQ(r.exit_code, 0) << input;
    EXPECT_EQ(r.out + r.err, "") << input;
  }
  // Nothing listens at the configured address, so an attempt to send a record would have left a
  // spool file. An empty spool shows that none was made.
  EXPECT_TRUE(w.spool_files().empty());
  const std::string log = testing::read_file(w.log());
  EXPECT_NE(log.find("hook input is not JSON"), std::string::npos) << log;
  EXPECT_NE(log.find("hook input for Stop has no session_id"), std::string::npos) << log;
}

TEST(CodifyScript, AcceptAndDismissPostTheRuleWithTheControlToken) {
  const Workspace w;
  // Answers by route: codifying returns the file that was changed, and anything else is taken as a
  // dismissal.
  testing::MockHttpServer daemon([](const testing::RecordedRequest& r) {
    if (r.target == "/patterns/codify") return testing::MockResponse{.body = R"({"added":true,"path":"/h/.claude/CLAUDE.md"})"};
    return testing::MockResponse{.body = R"({"dismissed":true,"patternKey":"k"})"};
  });
  const Env env = w.env(w.config("config.toml", "127.0.0.1:" + std::to_string(daemon.port()), "control_token = \"ctl\"\n"));
  const auto accepted = run_node("codify.js", {"accept", "never push to main"}, env);
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  // The path in the message is the one from the daemon's reply, not one the script works out
  // itself.
  EXPECT_EQ(accepted.out, "Codified: the rule is now in the Dadid rules block of /h/.claude/CLAUDE.md.\n");
  const auto dismissed = run_node("codify.js", {"dismiss", "use tabs"}, env);
  EXPECT_EQ(dismissed.exit_code, 0) << dismissed.err;
  EXPECT_EQ(dismissed.out, "Dismissed: Dadid will not propose this rule again.\n");

  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/patterns/codify");
  // The configuration also holds a bearer and a capture token, so this value proves that the
  // control token was chosen.
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer ctl");
  EXPECT_EQ(json::parse(requests[0].body), json::parse(R"({"rule":"never push to main"})"));
  EXPECT_EQ(requests[1].target, "/patterns/dismiss");
  EXPECT_EQ(json::parse(requests[1].body), json::parse(R"({"rule":"use tabs"})"));
}

TEST(CodifyScript, WhatItCannotDoExitsNonZeroAndSaysWhatToDo) {
  const Workspace w;
  const std::string closed = "127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  // Checks the token before the rule, so one mock serves both failures: a wrong token gets 401,
  // and with the right one the rule itself is refused with 400.
  testing::MockHttpServer refusing([](const testing::RecordedRequest& r) {
    if (r.headers.at("authorization") != "Bearer ctl") return testing::MockResponse{.status = 401};
    return testing::MockResponse{.status = 400, .body = R"({"error":"a rule must be a single line"})"};
  });
  const std::string mock = "127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    std::string bind_addr, extra;
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  // Exit code 1 stands for a request that could not be carried out, including a missing control
  // token, and 2 for wrong arguments. The first two cases are the same run, checked for two parts
  // of its message.
  const std::vector<Case> cases = {
      {closed, "control_token = \"ctl\"\n", {"accept", "r"}, 1, "no daemon answered at http://" + closed},
      {closed, "control_token = \"ctl\"\n", {"accept", "r"}, 1, "scripts/run-daemon.sh"},
      {mock, "control_token = \"wrong\"\n", {"accept", "r"}, 1, "refused the control token (401)"},
      {mock, "control_token = \"ctl\"\n", {"accept", "r"}, 1, "400 a rule must be a single line"},
      {mock, "", {"dismiss", "r"}, 1, "no control_token in"},
      {mock, "control_token = \"ctl\"\n", {"adopt", "r"}, 2, "unknown action \"adopt\""},
      {mock, "control_token = \"ctl\"\n", {"accept"}, 2, "give the rule as one quoted argument"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same configuration file, so its address and token lines hold for
    // that run alone.
    const auto r = run_node("codify.js", c.args, w.env(w.config("config.toml", c.bind_addr, c.extra)));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.says;
    // Failures are reported on stderr only, so the text shown on success cannot appear beside an
    // error.
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace dadid::hooks
