// What the exchange needs of a garbage collection: one call that shortens
// the bucket's retained history to its newest revisions, and the report it
// gives. The collector itself lives behind `CollectorPort`, so that the
// exchange schedules and runs collections without knowing how one works.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/domain/domain.hpp"
#include "runtime/domain/error.hpp"

namespace tessoradb::runtime {

struct CollectionReport {
  // The floor when the collection began and when it ended.
  std::optional<Digest> floor_before;
  std::optional<Digest> floor_after;
  // The head epoch as the collection left it: raised by one only by a close
  // the collection won.
  std::uint64_t epoch = 0;
  // The number of object keys the kept revisions reach (a count of keys,
  // not of revisions); 0 when nothing was marked.
  std::uint64_t retained = 0;
  // Objects the collection deleted.
  std::uint64_t deleted = 0;
  // True when the collection did not carry a tenure of its own to its end
  // (another writer moved first, or another collector is live): nothing is
  // wrong with the bucket, the collection is to be retried later.
  bool deferred = false;

  bool operator==(const CollectionReport&) const = default;
};

class CollectorPort {
 public:
  virtual ~CollectorPort() = default;

  // One collection keeping the newest `keep_last` revisions (the head
  // counts as one). With `recover` the call only ends a cleaning tenure a
  // stopped collector left behind. A deferred report is not an error;
  // errors are the bucket's and the integrity failures of what it read.
  virtual Result<CollectionReport> collect(std::uint64_t keep_last, bool recover) = 0;

 protected:
  CollectorPort() = default;
  CollectorPort(const CollectorPort&) = default;
  CollectorPort& operator=(const CollectorPort&) = default;
};

}  // namespace tessoradb::runtime
