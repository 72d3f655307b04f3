// The resource owner: the agent's single authority over CPU threads, RAM and GPU memory. Every
// piece of heavy work reserves what it needs through it before it starts and holds a claim (a
// child process's) or a memory lease (bytes the agent itself keeps) while it runs; the owner
// proves on every operation that it still owns the pool.
//
// The owner is a cheap handle: clones share one pool behind one mutex, one GPU-inventory cache
// behind its own (only ever try-locked, never while the pool mutex is held) and the start-up
// custody. Its pool is the common agent state store. The native core, the alternative backend,
// never grants a custody (its custody gate refuses whatever it finds), so no pool of this build is
// native: the transport, factory and control custodies are refused with their codes and every
// client and store runs without one. Errors are ResourceError values; nothing here throws but
// std::bad_alloc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vellox-razod-agent/src/documents/common_compute_host_pressure/common_compute_host_pressure.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/resource_ids.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/runner_plan.hpp"
#include "vellox-razod-agent/src/resources/native_gpu_inventory/native_gpu_inventory.hpp"
#include "vellox-razod-agent/src/resources/platform_contract/common_agent_state_store.hpp"

namespace vellox_razod_agent::common_compute_resources {

namespace core_control {
class NativeCoreControlCustody;
class MetadataReservation;
struct ControlGate;
}  // namespace core_control

using common_compute_host_pressure::CommonComputeHostPressure;
using native_process_scope::NativeProcessScope;
using physical_resources::CommonAgentProduct;
using physical_resources::PhysicalResourceBudget;
using physical_resources::PhysicalResources;
using physical_resources::ResourceClaim;
using platform_contract::CommonAgentStateStore;
using Result = std::optional<ResourceError>;  // none is success

// What the owner asks of the machine, replaceable in tests.
struct OwnerSeams {
  std::function<std::optional<CommonComputeHostPressure>(const std::filesystem::path&)> pressure =
      CommonComputeHostPressure::sample;
  std::function<std::optional<std::uint64_t>()> parallelism;  // the process's processors
  // The current GPU inventory (the cache reads again when stale); none when there is none.
  std::function<std::shared_ptr<const native_gpu_inventory::NativeGpuInventory>()> gpus;
  std::function<std::optional<std::uint64_t>()> wall_clock = now_unix;
  std::function<native_gpu_inventory::Clock::time_point()> monotonic =
      native_gpu_inventory::Clock::now;
  static OwnerSeams host();  // the machine itself
};

// The start-up's custody of the shared runtime: revalidated before owner operations.
using RuntimeCustody = std::function<bool()>;

struct CapacityBudget {
  PhysicalResourceBudget budget;
  CommonComputeHostPressure pressure;
};

struct CpuMemory {
  bool may_start = false;
  std::uint64_t ram_bytes = 0;
};

struct CudaCapacity {
  std::uint8_t devices = 0;
  std::uint64_t total_usable_bytes = 0;
  std::uint64_t largest_usable_bytes = 0;
};

struct ResidentProfile {
  std::uint32_t cpu_threads = 0;
  std::uint64_t ram_bytes = 0;
  std::optional<std::string> gpu_id;
  std::uint64_t gpu_bytes = 0;
};

class CommonComputeResourceClaim;
class CommonComputeMemoryLease;

// What the native core reads of the installed control programme.
struct NativeInstalledControlFacts {
  std::optional<std::uint64_t> core_work_memory_bytes;
};

class CommonComputeResourceOwner {
 public:
  // Takes an open store over an existing database (one opened as a resource connection) as its
  // pool; the owner id must be 64 lower-case hexadecimal digits.
  static std::optional<CommonComputeResourceOwner> from_owned_existing_ai_state(
      std::unique_ptr<CommonAgentStateStore> store, std::string owner_id, OwnerSeams seams,
      ResourceError& error);
  // Opens a second resource connection to the database `store` holds and makes it the pool.
  static std::optional<CommonComputeResourceOwner> from_existing_adopted_ai_state(
      CommonAgentStateStore& store, std::string owner_id, OwnerSeams seams, ResourceError& error);
  // The start-up path: the custody must hold, and the owner must pair with `store`.
  static std::optional<CommonComputeResourceOwner> from_running_startup_state(
      CommonAgentStateStore& store, std::string owner_id, RuntimeCustody custody, OwnerSeams seams,
      ResourceError& error);

  const std::string& owner_id() const { return owner_id_; }
  // The same pool under the same owner epoch.
  bool same_owner(const CommonComputeResourceOwner& other) const noexcept {
    return shared_ == other.shared_ && owner_id_ == other.owner_id_;
  }
  const std::filesystem::path& state_root() const { return state_root_; }

