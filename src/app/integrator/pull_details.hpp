// The pull details of an automatic-sync status: after a pull, the
// transactions its rebase replayed and those whose replays it quarantined,
// as "SVA1" (big-endian, two counted lists of texts).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "app/integrator/client_error.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace tessoradb::app::integrator {

// The two lists of the pull details: read strictly after a pull (magic
// "SVA1", nothing after the lists, lengths equal to the record's counts);
// after any other outcome the bytes must be empty and both counts 0.
struct PullDetails {
  std::vector<std::string> first;
  std::vector<std::string> second;
};
Result<PullDetails> decode_pull_details(const TessoraDbRuntimeAutoSyncStatusV1& record,
                                        std::span<const std::uint8_t> details);

}  // namespace tessoradb::app::integrator
