// `run_gate_database`: a self-contained check of the SQLite library the
// system is built with. It creates a small database at the given path with
// the rollback profile's settings (65,536-byte pages, DELETE journal,
// FULL synchronous), reopens it and reads back what it stored, through a
// counting pass-through VFS, "tessoradb_runtime-gate1", that wraps SQLite's
// default VFS. The report says what was read back and how many opens, reads
// and writes reached the main database file, and how many of those writes
// were not one whole, aligned 65,536-byte page (the captures accept no
// other kind). It judges nothing itself, and nothing in the library calls
// it.
//
// The gate VFS is registered by the first run of the process and never
// unregistered; a failed registration is kept, and every later run fails
// with it. The counters are process-wide and reset at the start of each run,
// so a report is exact only while no other connection uses the gate VFS.
//
// Failures are message texts, not runtime errors: a refused registration,
// a NUL byte in the path or the SQL, a NULL text, and failed SQLite calls
// (`sqlite_call_failure_text`, naming the step that failed).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tessoradb::runtime {

struct GateReport {
  std::string sqlite_version;
  std::string sqlite_source_id;
  // The text the check stored and read back.
  std::string value;
  std::uint64_t main_opens = 0;
  std::uint64_t main_reads = 0;
  std::uint64_t main_writes = 0;
  std::uint64_t non_page_main_writes = 0;
  std::int32_t page_size = 0;
  std::int32_t row_count = 0;

  bool operator==(const GateReport&) const = default;
};

// The fixed text the check stores.
inline constexpr const char* kGateMarker = "gate-ok1";

std::expected<GateReport, std::string> run_gate_database(const std::filesystem::path& path);

// The gate VFS's counters as they stand now (what a run reads into its
// report).
struct GateCounters {
  std::uint64_t main_opens = 0;
  std::uint64_t main_reads = 0;
  std::uint64_t main_writes = 0;
  std::uint64_t non_page_main_writes = 0;

  bool operator==(const GateCounters&) const = default;
};
GateCounters gate_vfs_counters() noexcept;

}  // namespace tessoradb::runtime
