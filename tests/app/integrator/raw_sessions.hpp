// Sessions and an exchange opened through the bare runtime-interface
// exports, as any host would, for tests of client calls that take only a
// session handle: one bucket directory, sessions bound to it (sparse) or
// not (plain), all closed and released at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/scratch_directory.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator::raw_sessions {

class RawSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    TessoraDbRuntimeExchangeOptionsV1 options;
    tessoradb_runtime_exchange_options_init_v1(&options);
    bucket_ = (scratch_ / "bucket").string();
    const TessoraDbRuntimeBytesV1 root{reinterpret_cast<const std::uint8_t*>(bucket_.data()),
                                       bucket_.size()};
    ASSERT_EQ(tessoradb_runtime_exchange_open_filesystem_v1(&options, &root, &exchange_, nullptr),
              0);
  }

  void TearDown() override {
    for (auto session : sessions_) {
      tessoradb_runtime_session_close_v1(session, nullptr);
      tessoradb_runtime_session_release_v1(session, nullptr);
    }
    EXPECT_EQ(tessoradb_runtime_exchange_close_v1(exchange_, nullptr), 0);
    EXPECT_EQ(tessoradb_runtime_exchange_release_v1(exchange_, nullptr), 0);
  }

  // A session over its own directory: bound to the exchange (a sparse
  // session over the bucket) or a plain local one.
  std::uint64_t open_session(const std::string& name, bool bound = true) {
    roots_.push_back((scratch_ / name).string());
    clients_.push_back("client-" + name);
    const std::string& root = roots_.back();
    const std::string& client = clients_.back();
    TessoraDbRuntimeOpenOptionsV1 options;
    tessoradb_runtime_open_options_init_v1(&options);
    options.root_data = root.data();
    options.root_length = root.size();
    options.client_id_data = client.data();
    options.client_id_length = client.size();
    TessoraDbRuntimeAttachmentOptionsV1 attachment;
    tessoradb_runtime_attachment_options_init_v1(&attachment);
    TessoraDbRuntimeErrorV1 error;
    tessoradb_runtime_error_init_v1(&error);
    std::uint64_t session = 0;
    std::int32_t status = 0;
    if (bound) {
      TessoraDbRuntimeSparseOptionsV1 sparse;
      tessoradb_runtime_sparse_options_init_v1(&sparse);
      status = tessoradb_runtime_session_open_sparse_v1(&options, &attachment, &sparse, exchange_,
                                                        &session, &error);
    } else {
      status =
          tessoradb_runtime_session_open_configured_v1(&options, &attachment, &session, &error);
    }
    EXPECT_EQ(status, 0) << std::string(reinterpret_cast<const char*>(error.message.data),
                                        error.message.length);
    tessoradb_runtime_buffer_release_v1(error.message.token, nullptr);
    sessions_.push_back(session);
    return session;
  }

  // Runs `sql` on the session's primary connection; whether it succeeded.
  bool execute(std::uint64_t session, const std::string& sql) {
    const TessoraDbRuntimeBytesV1 text{reinterpret_cast<const std::uint8_t*>(sql.data()),
                                       sql.size()};
    const TessoraDbRuntimeBytesV1 none{nullptr, 0};
    TessoraDbRuntimeBufferV1 rows{};
    const bool done =
        tessoradb_runtime_session_execute_v1(session, &text, &none, &rows, nullptr) == 0;
    tessoradb_runtime_buffer_release_v1(rows.token, nullptr);
    return done;
  }

  test::ScratchDirectory scratch_;
  std::string bucket_;
  std::uint64_t exchange_ = 0;
  std::vector<std::string> roots_;
  std::vector<std::string> clients_;
  std::vector<std::uint64_t> sessions_;
};

}  // namespace tessoradb::app::integrator::raw_sessions
