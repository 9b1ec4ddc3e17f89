#include "interface/lib/checked_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "interface/statement_calls.hpp"

namespace tessoradb::interface {
namespace checked_text_test {

// The bytes are not UTF-8, so a view that passes was not read: only the
// very bytes a mark covers may pass, on the thread that made it.
constexpr char kBroken[] = "SELECT '\xff'";
constexpr std::string_view kBrokenText(kBroken, sizeof kBroken - 1);

TessoraDbRuntimeBytesV1 view_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Both readers of SQL views, the borrowing one and the copying one, answer
// alike.
std::optional<std::string> refusal(std::string_view text) {
  const TessoraDbRuntimeBytesV1 view = view_of(text);
  auto borrowed = borrow_sql_view(&view);
  auto copied = read_sql_view(&view);
  if (borrowed.has_value() != copied.has_value()) return "the readers disagree";
  if (borrowed) {
    EXPECT_EQ(borrowed->data(), text.data());
    EXPECT_EQ(borrowed->size(), text.size());
    EXPECT_EQ(*copied, text);
    return std::nullopt;
  }
  EXPECT_EQ(copied.error().message(), borrowed.error().message());
  return borrowed.error().message();
}

TEST(CheckedText, OnlyTheMarkedBytesOnTheMarkingThreadSkipTheCheck) {
  const std::string copy(kBrokenText);
  struct Row {
    const char* what;
    std::function<std::optional<std::string>()> borrow;
    std::optional<std::string> refused;
  };
  const Row rows[] = {
      {"the marked bytes", [] { return refusal(kBrokenText); }, std::nullopt},
      {"a prefix at the same address",
       [] { return refusal(kBrokenText.substr(0, kBrokenText.size() - 1)); }, "sql is not UTF-8"},
      {"the same bytes elsewhere", [&] { return refusal(copy); }, "sql is not UTF-8"},
      {"the marked bytes on another thread",
       [] {
         std::optional<std::string> seen;
         std::thread([&] { seen = refusal(kBrokenText); }).join();
         return seen;
       },
       "sql is not UTF-8"},
  };
  EXPECT_EQ(refusal(kBrokenText), "sql is not UTF-8");
  {
    const CheckedText marked(kBrokenText);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      EXPECT_EQ(row.borrow(), row.refused);
    }
    {
      // A statement run from a callback inside the call marks its own text.
      const CheckedText nested("SELECT 1");
      EXPECT_EQ(refusal(kBrokenText), "sql is not UTF-8");
    }
    EXPECT_EQ(refusal(kBrokenText), std::nullopt);
  }
  EXPECT_EQ(refusal(kBrokenText), "sql is not UTF-8");
  // An empty mark covers nothing, not even a null view's checks.
  const CheckedText empty{std::string_view()};
  const TessoraDbRuntimeBytesV1 dangling{nullptr, 3};
  EXPECT_EQ(borrow_sql_view(&dangling).error().message(), "sql data is null for a nonempty slice");
  EXPECT_EQ(read_sql_view(&dangling).error().message(), "sql data is null for a nonempty slice");
}

}  // namespace checked_text_test
}  // namespace tessoradb::interface
