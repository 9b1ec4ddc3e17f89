/*
 * Runs a further connection's calls through the runtime functions of the session it belongs to.
 * The shared SQL methods take their runtime functions from sql_exports() and go through admit(),
 * where the session's refusal comes before the connection's own. Writes are reported back to the
 * session, and close() ends the handle's life, from the destructor too.
 */
#include "app/integrator/connection.hpp"

#include <utility>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/session.hpp"

namespace tessoradb::app::integrator {

Connection::Connection(Session& owner, std::uint64_t connection_handle) noexcept
    : session(owner), handle(connection_handle) {}

Connection::~Connection() {
  (void)close();
}

const RuntimeApi& Connection::runtime_api() const noexcept {
  return session.runtime_api();
}

const SqlExports& Connection::sql_exports() noexcept {
  // Entries are matched by position, so their order must follow the members of SqlExports.
  static constexpr SqlExports exports{
      &RuntimeApi::connection_execute,
      &RuntimeApi::connection_execute_mutation,
      &RuntimeApi::connection_transact,
      &RuntimeApi::connection_last_insert,
      &RuntimeApi::connection_transaction_state,
      &RuntimeApi::connection_statement_info,
      &RuntimeApi::connection_statement_metadata,
      &RuntimeApi::connection_statement_pragma,
      &RuntimeApi::connection_statement_readonly,
      &RuntimeApi::connection_initialize_busy_timeout,
      &RuntimeApi::connection_checkpoint,
      &RuntimeApi::connection_checkpoint_status,
      &RuntimeApi::connection_prefetch_status,
  };
  return exports;
}

Result<CallAdmission> Connection::admit(CallScope scope) const {
  auto session_admitted = session.admit(scope);
  if (!session_admitted) return std::unexpected(std::move(session_admitted.error()));
  if (auto open = require_open(handle, "connection"); !open) {
    return std::unexpected(std::move(open.error()));
  }
  CallAdmission admitted = std::move(*session_admitted);
  // The session's admission is kept, but its handle is replaced so that the call reaches this
  // connection.
  admitted.handle = handle;
  return admitted;
}

void Connection::after_write() noexcept {
  session.after_write();
}

Result<void> Connection::close() {
  if (handle == 0) return {};
  auto scope = session.enter_call_scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  const RuntimeApi& api = runtime_api();
  // The release runs whatever the close answered: a connection whose close
  // failed is still freed when the runtime lets it go.
  auto closed = checked_call(api, api.connection_close, handle);
  auto released = checked_call(api, api.connection_release, handle);
  // A failed release leaves the handle set, so a later close() or the destructor runs both calls
  // again. After a failed close and a successful release, the next close() succeeds.
  if (released) handle = 0;
  if (!closed) return closed;
  return released;
}

}  // namespace tessoradb::app::integrator
