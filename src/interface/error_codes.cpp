/*
 * Two hand-written switches translate error kinds into the integers of the C interface and back.
 * They are not exact inverses: a kind can go out as a number that comes back as another kind or as
 * none. A new kind needs a case in the first switch, and one in the second if a host callback may
 * return it.
 */
#include "interface/error_codes.hpp"

namespace tessoradb::interface {

using runtime::ErrorKind;

// There is no default label, so a compiler that checks enum switches can point out a kind without
// a case.
std::int32_t runtime_interface_code(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::InternalFailure: return 1;
    case ErrorKind::Missing: return 2;
    case ErrorKind::StorageFull: return 3;
    case ErrorKind::StorageUnavailable: return 4;
    case ErrorKind::Integrity: return 5;
    case ErrorKind::Conflict: return 6;
    case ErrorKind::Unavailable: return 7;
    case ErrorKind::FormatVersionUnsupported: return 8;
    case ErrorKind::KeyRequired: return 9;
    case ErrorKind::WrongKeyOrCorrupt: return 10;
    case ErrorKind::RemoteReadRequired: return 11;
    case ErrorKind::ReadOnlyRevision: return 12;
    case ErrorKind::HistoryRetired: return 13;
    case ErrorKind::SyncDeferred: return 14;
    case ErrorKind::WriteCapacityExceeded: return 15;
    case ErrorKind::BudgetRefused: return 16;
    case ErrorKind::IdentityRefused: return 17;
    case ErrorKind::ContractViolation: return 18;
    case ErrorKind::IdentityCollision: return 19;
    case ErrorKind::Sqlite: return 20;
    // Sent out as 18 and read back below, this becomes ContractViolation: the round trip loses the
    // difference.
    case ErrorKind::ReplayMismatch: return 18;
    case ErrorKind::ExecutionEngine: return 21;
    case ErrorKind::StorageUnsupported: return 23;
    case ErrorKind::BucketNotFound: return 24;
    case ErrorKind::InvalidArgument: return 25;
  }
  // Reached only by a value that matches no case; it answers as InternalFailure, never as 0, which
  // means success.
  return 1;
}

std::optional<ErrorKind> kind_from_host_code(std::int32_t code) noexcept {
  switch (code) {
    case 1: return ErrorKind::InternalFailure;
    case 2: return ErrorKind::Missing;
    case 3: return ErrorKind::StorageFull;
    case 4: return ErrorKind::StorageUnavailable;
    case 5: return ErrorKind::Integrity;
    case 6: return ErrorKind::Conflict;
    case 7: return ErrorKind::Unavailable;
    case 8: return ErrorKind::FormatVersionUnsupported;
    case 9: return ErrorKind::KeyRequired;
    case 10: return ErrorKind::WrongKeyOrCorrupt;
    case 11: return ErrorKind::RemoteReadRequired;
    case 12: return ErrorKind::ReadOnlyRevision;
    case 13: return ErrorKind::HistoryRetired;
    case 14: return ErrorKind::SyncDeferred;
    case 15: return ErrorKind::WriteCapacityExceeded;
    case 16: return ErrorKind::BudgetRefused;
    case 17: return ErrorKind::IdentityRefused;
    case 18: return ErrorKind::ContractViolation;
    case 19: return ErrorKind::IdentityCollision;
    case 20: return ErrorKind::Sqlite;
    case 21: return ErrorKind::ExecutionEngine;
    case 23: return ErrorKind::StorageUnsupported;
    case 24: return ErrorKind::BucketNotFound;
    // Zero lands here too, so success has to be told apart before this call.
    default: return std::nullopt;
  }
}

}  // namespace tessoradb::interface
