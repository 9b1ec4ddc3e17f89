// The gate check over real SQLite: what a run reads back and counts, how it
// fails, and how the gate VFS counts main-file writes.
#include "runtime/capture/gate_database.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/scratch_directory.hpp"

namespace tessoradb::runtime {
namespace {

TEST(GateDatabaseTest, AFreshPathReadsBackWhatTheCheckStored) {
  test::ScratchDirectory scratch;
  auto report = run_gate_database(scratch / "gate.db");
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->page_size, 65'536);
  EXPECT_EQ(report->row_count, 1);
  EXPECT_EQ(report->value, kGateMarker);
  EXPECT_EQ(report->sqlite_version, sqlite3_libversion());
  EXPECT_EQ(report->sqlite_source_id, sqlite3_sourceid());
  // Two connections opened the main file; every write it received was one
  // whole page, as the captures require of this SQLite build.
  EXPECT_EQ(report->main_opens, 2u);
  EXPECT_GT(report->main_reads, 0u);
  EXPECT_GT(report->main_writes, 0u);
  EXPECT_EQ(report->non_page_main_writes, 0u);

  // A second run finds the table and fails in the setup script; the
  // counters started again from zero.
  auto again = run_gate_database(scratch / "gate.db");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "execute failed with SQLite code 1: table gate already exists");
  EXPECT_EQ(gate_vfs_counters().main_opens, 1u);
  EXPECT_EQ(gate_vfs_counters().main_writes, 0u);
}

TEST(GateDatabaseTest, APathWithANulByteFailsBeforeSqliteIsCalled) {
  test::ScratchDirectory scratch;
  const std::string bad = (scratch / "gate").string() + std::string("\0.db", 4);
  auto report = run_gate_database(bad);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), "database path contains a NUL byte");
  EXPECT_EQ(gate_vfs_counters(), GateCounters{});
}

TEST(GateDatabaseTest, OnlyMainFileWritesOfOneAlignedPageAreWholePageWrites) {
  test::ScratchDirectory scratch;
  ASSERT_TRUE(run_gate_database(scratch / "gate.db").has_value());
  sqlite3_vfs* vfs = sqlite3_vfs_find("tessoradb_runtime-gate1");
  ASSERT_NE(vfs, nullptr);
  // Made as SQLite makes names, and kept while the file is open: SQLite's
  // own file layer reads it again at close.
  const std::string path = (scratch / "direct.db").string();
  sqlite3_filename name = sqlite3_create_filename(path.c_str(), "", "", 0, nullptr);
  std::vector<char> storage(static_cast<std::size_t>(vfs->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  ASSERT_EQ(vfs->xOpen(vfs, name, file,
                       SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  const GateCounters before = gate_vfs_counters();
  const std::vector<char> page(65'536, 'p');
  struct Case {
    int amount;
    sqlite3_int64 offset;
    std::uint64_t non_page;
  };
  for (const Case& c : {Case{4096, 0, 1}, Case{65'536, 4096, 1}, Case{65'536, 131'072, 0}}) {
    SCOPED_TRACE(c.offset);
    const GateCounters start = gate_vfs_counters();
    EXPECT_EQ(file->pMethods->xWrite(file, page.data(), c.amount, c.offset), SQLITE_OK);
    EXPECT_EQ(gate_vfs_counters().main_writes, start.main_writes + 1);
    EXPECT_EQ(gate_vfs_counters().non_page_main_writes, start.non_page_main_writes + c.non_page);
  }
  char buffer[16];
  EXPECT_EQ(file->pMethods->xRead(file, buffer, 16, 0), SQLITE_OK);
  EXPECT_EQ(gate_vfs_counters().main_reads, before.main_reads + 1);
  EXPECT_EQ(gate_vfs_counters().main_opens, before.main_opens);
  EXPECT_EQ(file->pMethods->xClose(file), SQLITE_OK);
  sqlite3_free_filename(name);
}

TEST(GateDatabaseDeathTest, AFailedRegistrationIsKeptForTheProcess) {
  // A process whose SQLite has no default VFS left, started afresh so that
  // no registration of this one carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        while (sqlite3_vfs* found = sqlite3_vfs_find(nullptr)) sqlite3_vfs_unregister(found);
        test::ScratchDirectory scratch;
        auto first = run_gate_database(scratch / "a.db");
        auto second = run_gate_database(scratch / "b.db");
        const bool failed = !first && first.error() == "VFS registration failed: 1" && !second &&
                            second.error() == "VFS registration failed: 1";
        std::_Exit(failed ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace tessoradb::runtime
