// The real DuckDB library for the analytics tests: its path from the test
// environment, and an in-memory database with one connection, opened and
// closed through the function table under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "analytics/duckdb_api.hpp"
#include "analytics/loader.hpp"

namespace tessoradb::analytics::testing {

// The library CTest names in TESSORADB_DUCKDB_LIBRARY; empty when unset.
inline std::string real_duckdb_library_path() {
  const char* path = std::getenv("TESSORADB_DUCKDB_LIBRARY");
  return path != nullptr ? std::string(path) : std::string();
}

class RealDuckDb {
 public:
  explicit RealDuckDb(std::shared_ptr<const Api> api) : api_(std::move(api)) {
    const auto& f = api_->functions();
    duckdb::duckdb_config config = nullptr;
    EXPECT_EQ(f.duckdb_create_config(&config), duckdb::DuckDBSuccess);
    EXPECT_EQ(f.duckdb_set_config(config, "threads", "1"), duckdb::DuckDBSuccess);
    char* error = nullptr;
    const auto opened = f.duckdb_open_ext(nullptr, &database_, config, &error);
    f.duckdb_destroy_config(&config);
    EXPECT_EQ(config, nullptr);
    if (opened != duckdb::DuckDBSuccess) {
      ADD_FAILURE() << "duckdb_open_ext: " << (error != nullptr ? error : "");
      f.duckdb_free(error);
      return;
    }
    EXPECT_EQ(f.duckdb_connect(database_, &connection_), duckdb::DuckDBSuccess);
  }
  ~RealDuckDb() {
    const auto& f = api_->functions();
    if (connection_ != nullptr) f.duckdb_disconnect(&connection_);
    if (database_ != nullptr) f.duckdb_close(&database_);
  }
  RealDuckDb(const RealDuckDb&) = delete;
  RealDuckDb& operator=(const RealDuckDb&) = delete;

  const duckdb::Functions& f() const { return api_->functions(); }
  duckdb::duckdb_database database() const { return database_; }
  duckdb::duckdb_connection connection() const { return connection_; }

  // The statement type the engine reports for `sql`, or none when it cannot
  // prepare it.
  std::optional<std::int32_t> statement_type(const std::string& sql) const {
    duckdb::duckdb_prepared_statement statement = nullptr;
    const auto prepared = f().duckdb_prepare(connection_, sql.c_str(), &statement);
    std::optional<std::int32_t> type;
    if (prepared == duckdb::DuckDBSuccess) type = f().duckdb_prepared_statement_type(statement);
    f().duckdb_destroy_prepare(&statement);
    return type;
  }

 private:
  std::shared_ptr<const Api> api_;
  duckdb::duckdb_database database_ = nullptr;
  duckdb::duckdb_connection connection_ = nullptr;
};

}  // namespace tessoradb::analytics::testing
