// One queued local transaction as the replay queue hands it to the replay
// runner.
#pragma once

#include <cstdint>

#include "runtime/domain/local_commit.hpp"

namespace tessoradb::runtime {

struct ReplayItem {
  Recipe recipe;
  // The sequence number of the queued local commit.
  std::uint64_t sequence = 0;

  bool operator==(const ReplayItem&) const = default;
};

}  // namespace tessoradb::runtime
