#pragma once

// Hostile HTTP/2 clients of the built `qx-slm serve`, for its tests and its
// memory bench: the server starts on an empty hub cache whose endpoint
// refuses every connection (the load fails at once, nothing leaves the
// machine, and the h2c path needs no model), and its memory is read from
// /proc.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "dadid_testing/background_process.hpp"
#include "dadid_testing/h2_frames.hpp"
#include "dadid_testing/ports.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace qx_slm::testing {

namespace h2 = dadid::testing::h2;

inline constexpr std::string_view kToken = "s3cret";

// One header of 4,000 bytes put in the server's HPACK table by the HEADERS
// frame (no END_HEADERS), then CONTINUATION frames of 16,384 one-byte
// references to it: each byte decodes to 4 KB.
inline std::string header_bomb(std::uint32_t stream, int continuations, bool end = false) {
  std::string out = h2::frame(h2::kHeaders, 0, stream,
                              h2::request_block("GET", "/v1/models") + h2::literal("x-bomb", std::string(4000, 'b'), true));
  const std::string refs(16384, static_cast<char>(0x80 | h2::kFirstDynamicIndex));
  for (int i = 0; i < continuations; ++i) {
    out += h2::frame(h2::kContinuation, end && i + 1 == continuations ? h2::kEndHeaders : 0, stream, refs);
  }
  return out;
}

// `count` streams from `first` on, each a whole GET of /v1/models at once
// followed by its RST_STREAM, all in one buffer.
inline std::string rapid_reset(std::uint32_t first, int count) {
  const std::string block =
      h2::request_block("GET", "/v1/models", {{"authorization", "Bearer " + std::string(kToken)}});
  std::string out;
  for (int i = 0; i < count; ++i) {
    const auto id = first + 2 * static_cast<std::uint32_t>(i);
    out += h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id, block);
    out += h2::rst_stream(id, h2::kCancel);
  }
  return out;
}

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"); -1 if absent.
inline long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Starts VmHWM again from the current resident size.
inline bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct OfflineServer {
  OfflineServer()
      : port(dadid::testing::closed_loopback_port()),
        p(dadid::testing::bin_path("qx-slm"),
          {"serve", "--qwen-revision", std::string(40, 'a'), "--nomic-revision", std::string(40, 'b'), "--port",
           std::to_string(port), "--api-tokens", std::string(kToken)},
          {{"HF_HOME", hf.path().string()},
           {"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(dadid::testing::closed_loopback_port())},
           {"QX_SLM_API_TOKENS", ""},
           {"SPDLOG_LEVEL", ""}}) {
    const std::string listening = "listening on http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 1000 && !up; ++i) {
      for (const auto& l : p.lines(dadid::testing::BackgroundProcess::Stream::kOut)) {
        up = up || l.find(listening) != std::string::npos;
      }
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  dadid::testing::TempDir hf;
  std::uint16_t port;
  dadid::testing::BackgroundProcess p;
  bool up = false;
};

}  // namespace qx_slm::testing
