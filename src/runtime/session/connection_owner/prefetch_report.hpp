// What a sparse connection reports of its prefetch before its first attach,
// when no runtime exists yet: zero activity under the configured options.
#pragma once

#include "runtime/prefetch/prefetch_options.hpp"
#include "runtime/prefetch/prefetch_runtime.hpp"

namespace tessoradb::runtime {

// Every value zero but the configured background target, reported as the
// background cap in bytes; the state is idle (1) when that target is
// positive and the options hold a background policy, else no policy (0).
PrefetchStatus configured_prefetch_status(const PrefetchOptions& options);

}  // namespace tessoradb::runtime
