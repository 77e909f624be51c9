// `audit-export` driven through the built program on a real ledger.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dadid_testing/config_home.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/ledger.hpp"

namespace fs = std::filesystem;
using namespace dadid::daemon;
using dadid::testing::read_file;
using dadid::testing::run_program;
using dadid::testing::run_with_unwritable_stdout;
using dadid::testing::StdoutSink;
using dadid::testing::write_file;

namespace {

const std::string kBin = dadid::testing::bin_path("daziv-ivozer");

// Gives each test a configuration and ledger path of its own. Rows are written in this process
// through the store, then read back by the built program, so the two meet only in the ledger file.
class AuditExport : public ::testing::Test {
 protected:
  store::LedgerPool pool() {
    auto p = store::open_ledger(home_.ledger());
    EXPECT_TRUE(p) << p.error().display();
    return *p;
  }

  // Appends a row through the store; returns its stored JSON.
  std::string append(const std::string& id, const std::string& occurred_at) {
    auto r = pool().with_transaction([&](store::Connection& conn) -> Result<store::AuditRecord> {
      store::AuditRecord rec;
      rec.id = id;
      rec.occurred_at = occurred_at;
      rec.actor = "user:test";
      rec.action = store::AuditAction::kGuidanceIssued;
      rec.detail = nlohmann::json{{"note", "é \"q\""}};
      return store::AuditStore::append_with_id(conn, rec);
    });
    EXPECT_TRUE(r) << r.error().display();
    return store::write_audit_json(*r);
  }

  // Runs the export with this fixture's configuration; `extra` goes after the fixed arguments, as
  // with --since.
  dadid::testing::RunResult run(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"audit-export", "--config", home_.config().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(kBin, args, home_.env());
  }

  dadid::testing::ConfigHome home_{{.config = "c.toml", .ledger = "data/ledger.sqlite"}};
};

}  // namespace

// The export opens the ledger like any other user of it, so a first run creates the file and
// succeeds with no rows.
TEST_F(AuditExport, FreshLedgerIsCreatedAndNothingPrinted) {
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(home_.ledger()));
}

TEST_F(AuditExport, RowsInChainOrderAsStored) {
  // Times out of order: the chain order is what counts.
  const std::string a = append("aud-1", "2026-03-02T10:00:00.000Z");
  const std::string b = append("aud-2", "2026-03-01T09:00:00.000Z");
  const std::string c = append("aud-3", "2026-03-03T00:00:00.000Z");
  auto r = run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, a + "\n" + b + "\n" + c + "\n");

  // Stored text goes out as it is, not re-encoded.
  {
    // The inner scope gives the connection back before the program runs again. The new text has a
    // leading space and uneven spacing, which parsing and writing it again would lose.
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script("UPDATE audit SET raw_json = ' {\"odd\" :  1}' WHERE id = 'aud-2'", "t"));
  }
  r = run();
  EXPECT_EQ(r.out, a + "\n {\"odd\" :  1}\n" + c + "\n");
}

// The rows are stored in the order a, b, c while b has the earliest time, so each case checks both
// the selection and that the chain order survives it.
TEST_F(AuditExport, SinceIsComparedAsText) {
  const std::string a = append("aud-1", "2026-03-02T10:00:00.000Z");
  const std::string b = append("aud-2", "2026-03-01T09:00:00.000Z");
  const std::string c = append("aud-3", "2026-03-03T00:00:00.000Z");
  struct Case {
    std::string since;
    std::string out;
  };
  // A shorter text sorts before a longer one that starts with it: "2026-03-02" is below a's
  // "2026-03-02T10..." but above b's "2026-03-01T09...", which leaves a and c. "2027", "not a
  // time" and the text starting with "~" sort after every stored time, so they select nothing.
  const Case cases[] = {
      {"2026-03-02T10:00:00.000Z", a + "\n" + c + "\n"},  // equal includes the row
      {"2026-03-02", a + "\n" + c + "\n"},                // a leading part selects from the period's start
      {"2026-03-01T09", a + "\n" + b + "\n" + c + "\n"},
      {"2027", ""},
      {"not a time", ""},  // compared character by character, not judged
      {"~' OR 1=1 --", ""},  // bound as a value, never part of the query
  };
  for (const auto& tc : cases) {
    auto r = run({"--since", tc.since});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, tc.out) << tc.since;
  }
}

// Renaming the column after a row is stored makes the query itself fail on a ledger that still
// opens. The empty output shows that the rows are read before anything is written.
TEST_F(AuditExport, BrokenQueryWritesNothing) {
  append("aud-1", "2026-03-02T10:00:00.000Z");
  {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script("ALTER TABLE audit RENAME COLUMN raw_json TO other_json", "t"));
  }
  auto r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "daziv-ivozer: database error: audit export: no such column: raw_json\n");
}

// The configuration is loaded before the ledger is opened, so a rejected one must leave no ledger
// file behind.
TEST_F(AuditExport, BadConfigurationFails) {
  write_file(home_.config(), "bind_addr = \"127.0.0.1:4321\"\n");
  auto r = run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("daziv-ivozer: config error: ")) << r.err;
  EXPECT_FALSE(fs::exists(home_.ledger()));
}

// A few short lines can fit in the output buffer, in which case the error comes only from the
// final flush. With the closed pipe, exit code 1 and a message also show that the program was not
// ended by SIGPIPE.
TEST_F(AuditExport, UnwritableOutputIsAnIoError) {
  for (int i = 0; i < 3; ++i) append("aud-" + std::to_string(i), "2026-03-02T10:00:00.000Z");
  // Standard output is a pipe whose reader is already gone, then a full device.
  const std::vector<std::string> args{"audit-export", "--config", home_.config().string()};
  auto r = run_with_unwritable_stdout(StdoutSink::ClosedPipe, kBin, args, home_.env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "daziv-ivozer: io error: Broken pipe\n");
  r = run_with_unwritable_stdout(StdoutSink::FullDevice, kBin, args, home_.env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "daziv-ivozer: io error: No space left on device\n");
}
