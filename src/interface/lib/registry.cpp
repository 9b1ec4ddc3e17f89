/*
 * Supplies the failures and the fixed wording with which the registries refuse tokens. A registry
 * keeps a reference to one of the kinds defined here and asks it for an error when a lookup,
 * insert or removal fails, so one template gives messages fitted to sessions, buffers and the
 * rest. Tokens the host got wrong become contract violations; a poisoned lock or a token already
 * in use becomes an internal failure.
 */
#include "interface/lib/registry.hpp"

#include <string>

namespace tessoradb::interface {

using runtime::ErrorKind;
using runtime::TessoraDbRuntimeError;

// The text is copied into a std::string, so the error owns its message.
TessoraDbRuntimeError RegistryKind::zero_token_error() const {
  return {ErrorKind::ContractViolation, std::string(zero_token)};
}

TessoraDbRuntimeError RegistryKind::unregistered_error() const {
  return {ErrorKind::ContractViolation, std::string(unregistered)};
}

TessoraDbRuntimeError RegistryKind::poisoned_error() const {
  return {ErrorKind::InternalFailure, std::string(poisoned)};
}

// Returned by insert when the token it has just taken is already a key in the map.
TessoraDbRuntimeError RegistryKind::collision_error() const {
  return {ErrorKind::InternalFailure, std::string(collision)};
}

namespace registry_kinds {

// The initialisers go by position: word, zero token, unregistered, poisoned, collision. All five
// are string views, so two swapped texts would still compile. constinit has the kinds ready before
// dynamic initialisation, whichever file uses them first.
constinit const RegistryKind kSessions{
    "engine", "session handle must be nonzero", "session handle is invalid or released",
    "engine registry lock is poisoned", "session handle collision"};
constinit const RegistryKind kConnections{
    "connection", "connection handle must be nonzero", "connection handle is invalid or released",
    "connection registry lock is poisoned", "connection handle collision"};
constinit const RegistryKind kExchanges{
    "exchange", "exchange handle must be nonzero", "exchange handle is invalid or released",
    "exchange registry lock is poisoned", "exchange handle collision"};
constinit const RegistryKind kPrepared{"prepared sync", "prepared-sync token must be nonzero",
                                       "prepared-sync token is invalid or released",
                                       "prepared-sync registry lock is poisoned",
                                       "prepared-sync token collision"};
constinit const RegistryKind kOutcomes{"sync outcome", "sync-outcome token must be nonzero",
                                       "sync-outcome token is invalid or released",
                                       "sync-outcome registry lock is poisoned",
                                       "sync-outcome token collision"};
constinit const RegistryKind kRebases{"prepared rebase", "prepared-rebase token must be nonzero",
                                      "prepared-rebase token is invalid or released",
                                      "prepared-rebase registry lock is poisoned",
                                      "prepared-rebase token collision"};
constinit const RegistryKind kSyncOperations{
    "sync operation", "sync-operation handle must be nonzero",
    "sync-operation handle is invalid or released", "sync-operation registry lock is poisoned",
    "sync-operation handle collision"};
constinit const RegistryKind kBuffers{"buffer", "", "buffer token is invalid or released",
                                      "buffer registry lock is poisoned", "buffer token collision"};

}  // namespace registry_kinds

}  // namespace tessoradb::interface
