// What the agent is doing with the shared compute job the quarn product asked it to run: waiting
// for the network, sending inputs, receiving or verifying results, or holding a ready result. The
// tracker follows the quarn product's authorization only. As with the provider tracker, no
// operation waits for its lock; clearing a job that meets a held lock unsynchronizes the tracker
// instead, so a finished job never stays visible.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/compute/common_compute_activity/common_compute_activity.hpp"

namespace vellox_razod_agent::common_compute_requester_activity {

using common_compute_activity::AuthorizationMap;
using common_compute_activity::LiveToken;
using common_compute_activity::MonotonicClock;
using network_runtime::CommonComputeProductAuthorization;

enum class CommonComputeRequesterActivityPhase : std::uint8_t {
  Unknown,
  WaitingForNetwork,
  SendingInputs,
  ReceivingResults,
  VerifyingResults,
  ResultReady,
};
std::string_view text(CommonComputeRequesterActivityPhase phase) noexcept;

struct CommonComputeRequesterActivitySnapshot {
  std::string authorization_sha256;
  CommonComputeRequesterActivityPhase phase = CommonComputeRequesterActivityPhase::Unknown;
  std::optional<std::uint64_t> sequence;
  std::optional<std::uint64_t> observed_age_ms;
  // The "vellox-common-compute-requester-activity" document (product "quarn").
  base::Json to_json() const;
};

// A lower-case UUID of version 1 to 5 and variant 8, 9, a or b.
bool valid_job_id(std::string_view text) noexcept;

class CommonComputeRequesterObservation;

// A cheap handle: copies share one tracker.
class CommonComputeRequesterActivity {
 public:
  CommonComputeRequesterActivity();

  // Takes the map's quarn authorization (when its own product is quarn and it is valid) as the
  // tracked one; a change drops the entry and makes every older observation stale.
  void synchronize(const AuthorizationMap& authorizations);
  // Opens an observation for a staged job, or nothing.
  std::optional<CommonComputeRequesterObservation> operation(
      const CommonComputeProductAuthorization& authorization, std::string_view job_id,
      LiveToken cancelled, LiveToken stopping);
  void clear_job(const CommonComputeProductAuthorization& authorization, std::string_view job_id);
  // Nothing means Unavailable.
  std::optional<CommonComputeRequesterActivitySnapshot> snapshot(
      const CommonComputeProductAuthorization& authorization, MonotonicClock::time_point now) const;

  // Tests hold the lock to see that nothing waits for it.
  std::unique_lock<std::mutex> hold_for_testing() const;

  struct Shared;

 private:
  friend class CommonComputeRequesterObservation;
  std::shared_ptr<Shared> shared_;
};

// One opened operation. Dropping it ends it: an entry it made is removed unless its phase is
// waiting for the network or a ready result, which outlive the observation.
class CommonComputeRequesterObservation {
 public:
  CommonComputeRequesterObservation(CommonComputeRequesterObservation&& other) noexcept;
  CommonComputeRequesterObservation& operator=(CommonComputeRequesterObservation&&) = delete;
  CommonComputeRequesterObservation(const CommonComputeRequesterObservation&) = delete;
  CommonComputeRequesterObservation& operator=(const CommonComputeRequesterObservation&) = delete;
  ~CommonComputeRequesterObservation();

  void observe(CommonComputeRequesterActivityPhase phase);

 private:
  friend class CommonComputeRequesterActivity;
  CommonComputeRequesterObservation() = default;

  std::shared_ptr<CommonComputeRequesterActivity::Shared> shared_;
  CommonComputeProductAuthorization authorization_;
  std::string job_id_;
  LiveToken token_, cancelled_, stopping_;
  std::uint64_t epoch_ = 0;
  std::uint64_t operation_ = 0;
};

}  // namespace vellox_razod_agent::common_compute_requester_activity
