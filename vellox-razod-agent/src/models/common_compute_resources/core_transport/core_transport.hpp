// The transport custody: the permission a network client of the agent holds while it works under
// the native core. Every gate passes or refuses with a ResourceError, and each one reads the live
// state of the owner, the pool and the leases, so a gate that passed once can refuse later. Only
// the resource owner makes a custody, and it makes none over the pool of this build: every client
// runs without one, and what the clients meet is the owner's refusal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/sized_thread.hpp"

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/existing_resources/admitted_bootstrap/native_core.hpp"

namespace vellox_razod_agent::origin {
struct OriginPlan;
}  // namespace vellox_razod_agent::origin
namespace vellox_razod_agent::state {
struct PullCommand;
struct ResolvedPull;
}  // namespace vellox_razod_agent::state
namespace vellox_razod_agent::transport {
struct TransportPlan;
}  // namespace vellox_razod_agent::transport
namespace vellox_razod_agent::coverage_relay_owned {
class CoverageRelayAdmission;
}  // namespace vellox_razod_agent::coverage_relay_owned

namespace vellox_razod_agent::common_compute_resources::core_background {
class NativeResolutionJobMemory;
class NativePublicTransportMemory;
}  // namespace vellox_razod_agent::common_compute_resources::core_background

namespace vellox_razod_agent::common_compute_resources::core_transport {

// What a custody is for.
inline constexpr std::uint8_t COORDINATOR = 0;
inline constexpr std::uint8_t COVERAGE_FETCHER = 2;
inline constexpr std::uint8_t COVERAGE_RELAY = 3;
inline constexpr std::uint8_t RESOLUTION_SOURCE = 4;
inline constexpr std::uint8_t ORIGIN_ADAPTERS = 5;
inline constexpr std::uint8_t PUBLIC_PEER = 7;

// How long a request runs between two looks at the gate.
inline constexpr std::chrono::milliseconds GATE_SLICE{100};

// One request in flight, advanced for at most the budget each call; its result once it is done.
// Destroying it abandons the exchange.
template <class R>
using Request = std::function<std::optional<R>(std::chrono::milliseconds budget)>;

// Drives a request in slices of GATE_SLICE, asking `gate_open` before every slice and once after
// the request finished. A closed gate abandons the request (or discards a result that arrived) and
// gives `refusal`. There is no overall deadline: the gate decides how long a request may run.
template <class R>
R run_gated(const std::function<bool()>& gate_open, Request<R> request, R refusal) {
  auto held = std::make_unique<Request<R>>(std::move(request));  // moved once, polled in place
  for (;;) {
    if (!gate_open()) {
      held.reset();
      std::this_thread::yield();
      return refusal;
    }
    std::optional<R> result = (*held)(GATE_SLICE);
    if (!result) continue;
    const bool open = gate_open();
    held.reset();
    std::this_thread::yield();
    if (!open) return refusal;
    return std::move(*result);
  }
}

using Lease = std::shared_ptr<CommonComputeMemoryLease>;
using Flag = std::shared_ptr<std::atomic<bool>>;

// What a custody-holding client reserves before it downloads into memory: the reservation's name
// binds it to the owner and the transfer, its size to the transfer's buffers.
inline constexpr std::uint64_t MAX_COVERAGE_FETCH_BYTES = 67108864;
inline constexpr std::uint64_t RESOLUTION_PHASE_BYTES = 2222981120;
std::uint64_t origin_buffer_bytes(const origin::OriginPlan& plan);  // the plan has files
std::uint64_t coverage_buffer_bytes(std::uint64_t fetch_bytes);
std::string origin_transfer_name(std::string_view owner_id, std::string_view origin_plan_id);
std::string coverage_phase_name(std::string_view owner_id, std::string_view phase_id);
// Streamed: the command's compact text is never held whole.
std::string resolution_phase_name(std::string_view owner_id, const state::PullCommand& command);

class NativeCoreTransportCustody;

// A transport custody of `owner` for one purpose, made through the owner's gates. The SQL pool
// hands none out (RecoveryRequired), and the native core's custody gate never grants, so every
// network client runs without one.
std::unique_ptr<NativeCoreTransportCustody> retain_native_transport(
    CommonComputeResourceOwner& owner, std::uint8_t purpose, ResourceError& error);

struct CoverageAdmission {
  std::unique_ptr<NativeCoreTransportCustody> custody;
  Lease lease;
  std::uint64_t bytes = 0;
};
struct ResolutionAdmission {
  std::unique_ptr<NativeCoreTransportCustody> custody;
  Lease lease;
};

class NativeCoreTransportCustody {
 public:
  NativeCoreTransportCustody(const NativeCoreTransportCustody&) = delete;
  NativeCoreTransportCustody& operator=(const NativeCoreTransportCustody&) = delete;