  // ---- Ownership ----
  Result verify_current_owner(std::string_view owner_id);
  Result verify_adopted_binding();
  Result verify_adopted_pair(CommonAgentStateStore& store, std::string_view owner_id);
  std::optional<bool> native_authority_selected(ResourceError& error);
  // Whether the owner serves the installed native programme: only a native pool whose custody
  // holds does, so the SQL pool answers false.
  std::optional<bool> installed_programme(ResourceError& error);
  std::optional<bool> installed_cached_origin_resume_permitted(ResourceError& error);
  // Under the pool lock: the native core's custody and owner gates, which the transport and
  // factory custodies ask before every use. The SQL pool has no native custody and answers
  // `sql_pool`.
  Result native_custody_gate(ResourceError sql_pool);
  // The factory custody a store of `kind` at `path` opens under. Success without a custody on the
  // SQL pool: its stores open the ordinary way. The factory and transport custodies themselves are
  // retained over these gates by core_factory and core_transport, which build on the owner.
  Result core_factory_custody(std::uint8_t kind, const std::filesystem::path& path);
  // The product class native infrastructure memory is reserved under; only the native core has one.
  std::optional<CommonAgentProduct> native_infrastructure_product(ResourceError& error);
  // The SQL pool never holds a native factory or control custody.
  Result retain_native_factory(std::uint8_t kind, const std::filesystem::path& path);
  // No control memory is ever handed out: even a passing gate gives CapacityUnavailable, and the
  // control custody draws its memory from the metadata pool instead.
  Result retain_native_control_memory();
  // Memory from the native core's metadata pool; the SQL pool has none (RecoveryRequired).
  std::shared_ptr<core_control::MetadataReservation> retain_native_metadata_memory(
      std::uint64_t bytes, ResourceError& error);
  // The control custody when the native authority is selected; on the SQL pool none (a null
  // custody with no error).
  Result native_control_custody_if_selected(
      std::unique_ptr<core_control::NativeCoreControlCustody>& custody);
  // Whether installed product inference may run: false on the SQL pool; a failed binding check
  // gives Invalid and a poisoned lock CapacityStale.
  std::optional<bool> installed_product_inference_permitted(ResourceError& error);
  // The installed control programme's facts; only a native pool with a programme has them
  // (RecoveryRequired).
  std::optional<NativeInstalledControlFacts> native_installed_control_facts(ResourceError& error);
  // "agent-state.models" and "agent-state.staging" under the state root.
  std::pair<std::filesystem::path, std::filesystem::path> runtime_model_roots() const;

  // ---- Capacity ----
  std::optional<CapacityBudget> capacity(ResourceError& error);
  std::optional<CapacityBudget> capacity_for_residency(bool include_gpus, ResourceError& error);
  std::optional<CommonComputeHostPressure> service_pressure(const std::filesystem::path& path,
                                                            ResourceError& error);
  std::optional<CpuMemory> available_cpu_memory(ResourceError& error);
  std::shared_ptr<const native_gpu_inventory::NativeGpuInventory> native_gpus(ResourceError& error);
  bool background_ready(bool require_devices);
  std::optional<CudaCapacity> cuda_capacity(std::uint64_t per_gpu_bytes, ResourceError& error);

  // ---- Preferences ----
  std::optional<resource_preferences::CommonResourcePreferences> resource_preferences(
      resource_preferences::CommonResourcePreferencesError& error);
  std::optional<resource_preferences::CommonResourcePreferences> update_resource_preferences(
      const resource_preferences::CommonResourcePreferencesUpdate& update,
      resource_preferences::CommonResourcePreferencesError& error);

  // ---- Reservations ----
  std::unique_ptr<CommonComputeResourceClaim> reserve_runner(
      const common_compute_runtime::CommonComputeExecutionSpec& spec,
      const CommonComputeRunnerResourcePlan& plan, bool allow_fewer_threads,
      CommonAgentProduct product, ResourceError& error);
  std::unique_ptr<CommonComputeResourceClaim> reserve_result_consumer_for_product(
      const common_compute_runtime::CommonComputeExecutionSpec& spec,
      const CommonComputeRunnerResourcePlan& plan, CommonAgentProduct product,
      ResourceError& error);
  std::unique_ptr<CommonComputeResourceClaim> reserve_ai_result_consumer_with_parent_memory(
      const common_compute_runtime::CommonComputeExecutionSpec& spec,
      const CommonComputeRunnerResourcePlan& plan,
      const CommonComputeAiConsumerParentMemory& parent_memory, ResourceError& error);
  std::unique_ptr<CommonComputeResourceClaim> reserve_resident_with_identity(
      CommonAgentProduct product, std::string_view context,
      const std::optional<std::string>& localize_job_sha256, const ResidentProfile& profile,
      bool cpu_codec, ResourceError& error);
  std::shared_ptr<CommonComputeMemoryLease> reserve_in_process_memory(CommonAgentProduct product,
                                                                      std::string_view context,
                                                                      std::uint64_t bytes,
                                                                      ResourceError& error);

 private:
  friend class CommonComputeResourceClaim;
  friend class CommonComputeMemoryLease;
  friend struct core_control::ControlGate;

  struct Shared {
    std::mutex pool_mutex;
    bool poisoned = false;
    std::unique_ptr<CommonAgentStateStore> pool;
    std::mutex gpu_mutex;
    std::atomic<bool> flag{false};
    RuntimeCustody custody;
    OwnerSeams seams;
  };

