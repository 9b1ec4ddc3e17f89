/*
 * Makes a uniquely named directory on construction and deletes it with its contents on
 * destruction; a failed creation throws, while cleanup errors are swallowed.
 */
#include "support/scratch_directory.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace tessoradb::test {

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessoradb-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the writable string.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // Tests may leave read-only or odd entries behind; restore access first.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tessoradb::test
