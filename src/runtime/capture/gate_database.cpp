/*
 * Runs a small end-to-end check of SQLite: it writes one row into a database with 64 KiB pages,
 * reopens the file and reports what it reads back. All traffic goes through a pass-through VFS
 * that forwards to the default one and counts opens, reads and writes of the main database file.
 * `run_gate_database` registers that VFS once per process, clears the counters, then uses one
 * connection to write and a second to read. The counters are shared by the whole process, so they
 * describe a single run only if runs do not overlap. Failures come back as plain text.
 */
#include "runtime/capture/gate_database.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

#include "runtime/capture/capture_errors.hpp"
#include "runtime/capture/sqlite_library.hpp"
#include "runtime/domain/message_format.hpp"
#include "runtime/domain/utf8.hpp"

namespace tessoradb::runtime {
namespace gate_vfs {
namespace {

constexpr const char* kName = "tessoradb_runtime-gate1";
// The page size the script in `run_gate_database` asks for; the two must agree, or ordinary page
// writes would be counted as non-page writes.
constexpr std::int64_t kPage = 65'536;

// Only the main database file feeds these four counters; journals and temporary files pass through
// uncounted.
std::atomic<std::uint64_t> MAIN_OPENS{0};
std::atomic<std::uint64_t> MAIN_READS{0};
std::atomic<std::uint64_t> MAIN_WRITES{0};
std::atomic<std::uint64_t> NON_PAGE_MAIN_WRITES{0};

// What SQLite allocates for each file opened through the gate VFS.
struct GateFile {
  const sqlite3_io_methods* methods;
  sqlite3_file* inner;
  // Nonzero for the main database file. Set from the open flags and tested by the read and write
  // callbacks before they count.
  std::int32_t main_database;
};
// Two 8-byte pointers, a 4-byte flag and 4 bytes of padding make 24, so this holds only where
// pointers are 64 bits wide.
static_assert(sizeof(GateFile) == 24);

GateFile* as_gate(sqlite3_file* file) {
  return reinterpret_cast<GateFile*>(file);
}
// Null when there is no inner file or it has no methods, so callers test one pointer and fall back
// to a fixed answer.
const sqlite3_io_methods* inner_methods(sqlite3_file* file) {
  sqlite3_file* inner = as_gate(file)->inner;
  return inner ? inner->pMethods : nullptr;
}
// `register_once` stores the default VFS in pAppData. The callbacks below pass that record on, not
// the gate's own, because the default methods expect their own VFS as first argument.
sqlite3_vfs* default_of(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int file_close(sqlite3_file* file) {
  GateFile* gate = as_gate(file);
  const sqlite3_io_methods* methods = inner_methods(file);
  const int result = methods && methods->xClose ? methods->xClose(gate->inner) : SQLITE_IOERR;
  // The inner file is freed even when its close failed, since SQLite does not come back for a
  // second try. Clearing both pointers marks the file as closed.
  sqlite3_free(gate->inner);
  gate->inner = nullptr;
  gate->methods = nullptr;
  return result;
}

int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  // Counted before the forward, so a read that fails or comes up short is included.
  if (as_gate(file)->main_database) MAIN_READS.fetch_add(1);
  const sqlite3_io_methods* methods = inner_methods(file);
  return methods && methods->xRead ? methods->xRead(as_gate(file)->inner, buffer, amount, offset)
                                   : SQLITE_IOERR;
}

int file_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  // Counted before it is attempted: a failing write still counts.
  if (as_gate(file)->main_database) {
    MAIN_WRITES.fetch_add(1);
    // A page write has exactly 65536 bytes at a multiple of 65536. Offset 131072 passes (remainder
    // 0); the same length at offset 4096 does not, nor do 4096 bytes at offset 0.
    if (amount != kPage || offset % kPage != 0) NON_PAGE_MAIN_WRITES.fetch_add(1);
  }
  const sqlite3_io_methods* methods = inner_methods(file);
  return methods && methods->xWrite ? methods->xWrite(as_gate(file)->inner, buffer, amount, offset)
                                    : SQLITE_IOERR;
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  const sqlite3_io_methods* methods = inner_methods(file);
  return methods && methods->xTruncate ? methods->xTruncate(as_gate(file)->inner, size)
                                       : SQLITE_IOERR;
}

int file_sync(sqlite3_file* file, int flags) {
  const sqlite3_io_methods* methods = inner_methods(file);
  return methods && methods->xSync ? methods->xSync(as_gate(file)->inner, flags) : SQLITE_IOERR;
}

int file_size(sqlite3_file* file, sqlite3_int64* out) {
  const sqlite3_io_methods* methods = inner_methods(file);
  return methods && methods->xFileSize ? methods->xFileSize(as_gate(file)->inner, out)
                                       : SQLITE_IOERR;
}

int file_lock(sqlite3_file* file, int level) {
  const sqlite3_io_methods* methods = inner_methods(file);
  return methods && methods->xLock ? methods->xLock(as_gate(file)->inner, level) : SQLITE_IOERR;
}

int file_unlock(sqlite3_file* file, int level) {
  const sqlite3_io_methods* methods = inner_methods(file);
  return methods && methods->xUnlock ? methods->xUnlock(as_gate(file)->inner, level) : SQLITE_IOERR;
}

int file_reserved(sqlite3_file* file, int* out) {
  const sqlite3_io_methods* methods = inner_methods(file);
  return methods && methods->xCheckReservedLock
             ? methods->xCheckReservedLock(as_gate(file)->inner, out)
             : SQLITE_IOERR;
}

int file_control(sqlite3_file* file, int op, void* argument) {
  const sqlite3_io_methods* methods = inner_methods(file);
  return methods && methods->xFileControl
             ? methods->xFileControl(as_gate(file)->inner, op, argument)
             : SQLITE_IOERR;
}

int file_sector_size(sqlite3_file* file) {
  const sqlite3_io_methods* methods = inner_methods(file);
  return methods && methods->xSectorSize ? methods->xSectorSize(as_gate(file)->inner) : 4096;
}

int file_characteristics(sqlite3_file* file) {
  const sqlite3_io_methods* methods = inner_methods(file);
  return methods && methods->xDeviceCharacteristics
             ? methods->xDeviceCharacteristics(as_gate(file)->inner)
             : 0;
}

// Version 1 announces no shared-memory or memory-mapping methods, hence the six nulls. The script
// uses a rollback journal, which needs neither, and reads keep going through `file_read`, where
// they are counted.
const sqlite3_io_methods IO_METHODS = {
    1,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_reserved,
    file_control,
    file_sector_size,
    file_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
             int* out_flags) {
  sqlite3_vfs* base = default_of(vfs);
  GateFile* gate = as_gate(file);
  // Cleared before anything can fail, because SQLite would call xClose after a failed open if it
  // found methods here.
  gate->methods = nullptr;
  // The default VFS states how large its file object is. It lives in its own block, since SQLite
  // allocated only a `GateFile` for us.
  const auto size = static_cast<sqlite3_uint64>(base->szOsFile);
  auto* inner = static_cast<sqlite3_file*>(sqlite3_malloc64(size));
  if (!inner) return SQLITE_IOERR;
  std::memset(inner, 0, size);
  if (!base->xOpen) {
    sqlite3_free(inner);
    return SQLITE_IOERR;
  }
  const int opened = base->xOpen(base, name, inner, flags, out_flags);
  if (opened != SQLITE_OK) {
    sqlite3_free(inner);
    return opened;
  }
  gate->inner = inner;
  // SQLite marks the main database with this flag when opening; journals and temporary files carry
  // other type flags.
  gate->main_database = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? 1 : 0;
  gate->methods = &IO_METHODS;
  // Counted after success only, unlike reads and writes, which are counted as attempts.
  if (gate->main_database) MAIN_OPENS.fetch_add(1);
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_directory) {
  sqlite3_vfs* base = default_of(vfs);
  return base->xDelete ? base->xDelete(base, name, sync_directory) : SQLITE_IOERR;
}

int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  sqlite3_vfs* base = default_of(vfs);
  return base->xAccess ? base->xAccess(base, name, flags, out) : SQLITE_IOERR;
}

int vfs_full_path(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* base = default_of(vfs);
  return base->xFullPathname ? base->xFullPathname(base, name, size, out) : SQLITE_IOERR;
}

void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* base = default_of(vfs);
  return base->xDlOpen ? base->xDlOpen(base, name) : nullptr;
}

