// The admission of one coverage relay session: the memory lease the session's buffers run under
// and the flag that closes it. The coverage relay itself is not part of this build, so the one
// admission it can give is the closed one, which belongs to no owner and admits no object; the
// transport custody's relay child is written against this interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

namespace vellox_razod_agent::coverage_relay_owned {

// The relay's errors, as far as an admission reports them.
enum class CoverageRelayError : std::uint8_t { Unavailable };

inline constexpr std::uint64_t MAX_RELAY_OBJECT_BYTES = 67108864;
// What the owner reserves for a native relay worker: an admission's lease must hold at least this.
inline constexpr std::uint64_t RELAY_WORKER_BYTES = 583139344;

class CoverageRelayAdmission {
 public:
  virtual ~CoverageRelayAdmission() = default;
  // The lease the session's memory is held under.
  virtual std::shared_ptr<common_compute_resources::CommonComputeMemoryLease> lease() const = 0;
  // Set once the session is closed.
  virtual std::shared_ptr<std::atomic<bool>> close_flag() const = 0;
  // Open, permitted for work, large enough for a relay worker, still under its custody and made for
  // `owner`; never fails.
  virtual bool belongs_to_owner(
      const common_compute_resources::CommonComputeResourceOwner& owner) const = 0;
  // One object of `bytes` (1 byte to 64 MiB) may be relayed under the admission.
  virtual std::optional<CoverageRelayError> require_object(std::uint64_t bytes) const = 0;
};

// The admission of a build without a coverage relay: closed from the start.
class ClosedCoverageRelayAdmission final : public CoverageRelayAdmission {
 public:
  std::shared_ptr<common_compute_resources::CommonComputeMemoryLease> lease() const override {
    return nullptr;
  }
  std::shared_ptr<std::atomic<bool>> close_flag() const override { return closed_; }
  bool belongs_to_owner(
      const common_compute_resources::CommonComputeResourceOwner&) const override {
    return false;
  }
  std::optional<CoverageRelayError> require_object(std::uint64_t) const override {
    return CoverageRelayError::Unavailable;
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace vellox_razod_agent::coverage_relay_owned
