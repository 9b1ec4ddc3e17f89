// The x86 vector intrinsics, for the files that hash or checksum in AVX-512
// registers. g++ reports the intrinsics' deliberately undefined start values
// (_mm512_undefined_epi32) as maybe uninitialised.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
