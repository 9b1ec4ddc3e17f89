// What a host hands back through its callback tables: the names a listing
// emits and the status and error record of a callback. Whatever the host
// sends, the adapters answer with a verdict, and an accepted listing is made
// of valid names in strict order within the prefix.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "interface/bucket_storage_adapter.hpp"
#include "interface/host_callback.hpp"
#include "interface/local_storage_adapter.hpp"

using namespace tessoradb;

namespace {

// The host's answer, decoded from the input: a status, a message, and the
// names to emit (separated by NUL bytes).
struct Script {
  // Between -31 and 31 after script_of, and 0 when the input has fewer than four bytes.
  std::int32_t status = 0;
  std::string message;
  std::vector<std::string> names;
};

// Reads four status bytes, then the message up to the first 0x01, then the names. Without a 0x01
// there are no names at all, while a 0x01 as the last byte gives one empty name, so both cases can
// be reached.
Script script_of(std::span<const std::uint8_t> bytes) {
  Script script;
  if (bytes.size() >= 4) {
    std::memcpy(&script.status, bytes.data(), 4);
    // The remainder keeps the sign of the status: 34 becomes 2 and -33 becomes -1.
    script.status %= 32;  // mostly near the defined codes, negatives included
    bytes = bytes.subspan(4);
  }
  std::string rest(bytes.begin(), bytes.end());
  const auto split = rest.find('\x01');
  // With no separator, split is npos and the whole rest becomes the message.
  script.message = rest.substr(0, split);
  if (split != std::string::npos) {
    std::string names = rest.substr(split + 1);
    std::size_t start = 0;
    // The loop runs one step past the last byte so that the end closes the final name: "a", NUL,
    // "b" gives two names, and "a", NUL gives "a" and an empty name.
    for (std::size_t at = 0; at <= names.size(); ++at) {
      if (at == names.size() || names[at] == '\0') {
        script.names.push_back(names.substr(start, at - start));
        start = at + 1;
      }
    }
  }
  return script;
}

// Emits every name before it reports, whatever the status, so an adapter also meets a callback
// that fails after emitting and one that succeeds with a message set. The names and the message
// are lent from the script, which must outlive the call.
std::int32_t answer(void* context, TessoraDbRuntimeEmitV1 emit, void* sink,
                    TessoraDbRuntimeHostErrorV1* error) {
  const auto& script = *static_cast<const Script*>(context);
  for (const auto& name : script.names) {
    TessoraDbRuntimeBytesV1 view{reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
    emit(sink, &view);
  }
  error->message_data = script.message.data();
  error->message_length = script.message.size();
  return script.status;
}

// Builds a complete table whose list, get, head_get and floor_get all replay the script, then
// checks what the adapter makes of list and get.
void check_bucket(const Script& script, std::string_view prefix_text) {
  TessoraDbRuntimeBucketAdapterV1 table;
  tessoradb_runtime_bucket_adapter_init_v1(&table);
  // The cast only fits the table's untyped context; answer reads the script through a const
  // pointer.
  table.context = const_cast<Script*>(&script);
  table.list = [](void* c, const TessoraDbRuntimeBytesV1*, TessoraDbRuntimeEmitV1 emit, void* sink,
                  TessoraDbRuntimeHostErrorV1* error) { return answer(c, emit, sink, error); };
  table.get = [](void* c, const TessoraDbRuntimeBytesV1*, TessoraDbRuntimeEmitV1 emit, void* sink,
                 TessoraDbRuntimeHostErrorV1* error) { return answer(c, emit, sink, error); };
  // This check calls only list and get itself; the callbacks that just return 0 are there to make
  // the table complete.
  table.put = [](void*, const TessoraDbRuntimeBytesV1*, const TessoraDbRuntimeBytesV1*,
                 TessoraDbRuntimeHostErrorV1*) { return 0; };
  table.exists = [](void*, const TessoraDbRuntimeBytesV1*, std::int32_t*,
                    TessoraDbRuntimeHostErrorV1*) { return 0; };
  table.delete_object = [](void*, const TessoraDbRuntimeBytesV1*, TessoraDbRuntimeHostErrorV1*) {
    return 0;
  };
  table.head_get = [](void* c, TessoraDbRuntimeEmitV1 emit, void* sink,
                      TessoraDbRuntimeHostErrorV1* error) { return answer(c, emit, sink, error); };
  table.floor_get = table.head_get;
  table.head_swap = [](void*, std::uint32_t, const TessoraDbRuntimeBytesV1*,
                       const TessoraDbRuntimeBytesV1*, std::int32_t*,
                       TessoraDbRuntimeHostErrorV1*) { return 0; };
  table.floor_swap = table.head_swap;
  table.counters = [](void*, TessoraDbRuntimeBucketCounterSnapshotV1*) {};
  auto bucket = interface::CallbackBucketStorage::from_adapter(&table);
  fuzz::check(bucket.has_value(), "a complete table must be accepted");
  auto prefix = runtime::BucketPrefix::parse(prefix_text);
  if (!prefix) return;
  if (auto keys = (*bucket)->list(*prefix)) {
    // This holds in one direction only: a listing with status 0 may still be refused for its names
    // or their order.
    fuzz::check(script.status == 0, "a listing is accepted only with status 0");
    for (std::size_t at = 0; at < keys->size(); ++at) {
      fuzz::check(prefix->matches((*keys)[at]), "a listed key must lie within the prefix");
      // Strict order also rules out duplicates. The test for the first index comes first because
      // at - 1 would wrap around at 0.
      fuzz::check(at == 0 || (*keys)[at - 1].text() < (*keys)[at].text(),
                  "listed keys must be strictly ascending");
    }
  } else {
    fuzz::check(!keys.error().message().empty(), "a refusal must say why");
  }
  // The script's names now serve as emitted values: one name is one value, while none or two must
  // be refused even with status 0.
  if (auto value = (*bucket)->get(runtime::BucketKey::parse(std::string_view("k")).value())) {
    fuzz::check(script.status == 0 && script.names.size() == 1, "get takes exactly one value");
  }
}

// Replays the script through the local adapter, where read and list share one callback because
// their signatures match. Only the order of an accepted listing is checked here.
void check_local(const Script& script) {
  TessoraDbRuntimeLocalAdapterV1 table;
  tessoradb_runtime_local_adapter_init_v1(&table);
  table.context = const_cast<Script*>(&script);
  table.read = [](void* c, const TessoraDbRuntimeBytesV1*, TessoraDbRuntimeEmitV1 emit, void* sink,
                  TessoraDbRuntimeHostErrorV1* error) { return answer(c, emit, sink, error); };
  table.list = table.read;
  table.commit = [](void*, const TessoraDbRuntimeBytesV1*, const TessoraDbRuntimeLocalOperationV1*,
                    std::uint64_t, std::uint32_t*, TessoraDbRuntimeHostErrorV1*) { return 0; };
  table.close = [](void*, TessoraDbRuntimeHostErrorV1*) { return 0; };
  table.counters = [](void*, TessoraDbRuntimeLocalCounterSnapshotV1*) {};
  // The context is the caller's script, which the store does not own, so there is nothing to
  // release.
  table.destroy = [](void*) {};
  auto store = interface::CallbackLocalStorage::take_over(table);
  if (auto names = store->list(runtime::LocalPrefix::empty())) {
    for (std::size_t at = 1; at < names->size(); ++at) {
      fuzz::check((*names)[at - 1].text() < (*names)[at].text(),
                  "listed names must be strictly ascending");
    }
  }
}

// Checks the status translation on its own, without an adapter around it. The equality works both
// ways: status 0 must succeed even with a message set, and any other status must fail even with an
// empty one.
void check_host_result(const Script& script) {
  constexpr interface::HostResultTexts kTexts {
    "size", "version", "unknown", "message", "returned {}"
  };
  auto record = interface::fresh_host_error();
  record.message_data = script.message.data();
  record.message_length = script.message.size();
  auto verdict = interface::host_result(script.status, record, kTexts);
  fuzz::check(verdict.has_value() == (script.status == 0), "only status 0 succeeds");
  if (!verdict) fuzz::check(!verdict.error().message().empty(), "a failure carries a message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto script = script_of(fuzz::input(data, size));
  check_host_result(script);
  // The same script runs under two prefixes, so a name such as branch/a is also tried against
  // chunks/, where it does not belong.
  check_bucket(script, "");
  check_bucket(script, "chunks/");
  check_local(script);
  return 0;
}
