/*
 * Ends application transactions in the handle's own fields, and answers whether one is still open
 * by asking SQLite through the owner.
 */
#include "app/abi/transaction_entry.hpp"

namespace tessoradb::app::abi {

void end_transaction(TransactionFields& transaction, std::optional<std::uint64_t>& active,
                     TransactionState state) {
  transaction.state = state;
  active.reset();
}

Result<bool> transaction_active(std::uint64_t handle, TransactionFields& transaction) {
  if (transaction.released) return std::unexpected(transaction_released(kLiveTransactionHint));
  // The owner's mark is cleared by then, so visiting the owner would fail as a disagreement.
  if (transaction.state != TransactionState::open) return false;
  return visit_transaction_owner(
      handle, transaction, [&](auto& sdk, std::optional<std::uint64_t>& active) {
        return confirm_open(sdk, transaction, active);
      });
}

}  // namespace tessoradb::app::abi
