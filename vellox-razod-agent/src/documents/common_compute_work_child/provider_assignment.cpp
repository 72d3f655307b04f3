/*
 * Reads the assignment document a provider gets when it polls and accepts it only if the document,
 * its embedded partition, spec and lease, and the caller's own identity all agree. read_document
 * checks shape and types; parse_poll_kind then checks the plain values and digests, parses the
 * partition, uses it to parse the spec, validates the output context and finally the signed lease.
 * That order matters because each step needs the results of the one before. A valid document whose
 * runner is not ready gives nullopt, while a broken one throws; parse_current is for callers that
 * need a ready assignment and treats nullopt as an error too.
 */
#include "vellox-razod-agent/src/documents/common_compute_work_child/provider_assignment.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_work_child {

namespace {

namespace ccr = common_compute_runtime;
namespace detail = ccr::detail;
using E = CommonComputeWorkChildError;

// The position of each name is the index used in read_document, so the two must change together.
constexpr std::string_view DOCUMENT_KEYS[] = {
    "format",
    "schema_version",
    "financial_scope",
    "parent_job_id",
    "job_id",
    "role",
    "state",
    "work_partition_document",
    "work_partition_sha256",
    "execution_spec_document",
    "execution_spec_sha256",
    "lease_authority_document",
    "lease_authority_sha256",
    "lease_id",
    "lease_generation",
    "expires_unix",
    "runner_ready",
    "input_key_envelope_document",
    "input_key_envelope_request",
    "input_object_read_grants",
    "output_key_envelope_context",
};

// Holds the members after the type checks only. Their values are still unchecked claims until
// parse_poll_kind has compared them.
struct ProviderDocument {
  std::string format;
  std::uint64_t schema_version = 0;
  std::string financial_scope;
  std::string parent_job_id;
  std::string job_id;
  std::string role;
  std::string state;
  std::string work_partition_document;
  std::string work_partition_sha256;
  std::string execution_spec_document;
  std::string execution_spec_sha256;
  std::string lease_authority_document;
  std::string lease_authority_sha256;
  std::string lease_id;
  std::uint64_t lease_generation = 0;
  std::uint64_t expires_unix = 0;
  bool runner_ready = false;
  std::optional<std::string> input_key_envelope_document;
  // Kept as raw JSON because the one value parse_poll_kind accepts for it is null.
  base::Json input_key_envelope_request;
  std::vector<ccr::CommonComputeInputReadGrant> input_object_read_grants;
  ccr::OutputKeyEnvelopeContext output_key_envelope_context;
};

[[noreturn]] void invalid() { fail(E::Invalid); }

// The size limit and the canonical form are enforced while parsing, and a runtime failure there is
// turned into Invalid.
ProviderDocument read_document(std::string_view bytes) {
  base::Json value;
  try {
    value = ccr::parse_canonical_value(bytes, MAX_WORK_CHILD_ASSIGNMENT_BYTES);
  } catch (const ccr::CommonComputeRuntimeFailure&) {
    invalid();
  }
  if (!value.is_object()) invalid();  // one text per document: never the array of its values
  const std::optional<detail::RecordFields> found =
      detail::RecordFields::open(value, DOCUMENT_KEYS);
  if (!found) invalid();
  const detail::RecordFields& f = *found;
  for (std::size_t i = 0; i < std::size(DOCUMENT_KEYS); ++i) {
    if (f[i] == nullptr) invalid();  // every member present, even when null
  }
  ProviderDocument d;
  // Index 18 is absent from this chain: it has no typed reader and is copied as it stands below.
  if (!detail::read_text(f[0], d.format) || !detail::read_u64(f[1], d.schema_version) ||
      !detail::read_text(f[2], d.financial_scope) || !detail::read_text(f[3], d.parent_job_id) ||
      !detail::read_text(f[4], d.job_id) || !detail::read_text(f[5], d.role) ||
      !detail::read_text(f[6], d.state) || !detail::read_text(f[7], d.work_partition_document) ||
      !detail::read_text(f[8], d.work_partition_sha256) ||
      !detail::read_text(f[9], d.execution_spec_document) ||
      !detail::read_text(f[10], d.execution_spec_sha256) ||
      !detail::read_text(f[11], d.lease_authority_document) ||
      !detail::read_text(f[12], d.lease_authority_sha256) ||
      !detail::read_text(f[13], d.lease_id) || !detail::read_u64(f[14], d.lease_generation) ||
      !detail::read_u64(f[15], d.expires_unix) || !detail::read_bool(f[16], d.runner_ready) ||
      !detail::read_optional_text(f[17], d.input_key_envelope_document) ||
      !detail::read_records(f[19], d.input_object_read_grants) ||
      !detail::read_record(f[20], d.output_key_envelope_context)) {
    invalid();
  }
  d.input_key_envelope_request = *f[18];
  return d;
}

}  // namespace

