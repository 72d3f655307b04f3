// A frozen copy of the AI product's live registration and its member's requester context, taken
// when a native inference request is admitted and polled again before every step that commits
// resources. A poll re-reads the agent, the common agent state store's custody and the member's
// lease row in one transaction; the first failed poll closes the permission for good.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vellox-razod-agent/src/compute/common_compute_requester_service/common_compute_requester_service.hpp"
#include "vellox-razod-agent/src/runtime/network_runtime/network_runtime.hpp"

namespace vellox_razod_agent::network_runtime::native_inference_permission {

using common_compute_requester_service::CommonComputeRequesterContext;

// The failures of the installed runners' bridge; a permission gives Cancelled (no longer
// current) or Resources (the common agent state store is missing or failed).
enum class CommonComputeInstalledRunnerBridgeError : std::uint8_t {
  AdmissionCapacityUnavailable,
  Cancelled,
  CleanupUnconfirmed,
  DuplicateRunner,
  ExecutionFailed,
  Integrity,
  InvalidManifest,
  InvalidPath,
  InvalidResponse,
  Io,
  Resources,
  Timeout,
};
std::string_view debug_name(CommonComputeInstalledRunnerBridgeError error) noexcept;
using Error = CommonComputeInstalledRunnerBridgeError;

inline constexpr std::uint64_t TIME_LIMIT = std::uint64_t{1} << 53;

// The lease a successful poll saw last.
struct LeaseObservation {
  std::array<std::uint8_t, 32> member_session_sha256{};
  std::uint64_t generation = 0;
  std::uint64_t expires_unix = 0;
};

struct Policy {
  std::array<std::uint8_t, 32> member_session_sha256{};
  std::uint64_t expires_unix = 0;
  friend bool operator==(const Policy&, const Policy&) = default;
};

class NativeInferencePermission;

// The caller holds the agent's lock for every operation.
std::variant<std::shared_ptr<NativeInferencePermission>, Error> capture(
    SharedNetworkAgent& agent, CommonComputeRequesterContext requester,
    std::string_view member_session, std::uint64_t now);

class NativeInferencePermission {
 public:
  // The registration of the "ai" entry when captured, and the member's requester context.
  const NetworkProductRegistration& registration() const noexcept { return registration_; }
  const CommonComputeRequesterContext& requester() const noexcept { return requester_; }
  bool closed() const noexcept { return closed_.load(); }

  // The capture's time advanced by the monotonic clock, never below `floor` and never less than
  // an earlier answer; Cancelled past 2^53.
  std::variant<std::uint64_t, Error> time(std::uint64_t floor);
  std::variant<Policy, Error> policy(const SharedNetworkAgent& agent, std::uint64_t now) const;
  // Empty when the permission is still current; a failure writes its stage to standard error
  // and closes the permission.
  std::optional<Error> poll(SharedNetworkAgent& agent, std::uint64_t floor);
  void close() noexcept { closed_.store(true, std::memory_order_seq_cst); }

  NativeInferencePermission(const NativeInferencePermission&) = delete;
  NativeInferencePermission& operator=(const NativeInferencePermission&) = delete;
  ~NativeInferencePermission() = default;

  // Tests: the capture as seen from `seconds` later on the monotonic clock.
  void age_for_test(std::chrono::seconds seconds) { captured_at_ -= seconds; }
  // Tests: the capture's own time.
  void set_captured_unix_for_test(std::uint64_t unix) {
    captured_unix_ = unix;
    last_time_ = unix;
  }

 private:
  friend std::variant<std::shared_ptr<NativeInferencePermission>, Error> capture(
      SharedNetworkAgent&, CommonComputeRequesterContext, std::string_view, std::uint64_t);
  NativeInferencePermission(NetworkProductRegistration registration,
                            CommonComputeRequesterContext requester, std::uint64_t now);
  std::optional<Error> run_poll(SharedNetworkAgent& agent, std::uint64_t floor,
                                std::string_view& stage);

  NetworkProductRegistration registration_;
  CommonComputeRequesterContext requester_;
  std::chrono::steady_clock::time_point captured_at_;
  std::uint64_t captured_unix_;
  std::atomic<std::uint64_t> last_time_;
  std::mutex lease_mutex_;
  std::optional<LeaseObservation> lease_sequence_;
  std::atomic<bool> closed_{false};
};

bool same_policy(const NativeInferencePermission& a, const NativeInferencePermission& b);
// 64 lower-case hex digits, high nibble first.
std::string member_hex(const std::array<std::uint8_t, 32>& bytes);

}  // namespace vellox_razod_agent::network_runtime::native_inference_permission
