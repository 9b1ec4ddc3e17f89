/*
 * Builds the id's text in a plain or a hashed form, then passes either one through the same parse.
 */
#include "runtime/sync/rebase/group_id.hpp"

#include <string>
#include <string_view>

namespace tessoradb::runtime::rebase {

Result<GroupId> transaction_group_id(const std::optional<RebaseState>& state,
                                     TransactionGroupKind kind,
                                     const TransactionId& transaction_id) {
  const std::string_view prefix = kind == TransactionGroupKind::Txn ? "txn" : "commit";
  std::string text;
  if (state && state->phase == RebasePhase::Replaying) {
    std::string preimage(prefix);
    // Without the separators, identifier "ab" with transaction "c" would hash the same as "a" with
    // "bc".
    preimage.push_back('\0');
    preimage.append(state->identifier.text());
    preimage.push_back('\0');
    preimage.append(transaction_id.text());
    text = "replay-";
    text.append(prefix);
    text.push_back(':');
    // Hashing keeps the length fixed whatever the ids' lengths: "replay-commit:" plus 64 hex
    // digits is 78 characters.
    text.append(Digest::of(preimage).text());
  } else {
    text.append(prefix);
    text.push_back(':');
    text.append(transaction_id.text());
  }
  auto group_id = GroupId::parse(std::move(text));
  if (!group_id) return std::unexpected(group_id.error().into(ErrorKind::InternalFailure));
  return std::move(*group_id);
}

}  // namespace tessoradb::runtime::rebase
