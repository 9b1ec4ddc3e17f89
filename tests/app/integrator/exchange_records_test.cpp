/*
 * Checks the conversions between the runtime's C records and the client's own types, with records
 * filled in memory and no runtime called. Going in, flags must be 0 or 1 and a value marked absent
 * must be zero, otherwise the reader returns an error. Going out, options are turned into raw
 * records whose fields are compared one by one. Malformed input is listed as small edits to a
 * blank record, paired with the message expected, so a case shows which rule it breaks.
 */
#include "app/integrator/exchange_records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace tessoradb::app::integrator::exchange_records_test {
namespace {

constexpr Digest digest_filled(std::uint8_t byte) {
  Digest digest{};
  for (auto& b : digest) b = byte;
  return digest;
}

void fill(std::uint8_t (&field)[32], std::uint8_t byte) {
  std::memset(field, byte, 32);
}

// Apart from size and version the record is zero, which reads as no report available. That makes
// it an accepted starting point for the edits.
TessoraDbRuntimeCollectionReportV1 empty_report() {
  TessoraDbRuntimeCollectionReportV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  return record;
}

using ReportEdit = std::function<void(TessoraDbRuntimeCollectionReportV1&)>;

TEST(ExchangeRecordsTest, CollectionReportsAreReadStrictly) {
  struct Case {
    const char* name;
    ReportEdit edit;
    const char* message;  // null: accepted
  };
  // Two cases fix the order of the checks. "floor-after absent with bytes" leaves available at 0
  // and still expects the floor's message, so the floors are judged before availability.
  // "unavailable with a floor" has a well-formed floor and fails on availability alone.
  const Case cases[] = {
      {"nothing to report", [](auto&) {}, nullptr},
      {"available 2", [](auto& r) { r.available = 2; },
       "tessoradb Runtime returned an invalid collection report flag"},
      {"deferred 2",
       [](auto& r) {
         // Marks the report available first, so the value 2 is the only thing wrong with it.
         r.available = 1;
         r.deferred = 2;
       },
       "tessoradb Runtime returned an invalid collection report flag"},
      {"floor-before flag 2",
       [](auto& r) {
         r.available = 1;
         r.floor_before_present = 2;
       },
       "tessoradb Runtime returned an invalid collection floor-before flag"},
      {"floor-before absent with bytes",
       [](auto& r) {
         r.available = 1;
         // The last byte is set because a check that looked only at the start of the digest would
         // miss it.
         r.floor_before[31] = 1;
       },
       "tessoradb Runtime returned an absent nonzero collection floor-before"},
      {"floor-after flag 3",
       [](auto& r) {
         r.available = 1;
         r.floor_after_present = 3;
       },
       "tessoradb Runtime returned an invalid collection floor-after flag"},
      {"floor-after absent with bytes", [](auto& r) { r.floor_after[0] = 9; },
       "tessoradb Runtime returned an absent nonzero collection floor-after"},
      {"unavailable with a count", [](auto& r) { r.retained_objects = 1; },
       "tessoradb Runtime returned data for an unavailable collection report"},
      {"unavailable but deferred", [](auto& r) { r.deferred = 1; },
       "tessoradb Runtime returned data for an unavailable collection report"},
      {"unavailable with a floor",
       [](auto& r) {
         r.floor_after_present = 1;
         fill(r.floor_after, 4);
       },
       "tessoradb Runtime returned data for an unavailable collection report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps the edits from piling up.
    auto record = empty_report();
    c.edit(record);
    auto report = collection_report(record);
    if (c.message == nullptr) {
      ASSERT_TRUE(report.has_value()) << report.error().message;
      // An accepted blank record gives success with an empty optional, which is different from an
      // error.
      EXPECT_FALSE(report->has_value());
    } else {
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(report.error().message, c.message);
      EXPECT_EQ(report.error().code, 18);
    }
  }

  // One floor is present and the other absent, which shows that the two are read independently.
  auto record = empty_report();
  record.available = 1;
  record.deferred = 1;
  record.floor_after_present = 1;
  fill(record.floor_after, 0xAB);
  record.head_epoch = 3;
  record.retained_objects = 40;
  record.deleted_objects = 5;
  auto report = collection_report(record);
  ASSERT_TRUE(report.has_value() && report->has_value());
  EXPECT_TRUE((*report)->deferred);
  EXPECT_EQ((*report)->floor_before, std::nullopt);
  EXPECT_EQ((*report)->floor_after, digest_filled(0xAB));
  // The order is head epoch, retained objects, deleted objects. Three different numbers make a
  // swap visible.
  EXPECT_EQ((*report)->counts, (std::array<std::uint64_t, 3>{3, 40, 5}));
}

TEST(ExchangeRecordsTest, ExchangeStatusChecksItsFlagsThenTheLastCollection) {
  using Edit = std::function<void(TessoraDbRuntimeExchangeStatusV1&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  };
  // The last two cases expect the messages of collection_report, so the nested record must pass
  // the same rules. In the flag case deferred is 5 while available is 0, and the flag's range is
  // reported first.
  const Case cases[] = {
      {"retained flag 2", [](auto& s) { s.retained_revisions_present = 2; },
       "tessoradb Runtime returned an invalid exchange-status flag"},
      {"pending flag 2", [](auto& s) { s.pending_maintenance = 2; },
       "tessoradb Runtime returned an invalid exchange-status flag"},
      {"absent retained count", [](auto& s) { s.retained_revisions = 4; },
       "tessoradb Runtime returned an absent nonzero retained count"},
      {"last collection flag", [](auto& s) { s.last_collection.deferred = 5; },
       "tessoradb Runtime returned an invalid collection report flag"},
      {"last collection data", [](auto& s) { s.last_collection.deleted_objects = 1; },
       "tessoradb Runtime returned data for an unavailable collection report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fully zero record is accepted, as the quiet case at the end shows, so the edit alone
    // causes the refusal.
    TessoraDbRuntimeExchangeStatusV1 record{};
    c.edit(record);
    auto status = exchange_status(record);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, c.message);
  }

  // Some fields change their names on the way: retained_revisions becomes retained_count, and
  // retention_failures becomes maintenance_failures.
  TessoraDbRuntimeExchangeStatusV1 record{};
  record.retained_revisions_present = 1;
  record.retained_revisions = 6;
  record.pending_maintenance = 1;
  record.retention_failures = 2;
  record.last_collection.available = 1;
  record.last_collection.floor_before_present = 1;
  fill(record.last_collection.floor_before, 7);
  record.last_collection.head_epoch = 9;
  auto status = exchange_status(record);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->retained_count, std::optional<std::uint64_t>(6));
  EXPECT_TRUE(status->maintenance_pending);
  EXPECT_EQ(status->maintenance_failures, 2u);
  ASSERT_TRUE(status->last_collection.has_value());
  EXPECT_EQ(status->last_collection->floor_before, digest_filled(7));
  EXPECT_EQ(status->last_collection->counts[0], 9u);

  // With the flags at 0, a missing count reads as an empty optional and not as a count of zero.
  auto quiet = exchange_status(TessoraDbRuntimeExchangeStatusV1{});
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->retained_count, std::nullopt);
  EXPECT_EQ(quiet->last_collection, std::nullopt);
}

