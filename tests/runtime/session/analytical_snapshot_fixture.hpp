// A session with one ordinary connection that writes, and analytical read
// snapshots over it, for both profiles.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/session/analytical_read_snapshot.hpp"
#include "runtime/session/sqlite_session_fixture.hpp"

namespace tessoradb::runtime::test_sqlite_session {

class AnalyticalSnapshotTest : public ProfileSessionTest {
 protected:
  AnalyticalSnapshotTest() : writer_(connect_ok()) {}

  // A table `name` of `rows` rows (id 1.., v = 0).
  void make_table(const std::string& name, std::int64_t rows) {
    ok(writer_.execute("CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, v INTEGER NOT NULL)",
                       none()));
    ok(writer_.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(rows) + ") INSERT INTO " + name +
                           " (id, v) SELECT i, 0 FROM n",
                       none()));
  }

  AnalyticalReadSnapshot snapshot(std::uint64_t readers) {
    auto opened = open_analytical_read_snapshot(*session_, readers);
    if (!opened) throw std::runtime_error(opened.error().debug_string());
    return std::move(*opened);
  }

  // The readers of an open snapshot, in index order.
  static std::vector<AnalyticalReader> readers_of(const AnalyticalReadSnapshot& snapshot) {
    std::vector<AnalyticalReader> readers;
    for (std::uint64_t i = 0; i < snapshot.reader_count(); ++i) {
      readers.push_back(*ok(snapshot.reader(i)));
    }
    return readers;
  }

  SqliteSessionRuntime writer_;
};

}  // namespace tessoradb::runtime::test_sqlite_session
