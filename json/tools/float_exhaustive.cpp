// Checks the float writer against the writer it replaced (std::to_chars'
// shortest text, laid out again from its scientific form where that text has
// no point or has an exponent) for every one of the 2^32 bit patterns.
// Minutes of work on a few threads: run by hand, not by ctest.
//
//   json_float_exhaustive [threads]

#include "dadid_json/float_writer.hpp"

#include "../src/shortest_layout.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Worker threads claim ranges of bit patterns from a shared counter, write each float with both
// writers and compare the two texts. Both writers return the end of what they wrote, as put does,
// and the length is taken from that. Totals are kept in atomics, and main reads them after joining
// the workers.
char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* reference_write_float(char* at, float v) {
  if (!std::isfinite(v)) return put(at, "null");
  char buf[48];
  auto [plain_end, plain_ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)plain_ec;
  const std::string_view plain(buf, static_cast<std::size_t>(plain_end - buf));
  // Text with a point and no exponent, such as 0.5, is kept; 1 has no point and is laid out again.
  if (plain.find('.') != std::string_view::npos && plain.find('e') == std::string_view::npos) return put(at, plain);
  // Overwrites buf, which plain still views, so plain must not be used from here on.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  return dadid::json::detail::layout_shortest(at, std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

}  // namespace

int main(int argc, char** argv) {
  // Zero, a negative number or text that is no number gives one thread.
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::max(1, std::atoi(argv[1]))) : 3;
  constexpr std::uint64_t kAll = std::uint64_t{1} << 32;
  // Divides 2^32 evenly into 4096 chunks, so the last one ends exactly at the limit.
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<std::uint64_t> checked{0};
  std::mutex print_mu;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      char ours[dadid::json::kMaxFloatChars];
      char theirs[64];
      for (;;) {
        // fetch_add gives a chunk to one worker only; a start at or past the limit ends the
        // thread.
        const std::uint64_t from = next.fetch_add(kChunk);
        if (from >= kAll) return;
        // The counter is 64 bits wide because the last chunk ends at 2^32, which 32 bits cannot
        // hold.
        for (std::uint64_t b = from; b < from + kChunk; ++b) {
          const float v = std::bit_cast<float>(static_cast<std::uint32_t>(b));
          const std::string_view a(ours, static_cast<std::size_t>(dadid::json::write_float(ours, v) - ours));
          const std::string_view r(theirs, static_cast<std::size_t>(reference_write_float(theirs, v) - theirs));
          // Each mismatch is counted, but only the first 20 are printed.
          if (a != r && mismatches.fetch_add(1) < 20) {
            std::lock_guard lock(print_mu);
            std::printf("0x%08x: %.*s != %.*s\n", static_cast<unsigned>(b), static_cast<int>(a.size()), a.data(),
                        static_cast<int>(r.size()), r.data());
          }
        }
        checked += kChunk;
      }
    });
  }
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("checked %llu floats on %u threads in %.0f s: %llu mismatches\n",
              static_cast<unsigned long long>(checked.load()), threads, secs,
              static_cast<unsigned long long>(mismatches.load()));
  return mismatches.load() == 0 ? 0 : 1;
}
