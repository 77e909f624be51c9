#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/base/paths.hpp"
#include "daemon/model/key_store.hpp"
#include "daemon/model/tests/runtime_address.hpp"

namespace dadid::daemon::model {
namespace {

using testing::TempDir;
using testing::write_file;

using test_support::address;

void write_with_mode(const std::filesystem::path& p, const std::string& content, mode_t mode) {
  write_file(p, content);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST(FileModelKeyStoreTest, ReadsOnlyOwnerOnlyFiles) {
  TempDir dir;
  const auto path = dir / "model.key";
  FileModelKeyStore store(path);
  const std::string valid = R"({"provider":"openai","key":"sk-1"})";

  struct Case {
    std::string_view name;
    std::optional<std::string> content;  // absent: no file
    mode_t mode;
    std::string expected;  // the stored text, "<none>", or the error's display text
  };
  const Case cases[] = {
      {"missing file", std::nullopt, 0600, "<none>"},
      {"0600 is read", valid, 0600, valid},
      {"0400 is read", valid, 0400, valid},
      {"0644 is refused",
       valid,
       0644,
       fmt::format("config error: model key file {} is group/world-accessible; refusing to load", path.string())},
      {"0604 is refused",
       valid,
       0604,
       fmt::format("config error: model key file {} is group/world-accessible; refusing to load", path.string())},
      {"empty reads as nothing", "", 0600, "<none>"},
      {"white space only reads as nothing", " \n\t\u3000\n", 0600, "<none>"},
      {"bare key with a newline", "sk-ant-xyz\n", 0600, "sk-ant-xyz"},
      {"not UTF-8", "sk-\xff\xfe", 0600,
       fmt::format("config error: model key file {} is not UTF-8; delete it and re-enter the key", path.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.content) write_with_mode(path, *c.content, c.mode);
    const auto got = store.get();
    EXPECT_EQ(got ? got->value_or("<none>") : got.error().display(), c.expected);
    if (c.content) {
      // Reading never changes the file.
      struct stat st{};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.mode);
      EXPECT_EQ(testing::read_file(path), *c.content);
    }
  }

  write_with_mode(path, "sk-ant-xyz\n", 0600);
  const auto bare = store.get_credential();
  ASSERT_TRUE(bare && *bare);
  EXPECT_TRUE(**bare == (ModelCredential{ModelProvider::Anthropic, "sk-ant-xyz", std::nullopt}));
  write_with_mode(path, "  \n", 0600);
  EXPECT_EQ(store.get_credential().value(), std::nullopt);
}

TEST(FileModelKeyStoreTest, AFolderInPlaceOfTheFileIsAnIoError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "model.key");
  FileModelKeyStore store(dir / "model.key");
  const auto got = store.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), DaemonError::Kind::Io);
}

