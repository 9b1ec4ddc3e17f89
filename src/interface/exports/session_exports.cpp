// Opening sessions (eight forms), connecting, counting, closing and
// releasing them, and closing and releasing their extra connections.
#include <memory>
#include <optional>

#include "interface/interface_errors.hpp"
#include "interface/lib/call_boundary.hpp"
#include "interface/local_storage_adapter.hpp"
#include "interface/option_records.hpp"
#include "interface/session_opening.hpp"
#include "interface/sessions.hpp"
#include "tessoradb/tessoradb_runtime.h"

namespace {

using tessoradb::interface::contract;
using tessoradb::runtime::Result;
namespace interface = tessoradb::interface;

// The records one open form takes; null members are the ones it does not.
struct OpenRecords {
  // Needed by every form, so it has no flag of its own: open_session refuses a null here
  // unconditionally, while the three records below are checked only when their flag is set.
  const TessoraDbRuntimeOpenOptionsV1* open = nullptr;
  const TessoraDbRuntimeAttachmentOptionsV1* attachment = nullptr;
  const TessoraDbRuntimeSparseOptionsV1* sparse = nullptr;
  const TessoraDbRuntimePrefetchOptionsV1* prefetch = nullptr;
  // The flags separate a record the form has no parameter for from one the host passed as null.
  // The plain open leaves attachment null with this false and goes through; the configured open
  // given a null attachment has it true and fails with "attachment options are null".
  bool takes_attachment = false;
  // Also picks the opener at the end of open_session. The exchange and the prefetch record travel
  // only in the sparse request, so they have an effect only when this is set.
  bool sparse_form = false;
  bool takes_prefetch = false;
  bool with_local = false;
  // Has no null check in open_session; the pointer goes to the adapter's validate as the host
  // passed it, and is dereferenced only after that succeeds.
  TessoraDbRuntimeLocalAdapterV1* local_adapter = nullptr;
  // A plain value with no check here; forms that do not take it leave it 0, and it is then not
  // read.
  std::uint64_t exchange = 0;
};

// Every form in one order: the output, each record's null check, the
// records parsed, the host's table validated and taken over, then the
// exchange and the spawn.
std::int32_t open_session(const OpenRecords& records, uint64_t* session_out,
                          TessoraDbRuntimeErrorV1* error) {
  // All the work sits inside the lambda so that each failure leaves the same way: the unexpected
  // value goes to run_export, which holds the host's error record and yields the status code.
  return interface::run_export(error, [&]() -> Result<void> {
    // The output is settled before anything else and zeroed at once, so a failure in a later step
    // leaves the host with handle 0, not a stale value. The Result wraps the pointer, hence the
    // double dereference.
    auto out = interface::require_output(session_out, "open handle");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    // The null checks come before the parsing because the parsers are handed dereferenced records.
    // The first null found is the one reported: with both open and sparse null, the host reads
    // "open options are null".
    if (records.open == nullptr) return std::unexpected(contract("open options are null"));
    if (records.takes_attachment && records.attachment == nullptr) {
      return std::unexpected(contract("attachment options are null"));
    }
    if (records.sparse_form && records.sparse == nullptr) {
      return std::unexpected(contract("sparse options are null"));
    }
    if (records.takes_prefetch && records.prefetch == nullptr) {
      return std::unexpected(contract("prefetch options are null"));
    }
    // One plan comes out of either parser, so the later steps need not know which ran. The sparse
    // forms all set takes_attachment and so use the configured parser.
    auto plan = records.takes_attachment
                    ? interface::parse_configured_open_options(*records.open, *records.attachment)
                    : interface::parse_open_options(*records.open);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // Stays default-constructed for the other forms, which never pass it on.
    interface::SparseRequest sparse;
    if (records.sparse_form) {
      auto revision = interface::parse_sparse_options(*records.sparse);
      if (!revision) return std::unexpected(std::move(revision.error()));
      sparse.exact_revision = *revision;
      sparse.exchange = records.exchange;
    }
    // The record goes into the sparse request, so a form that sets takes_prefetch must set
    // sparse_form too. Without it the options would be checked and then dropped, as
    // open_local_session has no parameter for them.
    if (records.takes_prefetch) {
      // Only checked here; the session keeps the record and parses it again
      // whenever its default connection opens.
      auto checked = interface::parse_prefetch_options(*records.prefetch);
      if (!checked) return std::unexpected(std::move(checked.error()));
      // Stores the host's record itself, not the parsed value, which was needed only for its
      // error.
      sparse.prefetch = *records.prefetch;
    }
    // Stays null for a form without a host adapter, and both openers receive it either way. Taking
    // the table over comes after all the parsing, so a bad option record fails the call while the
    // table has not yet been taken over.
    std::unique_ptr<interface::CallbackLocalStorage> host_store;
    if (records.with_local) {
      auto valid = interface::CallbackLocalStorage::validate(records.local_adapter);
      if (!valid) return std::unexpected(std::move(valid.error()));
      host_store = interface::CallbackLocalStorage::take_over(*records.local_adapter);
    }
    // The store is moved into the opener, so host_store must not be used after this. Only the
    // sparse opener gets the request.
    auto handle = records.sparse_form
                      ? interface::open_sparse_session(*plan, sparse, std::move(host_store))
                      : interface::open_local_session(*plan, std::move(host_store));
    // The handle is written only past this check, so a failed open keeps the 0 stored at the
    // start.
    if (!handle) return std::unexpected(std::move(handle.error()));
    **out = *handle;
    return {};
  });
}

}  // namespace

