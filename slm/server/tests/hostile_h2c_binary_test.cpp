// `qx-slm serve` as a program against hostile HTTP/2 clients: a header
// block whose few bytes decode to a huge header list (no token needed: the
// list is decoded before any check), a list on either side of the cap, and
// streams opened and reset by the thousand. The server's memory is read from
// /proc; it must stay small and the server must keep answering.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "slm/server/tests/h2c_attacks.hpp"

namespace {

using namespace std::chrono_literals;
using qx_slm::testing::OfflineServer;
namespace h2 = dadid::testing::h2;

constexpr std::uint32_t kHeaderListCap = 64 * 1024;

bool is_reset_of(const h2::Frame& f, std::uint32_t stream) {
  return (f.type == h2::kRstStream && f.stream == stream) || f.type == h2::kGoaway;
}

// The answer's HEADERS on `stream`: ":status 200" is the static table's
// entry 8, which the server's encoder sends as that one byte.
bool answered_200(h2::Connection& c, std::uint32_t stream) {
  const auto f = c.until(
      [&](const h2::Frame& f) { return (f.type == h2::kHeaders && f.stream == stream) || is_reset_of(f, stream); }, 10s);
  return f && f->type == h2::kHeaders && !f->payload.empty() && static_cast<std::uint8_t>(f->payload[0]) == 0x88;
}

std::string models_request(std::uint32_t stream) {
  return h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, stream,
                   h2::request_block("GET", "/v1/models",
                                     {{"authorization", "Bearer " + std::string(qx_slm::testing::kToken)}}));
}

// A whole header block split into frames the default frame size allows.
std::string header_frames(std::uint32_t stream, const std::string& block, bool end_stream) {
  constexpr std::size_t kMaxFrame = 16384;
  std::string out;
  for (std::size_t at = 0; at < block.size() || at == 0; at += kMaxFrame) {
    const bool first = at == 0;
    const bool last = at + kMaxFrame >= block.size();
    std::uint8_t flags = last ? h2::kEndHeaders : 0;
    if (first && end_stream) flags |= h2::kEndStream;
    out += h2::frame(first ? h2::kHeaders : h2::kContinuation, flags, stream, block.substr(at, kMaxFrame));
  }
  return out;
}

int curl_h2_status(std::uint16_t port) {
  const auto r = dadid::testing::run_program(
      "/usr/bin/curl", {"-sS", "-o", "/dev/null", "--http2-prior-knowledge", "-w", "%{http_version} %{http_code}", "-H",
                        "Authorization: Bearer " + std::string(qx_slm::testing::kToken),
                        "http://127.0.0.1:" + std::to_string(port) + "/v1/models"});
  return r.out == "2 200" ? 200 : 0;
}

}  // namespace

// Three CONTINUATION frames (48 KB) once decoded to 49,152 copies of a
// 4,000-byte header, all kept: some 200 MB. The cap is advertised, the
// stream is reset once the decoded list passes it, and the connection goes
// on serving.
TEST(HostileH2cBinary, AHeaderBombIsResetWithinTheAdvertisedCap) {
  OfflineServer s;
  ASSERT_TRUE(s.up);
  const pid_t pid = s.p.pid();
  h2::Connection c(s.port);
  const auto first = c.until([](const h2::Frame& f) { return f.type == h2::kSettings && (f.flags & h2::kAck) == 0; }, 10s);
  ASSERT_TRUE(first);
  const auto entries = h2::settings_entries(first->payload);
  EXPECT_NE(std::find(entries.begin(), entries.end(), std::pair{h2::kSettingsMaxHeaderListSize, kHeaderListCap}),
            entries.end());

  const long before = qx_slm::testing::status_kib(pid, "VmRSS:");
  ASSERT_TRUE(qx_slm::testing::reset_peak(pid));
  ASSERT_TRUE(c.send(qx_slm::testing::header_bomb(1, 3, true)));
  const auto refused = c.until([](const h2::Frame& f) { return is_reset_of(f, 1); }, 10s);
  const long peak = qx_slm::testing::status_kib(pid, "VmHWM:");
  EXPECT_LT(peak - before, 8 * 1024) << "resident KiB before " << before << ", at peak " << peak;
  ASSERT_TRUE(refused) << "no reset of the stream";
  EXPECT_EQ(refused->type, h2::kRstStream) << "the whole connection was closed";

  // The block was ended, so the table stays in step: the next stream is served.
  ASSERT_TRUE(c.send(models_request(3)));
  EXPECT_TRUE(answered_200(c, 3));
  EXPECT_EQ(curl_h2_status(s.port), 200);
}

