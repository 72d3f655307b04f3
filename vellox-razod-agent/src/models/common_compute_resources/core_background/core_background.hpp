// The background transfer worker's hold on the native core: it runs at most one pull job at a
// time, and a job's memory (a retained claim and a secondary one, reserved in process under the
// digest of its pull command) is what the model store and the public source draw from. Admission
// asks the owner's installed permission, which this build never gives, so no job is admitted and
// everything that needs an admitted job refuses; the checks keep their order and codes. The public
// transport memory, which the staging stores name, has a header of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"
#include "vellox-razod-agent/src/resources/common_compute_resources/core_background/public_transport_memory.hpp"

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

namespace vellox_razod_agent::common_compute_resources::core_background {

inline constexpr std::uint64_t RETAINED_JOB_BYTES = 2222981120;  // 0x84800000
inline constexpr std::uint64_t SECONDARY_JOB_BYTES = 8650752;    // 0x840000
inline constexpr std::size_t MAX_ORIGIN_FILES = 128;
inline constexpr std::uint64_t MATERIALIZATION_PHASE_BYTES = 67108864;  // 64 MiB
inline constexpr std::uint64_t PUBLIC_TRANSPORT_BYTES = 37748736;       // 36 MiB

// What a job asks the owner beyond its pool: the installed permission, whether installed product
// inference may run, and the installed control programme's facts. The owner's answers are the
// product's; no pool of this build gives a yes.
struct JobQueries {
  std::function<std::optional<bool>(CommonComputeResourceOwner&, ResourceError&)> installed =
      [](CommonComputeResourceOwner& owner, ResourceError& error) {
        return owner.installed_cached_origin_resume_permitted(error);
      };
  std::function<std::optional<bool>(CommonComputeResourceOwner&, ResourceError&)>
      product_inference = [](CommonComputeResourceOwner& owner, ResourceError& error) {
        return owner.installed_product_inference_permitted(error);
      };
  std::function<std::optional<NativeInstalledControlFacts>(CommonComputeResourceOwner&,
                                                           ResourceError&)>
      control_facts = [](CommonComputeResourceOwner& owner, ResourceError& error) {
        return owner.native_installed_control_facts(error);
      };
};

// The memory the model store materializes one job's model under: a 64 MiB phase claim beside the
// job's retained claim, live while the job is.
class NativeModelMaterializationMemory {
 public:
  NativeModelMaterializationMemory(Lease phase, Lease retained, Flag slot, Flag shutdown,
                                   std::shared_ptr<void> consumer)
      : phase_(std::move(phase)),
        retained_(std::move(retained)),
        slot_(std::move(slot)),
        shutdown_(std::move(shutdown)),
        consumer_(std::move(consumer)) {}
  bool currently_permitted() const;
  const Lease& phase_claim() const { return phase_; }

 private:
  Lease phase_;
  Lease retained_;
  Flag slot_;
  Flag shutdown_;
  std::shared_ptr<void> consumer_;  // the job sees its consumers close through this token
};

// The line the model store's admission writes to standard error, its newline included.
std::string materialization_admitted_line(std::uint64_t phase_bytes, std::uint64_t retained_bytes,
                                          std::string_view command_sha256,
                                          std::optional<std::uint64_t> core_work_memory_bytes,
                                          std::string_view origin_plan_id,
                                          std::string_view owner_epoch);

class NativeResolutionJobMemory {
 public:
  bool currently_permitted() const;  // the job is live
  // The retained claim, for the job's one resolution.
  Lease claim(CommonComputeResourceOwner& owner, const state::PullCommand& command,
              ResourceError& error);
  Result claim_origin(CommonComputeResourceOwner& owner, const origin::OriginPlan& plan);
  // Once per job, for a model target whose origin was claimed: the memory the model store
  // materializes under. Writes its admission line to standard error.
  std::shared_ptr<NativeModelMaterializationMemory> admit_materialization(
      CommonComputeResourceOwner& owner, const origin::OriginPlan& plan, ResourceError& error);
  // The public transport of a bounded public model plan. Its memory is reserved and then given
  // back: no public transport is admitted under a native job (CapacityUnavailable).
  std::shared_ptr<NativePublicTransportMemory> admit_public_transport(
      CommonComputeResourceOwner& owner, const state::PullCommand& command,
      const transport::TransportPlan& transport_plan, const origin::OriginPlan& origin_plan,
      const state::ResolvedPull& resolved, ResourceError& error);
  bool materialization_consumers_closed() const;
  bool public_transport_consumers_closed() const;

  const Flag& shutdown_flag() const { return shutdown_; }
  const Lease& retained_claim() const { return retained_; }
  const std::string& command_digest() const { return digest_; }

 private:
  friend class RetainedNativeBackgroundWorker;
  friend class RetainedNativeBackgroundJob;
  friend struct JobMemoryUnderTest;  // jobs are proved on memory no admission gives

  struct Admitted {
    std::string digest;
    std::string repository;
    Lease retained;
    Lease secondary;
    Flag slot;
    Flag shutdown;
    bool cached_origin_resume = false;
    bool installed_permitted[2] = {false, false};
    bool model_target = false;
    JobQueries queries;
  };
  explicit NativeResolutionJobMemory(Admitted admitted);
  bool belongs(const CommonComputeResourceOwner& owner) const;
  Result installed_permitted(CommonComputeResourceOwner& owner) const;

