// What one synchronisation of a database came to, and the hook an
// application gives to hear of each automatic one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app {

// A revision: the 32 bytes of its SHA-256 digest.
using Revision = std::array<std::uint8_t, 32>;

// Exactly one of the forms below.
struct SyncResult {
  // Nothing published, nothing pulled; the branch's base revision, if any.
  struct UpToDate {
    std::optional<Revision> revision;
    bool operator==(const UpToDate&) const = default;
  };
  // The local commits were published; the remote's new head.
  struct Published {
    Revision revision{};
    bool operator==(const Published&) const = default;
  };
  // The remote's newer revision became the base and local work was replayed
  // on it: the replayed transactions, those set aside, and the revision the
  // database now rests on.
  struct Pulled {
    std::vector<std::string> second_transaction_ids;
    std::vector<std::string> quarantined_transaction_ids;
    Revision revision{};
    bool operator==(const Pulled&) const = default;
  };
  // The publication was lost to another client; the remote head it met.
  struct Conflict {
    std::string reason;
    std::optional<Revision> revision;
    bool operator==(const Conflict&) const = default;
  };
  // An automatic synchronisation failed (reported to the hook only).
  struct Failed {
    TessoraDBError error;
    bool operator==(const Failed&) const = default;
  };

  std::variant<UpToDate, Published, Pulled, Conflict, Failed> outcome;

  bool operator==(const SyncResult&) const = default;
};

// The application's callable for automatic synchronisation. It runs on the
// synchronisation driver's thread, concurrently with the application's own
// calls, and must not use its own database from there.
class SyncHook {
 public:
  explicit SyncHook(std::function<void(const SyncResult&)> callback)
      : callback_(std::move(callback)) {}

  // Calls the application; whatever it throws stays here, since nothing on
  // the driver's thread could handle it.
  void operator()(const SyncResult& result) const noexcept;

 private:
  std::function<void(const SyncResult&)> callback_;
};

}  // namespace tessoradb::app
