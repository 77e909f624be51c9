/*
 * Exercises ArtifactCipher through encrypt and decrypt: the round trip, the output size, refusal
 * of altered input and sharing between threads. The tests use fixed keys from test_key, while the
 * nonce is new on each encryption. Decryption therefore needs the nonce that came back with the
 * ciphertext.
 */
#include "daemon/secrets/artifact_cipher.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

using dadid::daemon::secrets::ArtifactCipher;
using dadid::daemon::secrets::ArtifactKey;

namespace {

ArtifactKey test_key(unsigned char seed) {
  ArtifactKey k{};
  // Seed 3 gives the bytes 3, 4, 5 up to 34, so the keys of seeds 3 and 4 differ in each byte.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(seed + i);
  return k;
}

}  // namespace

TEST(ArtifactCipher, RoundTripsWithFreshNonceAndSixteenByteTag) {
  const ArtifactCipher cipher(test_key(1));
  const std::string aad = std::string("session-1") + '\x1f' + "artifact-1";
  const std::string plain = "raw transcript bytes \x00\x01\x02 and more";
  auto a = cipher.encrypt(aad, plain);
  auto b = cipher.encrypt(aad, plain);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->ciphertext.size(), plain.size() + 16);
  // Key, associated data and plaintext are the same in both calls, so the nonce is what makes the
  // ciphertexts differ.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->ciphertext.find("raw transcript"), std::string::npos);
  auto back = cipher.decrypt(aad, a->nonce, a->ciphertext);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, plain);
}

TEST(ArtifactCipher, EmptyPlaintextGivesBareTag) {
  const ArtifactCipher cipher(test_key(2));
  auto e = cipher.encrypt("aad", "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ciphertext.size(), 16u);
  auto back = cipher.decrypt("aad", e->nonce, e->ciphertext);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "");
}

TEST(ArtifactCipher, RejectsTamperingWithCiphertextTagNonceAadOrKey) {
  const ArtifactCipher cipher(test_key(3));
  // The literal is split because a hex escape takes in all hex digits that follow, so "\x1fa1"
  // would be one escape.
  auto e = cipher.encrypt("s1\x1f" "a1", "secret artifact");
  ASSERT_TRUE(e);
  auto flipped = e->ciphertext;
  flipped[0] ^= 1;
  auto bad_tag = e->ciphertext;
  bad_tag.back() ^= 0x80;
  auto nonce = e->nonce;
  nonce[11] ^= 1;
  // Compares the full text, so a refusal for another reason does not pass.
  const auto refused = [](const auto& r) {
    return !r && r.error().display() == "config error: artifact decrypt failed: authentication tag does not verify";
  };
  EXPECT_TRUE(refused(cipher.decrypt("s1\x1f" "a1", e->nonce, flipped)));
  EXPECT_TRUE(refused(cipher.decrypt("s1\x1f" "a1", e->nonce, bad_tag)));
  EXPECT_TRUE(refused(cipher.decrypt("s1\x1f" "a1", nonce, e->ciphertext)));
  EXPECT_TRUE(refused(cipher.decrypt("s2\x1f" "a1", e->nonce, e->ciphertext)));
  EXPECT_TRUE(refused(ArtifactCipher(test_key(4)).decrypt("s1\x1f" "a1", e->nonce, e->ciphertext)));
  // Five bytes cannot hold the 16-byte tag.
  EXPECT_FALSE(cipher.decrypt("s1", e->nonce, "short"));
}

TEST(ArtifactCipher, SharedAcrossThreads) {
  const ArtifactCipher cipher(test_key(5));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string plain = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto e = cipher.encrypt("aad", plain);
        // An error and a wrong plaintext both leave the total short of 1600.
        if (e && cipher.decrypt("aad", e->nonce, e->ciphertext).value_or("") == plain) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8 * 200);
}
