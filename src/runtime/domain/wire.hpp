// The wire module: byte-level primitives of everything stored remotely.
// Each idea has its own header; this one gathers them for callers that use
// several.
//   hashing          SHA-256 names, HMAC-SHA-256, nonces, key identities
//   wire_error       `WireError` and its runtime error kinds
//   base64           canonical standard Base64
//   page_compression the zstd frame of a page
//   piece_envelope   encoding and decoding of piece objects
//   sealing          AES-256-GCM sealing of other byte strings
//   wire_json        the canonical JSON reader with WireError failures
#pragma once

#include "runtime/domain/wire/base64.hpp"
#include "runtime/domain/wire/hashing.hpp"
#include "runtime/domain/wire/page_compression.hpp"
#include "runtime/domain/wire/piece_envelope.hpp"
#include "runtime/domain/wire/sealing.hpp"
#include "runtime/domain/wire/wire_error.hpp"
#include "runtime/domain/wire/wire_json.hpp"
