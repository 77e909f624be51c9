/*
 * Covers the bearer-token command, the file store and the loaders for the artifact key and model
 * API key. Command and keychain-loader tests use MemoryKeychain, whose fail_with plays a broken
 * store; file tests work in a temporary folder and look at real modes. A theme throughout is that
 * a refused or failed call must leave the stored data as it was, and that only true absence may
 * lead to a new key.
 */
#include "daemon/secrets/keychain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dadid::daemon::secrets;
using dadid::daemon::kServiceLabel;
using dadid::daemon::DaemonError;
using dadid::testing::read_file;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

// Runs the command with a string as its standard input and collects what it prints. The text is
// handed back even when the command fails.
dadid::daemon::Result<void> run(KeychainAction a, Keychain& kc, const std::string& input, std::string* out = nullptr) {
  std::istringstream in(input);
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* o = ::open_memstream(&buf, &size);
  auto r = run_keychain(a, kc, in, o);
  // The buffer and size are settled only by a flush or close, so this must come before the copy.
  // The buffer then belongs to the caller of open_memstream and has to be freed.
  std::fclose(o);
  if (out) *out = std::string(buf, size);
  std::free(buf);
  return r;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns one.
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Keeps the set-id and sticky bits too, so a match with 0700 also shows that those are clear.
  return st.st_mode & 07777;
}

}  // namespace

TEST(KeychainCommand, SetTrimsGetPrintsWithoutNewlineDeleteRemoves) {
  MemoryKeychain kc;
  ASSERT_TRUE(run(KeychainAction::Set, kc, "  abc\n"));
  std::string out;
  ASSERT_TRUE(run(KeychainAction::Get, kc, "", &out));
  EXPECT_EQ(out, "abc");
  ASSERT_TRUE(run(KeychainAction::Delete, kc, ""));
  auto missing = run(KeychainAction::Get, kc, "", &out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "config error: keychain get: The specified item could not be found in the keychain.");
  // Deleting an item that is already gone is an error, not a silent success.
  auto del = run(KeychainAction::Delete, kc, "");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().payload().starts_with("keychain delete: "));
}

TEST(KeychainCommand, RefusesEmptyOrUnreadableInputAndReportsStoreFailures) {
  MemoryKeychain kc;
  // U+3000 is the ideographic space, so this shows that trimming goes beyond ASCII white space.
  auto empty = run(KeychainAction::Set, kc, " \n\t\u3000");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "config error: stdin was empty; expected bearer token");
  EXPECT_FALSE(kc.get(kServiceLabel, kBearerTokenAccount));

  // The byte 0xff cannot occur in UTF-8. This gives an Io error, while empty input gives a config
  // error.
  auto bad = run(KeychainAction::Set, kc, "tok\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DaemonError::Kind::Io);

  kc.fail_with(KeychainStatus{-25293, "denied"});
  auto set = run(KeychainAction::Set, kc, "abc");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().display(), "config error: keychain set: denied");
  kc.fail_with(std::nullopt);

  // Written straight to the store, because Set would refuse these bytes. The bad byte follows
  // "to", hence index 2 in the message.
  ASSERT_EQ(kc.set(kServiceLabel, kBearerTokenAccount, "to\xffken").code, 0);
  auto get = run(KeychainAction::Get, kc, "");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().payload().starts_with("keychain utf8: invalid utf-8 sequence of 1 bytes from index 2"))
      << get.error().payload();
}

TEST(FileKeychain, StoresOwnerOnlyFilesInAPrivateFolderAndRoundTrips) {
  TempDir tmp;
  FileKeychain kc(tmp / "kc");
  ASSERT_TRUE(kc.set("svc", "acct", "value-1").ok());
  // The second set meets folders and a file that already exist, and must replace the value.
  ASSERT_TRUE(kc.set("svc", "acct", "value-2").ok());
  EXPECT_EQ(kc.get("svc", "acct").value_or(""), "value-2");
  EXPECT_EQ(mode_of(tmp / "kc"), 0700u);
  EXPECT_EQ(mode_of(tmp / "kc/svc"), 0700u);
  EXPECT_EQ(mode_of(tmp / "kc/svc/acct"), 0600u);
  EXPECT_TRUE(kc.get("svc", "other").error().not_found());
  EXPECT_TRUE(kc.remove("svc", "acct").ok());
  EXPECT_TRUE(kc.remove("svc", "acct").not_found());
}

TEST(FileKeychain, RefusesItemsOthersCanReadAndNamesThatLeaveTheFolder) {
  TempDir tmp;
  FileKeychain kc(tmp / "kc");
  ASSERT_TRUE(kc.set("svc", "acct", "v").ok());
  ::chmod((tmp / "kc/svc/acct").c_str(), 0644);
  auto got = kc.get("svc", "acct");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, kStatusNoAccess);
  // The service name is valid throughout, so the status comes from the account name.
  for (const char* name : {"", "..", "../x", ".hidden", "a/b"}) {
    EXPECT_EQ(kc.set("svc", name, "v").code, kStatusParam) << name;
  }
}

