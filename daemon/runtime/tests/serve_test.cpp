// The built binary: `serve` answers health, status and shutdown over real
// HTTP and stops cleanly on POST /shutdown and on SIGTERM.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "daemon/store/sqlite/pool.hpp"
#include "dadid_testing/background_process.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace dadid::daemon::http {
namespace {

using testing::BackgroundProcess;
using Stream = BackgroundProcess::Stream;
using namespace std::chrono_literals;

// Unlike a fixture that starts the daemon in SetUp, this one leaves it to each test to call
// start(), or to build a ServeProcess itself. That lets a test choose what holds the port and what
// the config says before the daemon reads it.
class Serve : public ::testing::Test {
 protected:
  void SetUp() override { ledger_ = dir_ / "data" / "ledger.db"; }
  void write_config(const std::string& bind) {
    // Writes the whole file each time, so a later call with another address fully replaces the
    // earlier one.
    testing::write_file(config_, "bearer_token = \"bearer-tok\"\ncapture_token = \"capture-tok\"\nbind_addr = \"" +
                                     bind + "\"\nledger_path = \"" + ledger_.string() + "\"\n");
  }
  // Starts the daemon and returns its port once it listens.
  std::uint16_t start() {
    // The port is picked by ServeProcess, which calls back to have the config written for it. The
    // callback can run more than once when a port turns out to be taken, so it must produce a
    // complete config from the port alone.
    serve_.emplace(
        config_, [&](std::uint16_t port) { write_config("127.0.0.1:" + std::to_string(port)); }, dir_ / "home");
    // Points into serve_, so it is null before start() and must not be used once serve_ is reset
    // or replaced.
    proc_ = &serve_->process();
    return serve_->port();
  }
  testing::RawResponse request(std::uint16_t port, const std::string& method, const std::string& path,
                               const std::string& extra_headers = "", const std::string& body = "") {
    // Every line in extra_headers must end in CRLF, because Content-Length follows it directly.
    return testing::raw_http(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  testing::TempDir dir_;
  std::filesystem::path config_ = dir_ / "config.toml";
  std::filesystem::path ledger_;
  std::optional<testing::ServeProcess> serve_;
  BackgroundProcess* proc_ = nullptr;
};

TEST_F(Serve, HealthStatusAndShutdown) {
  const auto port = start();
  // Health does not look at credentials: no header, a wrong token and a valid one all get the same
  // 200 and body.
  for (const std::string auth : {"", "Authorization: Bearer nonsense\r\n", "Authorization: Bearer bearer-tok\r\n"}) {
    const auto health = request(port, "GET", "/health", auth);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    EXPECT_EQ(health.header("content-type"), "application/json");
  }

  const std::string bearer = "Authorization: Bearer bearer-tok\r\n";
  auto status = request(port, "GET", "/status", bearer);
  ASSERT_EQ(status.status, 200);
  auto report = nlohmann::json::parse(status.body);
  EXPECT_EQ(report["daemonVersion"], "0.1.0");
  EXPECT_TRUE(report.contains("storeId"));
  // The loop alone would pass if the check were absent from the report, so the flag makes its
  // presence a condition of its own.
  bool audit_seen = false;
  for (const auto& check : report["checks"]) {
    if (check["name"] == "audit_chain") {
      audit_seen = true;
      EXPECT_EQ(check["status"], "info");
      // Nothing audited has happened in this new ledger yet, so the empty chain is reported as
      // information, without a suggested fix.
      EXPECT_EQ(check["detail"], "empty (no records yet)");
      EXPECT_FALSE(check.contains("fix"));
    }
  }
  EXPECT_TRUE(audit_seen);
  EXPECT_EQ(report["checks"][0]["name"], "ledger");
  EXPECT_EQ(report["checks"][0]["detail"], ledger_.string());
  // Key order as declared, not sorted.
  EXPECT_EQ(status.body.rfind(R"({"daemonVersion":"0.1.0","capabilities":)", 0), 0u) << status.body;

  {
    // The inner scope closes the test's pool and connection before the daemon is asked again.
    // Removing the identity row under a running daemon shows that status looks it up per request,
    // and that a missing row drops the storeId key while the answer stays 200.
    auto pool = store::LedgerPool::create(ledger_);
    auto conn = pool.acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script("DELETE FROM store_identity", "test"));
  }
  status = request(port, "GET", "/status", bearer);
  ASSERT_EQ(status.status, 200);
  EXPECT_FALSE(nlohmann::json::parse(status.body).contains("storeId")) << status.body;
  // The capture token is one the config knows, yet it does not open the status route.
  EXPECT_EQ(request(port, "GET", "/status", "Authorization: Bearer capture-tok\r\n").status, 401);

  // An idle keep-alive client does not hold the stop up.
  testing::RawHttpConnection idle(port);
  // HTTP/1.1 keeps a connection open unless told otherwise, so this client stays connected after
  // its answer and is still there when the shutdown comes.
  idle.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(idle.read_response().status, 200);

  // Nor does a connected stream client.
  testing::RawHttpConnection stream(port);
  stream.send("GET /stream HTTP/1.1\r\nHost: a\r\n" + bearer + "\r\n");
  // Just the head is read, because the stream's body goes on until the daemon ends it;
  // body_ended() at the bottom checks that end.
  EXPECT_EQ(stream.read_head().status, 200);

  // A refused shutdown must leave the daemon serving, which the accepted request right after it
  // proves.
  EXPECT_EQ(request(port, "POST", "/shutdown", "Authorization: Bearer capture-tok\r\n").status, 401);
  // The body is there to show that shutdown takes one without minding its content.
  const auto bye = request(port, "POST", "/shutdown", bearer, "{\"ignored\":true}");
  EXPECT_EQ(bye.status, 200);
  EXPECT_EQ(bye.body, R"({"status":"shutting_down"})");
  EXPECT_EQ(proc_->wait(30s), 0);
  EXPECT_TRUE(proc_->wait_for_line(Stream::kErr, "daemon shutdown complete", 5s));
  // Checked after the exit: the idle connection must be closed, and the open stream must have come
  // to its end.
  EXPECT_TRUE(idle.peer_closed(5s));
  EXPECT_TRUE(stream.body_ended(5s));
}

TEST_F(Serve, SigtermStopsCleanly) {
  start();
  // start() returns once the daemon listens, so the signal meets a serving process and not one
  // still starting up.
  proc_->send_signal(SIGTERM);
  EXPECT_EQ(proc_->wait(30s), 0);
  EXPECT_TRUE(proc_->wait_for_line(Stream::kErr, "termination signal received", 5s));
  EXPECT_TRUE(proc_->wait_for_line(Stream::kErr, "daemon shutdown complete", 5s));
}

TEST_F(Serve, TakenPortFailsStartUp) {
  const auto port = start();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  write_config(bind);
  // The second daemon shares config, ledger and home with the running one, so the held port is
  // what must stop it. NO_COLOR keeps escape codes out of the text searched below.
  const auto second = testing::run_program(testing::bin_path("daziv-ivozer"), {"serve", "--config", config_.string()},
                                           {{"NO_COLOR", "1"}, {"HOME", (dir_ / "home").string()}});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("daziv-ivozer: http error: bind " + bind + ": "), std::string::npos) << second.err;
  // The fixtures' retry on a taken port keys on this very failure.
  EXPECT_TRUE(testing::port_was_taken(second.err, port)) << second.err;
  // The refusal comes after the ledger was opened and migrated.
  EXPECT_NE(second.err.find("daemon starting"), std::string::npos) << second.err;
  // The listening line must be absent, or the log would claim a server that never got its port.
  EXPECT_EQ(second.err.find("http server listening"), std::string::npos) << second.err;
}

// Listens on 127.0.0.1:port until it goes away, as another process would.
struct Squatter {
  // SOCK_CLOEXEC keeps a daemon started later from inheriting this socket through exec and holding
  // the port itself.
  explicit Squatter(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // A constructor that throws gets no destructor call, so an opened socket is closed here by
    // hand. The tests run left to right, so bind and listen are not tried on a failed descriptor.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
  }
  ~Squatter() { ::close(fd); }
  // A copy would close the same descriptor a second time.
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  int fd;
};

// A port taken between the pick and the daemon's bind costs one more attempt
// on a fresh port; any other start-up failure is reported at once.
TEST_F(Serve, ServeProcessRetriesOnlyATakenPort) {
  std::vector<std::uint16_t> tried;
  // Declared before served and so destroyed after it, which keeps the first port taken for the
  // daemon's whole life.
  std::optional<Squatter> squatter;
  testing::ServeProcess served(
      config_,
      [&](std::uint16_t port) {
        tried.push_back(port);
        // The callback runs after the port is picked and before the daemon binds it. On the first
        // call tried holds 1 entry and the port is taken away; on the second it holds 2 and the
        // fresh port is left free.
        if (tried.size() == 1) squatter.emplace(port);
        write_config("127.0.0.1:" + std::to_string(port));
      },
      dir_ / "home");
  // An assertion and not an expectation, because the next lines read tried[1].
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_NE(tried[0], tried[1]);
  EXPECT_EQ(served.port(), tried[1]);
  EXPECT_EQ(request(served.port(), "GET", "/health").status, 200);

  int calls = 0;
  try {
    testing::ServeProcess refused(
        dir_ / "bad.toml",
        [&](std::uint16_t port) {
          ++calls;
          // The empty bearer token makes the config invalid on whatever port is picked, so another
          // attempt could not help.
          testing::write_file(dir_ / "bad.toml", testing::bind_line(port) + "bearer_token = \"\"\nledger_path = \"" +
                                                     ledger_.string() + "\"\n");
        },
        dir_ / "home");
    ADD_FAILURE() << "a refused configuration started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("bearer_token is required"), std::string::npos) << e.what();
  }
  // One call means one attempt: this failure was not mistaken for a taken port.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace dadid::daemon::http
