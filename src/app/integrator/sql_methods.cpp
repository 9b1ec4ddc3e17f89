#include "app/integrator/sql_methods.hpp"

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/integrator/call_discipline.hpp"
#include "app/integrator/client_errors.hpp"
#include "app/integrator/connection.hpp"
#include "app/integrator/session.hpp"
#include "runtime/domain/handed_bindings.hpp"

namespace tessoradb::app::integrator {

namespace {

// A rows buffer the runtime handed over, for the values decoded out of it to
// share: once one does, the last of them to go gives it back.
class SharedRuntimeBuffer final : public RowsBuffer {
 public:
  SharedRuntimeBuffer(const RuntimeApi& api, const TessoraDbRuntimeBufferV1& buffer) noexcept
      : release_(api.buffer_release), buffer_(buffer) {}

  std::shared_ptr<const void> keeper() override {
    if (!keeper_) {
      // Nothing can be reported where the last value goes: the release of
      // a token the runtime gave fails only with its registry broken, and
      // the rows it answered were read whole before.
      keeper_ = std::shared_ptr<const void>(
          buffer_.data, [release = release_, token = buffer_.token](const void*) {
            release(token, nullptr);
          });
    }
    return keeper_;
  }
  // Whether a value took the buffer over, so that it is not to be released now.
  bool kept() const noexcept { return keeper_ != nullptr; }

