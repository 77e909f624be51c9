/*
 * Fills a span with random bytes from a ChaCha20 generator held per thread. random_bytes checks
 * that the thread's generator has a key from the current fork epoch and seeds it from RAND_bytes
 * if not. It then copies from a 512-byte buffer, which refill rebuilds with eight cipher blocks
 * whenever it runs out. The only state shared between threads is the atomic fork counter.
 */
#include "slm/api/random_bytes.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qx_slm::api {

namespace detail {

namespace {

// n must lie between 1 and 31, since n = 0 would shift right by the full 32 bits, which is
// undefined; the callers pass 16, 12, 8 and 7.
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 7);
}

}  // namespace

std::array<std::uint8_t, 64> chacha20_block(const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
                                            const std::array<std::uint32_t, 3>& nonce) {
  std::array<std::uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  in[12] = counter;
  for (int i = 0; i < 3; ++i) in[13 + i] = nonce[i];
  auto s = in;
  // Each pass does four column and then four diagonal quarter rounds, so ten passes make the
  // cipher's twenty rounds.
  for (int round = 0; round < 10; ++round) {
    quarter(s, 0, 4, 8, 12);
    quarter(s, 1, 5, 9, 13);
    quarter(s, 2, 6, 10, 14);
    quarter(s, 3, 7, 11, 15);
    quarter(s, 0, 5, 10, 15);
    quarter(s, 1, 6, 11, 12);
    quarter(s, 2, 7, 8, 13);
    quarter(s, 3, 4, 9, 14);
  }
  std::array<std::uint8_t, 64> out{};
  for (int i = 0; i < 16; ++i) {
    // Adding the input words back keeps the rounds from being run backwards to the key. The shifts
    // below write each word low byte first on any host.
    const std::uint32_t w = s[i] + in[i];
    for (int b = 0; b < 4; ++b) out[static_cast<std::size_t>(4 * i + b)] = static_cast<std::uint8_t>(w >> (8 * b));
  }
  return out;
}

}  // namespace detail

namespace {

// Counts forks; a thread whose key predates the last one takes a new key
// (the child would otherwise repeat the parent's bytes).
std::atomic<std::uint64_t> fork_epoch{0};

void after_fork_in_child() { fork_epoch.fetch_add(1, std::memory_order_relaxed); }

constexpr std::size_t kBlocks = 8;
constexpr std::size_t kKeyBytes = 32;

struct Generator {
  std::array<std::uint32_t, 8> key{};
  std::array<std::uint8_t, kBlocks * 64> buffer{};
  std::size_t used = sizeof buffer;  // nothing left to hand out
  bool keyed = false;
  std::uint64_t epoch = 0;

  ~Generator() {
    // Leaves no key or unread output behind in freed thread memory.
    volatile std::uint8_t* p = buffer.data();
    for (std::size_t i = 0; i < buffer.size(); ++i) p[i] = 0;
    volatile std::uint32_t* k = key.data();
    for (std::size_t i = 0; i < key.size(); ++i) k[i] = 0;
  }

  bool seed() {
    static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0; }();
    (void)registered;
    std::array<unsigned char, kKeyBytes> fresh{};
    const std::uint64_t now = fork_epoch.load(std::memory_order_relaxed);
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
    std::memcpy(key.data(), fresh.data(), kKeyBytes);
    std::memset(fresh.data(), 0, fresh.size());
    // Marks the buffer as used up, so output of the old key, such as bytes inherited over a fork,
    // is dropped and the next read refills.
    used = sizeof buffer;
    keyed = true;
    epoch = now;
    return true;
  }

  // The first 32 bytes of each batch become the next key and are never
  // handed out.
  void refill() {
    // Counter and nonce can start from zero in every batch because a key serves one batch only. Of
    // the 512 bytes 480 are left to hand out, so a 500-byte request takes 480, refills and takes
    // 20.
    for (std::size_t b = 0; b < kBlocks; ++b) {
      const auto block = detail::chacha20_block(key, static_cast<std::uint32_t>(b), {0, 0, 0});
      std::memcpy(buffer.data() + b * 64, block.data(), 64);
    }
    std::memcpy(key.data(), buffer.data(), kKeyBytes);
    std::memset(buffer.data(), 0, kKeyBytes);
    used = kKeyBytes;
  }
};

}  // namespace

bool random_bytes(std::span<unsigned char> out) {
  thread_local Generator g;
  if (!g.keyed || g.epoch != fork_epoch.load(std::memory_order_relaxed)) {
    if (!g.seed()) return false;
  }
  std::size_t at = 0;
  while (at < out.size()) {
    if (g.used == g.buffer.size()) g.refill();
    const std::size_t n = std::min(out.size() - at, g.buffer.size() - g.used);
    std::memcpy(out.data() + at, g.buffer.data() + g.used, n);
    // Bytes handed out are not kept.
    std::memset(g.buffer.data() + g.used, 0, n);
    g.used += n;
    at += n;
  }
  return true;
}

}  // namespace qx_slm::api