TEST(FileKeychain, ConcurrentWritersAndReadersSeeWholeValues) {
  TempDir tmp;
  FileKeychain kc(tmp / "kc");
  ASSERT_TRUE(kc.set("svc", "acct", std::string(64, 'a')).ok());
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Each thread repeats its own letter, 'a' to 'f', so a mix of two writes would show as a
      // value with more than one letter.
      const std::string v(64, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        if (!kc.set("svc", "acct", v).ok()) ++torn;
        auto got = kc.get("svc", "acct");
        // Another thread's value is accepted, since that thread may write between this set and
        // get. A failure, a wrong length or mixed letters counts as torn.
        if (!got || got->size() != 64 || got->find_first_not_of(got->front()) != std::string::npos) ++torn;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(ArtifactKeyFromKeychain, CreatesOnceThenReloadsAndRefusesWrongLength) {
  MemoryKeychain kc;
  auto first = load_or_create_artifact_key(std::nullopt, kc);
  ASSERT_TRUE(first);
  auto second = load_or_create_artifact_key(std::nullopt, kc);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  ASSERT_TRUE(kc.set(kServiceLabel, kArtifactKeyAccount, std::string(16, 'k')).ok());
  auto bad = load_or_create_artifact_key(std::nullopt, kc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "config error: keychain artifact key has 16 bytes, expected 32");
  EXPECT_EQ(kc.get(kServiceLabel, kArtifactKeyAccount).value_or("").size(), 16u) << "never replaced";

  MemoryKeychain broken;
  // A store that fails must not look like an empty one, or a new key would be made over an
  // existing one.
  broken.fail_with(KeychainStatus{-25293, "locked"});
  auto err = load_or_create_artifact_key(std::nullopt, broken);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "config error: keychain artifact get: locked");
}

TEST(ModelApiKeyFromKeychain, AbsentIsNothingTextIsUntrimmed) {
  MemoryKeychain kc;
  EXPECT_FALSE(get_model_api_key(kc).value());
  ASSERT_TRUE(kc.set(kServiceLabel, kModelApiKeyAccount, " sk-1 ").ok());
  EXPECT_EQ(get_model_api_key(kc).value().value_or(""), " sk-1 ");
  // The byte 0xc3 starts a two-byte sequence whose second byte is missing.
  ASSERT_TRUE(kc.set(kServiceLabel, kModelApiKeyAccount, "\xc3").ok());
  auto bad = get_model_api_key(kc);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().payload().starts_with("keychain model key utf8: "));
}

TEST(ArtifactKeyFile, CreatesOwnerOnlyKeyAndReloadsTheSameBytes) {
  TempDir tmp;
  MemoryKeychain kc;
  // With each keychain call failing, success below proves that the path alone is used.
  kc.fail_with(KeychainStatus{-1, "the keychain must not be consulted"});
  const fs::path p = tmp / "data/artifact.key";
  auto first = load_or_create_artifact_key(p, kc);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(read_file(p).size(), 32u);
  auto second = load_or_create_key_file(p);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  ::chmod(p.c_str(), 0400);
  // Mode 0400 has no group or other bits, and loading an existing key needs no write access.
  EXPECT_TRUE(load_or_create_key_file(p));
}

TEST(ArtifactKeyFile, RefusesWrongLengthAndGroupOrWorldAccess) {
  TempDir tmp;
  const fs::path p = tmp / "artifact.key";
  write_file(p, std::string(32, 'k') + "\n");
  ::chmod(p.c_str(), 0600);
  // Modes are checked before length, so the file has to be 0600 to reach the length error: 32
  // bytes and a newline make 33.
  auto len = load_or_create_key_file(p);
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().display(), "config error: artifact key file " + p.string() + " holds 33 bytes, expected 32");
  write_file(p, std::string(32, 'k'));
  // The length is now right, so only the modes can cause a refusal. A single bit is enough, even
  // group execute in 0610.
  for (unsigned mode : {0640u, 0604u, 0610u}) {
    ::chmod(p.c_str(), mode);
    auto r = load_or_create_key_file(p);
    ASSERT_FALSE(r) << std::oct << mode;
    EXPECT_EQ(r.error().display(),
              "config error: artifact key file " + p.string() + " is group/world-accessible; refusing to load");
  }
  EXPECT_EQ(read_file(p), std::string(32, 'k')) << "a refused file is not rewritten";
}

TEST(ArtifactKeyFile, DanglingLinkIsMissingButOtherErrorsNeverMintANewKey) {
  TempDir tmp;
  const fs::path link = tmp / "artifact.key";
  fs::create_symlink(tmp / "nowhere", link);
  // The link exists but its target does not, so the open fails with ENOENT and a key is made.
  auto made = load_or_create_key_file(link);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(read_file(link).size(), 32u);

  // A path under a regular file cannot be opened (ENOTDIR): report, don't create.
  write_file(tmp / "plain", "x");
  auto r = load_or_create_key_file(tmp / "plain/artifact.key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DaemonError::Kind::Io);

  // A key path that exists but cannot be read as a file must not be replaced
  // by a fresh key; a folder is unreadable even to a privileged user.
  const fs::path folder = tmp / "folder.key";
  fs::create_directory(folder);
  auto unreadable = load_or_create_key_file(folder);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), DaemonError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(folder));

  // The same for a file the modes forbid, where the modes apply to us.
  const fs::path locked = tmp / "locked.key";
  write_file(locked, std::string(32, 'z'));
  ::chmod(locked.c_str(), 0000);
  // A privileged process can pass this check despite mode 0000, and the load may then succeed, so
  // the refusal is expected only when access is denied.
  const bool modes_apply = ::access(locked.c_str(), R_OK) != 0;
  auto denied = load_or_create_key_file(locked);
  ::chmod(locked.c_str(), 0600);
  if (modes_apply) {
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind(), DaemonError::Kind::Io);
  }
  // The modes were set back to 0600 so that the test can read the file; the bytes must be
  // unchanged whether or not the load was refused.
  EXPECT_EQ(read_file(locked), std::string(32, 'z'));
}
