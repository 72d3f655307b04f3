// Acceptance of a result: a result consumer judges the opened result, and when it is satisfied the
// agent signs a result acceptance attestation with its device key (a device proof over a small
// canonical payload naming the job, the lease, the result digest, the accepted work and the
// attesting device). A stored attestation is checked again against a freshly parsed assignment
// before every use. Pure apart from the consumer, the signer, the key agreement and the clock,
// all called on the caller's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/outputs.hpp"
#include "vellox-razod-agent/src/documents/common_compute_result/opening.hpp"

namespace vellox_razod_agent::common_compute_result {

using common_compute_execution::CommonComputeClock;

inline constexpr std::string_view RESULT_ATTESTATION_FORMAT =
    "vellox-common-compute-result-attestation";

// The installed runner that judges a result for one role.
class CommonComputeResultConsumer {
 public:
  virtual ~CommonComputeResultConsumer() = default;
  virtual runtime::CommonComputeInstalledRunnerIdentity identity() const = 0;
  // Whether the opened objects are acceptable for `role` and `spec`; they are lent for the call.
  virtual bool consume(CommonComputeResultRole role,
                       const runtime::CommonComputeExecutionSpec& spec,
                       std::span<const CommonComputePlainResultObject> objects) const = 0;
};

struct CommonComputeAcceptedResult {
  std::string attestation_document;
  std::string attestation_sha256;
  std::string result_sha256;
  friend bool operator==(const CommonComputeAcceptedResult&,
                         const CommonComputeAcceptedResult&) = default;
};

// Everything one consumption needs; `clock` may be null.
struct ResultConsumption {
  const CommonComputeResultAssignment& assignment;
  const CommonComputeResultConsumer& consumer;
  std::span<const CommonComputeFetchedResultObject> fetched;
  const runtime::CommonComputeInstalledRunnerRegistry& registry;
  const CommonComputeDeviceSigner& signer;
  const CommonComputeKeyAgreement& key_agreement;
  const CommonComputeClock* clock = nullptr;
  std::uint64_t now_unix = 0;
  runtime::CommonComputeRunnerPlatform platform =
      runtime::CommonComputeRunnerPlatform::MacosAarch64;
};

// The 13-member payload of an acceptance of `assignment` issued at `issued_unix`.
base::Json result_acceptance_payload(const CommonComputeResultAssignment& assignment,
                                     std::uint64_t issued_unix);

// Throws RunnerNotAdmitted, the kinds of open_physical_result, ServiceFailed (the consumer
// refused), Rejected (clock, expiry) or CryptoFailed (signing).
CommonComputeAcceptedResult consume_common_compute_result(const ResultConsumption& consumption);

// The stored `attestation_document` checked again. Throws CryptoFailed (not a valid attestation)
// or Rejected (its time, its signer or its payload).
CommonComputeAcceptedResult reopen_result_acceptance(
    const CommonComputeResultAssignment& assignment, std::string_view attestation_document,
    const CommonComputeDeviceSigner& signer, std::uint64_t now_unix);

}  // namespace vellox_razod_agent::common_compute_result
