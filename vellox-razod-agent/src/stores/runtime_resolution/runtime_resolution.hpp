// The product's resolver: it verifies signed resolution bytes against a download's own pull
// command with the trusted resolution keyring, and re-verifies stored envelopes at each use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "vellox-razod-agent/src/documents/resolution/resolution.hpp"
#include "vellox-razod-agent/src/documents/state/state.hpp"

namespace vellox_razod_agent::common_compute_resources {
class CommonComputeMemoryLease;
// The resolution memory a native background job reserved for its pull; no job of this build is
// admitted, so none has one.
namespace core_background {
class NativeResolutionJobMemory;
}  // namespace core_background
using core_background::NativeResolutionJobMemory;
}  // namespace vellox_razod_agent::common_compute_resources

namespace vellox_razod_agent::runtime_resolution {

enum class ResolutionSourceError : std::uint8_t {
  Unavailable,
  PolicyDenied,
  StorageUnavailable,
  InvalidResponse,
  Cancelled,
};
// "resolution_source_unavailable", ...
std::string_view code(ResolutionSourceError error) noexcept;
std::string_view debug_name(ResolutionSourceError error) noexcept;
// The public error a download fails with.
state::PublicError public_error(ResolutionSourceError error) noexcept;
// How the envelope parser's errors fold: document faults are an invalid response, the rest a
// denial.
ResolutionSourceError from_resolution_error(resolution::ResolutionError error) noexcept;

class ResolutionSourceFailure : public std::runtime_error {
 public:
  explicit ResolutionSourceFailure(ResolutionSourceError error);
  ResolutionSourceError error() const noexcept { return error_; }

 private:
  ResolutionSourceError error_;
};

// Owned signed-resolution bytes, with the memory claim that reserved room for them when they were
// fetched under native custody (never granted in this build, so a plain source attaches none).
struct ResolutionBytes {
  std::string bytes;
  std::shared_ptr<common_compute_resources::CommonComputeMemoryLease> claim = nullptr;
  // True without a claim; with one, whether the claim still holds.
  bool permitted() const;
  bool has_memory_claim() const noexcept { return claim != nullptr; }
};

// The interface through which the state machine and the transfer worker obtain the signed
// resolution bytes of one pull. Shared between threads: one fetches while another may cancel.
// Every operation throws ResolutionSourceFailure.
class ResolutionSource {
 public:
  virtual ~ResolutionSource() = default;
  virtual std::string fetch(const state::PullCommand& command) = 0;
  virtual ResolutionBytes fetch_native_job_with_cancel(
      const state::PullCommand& command, const std::atomic<bool>& cancelled,
      const std::shared_ptr<common_compute_resources::NativeResolutionJobMemory>& job_memory) = 0;
  virtual ResolutionBytes fetch_owned_with_cancel(const state::PullCommand& command,
                                                  const std::atomic<bool>& cancelled) = 0;
  virtual std::string fetch_with_cancel(const state::PullCommand& command,
                                        const std::atomic<bool>& cancelled) = 0;
  virtual void cancel() = 0;
};

// The source the resolver could fetch from; the product's never fetches by itself.
struct NoResolutionSource {};

// Seconds since 1970; nothing when the system clock reads before it.
class ResolutionClock {
 public:
  virtual ~ResolutionClock() = default;
  virtual std::optional<std::uint64_t> unix_now() const = 0;
};
class SystemResolutionClock final : public ResolutionClock {
 public:
  std::optional<std::uint64_t> unix_now() const override;
};

// The resolver interface of the download state machine.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Throws ResolutionSourceFailure.
  virtual std::pair<resolution::ResolutionEnvelope, state::ResolvedPull>
  validate_signed_resolution_bytes(const state::PullCommand& command, std::string_view bytes) = 0;
  virtual void validate_persisted_signed_resolution(
      const state::PullCommand& command, const resolution::ResolutionEnvelope& envelope) = 0;
  // Drops an envelope the resolver holds for later.
  virtual void discard_pending() = 0;
};

class SignedResolutionResolver final : public Resolver {
 public:
  SignedResolutionResolver(NoResolutionSource source, resolution::ResolutionKeyring keyring,
                           std::unique_ptr<ResolutionClock> clock);

  std::pair<resolution::ResolutionEnvelope, state::ResolvedPull> validate_signed_resolution_bytes(
      const state::PullCommand& command, std::string_view bytes) override;
  void validate_persisted_signed_resolution(
      const state::PullCommand& command, const resolution::ResolutionEnvelope& envelope) override;
  void discard_pending() override { pending_.reset(); }

 private:
  NoResolutionSource source_;
  resolution::ResolutionKeyring keyring_;
  std::unique_ptr<ResolutionClock> clock_;
  std::optional<resolution::ResolutionEnvelope> pending_;
};

using ProductResolver = SignedResolutionResolver;

}  // namespace vellox_razod_agent::runtime_resolution
