// The SDK's view of a client object that owns a SQLite connection (a client
// session or a client connection): the nine calls statement admission,
// queries, executes and transactions make through it. Every call answers a
// client error, which the caller translates.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/integrator/client_error.hpp"
#include "app/integrator/client_values.hpp"
#include "app/integrator/sql_results.hpp"
#include "runtime/domain/readonly_verdicts.hpp"

namespace tessoradb::app {

class SqlOwner {
 public:
  virtual ~SqlOwner() = default;

  // Applies a SQLite busy timeout.
  virtual integrator::Result<void> initialize_busy_timeout_raw(std::uint64_t milliseconds) = 0;
  // Whether SQLite on this connection is inside a transaction.
  virtual integrator::Result<bool> in_transaction_raw() = 0;
  virtual integrator::Result<integrator::SqliteRows> execute_raw(
      std::string_view sql, const integrator::Bindings& bindings) = 0;
  // `execute_raw` for a statement admitted as a query: it commits nothing.
  virtual integrator::Result<integrator::SqliteRows> read_raw(
      std::string_view sql, const integrator::Bindings& bindings) {
    return execute_raw(sql, bindings);
  }
  virtual integrator::Result<integrator::MutationResult> execute_mutation_raw(
      std::string_view sql, const integrator::Bindings& bindings) = 0;
  // SQLite's read-only verdict for the prepared statement.
  virtual integrator::Result<bool> statement_readonly_raw(std::string_view sql) = 0;
  // A verdict `statement_readonly_raw` gave before and kept, for a text whose
  // first keyword decides it (see runtime/domain/readonly_verdicts.hpp); none otherwise.
  virtual std::optional<bool> kept_readonly_verdict(std::string_view) { return std::nullopt; }
  virtual integrator::Result<integrator::StatementInfo> statement_info_raw(
      std::string_view sql) = 0;
  // The PRAGMA the statement invokes, if any.
  virtual integrator::Result<std::optional<integrator::StatementPragma>> statement_pragma_raw(
      std::string_view sql) = 0;
  virtual integrator::Result<integrator::StatementMetadata> statement_metadata_raw(
      std::string_view sql) = 0;
};

// A `SqlOwner` over a client session or connection, forwarding each call to
// the client method of the same name, except that a read-only verdict it
// already heard for a text whose kind decides it is not asked again. It
// borrows the client, which must outlive it, and is used by one thread at a
// time (its owner's operation lock).
template <class Client>
class ClientSqlOwner final : public SqlOwner {
 public:
  explicit ClientSqlOwner(Client& client) noexcept : client_(client) {}

  integrator::Result<void> initialize_busy_timeout_raw(std::uint64_t milliseconds) override {
    return client_.initialize_busy_timeout(milliseconds);
  }
  integrator::Result<bool> in_transaction_raw() override { return client_.in_transaction(); }
  integrator::Result<integrator::SqliteRows> execute_raw(
      std::string_view sql, const integrator::Bindings& bindings) override {
    return client_.execute(sql, bindings);
  }
  integrator::Result<integrator::SqliteRows> read_raw(
      std::string_view sql, const integrator::Bindings& bindings) override {
    return client_.read(sql, bindings);
  }
  integrator::Result<integrator::MutationResult> execute_mutation_raw(
      std::string_view sql, const integrator::Bindings& bindings) override {
    return client_.execute_mutation(sql, bindings);
  }
  std::optional<bool> kept_readonly_verdict(std::string_view sql) override {
    return verdicts_.find(sql);
  }
  integrator::Result<bool> statement_readonly_raw(std::string_view sql) override {
    if (auto kept = verdicts_.find(sql)) return *kept;
    auto verdict = client_.statement_readonly(sql);
    if (verdict) verdicts_.remember(sql, *verdict);
    return verdict;
  }
  integrator::Result<integrator::StatementInfo> statement_info_raw(std::string_view sql) override {
    return client_.statement_info(sql);
  }
  integrator::Result<std::optional<integrator::StatementPragma>> statement_pragma_raw(
      std::string_view sql) override {
    return client_.statement_pragma(sql);
  }
  integrator::Result<integrator::StatementMetadata> statement_metadata_raw(
      std::string_view sql) override {
    return client_.statement_metadata(sql);
  }

 private:
  Client& client_;
  // Eight texts: a host's loop of statements repeats a handful. Not chosen
  // by a benchmark (public_call_cost_bench repeats a few texts, which any
  // count serves): a miss compares against every kept text, so the count
  // stays small.
  runtime::ReadonlyVerdicts<8> verdicts_;
};

}  // namespace tessoradb::app
