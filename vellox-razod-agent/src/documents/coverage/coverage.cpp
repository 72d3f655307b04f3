/*
 * Translates coverage errors into the control API's texts and HTTP statuses, and runs one
 * rematerialization on an authorizer the job owns for that time. The job is meant to be executed
 * first and then consumed for its authorizer; once that is moved out, the job is empty and both of
 * its methods answer an error.
 */
#include "vellox-razod-agent/src/documents/coverage/coverage.hpp"

#include <exception>

namespace vellox_razod_agent::coverage {

std::string_view code(CoverageError error) noexcept {
  switch (error) {
    case CoverageError::TooLarge:
      return "k2k_coverage_too_large";
    case CoverageError::InvalidJson:
      return "k2k_coverage_invalid_json";
    case CoverageError::NonCanonical:
      return "k2k_coverage_noncanonical";
    case CoverageError::InvalidSchema:
      return "k2k_coverage_invalid_schema";
    case CoverageError::UnknownKey:
      return "k2k_coverage_unknown_key";
    case CoverageError::InvalidSignature:
      return "k2k_coverage_invalid_signature";
    case CoverageError::InvalidBinding:
      return "k2k_coverage_invalid_binding";
    case CoverageError::InvalidTime:
      return "k2k_coverage_invalid_time";
    case CoverageError::Insufficient:
      return "k2k_coverage_insufficient";
    case CoverageError::Unauthorized:
      return "k2k_coverage_removal_unauthorized";
    case CoverageError::Replay:
      return "k2k_coverage_replay";
    case CoverageError::Storage:
      return "k2k_coverage_storage";
    case CoverageError::Corrupt:
      return "k2k_coverage_corrupt";
    case CoverageError::UnsafePath:
      return "k2k_coverage_unsafe_path";
    case CoverageError::PeerUnavailable:
      return "k2k_coverage_peer_unavailable";
    case CoverageError::SizeMismatch:
      return "k2k_coverage_size_mismatch";
    case CoverageError::DigestMismatch:
      return "k2k_coverage_digest_mismatch";
  }
  // Reached just by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks its text.
  return "k2k_coverage_peer_unavailable";
}

int http_status(CoverageError error) noexcept {
  switch (error) {
    case CoverageError::TooLarge:
      return 413;
    case CoverageError::UnknownKey:
    case CoverageError::Unauthorized:
      return 403;
    case CoverageError::Replay:
      return 409;
    case CoverageError::Storage:
    case CoverageError::Corrupt:
    case CoverageError::UnsafePath:
    case CoverageError::PeerUnavailable:
      return 503;
    // Covers malformed, badly signed, wrongly bound, mistimed, insufficient and mismatched input.
    // A new enumerator also lands here as 400 without a warning, unless it gets its own case.
    default:
      return 400;
  }
}

Rematerialized CoverageRestoreJob::execute(std::string_view body, std::uint64_t now) {
  if (!authorizer_) return CoverageError::PeerUnavailable;
  // A rematerialization that throws fails like any other; the authorizer still goes back.
  try {
    return authorizer_->rematerialize_owned(body, now);
  } catch (const std::exception&) {
    // The exception's message is dropped here. The job keeps its authorizer, so into_authorizer
    // can still be called.
    return RestoreFailure{};
  }
}

std::variant<std::unique_ptr<LocalCoverageAuthorizer>, CoverageError>
CoverageRestoreJob::into_authorizer() && {
  if (!authorizer_) return CoverageError::UnsafePath;
  // Whatever error the revalidation gives, the caller sees UnsafePath. The authorizer stays in the
  // job and is destroyed with it, so one with lost custody isn't handed back.
  if (const auto refused = authorizer_->revalidate_custody()) return CoverageError::UnsafePath;
  return std::move(authorizer_);
}

}  // namespace vellox_razod_agent::coverage