  // The pool mutex held; a thread that leaves it while unwinding from a fault marks it poisoned.
  class PoolLock {
   public:
    explicit PoolLock(Shared& shared);
    ~PoolLock();
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
    bool poisoned() const { return shared_.poisoned; }
    CommonAgentStateStore& store() { return *shared_.pool; }

   private:
    Shared& shared_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  CommonComputeResourceOwner(std::shared_ptr<Shared> shared, std::string owner_id,
                             std::filesystem::path state_root)
      : shared_(std::move(shared)),
        owner_id_(std::move(owner_id)),
        state_root_(std::move(state_root)) {}

  bool custody_holds() const { return !shared_->custody || shared_->custody(); }
  std::optional<std::uint64_t> now(ResourceError& error) const;
  Result ownership_check();
  Result binding_check();
  PhysicalResourceBudget empty_budget(std::uint64_t now) const;
  std::unique_ptr<CommonComputeResourceClaim> reserve(
      const physical_resources::ResourceClaimRequest& request, const CapacityBudget& capacity,
      std::optional<std::string> spec_id, ResourceError& error);

  std::shared_ptr<Shared> shared_;
  std::string owner_id_;
  std::filesystem::path state_root_;
};

// The claim a reservation hands out. It follows the child process that uses it: marked starting
// before the spawn, bound to the child's scope, finished at the end. Dropped, a RESERVED claim is
// released and a STARTING or ACTIVE one marked for recovery, so resources of work that may still
// run are never counted free. Used by one thread at a time.
class CommonComputeResourceClaim {
 public:
  CommonComputeResourceClaim(ResourceClaim stored, CommonComputeResourceOwner owner,
                             std::optional<std::string> execution_spec_id)
      : stored_(std::move(stored)),
        owner_(std::move(owner)),
        execution_spec_id_(std::move(execution_spec_id)) {}
  ~CommonComputeResourceClaim();
  CommonComputeResourceClaim(const CommonComputeResourceClaim&) = delete;
  CommonComputeResourceClaim& operator=(const CommonComputeResourceClaim&) = delete;

  const ResourceClaim& stored() const { return stored_; }
  bool can_start(const common_compute_runtime::CommonComputeExecutionSpec& spec) const;
  Result begin_spawn();
  Result bind(const NativeProcessScope& scope);
  Result spawn_failed(bool child_started);
  // The digest of the holder's scope, proved ended, that lets finish release an ACTIVE claim.
  void set_release_custody_sha256(std::string digest) { release_custody_ = std::move(digest); }
  Result finish();
  Result park_resident_cpu(const NativeProcessScope& scope);
  Result reacquire_resident_cpu(const NativeProcessScope& scope);
  bool currently_permitted();

  struct CudaBinding {
    std::string binding;  // "GPU-" and the device's uuid
    std::string sha256;
  };
  // None without GPUs; Invalid for several GPUs or another id form.
  std::optional<CudaBinding> cuda_binding(ResourceError& error) const;

 private:
  friend class CommonComputeResourceOwner;
  friend class CommonComputeMemoryLease;

  Result resident_scope_check(const NativeProcessScope& scope, std::string& digest) const;
  Result release(const physical_resources::ResourceReleaseProof& proof);

  ResourceClaim stored_;
  CommonComputeResourceOwner owner_;
  std::optional<std::string> execution_spec_id_;
  std::optional<std::string> release_custody_;
};

// Bytes the agent keeps in memory on the owner's account: a claim bound to the agent's own process,
// released when the last holder lets go. Holders on any thread ask it again and again whether they
// may go on; each check takes the pool mutex once.
class CommonComputeMemoryLease {
 public:
  CommonComputeMemoryLease(NativeProcessScope scope,
                           std::unique_ptr<CommonComputeResourceClaim> claim)
      : scope_(std::move(scope)), claim_(std::move(claim)) {}
  ~CommonComputeMemoryLease();
  CommonComputeMemoryLease(const CommonComputeMemoryLease&) = delete;
  CommonComputeMemoryLease& operator=(const CommonComputeMemoryLease&) = delete;

  const ResourceClaim& claim() const { return claim_->stored(); }
  // Held in `owner`'s pool on its account.
  bool belongs_to(const CommonComputeResourceOwner& owner) const;
  CommonComputeResourceOwner owner() const;  // the owner the claim was reserved from
  bool currently_permitted() const;
  bool currently_permitted_for_work() const;
  bool currently_permitted_for_threads(std::uint32_t threads) const;
  bool currently_permitted_with(const CommonComputeMemoryLease& other, std::uint8_t mode,
                                std::uint32_t threads) const;

 private:
  bool limits_allow(std::optional<std::uint32_t> threads) const;

  NativeProcessScope scope_;
  // Checks only read the claim's record; the last holder's release is the one change.
  std::unique_ptr<CommonComputeResourceClaim> claim_;
};

}  // namespace vellox_razod_agent::common_compute_resources
