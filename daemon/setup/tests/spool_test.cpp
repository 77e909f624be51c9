/*
 * Exercises the lookup of the spool directory, the listing of spooled JSON files and their replay
 * to a daemon over HTTP. The drain tests fill a temporary directory, call drain_spool against a
 * mock server or an address that must fail, and check the result together with the files left on
 * disk. The lookup test changes environment variables and the log test swaps the default logger,
 * so both touch state shared by the whole test process.
 */
#include "daemon/setup/spool.hpp"
#include "daemon/base/paths.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "dadid_testing/ports.hpp"
#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dadid::daemon::setup;
using dadid::daemon::DaemonError;
using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

// A loopback port with nothing listening on it.
std::string closed_port_url() { return "http://127.0.0.1:" + std::to_string(dadid::testing::closed_loopback_port()); }

}  // namespace

// An explicit option wins over the variable, and the variable wins over the default below HOME.
TEST(SpoolDir, OptionBeatsVariableBeatsHome) {
  const char* old_spool = std::getenv("VUDIRI_DADID_SPOOL");
  // Copied before setenv runs, because changing the variable can invalidate the pointer that
  // getenv returned.
  const std::string saved = old_spool ? old_spool : "";
  ::setenv("VUDIRI_DADID_SPOOL", "", 1);
  // A variable that is set but empty still counts as set: the result is an empty path, not the
  // HOME default.
  EXPECT_EQ(dadid::daemon::spool_dir(std::nullopt), fs::path(""));
  // A relative option comes back unchanged, not resolved against the current directory.
  EXPECT_EQ(dadid::daemon::spool_dir(fs::path("rel/dir")), fs::path("rel/dir"));
  ::unsetenv("VUDIRI_DADID_SPOOL");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(dadid::daemon::spool_dir(std::nullopt), fs::path("/home/u/.cache/vudiri-dadid/spool"));
  // If the variable was unset at the start, the unsetenv above has already put it back that way.
  if (old_spool) ::setenv("VUDIRI_DADID_SPOOL", saved.c_str(), 1);
}

// A missing directory is an empty spool, while a path that exists but is no directory is an Io
// error.
TEST(SpoolFiles, OnlyLowerCaseJsonExtensionSortedAndCappedAt500) {
  TempDir tmp;
  EXPECT_TRUE(collect_spool_files(tmp / "missing").value().empty());
  // Listing must not create the directory as a side effect.
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  // Only a.json qualifies here. The extension compare is case-sensitive, x.json.bak ends in .bak,
  // and std::filesystem gives the name .json no extension at all because its only dot comes first.
  for (const char* n : {"b.JSON", "c.txt", ".json", "a.json", "x.json.bak"}) write_file(tmp / n, "{}");
  // Entries are chosen by name and not by type, so this directory is listed too; the failure comes
  // later, when it is read.
  fs::create_directories(tmp / "d.json");
  auto files = collect_spool_files(tmp.path());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].filename(), "a.json");
  EXPECT_EQ((*files)[1].filename(), "d.json");

  TempDir many;
  // 600 files exceed the cap of 500. The zero-padded names sort in numeric order, so the files
  // kept are 000 to 499.
  for (int i = 0; i < 600; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.json", i);
    write_file(many / name, "{}");
  }
  auto capped = collect_spool_files(many.path());
  ASSERT_EQ(capped->size(), 500u);
  EXPECT_EQ(capped->front().filename(), "000.json");
  EXPECT_EQ(capped->back().filename(), "499.json");

  write_file(tmp / "plain", "x");
  auto not_dir = collect_spool_files(tmp / "plain");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind(), DaemonError::Kind::Io);
}

