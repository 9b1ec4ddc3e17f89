// The database exports: open, connect, close and release, with the counts
// that tie a database to its remote and to its explicit connections.
#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/abi/export_frame.hpp"
#include "app/abi/live_owner.hpp"
#include "app/abi/option_parsers.hpp"
#include "app/abi/option_records.hpp"
#include "app/abi/owner_entries.hpp"
#include "app/abi/owner_frame.hpp"
#include "app/abi/result_records.hpp"
#include "app/sdk/sdk_errors.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

HandleRegistry<DatabaseEntry>& database_registry() {
  // Never destroyed: exports may run while the process exits.
  static auto* registry = new HandleRegistry<DatabaseEntry>(kDatabaseHandles);
  return *registry;
}

HandleRegistry<ConnectionEntry>& connection_registry() {
  static auto* registry = new HandleRegistry<ConnectionEntry>(kConnectionHandles);
  return *registry;
}

HandleRegistry<TransactionEntry>& transaction_registry() {
  static auto* registry = new HandleRegistry<TransactionEntry>(kTransactionHandles);
  return *registry;
}

Result<void> ensure_no_transaction(const std::optional<std::uint64_t>& active,
                                   std::string_view owner_word) {
  if (active) return std::unexpected(active_transaction(owner_word));
  return {};
}

namespace {

// Opens over the remote's SDK object while its entry is locked, and counts
// the borrow before letting go.
Result<std::unique_ptr<Database>> open_over_remote(const std::filesystem::path& path,
                                                   std::uint64_t remote, const OpenOptions& options,
                                                   std::shared_ptr<RemoteEntry>& borrowed) {
  auto entry = remote_registry().lookup(remote);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Declared before the lock, so that a database opened in vain is dropped
  // only after it: dropping it joins its sync driver, whose hook may be
  // waiting for this remote.
  Result<std::unique_ptr<Database>> opened = std::unique_ptr<Database>();
  auto fields = (*entry)->lock(kRemoteHandles.word);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (auto live = check_open((*fields)->lifecycle, kRemoteClosed); !live) {
    return std::unexpected(std::move(live.error()));
  }
  opened = Database::open_with_remote_and_options(path, (*fields)->remote, options);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto counted = count_up((*fields)->borrowers, remote_borrower_overflow); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  borrowed = std::move(*entry);
  return std::move(*opened);
}

Result<void> open_database(std::string_view path, std::uint64_t remote,
                           const TessoraDbOpenOptionsV1* options, std::uint64_t& output) {
  auto parsed = parse_open_options(options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  std::shared_ptr<RemoteEntry> borrowed;
  auto opened = remote == 0
                    ? Database::open_with_options(std::filesystem::path(path), *parsed)
                    : open_over_remote(std::filesystem::path(path), remote, *parsed, borrowed);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A failed registration drops the database, which closes it, and gives
  // the borrow back.
  const std::uint64_t session = (*opened)->session_handle();
  auto entry = std::make_shared<DatabaseEntry>(session, std::move(*opened), borrowed);
  auto handle = database_registry().insert(std::move(entry));
  if (!handle) {
    if (borrowed) {
      if (auto fields = borrowed->lock(kRemoteHandles.word); fields) {
        if ((*fields)->borrowers != 0) --(*fields)->borrowers;
      }
    }
    return std::unexpected(std::move(handle.error()));
  }
  output = *handle;
  return {};
}

Result<void> connect_database(std::uint64_t database, const TessoraDbConnectionOptionsV1* options,
                              std::uint64_t& output) {
  auto parsed = options != nullptr ? parse_connection_options_value(*options)
                                   : parse_connection_options_value(default_connection_options());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto entry = database_registry().lookup(database);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto refused = refuse_from_own_hook(**entry); !refused) return refused;
  std::unique_ptr<Connection> connection;
  {
    auto fields = (*entry)->lock(kDatabaseHandles.word);
    if (!fields) return std::unexpected(std::move(fields.error()));
    if (auto live = check_open((*fields)->lifecycle, kDatabaseClosed); !live) return live;
    if (auto free = ensure_no_transaction((*fields)->active_transaction, kDatabaseHandles.word);
        !free) {
      return free;
    }
    auto opened = (*fields)->database->connect_with_options(*parsed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (auto counted = count_up((*fields)->connections, database_connection_overflow); !counted) {
      return counted;
    }
    connection = std::move(*opened);
  }
  auto registered =
      std::make_shared<ConnectionEntry>((*entry)->hook_session, *entry, std::move(connection));
  auto handle = connection_registry().insert(std::move(registered));
  if (!handle) {
    // Give the place back; a poisoned lock leaves the count as it is.
    if (auto fields = (*entry)->lock(kDatabaseHandles.word); fields) {
      if ((*fields)->connections != 0) --(*fields)->connections;
    }
    return std::unexpected(std::move(handle.error()));
  }
  output = *handle;
  return {};
}

// What refuses the close of a database whose entry is locked: an error, or
// false when it is closed already.
Result<bool> refuse_close(const DatabaseFields& owner) {
  if (owner.lifecycle.closed) return false;
  if (auto free = ensure_no_transaction(owner.active_transaction, kDatabaseHandles.word); !free) {
    return std::unexpected(std::move(free.error()));
  }
  if (owner.connections != 0) return std::unexpected(database_still_has_connections());
  return true;
}

// The close once its sync driver is stopped: the entry locked again and the
// refusals asked again, since a connection or a transaction may have come
// meanwhile. `closed` tells whether the database was closed (by this call
// or another), whatever the bookkeeping after it finds.
Result<void> close_stopped(DatabaseEntry& entry, bool& closed) {
  auto fields = entry.lock(kDatabaseHandles.word);
  if (!fields) return std::unexpected(std::move(fields.error()));
  DatabaseFields& owner = **fields;
  if (auto live = check_not_released(owner.lifecycle, kDatabaseHandles.word); !live) return live;
  auto refused = refuse_close(owner);
  if (!refused) return std::unexpected(std::move(refused.error()));
  if (!*refused) {
    closed = true;
    return {};
  }
  if (auto shut = owner.database->close(); !shut) return shut;
  owner.lifecycle.closed = true;
  closed = true;
  if (!owner.remote) return {};
  auto remote = owner.remote->lock(kRemoteHandles.word);
  if (!remote) return std::unexpected(std::move(remote.error()));
  return count_down((*remote)->borrowers, remote_borrower_underflow_closing_database);
}

}  // namespace

}  // namespace tessoradb::app::abi