// The smallest form: with all flags false, only the open record is checked and parsed, and the
// session opens locally with a null host store.
extern "C" int32_t tessoradb_runtime_session_open_v1(const TessoraDbRuntimeOpenOptionsV1* options,
                                                     uint64_t* session_out,
                                                     TessoraDbRuntimeErrorV1* error) {
  return open_session({.open = options}, session_out, error);
}

// Adds the attachment record to the plain form. It is mandatory here, so a host with nothing to
// configure has to use the plain form instead of passing null.
extern "C" int32_t tessoradb_runtime_session_open_configured_v1(
    const TessoraDbRuntimeOpenOptionsV1* options,
    const TessoraDbRuntimeAttachmentOptionsV1* attachment, uint64_t* session_out,
    TessoraDbRuntimeErrorV1* error) {
  return open_session({.open = options, .attachment = attachment, .takes_attachment = true},
                      session_out, error);
}

extern "C" int32_t tessoradb_runtime_session_open_sparse_v1(
    const TessoraDbRuntimeOpenOptionsV1* options,
    const TessoraDbRuntimeAttachmentOptionsV1* attachment,
    const TessoraDbRuntimeSparseOptionsV1* sparse, uint64_t exchange, uint64_t* session_out,
    TessoraDbRuntimeErrorV1* error) {
  // Designated initializers must follow the order in which OpenRecords declares its members, so
  // exchange comes last here whatever its place in the parameter list. Moving a member in the
  // struct means reordering these lists as well.
  return open_session({.open = options,
                       .attachment = attachment,
                       .sparse = sparse,
                       .takes_attachment = true,
                       .sparse_form = true,
                       .exchange = exchange},
                      session_out, error);
}

// Takes all three further records, each mandatory. Null prefetch options are refused; a host
// without any calls the sparse form above.
extern "C" int32_t tessoradb_runtime_session_open_sparse_prefetch_v1(
    const TessoraDbRuntimeOpenOptionsV1* options,
    const TessoraDbRuntimeAttachmentOptionsV1* attachment,
    const TessoraDbRuntimeSparseOptionsV1* sparse, const TessoraDbRuntimePrefetchOptionsV1* prefetch,
    uint64_t exchange, uint64_t* session_out, TessoraDbRuntimeErrorV1* error) {
  return open_session({.open = options,
                       .attachment = attachment,
                       .sparse = sparse,
                       .prefetch = prefetch,
                       .takes_attachment = true,
                       .sparse_form = true,
                       .takes_prefetch = true,
                       .exchange = exchange},
                      session_out, error);
}

// Sets with_local even when the adapter pointer is null, so a null reaches validate and does not
// quietly open a session without the host's store.
extern "C" int32_t tessoradb_runtime_session_open_with_local_v1(
    const TessoraDbRuntimeOpenOptionsV1* options, TessoraDbRuntimeLocalAdapterV1* local_adapter,
    uint64_t* session_out, TessoraDbRuntimeErrorV1* error) {
  return open_session({.open = options, .with_local = true, .local_adapter = local_adapter},
                      session_out, error);
}

extern "C" int32_t tessoradb_runtime_session_open_with_local_configured_v1(
    const TessoraDbRuntimeOpenOptionsV1* options,
    const TessoraDbRuntimeAttachmentOptionsV1* attachment,
    TessoraDbRuntimeLocalAdapterV1* local_adapter, uint64_t* session_out,
    TessoraDbRuntimeErrorV1* error) {
  return open_session({.open = options,
                       .attachment = attachment,
                       .takes_attachment = true,
                       .with_local = true,
                       .local_adapter = local_adapter},
                      session_out, error);
}

