// Whether this test program runs under ThreadSanitizer, for the few long
// tests that run no thread of their own: the sanitizer can find nothing in
// them that a race would cause, yet it slows their every memory access
// tenfold or more. Such a test runs whole in the plain and the
// AddressSanitizer trees and as a sample here; nothing else may depend on
// the sanitizer.
#pragma once

#include <cstddef>

namespace tessoradb::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// `whole` in the other trees, `sample` under ThreadSanitizer.
constexpr std::size_t single_threaded_size(std::size_t whole, std::size_t sample) noexcept {
  return kUnderThreadSanitizer ? sample : whole;
}

}  // namespace tessoradb::test