TEST(FileModelKeyStoreTest, CredentialOperations) {
  TempDir dir;
  const auto path = dir / "model.key";
  FileModelKeyStore store(path);

  EXPECT_TRUE(store.remove());  // nothing there
  EXPECT_EQ(store.delete_if_provider(ModelProvider::OpenAi).value(), std::nullopt);

  const ModelCredential openai{ModelProvider::OpenAi, "sk-open", std::nullopt};
  ASSERT_TRUE(store.set_credential(openai));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_file(path), R"({"provider":"openai","key":"sk-open"})");

  // Another provider's removal keeps it; its own removes and returns it.
  EXPECT_EQ(store.delete_if_provider(ModelProvider::LocalSlm).value(), std::nullopt);
  EXPECT_TRUE(store.get_credential().value() == openai);
  const auto removed = store.delete_if_provider(ModelProvider::OpenAi);
  ASSERT_TRUE(removed && *removed);
  EXPECT_TRUE(**removed == openai);
  EXPECT_FALSE(std::filesystem::exists(path));

  // A credential of the wrong shape is never written.
  ASSERT_TRUE(store.set_credential(openai));
  const auto bad = store.set_credential({ModelProvider::LocalSlm, "k", address("http://127.0.0.1:9")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "config error: local-slm credential requires an empty key and verified runtime base URL");
  EXPECT_TRUE(store.get_credential().value() == openai);

  // Text that does not decode: the error, and nothing deleted.
  const std::string broken = R"({"provider":"openai","key":"sk","x":1})";
  write_with_mode(path, broken, 0600);
  const auto refused = store.delete_if_provider(ModelProvider::OpenAi);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("config error: decode stored model credential: unknown field `x`"));
  EXPECT_EQ(testing::read_file(path), broken);
  EXPECT_FALSE(store.get_credential());

  // A group-readable file is refused by every credential operation and kept.
  write_with_mode(path, R"({"provider":"openai","key":"sk"})", 0640);
  EXPECT_FALSE(store.delete_if_provider(ModelProvider::OpenAi));
  EXPECT_TRUE(std::filesystem::exists(path));

  ASSERT_TRUE(store.remove());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(KeychainModelKeyStoreTest, OverTheKeychainLayer) {
  auto keychain = std::make_shared<secrets::MemoryKeychain>();
  KeychainModelKeyStore store(keychain);

  EXPECT_EQ(store.get().value(), std::nullopt);
  EXPECT_TRUE(store.remove());  // item-not-found is success

  const ModelCredential local{ModelProvider::LocalSlm, "", address("http://127.0.0.1:7777")};
  ASSERT_TRUE(store.set_credential(local));
  EXPECT_EQ(keychain->get(kServiceLabel, "model-api-key").value(),
            R"({"provider":"local-slm","key":"","localRuntimeBaseUrl":"http://127.0.0.1:7777"})");
  EXPECT_EQ(store.delete_if_provider(ModelProvider::OpenAi).value(), std::nullopt);
  EXPECT_TRUE(store.delete_if_provider(ModelProvider::LocalSlm).value() == local);
  EXPECT_EQ(store.get().value(), std::nullopt);

  // An existing item with empty text is returned as such and decodes to an
  // anthropic credential with an empty key.
  ASSERT_TRUE(keychain->set(kServiceLabel, "model-api-key", "").ok());
  EXPECT_EQ(store.get().value(), std::optional<std::string>(""));
  EXPECT_TRUE(store.get_credential().value() == (ModelCredential{ModelProvider::Anthropic, "", std::nullopt}));
  // Text is returned untrimmed; decoding trims.
  ASSERT_TRUE(keychain->set(kServiceLabel, "model-api-key", " sk-ant \n").ok());
  EXPECT_EQ(store.get().value(), std::optional<std::string>(" sk-ant \n"));
  EXPECT_EQ(store.get_credential().value()->key, "sk-ant");

  ASSERT_TRUE(keychain->set(kServiceLabel, "model-api-key", "sk-\xff").ok());
  EXPECT_TRUE(store.get().error().display().starts_with("config error: keychain model key utf8: "));

  keychain->fail_with(secrets::KeychainStatus{secrets::kStatusNoAccess, "access denied"});
  EXPECT_EQ(store.get().error().display(), "config error: keychain model key get: access denied");
  EXPECT_EQ(store.set("x").error().display(), "config error: keychain model key set: access denied");
  EXPECT_EQ(store.remove().error().display(), "config error: keychain model key delete: access denied");
  EXPECT_EQ(store.set_credential({ModelProvider::OpenAi, "k", std::nullopt}).error().display(),
            "config error: keychain model key set: access denied");
  keychain->fail_with(secrets::KeychainStatus::item_not_found());
  EXPECT_EQ(store.get().value(), std::nullopt);
  EXPECT_TRUE(store.remove());
}

// Widens the window between reading and acting, so an unserialised
// read-compare-delete would lose a concurrent write.
class SlowFileStore final : public ModelKeyStore {
 public:
  explicit SlowFileStore(std::filesystem::path p) : inner_(std::move(p)) {}
  Result<std::optional<std::string>> get() override {
    auto r = inner_.get();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return r;
  }
  Result<void> set(std::string_view text) override { return inner_.set(text); }
  // Only delete_if_provider(openai) removes here: the file must still hold
  // the openai credential it compared.
  Result<void> remove() override {
    const auto now = inner_.get_credential();
    if (!now || !*now || (*now)->provider != ModelProvider::OpenAi) ++removed_other;
    return inner_.remove();
  }

  std::atomic<int> removed_other{0};

 private:
  FileModelKeyStore inner_;
};

TEST(ModelKeyStoreRaceTest, WritesAndConditionalDeletesNeverInterleave) {
  TempDir dir;
  SlowFileStore store(dir / "model.key");
  const ModelCredential openai{ModelProvider::OpenAi, std::string(20000, 'o'), std::nullopt};
  const ModelCredential anthropic{ModelProvider::Anthropic, std::string(30000, 'a'), std::nullopt};

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> wrong_removals{0};
  std::thread writer([&] {
    for (int i = 0; i < 150; ++i) {
      ASSERT_TRUE(store.set_credential(i % 2 == 0 ? openai : anthropic));
    }
    ASSERT_TRUE(store.set_credential(anthropic));
    done = true;
  });
  std::thread deleter([&] {
    while (!done) {
      const auto removed = store.delete_if_provider(ModelProvider::OpenAi);
      if (!removed) ++bad_reads;
      else if (*removed && !(**removed == openai)) ++wrong_removals;
      // A pause outside the lock, so the writer is not starved by this loop.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::thread reader([&] {
    while (!done) {
      const auto got = store.get_credential();
      if (!got || (*got && !(**got == openai) && !(**got == anthropic))) ++bad_reads;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  writer.join();
  deleter.join();
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(wrong_removals.load(), 0);
  EXPECT_EQ(store.removed_other.load(), 0);
  // The last write was anthropic; a conditional delete for openai never removes it.
  EXPECT_TRUE(store.get_credential().value() == anthropic);
}

}  // namespace
}  // namespace dadid::daemon::model
