// The client's handle on one further SQLite connection of a session. Its
// methods mirror the session's SQL, status and checkpoint methods on this
// connection; every one checks the session's handle before its own, and a
// write wakes the session's automatic sync.
#pragma once

#include <cstdint>

#include "app/integrator/client_error.hpp"
#include "app/integrator/runtime_api.hpp"
#include "app/integrator/sql_methods.hpp"

namespace tessoradb::app::integrator {

class Session;

class Connection : public SqlMethods<Connection> {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection as close() does and discards the outcome.
  ~Connection();

  // Closes, then releases whatever the close answered. The handle becomes 0
  // once the release succeeded; the close's failure is reported first.
  // Closing a closed connection succeeds without a call, whatever the state
  // of its session.
  Result<void> close();

  const RuntimeApi& runtime_api() const noexcept;

  // The session that opened it; the connection must not outlive it.
  Session& session;
  // Runtime connection handle; 0 once released.
  std::uint64_t handle = 0;

 private:
  friend class SqlMethods<Connection>;
  friend class Session;

  Connection(Session& owner, std::uint64_t connection_handle) noexcept;

  static const SqlExports& sql_exports() noexcept;
  Result<CallAdmission> admit(CallScope scope) const;
  void after_write() noexcept;
};

}  // namespace tessoradb::app::integrator