void vfs_dl_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = default_of(vfs);
  if (base->xDlError) base->xDlError(base, size, out);
}

// Returns a pointer to a `void(void)` function, or null when the default VFS cannot look up
// symbols.
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  sqlite3_vfs* base = default_of(vfs);
  return base->xDlSym ? base->xDlSym(base, handle, symbol) : nullptr;
}

void vfs_dl_close(sqlite3_vfs* vfs, void* handle) {
  sqlite3_vfs* base = default_of(vfs);
  if (base->xDlClose) base->xDlClose(base, handle);
}

int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = default_of(vfs);
  return base->xRandomness ? base->xRandomness(base, size, out) : 0;
}

int vfs_sleep(sqlite3_vfs* vfs, int microseconds) {
  sqlite3_vfs* base = default_of(vfs);
  return base->xSleep ? base->xSleep(base, microseconds) : 0;
}

int vfs_current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_vfs* base = default_of(vfs);
  return base->xCurrentTime ? base->xCurrentTime(base, out) : SQLITE_IOERR;
}

int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* base = default_of(vfs);
  return base->xGetLastError ? base->xGetLastError(base, size, out) : 0;
}

// Wraps whatever VFS is the default at the time of the call. The library has to be initialized
// first, since that is when SQLite registers its built-in VFSes.
int register_once() {
  if (!initialize_sqlite_library()) return SQLITE_ERROR;
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (!base) return 1;
  // Lives for the rest of the process: SQLite keeps the record.
  auto* vfs = new sqlite3_vfs{};
  // Version 1 ends at xGetLastError, so SQLite takes the time from xCurrentTime and does not look
  // for the later methods.
  vfs->iVersion = 1;
  vfs->szOsFile = static_cast<int>(sizeof(GateFile));
  // Path names are resolved by the wrapped VFS, so its length limit has to apply here too.
  vfs->mxPathname = base->mxPathname;
  vfs->zName = kName;
  vfs->pAppData = base;
  vfs->xOpen = vfs_open;
  vfs->xDelete = vfs_delete;
  vfs->xAccess = vfs_access;
  vfs->xFullPathname = vfs_full_path;
  vfs->xDlOpen = vfs_dl_open;
  vfs->xDlError = vfs_dl_error;
  vfs->xDlSym = vfs_dl_sym;
  vfs->xDlClose = vfs_dl_close;
  vfs->xRandomness = vfs_randomness;
  vfs->xSleep = vfs_sleep;
  vfs->xCurrentTime = vfs_current_time;
  vfs->xGetLastError = vfs_last_error;
  // The zero keeps the existing default VFS in place: only a connection that names this VFS goes
  // through it.
  return sqlite3_vfs_register(vfs, 0);
}

