// What a provider proves after its runner has finished: that the runner's own account of an
// original-compute or natural workload fits the job, and, for each output upload grant the
// coordinator returns, a device-signed statement that binds the upload to its object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/outputs.hpp"

namespace vellox_razod_agent::common_compute_execution {

using common_compute_runtime::MAX_GRANT_DOCUMENT_BYTES;
inline constexpr std::size_t MAX_UPLOAD_PROOF_TEXT = 24576;

// One grant of the coordinator's `object_upload_grants` (nested: object or positional form).
struct CommonComputeOutputUploadGrant {
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string grant_document;
  std::string grant_sha256;
  std::string object_id;

  static std::optional<CommonComputeOutputUploadGrant> read(const base::Json& value);
  base::Json to_json() const;
};

struct CommonComputePreparedOutputUpload {
  std::string object_id;
  std::string statement;            // the device proof text
  std::string statement_base64url;  // at most 24576 characters
};

// Signed upload statements for `grants`, sorted by object id. `completed_unix` is the provider
// result's completion time. Throws OutputUploadRejected or ServiceFailed.
std::vector<CommonComputePreparedOutputUpload> prepare_physical_output_uploads(
    const provider_assignment::PhysicalExecutionContext& context,
    const std::vector<CommonComputeEncryptedOutput>& outputs, std::uint64_t completed_unix,
    const std::vector<CommonComputeOutputUploadGrant>& grants,
    const CommonComputeDeviceSigner& signer, std::uint64_t now_unix);

// For an original-compute spec (kind 3) the metadata names this batch; other kinds pass. Throws
// InvalidResult.
void validate_original_output_scope(const base::Json& metadata,
                                    const common_compute_runtime::CommonComputeExecutionSpec& spec);

struct NaturalOutputBinding {
  std::string input_workload_binding_sha256;
  std::string output_binding_sha256;
  std::string outcome;
};
// Throws InvalidResult.
NaturalOutputBinding validate_natural_output_binding(const base::Json& metadata,
                                                     std::string_view expected_input_binding);

}  // namespace vellox_razod_agent::common_compute_execution
