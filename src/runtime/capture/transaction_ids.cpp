/*
 * Turns 16 random bytes from SQLite into the text form of a transaction identifier. The library is
 * started before the draw, and the encoded text has to pass the identifier parser before it is
 * handed out.
 */
#include "runtime/capture/transaction_ids.hpp"

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "runtime/capture/sqlite_library.hpp"

namespace tessoradb::runtime {

Result<TransactionId> transaction_id_from_random(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // On the stack: every transaction draws one, and the identifier keeps
  // its text inline.
  std::array<char, 32> text;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // The byte 0x3f at index 1 becomes '3' in text[2] and 'f' in text[3], so 16 bytes fill exactly
    // the 32 characters.
    text[2 * at] = kDigits[bytes[at] >> 4];
    text[2 * at + 1] = kDigits[bytes[at] & 0x0f];
  }
  auto parsed = TransactionId::parse(std::string_view(text.data(), text.size()));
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