  std::uint8_t purpose() const { return purpose_; }
  const CommonComputeResourceOwner& owner() const { return owner_; }

  // The central gate. IO class 1 also asks the work leases and the preferences.
  Result require_io(std::uint8_t io_class);
  // The checks every purpose-bound gate opens with.
  Result entry_checks(std::uint8_t purpose);
  Result before_open(std::uint8_t purpose) { return entry_checks(purpose); }
  // Hands the client's builder back unchanged when the gate passes.
  template <class Builder>
  std::optional<Builder> configure_client(Builder builder, ResourceError& error) {
    if (const Result refusal = client_check()) {
      error = *refusal;
      return std::nullopt;
    }
    return builder;
  }
  // Never grants: the public model peer has no custody of its own here.
  Result public_peer();
  // The custody with `lease` covering its buffers; dropped, with the lease, on a refusal.
  static std::unique_ptr<NativeCoreTransportCustody> with_work_memory(
      std::unique_ptr<NativeCoreTransportCustody> custody, Lease lease, ResourceError& error);
  Result retain_work_memory(const std::vector<Lease>& leases);
  Result require_work_buffer_bytes(std::uint64_t bytes);
  // The built-in private endpoints. This build has none: success means that the client uses its
  // regular endpoints; a refusal is the gate's.
  Result compiled_private_origin_endpoint();
  Result compiled_private_resolution_endpoint();

  // Child custodies. Coverage work under an admitted lease: the lease must be the owner's and
  // permitted for work.
  std::unique_ptr<NativeCoreTransportCustody> with_coverage_admission(Lease lease,
                                                                      ResourceError& error);
  // One coverage relay session: the admission's lease becomes the work lease (it must hold a relay
  // worker's memory), and closing the admission closes the custody.
  std::unique_ptr<NativeCoreTransportCustody> relay_child(
      const coverage_relay_owned::CoverageRelayAdmission& admission, ResourceError& error);
  // One native resolution job: the job's retained claim becomes the work lease, and the job's
  // shutdown closes the custody.
  std::optional<ResolutionAdmission> bind_resolution_job(
      const state::PullCommand& command, core_background::NativeResolutionJobMemory& job,
      ResourceError& error);

  // Buffer admissions: a child custody whose work lease is the reservation for one transfer.
  std::unique_ptr<NativeCoreTransportCustody> admit_origin_buffers(const origin::OriginPlan& plan,
                                                                   ResourceError& error);
  // The same, bound to one native resolution job.
  std::unique_ptr<NativeCoreTransportCustody> admit_origin_job_buffers(
      const origin::OriginPlan& plan, core_background::NativeResolutionJobMemory& job,
      ResourceError& error);
  std::optional<CoverageAdmission> admit_coverage_buffers(std::uint64_t fetch_bytes,
                                                          std::string_view phase_id,
                                                          ResourceError& error);
  std::optional<ResolutionAdmission> admit_resolution_buffers(const state::PullCommand& command,
                                                              ResourceError& error);
  // Hands a custody bound to `job` on to the job's public transport admission.
  std::shared_ptr<core_background::NativePublicTransportMemory> admit_public_transport(
      core_background::NativeResolutionJobMemory& job, const state::PullCommand& command,
      const transport::TransportPlan& transport_plan, const origin::OriginPlan& origin_plan,
      const state::ResolvedPull& resolved, ResourceError& error);

