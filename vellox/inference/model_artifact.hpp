// Model artifacts: the content identity of a local text model (the exact size and SHA-256 of
// every member file with the capsule's GGUF and dialogue identity, named by one digest), captured
// from a registered capsule under strict change detection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox/inference/capsules.hpp"
#include "vellox/inference/contracts.hpp"

namespace vellox::inference::model_artifact {

inline constexpr std::string_view MODEL_ARTIFACT_FORMAT = "vellox-inference-model-artifact";
inline constexpr std::int64_t CONTRACT_VERSION = 1;
inline constexpr std::size_t MAX_ARTIFACT_FILES = 64;
inline constexpr std::size_t HASH_BLOCK_BYTES = 4194304;

// A member that cannot be read safely, a changed member or registration, or content that differs
// from what its origin or the approved catalog expects.
class ModelArtifactReadError : public contracts::InferenceContractError {
 public:
  using contracts::InferenceContractError::InferenceContractError;
};

// Reads every member; the document validate_model_artifact accepted.
base::Json capture_model_artifact(const capsules::RegisteredTextCapsule& registration);
// The payload itself once every check has passed.
const base::Json& validate_model_artifact(const base::Json& payload);
// The captured document, when it matches the approved digest and byte count.
base::Json verify_model_artifact(const capsules::RegisteredTextCapsule& registration,
                                 const std::string& approved_artifact_sha256,
                                 std::int64_t approved_artifact_bytes);

namespace detail {
// {"bytes", "sha256"} of one member, read in blocks with a one-byte probe past its size.
base::Json hash_member(const std::filesystem::path& path, std::int64_t expected_bytes);
}  // namespace detail

}  // namespace vellox::inference::model_artifact
