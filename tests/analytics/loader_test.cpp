#include "analytics/loader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "real_duckdb.hpp"
#include "support/scratch_directory.hpp"

namespace tessoradb::analytics {
namespace {

// The stand-in libraries tests/CMakeLists.txt builds into duckdb_stubs/
// beside the test program; the whole one is also found by its bare name
// through the program's run path. Found from the program, not from a path
// compiled in: a build folder's path in the source would make every
// checkout compile different text and miss the compiler cache.
constexpr const char* kWholeStubName = "libtdb_duckdb_stub_whole.so";

std::filesystem::path stub_library(std::string_view variant) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "duckdb_stubs" /
         ("libtdb_duckdb_stub_" + std::string(variant) + ".so");
}

std::string version_of(const Api& api) { return api->duckdb_library_version(); }

TEST(LoaderTest, IdentityPathKeepsBareNamesAndResolvesEveryOtherPath) {
  test::ScratchDirectory scratch;
  std::filesystem::create_directory(scratch / "lib");
  std::filesystem::copy_file(stub_library("whole"), scratch / "lib" / "copy.so");
  std::filesystem::create_symlink(scratch / "lib" / "copy.so", scratch / "link.so");
  const std::string canonical = std::filesystem::canonical(scratch / "lib" / "copy.so").string();

  struct Case {
    std::string path;
    std::string identity;
  };
  const Case kept[] = {
      {"libduckdb.so", "libduckdb.so"},
      {"LIBDUCKDB.SO", "LIBDUCKDB.SO"},
      {(scratch / "lib" / "copy.so").string(), canonical},
      {(scratch / "lib" / ".." / "lib" / "copy.so").string(), canonical},
      {(scratch / "link.so").string(), canonical},
  };
  for (const Case& c : kept) {
    SCOPED_TRACE(c.path);
    auto identity = library_identity_path(c.path);
    ASSERT_TRUE(identity.has_value()) << identity.error().message();
    EXPECT_EQ(*identity, c.identity);
  }

  struct Refused {
    std::string path;
    std::string message;
  };
  const Refused refused[] = {
      {"/nonexistent/x.so",
       "could not resolve DuckDB shared library /nonexistent/x.so: No such file or directory"},
      {"", "could not resolve DuckDB shared library : No such file or directory"},
      {"nonexistent/x.so",
       "could not resolve DuckDB shared library nonexistent/x.so: No such file or directory"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.path);
    auto identity = library_identity_path(c.path);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().message(), c.message);
    EXPECT_FALSE(identity.error().contract());
    auto api = acquire_api(c.path);
    ASSERT_FALSE(api.has_value());
    EXPECT_EQ(api.error().message(), c.message);
  }
}

TEST(LoaderTest, LoadsAllNamesOrNothing) {
  auto version_only = acquire_api(stub_library("version_only"));
  ASSERT_FALSE(version_only.has_value());
  EXPECT_EQ(version_only.error().message(),
            "DuckDB shared library is missing required symbol duckdb_create_config");

  auto without_one = acquire_api(stub_library("without_bind_blob"));
  ASSERT_FALSE(without_one.has_value());
  EXPECT_EQ(without_one.error().message(),
            "DuckDB shared library is missing required symbol duckdb_bind_blob");

  auto missing = acquire_api("libnope.so");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with(
      "failed to load DuckDB shared library libnope.so: libnope.so: cannot open shared object"))
      << missing.error().message();

  // A file that is not a library at all fails in loading, with the path.
  test::ScratchDirectory scratch;
  const std::filesystem::path text_file = scratch / "not_a_library.so";
  { std::FILE* file = std::fopen(text_file.c_str(), "w"); std::fputs("text", file); std::fclose(file); }
  auto not_library = acquire_api(text_file.string());
  ASSERT_FALSE(not_library.has_value());
  EXPECT_TRUE(not_library.error().message().starts_with(
      "failed to load DuckDB shared library " + std::filesystem::canonical(text_file).string() +
      ": "))
      << not_library.error().message();

  // None of the failures left anything active: a whole library loads.
  auto whole = acquire_api(stub_library("whole"));
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(version_of(**whole), "tessoradb test stub");
  EXPECT_EQ(Api::function_names().size(), Api::kFunctionCount);
}

TEST(LoaderTest, OneLibraryIsActiveAtATime) {
  test::ScratchDirectory scratch;
  const std::filesystem::path copy = scratch / kWholeStubName;
  std::filesystem::copy_file(stub_library("whole"), copy);
  const std::string copy_identity = std::filesystem::canonical(copy).string();

  {
    auto first = acquire_api(kWholeStubName);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = acquire_api(kWholeStubName);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(first->get(), second->get()) << "one name, one table";

    const std::string refused_paths[] = {copy.string(), "LIBTDB_DUCKDB_STUB_WHOLE.so",
                                         stub_library("whole").string()};
    // Appended rather than concatenated: g++ 12 sees a false out-of-bounds
    // copy in a moved temporary string's concatenation.
    std::string refusal = "another DuckDB shared library is already active: ";
    refusal += kWholeStubName;
    for (const std::string& path : refused_paths) {
      SCOPED_TRACE(path);
      auto other = acquire_api(path);
      ASSERT_FALSE(other.has_value());
      EXPECT_EQ(other.error().message(), refusal);
    }
  }

  // Every holder let go: any library may come next, and the active one is
  // now named by its canonical path, however it was spelled.
  auto by_path = acquire_api(copy.string());
  ASSERT_TRUE(by_path.has_value()) << by_path.error().message();
  auto relative = acquire_api((scratch / "." / kWholeStubName).string());
  ASSERT_TRUE(relative.has_value()) << relative.error().message();
  EXPECT_EQ(by_path->get(), relative->get());
  auto bare = acquire_api(kWholeStubName);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(),
            "another DuckDB shared library is already active: " + copy_identity);
}

TEST(LoaderTest, LoadsTheRealLibrary) {
  const std::string library = testing::real_duckdb_library_path();
  ASSERT_FALSE(library.empty()) << "TESSORADB_DUCKDB_LIBRARY is not set";
  auto api = acquire_api(library);
  ASSERT_TRUE(api.has_value()) << api.error().message();
  const std::string version = version_of(**api);
  EXPECT_TRUE(version.starts_with("v1.")) << version;
  auto again = acquire_api(library);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(api->get(), again->get());
}

}  // namespace
}  // namespace tessoradb::analytics
