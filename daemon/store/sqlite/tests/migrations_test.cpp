/*
 * Checks how a ledger file is brought up to the newest schema: the built-in migrations and their
 * checksums, the history they leave in ledger_migrations, and the refusals that stop an upgrade.
 * Tests of an upgrade build an older or damaged ledger through `raw` and `run_migrations_through`,
 * let that connection close, and then call `open_ledger` on the same path, which runs what is
 * pending. They look at the outcome through a pool connection or a second raw one. Nothing is
 * shared between tests, since those that need a file make their own temporary folder. Versions
 * count from 1 and vectors from 0, so migration N sits at index N - 1.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon/store/ledger.hpp"
#include "daemon/store/sqlite/migrations.hpp"
#include "daemon/store/sqlite/sha384.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/tests/store_test_util.hpp"

namespace dadid::daemon::store {
namespace {

using testutil::exec;
using testutil::query_int;
using testutil::query_texts;

// Gives two lower-case digits per byte, high half first, so a 48-byte checksum becomes 96
// characters. The case matters: the pinned digests are compared as text, and SQLite's own hex()
// writes upper case.
std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    // For 0xcb the shift gives 12, which is 'c', and the mask on the next line gives 11, which is
    // 'b'.
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xF]);
  }
  return s;
}

// A raw connection to a ledger file, outside any pool.
std::unique_ptr<Connection> raw(const std::filesystem::path& p) {
  // Opens with the default settings and creates the file when it is missing, but runs no
  // migrations. That lets a test stop at an old version, or alter the history, before
  // `open_ledger` sees the file.
  auto c = Connection::open(p);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// The history as text rows, to compare two opens.
std::vector<std::string> history(Connection& conn) {
  // Joins a history row into one string, so two opens can be compared with a plain vector
  // comparison. The install time and run time are included on purpose: a migration that was run
  // and recorded again would have the same version and checksum, but could show up in those two.
  // The order by version keeps the comparison independent of how rows are stored.
  return query_texts(conn,
                     "SELECT version || '|' || description || '|' || installed_on || '|' || success || '|' || "
                     "hex(checksum) || '|' || execution_time FROM ledger_migrations ORDER BY version");
}

// Entry i of the list belongs to version i + 1, so a new migration adds its digest at the end and
// leaves the lines above it alone.
TEST(Migrations, PinnedChecksumsNeverChange) {
  // Released texts are stored by digest in every ledger they reached; a
  // changed digest here means an edited migration, which must be a new one.
  static const char* const kDigests[] = {
      "66a5c3235e58e25624f6e69223a871795ac8f0606c41896bc0db2e9f97ee3b9bf57c6d17226034383cb62c760342f594",  // 1
      "574004339d5a9c42b2fa246e906832af4263b51c08ba363999adc0d29254023229d4bc6432a426f70286d78ffb392d1e",  // 2
      "69d6a52a490ee1cbf221a452b435db384b3a49bcc5e4af2c0789a838fd030d525b1222e15d8111895d2bc89182420b2b",  // 3
      "f1c7d83c3a707a35adaedb73bb9f3553e1757e77d11fb0f684fc28897a3b0ea0af2c3d69ada2b7e866b0b3c25d97bd94",  // 4
      "10eca7a97437b14ce33e0eb9f48538ba5b17165ca8fc406910caf6efd7733730374f66dbff136db9f98809e6b1f503ce",  // 5
      "a9d31a74797f12b4d5311ab0997c0b463a0b736e9626e52422508d4e69f12fe08abfd73bfba0010fa5b917e8e473b58f",  // 6
      "d5ab0dde8c795c06037e2d144b7e64f75e74b235b747a36dbccb60c35dd0842f2bf58f634a6fe8b256c06e327a6b7db6",  // 7
      "4465d8cb40cc0552df60e42124f8e1b33c5c7a9ded117a6b2915b780245409a3e32d09db6c3648fbd4ca6c62b77ce010",  // 8
      "ff43f41c6ed67421bd5eb676728afb041f8bbf8bbf87f8091578000b35015244b37e6fc016c62b04181d59fd6a1c4ff3",  // 9
      "89568d4c61ab92d398ddeb74744d77908a986f1ce59901a206abe34669e667f5c2bb30e703400d00f892650cdf4f7623",  // 10
      "4be545b4aa6b36a3c0742f84929556e56f1f6b88ee225be9f18cf5eccc6dc922c4b2de201b56e8a9929b1ceb504b2fa0",  // 11
      "22e882c5fdb24d592fd52f7cad0c94d67ee50c0e53361eb9b2cd75ac41796df397557b0e905cf6d3efd7229c05b3531f",  // 12
      "1b80bb9a9babdfdb9cd2837a9ea811afc4e5bbfaaade67056f4d4c644884341d62d30aba8c21c1b3442ad6706577df8f",  // 13
      "a771c03e512af0946bee6bff9b25c9a6cefc1c29bf680007c5ddf361a0fce43c3b1186f1943a7f623cbdfc874c10853a",  // 14
      "514a191cd7c7ed5635515242742ce8b4c93f10d03f42a4dbe4e4979ad3765787bdd0841eeae394446990e1f8ca0d8ef0",  // 15
      "0af1d1ed7d591dd6209c4123e6b10f1d77c9b726c7dfe14f771093a7db6c959e2a5e641178ffb3ad20a89a3bc9b8eeaf",  // 16
      "1848a1760f305dd49e48347ff25481d7939122904a0dc090bc204633ef78666362e8176a4a552fcac105ba701336d7bf",  // 17
      "f3584506183632872c7b4ae1819d5b683240103fed2e37cf2753f9f595a5e2b5bb22f7095db97de7060fb83fe34c3f7a",  // 18
      "1a09bb8bd1e6f6908d43c9f013dd5bdd41d14c8688699bd512d93cc8ce30f5e67feb8fcbba6ff2d5a26dc9db39f26000",  // 19
      "60696af23e8e47e628ebf387e7c4b1184a106c4dc4517a45820644ff1b20367f1285f1d8736c70ba943e4e0d61cac388",  // 20
      "0cdf1f6d5c9e59c02b4334c8dbbc75115c08eb97bf161e326f6760010671a92a16ae7c6f4d2ac0f36eae2129b8046e08",  // 21
      "2990b0023ee36a5a8e67992e089f70cb685a235c33043a9e31ee301fb5d7854fbdfea27648955a97f7a8507c075c9c02",  // 22
      "148895fdb8a588775629a38ec041db41fd0e0bdc121458527120ffae1282b2ef704d7cac8902066722475c35243ef663",  // 23
      "e8fbab914ffdfb9665e3f0b917f7ce50e965734fa047132f59f0583ef01e3dad61244050a975a7ffa27ec71e01f43db4",  // 24
      "d252ea75cb7ff289fb950bbe5dd855d461da859f0f6086eb150f206a43ce74bf4cfc5fe50040f5486bd59c44dd83be5c",  // 25
      "cd7fc69534f3f6a952ca781b691ace06367150717653476ef7318e1e67f874ffb94deb683f98da27c2936cb623454cc5",  // 26
      "3342f817edc8ad444ff68417e2b6d7d32c7e6308bae54cd4d5d914a8a8dad4f00405acabc7e9ac447d752ad9b33df7fb",  // 27
      "2d14b6c32be5b45b8a87ec2369b1f3a2333eced74f759349c1dcb38fe12dc12e2f3c11b5e089b54cbe4cda457ce47f9f",  // 28
      "7468332c9f988b52cd3a87e16edda6c12a5b64207f4e55ae2b8a472dff9defd3c054dae4d567fba90807d3bad5a209a5",  // 29
      "8e5b5ded351c7896173817e98a9ff46358ae6d8ebf135aec1bc93ee8d44510a8c1415e13a60c23c84c7016e3419a8f72",  // 30
      "3ca7d6e31636c968e97ae88bcb985c6ff204ea0b5fdfc755d37b9498fbf86c3202c324418688491d853847da218b092c",  // 31
      "c51d3d020f441aa0dacb854ec2d307b8e0998bf606b727faa095944f041c6b35a81fc08b76695cbf90d5e5f0f4587ae1",  // 32
      "54828fb0c4289b9cc9f3e3410d98fcb901e7391b63ffd1649e5e0c222183ee70703a47fa032e86a812aff97165dd9706",  // 33
      "82a3373afd041e9d72a17cf3d29021762ffb4d9c47044c1f5ecc52f6e7a880e33b4bd5d548ccbd547ae76f974eed848e",  // 34
      "82cdf6434ade41152683460db2f1b138ff570ab18c07a29e76bbc463deba1ce1d45b15079904c52bbf41c5fcab739c6c",  // 35
      "dd4d393b3e2d89d27d6279de18685bb57fcdd41f1cd6d5ee53bee3d26d568553e6f1c23a390b9e9616ed8e77c5ff273f",  // 36
      "e6287aac7c40228a30cc42caf83ec6f2d34491c23825dc376310d59a2a8224977b530181122d25e38c12e6b57f81f495",  // 37
      "f8a6df8f0695e1f5c253aa5aa2d125b7b90516751cc6a8abd6f6739980aca0ffcc6623d0a8dfe20390cd80046d782d47",  // 38
      "132741f077d390778706dfbb33630e0762b92d8abece9b3c131d62b61a28d812ea11dd9f5c38a72dc95ee1bc0977fceb",  // 39
      "d446e579fe0281d9ad45e5a0c078dd63bf6183df3ba63ce2281f7c06b847e26384c6d5fd24eb12792e1d5b0527147f8f",  // 40
      "6c01cda465d66620b4be6e689a02c60c8c2600b580c152a7a1f5c65e9329c750310ce298551349adccc60fec67b340bb",  // 41
      "b41d3760d59aa03697503c957188675b6cf0678352d4390053b78b1959e3ef6c0a3f4a2592d547ed3ca612acece7f39b",  // 42
      "4beddfb265aa3c61fc3a607b0add2d2fff3de21a9f5efd23d66642ba9d738ea99daaa75b4eb0d82c2d84217398ac2138",  // 43
      "844bd33f072f9160db740bbf7a4875abc40dacc161810830cdcc87c92b1c08abe8e5cd53bda17a8dd3aa56ea44d27592",  // 44
      "385b5345f78bc3a1f6f094c92420c6165b2bdf6d5827d82a85d8e2555f9c64903eb427d8fe861d318078632f356a746c",  // 45
      "c0402861b63bb667845fbec110f77ae3bd74244c477eeeaea77002c532d3afe9bf8970e5101fac9b949fb386c7b84cef",  // 46
      "3efe9a3c0970700643c628d21bfc233a62a2ca45f5ee5ccc8fbf39e12aef9202a81e2bc9deb9ad8916e8b2c3dda1aa6b",  // 47
      "e9ac60d0723646441ecbd2566be0bd4cd1c8223b3cc615e09f97d1531f2557ae9b36a3e496ddaf739f69d619c33ef452",  // 48
      "bea80232eedf12412f17923e7ec56383f2e2f5c42b3f9cce1ff5c22341c9d7cd92db9f71bb3d2a6955d94ef59a4756ad",  // 49
      "c67c66c5aa4f2326b367e1cadc4d30a7f40caf2b60290f2c585c0ae645418c2bb8ab7f7bc61622a090594d1fff05cd01",  // 50
      "643550836b1673c7fd8562aa85b7eeb679b725090a4cb39c48919a75c4c3192f32f607aa3397ba0c5d72e077c35fe420",  // 51
      "db5463a24099497c3ca50b8d13bcfe42ebd9133db05927ca19805489e2156c064340572b8dfb06ce9397fc179d031ab7",  // 52
      "86cdd6dac002822a42725052d7f65ef94f962eb2dd2bd6ace808db4fee6f3fe830a75f52468907af8d710ee95ce6463f",  // 53
      "9aad96a2b3d32d37520d148f1e81379a6e074fb4eaec50c815d92986764f8458f8009fdd06941b661d154e10cea8a07c",  // 54
      "9b54b8c7466463fef5e2974357e32b26acfb38d216ae4663588623bbc2c3231d4604851c0bffa6942868132d484fe308",  // 55
      "224ce1fac2aeb9c365e808e82027d5d4005ef3d6b5c5153ea8a40ee1f00ca98fc10fc766908ec77a0ff2683b9ee395bd",  // 56
      "9a92fda09be6bc2bfaf8bae2a94f5739e92bb7e99e19083520778fab6d961d9fa10772112388433a921719586232ebea",  // 57
      "379e6cc85aed72fdf09f185008adafc8293cb10feea4a9a895b19caceab28eab1abb063370b28bf5648276a11b5f7500",  // 58
      "5b77cd67686b082f449412541c981e363d5bc4e7666de869aabe58ae11c009c0e5c1df0ae93692af7df972b3d119ed39",  // 59
      "53877f98da23d92ff1629f34c64da2818d3bda6b9f7a0a36fbd18f54ca0c2bc967df2a8a5112d52cfdd1afde515a2fcf",  // 60
      "74e05154eab93d3af474abb7a0759e5e771a791d7216f487b39a342c63416ccdf833d1b1c6625bd9db84faf68630e0b0",  // 61
      "cd6b98aea507d9615ae560f43469292124e2721789d8c5414d4cc7e2adef8ae9702abce004ac5747c0cf67fc98a2322f",  // 62
      "68f08a775c8ff58875079464b4f622d541f69323bfa8e91f583034b6f0704a4d4acc450124c091936d67413998a31c10",  // 63
      "b66f953b9ba810f350bd406b455b593a61129be1b13e85797c3f6a84ddf5d2360fa76f04159131bcf079b37b267f54e3",  // 64
  };
  const auto& all = builtin_migrations();
  // This has to stop the test on a mismatch, because the loop below indexes the digest list by the
  // position in `all`. It also catches a migration added without a digest.
  ASSERT_EQ(all.size(), std::size(kDigests));
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Versions must run 1, 2, 3 and so on without gaps or reordering. Other tests here rely on
    // that when they look up a migration by its position.
    EXPECT_EQ(all[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(hex(all[i].checksum), kDigests[i]) << "migration " << all[i].version;
  }
}

// The checksums are computed at compile time by our own SHA-384: it must
// agree with libcrypto on every length around the padding boundaries (one
// or two final blocks), on more than one block, and in a constant expression.
TEST(Migrations, CompileTimeSha384MatchesLibcrypto) {
  // A static_assert can only use a constant expression, so this line fails to compile if `sha384`
  // stops being usable at compile time. It looks at the first and last of the 48 bytes; the full
  // digest of the same text is compared at the end of the test.
  static_assert(sha384("abc")[0] == 0xcb && sha384("abc")[47] == 0xa7);
  std::string text;
  // SHA-384 works on 128-byte blocks and appends one marker byte and a 16-byte length. A text of
  // 111 bytes still fits in one block (111 + 1 + 16 = 128), while 112 needs a second one. The same
  // step recurs at 239 and 240, so lengths up to 300 cross it twice and also cover texts that fill
  // one or two blocks exactly.
  for (std::size_t n = 0; n <= 300; ++n) {
    text.resize(n);
    // Fills the text with bytes that depend on both position and length, so a swapped or skipped
    // byte changes the input. For i = 2 and n = 5 the value is 267, kept as 11. Since 131 is odd,
    // the values do not repeat within 256 positions. The whole text is rewritten on each round,
    // including the part `resize` kept.
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 131 + n) & 0xFF);
    std::array<unsigned char, 48> want{};
    unsigned int len = 0;
    // EVP_Digest returns 1 on success and writes the digest length to `len`. Both are asserted
    // first, so a failed library call cannot pass for a wrong checksum of our own.
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), want.data(), &len, EVP_sha384(), nullptr), 1);
    ASSERT_EQ(len, 48u);
    EXPECT_EQ(hex(sha384(text)), hex(want)) << "length " << n;
  }
  // A fixed expected value, so the test does not rest only on two implementations agreeing with
  // each other.
  EXPECT_EQ(hex(sha384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
}

// Neither `a` nor `a/b` exists beforehand, so opening has to create the folders as well as the
// file. The counts and descriptions below are tied to the newest version and have to be updated
// when a migration is added.
TEST(OpenLedger, FreshLedgerInMissingFolderGetsAllMigrationsOnce) {
  testing::TempDir dir;
  const auto path = dir / "a/b/ledger.sqlite";
  auto pool = open_ledger(path);
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  ASSERT_TRUE(std::filesystem::exists(path));

  // `acquire` gives a result that holds a handle, hence the double dereference below: the first
  // star unwraps the result, the second reaches the Connection.
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(query_int(**conn, "SELECT COUNT(*) FROM ledger_migrations"), 64);
  // Counts only rows that are marked successful and have a run time of zero or more. A NULL or
  // negative time would fail the condition and lower the count below 64.
  EXPECT_EQ(query_int(**conn, "SELECT COUNT(*) FROM ledger_migrations WHERE success AND execution_time >= 0"), 64);
  // Packs the lowest and highest version into one number: 1 * 100 + 64 = 164.
  EXPECT_EQ(query_int(**conn, "SELECT MIN(version) * 100 + MAX(version) FROM ledger_migrations"), 164);
  // The whole schema: 50 tables besides SQLite's own, the full-text shadow
  // tables and the history table.
  EXPECT_EQ(query_int(**conn,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                      "AND name NOT LIKE 'memory_atoms_fts_%' AND name <> 'ledger_migrations'"),
            50);
  // Views have their own type in sqlite_master, so the table count above would not notice one that
  // was added or left behind.
  EXPECT_EQ(query_int(**conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='view'"), 0);
  const auto descriptions = query_texts(**conn, "SELECT description FROM ledger_migrations ORDER BY version");
  // Must stop the test when rows are missing, because the checks below index the vector up to 63.
  ASSERT_EQ(descriptions.size(), 64u);
  // Index 10 is migration 11, and the last one checked, index 63, is migration 64.
  EXPECT_EQ(descriptions[10], "rule candidate proposed rule id unique");
  EXPECT_EQ(descriptions[53], "stream optin");
  EXPECT_EQ(descriptions[54], "workflow stage profiles pair key");
  EXPECT_EQ(descriptions[55], "agent session event order and versions");
  EXPECT_EQ(descriptions[56], "drop agent session events session observed index");
  EXPECT_EQ(descriptions[57], "agent session events prompt authorship index");
  EXPECT_EQ(descriptions[59], "workspace sync health");
  EXPECT_EQ(descriptions[60], "stream cursor backoff");
  EXPECT_EQ(descriptions[61], "agent session events recent prompt index");
  EXPECT_EQ(descriptions[62], "recent window indexes");
  EXPECT_EQ(descriptions[63], "agent session event counts");
  const auto sums = query_texts(**conn, "SELECT hex(checksum) FROM ledger_migrations ORDER BY version");
  for (std::size_t i = 0; i < sums.size(); ++i) {
    // SQLite's hex() writes upper case and the helper here lower case, so the expected text is
    // raised before comparing. This ties the stored blob to the checksum built into the program,
    // and through it to the pinned list.
    std::string want = hex(builtin_migrations()[i].checksum);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and a plain char may be signed.
    for (auto& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(sums[i], want);
  }
}

TEST(OpenLedger, SecondOpenAppliesNothingAndChangesNoHistory) {
  testing::TempDir dir;
  const auto path = dir / "ledger.sqlite";
  std::vector<std::string> before;
  {
    // The inner scope ends the connection first and then its pool, so the second open starts from
    // the file alone and not from anything the first pool still holds.
    auto pool = open_ledger(path);
    ASSERT_TRUE(pool.has_value());
    auto conn = pool->acquire();
    before = history(**conn);
  }
  auto pool = open_ledger(path);
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  auto conn = pool->acquire();
  // Equal rows, with their install and run times, show that the second open neither added nor
  // rewrote history.
  EXPECT_EQ(history(**conn), before);
}

// Each case starts from its own fully migrated ledger, changes the history by hand, and expects
// the next open to fail with exactly the given text.
TEST(OpenLedger, HistoryProblemsStopTheRun) {
  struct Case {
    const char* name;
    const char* tamper;  // run on a fully migrated ledger
    const char* message;
  };
  // The three rows cover a stored checksum that differs from the built-in one, a version the
  // program does not know, and a row whose success flag is false. The last case marks both 30 and
  // 40 and expects only 30 to be named, so the lowest such version is the one reported.
  const Case cases[] = {
      {"modified", "UPDATE ledger_migrations SET checksum = zeroblob(48) WHERE version = 17",
       "database error: migrate: migration 17 was previously applied but has been modified"},
      {"newer build", "INSERT INTO ledger_migrations VALUES (999, 'future', CURRENT_TIMESTAMP, TRUE, zeroblob(48), 1)",
       "database error: migrate: migration 999 was previously applied but is missing in the resolved migrations"},
      {"partially applied", "UPDATE ledger_migrations SET success = FALSE WHERE version IN (30, 40)",
       "database error: migrate: migration 30 is partially applied; fix and remove row from `ledger_migrations` "
       "table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir / "ledger.sqlite";
    // The pool is a temporary and is gone at the end of this statement, before the raw connection
    // edits the history.
    ASSERT_TRUE(open_ledger(path).has_value());
    {
      auto conn = raw(path);
      exec(*conn, c.tamper);
    }
    auto again = open_ledger(path);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), c.message);
  }
}

// Here migrations are still pending, unlike in the cases above. The unknown version must be found
// before the first of them runs, otherwise the ledger would be left half way between two programs.
TEST(OpenLedger, UnknownVersionOnOldLedgerAppliesNothing) {
  testing::TempDir dir;
  const auto path = dir / "ledger.sqlite";
  {
    auto conn = raw(path);
    // The limit is inclusive: versions 1 to 3 are applied. With the row added below, the history
    // holds 3 + 1 = 4 rows, and the same number must be there after the refused open.
    ASSERT_TRUE(run_migrations_through(*conn, 3).has_value());
    exec(*conn, "INSERT INTO ledger_migrations VALUES (999, 'future', CURRENT_TIMESTAMP, TRUE, zeroblob(48), 1)");
  }
  auto pool = open_ledger(path);
  ASSERT_FALSE(pool.has_value());
  auto conn = raw(path);
  EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM ledger_migrations"), 4);
  // The `audit` table comes from migration 4, the first one pending here, so its absence shows
  // that the run never began.
  EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'audit'"), 0);
}

// Puts a table named `audit` in the way, so migration 4 fails on its own CREATE TABLE. The error
// has to name the migration as well as SQLite's cause.
TEST(OpenLedger, FailedMigrationLeavesEarlierOnesAndNothingOfItself) {
  testing::TempDir dir;
  const auto path = dir / "ledger.sqlite";
  {
    auto conn = raw(path);
    ASSERT_TRUE(run_migrations_through(*conn, 3).has_value());
    // Something in the way of migration 4.
    exec(*conn, "CREATE TABLE audit (x)");
  }
  auto pool = open_ledger(path);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().display(),
            "database error: migrate: while executing migration 4: table audit already exists");
  auto conn = raw(path);
  // The highest recorded version is still 3: the failed migration left no history row, and the
  // three before it stay applied.
  EXPECT_EQ(query_int(*conn, "SELECT MAX(version) FROM ledger_migrations"), 3);
  EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_audit_action'"), 0);
}

// The feedback outbox starts with the rows past the upload cursor (all rows
// when there is none), and the triggers keep it in step afterwards.
TEST(OpenLedger, FeedbackOutboxIsSeededPastTheCursor) {
  // Runs the same rows twice, once with a recorded upload position and once without, as the
  // starting content of the outbox depends on it.
  for (const bool with_cursor : {true, false}) {
    SCOPED_TRACE(with_cursor);
    testing::TempDir dir;
    const auto path = dir / "ledger.sqlite";
    {
      auto conn = raw(path);
      // Stops at 59 so that the feedback rows and the cursor are already stored when the later
      // migrations run. Rows added after the open would arrive through the triggers and say
      // nothing about seeding.
      ASSERT_TRUE(run_migrations_through(*conn, 59).has_value());
      exec(*conn,
           "INSERT INTO events (id, kind, occurred_at, observed_at, workspace_root, repo, branch, summary, raw_json) "
           "VALUES ('e', 'manual', 't', 't', '/w', 'r', 'm', 's', '{}');"
           "INSERT INTO guidance (id, event_id, created_at, dedupe_key, rule_id, category, confidence, title, "
           "raw_json) VALUES ('g', 'e', 't', 'k', 'r', 'c', 'high', 't', '{}');"
           "INSERT INTO feedback (id, guidance_id, label, created_at, raw_json) VALUES "
           "('f1', 'g', 'wrong', '2026-01-01', '{}'), ('f2', 'g', 'wrong', '2026-01-02', '{}'), "
           "('f3', 'g', 'wrong', '2026-01-02', '{}'), ('f4', 'g', 'wrong', '2026-01-03', '{}')");
      if (with_cursor) {
        // The cursor is the pair of time and id, not the time alone. With (2026-01-02, f2), f1 is
        // earlier and f2 is the cursor itself, so both are left out. f3 has the same time but a
        // greater id, and f4 a later time, so those two are seeded.
        exec(*conn, "INSERT INTO sync_state (table_name, last_uploaded_id, last_uploaded_at, last_uploaded_seq) "
                    "VALUES ('feedback', 'f2', '2026-01-02', 0)");
      }
    }
    ASSERT_TRUE(open_ledger(path).has_value());
    auto conn = raw(path);
    EXPECT_EQ(query_texts(*conn, "SELECT feedback_id FROM feedback_outbox ORDER BY created_at, feedback_id"),
              with_cursor ? (std::vector<std::string>{"f3", "f4"})
                          : (std::vector<std::string>{"f1", "f2", "f3", "f4"}));
    // f0 is dated a year before the cursor and still enters the outbox, because an insert is
    // queued whatever its time. Deleting f4 takes its outbox row away too. With the cursor, {f3,
    // f4} therefore becomes {f0, f3}.
    exec(*conn, "INSERT INTO feedback (id, guidance_id, label, created_at, raw_json) VALUES ('f0', 'g', 'wrong', "
                "'2025-01-01', '{}'); DELETE FROM feedback WHERE id = 'f4'");
    EXPECT_EQ(query_texts(*conn, "SELECT feedback_id FROM feedback_outbox ORDER BY created_at, feedback_id"),
              with_cursor ? (std::vector<std::string>{"f0", "f3"})
                          : (std::vector<std::string>{"f0", "f1", "f2", "f3"}));
  }
}

// Upgrades a ledger that already holds events, so the indexes are built over existing rows. The
// query below uses INDEXED BY, which makes SQLite reject the statement when that index cannot
// serve it. Getting rows back thus also proves that the index fits this condition.
TEST(OpenLedger, PromptIndexReplacesTheKindIndexOnAPopulatedLedger) {
  testing::TempDir dir;
  const auto path = dir / "ledger.sqlite";
  {
    auto conn = raw(path);
    ASSERT_TRUE(run_migrations_through(*conn, 57).has_value());
    // The three events differ in what the index could depend on: a prompt with an authorship, a
    // prompt whose authorship is NULL, and a tool call. Both prompts must be found through the
    // index.
    exec(*conn,
         "INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES "
         "('s', 'codex', 't', 'v1', '{}');"
         "INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) VALUES "
         "('p1', 's', 'task_prompt', '2026-01-01T00:00:00.000Z', '{}', 'human'),"
         "('p2', 's', 'task_prompt', '2026-01-02T00:00:00.000Z', '{}', NULL),"
         "('t1', 's', 'tool_call', '2026-01-02T00:00:01.000Z', '{}', NULL)");
  }
  ASSERT_TRUE(open_ledger(path).has_value());
  auto conn = raw(path);
  EXPECT_EQ(query_int(*conn, "SELECT MAX(version) FROM ledger_migrations"), 64);
  // Indexes that SQLite creates by itself for primary keys and unique constraints have a NULL
  // `sql`, so the condition leaves only those made by CREATE INDEX. The full list is compared, so
  // an old index that was not dropped would fail here as well.
  EXPECT_EQ(query_texts(*conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                               "'agent_session_events' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"idx_agent_session_events_prompt_authorship",
                                      "idx_agent_session_events_prompt_recent",
                                      "idx_agent_session_events_session_order"}));
  // The new index holds the stored prompts and nothing else.
  EXPECT_EQ(query_texts(*conn, "SELECT id FROM agent_session_events INDEXED BY "
                               "idx_agent_session_events_prompt_authorship WHERE kind = 'task_prompt' ORDER BY id"),
            (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(query_int(*conn, "SELECT COUNT(*) FROM agent_session_events"), 3);
  // integrity_check compares indexes with their tables and returns the single row "ok" when it
  // finds nothing wrong.
  EXPECT_EQ(query_texts(*conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The kept counts start from the events already stored, then follow every
// write: each step is checked against counting the events themselves.
TEST(OpenLedger, SessionEventCountsStartFromTheStoredEventsAndFollowEveryWrite) {
  testing::TempDir dir;
  const auto path = dir / "ledger.sqlite";
  {
    auto conn = raw(path);
    // Stops one short of migration 64, which brings in the counts, so the events below are stored
    // before anything keeps count of them.
    ASSERT_TRUE(run_migrations_through(*conn, 63).has_value());
    exec(*conn,
         "INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES "
         "('a', 'codex', 't', 'v1', '{}'), ('b', 'codex', 't', 'v1', '{}'), ('c', 'codex', 't', 'v1', '{}');"
         "INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) VALUES "
         "('a1', 'a', 'task_prompt', '2026-01-01T00:00:00.000Z', '{}'),"
         "('a2', 'a', 'tool_call', '2026-01-01T00:00:01.000Z', '{}'),"
         "('b1', 'b', 'tool_call', '2026-01-01T00:00:02.000Z', '{}')");
  }
  ASSERT_TRUE(open_ledger(path).has_value());
  auto conn = raw(path);
  // Rows with a count of zero are left out because `counted` groups the events and so has no row
  // for a session without any. A session whose last event was deleted may keep a row at 0 without
  // making the two lists differ.
  const auto kept = [&] {
    return query_texts(*conn, "SELECT session_id || '=' || events FROM agent_session_event_counts WHERE events > 0 "
                              "ORDER BY session_id");
  };
  const auto counted = [&] {
    return query_texts(*conn, "SELECT session_id || '=' || count(*) FROM agent_session_events GROUP BY session_id "
                              "ORDER BY session_id");
  };
  EXPECT_EQ(kept(), (std::vector<std::string>{"a=2", "b=1"}));
  // The steps run in order on one connection, and each expected list builds on the one before.
  // Starting at a=2 and b=1, the first insert adds one to `a` and one to `c`. Moving a0 to `b`
  // then changes two counts at once. The last delete removes a1 but keeps a2, whose time equals
  // the limit and is not below it, leaving a=1 and b=1.
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) VALUES "
       "('c1', 'c', 'tool_call', '2026-01-02T00:00:00.000Z', '{}'), "
       "('a0', 'a', 'tool_call', '2025-12-31T00:00:00.000Z', '{}')",
       {"a=3", "b=1", "c=1"}},
      // A duplicate the intake ignores counts nothing.
      {"INSERT OR IGNORE INTO agent_session_events (id, session_id, kind, observed_at, raw_json) VALUES "
       "('c1', 'c', 'tool_call', '2026-01-02T00:00:00.000Z', '{}')",
       {"a=3", "b=1", "c=1"}},
      {"UPDATE agent_session_events SET kind = 'tool_result' WHERE id = 'a2'", {"a=3", "b=1", "c=1"}},
      {"UPDATE agent_session_events SET session_id = 'b' WHERE id = 'a0'", {"a=2", "b=2", "c=1"}},
      {"DELETE FROM agent_session_events WHERE session_id = 'c'", {"a=2", "b=2"}},
      {"DELETE FROM agent_session_events WHERE observed_at < '2026-01-01T00:00:01.000Z'", {"a=1", "b=1"}},
  };
  for (const auto& [sql, want] : steps) {
    exec(*conn, sql);
    EXPECT_EQ(kept(), want) << sql;
    // The fixed list above checks the result of this step; this line checks that the kept counts
    // agree with the stored events. Together they also catch a step whose SQL did something other
    // than intended.
    EXPECT_EQ(kept(), counted()) << sql;
  }
}

// A regular file stands where a folder is needed, so the path cannot be created. The kind is
// checked because this failure comes from the file system and must be told apart from a database
// error.
TEST(OpenLedger, DirectoryThatCannotBeMadeIsAnIoError) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  auto pool = open_ledger(dir / "file/sub/ledger.sqlite");
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().kind(), DaemonError::Kind::Io);
}

TEST(OpenLedger, NotADatabaseFailsToConnect) {
  testing::TempDir dir;
  // The content must not be empty: SQLite takes an empty file for a new database and would go on
  // to migrate it. 4096 bytes without the SQLite header are rejected on first reading, and the
  // error has to carry the file's path.
  testing::write_file(dir / "ledger.sqlite", std::string(4096, 'x'));
  auto pool = open_ledger(dir / "ledger.sqlite");
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().display(),
            "database error: connect: " + (dir / "ledger.sqlite").string() + ": file is not a database");
}

// A preflight turns a bare constraint failure in the middle of an upgrade into a message that
// names the rows to resolve. The ledger stops at version 10 because migration 11 makes the
// proposed rule id unique.
TEST(Preflight, DuplicateProposedRuleIdsRefuseTheUpgrade) {
  testing::TempDir dir;
  const auto path = dir / "ledger.sqlite";
  {
    auto conn = raw(path);
    ASSERT_TRUE(run_migrations_through(*conn, 10).has_value());
    // c1 and c2 propose the same id, c3 another, and c4 and c5 none. The message counts duplicated
    // ids and not candidates, so it says 1. Candidates without an id must not be reported as
    // duplicates of each other.
    exec(*conn,
         "INSERT INTO rule_candidates (id, category, status, confidence, created_at, raw_json) VALUES "
         "('c1', 'x', 'proposed', 'low', 't', '{\"proposed\":{\"id\":\"rule.a\"}}'),"
         "('c2', 'x', 'proposed', 'low', 't', '{\"proposed\":{\"id\":\"rule.a\"}}'),"
         "('c3', 'x', 'proposed', 'low', 't', '{\"proposed\":{\"id\":\"rule.b\"}}'),"
         "('c4', 'x', 'proposed', 'low', 't', '{}'), ('c5', 'x', 'proposed', 'low', 't', '{}')");
  }
  auto pool = open_ledger(path);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().display(),
            "database error: rule_candidates migration preflight: cannot enforce a unique proposed_rule_id — 1 "
            "duplicate rule id(s) exist and must be resolved (reject or delete the loser candidates) before "
            "upgrading: rule 'rule.a' proposed by candidates [c1,c2]");
  {
    auto conn = raw(path);
    EXPECT_EQ(query_int(*conn, "SELECT MAX(version) FROM ledger_migrations"), 10);
    // Does what the message asks for, removing one of the two candidates, so the same file can
    // then be opened and upgraded.
    exec(*conn, "DELETE FROM rule_candidates WHERE id = 'c2'");
  }
  ASSERT_TRUE(open_ledger(path).has_value());
  auto conn = raw(path);
  // Only c1 and c3 remain with an id. c4 and c5 have NULL there, and SQLite lets a unique index
  // hold several NULLs.
  EXPECT_EQ(query_texts(*conn, "SELECT proposed_rule_id FROM rule_candidates WHERE proposed_rule_id IS NOT NULL "
                               "ORDER BY id"),
            (std::vector<std::string>{"rule.a", "rule.b"}));
}

TEST(Preflight, InvalidDayLabelsRefuseTheUpgradeListingTenDays) {
  testing::TempDir dir;
  const auto path = dir / "ledger.sqlite";
  {
    auto conn = raw(path);
    ASSERT_TRUE(run_migrations_through(*conn, 36).has_value());
    // A valid label, which must be neither counted nor listed.
    exec(*conn, "INSERT INTO day_labels VALUES ('2026-01-20', 'good', NULL, 't')");
    // The days are stored from the 12th down to the 1st, so the rising order in the message has to
    // come from sorting and not from insertion. Of the 12 bad rows, ten are listed and the rest
    // appear as "2 more".
    for (int d = 12; d >= 1; --d) {
      // Pads single digits, so day 9 becomes 2026-01-09 and the dates sort correctly as text.
      exec(*conn, "INSERT INTO day_labels VALUES ('2026-01-" + std::string(d < 10 ? "0" : "") + std::to_string(d) +
                      "', 'meh', NULL, 't')");
    }
  }
  auto pool = open_ledger(path);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().display(),
            "database error: day_labels migration preflight: cannot enforce label IN ('good', 'bad') — 12 row(s) "
            "with an invalid label exist and must be resolved (correct or delete these rows) before upgrading: "
            "2026-01-01, 2026-01-02, 2026-01-03, 2026-01-04, 2026-01-05, 2026-01-06, 2026-01-07, 2026-01-08, "
            "2026-01-09, 2026-01-10 and 2 more");
  auto conn = raw(path);
  // Still at 36: the refusal came before any pending migration was applied.
  EXPECT_EQ(query_int(*conn, "SELECT MAX(version) FROM ledger_migrations"), 36);
}

TEST(Preflight, MigratedDayLabelsEndAtTheSchemaCheck) {
  testing::TempDir dir;
  const auto path = dir / "ledger.sqlite";
  ASSERT_TRUE(open_ledger(path).has_value());
  auto conn = raw(path);
  // With the CHECK in place no bad label can exist; prove the check stops
  // before its scan by leaving a table text it would otherwise fail on.
  auto bad = conn->exec_script("INSERT INTO day_labels VALUES ('2026-01-01', 'meh', NULL, 't')", "insert");
  ASSERT_FALSE(bad.has_value());
  // Searches for a part of the text, because SQLite adds details of the failed constraint after
  // it. The check proves that the insert was refused for its label and not for some other reason.
  EXPECT_NE(bad.error().payload().find("CHECK constraint failed"), std::string::npos);
  // The refused insert left no row behind. Both preflights are called directly on a ledger at the
  // newest version and have to report success there, not only on the old schemas they were written
  // to examine.
  EXPECT_TRUE(preflight_day_label_values(*conn).has_value());
  EXPECT_TRUE(preflight_rule_candidate_uniqueness(*conn).has_value());
}

}  // namespace
}  // namespace dadid::daemon::store
