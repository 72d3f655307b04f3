/*
 * Gives relay errors their fixed text codes and ties object bytes to the admission they were read
 * under. Bytes are wrapped only after the admission has accepted their size and is still
 * permitted.
 */
#include "vellox-razod-agent/src/resources/coverage_relay/coverage_relay.hpp"

namespace vellox_razod_agent::coverage_relay {
std::string_view code(CoverageRelayError error) noexcept {
  switch (error) {
    case CoverageRelayError::Invalid:
      return "k2k_relay_invalid";
    case CoverageRelayError::Replay:
      return "k2k_relay_replay";
    case CoverageRelayError::CrossIdentity:
      return "k2k_relay_cross_identity";
    case CoverageRelayError::Missing:
      return "k2k_relay_object_missing";
    case CoverageRelayError::DigestMismatch:
      return "k2k_relay_digest_mismatch";
    case CoverageRelayError::Unavailable:
      return "k2k_relay_unavailable";
    case CoverageRelayError::UnknownKey:
      return "k2k_relay_unknown_key";
    case CoverageRelayError::Signature:
      return "k2k_relay_signature";
    case CoverageRelayError::Expired:
      return "k2k_relay_expired";
    case CoverageRelayError::SizeMismatch:
      return "k2k_relay_size_mismatch";
    case CoverageRelayError::Storage:
      return "k2k_relay_storage";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new enumerator lacks a case.
  return "k2k_relay_unavailable";
}

RelayResult<CoverageRelayObjectBytes> CoverageRelayObjectBytes::native(
    std::string bytes, std::shared_ptr<const CoverageRelayAdmission> admission) {
  if (!admission) return CoverageRelayError::Unavailable;
  // The size is taken here, before the bytes are moved below.
  const auto permitted = admission->require_object(bytes.size());
  if (const auto* refused = std::get_if<CoverageRelayError>(&permitted)) return *refused;
  // The result shares ownership of the admission and so keeps it alive. Permission was checked
  // only at this moment and may lapse later.
  return CoverageRelayObjectBytes{.bytes = std::move(bytes), .admission = std::move(admission)};
}

}  // namespace vellox_razod_agent::coverage_relay
