// Digests and transaction identifiers for tests, from literals. A literal
// that does not parse throws, failing the test.
#pragma once

#include <string>
#include <string_view>

#include "runtime/domain/domain.hpp"

namespace tessoradb::test {

inline runtime::Digest digest(std::string_view text) {
  return runtime::Digest::parse(text).value();
}

// A digest whose 64 characters are all `c`, a lowercase hexadecimal digit.
inline runtime::Digest digest_of_char(char c) {
  return digest(std::string(runtime::Digest::kTextLength, c));
}

inline runtime::TransactionId tid(std::string_view text) {
  return runtime::TransactionId::parse(text).value();
}

}  // namespace tessoradb::test
