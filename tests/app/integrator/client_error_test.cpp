/*
 * Checks the Error value that failed calls hand back: its display text, the mapping from numeric
 * codes to names, and the contract() helper that builds errors with code 18. The name lookup takes
 * an unsigned code and gives an empty optional for a code without a name, while Error stores a
 * signed code, so both paths are tested.
 */
#include "app/integrator/client_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tessoradb::app::integrator::client_error_test {
namespace {

TEST(ClientError, DisplaysMessageAndCode) {
  EXPECT_EQ((Error{"session handle is closed", 18, 0, 0}).display(),
            "session handle is closed (tessoradb Runtime code 18)");
  // An empty message gets no substitute, so the text starts with the separating space, and a
  // negative code keeps its sign.
  EXPECT_EQ((Error{"", -3, 0, 0}).display(), " (tessoradb Runtime code -3)");
}

TEST(ClientError, NamesExactlyTheInterfaceCodes) {
  // The order matters: code n is expected at index n - 1, so index 17 holds the name of code 18,
  // contract_violation.
  const std::string_view names[] = {"internal_failure",
                                    "missing",
                                    "storage_full",
                                    "storage_unavailable",
                                    "integrity_error",
                                    "conflict",
                                    "unavailable",
                                    "format_version_unsupported",
                                    "key_required",
                                    "wrong_key_or_corrupt",
                                    "remote_read_required",
                                    "read_only_revision",
                                    "history_retired",
                                    "sync_deferred",
                                    "write_capacity_exceeded",
                                    "budget_refused",
                                    "identity_refused",
                                    "contract_violation",
                                    "identity_collision",
                                    "sqlite_error",
                                    "execution_engine_error"};
  for (std::uint32_t code = 1; code <= 21; ++code) {
    EXPECT_EQ(error_code_name(code), names[code - 1]) << code;
  }
  // Code 22 has no name, so the codes after the gap are checked apart from the array.
  EXPECT_EQ(error_code_name(23), "storage_unsupported");
  EXPECT_EQ(error_code_name(24), "bucket_not_found");
  EXPECT_EQ(error_code_name(25), "invalid_argument");
  // These are the values just outside the named ranges, 0, 22 and 26, plus the largest unsigned
  // code.
  for (const std::uint32_t code : {0u, 22u, 26u, 0xFFFF'FFFFu}) {
    EXPECT_EQ(error_code_name(code), std::nullopt) << code;
  }
  EXPECT_EQ((Error{"x", 18, 0, 0}).code_name(), "contract_violation");
  // A negative code must not be matched by its magnitude: -18 has no name although 18 does.
  EXPECT_EQ((Error{"x", -18, 0, 0}).code_name(), std::nullopt);
}

TEST(ClientError, ContractFailuresCarryCode18AndNoSqliteCodes) {
  // An owned string, a view and a literal are each passed, so contract() has to accept all three
  // without an ambiguous call.
  const std::string owned = "owned";
  const std::string_view borrowed = "borrowed";
  EXPECT_EQ(contract(owned), (Error{"owned", 18, 0, 0}));
  EXPECT_EQ(contract(borrowed), (Error{"borrowed", 18, 0, 0}));
  EXPECT_EQ(contract("literal"), (Error{"literal", 18, 0, 0}));
}

}  // namespace
}  // namespace tessoradb::app::integrator::client_error_test