// Files 1, 2 and 5 are posted, while 3 and 4 are skipped before any request. A refusal by status
// does not end the drain: file 5 is still sent after the 409 for file 2.
TEST(SpoolDrain, DeletesAcceptedKeepsRefusedAndSkipsUnreadable) {
  TempDir spool;
  write_file(spool / "1-ok.json", "{\n  \"z\": 1,\n  \"a\": [true, null]\n}\n");
  write_file(spool / "2-dup.json", R"({"id":"dup"})");
  write_file(spool / "3-badutf8.json", "{\"a\":\"\xff\"}");
  write_file(spool / "4-trailing-comma.json", R"({"a":1,})");
  // A bare JSON string is a complete document, so a spooled event need not be an object.
  write_file(spool / "5-ok.json", R"("x")");
  MockHttpServer server([](const RecordedRequest& r) {
    return MockResponse{r.body.find("dup") != std::string::npos ? 409 : 202, "ignored"};
  });
  auto drained = drain_spool(spool.path(), server.base_url(), "tok-1");
  ASSERT_TRUE(drained) << drained.error().display();
  // Counts accepted files only, here 1 and 5.
  EXPECT_EQ(*drained, 2u);
  EXPECT_FALSE(fs::exists(spool / "1-ok.json"));
  EXPECT_FALSE(fs::exists(spool / "5-ok.json"));
  EXPECT_TRUE(fs::exists(spool / "2-dup.json"));
  EXPECT_TRUE(fs::exists(spool / "3-badutf8.json"));
  EXPECT_TRUE(fs::exists(spool / "4-trailing-comma.json"));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/events");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  // The body is the parsed document written out again, not the file's bytes: white space is gone
  // and the keys are sorted.
  EXPECT_EQ(reqs[0].body, R"({"a":[true,null],"z":1})");
  // Index 2 is file 5, since files 3 and 4 produced no request.
  EXPECT_EQ(reqs[2].body, R"("x")");
}

