// The connections on which a database answers its plain reads beside its
// own primary connection: a read taken there waits for none of the
// database's writes, nor for a sync's local step that holds those writes
// back. The first opens with the database once it has been set up, others
// when a read finds none idle; kept for the next reads, closed with the
// database. They are connections of the database's session, so
// the session counts them; the database's status subtracts them again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/integrator/connection.hpp"
#include "app/sdk/sql_owner.hpp"
#include "app/sdk/tessoradb_error.hpp"

namespace tessoradb::app {

class ReadConnections {
 public:
  // One connection and the owner of SQL over it.
  struct Reader {
    explicit Reader(std::unique_ptr<integrator::Connection> opened)
        : client(std::move(opened)), owner(*client) {}
    std::unique_ptr<integrator::Connection> client;
    ClientSqlOwner<integrator::Connection> owner;
  };

  // A connection out of the pool for one read, given back when it goes.
  class Lease {
   public:
    Lease(ReadConnections& pool, std::unique_ptr<Reader> reader) noexcept
        : pool_(&pool), reader_(std::move(reader)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    SqlOwner& owner() noexcept { return reader_->owner; }

   private:
    ReadConnections* pool_;
    std::unique_ptr<Reader> reader_;
  };

  // Opens one more connection, or fails.
  using Opener = std::function<Result<std::unique_ptr<integrator::Connection>>()>;

  explicit ReadConnections(Opener open) : open_(std::move(open)) {}
  ReadConnections(const ReadConnections&) = delete;
  ReadConnections& operator=(const ReadConnections&) = delete;

  // An idle connection, or a new one; the opener's failure otherwise.
  Result<Lease> take();
  // Opens one idle connection unless one is open here already; a failure
  // leaves it to the first read.
  void open_idle() noexcept;
  // Whether no connection is open, idle or taken.
  bool none_open() const noexcept { return open_count_.load() == 0; }

  // Closes the idle connections; called once no lease is out. Every one is
  // closed or dropped; the first failure is answered.
  Result<void> close_all();

  // `session_count()` (the session's open connections) without the ones
  // held here. While a connection of the pool is being opened or closed,
  // the two counts may not agree; the count is then read again a few
  // times, and at worst a connection coming or going is counted.
  Result<std::uint64_t> count_besides(
      const std::function<Result<std::uint64_t>()>& session_count) const;

 private:
  // Runs `change` (an open or a close) with the census marked as changing.
  template <class Change>
  auto counted_change(Change&& change) -> decltype(change());
  void give_back(std::unique_ptr<Reader> reader) noexcept;

  Opener open_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Reader>> idle_;
  // The census: connections open here, changes under way, and an epoch
  // bumped as each change starts and ends.
  std::atomic<std::uint64_t> open_count_{0};
  std::atomic<std::uint64_t> changing_{0};
  std::atomic<std::uint64_t> epoch_{0};
};

}  // namespace tessoradb::app
