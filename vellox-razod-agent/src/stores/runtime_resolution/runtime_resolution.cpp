/*
 * Checks signed resolution bytes against the pull command they are meant for and folds failures
 * into one small set of errors. Fresh bytes are parsed with the keyring at the clock's current
 * time, compared with the command and turned into a resolved pull; a stored envelope is encoded to
 * bytes again and takes the same parser at its issue time. Parser errors are translated by
 * from_resolution_error and thrown as ResolutionSourceFailure, whose error the caller can map to a
 * public one through public_error.
 */
#include "vellox-razod-agent/src/stores/runtime_resolution/runtime_resolution.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vellox-razod-agent/src/resources/common_compute_resources/common_compute_resources.hpp"

namespace vellox_razod_agent::runtime_resolution {

bool ResolutionBytes::permitted() const { return claim == nullptr || claim->currently_permitted(); }

namespace {

struct ErrorName {
  std::string_view code;
  std::string_view name;
};
// Indexed by the numeric value of ResolutionSourceError, so the rows must keep the enumerators'
// order: StorageUnavailable has value 2 and finds the third row. A new enumerator without a row
// would read past the end, since the lookups check no bounds.
constexpr std::array<ErrorName, 5> ERROR_NAMES{{
    {"resolution_source_unavailable", "Unavailable"},
    {"resolution_source_policy_denied", "PolicyDenied"},
    {"resolution_source_storage_unavailable", "StorageUnavailable"},
    {"resolution_source_invalid_response", "InvalidResponse"},
    {"resolution_source_cancelled", "Cancelled"},
}};

[[noreturn]] void fail(ResolutionSourceError error) { throw ResolutionSourceFailure(error); }

resolution::ResolutionEnvelope parse_folded(std::string_view bytes,
                                            const resolution::ResolutionKeyring& keyring,
                                            std::uint64_t now) {
  // Catches ResolutionFailure alone; another exception, such as a failed allocation, passes
  // through unchanged.
  try {
    return resolution::parse_resolution_envelope(bytes, keyring, now);
  } catch (const resolution::ResolutionFailure& failure) {
    fail(from_resolution_error(failure.code()));
  }
}

}  // namespace

std::string_view code(ResolutionSourceError error) noexcept {
  return ERROR_NAMES[static_cast<std::size_t>(error)].code;
}
std::string_view debug_name(ResolutionSourceError error) noexcept {
  return ERROR_NAMES[static_cast<std::size_t>(error)].name;
}

state::PublicError public_error(ResolutionSourceError error) noexcept {
  // Without a default the compiler can warn about an unhandled enumerator. Unavailable and
  // Cancelled leave the switch and share OriginUnavailable, so a cancelled fetch can't be told
  // from an unreachable source by the public error.
  switch (error) {
    case ResolutionSourceError::PolicyDenied:
      return state::PublicError::PolicyDenied;
    case ResolutionSourceError::StorageUnavailable:
      return state::PublicError::StorageUnavailable;
    case ResolutionSourceError::InvalidResponse:
      return state::PublicError::OperationFailed;
    case ResolutionSourceError::Unavailable:
    case ResolutionSourceError::Cancelled:
      break;
  }
  return state::PublicError::OriginUnavailable;
}

ResolutionSourceError from_resolution_error(resolution::ResolutionError error) noexcept {
  switch (error) {
    case resolution::ResolutionError::TooLarge:
    case resolution::ResolutionError::InvalidJson:
    case resolution::ResolutionError::NonCanonical:
    case resolution::ResolutionError::InvalidSchema:
      return ResolutionSourceError::InvalidResponse;
    // Errors not listed above, including ones added later, become a denial, so an unknown fault is
    // never reported as a mere formatting problem.
    default:
      return ResolutionSourceError::PolicyDenied;
  }
}

ResolutionSourceFailure::ResolutionSourceFailure(ResolutionSourceError error)
    : std::runtime_error(std::string(code(error))), error_(error) {}

std::optional<std::uint64_t> SystemResolutionClock::unix_now() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The sign is tested before the cast, because -1 would turn into an enormous unsigned time.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

SignedResolutionResolver::SignedResolutionResolver(NoResolutionSource source,
                                                   resolution::ResolutionKeyring keyring,
                                                   std::unique_ptr<ResolutionClock> clock)
    : source_(source), keyring_(std::move(keyring)), clock_(std::move(clock)) {}

std::pair<resolution::ResolutionEnvelope, state::ResolvedPull>
SignedResolutionResolver::validate_signed_resolution_bytes(const state::PullCommand& command,
                                                           std::string_view bytes) {
  const std::optional<std::uint64_t> now = clock_->unix_now();
  // Without a time the bytes are not parsed at all, as the parser needs one to judge them.
  if (!now) fail(ResolutionSourceError::Unavailable);
  resolution::ResolutionEnvelope envelope = parse_folded(bytes, keyring_, *now);
  // A correctly signed envelope for another pull is still refused: the request inside it must
  // equal the command.
  if (!(envelope.payload.request == command)) fail(ResolutionSourceError::PolicyDenied);
  // Taken while the envelope is whole; the return statement moves the envelope away.
  state::ResolvedPull resolved = envelope.resolved_pull();
  return {std::move(envelope), std::move(resolved)};
}

void SignedResolutionResolver::validate_persisted_signed_resolution(
    const state::PullCommand& command, const resolution::ResolutionEnvelope& envelope) {
  std::string bytes;
  try {
    // The envelope in memory is encoded again so that it passes the full parser like fresh bytes;
    // an envelope that can't be encoded fails with the same folded errors.
    bytes = envelope.canonical_bytes();
  } catch (const resolution::ResolutionFailure& failure) {
    fail(from_resolution_error(failure.code()));
  }
  // Verified at the moment it was issued, so a stored resolution outlives its window while its
  // signature, key, schema and binding are checked again.
  const resolution::ResolutionEnvelope again =
      parse_folded(bytes, keyring_, envelope.payload.issued_unix);
  if (!(again.payload.request == command)) fail(ResolutionSourceError::PolicyDenied);
}

}  // namespace vellox_razod_agent::runtime_resolution
