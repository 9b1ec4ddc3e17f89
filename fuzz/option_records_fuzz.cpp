// The option records a host opens sessions with. The first byte picks the
// record, the next bytes are the record as the host wrote it, and whatever
// follows is the text the record's (pointer, length) pairs point into: a
// nonzero pointer field points at the tail, its length is cut to the tail,
// and a zero pointer stays null with whatever length the record gave.
// Whatever the bytes, a parser answers, answers the same way twice, and what
// it accepts holds the record's rules.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "interface/option_records.hpp"

using namespace tessoradb;

namespace {

// The values are the input's first byte modulo kRecords, and seeds.cpp writes them as plain
// numbers 0 to 4. Reordering them changes which record a seed stands for.
enum Record : std::uint8_t { Open, Attachment, Sparse, Prefetch, Configured, kRecords };

// Copies the record's bytes off the front and moves the caller's span past them, so what is left
// is the next record or the text tail. T must be a type that can be filled bytewise.
template <class T>
T record_from(std::span<const std::uint8_t>& bytes) {
  T record;
  // A short input fills only the start of the record; the rest must read as zero rather than as
  // indeterminate bytes.
  std::memset(&record, 0, sizeof(record));
  const std::size_t taken = std::min(bytes.size(), sizeof(record));
  if (taken != 0) std::memcpy(&record, bytes.data(), taken);
  bytes = bytes.subspan(taken);
  return record;
}

// Points one text pair into `tail`, never past its end.
void aim(const char*& data, std::uint64_t& length, std::span<const std::uint8_t> tail) {
  // A null pointer keeps its length, so the parser also sees null paired with a nonzero length.
  if (data == nullptr) return;
  // The address from the input is never followed, only tested for null. An empty tail still gives
  // a valid non-null pointer, with length 0.
  data = tail.empty() ? "" : reinterpret_cast<const char*>(tail.data());
  // The divisor is one more than the tail size so that the whole tail can be chosen: with 8 bytes,
  // length 8 stays 8 and 9 becomes 0.
  length = tail.empty() ? 0 : length % (tail.size() + 1);
}

// All three texts start at the tail's first byte, so they differ only in length. The returned
// record points into the input and is valid only as long as that is.
TessoraDbRuntimeOpenOptionsV1 open_from(std::span<const std::uint8_t>& bytes) {
  auto record = record_from<TessoraDbRuntimeOpenOptionsV1>(bytes);
  aim(record.root_data, record.root_length, bytes);
  aim(record.client_id_data, record.client_id_length, bytes);
  aim(record.database_path_data, record.database_path_length, bytes);
  return record;
}

// Two refusals must carry equal errors; for two accepted results only the acceptance is compared,
// not the parsed values.
template <class Parse>
void check_deterministic(Parse parse) {
  auto first = parse();
  auto second = parse();
  fuzz::check(first.has_value() == second.has_value(), "a parse must answer alike twice");
  if (!first) {
    fuzz::check(first.error() == second.error(), "a refusal must repeat itself");
    fuzz::check(!first.error().message().empty(), "a refusal must say why");
  }
}

// The record has already been through aim, so its pointers are null or point to readable text.
void check_open(const TessoraDbRuntimeOpenOptionsV1& record) {
  check_deterministic([&] { return interface::parse_open_options(record); });
  auto plan = interface::parse_open_options(record);
  if (!plan) return;
  fuzz::check(record.size == 128 && record.version == 1 && record.flags <= 1,
              "an accepted open record has its header and flags");
  fuzz::check(record.local_compaction_bytes != 0, "an accepted plan compacts at a positive size");
  fuzz::check(!plan->root.empty() && plan->root.find('\0') == std::string::npos,
              "an accepted root is a nonempty path without NUL");
  fuzz::check(!plan->database_path.empty(), "an accepted plan names its database");
  // The flags are known to be 0 or 1 here, so this covers both cases.
  fuzz::check(plan->encryption_key.has_value() == (record.flags == 1),
              "the key is present exactly with its flag");
}

void check_attachment(const TessoraDbRuntimeAttachmentOptionsV1& record) {
  check_deterministic([&] { return interface::parse_attachment_options(record); });
  auto settings = interface::parse_attachment_options(record);
  if (!settings) return;
  fuzz::check(settings->checkpoint.has_value() == (record.flags == 1),
              "thresholds are present exactly with their flag");
  if (settings->checkpoint) {
    // Equal thresholds pass; only a forced threshold below the soft limit breaks the rule.
    fuzz::check(settings->checkpoint->soft_limit != 0 &&
                    settings->checkpoint->forced_threshold >= settings->checkpoint->soft_limit,
                "accepted thresholds are positive and ordered");
  }
}

void check_sparse(const TessoraDbRuntimeSparseOptionsV1& record) {
  check_deterministic([&] { return interface::parse_sparse_options(record); });
  auto revision = interface::parse_sparse_options(record);
  if (!revision) return;
  fuzz::check(revision->has_value() == (record.flags == 1) && record.reserved == 0,
              "a revision is pinned exactly with its flag");
}

void check_prefetch(const TessoraDbRuntimePrefetchOptionsV1& record) {
  check_deterministic([&] { return interface::parse_prefetch_options(record); });
  auto options = interface::parse_prefetch_options(record);
  if (!options) return;
  // The two low bits are independent: flags 3 means both policies, 2 only the background one, 0
  // neither.
  fuzz::check(options->has_statement_policy() == ((record.flags & 1) != 0) &&
                  options->has_background_policy() == ((record.flags & 2) != 0),
              "each policy is present exactly with its flag");
  // The memory budget is checked only from below, the other two limits on both sides.
  fuzz::check(options->concurrency() >= 1 && options->concurrency() <= 256 &&
                  options->pending_page_maximum() >= 1 &&
                  options->pending_page_maximum() <= 65'536 &&
                  options->memory_budget_bytes() >= 65'536,
              "accepted limits lie within their bounds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzz::input(data, size);
  if (bytes.empty()) return 0;
  // Every byte value picks a record: 5 wraps to Open and 7 to Sparse.
  const auto which = static_cast<Record>(bytes[0] % kRecords);
  bytes = bytes.subspan(1);
  switch (which) {
    case Open: check_open(open_from(bytes)); break;
    case Attachment: check_attachment(record_from<TessoraDbRuntimeAttachmentOptionsV1>(bytes)); break;
    case Sparse: check_sparse(record_from<TessoraDbRuntimeSparseOptionsV1>(bytes)); break;
    case Prefetch: check_prefetch(record_from<TessoraDbRuntimePrefetchOptionsV1>(bytes)); break;
    case Configured: {
      // The attachment record comes first in the input and the open record second, with the text
      // tail after both. The seed for this case is laid out in the same order.
      const auto attachment = record_from<TessoraDbRuntimeAttachmentOptionsV1>(bytes);
      const auto open = open_from(bytes);
      check_deterministic([&] { return interface::parse_configured_open_options(open, attachment); });
      break;
    }
    // The modulo above rules this value out; the case only completes the switch over the enum.
    case kRecords: break;
  }
  return 0;
}
