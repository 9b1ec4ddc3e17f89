// Recipes shared by the record codec tests, with their canonical wire forms
// written out by hand (never produced by the encoder under test).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/domain/local_commit.hpp"
#include "support/execution_observations.hpp"

namespace tessoradb::runtime::test_recipes {

// "SVB1" and four zero bytes, and its Base64 (computed with base64(1)).
inline const std::vector<std::uint8_t> kEmptyBindings = {'S', 'V', 'B', '1', 0, 0, 0, 0};
constexpr std::string_view kEmptyBindingsBase64 = "U1ZCMQAAAAA=";

inline const ExecutionObservation kStepOk = test::stepped(0);
constexpr std::string_view kStepOkJson =
    R"({"extended":0,"in_transaction":1,"phase":"step","primary":0,"readonly":0,"step_entered":1})";
constexpr std::string_view kCommitJson = R"({"tag":"physical_commit"})";

inline Statement insert_statement() {
  return {"INSERT INTO t DEFAULT VALUES", kEmptyBindings};
}
inline Statement commit_statement() {
  return {"COMMIT", {'a', 'b'}};
}

inline Recipe legacy_recipe(std::string id = "tx-1") {
  return *Recipe::create(std::move(id), {insert_statement(), commit_statement()});
}

inline Recipe checked_recipe(std::string id = "tx-2",
                             std::optional<std::string> context = std::nullopt,
                             std::vector<std::string> settings = {}) {
  auto recipe =
      Recipe::checked(std::move(id), {insert_statement(), commit_statement()},
                      {StatementOutcome::observed(kStepOk), StatementOutcome::physical_commit()},
                      std::move(context));
  return *Recipe::with_settings(std::move(*recipe), std::move(settings));
}

// Hand-written canonical forms of the recipes above.
inline const std::string kLegacyJson =
    std::string(R"({"statements":[{"params":")") + std::string(kEmptyBindingsBase64) +
    R"(","sql":"INSERT INTO t DEFAULT VALUES"},{"params":"YWI=","sql":"COMMIT"}],"transaction_id":"tx-1"})";

inline std::string checked_statements_json() {
  return std::string(R"("statements":[{"outcome":{"observation":)") + std::string(kStepOkJson) +
         R"(,"tag":"observed"},"params":")" + std::string(kEmptyBindingsBase64) +
         R"(","sql":"INSERT INTO t DEFAULT VALUES"},{"outcome":)" + std::string(kCommitJson) +
         R"(,"params":"YWI=","sql":"COMMIT"}])";
}

inline const std::string kCheckedJson =
    R"({"context":null,"format":2,)" + checked_statements_json() + R"(,"transaction_id":"tx-2"})";
}  // namespace tessoradb::runtime::test_recipes