  JobQueries queries_;
  std::string digest_;
  std::string repository_;
  Lease retained_;
  Lease secondary_;
  Flag slot_;
  Flag shutdown_;
  mutable std::mutex materialization_mutex_;
  std::optional<std::weak_ptr<void>> materialization_consumers_;
  mutable std::mutex public_transport_mutex_;
  std::optional<std::weak_ptr<void>> public_transport_consumers_;
  bool cached_origin_resume_;
  bool installed_permitted_[2];
  bool model_target_;
  std::atomic<bool> origin_claimed_{false};
  std::atomic<bool> materialization_admitted_{false};
  std::atomic<bool> resolution_claimed_;
};

// The worker's single slot while a job holds it; dropped, it frees the slot.
class NativeResolutionSlot {
 public:
  explicit NativeResolutionSlot(Flag slot) : slot_(std::move(slot)) {}
  ~NativeResolutionSlot() {
    if (slot_) slot_->store(false, std::memory_order_seq_cst);
  }
  NativeResolutionSlot(const NativeResolutionSlot&) = delete;
  NativeResolutionSlot& operator=(const NativeResolutionSlot&) = delete;

 private:
  Flag slot_;
};

class RetainedNativeBackgroundJob {
 public:
  explicit RetainedNativeBackgroundJob(std::shared_ptr<NativeResolutionJobMemory> memory)
      : memory_(std::move(memory)) {}
  const std::shared_ptr<NativeResolutionJobMemory>& memory() const { return memory_; }
  // Frees the worker's slot, then releases the job's claims, flags and texts.
  static void confirmed_completion(std::unique_ptr<RetainedNativeBackgroundJob> job);

 private:
  std::shared_ptr<NativeResolutionJobMemory> memory_;
};

class NativeBackgroundJob {
 public:
  explicit NativeBackgroundJob(std::shared_ptr<NativeResolutionJobMemory> memory)
      : memory_(std::move(memory)) {}
  const std::shared_ptr<NativeResolutionJobMemory>& memory() const { return memory_; }
  std::unique_ptr<RetainedNativeBackgroundJob> retain_until_completion() && {
    return std::make_unique<RetainedNativeBackgroundJob>(std::move(memory_));
  }

 private:
  std::shared_ptr<NativeResolutionJobMemory> memory_;
};

// The public model peer's custody under the worker: it stops accepting once the worker is gone.
class NativeBackgroundControllerCustody {
 public:
  NativeBackgroundControllerCustody(CommonComputeResourceOwner owner, std::weak_ptr<void> liveness)
      : owner_(std::move(owner)), liveness_(std::move(liveness)) {}
  // A peer holding `lease` and running `threads` threads.
  bool accepts_public_peer(const CommonComputeMemoryLease& lease, std::uint32_t threads) const;

 private:
  CommonComputeResourceOwner owner_;
  std::weak_ptr<void> liveness_;
};

class RetainedNativeBackgroundWorker {
 public:
  explicit RetainedNativeBackgroundWorker(CommonComputeResourceOwner owner)
      : owner_(std::move(owner)) {}

  void begin_shutdown() { shutdown_->store(true, std::memory_order_seq_cst); }
  // After the worker thread joined: drops the worker, its liveness token and its flags.
  static void confirmed_join(std::unique_ptr<RetainedNativeBackgroundWorker> worker) {
    worker.reset();
  }
  NativeBackgroundControllerCustody control_custody() const {
    return NativeBackgroundControllerCustody(owner_, liveness_);
  }
  std::optional<NativeBackgroundJob> admit_resolution_job(const state::PullCommand& command,
                                                          ResourceError& error) {
    return admit_job(command, false, error);
  }
  std::optional<NativeBackgroundJob> admit_cached_origin_resume(const state::PullCommand& command,
                                                                ResourceError& error) {
    return admit_job(command, true, error);
  }
  bool slot_taken() const { return slot_->load(std::memory_order_acquire); }

 private:
  std::optional<NativeBackgroundJob> admit_job(const state::PullCommand& command,
                                               bool cached_origin_resume, ResourceError& error);

  CommonComputeResourceOwner owner_;
  std::shared_ptr<void> liveness_ = std::make_shared<char>(0);
  Flag slot_ = std::make_shared<std::atomic<bool>>(false);
  Flag shutdown_ = std::make_shared<std::atomic<bool>>(false);
};

class NativeBackgroundWorker {
 public:
  explicit NativeBackgroundWorker(CommonComputeResourceOwner owner) : owner_(std::move(owner)) {}
  std::unique_ptr<RetainedNativeBackgroundWorker> retain_until_join() && {
    return std::make_unique<RetainedNativeBackgroundWorker>(std::move(owner_));
  }
  std::optional<bool> resolution_jobs_permitted(ResourceError& error) {
    return owner_.installed_cached_origin_resume_permitted(error);
  }

 private:
  CommonComputeResourceOwner owner_;
};

}  // namespace vellox_razod_agent::common_compute_resources::core_background