using namespace tessoradb::app;
using namespace tessoradb::app::abi;

extern "C" {

int32_t tessoradb_open_v1(TessoraDbSliceV1 path, uint64_t remote,
                          const TessoraDbOpenOptionsV1* options, uint64_t* database,
                          TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    auto output = take_output(database, database_output_null);
    if (!output) return std::unexpected(std::move(output.error()));
    auto text = slice_text(path, "database path");
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->empty()) return std::unexpected(errors::database_path_empty());
    return open_database(*text, remote, options, **output);
  });
}

int32_t tessoradb_database_connect_v1(uint64_t database,
                                      const TessoraDbConnectionOptionsV1* options,
                                      uint64_t* connection, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    auto output = take_output(connection, connection_output_null);
    if (!output) return std::unexpected(std::move(output.error()));
    return connect_database(database, options, **output);
  });
}

int32_t tessoradb_database_close_v1(uint64_t database, TessoraDbErrorV1* error) {
  return run_close_export(error, [&]() -> Result<void> {
    std::shared_ptr<DatabaseEntry> entry;
    Database* closing = nullptr;
    {
      auto fields = lock_owner_entry<DatabaseFields>(database, entry);
      if (!fields) return std::unexpected(std::move(fields.error()));
      auto refused = refuse_close(**fields);
      if (!refused) return std::unexpected(std::move(refused.error()));
      if (!*refused) return {};  // already closed
      // Never replaced while the entry lives, which `entry` ensures.
      closing = (*fields)->database.get();
    }
    // The sync driver is stopped with the entry unlocked: its hook may be
    // waiting for this entry, or for another database whose close is
    // waiting for its own hook, which waits for this entry.
    if (auto begun = closing->begin_close(); !begun) return begun;
    bool closed = false;
    auto outcome = close_stopped(*entry, closed);
    if (!closed) closing->abandon_close();
    return outcome;
  });
}

int32_t tessoradb_database_release_v1(uint64_t database, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    auto entry = database_registry().lookup(database);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto refused = refuse_from_own_hook(**entry); !refused) return refused;
    return database_registry().release(database, [](DatabaseEntry& released) -> Result<void> {
      auto fields = released.lock(kDatabaseHandles.word);
      if (!fields) return std::unexpected(std::move(fields.error()));
      if (!(*fields)->lifecycle.closed || (*fields)->connections != 0 ||
          (*fields)->active_transaction) {
        return std::unexpected(database_release_refused());
      }
      (*fields)->lifecycle.released = true;
      return {};
    });
  });
}

}  // extern "C"