  // Runs one request under the custody: refused from inside an asynchronous runtime, one at a time
  // for an owner in installed-programme state, and re-gated around every slice.
  template <class R>
  R block(std::uint8_t io_class, Request<R> request, R refusal) {
    if (platform_contract::native_core::inside_async_runtime()) return refusal;
    ResourceError error{};
    const std::optional<bool> installed = owner_.installed_programme(error);
    if (!installed) return refusal;
    bool expected = false;
    if (*installed && !in_use_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      return refusal;
    }
    struct Release {
      std::atomic<bool>* flag;
      ~Release() {
        if (flag) flag->store(false, std::memory_order_release);
      }
    } release{*installed ? &in_use_ : nullptr};
    return run_gated<R>([this, io_class] { return !require_io(io_class); }, std::move(request),
                        std::move(refusal));
  }

  void set_close_flag(Flag flag) { close_flag_ = std::move(flag); }
  bool job_bound() const { return job_bound_; }
  const Lease& work_lease() const { return work_lease_; }

 private:
  friend std::unique_ptr<NativeCoreTransportCustody> retain_native_transport(
      CommonComputeResourceOwner& owner, std::uint8_t purpose, ResourceError& error);
  friend struct CustodyUnderTest;  // the gates are proved on custodies the owner would not give

  NativeCoreTransportCustody(CommonComputeResourceOwner owner, std::uint8_t purpose)
      : owner_(std::move(owner)), purpose_(purpose) {}
  Result client_check();
  Result work_leases_permitted();
  std::optional<ResolutionAdmission> reserve_buffers(std::uint8_t purpose,
                                                     const std::function<std::string()>& name,
                                                     std::uint64_t bytes, ResourceError& error);

  std::vector<Lease> retained_work_leases_;
  CommonComputeResourceOwner owner_;
  Lease job_lease_;
  Lease work_lease_;
  Flag close_flag_;
  Flag second_close_flag_;
  bool job_bound_ = false;
  std::uint8_t purpose_;
  std::atomic<bool> in_use_{false};
};

// Releases a client's HTTP client, its runtime and its custody, in that order, leaving the slots
// empty. Never inside an asynchronous runtime: there the release runs on a thread of its own,
// named `name`, which this call waits for.
template <class Client, class Runtime>
void drop_http_runtime(std::optional<Client>& client, std::optional<Runtime>& runtime,
                       std::unique_ptr<NativeCoreTransportCustody>& custody, const char* name) {
  struct Held {
    std::optional<Client> client;
    std::optional<Runtime> runtime;
    std::unique_ptr<NativeCoreTransportCustody> custody;
    void release() {
      client.reset();
      runtime.reset();
      custody.reset();
    }
  };
  auto held =
      std::make_unique<Held>(Held{std::exchange(client, std::nullopt),
                                  std::exchange(runtime, std::nullopt), std::move(custody)});
  if (!platform_contract::native_core::inside_async_runtime()) {
    held->release();
    return;
  }
  // Without a thread to hand the release to, the allocation is kept for the life of the process:
  // shutting a runtime down inside an asynchronous context is worse than holding it.
  Held* raw = held.release();
  const std::size_t stack_bytes = raw->custody ? 2097152 : 0;
  try {
    base::SizedThread::start(stack_bytes, name, [raw] {
      const std::unique_ptr<Held> owned(raw);
      try {
        owned->release();
      } catch (...) {  // a fault of the release ends only the release
      }
    }).join();
  } catch (const std::system_error&) {
  }
}

}  // namespace vellox_razod_agent::common_compute_resources::core_transport