// The cap counts each field as the setting does (name, value and 32): a
// list just under it is served, one just over it is reset, each on the same
// connection as a request after it.
TEST(HostileH2cBinary, TheHeaderListCapIsThatOfAnHttp1Head) {
  OfflineServer s;
  ASSERT_TRUE(s.up);
  struct Case {
    std::size_t fill;  // value bytes of the one large header
    bool served;
  };
  // The request's own fields: its four pseudo-headers and the token.
  const std::string token = "Bearer " + std::string(qx_slm::testing::kToken);
  const std::size_t own = (7 + 3 + 32) + (7 + 4 + 32) + (5 + 10 + 32) + (10 + 9 + 32) + (13 + token.size() + 32);
  const std::size_t room = kHeaderListCap - own - (6 + 32);  // "x-fill" and its 32
  for (const Case c : {Case{room, true}, Case{room + 1, false}}) {
    SCOPED_TRACE(c.fill);
    h2::Connection conn(s.port);
    const std::string block =
        h2::request_block("GET", "/v1/models", {{"authorization", token}, {"x-fill", std::string(c.fill, 'f')}});
    ASSERT_TRUE(conn.send(header_frames(1, block, true)));
    if (c.served) {
      EXPECT_TRUE(answered_200(conn, 1));
    } else {
      const auto f = conn.until([](const h2::Frame& f) { return is_reset_of(f, 1); }, 10s);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->type, h2::kRstStream);
    }
    ASSERT_TRUE(conn.send(models_request(3)));
    EXPECT_TRUE(answered_200(conn, 3));
  }
}

// Sanitized, the server's allocator holds freed blocks back for a while (its
// quarantine), so a burst leaves more resident there; a blow-up still shows.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kResetBurstBoundKiB = 64 * 1024;
#else
constexpr long kResetBurstBoundKiB = 32 * 1024;
#endif

// Streams opened and reset at once, thousands to a connection on several
// connections: the server's memory stays bounded, each such connection is
// told to go away, and the server answers others afterwards.
TEST(HostileH2cBinary, StreamsResetByTheThousandLeaveTheServerSmallAndAnswering) {
  OfflineServer s;
  ASSERT_TRUE(s.up);
  const pid_t pid = s.p.pid();
  const long before = qx_slm::testing::status_kib(pid, "VmRSS:");
  ASSERT_TRUE(qx_slm::testing::reset_peak(pid));
  const std::string burst = qx_slm::testing::rapid_reset(1, 5000);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    h2::Connection c(s.port);
    const auto start = std::chrono::steady_clock::now();
    // Written from another thread: the server's frames are read meanwhile
    // (and none written back from here), and its end of the connection may
    // close before all is written.
    std::thread writer([&] { c.send(burst); });
    std::optional<h2::Frame> away;
    while (!away) {
      auto f = c.next(20s);
      if (!f) break;
      if (f->type == h2::kGoaway) away = std::move(f);
    }
    writer.join();
    ASSERT_TRUE(away) << "the connection was never told to go away";
    // Cut after the burst of resets the server takes (1,000, and 33 more for
    // each second the burst took to arrive), long before the 5,000th stream.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const std::uint64_t taken = 1000u + 33u * (static_cast<std::uint64_t>(seconds.count()) + 1);
    EXPECT_NE(h2::error_code(*away), 0u);
    EXPECT_LE(h2::last_stream(*away), 2 * taken + 1);
  }
  const long peak = qx_slm::testing::status_kib(pid, "VmHWM:");
  EXPECT_LT(peak - before, kResetBurstBoundKiB) << "resident KiB before " << before << ", at peak " << peak;
  EXPECT_EQ(curl_h2_status(s.port), 200);
  EXPECT_NE(dadid::testing::raw_http(s.port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 0);
  EXPECT_FALSE(s.p.wait(100ms).has_value());
}
