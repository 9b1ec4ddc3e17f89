// Re-encryption of a remote's history into another remote: the export that
// rotates the key a bucket's database is sealed with.
#include <string.h>

#include <cstring>
#include <memory>
#include <utility>

#include "app/abi/abi_errors.hpp"
#include "app/abi/export_frame.hpp"
#include "app/abi/option_records.hpp"
#include "app/abi/owner_frame.hpp"
#include "app/abi/remote_entry.hpp"
#include "app/abi/result_records.hpp"
#include "tessoradb/tessoradb.h"

namespace tessoradb::app::abi {

namespace {

constexpr std::string_view kReportName = "key-rotation report";
constexpr std::string_view kOptionsName = "reencryption options";
constexpr ClosedKind kSourceRemote{"source remote", kRemoteClosed.code, kRemoteClosed.hint};
constexpr ClosedKind kTargetRemote{"target remote", kRemoteClosed.code, kRemoteClosed.hint};

// Key material the export copied: overwritten however the call ends, in a
// way the compiler may not drop as a dead store.
class Wiped {
 public:
  Wiped(void* bytes, std::size_t size) noexcept : bytes_(bytes), size_(size) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    if (size_ != 0) explicit_bzero(bytes_, size_);
  }

 private:
  void* bytes_;
  std::size_t size_;
};

// Both remotes' entries, locked lower handle first so that two rotations
// between the same remotes in opposite directions cannot wait on each
// other; both stay locked until this goes.
struct LockedPair {
  RemoteEntry::Access source;
  RemoteEntry::Access target;
};

Result<LockedPair> lock_pair(std::uint64_t source_handle, RemoteEntry& source,
                             std::uint64_t target_handle, RemoteEntry& target) {
  const bool source_first = source_handle < target_handle;
  RemoteEntry& first = source_first ? source : target;
  RemoteEntry& second = source_first ? target : source;
  const std::string_view first_word = source_first ? kSourceRemote.word : kTargetRemote.word;
  const std::string_view second_word = source_first ? kTargetRemote.word : kSourceRemote.word;
  auto first_fields = first.lock(first_word);
  if (!first_fields) return std::unexpected(std::move(first_fields.error()));
  auto second_fields = second.lock(second_word);
  if (!second_fields) return std::unexpected(std::move(second_fields.error()));
  if (source_first) return LockedPair{std::move(*first_fields), std::move(*second_fields)};
  return LockedPair{std::move(*second_fields), std::move(*first_fields)};
}

void fill_report(TessoraDbKeyRotationReportV1& record,
                 const integrator::KeyRotationReport& report) {
  record.source_key_identity_present = report.source_key_identity ? 1 : 0;
  record.published = report.written ? 1 : 0;
  std::memcpy(record.source_revision, report.source_revision.data(),
              sizeof record.source_revision);
  std::memcpy(record.target_revision, report.target_revision.data(),
              sizeof record.target_revision);
  if (report.source_key_identity) {
    std::memcpy(record.source_key_identity, report.source_key_identity->data(),
                sizeof record.source_key_identity);
  }
  std::memcpy(record.target_key_identity, report.target_key_identity.data(),
              sizeof record.target_key_identity);
  record.piece_count = report.source_count;
}

}  // namespace

}  // namespace tessoradb::app::abi

using namespace tessoradb::app;
using namespace tessoradb::app::abi;

// Runs under run_owner_export: the rotation holds both remote locks across
// the buckets' callbacks, so a callback must not start one.
extern "C" int32_t tessoradb_admin_reencrypt_v1(uint64_t source_remote, uint64_t target_remote,
                                                const TessoraDbReencryptOptionsV1* options,
                                                TessoraDbKeyRotationReportV1* report,
                                                uint32_t report_size, TessoraDbErrorV1* error) {
  return run_owner_export(error, [&]() -> Result<void> {
    auto record = take_record_output(report, report_size, kReportName);
    if (!record) return std::unexpected(std::move(record.error()));
    // By number alone: equal handles are refused before either is looked up.
    if (source_remote == target_remote) return std::unexpected(reencrypt_remotes_not_distinct());
    if (options == nullptr) return std::unexpected(reencrypt_options_null());
    TessoraDbReencryptOptionsV1 copied;
    std::memcpy(&copied, options, sizeof copied);
    const Wiped wipe_copied(&copied, sizeof copied);
    if (copied.size != sizeof copied) return std::unexpected(wrong_record_size(kOptionsName));

    auto source = remote_registry().lookup(source_remote);
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = remote_registry().lookup(target_remote);
    if (!target) return std::unexpected(std::move(target.error()));
    auto locked = lock_pair(source_remote, **source, target_remote, **target);
    if (!locked) return std::unexpected(std::move(locked.error()));
    RemoteFields& from = *locked->source;
    RemoteFields& to = *locked->target;
    if (auto live = check_open(from.lifecycle, kSourceRemote); !live) return live;
    if (auto live = check_open(to.lifecycle, kTargetRemote); !live) return live;

    auto keys = parse_reencrypt_options(copied);
    if (!keys) return std::unexpected(std::move(keys.error()));
    const Wiped wipe_new_key(keys->new_key.data(), keys->new_key.size());
    const Wiped wipe_source_key(keys->source_key ? keys->source_key->data() : nullptr,
                                keys->source_key ? keys->source_key->size() : 0);
    auto rotated =
        admin::reencrypt(from.remote, to.remote, keys->new_key, keys->source_key, keys->revision);
    if (!rotated) return std::unexpected(std::move(rotated.error()));
    fill_report(**record, *rotated);
    return {};
  });
}
