// The verification profiles of a version-3 inference authority, as read when the authority is
// admitted: the document's twelve members, its format and version, and one to 128 profiles, each
// with a digest of its own.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_installed_runner/common_compute_installed_runner.hpp"

namespace vellox_razod_agent::common_compute_installed_runner::ai_consumer {

inline constexpr std::size_t MAX_PROFILES = 128;

// One profile of "compute_result_profiles": its canonical text and the SHA-256 of that text.
struct AuthorityProfile {
  std::string canonical;
  std::string sha256;
};

// The profiles in document order; InvalidManifest for a document or profile of another shape,
// DuplicateRunner for two profiles of the same digest.
BridgeResult<std::vector<AuthorityProfile>> profiles(const base::Json& document);
// `profiles`, the list discarded.
BridgeCheck validate_authority_profiles(const base::Json& document);

}  // namespace vellox_razod_agent::common_compute_installed_runner::ai_consumer