// A failed connection ends the drain with an error, unlike a refusal by status, and leaves the
// whole spool for a later run.
TEST(SpoolDrain, StopsAtOnceWhenNoDaemonAnswers) {
  TempDir spool;
  for (const char* n : {"a.json", "b.json", "c.json"}) write_file(spool / n, "{}");
  const std::string base = closed_port_url();
  auto r = drain_spool(spool.path(), base, "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DaemonError::Kind::Http);
  // Only the prefix is compared, because the transport's own error text follows it.
  EXPECT_TRUE(r.error().payload().starts_with("spool POST " + base + "/events: ")) << r.error().payload();
  for (const char* n : {"a.json", "b.json", "c.json"}) EXPECT_TRUE(fs::exists(spool / n)) << n;
}

TEST(SpoolDrain, EmptySpoolIsZeroAndTheTokenGoesOnlyToLoopback) {
  TempDir spool;
  // An absent spool gives zero without needing a daemon; this test starts no server.
  EXPECT_EQ(drain_spool(spool / "none", "http://127.0.0.1:4321", "t").value(), 0u);
  write_file(spool / "e.json", "{}");
  // In turn: a host hidden behind user info, an empty port, an address outside loopback, https, a
  // port above 65535, port zero, a path after the port, and a host name that merely begins with
  // localhost.
  for (const char* url : {"http://127.0.0.1:80@evil.example", "http://127.0.0.1:", "http://10.0.0.1:4321",
                          "https://127.0.0.1:4321", "http://127.0.0.1:99999", "http://127.0.0.1:0",
                          "http://[::1]:12/x", "http://localhost.evil.example:4321"}) {
    auto r = drain_spool(spool.path(), url, "t");
    ASSERT_FALSE(r) << url;
    // Config rather than Http shows that the URL check refused it, not a failed connection.
    EXPECT_EQ(r.error().kind(), DaemonError::Kind::Config) << url;
  }
  EXPECT_TRUE(check_loopback_base_url("http://[::1]:4321"));
  // The one loopback rule: 127.0.0.0/8 and `localhost`, which the client
  // connects to 127.0.0.1 only.
  EXPECT_TRUE(check_loopback_base_url("http://127.1.2.3:4321"));
  EXPECT_TRUE(check_loopback_base_url("http://localhost:4321"));
  EXPECT_TRUE(fs::exists(spool / "e.json"));
}

TEST(SpoolDrain, LogsEachOutcome) {
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("spool", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  // Level and message only, so lines can be compared without timestamps.
  logger->set_pattern("%l %v");
  spdlog::set_default_logger(logger);

  TempDir spool;
  write_file(spool / "a.json", "{}");
  write_file(spool / "b.json", "{\"id\":\"dup\"}");
  write_file(spool / "c.json", "nope");
  // A directory gives a read failure that does not depend on permission bits, which root would
  // bypass.
  fs::create_directories(spool / "d.json");
  MockHttpServer server([](const RecordedRequest& r) {
    return MockResponse{r.body.find("dup") != std::string::npos ? 409 : 200, ""};
  });
  auto drained = drain_spool(spool.path(), server.base_url(), "t");
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // default logger writing to a destroyed local stream.
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 1u);
  const std::string text = log.str();
  const std::string a = (spool / "a.json").string(), b = (spool / "b.json").string();
  const std::string c = (spool / "c.json").string(), d = (spool / "d.json").string();
  // The count is of files collected, including those that later fail.
  EXPECT_NE(text.find("info draining spool count=4 dir=" + spool.path().string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("info spool: drained successfully path=" + a + "\n"), std::string::npos);
  EXPECT_NE(text.find("error spool: daemon rejected event; leaving file for manual inspection path=" + b +
                      " status=409\n"),
            std::string::npos);
  EXPECT_NE(text.find("warning spool: invalid JSON; skipping path=" + c + " err="), std::string::npos);
  EXPECT_NE(text.find("warning spool: failed to read file; skipping path=" + d + " err=" + d + ": Is a directory\n"),
            std::string::npos);
  EXPECT_NE(text.find("info spool drain complete drained=1\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(d));
}

// Records wrapped in sessionCapture go to the session routes and the rest to /events. The numbered
// names make a session's start sort before its event.
TEST(SpoolDrain, AHooksSessionRecordsGoBackToTheSessionRoutesInFileOrder) {
  TempDir spool;
  // Keys are in alphabetical order here and in the event below, so these literals equal the bodies
  // after they are written out again.
  auto session = [](const std::string& id) { return R"({"agent":"claude_code","id":")" + id + R"(","startedAt":"t0"})"; };
  auto event = [](const std::string& id) {
    return R"({"id":"e-)" + id + R"(","kind":"stop","observedAt":"t1","sessionId":")" + id + R"("})";
  };
  write_file(spool / "hook-1-start.json", R"({"sessionCapture":{"session":)" + session("s1") + "}}");
  write_file(spool / "hook-2-event.json", R"({"sessionCapture":{"event":)" + event("s1") + "}}");
  // A session whose start never reached the spool: its event announces it.
  write_file(spool / "hook-3-late.json",
             R"({"sessionCapture":{"event":)" + event("s 2") + R"(,"session":)" + session("s 2") + "}}");
  // Nothing announces s3 and the record carries no session, so the 404 stands and the file stays.
  write_file(spool / "hook-4-orphan.json", R"({"sessionCapture":{"event":)" + event("s3") + "}}");
  write_file(spool / "hook-5-bad.json", R"({"sessionCapture":{"event":{"kind":"stop"}}})");
  write_file(spool / "hook-6-empty.json", R"({"sessionCapture":{}})");
  write_file(spool / "repo-event.json", R"({"id":"ev"})");

  std::set<std::string> sessions;
  std::mutex mu;
  MockHttpServer server([&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    const auto body = nlohmann::json::parse(r.body);
    if (r.target == "/sessions") sessions.insert(body.at("id").get<std::string>());
    // The plain /events route is excluded first, because its body has no sessionId and at() would
    // throw.
    if (r.target.ends_with("/events") && r.target != "/events" && !sessions.contains(body.at("sessionId").get<std::string>())) {
      return MockResponse{404, ""};
    }
    return MockResponse{200, "{}"};
  });
  auto drained = drain_spool(spool.path(), server.base_url(), "tok");
  ASSERT_TRUE(drained) << drained.error().display();
  // Files are counted, not requests: hook-1, hook-2, hook-3 and repo-event, which took six of the
  // seven requests.
  EXPECT_EQ(*drained, 4u);

  const auto reqs = server.requests();
  std::vector<std::string> targets;
  for (const auto& r : reqs) {
    targets.push_back(r.target);
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tok");
  }
  // hook-3 accounts for three requests: its event gets a 404, its session is posted, and the event
  // is sent again. The space in the id is percent-encoded in the path.
  EXPECT_EQ(targets, (std::vector<std::string>{"/sessions", "/sessions/s1/events", "/sessions/s%202/events",
                                               "/sessions", "/sessions/s%202/events", "/sessions/s3/events",
                                               "/events"}));
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].body, session("s1"));
  EXPECT_EQ(reqs[1].body, event("s1"));
  EXPECT_EQ(reqs[3].body, session("s 2"));
  EXPECT_EQ(reqs[6].body, R"({"id":"ev"})");
  for (const char* gone : {"hook-1-start.json", "hook-2-event.json", "hook-3-late.json", "repo-event.json"}) {
    EXPECT_FALSE(fs::exists(spool / gone)) << gone;
  }
  for (const char* kept : {"hook-4-orphan.json", "hook-5-bad.json", "hook-6-empty.json"}) {
    EXPECT_TRUE(fs::exists(spool / kept)) << kept;
  }
}
