#include "runtime/capture/transaction_ids.hpp"

#include <sqlite3.h>

#include <string>

#include "runtime/capture/sqlite_library.hpp"

namespace tessoradb::runtime {

Result<TransactionId> transaction_id_from_random(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  auto parsed = TransactionId::parse(std::move(text));
  if (!parsed) {
    return fail(ErrorKind::InternalFailure, "SQLite generated an invalid transaction ID: {}",
                parsed.error().message());
  }
  return std::move(*parsed);
}

Result<TransactionId> SqliteRandomTransactionIds::next_transaction_id() {
  if (auto ready = initialize_sqlite_library(); !ready) return std::unexpected(ready.error());
  std::array<std::uint8_t, 16> bytes{};
  sqlite3_randomness(static_cast<int>(bytes.size()), bytes.data());
  return transaction_id_from_random(bytes);
}

}  // namespace tessoradb::runtime
