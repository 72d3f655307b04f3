// The result assignment the coordinator hands a verifier or the requester once a provider has
// finished a job: read from exact canonical bytes, checked in a fixed order against the caller's
// role, identity and (for the requester) its own spec, with the manifest and the read grants of
// every result object. Pure functions; any thread may call them. Failures throw
// CommonComputeExecutionFailure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellox-razod-agent/src/documents/common_compute_result/manifest.hpp"

namespace vellox_razod_agent::common_compute_result {

inline constexpr std::size_t MAX_RESULT_ASSIGNMENT_BYTES = 4194304;

enum class CommonComputeResultRole : std::uint8_t { Requester, Verifier };

// The permission to fetch one result object: the same five members as an input read grant.
using CommonComputeResultReadGrant = runtime::CommonComputeInputReadGrant;

struct CommonComputeResultAssignment {
  std::vector<runtime::CommonComputeInputReadGrant> input_read_grants;
  runtime::CommonComputeExecutionSpec spec;
  std::string lease_id;
  runtime::CommonComputeProviderIdentity identity;
  std::string result_manifest_document;
  std::string result_sha256;
  std::vector<CommonComputeResultKeyEnvelope> key_envelopes;
  std::vector<CommonComputeEncryptedResultObject> result_objects;
  runtime::CommonComputeProviderIdentity provider;
  std::vector<CommonComputeResultReadGrant> object_read_grants;
  std::string recipient_set_sha256;
  std::vector<runtime::CommonComputeRecipient> recipients;
  std::optional<std::string> input_key_envelope_document;
  runtime::CommonComputeMeasurement accepted_measurement;
  std::uint64_t accepted_work_cu = 0;
  std::uint64_t expires_unix = 0;
  std::uint64_t lease_generation = 0;
  std::uint64_t completed_unix = 0;
  CommonComputeResultRole role = CommonComputeResultRole::Requester;

  // Checks `document` for `role` as `identity`. A requester passes the spec of its own job; a
  // verifier may pass the spec it expects. Throws the first failing check's kind.
  static CommonComputeResultAssignment parse(
      std::string_view document, std::uint64_t now_unix, CommonComputeResultRole role,
      const runtime::CommonComputeProviderIdentity& identity,
      const runtime::CommonComputeExecutionSpec* expected_spec);

  friend bool operator==(const CommonComputeResultAssignment&,
                         const CommonComputeResultAssignment&) = default;
};

// Grant i unlocks object i. Throws InvalidInput.
void validate_read_grants(std::span<const CommonComputeResultReadGrant> grants,
                          std::span<const CommonComputeEncryptedResultObject> objects);

inline runtime::CommonComputeRecipientRole recipient_role(CommonComputeResultRole role) noexcept {
  return role == CommonComputeResultRole::Requester ? runtime::CommonComputeRecipientRole::Requester
                                                    : runtime::CommonComputeRecipientRole::Verifier;
}
inline std::string_view role_text(CommonComputeResultRole role) noexcept {
  return role == CommonComputeResultRole::Requester ? "requester" : "verifier";
}

}  // namespace vellox_razod_agent::common_compute_result