// Computed by the first caller; concurrent first callers wait for it.
int register_result() {
  // A failure is remembered just like a success, so later calls return the same code without
  // trying to register again.
  static const int REGISTER_RESULT = register_once();
  return REGISTER_RESULT;
}

}  // namespace
}  // namespace gate_vfs

namespace {

using Failure = std::unexpected<std::string>;

// Copies SQLite's text, which may be overwritten by the next call on the handle, and turns a null
// pointer into an empty string.
std::string lossy(const char* text) {
  return repaired_utf8(text ? std::string(text) : std::string());
}

// Has to run before the handle is closed or used again, because sqlite3_errmsg describes the most
// recent call on it. Without a handle, a fixed text is returned and the operation and code are not
// used.
std::string error(sqlite3* db, std::string_view operation, int code) {
  if (!db) return capture::database_handle_unavailable_text();
  return capture::sqlite_call_failure_text(operation, code, lossy(sqlite3_errmsg(db)));
}

// Sole owner of a connection. Moving leaves null behind, so the handle is closed once, by the last
// holder.
class Database {
 public:
  explicit Database(sqlite3* db) : db_(db) {}
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&&) = delete;
  ~Database() {
    if (db_) sqlite3_close_v2(db_);
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_;
};

// Sole owner of a prepared statement. It must go before its connection does, which holds here
// because each statement lives inside a query function that only borrows the handle.
class OwnedStatement {
 public:
  explicit OwnedStatement(sqlite3_stmt* statement) : statement_(statement) {}
  OwnedStatement(OwnedStatement&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)) {}
  OwnedStatement& operator=(OwnedStatement&&) = delete;
  ~OwnedStatement() {
    if (statement_) sqlite3_finalize(statement_);
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

std::expected<Database, std::string> open(const std::filesystem::path& path) {
  const std::string text = repaired_utf8(path.string());
  // c_str() would end at the first NUL, so a path "a", NUL, "b" would silently open the file "a".
  if (text.find('\0') != std::string::npos) return Failure("database path contains a NUL byte");
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(text.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                     gate_vfs::kName);
  if (opened != SQLITE_OK) {
    std::string message = error(db, "open", opened);
    // SQLite usually hands out a handle even when the open fails. It is closed only after the
    // message has been read from it.
    if (db) sqlite3_close_v2(db);
    return Failure(std::move(message));
  }
  return Database(db);
}

std::expected<OwnedStatement, std::string> prepare(sqlite3* db, std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return Failure("SQL contains a NUL byte");
  // A string_view need not end in a NUL, while the length of -1 below makes SQLite read up to one,
  // so the SQL is copied into a string first.
  const std::string text(sql);
  sqlite3_stmt* statement = nullptr;
  // The null last argument drops the position where compiling stopped, so only the first statement
  // of `sql` is used.
  const int prepared = sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr);
  if (prepared != SQLITE_OK) {
    sqlite3_finalize(statement);
    return Failure(error(db, "prepare", prepared));
  }
  return OwnedStatement(statement);
}

// Expects exactly one row. The value is read as 32 bits, so a larger integer would lose its upper
// bits.
std::expected<std::int32_t, std::string> query_integer(sqlite3* db, std::string_view sql) {
  auto statement = prepare(db, sql);
  if (!statement) return Failure(std::move(statement.error()));
  if (const int stepped = sqlite3_step(statement->get()); stepped != SQLITE_ROW) {
    return Failure(error(db, "integer query", stepped));
  }
  const std::int32_t value = sqlite3_column_int(statement->get(), 0);
  // The second step proves there is no further row and lets the statement finish; an error that
  // only shows up at the end is caught here too.
  if (const int stepped = sqlite3_step(statement->get()); stepped != SQLITE_DONE) {
    return Failure(error(db, "integer query completion", stepped));
  }
  return value;
}

std::expected<std::string, std::string> query_text(sqlite3* db) {
  auto statement = prepare(db, "SELECT value FROM gate WHERE id=1");
  if (!statement) return Failure(std::move(statement.error()));
  if (const int stepped = sqlite3_step(statement->get()); stepped != SQLITE_ROW) {
    return Failure(error(db, "text query", stepped));
  }
  // The pointer belongs to the statement and is valid only until the next step, which is why the
  // text is copied before the completion check.
  const unsigned char* text = sqlite3_column_text(statement->get(), 0);
  if (!text) return Failure("text query returned NULL");
  std::string value = lossy(reinterpret_cast<const char*>(text));
  if (const int stepped = sqlite3_step(statement->get()); stepped != SQLITE_DONE) {
    return Failure(error(db, "text query completion", stepped));
  }
  return value;
}

}  // namespace