TEST(ExchangeRecordsTest, CurrentRevisionNeedsAStrictFlagAndZerosWhenAbsent) {
  // Presence rests on the flag and not on the bytes. A zero digest is therefore absent with flag 0
  // and a real value with flag 1.
  EXPECT_EQ(current_revision_of(0, Digest{}).value(), std::nullopt);
  EXPECT_EQ(current_revision_of(1, digest_filled(3)).value(), digest_filled(3));
  EXPECT_EQ(current_revision_of(1, Digest{}).value(), Digest{}) << "present may be all zeros";
  EXPECT_EQ(current_revision_of(2, Digest{}).error().message,
            "tessoradb Runtime returned an invalid current-revision flag");
  EXPECT_EQ(current_revision_of(0, digest_filled(1)).error().message,
            "tessoradb Runtime returned an absent nonzero current revision");
}

TEST(ExchangeRecordsTest, KeyRotationRecordsCarryTheOptionsAndAreReadStrictly) {
  auto options = KeyRotationOptions::create(digest_filled(0x11));
  auto raw = raw_key_rotation_options(options);
  EXPECT_EQ(raw.size, 136u);
  EXPECT_EQ(raw.version, 1u);
  // The raw profile differs from the option's number: the default goes out as 2, and an option of
  // 0 goes out as 1 further down.
  EXPECT_EQ(raw.engine_profile, 2u);
  EXPECT_EQ(raw.flags, 0u);
  EXPECT_EQ(raw.read_concurrency, 16u);
  EXPECT_EQ(raw.write_concurrency, 16u);
  // The id is rebuilt from pointer and length, so the check does not depend on a terminator.
  EXPECT_EQ(std::string(raw.client_id_data, raw.client_id_length), "key-rotation");
  EXPECT_EQ(raw.new_key[0], 0x11);
  EXPECT_EQ(raw.source_key[0], 0);

  // An empty id must go out as a null pointer with length 0, not as a pointer to an empty string.
  options.client_id.clear();
  options.engine_profile = 0;
  options.source_key = digest_filled(0x22);
  options.source_revision = digest_filled(0x33);
  raw = raw_key_rotation_options(options);
  EXPECT_EQ(raw.engine_profile, 1u);
  // Two optional fields are now given, the source key and the source revision, and each sets one
  // of the two low bits: 1 + 2 = 3. With neither given the flags were 0.
  EXPECT_EQ(raw.flags, 3u);
  EXPECT_EQ(raw.client_id_data, nullptr);
  EXPECT_EQ(raw.client_id_length, 0u);
  EXPECT_EQ(raw.source_key[31], 0x22);
  EXPECT_EQ(raw.source_revision[0], 0x33);

  TessoraDbRuntimeKeyRotationReportV1 report{};
  // published is read into written, and piece_count into source_count. The identity flag stays 0
  // with zero bytes, which is the valid way to say there was no source key.
  report.published = 1;
  report.piece_count = 4;
  fill(report.target_revision, 5);
  auto read = key_rotation_report(report);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->written);
  EXPECT_EQ(read->source_count, 4u);
  EXPECT_EQ(read->target_revision, digest_filled(5));
  EXPECT_EQ(read->source_key_identity, std::nullopt);

  struct Case {
    const char* name;
    std::function<void(TessoraDbRuntimeKeyRotationReportV1&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"source key flag 2", [](auto& r) { r.has_source_key_id = 2; },
       "tessoradb Runtime returned an invalid key-rotation flag"},
      {"published 2", [](auto& r) { r.published = 2; },
       "tessoradb Runtime returned an invalid key-rotation flag"},
      {"absent identity with bytes", [](auto& r) { r.source_key_id[3] = 1; },
       "tessoradb Runtime returned an absent nonzero source key identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The blank report leaves both flags at 0, so a case breaks just the rule it edits.
    TessoraDbRuntimeKeyRotationReportV1 bad{};
    c.edit(bad);
    auto refused = key_rotation_report(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.message);
  }
}

TEST(ExchangeRecordsTest, ExchangeOptionsWriteRetentionOnlyWhenGiven) {
  ExchangeOptions options;
  options.read_concurrency = 32;
  options.write_concurrency = 8;
  auto raw = raw_exchange_options(options);
  EXPECT_EQ(raw.size, 32u);
  EXPECT_EQ(raw.version, 1u);
  EXPECT_EQ(raw.read_concurrency, 32u);
  EXPECT_EQ(raw.write_concurrency, 8u);
  // Zero in both fields stands for no retention given.
  EXPECT_EQ(raw.retention_target, 0u);
  EXPECT_EQ(raw.retention_high_watermark, 0u);
  // The first number is the target and the second the high watermark. The same options object is
  // reused, so only the retention has changed since the first conversion.
  options.retention = ExchangeOptions::Retention{10, 20};
  raw = raw_exchange_options(options);
  EXPECT_EQ(raw.retention_target, 10u);
  EXPECT_EQ(raw.retention_high_watermark, 20u);
}

}  // namespace
}  // namespace tessoradb::app::integrator::exchange_records_test
