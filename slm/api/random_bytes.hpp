#pragma once

// Random bytes for identifiers handed out per request (request and
// completion ids). Each thread keeps its own ChaCha20 generator keyed from
// OpenSSL's RAND_bytes: libcrypto's generator checks the process id on every
// call, a system call per id. After every refill the generator replaces its
// key with fresh output of its own, so bytes already handed out cannot be
// recomputed from its state; a fork makes every thread take a new key.

#include <array>
#include <cstdint>
#include <span>

namespace qx_slm::api {

// Fills `out`; false when the generator could not be keyed (libcrypto
// missing or unseeded), and then `out` is left as it was.
bool random_bytes(std::span<unsigned char> out);

namespace detail {

// One 64-byte ChaCha20 block (RFC 8439): key, block counter, nonce.
std::array<std::uint8_t, 64> chacha20_block(const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
                                            const std::array<std::uint32_t, 3>& nonce);

}  // namespace detail

}  // namespace qx_slm::api
