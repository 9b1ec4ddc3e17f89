// The registries of databases, their explicit connections and the
// application transactions on either.
//
// Entry locks nest outermost first: a transaction, a connection, its
// database, the database's remote. The transaction registry's lock is the
// innermost of all. An owner (database or connection) marks the handle of
// its one open transaction in `active_transaction`, read and written only
// under the owner's lock, and refuses its other work while it is set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "app/abi/handle_registries.hpp"
#include "app/abi/remote_entry.hpp"
#include "app/sdk/connection.hpp"
#include "app/sdk/database.hpp"
#include "app/sdk/owner_discipline.hpp"

namespace tessoradb::app::abi {

struct DatabaseFields {
  DatabaseFields(std::unique_ptr<Database> opened, std::shared_ptr<RemoteEntry> over)
      : database(std::move(opened)), remote(std::move(over)) {}

  std::optional<std::uint64_t> active_transaction;
  std::unique_ptr<Database> database;
  // The remote the database borrows, when it was opened over one.
  std::shared_ptr<RemoteEntry> remote;
  // Explicit connections opened and not yet closed.
  std::uint64_t connections = 0;
  // Statements on the database handle running with its entry let go
  // (`with_pinned_database`); a transaction's begin waits for none to be left,
  // and meanwhile, with `transaction_beginning` set, no new one starts.
  std::uint64_t calls_in_flight = 0;
  bool transaction_beginning = false;
  Lifecycle lifecycle;
};

// What every entry on a database's session keeps outside its lock: the
// session whose synchronisation hook must not use it. Such a hook runs on
// the session's sync driver, which a close of the database stops while it
// holds the entry lock; the hook is refused before it waits for any lock.
template <class Fields>
class SessionEntry : public GuardedEntry<Fields> {
 public:
  template <class... Args>
  explicit SessionEntry(std::uint64_t session, Args&&... args)
      : GuardedEntry<Fields>(std::forward<Args>(args)...), hook_session(session) {}

  const std::uint64_t hook_session;
};

using DatabaseEntry = SessionEntry<DatabaseFields>;

struct ConnectionFields {
  ConnectionFields(std::shared_ptr<DatabaseEntry> owner, std::unique_ptr<Connection> opened)
      : database(std::move(owner)), connection(std::move(opened)) {}

  std::optional<std::uint64_t> active_transaction;
  // Declared before the connection, which works on the database's session
  // and so must go first when the entry goes.
  std::shared_ptr<DatabaseEntry> database;
  std::unique_ptr<Connection> connection;
  Lifecycle lifecycle;
};

using ConnectionEntry = SessionEntry<ConnectionFields>;

enum class TransactionState : std::uint8_t { open, committed, rolled_back, ended };

// The owner a transaction runs on; its entry lives while the transaction's does.
using TransactionOwner =
    std::variant<std::shared_ptr<DatabaseEntry>, std::shared_ptr<ConnectionEntry>>;

struct TransactionFields {
  explicit TransactionFields(TransactionOwner on) : owner(std::move(on)) {}

  TransactionOwner owner;
  bool released = false;
  TransactionState state = TransactionState::open;
  // SQLite was last seen holding the transaction (its begin, a step that
  // succeeded, or an answer of SQLite itself), and nothing that could end it
  // has run on the owner since: every other use of the owner is refused
  // while the transaction is open, and the runtime's own work (a sync) is
  // refused outside autocommit rather than ending it. A step that fails
  // clears it, as SQLite may then have rolled back.
  bool known_held = false;
};

using TransactionEntry = SessionEntry<TransactionFields>;

HandleRegistry<DatabaseEntry>& database_registry();
HandleRegistry<ConnectionEntry>& connection_registry();
HandleRegistry<TransactionEntry>& transaction_registry();

// Refused (the SDK's own refusal) when this thread runs the sync hook of
// `entry`'s session. Every export on a database, its connections or its
// transactions asks this before it takes the entry's lock.
template <class Fields>
Result<void> refuse_from_own_hook(const SessionEntry<Fields>& entry) {
  return refuse_inside_own_sync_hook(entry.hook_session);
}

// The refusal of work on an owner with an open transaction.
Result<void> ensure_no_transaction(const std::optional<std::uint64_t>& active,
                                   std::string_view owner_word);

}  // namespace tessoradb::app::abi