// The four loads are separate, so a call made while another thread is using the VFS may mix values
// from different moments.
GateCounters gate_vfs_counters() noexcept {
  return GateCounters{gate_vfs::MAIN_OPENS.load(), gate_vfs::MAIN_READS.load(),
                      gate_vfs::MAIN_WRITES.load(), gate_vfs::NON_PAGE_MAIN_WRITES.load()};
}

// The path must not already hold a table named `gate`, since the script's CREATE TABLE would then
// fail. Any failing step ends the run with its text, and no partial report is returned.
std::expected<GateReport, std::string> run_gate_database(const std::filesystem::path& path) {
  if (const int registered = gate_vfs::register_result(); registered != SQLITE_OK) {
    return Failure(format_message("VFS registration failed: {}", registered));
  }
  // Cleared before the first open, so a second run in the same process does not add to the first
  // one's numbers.
  gate_vfs::MAIN_OPENS.store(0);
  gate_vfs::MAIN_READS.store(0);
  gate_vfs::MAIN_WRITES.store(0);
  gate_vfs::NON_PAGE_MAIN_WRITES.store(0);

  {
    auto db = open(path);
    if (!db) return Failure(std::move(db.error()));
    const std::string script = format_message(
        "PRAGMA page_size=65536;PRAGMA journal_mode=DELETE;PRAGMA synchronous=FULL;"
        "CREATE TABLE gate(id INTEGER PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO gate(value) VALUES('{}');",
        kGateMarker);
    char* message = nullptr;
    const int executed = sqlite3_exec(db->get(), script.c_str(), nullptr, nullptr, &message);
    if (executed != SQLITE_OK) {
      // sqlite3_exec allocates this message and leaves it to the caller, so it is copied and then
      // freed. If none was set, the text is taken from the handle instead.
      if (message) {
        std::string text = lossy(message);
        sqlite3_free(message);
        return Failure(format_message("execute failed with SQLite code {}: {}", executed, text));
      }
      return Failure(error(db->get(), "execute", executed));
    }
  }

  auto db = open(path);
  if (!db) return Failure(std::move(db.error()));
  GateReport report;
  auto page_size = query_integer(db->get(), "PRAGMA page_size");
  if (!page_size) return Failure(std::move(page_size.error()));
  report.page_size = *page_size;
  auto row_count = query_integer(db->get(), "SELECT count(*) FROM gate");
  if (!row_count) return Failure(std::move(row_count.error()));
  report.row_count = *row_count;
  auto value = query_text(db->get());
  if (!value) return Failure(std::move(value.error()));
  report.value = std::move(*value);
  report.sqlite_version = lossy(sqlite3_libversion());
  report.sqlite_source_id = lossy(sqlite3_sourceid());
  // Taken after the last query, so reads from both connections are included. Each connection opens
  // the main file, so a successful run reports at least 2 opens.
  const GateCounters counters = gate_vfs_counters();
  report.main_opens = counters.main_opens;
  report.main_reads = counters.main_reads;
  report.main_writes = counters.main_writes;
  report.non_page_main_writes = counters.non_page_main_writes;
  return report;
}

}  // namespace tessoradb::runtime
