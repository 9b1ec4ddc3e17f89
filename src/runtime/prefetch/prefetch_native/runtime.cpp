#include <utility>

#include "runtime/prefetch/prefetch_native.hpp"

namespace tessoradb::runtime {
namespace prefetch_native {
struct Shared {};
struct Pool {};

namespace {
TessoraDbRuntimeError not_yet_available() {
  return {ErrorKind::Unavailable, "native prefetch runtime is not available yet"};
}
}  // namespace
}  // namespace prefetch_native

using prefetch_native::not_yet_available;

Result<NativePrefetchRuntime> NativePrefetchRuntime::with_installer(
    const RemoteReader& reader, PrefetchOptions options, std::uint64_t runtime_id,
    std::shared_ptr<PrefetchInstallSubmitter> installer) {
  return with_clock(reader, std::move(options), runtime_id, std::move(installer),
                    std::make_shared<PlatformMonotonicClock>());
}

Result<NativePrefetchRuntime> NativePrefetchRuntime::with_clock(
    const RemoteReader&, PrefetchOptions, std::uint64_t, std::shared_ptr<PrefetchInstallSubmitter>,
    std::shared_ptr<const MonotonicClock>) {
  return fail(not_yet_available());
}

NativePrefetchRuntime::NativePrefetchRuntime(std::shared_ptr<prefetch_native::Shared> shared,
                                             std::shared_ptr<prefetch_native::Pool> pool)
    : shared_(std::move(shared)), pool_(std::move(pool)) {}
NativePrefetchRuntime::NativePrefetchRuntime(NativePrefetchRuntime&&) noexcept = default;
NativePrefetchRuntime::~NativePrefetchRuntime() = default;

std::uint64_t NativePrefetchRuntime::runtime_id() const noexcept { return 0; }
Result<void> NativePrefetchRuntime::begin_statement(StatementHint) const {
  return fail(not_yet_available());
}
Result<void> NativePrefetchRuntime::end_statement(std::optional<ResidentBase>) const {
  return fail(not_yet_available());
}
Result<void> NativePrefetchRuntime::bind_generation(PinnedRevisionRead, std::set<Digest>,
                                                    std::uint64_t) const {
  return fail(not_yet_available());
}
Result<void> NativePrefetchRuntime::fail_resolution() const { return fail(not_yet_available()); }
Result<void> NativePrefetchRuntime::observe_success(std::uint64_t) const {
  return fail(not_yet_available());
}
Result<void> NativePrefetchRuntime::enter_foreground() const { return fail(not_yet_available()); }
Result<void> NativePrefetchRuntime::leave_foreground() const { return fail(not_yet_available()); }
Result<void> NativePrefetchRuntime::apply_demand_install(PrefetchInstallReport, bool) const {
  return fail(not_yet_available());
}
Result<Bytes> NativePrefetchRuntime::demand(RemoteReader&, std::uint64_t, const Digest&) const {
  return fail(not_yet_available());
}
Result<void> NativePrefetchRuntime::fail_demand_install() const {
  return fail(not_yet_available());
}
Result<std::optional<PrefetchInstallGeneration>> NativePrefetchRuntime::install_generation()
    const {
  return fail(not_yet_available());
}
Result<bool> NativePrefetchRuntime::pinned_holds(std::uint64_t, const Digest&) const {
  return fail(not_yet_available());
}
Result<PrefetchStatus> NativePrefetchRuntime::status() const { return fail(not_yet_available()); }
Result<void> NativePrefetchRuntime::close() const { return {}; }
void NativePrefetchRuntime::poison_coordination_lock_for_testing() const {}

}  // namespace tessoradb::runtime
