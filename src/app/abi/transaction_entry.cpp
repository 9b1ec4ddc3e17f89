#include "app/abi/transaction_entry.hpp"

namespace tessoradb::app::abi {

void end_transaction(TransactionFields& transaction, std::optional<std::uint64_t>& active,
                     TransactionState state) {
  transaction.state = state;
  active.reset();
}

Result<bool> transaction_active(std::uint64_t handle, TransactionFields& transaction) {
  if (transaction.released) return std::unexpected(transaction_released(kLiveTransactionHint));
  if (transaction.state != TransactionState::open) return false;
  return std::visit(
      [&](auto& owner) -> Result<bool> {
        auto fields = lock_owner(*owner, handle);
        if (!fields) return std::unexpected(std::move(fields.error()));
        using Fields = std::remove_reference_t<decltype(**fields)>;
        auto answer = OwnerKind<Fields>::sdk(**fields).application_transaction_active();
        if (answer && !*answer)
          end_transaction(transaction, (*fields)->active_transaction, TransactionState::ended);
        return answer;
      },
      transaction.owner);
}

}  // namespace tessoradb::app::abi
