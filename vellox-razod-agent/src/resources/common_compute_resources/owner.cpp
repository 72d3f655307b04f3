/*
 * Measures the memory, threads and GPU memory the host can give, and turns requests for them into
 * claims kept in a SQL store. A request passes through capacity(), which checks custody and reads
 * the clock and the host, then through the store's view of what is still available, and ends in
 * reserve(), which records the claim. Copies of an owner work on one Shared block that holds the
 * store, the seams, a pool mutex, a GPU mutex and a poison flag. capacity(), reserve() and the
 * ownership checks take the pool lock themselves, so the code here calls them with that lock
 * released.
 */
#include <algorithm>
#include <exception>

#include "platform/host_memory.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/core_control/core_control.hpp"

namespace vellox_razod_agent::common_compute_resources {
namespace {

using common_compute_runtime::is_digest_text;
using native_gpu_inventory::NativeGpuInventory;
using physical_resources::ResourceClaimRequest;
using physical_resources::ResourceLifecycle;
using physical_resources::SAFE_LIMIT;
using resource_preferences::CommonResourcePreferencesError;

constexpr std::uint64_t MIB = 1048576;
constexpr std::uint64_t MIN_HEADROOM = common_compute_host_pressure::MIN_HEADROOM;

// Compares part by part, so a doubled separator makes no difference: a//b matches a/b. Nothing is
// resolved on disk, so a/x/../b does not match a/b.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The request and the headroom floor are tested separately, not added up. A request above the
// floor needs its own size in usable memory, and a smaller one still needs the full floor. Free
// storage has to meet the same floor, even when no memory is asked for.
bool pressure_allows(const CommonComputeHostPressure& pressure, std::uint64_t memory = 0) {
  const std::uint64_t usable = pressure.usable_memory_bytes();
  return usable >= memory && usable >= MIN_HEADROOM && pressure.free_storage_bytes >= MIN_HEADROOM;
}

}  // namespace

OwnerSeams OwnerSeams::host() {
  OwnerSeams seams;
  seams.parallelism = platform::host_memory::available_parallelism;
  // The lambda holds the cache through a shared pointer, so copies of these seams read one
  // inventory cache. Seams that are not set here keep their defaults from OwnerSeams.
  auto cache = std::make_shared<native_gpu_inventory::NativeGpuInventoryCache>();
  seams.gpus = [cache] { return cache->read(); };
  return seams;
}

// Records how many exceptions are in flight at entry, so the destructor can tell one raised under
// the lock from one that was already unwinding when the lock was taken.
CommonComputeResourceOwner::PoolLock::PoolLock(Shared& shared)
    : shared_(shared), lock_(shared.pool_mutex), unwinding_(std::uncaught_exceptions()) {}

CommonComputeResourceOwner::PoolLock::~PoolLock() {
  // A count of 0 at entry and 1 here means the holder left by an exception and may have left the
  // store halfway, so later holders that test the flag refuse it. Members are destroyed after this
  // body, so the flag is set while the mutex is still held.
  if (std::uncaught_exceptions() > unwinding_) shared_.poisoned = true;
}

std::optional<std::uint64_t> CommonComputeResourceOwner::now(ResourceError& error) const {
  const std::optional<std::uint64_t> now = shared_->seams.wall_clock();
  if (!now) error = ResourceError::Invalid;
  return now;
}

// An empty capacity serves callers that want to know just whether the store accepts this owner and
// time; they drop the amounts in the answer.
PhysicalResourceBudget CommonComputeResourceOwner::empty_budget(std::uint64_t now) const {
  return PhysicalResourceBudget{.owner_epoch = owner_id_, .captured_unix = now, .capacity = {}};
}

// ---- Construction
// --------------------------------------------------------------------------------

std::optional<CommonComputeResourceOwner> CommonComputeResourceOwner::from_owned_existing_ai_state(
    std::unique_ptr<CommonAgentStateStore> store, std::string owner_id, OwnerSeams seams,
    ResourceError& error) {
  if (!is_digest_text(owner_id)) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  // A Result holds a value on failure, so a true verify call means the state check failed. The
  // null test comes first and guards that call.
  if (!store || store->verify_existing_resource_state()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  const std::optional<std::uint64_t> first = seams.wall_clock();
  if (!first) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  // The store is tried before it is wrapped, so one that refuses this owner id fails before any
  // shared state exists. The id is copied here because it is moved into the owner later.
  const PhysicalResourceBudget probe{
      .owner_epoch = owner_id, .captured_unix = *first, .capacity = {}};
  if (!store->available_physical_resources(probe, *first, error)) return std::nullopt;
  const std::filesystem::path root = store->path().parent_path();
  // A bare file name such as state.db has an empty parent, and the pressure readings and model
  // directories need a directory to start from.
  if (root.empty()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  auto shared = std::make_shared<Shared>();
  shared->pool = std::move(store);
  shared->seams = std::move(seams);
  CommonComputeResourceOwner owner(shared, std::move(owner_id), root);
  // The same checks run again through the finished owner, now under the pool lock and with a
  // second clock reading, so the returned owner has passed on the path that later calls use.
  PoolLock lock(*shared);
  if (lock.store().verify_existing_resource_state()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  const std::optional<std::uint64_t> second = owner.now(error);
  if (!second) return std::nullopt;
  if (!lock.store().available_physical_resources(owner.empty_budget(*second), *second, error)) {
    return std::nullopt;
  }
  return owner;
}

std::optional<CommonComputeResourceOwner>
CommonComputeResourceOwner::from_existing_adopted_ai_state(CommonAgentStateStore& store,
                                                           std::string owner_id, OwnerSeams seams,
                                                           ResourceError& error) {
  // Tells whether a connection answers for this owner at the present time. It reads the clock anew
  // on each run and holds seams and owner_id by reference, so it has to run before both are moved
  // below.
  const auto probe = [&](CommonAgentStateStore& target) {
    const std::optional<std::uint64_t> now = seams.wall_clock();
    if (!now) {
      error = ResourceError::Invalid;
      return false;
    }
    const PhysicalResourceBudget budget{
        .owner_epoch = owner_id, .captured_unix = *now, .capacity = {}};
    return target.available_physical_resources(budget, *now, error).has_value();
  };
  if (!probe(store)) return std::nullopt;
  platform_contract::CommonAgentStateError open_error(
      platform_contract::CommonAgentStateError::Kind::Storage);
  // The owner gets its own connection to the same path, and the caller's store stays with the
  // caller. The reason in open_error is not passed on; the caller sees Storage.
  std::unique_ptr<CommonAgentStateStore> connection =
      CommonAgentStateStore::open_existing_resource_connection(store.path(), open_error);
  if (!connection) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  // The new connection is tried first and the caller's store once more after it, so both are known
  // to answer with the second connection open.
  if (!probe(*connection) || !probe(store)) return std::nullopt;
  const std::filesystem::path root = store.path().parent_path();
  if (root.empty()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  auto shared = std::make_shared<Shared>();
  shared->pool = std::move(connection);
  shared->seams = std::move(seams);
  return CommonComputeResourceOwner(std::move(shared), std::move(owner_id), root);
}

std::optional<CommonComputeResourceOwner> CommonComputeResourceOwner::from_running_startup_state(
    CommonAgentStateStore& store, std::string owner_id, RuntimeCustody custody, OwnerSeams seams,
    ResourceError& error) {
  // An empty custody callable means there is nothing to ask, and the start goes on. A custody that
  // has already lapsed stops it before the store is touched.
  if (custody && !custody()) {
    error = ResourceError::RecoveryRequired;
    return std::nullopt;
  }
  std::optional<CommonComputeResourceOwner> owner =
      from_existing_adopted_ai_state(store, owner_id, std::move(seams), error);
  if (!owner) return std::nullopt;
  // Custody is installed before the pair check, so that the check runs on the owner as it will be
  // handed out. The check also needs owner_id, which is why the call above was given a copy.
  owner->shared_->custody = std::move(custody);
  if (const Result failure = owner->verify_adopted_pair(store, owner_id)) {
    error = *failure;
    return std::nullopt;
  }
  return owner;
}

// ---- Ownership
// -----------------------------------------------------------------------------------

Result CommonComputeResourceOwner::ownership_check() {
  // Custody is asked before the lock is taken, so a lapsed custody is reported even while another
  // thread holds the pool. This check covers just the owner id, while binding_check() verifies the
  // stored state first.
  if (!custody_holds()) return ResourceError::RecoveryRequired;
  PoolLock lock(*shared_);
  if (lock.poisoned()) return ResourceError::Storage;
  return lock.store().verify_resource_owner(owner_id_);
}

Result CommonComputeResourceOwner::binding_check() {
  if (!custody_holds()) return ResourceError::RecoveryRequired;
  PoolLock lock(*shared_);
  if (lock.poisoned()) return ResourceError::Storage;
  // A failed state check is folded into Storage, whereas the owner check after it passes its own
  // error on.
  if (lock.store().verify_existing_resource_state()) return ResourceError::Storage;
  return lock.store().verify_resource_owner(owner_id_);
}

Result CommonComputeResourceOwner::verify_current_owner(std::string_view owner_id) {
  if (owner_id != owner_id_) return ResourceError::OwnerChanged;
  return ownership_check();
}

Result CommonComputeResourceOwner::verify_adopted_binding() { return binding_check(); }

Result CommonComputeResourceOwner::verify_adopted_pair(CommonAgentStateStore& store,
                                                       std::string_view owner_id) {
  if (owner_id != owner_id_) return ResourceError::OwnerChanged;
  const std::filesystem::path parent = store.path().parent_path();
  // Id and directory are compared before custody and the lock, so a store from another directory
  // gives OwnerChanged without the pool being read. The full file path is compared later, under
  // the lock.
  if (parent.empty() || !same_components(parent, state_root_)) return ResourceError::OwnerChanged;
  if (!custody_holds()) return ResourceError::RecoveryRequired;
  if (store.verify_custody()) return ResourceError::Storage;
  PoolLock lock(*shared_);
  if (lock.poisoned()) return ResourceError::Storage;
  if (!same_components(lock.store().path(), store.path())) return ResourceError::OwnerChanged;
  if (lock.store().verify_existing_resource_state()) return ResourceError::Storage;
  ResourceError error{};
  const std::optional<std::uint64_t> now = this->now(error);
  if (!now) return error;
  // The query is run for its success alone: it shows that the pool's connection answers for this
  // owner at this time.
  if (!lock.store().available_physical_resources(empty_budget(*now), *now, error)) return error;
  return std::nullopt;
}

// Here false is a real answer, meaning no native authority, while nullopt means the question could
// not be settled. Callers must keep the two apart.
std::optional<bool> CommonComputeResourceOwner::native_authority_selected(ResourceError& error) {
  if (const Result failure = ownership_check()) {
    error = *failure;
    return std::nullopt;
  }
  return false;
}

std::optional<NativeInstalledControlFacts>
CommonComputeResourceOwner::native_installed_control_facts(ResourceError& error) {
  // The facts come from the installed programme, which only a native pool runs.
  error = native_custody_gate(ResourceError::RecoveryRequired)
              .value_or(ResourceError::RecoveryRequired);
  return std::nullopt;
}

// The returned Result holds a value on both paths: Storage for a poisoned pool, otherwise the
// error the caller passed in. The methods that ask this gate therefore have no success path, and
// their value_or just unwraps the optional.
Result CommonComputeResourceOwner::native_custody_gate(ResourceError sql_pool) {
  PoolLock lock(*shared_);
  if (lock.poisoned()) return ResourceError::Storage;
  // Only a native pool carries the native core's custody; this pool is the SQL store.
  return sql_pool;
}

std::optional<CommonAgentProduct> CommonComputeResourceOwner::native_infrastructure_product(
    ResourceError& error) {
  if (const Result refusal = native_custody_gate(ResourceError::RecoveryRequired)) {
    error = *refusal;
    return std::nullopt;
  }
  return CommonAgentProduct::Ai;  // not reached: no pool of this build answers
}

std::optional<bool> CommonComputeResourceOwner::installed_programme(ResourceError& error) {
  if (const Result failure = binding_check()) {
    error = *failure;
    return std::nullopt;
  }
  // binding_check() has released its lock by now, so the poison flag is read again: another thread
  // may have thrown under the lock in between.
  PoolLock lock(*shared_);
  if (lock.poisoned()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  return false;
}

std::optional<bool> CommonComputeResourceOwner::installed_cached_origin_resume_permitted(
    ResourceError& error) {
  PoolLock lock(*shared_);
  if (lock.poisoned()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  return false;
}

Result CommonComputeResourceOwner::core_factory_custody(std::uint8_t,
                                                        const std::filesystem::path&) {
  if (const Result failure = binding_check()) return failure;
  // The owner is verified a second time because the lock was released after binding_check() and
  // the store may have changed hands since.
  PoolLock lock(*shared_);
  if (lock.poisoned()) return ResourceError::Storage;
  // The SQL pool: its stores open without custody once it still names this owner.
  return lock.store().verify_resource_owner(owner_id_);
}

Result CommonComputeResourceOwner::retain_native_factory(std::uint8_t,
                                                         const std::filesystem::path& path) {
  const std::string text = path.native();
  // A . or .. part rules the path out, as does a relative path or a text of 4097 bytes or more:
  // /srv/../x is Invalid, while 4096 bytes still pass. A bad path is reported before the pool is
  // looked at, and a good one still ends in RecoveryRequired.
  bool dotted = false;
  for (const auto& part : path) dotted = dotted || part == "." || part == "..";
  if (text.size() >= 4097 || !path.is_absolute() || dotted) return ResourceError::Invalid;
  PoolLock lock(*shared_);
  if (lock.poisoned()) return ResourceError::Storage;
  return ResourceError::RecoveryRequired;
}

Result CommonComputeResourceOwner::retain_native_control_memory() {
  PoolLock lock(*shared_);
  if (lock.poisoned()) return ResourceError::Storage;
  return ResourceError::RecoveryRequired;
}

std::shared_ptr<core_control::MetadataReservation>
CommonComputeResourceOwner::retain_native_metadata_memory(std::uint64_t, ResourceError& error) {
  // The metadata pool lives in the native core's bootstrap, which only a native pool holds.
  error = native_custody_gate(ResourceError::RecoveryRequired)
              .value_or(ResourceError::RecoveryRequired);
  return nullptr;
}

Result CommonComputeResourceOwner::native_control_custody_if_selected(
    std::unique_ptr<core_control::NativeCoreControlCustody>& custody) {
  // Cleared first, so the caller keeps no old custody whatever the check returns. Success with an
  // empty pointer means that no native authority is selected.
  custody.reset();
  // The SQL pool selects no native authority, so there is no control custody to give.
  return ownership_check();
}

std::optional<bool> CommonComputeResourceOwner::installed_product_inference_permitted(
    ResourceError& error) {
  // The reason for a failed binding is not passed on but becomes Invalid, and a poisoned pool
  // becomes CapacityStale, where installed_programme() would report Storage.
  if (binding_check()) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  PoolLock lock(*shared_);
  if (lock.poisoned()) {
    error = ResourceError::CapacityStale;
    return std::nullopt;
  }
  return false;
}

std::pair<std::filesystem::path, std::filesystem::path>
CommonComputeResourceOwner::runtime_model_roots() const {
  return {state_root_ / "agent-state.models", state_root_ / "agent-state.staging"};
}

// ---- Capacity
// ------------------------------------------------------------------------------------

std::optional<CapacityBudget> CommonComputeResourceOwner::capacity(ResourceError& error) {
  if (!custody_holds()) {
    error = ResourceError::RecoveryRequired;
    return std::nullopt;
  }
  // The time is taken before the readings, so captured_unix marks the start of the measurement.
  const std::optional<std::uint64_t> now = this->now(error);
  if (!now) return std::nullopt;
  std::optional<CommonComputeHostPressure> pressure;
  {
    PoolLock lock(*shared_);
    if (lock.poisoned()) {
      error = ResourceError::Storage;
      return std::nullopt;
    }
    pressure = shared_->seams.pressure(state_root_);
  }
  if (!pressure) {
    error = ResourceError::CapacityUnavailable;
    return std::nullopt;
  }
  const std::optional<std::uint64_t> threads =
      shared_->seams.parallelism ? shared_->seams.parallelism() : std::nullopt;
  // The bound is checked before the narrowing cast to 32 bits below. A missing parallelism seam
  // counts as a failed reading.
  if (!threads || *threads > physical_resources::MAX_CPU_THREADS) {
    error = ResourceError::CapacityUnavailable;
    return std::nullopt;
  }
  {
    PoolLock lock(*shared_);  // the SQL pool supplies no native capacity of its own
    if (lock.poisoned()) {
      error = ResourceError::Storage;
      return std::nullopt;
    }
  }
  const std::uint64_t total = pressure->physical_memory_bytes;
  const std::uint64_t reserve = CommonComputeHostPressure::memory_reserve(total);
  PhysicalResources resources;
  resources.cpu_threads = static_cast<std::uint32_t>(*threads);
  // The test keeps the unsigned subtraction from wrapping: 16 GiB with a reserve of 2 GiB gives 14
  // GiB, and a total at or below its reserve gives 0. This is the machine's share before claims
  // are taken off. GPU memory stays empty until a caller adds it.
  resources.ram_bytes = std::min(total > reserve ? total - reserve : 0, SAFE_LIMIT);
  return CapacityBudget{
      .budget = {.owner_epoch = owner_id_, .captured_unix = *now, .capacity = std::move(resources)},
      .pressure = *pressure};
}

std::optional<CapacityBudget> CommonComputeResourceOwner::capacity_for_residency(
    bool include_gpus, ResourceError& error) {
  std::optional<CapacityBudget> budget = capacity(error);
  // Without GPUs the plain capacity is returned, or its failure. With them, a GPU reading that
  // fails makes the whole call fail, so a caller that asked for GPUs does not get a budget that
  // lacks them.
  if (!budget || !include_gpus) return budget;
  const auto inventory = native_gpus(error);
  if (!inventory) return std::nullopt;
  auto capacities = inventory->capacities(shared_->seams.monotonic());
  if (!capacities) {
    error = ResourceError::CapacityUnavailable;
    return std::nullopt;
  }
  budget->budget.capacity.gpu_memory_bytes = std::move(*capacities);
  return budget;
}

std::optional<CommonComputeHostPressure> CommonComputeResourceOwner::service_pressure(
    const std::filesystem::path& path, ResourceError& error) {
  if (const Result failure = ownership_check()) {
    error = *failure;
    return std::nullopt;
  }
  PoolLock lock(*shared_);
  if (lock.poisoned()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  // The caller's path is measured here, not state_root_, so the storage figure may differ from the
  // one in capacity().
  auto pressure = shared_->seams.pressure(path);
  if (!pressure) error = ResourceError::CapacityUnavailable;
  return pressure;
}

std::optional<CpuMemory> CommonComputeResourceOwner::available_cpu_memory(ResourceError& error) {
  const std::optional<CapacityBudget> budget = capacity(error);
  if (!budget) return std::nullopt;
  PoolLock lock(*shared_);
  if (lock.poisoned()) {
    error = ResourceError::Storage;
    return std::nullopt;
  }
  std::optional<std::uint64_t> now = this->now(error);
  // Recovery and the query below share one lock, so no other holder of this pool can make a claim
  // between them. The clock is read again afterwards because recovery may take time.
  if (!now || !lock.store().recover_physical_resources(owner_id_, *now, error)) return std::nullopt;
  if (!(now = this->now(error))) return std::nullopt;
  const auto available = lock.store().available_physical_resources(budget->budget, *now, error);
  if (!available) return std::nullopt;
  const std::uint64_t usable = budget->pressure.usable_memory_bytes();
  // CPU work may start only when no thread is withheld by a limit or held by a claim.
  const bool cpu_free = available->cpu_threads == budget->budget.capacity.cpu_threads;
  // With 16 threads, a limit of 8 or a single claimed thread leaves the counts unequal and
  // may_start false. The memory is the smaller of what the host has free and what the store still
  // grants, and it is reported even when work may not start.
  return CpuMemory{.may_start = cpu_free && pressure_allows(budget->pressure),
                   .ram_bytes = std::min(usable, available->ram_bytes)};
}

std::shared_ptr<const NativeGpuInventory> CommonComputeResourceOwner::native_gpus(
    ResourceError& error) {
  // Does not wait: a caller that arrives while another is reading gets CapacityUnavailable at
  // once. The returned inventory is shared and const, so callers go on using it after this lock is
  // gone.
  std::unique_lock<std::mutex> lock(shared_->gpu_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !shared_->seams.gpus) {
    error = ResourceError::CapacityUnavailable;
    return nullptr;
  }
  auto inventory = shared_->seams.gpus();
  if (!inventory) error = ResourceError::CapacityUnavailable;
  return inventory;
}

bool CommonComputeResourceOwner::background_ready(bool require_devices) {
  ResourceError error{};
  const auto inventory = native_gpus(error);
  // A missing inventory counts as ready, also when another thread is reading it at that moment,
  // and the error is dropped.
  if (!inventory) return true;
  return inventory->background_ready(require_devices, shared_->seams.monotonic());
}

std::optional<CudaCapacity> CommonComputeResourceOwner::cuda_capacity(std::uint64_t per_gpu_bytes,
                                                                      ResourceError& error) {
  if (per_gpu_bytes == 0) {
    error = ResourceError::Invalid;
    return std::nullopt;
  }
  const auto inventory = native_gpus(error);
  if (!inventory) return std::nullopt;
  std::optional<CapacityBudget> budget = capacity(error);
  if (!budget) return std::nullopt;
  auto capacities = inventory->capacities(shared_->seams.monotonic());
  if (!capacities) {
    error = ResourceError::CapacityUnavailable;
    return std::nullopt;
  }
  budget->budget.capacity.gpu_memory_bytes = std::move(*capacities);
  // Declared outside the block so that the device loop can work on its own copy of the free
  // amounts without holding the pool lock.
  std::map<std::string, std::uint64_t> available;
  {
    PoolLock lock(*shared_);
    if (lock.poisoned()) {
      error = ResourceError::Storage;
      return std::nullopt;
    }
    const std::optional<std::uint64_t> now = this->now(error);
    if (!now) return std::nullopt;
    auto answer = lock.store().available_physical_resources(budget->budget, *now, error);
    if (!answer) return std::nullopt;
    available = std::move(answer->gpu_memory_bytes);
  }
  CudaCapacity result;
  // Each round picks a device that can hold per_gpu_bytes and erases it from available, so the
  // next round finds a different one. The loop ends at eight devices or when none is left that
  // fits. The time is read anew each round, so an inventory that stops answering midway fails the
  // call.
  while (result.devices < 8) {
    const auto at = shared_->seams.monotonic();
    const std::optional<std::string> id =
        select_cuda_device(*inventory, available, per_gpu_bytes, at);
    if (!id) break;
    const auto room = available.find(*id);
    const auto* devices = inventory->devices(at);
    // Without a device map this is an empty iterator. The null test in the condition below comes
    // before the comparison with end(), and that order keeps the empty iterator from being
    // compared.
    const auto device = devices ? devices->find(*id) : decltype(devices->find(*id)){};
    if (room == available.end() || !devices || device == devices->end() ||
        !device->second.dedicated_memory) {
      error = ResourceError::CapacityUnavailable;
      return std::nullopt;
    }
    const auto& memory = *device->second.dedicated_memory;
    const std::uint64_t reserve = gpu_reserve(memory.capacity);
    // Two ceilings apply: what the device can place beyond its reserve, and what the store still
    // grants. With 10 GiB placeable, a reserve of 1 GiB and 6 GiB left in the store, 6 GiB count.
    const std::uint64_t usable =
        std::min(memory.placeable > reserve ? memory.placeable - reserve : 0, room->second);
    if (__builtin_add_overflow(result.total_usable_bytes, usable, &result.total_usable_bytes)) {
      error = ResourceError::Invalid;
      return std::nullopt;
    }
    // Two devices with 6 and 9 GiB usable end as 15 GiB in total, 9 GiB as the largest and a count
    // of 2.
    result.largest_usable_bytes = std::max(result.largest_usable_bytes, usable);
    ++result.devices;
    available.erase(room);
  }
  // Finding no fitting device is an error, so a returned result has at least one device.
  if (result.devices == 0) {
    error = ResourceError::CapacityUnavailable;
    return std::nullopt;
  }
  return result;
}

// ---- Preferences
// ---------------------------------------------------------------------------------

std::optional<resource_preferences::CommonResourcePreferences>
CommonComputeResourceOwner::resource_preferences(CommonResourcePreferencesError& error) {
  // Set up front because the early returns below give no reason of their own; the store may then
  // replace it.
  error = CommonResourcePreferencesError::Unavailable;
  if (!custody_holds()) return std::nullopt;
  PoolLock lock(*shared_);
  if (lock.poisoned() || lock.store().verify_resource_owner(owner_id_)) return std::nullopt;
  return lock.store().resource_preferences(error);
}

std::optional<resource_preferences::CommonResourcePreferences>
CommonComputeResourceOwner::update_resource_preferences(
    const resource_preferences::CommonResourcePreferencesUpdate& update,
    CommonResourcePreferencesError& error) {
  error = CommonResourcePreferencesError::Unavailable;
  if (!custody_holds()) return std::nullopt;
  PoolLock lock(*shared_);
  // The owner check and the update share one lock, so no other holder of this pool can act between
  // them. A poisoned pool is turned away before the store is asked.
  if (lock.poisoned() || lock.store().verify_resource_owner(owner_id_)) return std::nullopt;
  return lock.store().update_resource_preferences(update, error);
}

// ---- Reservations
// --------------------------------------------------------------------------------

std::unique_ptr<CommonComputeResourceClaim> CommonComputeResourceOwner::reserve(
    const ResourceClaimRequest& request, const CapacityBudget& capacity,
    std::optional<std::string> spec_id, ResourceError& error) {
  PoolLock lock(*shared_);
  if (lock.poisoned()) {
    error = ResourceError::Storage;
    return nullptr;
  }
  // The clock is read under the lock, so the store gets the time of the claim here and the earlier
  // time of the measurement in the budget.
  const std::optional<std::uint64_t> now = this->now(error);
  if (!now) return nullptr;
  std::optional<ResourceClaim> stored =
      lock.store().reserve_physical_resources(request, capacity.budget, *now, error);
  if (!stored) return nullptr;
  // A stored claim in another phase than Reserved gets no handle, and the caller sees
  // RecoveryRequired.
  if (stored->lifecycle != ResourceLifecycle::Reserved) {
    error = ResourceError::RecoveryRequired;
    return nullptr;
  }
  return std::make_unique<CommonComputeResourceClaim>(std::move(*stored), *this,
                                                      std::move(spec_id));
}

std::unique_ptr<CommonComputeResourceClaim> CommonComputeResourceOwner::reserve_runner(
    const common_compute_runtime::CommonComputeExecutionSpec& spec,
    const CommonComputeRunnerResourcePlan& plan, bool allow_fewer_threads,
    CommonAgentProduct product, ResourceError& error) {
  if (!plan.validate()) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  std::optional<CapacityBudget> capacity = this->capacity(error);
  if (!capacity) return nullptr;
  const std::uint32_t machine = capacity->budget.capacity.cpu_threads;
  // On 16 threads a plan for 32 is refused outright. A CPU plan for 8 passes if
  // allow_fewer_threads is set, and a CUDA plan for 8 passes either way, because it claims the
  // whole machine further down.
  if (plan.cpu_threads() > machine ||
      (plan.cpu() && !allow_fewer_threads && plan.cpu_threads() != machine)) {
    error = ResourceError::CapacityUnavailable;
    return nullptr;
  }
  const std::uint64_t workspace = spec.limits.maximum_workspace_bytes;
  // The bound is the largest workspace for which 4 * workspace + 8 MiB still fits in 64 bits: it
  // gives 0xfffffffffffffffc, and one byte more would wrap to 0. The storage sum further down is
  // smaller and fits as well.
  if (workspace < 1 || workspace > 0x3fffffffffdfffffULL) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  // A workspace of 16 MiB adds 72 MiB of RAM to the runner's own and needs 40 MiB of free storage.
  const std::uint64_t fixed = 4 * workspace + 8 * MIB;
  std::uint64_t memory = 0;
  if (__builtin_add_overflow(plan.runner_ram_bytes(), fixed, &memory)) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  if (!pressure_allows(capacity->pressure, std::max(memory, fixed)) ||
      capacity->pressure.free_storage_bytes < 2 * workspace + 8 * MIB) {
    error = ResourceError::CapacityUnavailable;
    return nullptr;
  }
  // Declared out here because the device choice under the lock needs it. It is set whenever the
  // plan is a CUDA plan, since a failed reading has returned by then.
  std::shared_ptr<const NativeGpuInventory> inventory;
  if (plan.cuda()) {
    inventory = native_gpus(error);
    if (!inventory) return nullptr;
    auto capacities = inventory->capacities(shared_->seams.monotonic());
    if (!capacities) {
      error = ResourceError::CapacityUnavailable;
      return nullptr;
    }
    capacity->budget.capacity.gpu_memory_bytes = std::move(*capacities);
  }
  std::map<std::string, std::uint64_t> gpus;
  {
    PoolLock lock(*shared_);
    if (lock.poisoned()) {
      error = ResourceError::Storage;
      return nullptr;
    }
    const std::optional<std::uint64_t> now = this->now(error);
    if (!now) return nullptr;
    const auto available = lock.store().available_physical_resources(capacity->budget, *now, error);
    if (!available) return nullptr;
    if (const auto* cuda = plan.cuda()) {
      // The device is chosen from what the store still grants. The lock is released before
      // reserve() takes it again, so another claim can come in between, and the store may then
      // still refuse the request.
      const auto device = select_cuda_device(*inventory, available->gpu_memory_bytes,
                                             cuda->runner_vram_bytes, shared_->seams.monotonic());
      if (!device) {
        error = ResourceError::CapacityUnavailable;
        return nullptr;
      }
      gpus.emplace(*device, cuda->runner_vram_bytes);
    }
  }
  const std::optional<std::string> id =
      reservation_id_for(spec.execution_spec_sha256, spec.execution_spec_id, error);
  if (!id) return nullptr;
  ResourceClaimRequest request;
  request.reservation_id = *id;
  request.context_sha256 = spec.execution_spec_sha256;
  request.product = product;
  // A CUDA plan claims all threads of the machine, whatever number it names, so
  // available_cpu_memory() finds no free CPU for other work while the claim is held.
  request.resources.cpu_threads = plan.cuda() ? machine : plan.cpu_threads();
  request.resources.ram_bytes = memory;
  request.resources.gpu_memory_bytes = std::move(gpus);
  return reserve(request, *capacity, spec.execution_spec_id, error);
}

std::unique_ptr<CommonComputeResourceClaim>
CommonComputeResourceOwner::reserve_result_consumer_for_product(
    const common_compute_runtime::CommonComputeExecutionSpec& spec,
    const CommonComputeRunnerResourcePlan& plan, CommonAgentProduct product, ResourceError& error) {
  if (!plan.cpu() || plan.cpu_threads() != 1) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  // The flag is true because a one-thread plan would otherwise fail the equality test in
  // reserve_runner() on a machine with more threads.
  return reserve_runner(spec, plan, true, product, error);
}

std::unique_ptr<CommonComputeResourceClaim>
CommonComputeResourceOwner::reserve_ai_result_consumer_with_parent_memory(
    const common_compute_runtime::CommonComputeExecutionSpec& spec,
    const CommonComputeRunnerResourcePlan& plan,
    const CommonComputeAiConsumerParentMemory& parent_memory, ResourceError& error) {
  // The parent's memory is worked out from the spec again and must equal the caller's figure, so a
  // changed amount is refused. validate() runs before the CPU part of the plan is read.
  const auto expected = CommonComputeAiConsumerParentMemory::for_spec(spec);
  if (!plan.validate() || !plan.cpu() || plan.cpu_threads() != 1 || !expected ||
      *expected != parent_memory) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  std::uint64_t ram = 0;
  if (__builtin_add_overflow(plan.cpu()->runner_ram_bytes, parent_memory.parent_memory_bytes,
                             &ram)) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  // One claim covers parent and runner: 256 MiB for the runner and 64 MiB for the parent give 320
  // MiB, before reserve_runner() adds the workspace share. The incoming plan has one thread but
  // the claim asks for four, so a machine with fewer than four is refused there with
  // CapacityUnavailable.
  CommonComputeRunnerResourcePlan widened{
      CommonComputeCpuResourcePlan{.format = plan.cpu()->format,
                                   .version = 1,
                                   .backend = plan.cpu()->backend,
                                   .cpu_threads = 4,
                                   .runner_ram_bytes = ram}};
  return reserve_runner(spec, widened, true, CommonAgentProduct::Ai, error);
}

std::unique_ptr<CommonComputeResourceClaim>
CommonComputeResourceOwner::reserve_resident_with_identity(
    CommonAgentProduct product, std::string_view context,
    const std::optional<std::string>& localize_job_sha256, const ResidentProfile& profile,
    bool cpu_codec, ResourceError& error) {
  if (profile.cpu_threads < 1 || profile.cpu_threads > physical_resources::MAX_CPU_THREADS ||
      profile.ram_bytes < 1 || profile.ram_bytes > SAFE_LIMIT) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  std::optional<CapacityBudget> capacity = this->capacity(error);
  if (!capacity) return nullptr;
  // A resident profile must name exactly the machine's thread count. On 16 threads a profile for 8
  // is refused, and there is no flag to allow fewer as in reserve_runner().
  if (profile.cpu_threads != capacity->budget.capacity.cpu_threads ||
      !pressure_allows(capacity->pressure, profile.ram_bytes)) {
    error = ResourceError::CapacityUnavailable;
    return nullptr;
  }
  std::map<std::string, std::uint64_t> gpus;
  if (profile.gpu_id) {
    const auto inventory = native_gpus(error);
    if (!inventory) return nullptr;
    // One time serves all the GPU checks, so the device lookup, can_load() and the capacities
    // judge the inventory at the same age.
    const auto at = shared_->seams.monotonic();
    const auto* devices = inventory->devices(at);
    const auto device = devices ? devices->find(*profile.gpu_id) : decltype(devices->find(""))();
    if (!devices || device == devices->end()) {
      error = ResourceError::CapacityUnavailable;
      return nullptr;
    }
    const auto& memory = device->second.dedicated_memory;
    // Bytes must be asked for exactly when the device has dedicated memory: 0 on a device with it,
    // or 2 GiB on one without it, is Invalid. A device without it is still named in the claim,
    // with 0 bytes.
    if ((profile.gpu_bytes > 0) != memory.has_value()) {
      error = ResourceError::Invalid;
      return nullptr;
    }
    if (!inventory->can_load(*profile.gpu_id, profile.gpu_bytes, at)) {
      error = ResourceError::CapacityUnavailable;
      return nullptr;
    }
    if (memory) {
      const std::uint64_t reserve = gpu_reserve(memory->capacity);
      // With 8 GiB placeable and a reserve of 1 GiB, requests up to 7 GiB pass. This looks at the
      // device alone; the store judges the request against the budget in reserve().
      if ((memory->placeable > reserve ? memory->placeable - reserve : 0) < profile.gpu_bytes) {
        error = ResourceError::CapacityUnavailable;
        return nullptr;
      }
    }
    auto capacities = inventory->capacities(at);
    if (!capacities) {
      error = ResourceError::CapacityUnavailable;
      return nullptr;
    }
    capacity->budget.capacity.gpu_memory_bytes = std::move(*capacities);
    gpus.emplace(*profile.gpu_id, profile.gpu_bytes);
  }
  // A CPU codec gets its id from a scheme of its own; the rest of the request is built the same
  // way.
  const std::optional<std::string> id = cpu_codec ? cpu_codec_reservation_id(context, error)
                                                  : reservation_id_for(context, "resident", error);
  if (!id) return nullptr;
  ResourceClaimRequest request;
  request.reservation_id = *id;
  request.context_sha256 = std::string(context);
  request.product = product;
  request.localize_job_sha256 = localize_job_sha256;
  request.resources.cpu_threads = profile.cpu_threads;
  request.resources.ram_bytes = profile.ram_bytes;
  request.resources.gpu_memory_bytes = std::move(gpus);
  return reserve(request, *capacity, std::nullopt, error);
}

std::shared_ptr<CommonComputeMemoryLease> CommonComputeResourceOwner::reserve_in_process_memory(
    CommonAgentProduct product, std::string_view context, std::uint64_t bytes,
    ResourceError& error) {
  if (bytes < 1 || bytes > SAFE_LIMIT) {
    error = ResourceError::Invalid;
    return nullptr;
  }
  native_process_scope::NativeScopeError scope_error{};
  // The process scope is captured before anything is reserved, so a failure here leaves no claim
  // behind.
  std::optional<NativeProcessScope> scope =
      NativeProcessScope::capture_current_process(scope_error);
  if (!scope) {
    error = ResourceError::RecoveryRequired;
    return nullptr;
  }
  {
    PoolLock lock(*shared_);  // the SQL pool holds in-process memory itself
    if (lock.poisoned()) {
      error = ResourceError::Storage;
      return nullptr;
    }
  }
  const std::optional<CapacityBudget> capacity = this->capacity(error);
  if (!capacity) return nullptr;
  if (!pressure_allows(capacity->pressure, bytes)) {
    error = ResourceError::CapacityUnavailable;
    return nullptr;
  }
  const std::optional<std::string> id = reservation_id_for(context, "in-process-io", error);
  if (!id) return nullptr;
  ResourceClaimRequest request;
  // Marks the claim as memory of this process itself. Threads and GPU memory are not set, since
  // RAM is all that is asked for.
  request.in_process_memory = true;
  request.reservation_id = *id;
  request.context_sha256 = std::string(context);
  request.product = product;
  request.resources.ram_bytes = bytes;
  std::unique_ptr<CommonComputeResourceClaim> claim =
      reserve(request, *capacity, std::nullopt, error);
  if (!claim) return nullptr;
  // Nothing is spawned here, but the claim still goes through begin_spawn() before bind() ties it
  // to this process. The lease is made once both have succeeded, and the scope is moved into it
  // last because bind() still reads it.
  if (const Result failure = claim->begin_spawn()) {
    error = *failure;
    return nullptr;
  }
  if (const Result failure = claim->bind(*scope)) {
    error = *failure;
    return nullptr;
  }
  return std::make_shared<CommonComputeMemoryLease>(std::move(*scope), std::move(claim));
}

}  // namespace vellox_razod_agent::common_compute_resources
