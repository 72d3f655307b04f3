/*
 * Gives the two kinds of result, that of an original job and that of a work child, their distinct
 * manifest and attestation members, and builds the execution context for each. The scope stored in
 * a context decides later which set of members is written. Both builders keep only the addresses
 * of the spec and the signer, so these must outlive the context.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/provider_assignment.hpp"

#include <algorithm>

namespace vellox_razod_agent::common_compute_execution::provider_assignment {

namespace ccr = common_compute_runtime;

// An original manifest takes the spec's kind as its schema version unchanged. A child's is
// numbered apart: kind 3 gives version 2 and other kinds give 1.
base::Json ProviderResultScope::manifest_fields(std::uint64_t spec_kind) const {
  if (const OriginalScope* scope = original()) {
    return base::JsonObject{{"accepted_measurement", scope->accepted_measurement.to_json()},
                            {"format", "vellox-common-compute-result-manifest"},
                            {"schema_version", spec_kind}};
  }
  // Reached only when the scope is not an original one; the access throws if the form does not
  // hold a child scope.
  const WorkChildScope& child = std::get<WorkChildScope>(form_);
  return base::JsonObject{{"financial_scope", "parent-only"},
                          {"format", "vellox-common-compute-work-child-result-manifest"},
                          {"parent_job_id", child.parent_job_id},
                          {"schema_version", spec_kind == 3 ? 2 : 1},
                          {"work_partition_sha256", child.work_partition_sha256}};
}

// Members, domain and size limit are returned together so that they cannot be mixed between forms.
// With separate domains, a signature made for a child's attestation does not pass for an original
// one.
ResultAttestationFields ProviderResultScope::attestation_fields() const {
  if (const OriginalScope* scope = original()) {
    return {.members = base::JsonObject{{"accepted_work_cu", scope->accepted_work_cu},
                                        {"format", "vellox-common-compute-result-attestation"},
                                        {"payouts_authorized", false}},
            .domain = RESULT_ATTESTATION_DOMAIN,
            .maximum_bytes = RESULT_ATTESTATION_PROOF_BYTES};
  }
  const WorkChildScope& child = std::get<WorkChildScope>(form_);
  // No accepted work and no payout member here: the financial scope points to the parent, which is
  // named by its job id.
  return {
      .members = base::JsonObject{{"financial_scope", "parent-only"},
                                  {"format", "vellox-common-compute-work-child-result-attestation"},
                                  {"parent_job_id", child.parent_job_id},
                                  {"work_partition_sha256", child.work_partition_sha256}},
      .domain = WORK_CHILD_RESULT_ATTESTATION_DOMAIN,
      .maximum_bytes = WORK_CHILD_RESULT_ATTESTATION_PROOF_BYTES};
}

PhysicalExecutionContext PhysicalExecutionContext::of_original(
    const ccr::CommonComputeProviderAssignment& assignment,
    const CommonComputeDeviceSigner& signer) {
  // The spec's address lies inside the assignment, so the whole assignment has to stay alive,
  // although the other members are copied out of it. The start is the spec's creation time.
  return PhysicalExecutionContext{
      .spec = &assignment.spec,
      .input_key_envelope_document = assignment.input_key_envelope_document,
      .lease_id = assignment.lease_id,
      .provider = assignment.provider,
      .recipient_set_sha256 = assignment.recipient_set_sha256,
      .recipients = assignment.recipients,
      .earliest_start = assignment.spec.created_unix,
      .lease_expires_unix = assignment.expires_unix,
      .lease_generation = assignment.lease_generation,
      .scope = OriginalScope{.accepted_measurement = assignment.accepted_measurement,
                             .accepted_work_cu = assignment.accepted_work_cu},
      .signer = &signer};
}

PhysicalExecutionContext PhysicalExecutionContext::of_work_child(
    const ccr::CommonComputeExecutionSpec& spec, std::string input_key_envelope_document,
    std::string lease_id, ccr::CommonComputeProviderIdentity provider,
    std::string recipient_set_sha256, std::vector<ccr::CommonComputeRecipient> recipients,
    std::uint64_t lease_expires_unix, std::uint64_t lease_generation, std::uint64_t admitted_unix,
    WorkChildScope scope, const CommonComputeDeviceSigner& signer) {
  // Arguments taken by value are moved in, but a temporary passed as the spec would leave a
  // dangling pointer. The start is the later of creation and admission: created at 100 and
  // admitted at 105 gives 105, admitted at 95 gives 100.
  return PhysicalExecutionContext{
      .spec = &spec,
      .input_key_envelope_document = std::move(input_key_envelope_document),
      .lease_id = std::move(lease_id),
      .provider = std::move(provider),
      .recipient_set_sha256 = std::move(recipient_set_sha256),
      .recipients = std::move(recipients),
      .earliest_start = std::max(spec.created_unix, admitted_unix),
      .lease_expires_unix = lease_expires_unix,
      .lease_generation = lease_generation,
      .scope = std::move(scope),
      .signer = &signer};
}

}  // namespace vellox_razod_agent::common_compute_execution::provider_assignment
