#include "app/sdk/read_connections.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "app/sdk/error_translation.hpp"

namespace tessoradb::app {
namespace {

// Idle connections kept for later reads; one given back beyond them is
// closed. Not chosen by a benchmark: a host reads through one database
// handle from a few threads at once, and each connection keeps its own page
// cache, so the count stays small.
constexpr std::size_t kIdleReaders = 4;

// Reads of the census before a count that disagrees is answered anyway.
constexpr int kCensusAttempts = 3;

}  // namespace

ReadConnections::Lease::~Lease() {
  if (reader_) pool_->give_back(std::move(reader_));
}

template <class Change>
auto ReadConnections::counted_change(Change&& change) -> decltype(change()) {
  // Ended however the change leaves, a throw included: a census left marked
  // as changing would make every later count read itself again.
  struct Marked {
    explicit Marked(ReadConnections& marked) : pool(marked) {
      pool.changing_.fetch_add(1);
      pool.epoch_.fetch_add(1);
    }
    ~Marked() {
      pool.epoch_.fetch_add(1);
      pool.changing_.fetch_sub(1);
    }
    Marked(const Marked&) = delete;
    Marked& operator=(const Marked&) = delete;
    ReadConnections& pool;
  };
  const Marked marked(*this);
  return std::forward<Change>(change)();
}

Result<ReadConnections::Lease> ReadConnections::take() {
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Reader> reader = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(reader));
    }
  }
  auto opened = counted_change([&]() -> Result<std::unique_ptr<integrator::Connection>> {
    auto connection = open_();
    if (connection) open_count_.fetch_add(1);
    return connection;
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Lease(*this, std::make_unique<Reader>(std::move(*opened)));
}

void ReadConnections::open_idle() noexcept {
  if (open_count_.load() != 0) return;
  try {
    auto opened = counted_change([&]() -> Result<std::unique_ptr<integrator::Connection>> {
      auto connection = open_();
      if (connection) open_count_.fetch_add(1);
      return connection;
    });
    if (!opened) return;
    std::unique_ptr<Reader> reader;
    try {
      reader = std::make_unique<Reader>(std::move(*opened));
    } catch (...) {
      // Dropping the connection closes it.
      opened->reset();
      open_count_.fetch_sub(1);
      return;
    }
    give_back(std::move(reader));
  } catch (...) {
    // Without memory for the open the first read opens it.
  }
}

void ReadConnections::give_back(std::unique_ptr<Reader> reader) noexcept {
  {
    const std::lock_guard lock(mutex_);
    if (idle_.size() < kIdleReaders) {
      try {
        idle_.push_back(std::move(reader));
        return;
      } catch (...) {
        // No room to keep it: it is closed below.
      }
    }
  }
  counted_change([&] {
    // Dropping the connection closes it; a failed close leaves it to the
    // session's own close.
    (void)reader->client->close();
    reader.reset();
    open_count_.fetch_sub(1);
    return 0;
  });
}

Result<void> ReadConnections::close_all() {
  std::vector<std::unique_ptr<Reader>> closing;
  {
    const std::lock_guard lock(mutex_);
    closing.swap(idle_);
  }
  return counted_change([&]() -> Result<void> {
    Result<void> outcome;
    for (auto& reader : closing) {
      auto closed = reader->client->close();
      if (!closed && outcome) outcome = std::unexpected(translate(std::move(closed.error())));
      reader.reset();
      open_count_.fetch_sub(1);
    }
    return outcome;
  });
}

Result<std::uint64_t> ReadConnections::count_besides(
    const std::function<Result<std::uint64_t>()>& session_count) const {
  for (int attempt = 1;; ++attempt) {
    const std::uint64_t epoch = epoch_.load();
    const std::uint64_t mine = open_count_.load();
    auto total = session_count();
    if (!total) return total;
    const bool steady = changing_.load() == 0 && epoch_.load() == epoch;
    if (steady || attempt == kCensusAttempts) return *total - std::min(*total, mine);
    std::this_thread::yield();
  }
}

}  // namespace tessoradb::app