// Combines the sparse request with the host's store: the adapter is validated only after the open,
// attachment and sparse records have parsed.
extern "C" int32_t tessoradb_runtime_session_open_with_local_sparse_v1(
    const TessoraDbRuntimeOpenOptionsV1* options,
    const TessoraDbRuntimeAttachmentOptionsV1* attachment,
    const TessoraDbRuntimeSparseOptionsV1* sparse, uint64_t exchange,
    TessoraDbRuntimeLocalAdapterV1* local_adapter, uint64_t* session_out,
    TessoraDbRuntimeErrorV1* error) {
  return open_session({.open = options,
                       .attachment = attachment,
                       .sparse = sparse,
                       .takes_attachment = true,
                       .sparse_form = true,
                       .with_local = true,
                       .local_adapter = local_adapter,
                       .exchange = exchange},
                      session_out, error);
}

// The only form that sets all four flags, and so the one that runs through each step of
// open_session.
extern "C" int32_t tessoradb_runtime_session_open_with_local_sparse_prefetch_v1(
    const TessoraDbRuntimeOpenOptionsV1* options,
    const TessoraDbRuntimeAttachmentOptionsV1* attachment,
    const TessoraDbRuntimeSparseOptionsV1* sparse, const TessoraDbRuntimePrefetchOptionsV1* prefetch,
    uint64_t exchange, TessoraDbRuntimeLocalAdapterV1* local_adapter, uint64_t* session_out,
    TessoraDbRuntimeErrorV1* error) {
  return open_session({.open = options,
                       .attachment = attachment,
                       .sparse = sparse,
                       .prefetch = prefetch,
                       .takes_attachment = true,
                       .sparse_form = true,
                       .takes_prefetch = true,
                       .with_local = true,
                       .local_adapter = local_adapter,
                       .exchange = exchange},
                      session_out, error);
}

// Opens an extra connection on an existing session. Attachment options are mandatory, but null
// prefetch options are accepted and mean none, unlike in the open forms that take them.
extern "C" int32_t tessoradb_runtime_session_connect_v1(
    uint64_t session, const TessoraDbRuntimeAttachmentOptionsV1* attachment,
    const TessoraDbRuntimePrefetchOptionsV1* prefetch, uint64_t* connection_out,
    TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(connection_out, "connection handle");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    if (attachment == nullptr) return std::unexpected(contract("attachment options are null"));
    auto settings = interface::parse_attachment_options(*attachment);
    if (!settings) return std::unexpected(std::move(settings.error()));
    // Left empty when the host passes no prefetch record; connect_session receives the empty
    // optional and can tell that from a record that was given.
    std::optional<tessoradb::runtime::PrefetchOptions> options;
    if (prefetch != nullptr) {
      auto parsed = interface::parse_prefetch_options(*prefetch);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      options = std::move(*parsed);
    }
    // The session handle is first used here, so a bad record is reported before an unknown
    // session. The parsed options are moved in, where the open forms hand over the raw record.
    auto handle = interface::connect_session(session, *settings, std::move(options));
    if (!handle) return std::unexpected(std::move(handle.error()));
    **out = *handle;
    return {};
  });
}

// The count is 0 after a failure as well, so only the status code tells a failed call from a count
// of zero.
extern "C" int32_t tessoradb_runtime_session_connection_count_v1(uint64_t session,
                                                                 uint64_t* count_out,
                                                                 TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&]() -> Result<void> {
    auto out = interface::require_output(count_out, "connection-count");
    if (!out) return std::unexpected(std::move(out.error()));
    **out = 0;
    auto count = interface::session_connection_count(session);
    if (!count) return std::unexpected(std::move(count.error()));
    **out = *count;
    return {};
  });
}

// There is no output to prepare, so the Result of close_session goes straight to run_export. The
// handle comes by value: the host's own copy keeps its number after the call.
extern "C" int32_t tessoradb_runtime_session_close_v1(uint64_t session,
                                                      TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] { return interface::close_session(session); });
}

// A separate call from closing, with its own entry point. Nothing here checks that a close came
// first; the outcome is whatever release_session answers.
extern "C" int32_t tessoradb_runtime_session_release_v1(uint64_t session,
                                                        TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] { return interface::release_session(session); });
}

// Takes the handle that session_connect wrote, not a session handle. Both are plain 64-bit
// integers, so the compiler cannot catch a mix-up.
extern "C" int32_t tessoradb_runtime_connection_close_v1(uint64_t connection,
                                                         TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] { return interface::close_connection(connection); });
}

extern "C" int32_t tessoradb_runtime_connection_release_v1(uint64_t connection,
                                                           TessoraDbRuntimeErrorV1* error) {
  return interface::run_export(error, [&] { return interface::release_connection(connection); });
}
