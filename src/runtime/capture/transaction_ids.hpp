// Where captured transactions get their identifiers: 16 bytes from SQLite's
// random source, as 32 lowercase hexadecimal characters.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

class TransactionIdSource {
 public:
  virtual ~TransactionIdSource() = default;
  // A fresh identifier, or the source's failure.
  virtual Result<TransactionId> next_transaction_id() = 0;

 protected:
  TransactionIdSource() = default;
  TransactionIdSource(const TransactionIdSource&) = default;
  TransactionIdSource& operator=(const TransactionIdSource&) = default;
};

// Draws from `sqlite3_randomness`; holds no state.
class SqliteRandomTransactionIds final : public TransactionIdSource {
 public:
  Result<TransactionId> next_transaction_id() override;
};

// The bytes in the order drawn, two digits each, high nibble first.
// internal_failure should the text ever fail validation.
Result<TransactionId> transaction_id_from_random(std::span<const std::uint8_t, 16> bytes);

}  // namespace tessoradb::runtime
