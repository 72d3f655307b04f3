// Control-plane memory under the native core: the replies of the control API, control documents,
// coverage input and the consumer approval are all charged to one control-memory allocation, from
// which short-lived reservations draw a shared 32 MiB metadata budget. Every grant passes the
// control gate (the owner's pool lock, a native pool with an installed programme, the bootstrap's
// custody and owner gates); the owner's pool here is the SQL store, so the gate refuses, no control
// memory is retained and every permission query answers false.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

namespace vellox_razod_agent::common_compute_resources::core_control {

inline constexpr std::uint64_t METADATA_POOL_BYTES = 33554432;  // 32 MiB

// The control gate with the pool locked: Storage for a poisoned lock, RecoveryRequired unless the
// pool is native with an installed programme and both bootstrap gates pass.
struct ControlGate {
  static Result run(const CommonComputeResourceOwner& owner);
  // The same gate, answering `sql_pool` for the SQL pool.
  static Result run_answering(const CommonComputeResourceOwner& owner, ResourceError sql_pool);
  static bool same_pool(const CommonComputeResourceOwner& a, const CommonComputeResourceOwner& b);
};

// The control-memory allocation: the owner id and the pool it was retained from, and the gate
// that decides whether it is still permitted. Only the native core would retain one, so the one
// built here is a test's, whose gate it may replace to show the metadata accounting behind a grant.
struct Allocation {
  CommonComputeResourceOwner owner;
  std::function<Result(const CommonComputeResourceOwner&)> gate = ControlGate::run;
};

class NativeCoreControlMemoryWeak;

class NativeCoreControlMemory {
 public:
  explicit NativeCoreControlMemory(std::shared_ptr<const Allocation> allocation)
      : allocation_(std::move(allocation)) {}
  const CommonComputeResourceOwner& owner() const { return allocation_->owner; }
  bool currently_permitted() const { return !allocation_->gate(allocation_->owner); }
  NativeCoreControlMemoryWeak downgrade() const;
  long strong_count() const { return allocation_.use_count(); }

 private:
  std::shared_ptr<const Allocation> allocation_;
};

class NativeCoreControlMemoryWeak {
 public:
  NativeCoreControlMemoryWeak() = default;  // empty: upgrades to none
  explicit NativeCoreControlMemoryWeak(std::weak_ptr<const Allocation> allocation)
      : allocation_(std::move(allocation)) {}
  std::optional<NativeCoreControlMemory> upgrade() const;

 private:
  std::weak_ptr<const Allocation> allocation_;
};

struct MetadataAllocation {
  explicit MetadataAllocation(NativeCoreControlMemory memory) : control(std::move(memory)) {}
  NativeCoreControlMemory control;
  std::atomic<std::uint64_t> used{0};
};

// Bytes drawn from the metadata budget; dropped, it gives them back.
class MetadataReservation {
 public:
  MetadataReservation(std::shared_ptr<MetadataAllocation> allocation, std::uint64_t bytes)
      : allocation_(std::move(allocation)), bytes_(bytes) {}
  ~MetadataReservation() { allocation_->used.fetch_sub(bytes_, std::memory_order_acq_rel); }
  MetadataReservation(const MetadataReservation&) = delete;
  MetadataReservation& operator=(const MetadataReservation&) = delete;

  std::uint64_t bytes() const { return bytes_; }
  const MetadataAllocation& allocation() const { return *allocation_; }

 private:
  std::shared_ptr<MetadataAllocation> allocation_;
  std::uint64_t bytes_;
};

// How the pool obtains control memory when no allocation is live. The owner's retention is the
// product's; tests hand the pool an allocation the owner would never grant.
using ControlMemoryRetainer = std::function<std::variant<NativeCoreControlMemory, ResourceError>(
    CommonComputeResourceOwner& owner)>;

class NativeCoreMetadataPool {
 public:
  NativeCoreMetadataPool();  // retains through the owner
  explicit NativeCoreMetadataPool(ControlMemoryRetainer retain) : retain_(std::move(retain)) {}

  std::shared_ptr<MetadataReservation> reserve(CommonComputeResourceOwner& owner,
                                               std::uint64_t bytes, ResourceError& error);

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::weak_ptr<MetadataAllocation> current_;
  ControlMemoryRetainer retain_;
};

// The reply memory of one control request.
class NativeCoreResponseMemory {
 public:
  explicit NativeCoreResponseMemory(std::shared_ptr<MetadataReservation> reservation)
      : reservation_(std::move(reservation)) {}
  bool currently_permitted() const {
    return reservation_->allocation().control.currently_permitted();
  }
  std::uint64_t bytes() const { return reservation_->bytes(); }

 private:
  std::shared_ptr<MetadataReservation> reservation_;
};

// Auxiliary resources of the native broker and the consumer approval: never permitted.
class NativeCoreAuxiliaryResources {
 public:
  explicit NativeCoreAuxiliaryResources(CommonComputeResourceOwner owner)
      : owner_(std::move(owner)) {}
  bool currently_permitted() const;

 private:
  CommonComputeResourceOwner owner_;
};

class NativeCoreControlCustody {
 public:
  explicit NativeCoreControlCustody(CommonComputeResourceOwner owner) : owner_(std::move(owner)) {}

  const CommonComputeResourceOwner& owner() const { return owner_; }
  // No broker program is ever handed out: the answer is always a refusal.
  std::optional<std::filesystem::path> broker_program(ResourceError& error) const;
  bool belongs_to_owner(const CommonComputeResourceOwner& owner) const;
  std::optional<NativeCoreResponseMemory> allocate_response(std::uint64_t bytes,
                                                            ResourceError& error);
  bool currently_permitted() const { return !ControlGate::run(owner_); }
  std::optional<bool> installed_programme(ResourceError& error);
  std::optional<bool> product_inference_permitted(ResourceError& error);

 private:
  CommonComputeResourceOwner owner_;
};

}  // namespace vellox_razod_agent::common_compute_resources::core_control
