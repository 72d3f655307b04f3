// What the provider side is doing for each product that authorized shared compute here: unknown,
// unavailable, idle, preparing, working or settling. The working parts report into clones of one
// tracker; products read a product's latest report while it is fresh (under five seconds old).
// The tracker limits nothing. No operation waits for its lock: a report that meets a held lock is
// dropped, and the next report brings the state up to date.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/compute/network_runtime/product_authorization.hpp"

namespace vellox_razod_agent::common_compute_activity {

using MonotonicClock = std::chrono::steady_clock;
using network_runtime::CommonComputeProductAuthorization;
using network_runtime::NetworkProductNamespace;
using AuthorizationMap = std::map<NetworkProductNamespace, CommonComputeProductAuthorization>;
using LiveToken = std::shared_ptr<std::atomic<bool>>;

// A report is fresh for this long.
inline constexpr std::chrono::milliseconds MAX_ACTIVITY_AGE{5000};
// The last sequence number a report can take (2^53 - 1).
inline constexpr std::uint64_t MAX_ACTIVITY_SEQUENCE = 9007199254740991;

enum class CommonComputeActivityState : std::uint8_t {
  Unknown,
  Unavailable,
  Idle,
  Preparing,
  Working,
  Settling,
};
std::string_view text(CommonComputeActivityState state) noexcept;

// What a snapshot can fail with; the agent decides Unauthorized before asking a tracker.
enum class CommonComputeActivityError : std::uint8_t { Unauthorized, Unavailable };
// 403 "common_compute_activity_unauthorized", 503 "common_compute_activity_unavailable".
std::string_view code(CommonComputeActivityError error) noexcept;
int http_status(CommonComputeActivityError error) noexcept;

struct CommonComputeActivitySnapshot {
  NetworkProductNamespace product = NetworkProductNamespace::Quarn;
  std::string authorization_sha256;
  CommonComputeActivityState state = CommonComputeActivityState::Unknown;
  std::optional<std::uint64_t> sequence;
  std::optional<std::uint64_t> observed_age_ms;
  // The "vellox-common-compute-provider-activity" document.
  base::Json to_json() const;
};

// Milliseconds from `from` to `now` when `now` is not earlier and the span is under the limit.
std::optional<std::uint64_t> fresh_age_ms(MonotonicClock::time_point from,
                                          MonotonicClock::time_point now) noexcept;

// The one lock of a tracker. No operation waits for it: `try_hold` gives it only when it is free
// and sound, and an operation that fails half way while holding it (`guarded`) poisons it, so
// that every later try gives up.
class NonWaitingLock {
 public:
  std::unique_lock<std::mutex> try_hold() const {
    std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
    if (guard.owns_lock() && poisoned_) guard.unlock();
    return guard;
  }
  // Runs `operation` under a held lock; a failure inside poisons the lock and answers the
  // result's empty value.
  template <class F>
  auto guarded(F&& operation) -> decltype(operation()) {
    try {
      return operation();
    } catch (...) {
      poisoned_ = true;
      return decltype(operation())();
    }
  }
  std::unique_lock<std::mutex> hold() const { return std::unique_lock<std::mutex>(mutex_); }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
};

class CommonComputeActivityScope;

// A cheap handle: copies share one tracker.
class CommonComputeActivity {
 public:
  CommonComputeActivity();

  // Makes `authorizations` the tracked set. Entries of products whose authorization changed are
  // dropped; an unsynchronized tracker starts from no entries; an inconsistent or invalid map
  // empties the tracker and leaves it unsynchronized.
  void synchronize(const AuthorizationMap& authorizations);
  // Records one report; its sequence number when recorded.
  std::optional<std::uint64_t> record(const CommonComputeProductAuthorization& authorization,
                                      CommonComputeActivityState state,
                                      MonotonicClock::time_point at, LiveToken token);
  std::optional<std::uint64_t> observe(const CommonComputeProductAuthorization& authorization,
                                       CommonComputeActivityState state);
  // Records with a fresh live token and returns the scope holding it, when recorded.
  std::optional<CommonComputeActivityScope> begin(
      const CommonComputeProductAuthorization& authorization, CommonComputeActivityState state);
  // Nothing means Unavailable.
  std::optional<CommonComputeActivitySnapshot> snapshot(
      const CommonComputeProductAuthorization& authorization, MonotonicClock::time_point now) const;

  // Tests hold the lock to see that nothing waits for it.
  std::unique_lock<std::mutex> hold_for_testing() const;

  struct Shared;

 private:
  friend class CommonComputeActivityScope;
  std::shared_ptr<Shared> shared_;
};

// One begun activity. Dropping it clears it.
class CommonComputeActivityScope {
 public:
  CommonComputeActivityScope(CommonComputeActivityScope&& other) noexcept;
  CommonComputeActivityScope& operator=(CommonComputeActivityScope&&) = delete;
  CommonComputeActivityScope(const CommonComputeActivityScope&) = delete;
  CommonComputeActivityScope& operator=(const CommonComputeActivityScope&) = delete;
  ~CommonComputeActivityScope();

  void pulse(CommonComputeActivityState state);
  // The runner's control check passed: the product is working, re-entered after a
  // synchronization cleared the entries.
  void observe_live_working();
  void clear();
  std::uint64_t sequence() const noexcept { return sequence_->load(std::memory_order_acquire); }

 private:
  friend class CommonComputeActivity;
  CommonComputeActivityScope(std::shared_ptr<CommonComputeActivity::Shared> shared,
                             CommonComputeProductAuthorization authorization, LiveToken token,
                             std::uint64_t sequence);

  std::shared_ptr<CommonComputeActivity::Shared> shared_;
  CommonComputeProductAuthorization authorization_;
  LiveToken token_;
  std::unique_ptr<std::atomic<std::uint64_t>> sequence_;
};

}  // namespace vellox_razod_agent::common_compute_activity
