#include "slm/api/random_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using qx_slm::api::random_bytes;

std::string draw(std::size_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(random_bytes({reinterpret_cast<unsigned char*>(out.data()), out.size()}));
  return out;
}

// The block function against the worked example of RFC 8439, 2.3.2.
TEST(RandomBytes, ChaChaBlockMatchesTheReferenceVector) {
  std::array<std::uint32_t, 8> key{};
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t b = 4 * i;
    key[i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  const auto block = qx_slm::api::detail::chacha20_block(key, 1, {0x09000000, 0x4a000000, 0});
  const std::array<std::uint8_t, 64> expected{
      0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
      0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
      0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
      0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
  EXPECT_EQ(block, expected);
}

// Draws of every size across refills: none repeats, within a thread or
// between threads, and the bits are balanced (a zeroed or reused stretch of
// the buffer shows as a skew or a repeat).
TEST(RandomBytes, DrawsNeverRepeatAndAreBalanced) {
  std::set<std::string> seen;
  std::size_t ones = 0;
  std::size_t bits = 0;
  for (std::size_t n : {1u, 15u, 16u, 17u, 479u, 480u, 481u, 4096u}) {
    for (int i = 0; i < 200; ++i) {
      const std::string d = draw(n);
      if (n >= 16) {
        EXPECT_TRUE(seen.insert(d).second) << "size " << n;
      }
      for (const char c : d) ones += static_cast<std::size_t>(std::popcount(static_cast<unsigned char>(c)));
      bits += 8 * n;
    }
  }
  const double share = static_cast<double>(ones) / static_cast<double>(bits);
  EXPECT_NEAR(share, 0.5, 0.005);

  std::vector<std::string> from_threads(8);
  std::vector<std::thread> threads;
  for (auto& slot : from_threads) threads.emplace_back([&slot] { slot = draw(32); });
  for (auto& t : threads) t.join();
  for (const auto& d : from_threads) EXPECT_TRUE(seen.insert(d).second);
}

// A forked child takes a new key: its bytes are not the parent's next ones.
TEST(RandomBytes, AForkedChildDoesNotRepeatTheParent) {
  (void)draw(16);  // the parent's generator is keyed before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::array<unsigned char, 32> b{};
    const bool ok = random_bytes(b);
    const ssize_t n = ok ? ::write(fds[1], b.data(), b.size()) : -1;
    ::_exit(n == static_cast<ssize_t>(b.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child(32, '\0');
  std::size_t got = 0;
  while (got < child.size()) {
    const ssize_t n = ::read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  EXPECT_NE(child, draw(32));
}

}  // namespace
