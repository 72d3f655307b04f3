/*
 * Reopens a stored result for its requester. The custody record is unsealed with a key derived
 * from the job's content key, then the assignment inside is parsed again as it was when first
 * verified. The job passed in must be the one the record was sealed for.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/retained.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {

common_compute_result::RequesterAssignment parse_retained_requester_assignment(
    const RetainedJob& job, std::string_view document, std::uint64_t now_unix,
    std::span<const common_compute_work_child::CommonComputeWorkChildAuthority> authorities) {
  // The requester's identity is rebuilt from the job, so the assignment is read for the device and
  // transport the spec names.
  const runtime::CommonComputeProviderIdentity requester{
      .account_ref = std::string(job.account_ref),
      .device_key_fingerprint = job.spec.requester_device_key_fingerprint,
      .transport_key_fingerprint = job.spec.requester_transport_key_fingerprint};
  try {
    return common_compute_result::RequesterAssignment::parse(
        document, now_unix, requester, job.spec, job.work_partition_document, authorities);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the document, so it is not reported as invalid
    // input.
    throw;
  } catch (...) {
    fail(CommonComputeExecutionError::InvalidInput);
  }
}

RetainedRequesterResult open_result_checkpoint_with_authorities(
    const RetainedJob& job, base::ByteView sealed, std::uint64_t now_unix,
    std::span<const common_compute_work_child::CommonComputeWorkChildAuthority> authorities) {
  // Kept in the order of the authorities, since the index found among the fingerprints selects the
  // authority below.
  std::vector<std::string> authority_fingerprints;
  for (const auto& authority : authorities)
    authority_fingerprints.push_back(authority.fingerprint());
  const ResultCustodyCipher cipher =
      result_custody_cipher(job.account_ref, job.spec, job.content_key);
  const OpenedResultCustody opened = open_result_custody(
      cipher, sealed, now_unix, job.work_partition_document.has_value(), authority_fingerprints);
  // Read again under the authority it was verified under alone, or none.
  const auto chosen =
      opened.authority ? authorities.subspan(*opened.authority, 1) : authorities.first(0);
  return {.assignment = parse_retained_requester_assignment(job, opened.record.assignment_document,
                                                            opened.record.verified_unix, chosen),
          .verified_unix = opened.record.verified_unix};
}

}  // namespace vellox_razod_agent::common_compute_execution::requester
