// The wire module: byte-level primitives of everything stored remotely.
// Each idea has its own header; this one gathers them for callers that use
// several.
//   hashing          SHA-256 names, HMAC-SHA-256, nonces, key identities
#pragma once

#include "runtime/domain/wire/hashing.hpp"
