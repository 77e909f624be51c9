// The model credential operations over a key store given to them: a store
// that fails is answered with its own error, and removing the local model
// server's credential forgets its verified origin, and only then.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/model/model_key.hpp"

namespace dadid::daemon::model_key {
namespace {

using model::ModelCredential;
using model::ModelProvider;

// Holds its text in memory; with `broken`, every call fails.
class MemoryKeyStore final : public model::ModelKeyStore {
 public:
  bool broken = false;
  // An empty optional means nothing is stored, which get() reports as a success and not as an
  // error.
  std::optional<std::string> text;

  Result<std::optional<std::string>> get() override {
    // Reading and writing fail with different texts, so a test can tell which kind of store call
    // an error came from.
    if (broken) return fail(DaemonError::io_text("key store unreadable"));
    return text;
  }
  Result<void> set(std::string_view t) override {
    if (broken) return fail(DaemonError::io_text("key store unwritable"));
    text = std::string(t);
    return {};
  }
  Result<void> remove() override {
    if (broken) return fail(DaemonError::io_text("key store unwritable"));
    text.reset();
    return {};
  }
};

struct Fixture {
  std::shared_ptr<MemoryKeyStore> store = std::make_shared<MemoryKeyStore>();
  std::vector<std::string> forgotten;
  StoreDeps deps() {
    // The callback captures `this`, so the fixture must stay alive and in place while the deps are
    // in use. It copies the origin into a string because the view may not outlast the call.
    return StoreDeps{store, [this](std::string_view origin) { forgotten.emplace_back(origin); }};
  }
};

TEST(ModelKey, AFailingStoreIsAnsweredWithItsOwnError) {
  Fixture f;
  f.store->broken = true;
  const net::server::Request req;
  const auto deps = f.deps();
  const auto read = get_key(deps, req);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), DaemonError::io_text("key store unreadable"));
  const auto removed = delete_key(deps, req);
  ASSERT_FALSE(removed.has_value());
  // The text for writing is expected, so the error must come from the store's removal and not from
  // an earlier read.
  EXPECT_EQ(removed.error(), DaemonError::io_text("key store unwritable"));
  EXPECT_FALSE(delete_local_runtime(deps, req).has_value());
  EXPECT_TRUE(f.forgotten.empty());
}

TEST(ModelKey, RemovingTheLocalServerForgetsItsOriginOnly) {
  const auto address = model::LocalRuntimeBaseUrl::parse("http://127.0.0.1:8123");
  ASSERT_TRUE(address.has_value());
  const net::server::Request req;

  Fixture hosted;
  ASSERT_TRUE(hosted.store->set_credential(ModelCredential{ModelProvider::OpenAi, "sk-12345678", std::nullopt}));
  // With a hosted credential stored, the call succeeds, changes nothing and reports the credential
  // that is still there.
  const auto kept = delete_local_runtime(hosted.deps(), req);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->present);
  EXPECT_EQ(kept->provider, ModelProvider::OpenAi);
  EXPECT_TRUE(hosted.forgotten.empty());

  Fixture local;
  ASSERT_TRUE(local.store->set_credential(ModelCredential{ModelProvider::LocalSlm, "", *address}));
  const auto gone = delete_local_runtime(local.deps(), req);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->present);
  // Exactly one call is expected, with the address in its parsed text form.
  EXPECT_EQ(local.forgotten, std::vector<std::string>{address->text()});
  // The entry must be gone from the store, not overwritten with an empty credential.
  EXPECT_EQ(local.store->text, std::nullopt);
}

}  // namespace
}  // namespace dadid::daemon::model_key