WorkChildPollKind CommonComputeWorkChildProviderAssignment::parse_poll_kind(
    std::string_view document, std::uint64_t now_unix,
    const ccr::CommonComputeProviderIdentity& provider,
    const CommonComputeWorkChildAuthority& authority) {
  const ProviderDocument d = read_document(document);
  // The envelope and the ready flag must agree. A ready runner needs a text of 1 to 65536 bytes
  // that ends in a line feed; one that is not ready must have neither an envelope nor any read
  // grant. The test for empty comes before back(), which is undefined on an empty string.
  const bool envelope_ok =
      d.runner_ready ? d.input_key_envelope_document && !d.input_key_envelope_document->empty() &&
                           d.input_key_envelope_document->size() <= 65536 &&
                           d.input_key_envelope_document->back() == '\n'
                     : !d.input_key_envelope_document && d.input_object_read_grants.empty();
  // The partition and lease texts are hashed here, before either is parsed. For the spec only the
  // form of the digest is checked at this point; it is compared after parsing with the one the
  // parsed spec carries.
  if (now_unix < 1 || now_unix > ccr::MAX_CANONICAL_INTEGER ||
      d.format != WORK_CHILD_ASSIGNMENT_FORMAT ||
      (d.schema_version != 1 && d.schema_version != 2) || d.financial_scope != "parent-only" ||
      d.role != "provider" || d.state != "leased" || !d.input_key_envelope_request.is_null() ||
      d.expires_unix <= now_unix || d.expires_unix > ccr::MAX_CANONICAL_INTEGER ||
      !ccr::valid_uuid(d.lease_id) || d.lease_generation < 1 ||
      d.lease_generation > ccr::MAX_CANONICAL_INTEGER || !envelope_ok ||
      !base::is_lower_hex(d.work_partition_sha256, 64) ||
      !base::is_lower_hex(d.execution_spec_sha256, 64) ||
      !base::is_lower_hex(d.lease_authority_sha256, 64) ||
      ccr::sha256_hex(d.work_partition_document) != d.work_partition_sha256 ||
      ccr::sha256_hex(d.lease_authority_document) != d.lease_authority_sha256) {
    invalid();
  }
  CommonComputeWorkPartition partition =
      CommonComputeWorkPartition::parse_current(d.work_partition_document);
  // The partition parses the spec, so it has to be read first.
  ccr::CommonComputeExecutionSpec spec = partition.parse_spec(d.execution_spec_document, now_unix);
  // The document's schema follows the partition's form in the same way as the lease's: 2 for a
  // current partition, 1 for a legacy one.
  if (d.schema_version != (partition.current() != nullptr ? 2u : 1u) ||
      d.parent_job_id != partition.parent_job_id() || d.job_id != spec.job_id ||
      d.execution_spec_sha256 != spec.execution_spec_sha256 || d.expires_unix > spec.expires_unix) {
    invalid();
  }
  // Grants are matched with the spec's inputs only when the runner is ready, since otherwise the
  // list is already known to be empty. The output context is checked in both cases, and the
  // recipients used below come from it.
  try {
    if (d.runner_ready) ccr::validate_grants(d.input_object_read_grants, spec.inputs);
    ccr::validate_output_context(d.output_key_envelope_context, spec, d.lease_id,
                                 d.lease_generation, provider);
  } catch (const ccr::CommonComputeRuntimeFailure&) {
    invalid();
  }
  // From here on the signed lease is the reference. parse checks it against the partition, the
  // spec and the authority, but knows nothing of the outer document or the polling provider, so
  // those are compared next.
  const lease::ValidatedWorkChildLease lease =
      lease::parse(d.lease_authority_document, d.lease_authority_sha256, partition,
                   d.work_partition_sha256, spec, authority, now_unix);
  const auto& recipients = d.output_key_envelope_context.recipients;
  const auto verifier = std::find_if(recipients.begin(), recipients.end(), [](const auto& r) {
    return r.role == ccr::CommonComputeRecipientRole::Verifier;
  });
  // The test for a missing verifier must stay first, because the last three comparisons
  // dereference the iterator. The lease must name this very provider and the same verifier as the
  // output context, or results could be sealed to a party the authority did not choose.
  if (verifier == recipients.end() || lease.lease_id != d.lease_id ||
      lease.lease_generation != d.lease_generation || lease.expires_unix != d.expires_unix ||
      lease.provider_account_ref != provider.account_ref ||
      lease.provider_device_key_fingerprint != provider.device_key_fingerprint ||
      lease.provider_transport_key_fingerprint != provider.transport_key_fingerprint ||
      lease.verifier_account_ref != verifier->account_ref ||
      lease.verifier_device_key_fingerprint != verifier->device_key_fingerprint ||
      lease.verifier_transport_key_fingerprint != verifier->transport_key_fingerprint) {
    invalid();
  }
  // Reached only after every check has passed, so nullopt means a sound lease that is not ready to
  // run, not a document that could not be read.
  if (!d.runner_ready) return std::nullopt;
  // The partition and spec are moved because nothing reads them afterwards. The envelope can be
  // dereferenced since envelope_ok requires it whenever the runner is ready.
  return CommonComputeWorkChildProviderAssignment{
      .authority = authority,
      .provider_identity = provider,
      .partition = std::move(partition),
      .work_partition_document = d.work_partition_document,
      .work_partition_sha256 = d.work_partition_sha256,
      .execution_spec = std::move(spec),
      .lease_authority_document = d.lease_authority_document,
      .lease_authority_sha256 = d.lease_authority_sha256,
      .lease_id = d.lease_id,
      .lease_generation = d.lease_generation,
      .lease_issued_unix = lease.issued_unix,
      .lease_expires_unix = lease.expires_unix,
      .input_key_envelope_document = *d.input_key_envelope_document,
      .input_object_read_grants = d.input_object_read_grants,
      .provider_contribution_products = lease.provider_contribution_products,
      .recipient_set_sha256 = d.output_key_envelope_context.recipient_set_sha256,
      .recipients = recipients};
}

// Shares all checks with parse_poll_kind, so the two cannot disagree on what is valid; the one
// difference is that a runner that is not ready is refused as Invalid here.
CommonComputeWorkChildProviderAssignment CommonComputeWorkChildProviderAssignment::parse_current(
    std::string_view document, std::uint64_t now_unix,
    const ccr::CommonComputeProviderIdentity& provider,
    const CommonComputeWorkChildAuthority& authority) {
  WorkChildPollKind kind = parse_poll_kind(document, now_unix, provider, authority);
  if (!kind) invalid();
  return std::move(*kind);
}

}  // namespace vellox_razod_agent::common_compute_work_child
