// `qx-slm serve` as a program against one hostile request: a chunked trailer
// field too large for the parser once aborted the process, with no token
// needed (the probes skip authentication).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "dadid_testing/background_process.hpp"
#include "dadid_testing/ports.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace {

using dadid::testing::BackgroundProcess;
using Stream = dadid::testing::BackgroundProcess::Stream;

int answer_status(std::uint16_t port, const std::string& bytes) {
  try {
    return dadid::testing::raw_http(port, bytes).status;
  } catch (const std::exception&) {
    return 0;
  }
}

TEST(HostileHttpBinary, AnOversizedTrailerIsRefusedAndTheServerStaysUp) {
  dadid::testing::TempDir hf;
  const auto port = dadid::testing::closed_loopback_port();
  // An empty hub cache whose endpoint refuses every connection: nothing
  // leaves the machine, and the probes answer all the same.
  BackgroundProcess p(dadid::testing::bin_path("qx-slm"),
                      {"serve", "--qwen-revision", std::string(40, 'a'), "--nomic-revision", std::string(40, 'b'),
                       "--port", std::to_string(port), "--api-tokens", "s3cret"},
                      {{"HF_HOME", hf.path().string()},
                       {"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(dadid::testing::closed_loopback_port())},
                       {"QX_SLM_API_TOKENS", ""}});
  const std::string listening = "listening on http://127.0.0.1:" + std::to_string(port);
  bool up = false;
  for (int i = 0; i < 1000 && !up; ++i) {
    for (const auto& l : p.lines(Stream::kOut)) up = up || l.find(listening) != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up);
  const auto trailer = [](std::size_t n) {
    return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Big: " +
           std::string(n, 'a') + "\r\n\r\n";
  };
  EXPECT_EQ(answer_status(port, trailer(66000)), 431);
  // /health turns from 200 to 503 once the model load gives up, which may
  // happen at any moment here: the request just under the limit must be
  // answered as /health is on one side of it or the other.
  const auto health = [&] { return answer_status(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); };
  const int before = health();
  EXPECT_NE(before, 0);
  const int under_limit = answer_status(port, trailer(65000));
  const int after = health();
  EXPECT_TRUE(under_limit == before || under_limit == after)
      << "under the limit: " << under_limit << ", /health before: " << before << ", after: " << after;
  EXPECT_FALSE(p.wait(std::chrono::milliseconds(100)).has_value());
}

}  // namespace