 private:
  decltype(RuntimeApi::buffer_release) release_;
  TessoraDbRuntimeBufferV1 buffer_;
  std::shared_ptr<const void> keeper_;
};

// As `take_buffer` then `decode_rows`, but decoded where the runtime holds
// the bytes: small values are copied and the buffer released at once, a
// failed release replacing whatever the decoding gave; large texts and
// blobs share the buffer, which then goes back with the last of them.
Result<SqliteRows> take_rows(const RuntimeApi& api, const TessoraDbRuntimeBufferV1& buffer) {
  if (buffer.length > 0 && buffer.data == nullptr) {
    if (auto released = release_owned_buffer(api, buffer.token); !released) {
      return std::unexpected(std::move(released.error()));
    }
    return std::unexpected(invalid_owned_buffer());
  }
  SharedRuntimeBuffer shared(api, buffer);
  Result<SqliteRows> rows =
      decode_rows(buffer.length > 0 ? std::span(buffer.data, buffer.length)
                                    : std::span<const std::uint8_t>(),
                  buffer.token != 0 ? &shared : nullptr);
  if (shared.kept()) return rows;
  if (auto released = release_owned_buffer(api, buffer.token); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return rows;
}

// The bytes a call encodes its bindings into, kept per thread between
// calls so that a statement run many times does not allocate them each
// time. A call made on this thread while another holds them (from a host
// callback) takes fresh ones.
class BindingScratch {
 public:
  BindingScratch() noexcept : bytes_(std::exchange(kept(), Bytes())) {}
  ~BindingScratch() {
    if (bytes_.capacity() <= kLargestKept) kept() = std::move(bytes_);
  }
  BindingScratch(const BindingScratch&) = delete;
  BindingScratch& operator=(const BindingScratch&) = delete;

  Bytes& bytes() noexcept { return bytes_; }

 private:
  // Not chosen by a benchmark: the usual bindings, a few dozen bytes, fit
  // many times over, while a thread that once bound a large value does not
  // keep its buffer for good.
  static constexpr std::size_t kLargestKept = 64 * 1024;
  static Bytes& kept() noexcept {
    thread_local Bytes scratch;
    return scratch;
  }

  Bytes bytes_;
};

// What a call passes the runtime for its bindings: their "SVB1" bytes,
// those they were encoded into already or written into scratch bytes; for
// bindings lent from the host, the view under which they are handed over
// on this thread (runtime/domain/handed_bindings.hpp) until this ends, so
// that a large value is never written into an encoding.
class CallBindings {
 public:
  Result<void> take(const Bindings& bindings) {
    if (const runtime::SqliteBindings* lent = bindings.as_lent()) {
      bytes_ = handed_.emplace(*lent).view();
    } else if (const EncodedBindings* encoded = bindings.as_encoded()) {
      bytes_ = encoded->bytes();
    } else if (auto written = bindings.encode_into(scratch_.bytes()); !written) {
      return std::unexpected(std::move(written.error()));
    } else {
      bytes_ = scratch_.bytes();
    }
    return {};
  }
  TessoraDbRuntimeBytesV1 view() const noexcept { return byte_view(bytes_); }

 private:
  BindingScratch scratch_;
  std::optional<runtime::HandedBindings> handed_;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

template <class Owner>
Result<SqliteRows> SqlMethods<Owner>::run_statement(std::string_view sql, const Bindings& bindings,
                                                    bool may_commit) {
  CallBindings passed;
  if (auto taken = passed.take(bindings); !taken) return std::unexpected(std::move(taken.error()));
  auto admitted = owner().admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = owner().runtime_api();
  const TessoraDbRuntimeBytesV1 sql_view = byte_view(sql);
  const TessoraDbRuntimeBytesV1 bindings_view = passed.view();
  TessoraDbRuntimeBufferV1 rows{};
  auto called = checked_call(api, api.*Owner::sql_exports().execute, admitted->handle, &sql_view,
                             &bindings_view, &rows);
  if (!called) return std::unexpected(std::move(called.error()));
  auto decoded = take_rows(api, rows);
  if (!decoded) return decoded;
  if (may_commit) owner().after_write();
  return decoded;
}

template <class Owner>
Result<MutationResult> SqlMethods<Owner>::execute_mutation(std::string_view sql,
                                                           const Bindings& bindings) {
  CallBindings passed;
  if (auto taken = passed.take(bindings); !taken) return std::unexpected(std::move(taken.error()));
  auto admitted = owner().admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = owner().runtime_api();
  const TessoraDbRuntimeBytesV1 sql_view = byte_view(sql);
  const TessoraDbRuntimeBytesV1 bindings_view = passed.view();
  TessoraDbRuntimeBufferV1 rows{};
  std::uint64_t changes = 0;
  std::uint32_t has_last_insert = 0;
  std::int64_t last_insert_rowid = 0;
  auto called =
      checked_call(api, api.*Owner::sql_exports().execute_mutation, admitted->handle, &sql_view,
                   &bindings_view, &rows, &changes, &has_last_insert, &last_insert_rowid);
  if (!called) return std::unexpected(std::move(called.error()));
  auto decoded = take_rows(api, rows);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  MutationResult result{std::move(*decoded), changes,
                        decode_mutation_last_insert(has_last_insert, last_insert_rowid)};
  owner().after_write();
  return result;
}

template <class Owner>
Result<SqliteRows> SqlMethods<Owner>::transaction(std::span<const TransactStatement> statements,
                                                  TransactionMode mode) {
  std::vector<Bytes> encoded;
  encoded.reserve(statements.size());
  for (const TransactStatement& statement : statements) {
    auto bindings = statement.bindings.encode();
    if (!bindings) return std::unexpected(std::move(bindings.error()));
    encoded.push_back(std::move(*bindings));
  }
  std::vector<TessoraDbRuntimeStatementCallV1> calls(statements.size());
  for (std::size_t index = 0; index < statements.size(); ++index) {
    TessoraDbRuntimeStatementCallV1& call = calls[index];
    call.size = sizeof call;
    call.version = 1;
    const TessoraDbRuntimeBytesV1 sql = byte_view(statements[index].sql);
    call.sql_data = reinterpret_cast<const char*>(sql.data);
    call.sql_length = sql.length;
    const TessoraDbRuntimeBytesV1 bindings = byte_view(encoded[index]);
    call.bindings_data = bindings.data;
    call.bindings_length = bindings.length;
  }
  auto admitted = owner().admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = owner().runtime_api();
  TessoraDbRuntimeBufferV1 rows{};
  auto called =
      checked_call(api, api.*Owner::sql_exports().transact, admitted->handle,
                   calls.empty() ? nullptr : calls.data(), static_cast<std::uint64_t>(calls.size()),
                   static_cast<std::uint32_t>(mode) + 1, &rows);
  if (!called) return std::unexpected(std::move(called.error()));
  auto decoded = take_rows(api, rows);
  if (!decoded) return decoded;
  owner().after_write();
  return decoded;
}

template <class Owner>
Result<std::optional<std::int64_t>> SqlMethods<Owner>::last_insert() {
  auto admitted = owner().admit(CallScope::Skip);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = owner().runtime_api();
  std::uint32_t present = 0;
  std::int64_t rowid = 0;
  auto called =
      checked_call(api, api.*Owner::sql_exports().last_insert, admitted->handle, &present, &rowid);
  if (!called) return std::unexpected(std::move(called.error()));
  return decode_last_insert(present, rowid);
}

template <class Owner>
Result<bool> SqlMethods<Owner>::in_transaction() {
  auto admitted = owner().admit(CallScope::Skip);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = owner().runtime_api();
  std::uint32_t state = 0;
  auto called =
      checked_call(api, api.*Owner::sql_exports().transaction_state, admitted->handle, &state);
  if (!called) return std::unexpected(std::move(called.error()));
  return transaction_state(state);
}

template <class Owner>
Result<StatementInfo> SqlMethods<Owner>::statement_info(std::string_view sql) {
  auto admitted = owner().admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = owner().runtime_api();
  const TessoraDbRuntimeBytesV1 sql_view = byte_view(sql);
  std::uint32_t readonly = 0;
  std::uint32_t parameter_count = 0;
  auto called = checked_call(api, api.*Owner::sql_exports().statement_info, admitted->handle,
                             &sql_view, &readonly, &parameter_count);
  if (!called) return std::unexpected(std::move(called.error()));
  auto flag = decode_readonly_flag(readonly);
  if (!flag) return std::unexpected(std::move(flag.error()));
  return StatementInfo{*flag, parameter_count};
}

template <class Owner>
Result<StatementMetadata> SqlMethods<Owner>::statement_metadata(std::string_view sql) {
  auto admitted = owner().admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = owner().runtime_api();
  const TessoraDbRuntimeBytesV1 sql_view = byte_view(sql);
  std::uint32_t readonly = 0;
  std::uint32_t parameter_count = 0;
  TessoraDbRuntimeBufferV1 columns{};
  auto called = checked_call(api, api.*Owner::sql_exports().statement_metadata, admitted->handle,
                             &sql_view, &readonly, &parameter_count, &columns);
  if (!called) return std::unexpected(std::move(called.error()));
  // The buffer is taken (and so released) before any flag is judged.
  auto decoded = take_rows(api, columns);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto flag = decode_readonly_flag(readonly);
  if (!flag) return std::unexpected(std::move(flag.error()));
  return StatementMetadata{*flag, parameter_count, std::move(*decoded)};
}

template <class Owner>
Result<std::optional<StatementPragma>> SqlMethods<Owner>::statement_pragma(std::string_view sql) {
  auto admitted = owner().admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = owner().runtime_api();
  const TessoraDbRuntimeBytesV1 sql_view = byte_view(sql);
  std::uint32_t present = 0;
  TessoraDbRuntimeBufferV1 name{};
  std::uint32_t has_argument = 0;
  auto called = checked_call(api, api.*Owner::sql_exports().statement_pragma, admitted->handle,
                             &sql_view, &present, &name, &has_argument);
  if (!called) return std::unexpected(std::move(called.error()));
  // The name buffer is released on every path; its bytes count only when the
  // statement invokes a PRAGMA.
  auto name_bytes = take_buffer(api, name);
  if (present == 0) return std::nullopt;
  if (auto flag = strict_flag(present, "pragma"); !flag) {
    return std::unexpected(std::move(flag.error()));
  }
  if (!name_bytes) return std::unexpected(std::move(name_bytes.error()));
  auto text = returned_text(*name_bytes, "pragma name");
  if (!text) return std::unexpected(std::move(text.error()));
  auto argument = strict_flag(has_argument, "pragma value");
  if (!argument) return std::unexpected(std::move(argument.error()));
  return StatementPragma{std::move(*text), *argument};
}

template <class Owner>
Result<bool> SqlMethods<Owner>::statement_readonly(std::string_view sql) {
  auto admitted = owner().admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = owner().runtime_api();
  const TessoraDbRuntimeBytesV1 sql_view = byte_view(sql);
  std::uint32_t readonly = 0;
  auto called = checked_call(api, api.*Owner::sql_exports().statement_readonly, admitted->handle,
                             &sql_view, &readonly);
  if (!called) return std::unexpected(std::move(called.error()));
  return decode_readonly_flag(readonly);
}

template <class Owner>
Result<void> SqlMethods<Owner>::initialize_busy_timeout(std::uint64_t milliseconds) {
  auto admitted = owner().admit(CallScope::Enter);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const RuntimeApi& api = owner().runtime_api();
  auto called = checked_call(api, api.*Owner::sql_exports().initialize_busy_timeout,
                             admitted->handle, milliseconds);
  if (!called) return called;
  owner().after_write();
  return {};
}

template <class Owner>
Result<CheckpointResult> SqlMethods<Owner>::checkpoint() {
  auto record = read_record<TessoraDbRuntimeCheckpointResultV1>(Owner::sql_exports().checkpoint);
  if (!record) return std::unexpected(std::move(record.error()));
  return decode_checkpoint_result(*record);
}

template <class Owner>
Result<std::optional<CheckpointStatus>> SqlMethods<Owner>::checkpoint_status() {
  auto record =
      read_record<TessoraDbRuntimeCheckpointStatusV1>(Owner::sql_exports().checkpoint_status);
  if (!record) return std::unexpected(std::move(record.error()));
  return decode_checkpoint_status(*record);
}

template <class Owner>
Result<std::optional<PrefetchStatus>> SqlMethods<Owner>::prefetch_status() {
  auto record = read_record<TessoraDbRuntimePrefetchStatusV1>(Owner::sql_exports().prefetch_status);
  if (!record) return std::unexpected(std::move(record.error()));
  return decode_prefetch_status(*record);
}

template class SqlMethods<Session>;
template class SqlMethods<Connection>;

}  // namespace tessoradb::app::integrator
