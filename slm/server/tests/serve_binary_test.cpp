// `qx-slm serve` as a program: start-up with a load that fails (an empty
// hub cache and a closed endpoint), the JSON log on standard output, signals
// and the start-up refusals.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "dadid_testing/background_process.hpp"
#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/ports.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"

using dadid::testing::BackgroundProcess;
using dadid::testing::bin_path;
using dadid::testing::raw_http;
using dadid::testing::run_program;
using Stream = dadid::testing::BackgroundProcess::Stream;

namespace {

// Both values have the 40 lowercase hexadecimal characters that the program demands of a revision,
// as the refusal table in StartUpRefusals shows. They differ so that the two options can be told
// apart.
const std::string kQwenRev(40, 'a');
const std::string kNomicRev(40, 'b');
// An upper bound, not a delay: `logged` returns as soon as its line appears, so raising this slows
// failing runs only.
constexpr auto kBinaryWait = std::chrono::seconds(10);

// An empty hub cache whose endpoint refuses every connection: the model load
// fails at once and nothing leaves the machine.
std::map<std::string, std::string> offline_hub(const dadid::testing::TempDir& hf,
                                               std::map<std::string, std::string> more = {}) {
  // These assignments replace any entry the caller passed under the same key. A test that needs
  // another endpoint must therefore set it on the returned map, as the download test does.
  more["HF_HOME"] = hf.path().string();
  more["HF_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(dadid::testing::closed_loopback_port());
  return more;
}

// `more` goes after the standard options, so a case can repeat one of them: passing {"--port",
// "65536"} yields a command line with `--port 0` followed by `--port 65536`.
std::vector<std::string> offline_serve_args(std::uint16_t port, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"serve", "--qwen-revision", kQwenRev, "--nomic-revision", kNomicRev, "--port",
                                std::to_string(port)};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

std::string binary_get(std::uint16_t port, const std::string& path, int* status = nullptr) {
  const auto r = raw_http(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (status != nullptr) *status = r.status;
  return r.body;
}

// Matches inside a single line only, so a needle that spans two log lines is not found. An empty
// list gives false, which makes an EXPECT_FALSE on it pass: check for absence only once the output
// is complete.
bool any_line_has(const std::vector<std::string>& lines, std::string_view needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The log lines of a start-up come in no fixed order (the load runs beside
// the bind): waits until some line holds `needle`.
bool logged(const BackgroundProcess& p, std::string_view needle) {
  // The steady clock keeps the deadline right when the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + kBinaryWait;
  while (std::chrono::steady_clock::now() < until) {
    // Searches all the output again on each pass, so a line printed before the call counts too.
    // That lets callers wait for two lines one after the other, whichever came first.
    if (any_line_has(p.lines(Stream::kOut), needle)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// Each signal gets its own process, cache and port. The probes run after the load has failed and
// before the signal; the log is checked as a whole after the exit, when no more lines can come.
TEST(ServeBinary, AFailedLoadShowsInProbesAndLogsAndSignalsDrain) {
  for (const int sig : {SIGTERM, SIGINT}) {
    dadid::testing::TempDir hf;
    // The test has to choose the port itself, because with port 0 the log shows 0 and the probes
    // would not know where to connect.
    const auto port = dadid::testing::closed_loopback_port();
    // The token list has blanks around an entry and one duplicate. Three entries thus become two
    // tokens, which the `"count":2` check below relies on.
    BackgroundProcess p(bin_path("qx-slm"), offline_serve_args(port, {"--api-tokens", "s3cret-one, s3cret-two ,s3cret-one"}),
                        offline_hub(hf, {{"SPDLOG_LEVEL", ""}, {"QX_SLM_API_TOKENS", ""}}));
    ASSERT_TRUE(logged(p, "listening on http://127.0.0.1:" + std::to_string(port)));
    // Without this wait the probes could run while the load is still going on, and /startup would
    // not yet report the failure.
    ASSERT_TRUE(logged(p, "model load failed"));
    int status = 0;
    binary_get(port, "/health", &status);
    EXPECT_EQ(status, 503);
    // The body is compared whole, so it also proves that clients see only the short error text.
    // The detail about tokenizer.json is expected in the log, further down.
    EXPECT_EQ(binary_get(port, "/startup", &status),
              R"({"status":"failed","error":"model load failed","models":{"qwen":"unavailable","nomic":"unavailable"}})");
    binary_get(port, "/ready", &status);
    EXPECT_EQ(status, 503);
    // curl speaks HTTP/2 from the first byte here, on the port that just answered HTTP/1.1. `-w`
    // adds the version and status after the body, hence the " 2 200" ending. The token is the one
    // written with blanks around it, and the model list must answer even though the load failed.
    const auto h2 = run_program("/usr/bin/curl", {"-sS", "--http2-prior-knowledge", "-w", " %{http_version} %{http_code}",
                                                  "-H", "Authorization: Bearer s3cret-two",
                                                  "http://127.0.0.1:" + std::to_string(port) + "/v1/models"});
    EXPECT_TRUE(h2.out.starts_with(R"({"object":"list")") && h2.out.ends_with(" 2 200")) << h2.out << h2.err;
    p.send_signal(sig);
    EXPECT_EQ(p.wait(kBinaryWait), 0);
    EXPECT_TRUE(logged(p, "shutdown signal received, draining"));

    const auto out = p.lines(Stream::kOut);
    for (const auto& line : out) {
      // With exceptions turned off, a line that is not JSON gives a discarded value, which is no
      // object, so the assertion prints the line instead of the test ending in a throw.
      const auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object()) << line;
      EXPECT_TRUE(j.contains("timestamp") && j.contains("level") && j.contains("target")) << line;
      // On a missing "fields" the subscript inserts a null, for which `contains` is false: the
      // check fails without throwing.
      EXPECT_TRUE(j["fields"].contains("message")) << line;
      // Both tokens share this prefix, so one search covers them.
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << "a token reached the log: " << line;
    }
    EXPECT_TRUE(any_line_has(out, R"("message":"API token auth enabled","count":2)"));
    EXPECT_TRUE(any_line_has(out, "loading Qwen3 from Qwen/Qwen3-0.6B"));
    EXPECT_TRUE(any_line_has(out, R"("error":"failed to download tokenizer.json for Qwen/Qwen3-0.6B: )"));
    // Qwen is loaded first and its failure ends the load, so Nomic is not tried.
    EXPECT_FALSE(any_line_has(out, "loading Nomic from"));
    // The 503 probes are traced at error level under the default filter.
    EXPECT_TRUE(any_line_has(out, "response failed"));
    EXPECT_EQ(p.lines(Stream::kErr), std::vector<std::string>{});
  }
}

TEST(ServeBinary, PortZeroIsLoggedAsGivenAndAFilterIsHonoured) {
  dadid::testing::TempDir hf;
  BackgroundProcess p(bin_path("qx-slm"), offline_serve_args(0), offline_hub(hf, {{"SPDLOG_LEVEL", "error"}}));
  ASSERT_TRUE(logged(p, "model load failed"));
  p.send_signal(SIGTERM);
  EXPECT_EQ(p.wait(kBinaryWait), 0);
  // The failure line passed the same filter, so it is logged at error level while the listening
  // line is not. The process has ended by now, so the line cannot still arrive late.
  EXPECT_FALSE(any_line_has(p.lines(Stream::kOut), "listening on")) << "info is filtered out";

  // A filter that cannot be read does not stop the program: info lines appear, as the listening
  // line shows. It names port 0 as given, not the port the system picked.
  BackgroundProcess q(bin_path("qx-slm"), offline_serve_args(0), offline_hub(hf, {{"SPDLOG_LEVEL", "not a filter=="}}));
  EXPECT_TRUE(logged(q, R"("message":"listening on http://127.0.0.1:0")"));
  q.send_signal(SIGTERM);
  EXPECT_EQ(q.wait(kBinaryWait), 0);
}

// The test keeps a listening socket open on the port until its end, so each process started here
// finds the port taken.
TEST(ServeBinary, ABusyPortEndsWithAnErrorAndNoListeningLine) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // `addr` was zeroed, so the port is 0 and the system picks a free one; getsockname then writes
  // the real number back into `addr`.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  dadid::testing::TempDir hf;
  const auto r = run_program(bin_path("qx-slm"), offline_serve_args(ntohs(addr.sin_port)), offline_hub(hf));
  EXPECT_EQ(r.exit_code, 1);
  // `rfind` with position 0 can match only at the start of the text, so this means "begins with".
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("listening on"), std::string::npos) << r.out;

  // The model load is still failing in the background when the process
  // ends; an exit that raced with it crashed now and then, most often with
  // several starting at once.
  for (int round = 0; round < 3; ++round) {
    // Declared before `runs` and so destroyed after it: the cache directories outlive the process
    // objects that use them.
    std::vector<std::unique_ptr<dadid::testing::TempDir>> hubs;
    std::vector<std::unique_ptr<BackgroundProcess>> runs;
    for (int i = 0; i < 8; ++i) {
      hubs.push_back(std::make_unique<dadid::testing::TempDir>());
      runs.push_back(std::make_unique<BackgroundProcess>(bin_path("qx-slm"), offline_serve_args(ntohs(addr.sin_port)),
                                                         offline_hub(*hubs.back())));
    }
    // All eight processes of a round are started before the first wait, so their exits overlap.
    // Three rounds give 24 exits, each of which must have status 1.
    for (auto& p : runs) EXPECT_EQ(p->wait(kBinaryWait), 1) << p->lines(Stream::kErr).size();
  }
  ::close(fd);
}

// Bad or missing options end with status 2, while values that parse but are refused afterwards end
// with status 1 and an "Error: " line. Each case runs the program to its end.
TEST(ServeBinary, StartUpRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Searched for anywhere in standard error. Where the text ends in a newline, it also pins the
    // end of the message.
    std::string err_has;
  };
  // The inference limit is tried on both sides: 0 is one below the minimum, and
  // 2305843009213693952 (2 to the power 61) is one above the maximum. The revision made of 'B' has
  // the right length and fails on its upper case alone.
  const Case cases[] = {
      {{"serve", "--qwen-revision", kQwenRev}, 2, "--nomic-revision"},
      {{"serve", "--nomic-revision", kNomicRev}, 2, "--qwen-revision"},
      {{"serve", "--qwen-revision", "main", "--nomic-revision", kNomicRev}, 2,
       "revision must be exactly 40 lowercase hexadecimal characters"},
      {{"serve", "--qwen-revision", kQwenRev, "--nomic-revision", std::string(40, 'B')}, 2,
       "revision must be exactly 40 lowercase hexadecimal characters"},
      {offline_serve_args(0, {"--port", "65536"}), 2, "--port"},
      {offline_serve_args(0, {"--max-inference", "-1"}), 2, "--max-inference"},
      {offline_serve_args(0, {"--cpu", "true"}), 2, "true"},
      {offline_serve_args(0, {"--max-inference", "0"}), 1, "Error: --max-inference must be at least 1\n"},
      {offline_serve_args(0, {"--max-inference", "2305843009213693952"}), 1,
       "Error: --max-inference must be at most 2305843009213693951\n"},
      {offline_serve_args(0, {"--host", "0.0.0.0"}), 1,
       "Error: refusing to listen on 0.0.0.0 without API tokens: set --api-tokens or QX_SLM_API_TOKENS, or use a "
       "loopback --host\n"},
      {offline_serve_args(0, {"--host", "no-such-host.invalid"}), 1, "Error: "},
  };
  dadid::testing::TempDir hf;
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const auto r = run_program(bin_path("qx-slm"), c.args, offline_hub(hf, {{"QX_SLM_API_TOKENS", ""}}));
    EXPECT_EQ(r.exit_code, c.status) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << shown << "\n" << r.err;
    EXPECT_EQ(r.out.find("listening on"), std::string::npos) << shown;
  }
}

// A shutdown during the model download stops the download and joins the
// loader: the process exits cleanly at once, without waiting for the hub.
TEST(ServeBinary, AShutdownDuringTheDownloadStopsTheLoad) {
  // The hub accepts the request but gives no answer, which keeps the download under way until the
  // signal comes.
  dadid::testing::MockHttpServer hub([](const dadid::testing::RecordedRequest&) {
    dadid::testing::MockResponse r;
    r.no_answer = true;
    return r;
  });
  dadid::testing::TempDir hf;
  auto env = offline_hub(hf);
  // Set after `offline_hub`, which would otherwise overwrite it with the closed port.
  env["HF_ENDPOINT"] = hub.base_url();
  const auto port = dadid::testing::closed_loopback_port();
  BackgroundProcess p(bin_path("qx-slm"), offline_serve_args(port), env);
  ASSERT_TRUE(p.wait_for_line(Stream::kOut, "listening on", kBinaryWait));
  // Waits up to 200 times 20 ms, about four seconds, for the first request. A signal sent earlier
  // would stop the load before any download had begun.
  for (int i = 0; i < 200 && hub.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(hub.requests().empty()) << "the load never asked the hub";
  p.send_signal(SIGTERM);
  EXPECT_EQ(p.wait(kBinaryWait), 0);
  EXPECT_TRUE(any_line_has(p.lines(Stream::kOut), "model load stopped by the shutdown"));
  // A load ended by the shutdown has its own log line and must not be reported as a failure.
  EXPECT_FALSE(any_line_has(p.lines(Stream::kOut), "model load failed"));
}
