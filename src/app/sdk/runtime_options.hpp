// How a database's options become the options of its client session and of
// each connection it opens. Prefetching needs a remote to fetch from: without
// one it is off whatever the options say.
#pragma once

#include <optional>

#include "app/integrator/session_options.hpp"
#include "app/sdk/application_options.hpp"

namespace tessoradb::app {

// The client session options of a database opened with `options`, over a
// remote when `has_remote`. The session's quarantine diagnostics limit is
// left to the client's default; the engine profile is always WAL.
integrator::SessionOptions runtime_options(const OpenOptions& options, bool has_remote);

// The client options of a connection with `options`, for a database with or
// without a remote.
integrator::ConnectOptions runtime_connect_options(const ConnectionOptions& options,
                                                   bool has_remote);

// The fixed prefetch settings around the policy's two sizes; none when the
// policy is disabled or there is no remote.
std::optional<integrator::PrefetchSettings> runtime_prefetch_settings(const PrefetchPolicy& policy,
                                                                      bool has_remote);

// The checkpoint limits of an enabled policy; none when disabled.
std::optional<integrator::CheckpointPolicy> runtime_checkpoint_policy(
    const CheckpointPolicy& policy);

}  // namespace tessoradb::app
