/*
 * Turns the JSON of work child assignments and completions into typed records and builds the
 * payloads that devices sign about a child's result. Each reader opens a value against a fixed key
 * table and then takes the fields by index, so table order and index order form one contract.
 * Reading settles presence and type only; completion_rules_hold later judges a completion's values
 * and times. An issue time can be taken from a receipt before it is authenticated, and that same
 * rule check then ties it to the document. Provider and observer payloads share one builder and
 * differ in role and manifest.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/child_consumer/documents.hpp"

#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_result::child_consumer {
namespace {

using runtime::detail::read_bool;
using runtime::detail::read_enum;
using runtime::detail::read_optional_text;
using runtime::detail::read_record;
using runtime::detail::read_records;
using runtime::detail::read_text;
using runtime::detail::read_u64;
using runtime::detail::RecordFields;

// Key position is the index used in VerificationAdmission::read: 0 is the admission, 1 the expiry.
constexpr std::string_view ADMISSION_KEYS[] = {"admitted_unix", "expires_unix"};
// AssignmentDocument::read addresses these by position, so a key inserted in the middle shifts
// every index after it. Positions are specific to this table: work_partition_sha256 is 8 here and
// 9 in COMPLETION_KEYS.
constexpr std::string_view ASSIGNMENT_KEYS[] = {"format",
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
                                                "completion_authority_document",
                                                "completion_authority_sha256",
                                                "result_manifest_document",
                                                "result_manifest_sha256",
                                                "provider_submission_document",
                                                "acceptance_authority_document",
                                                "acceptance_authority_sha256",
                                                "acceptance_acknowledgement_document",
                                                "requester_attestation_document",
                                                "verifier_attestation_document",
                                                "verification_admission",
                                                "runner_ready",
                                                "input_key_envelope_document",
                                                "input_key_envelope_request",
                                                "input_object_read_grants",
                                                "output_object_read_grants",
                                                "output_key_envelope_context"};
// Same contract with Completion::read, where outcome is index 29. Completion::to_json writes the
// same names in the same order, so a new key has to go into the table, the reader and the writer.
constexpr std::string_view COMPLETION_KEYS[] = {"format",
                                                "schema_version",
                                                "financial_scope",
                                                "settlement_authorized",
                                                "payouts_authorized",
                                                "product_namespace",
                                                "workload_kind",
                                                "parent_job_id",
                                                "job_id",
                                                "work_partition_sha256",
                                                "execution_spec_sha256",
                                                "lease_id",
                                                "lease_generation",
                                                "lease_authority_sha256",
                                                "authority_epoch",
                                                "authority_deployment_id",
                                                "provider_account_ref",
                                                "provider_device_key_fingerprint",
                                                "provider_submission_sha256",
                                                "result_manifest_sha256",
                                                "output_root_sha256",
                                                "output_custody_sha256",
                                                "output_object_count",
                                                "output_ciphertext_bytes",
                                                "started_unix",
                                                "completed_unix",
                                                "custody_completed_unix",
                                                "issued_unix",
                                                "expires_unix",
                                                "outcome"};
// Catches a key added or dropped without the count being revised. It does not see order, so a swap
// of two text keys still compiles and fills each field with the other's value.
static_assert(std::size(ASSIGNMENT_KEYS) == 33 && std::size(COMPLETION_KEYS) == 30);

// Required, of any JSON value (null included).
bool read_any(const base::Json* value, base::Json& out) {
  // A null pointer stands for a missing member, whereas a JSON null arrives as a pointer to a
  // value and is copied out like any other.
  if (value == nullptr) return false;
  out = *value;
  return true;
}

// Shared by the provider's and the observers' payloads so that both carry the same 14 members. The
// caller supplies the two that vary in kind, the role text and the manifest, which is taken by
// value and moved into place.
base::Json statement_payload(const WorkChildStatement& s, std::string_view role,
                             base::Json manifest, std::string_view account_ref,
                             std::string_view device_key_fingerprint, std::uint64_t issued_unix) {
  return base::JsonObject{{"format", WORK_CHILD_ATTESTATION_FORMAT},
                          {"schema_version", 1},
                          {"financial_scope", "parent-only"},
                          {"parent_job_id", s.parent_job_id},
                          {"job_id", s.job_id},
                          {"work_partition_sha256", s.work_partition_sha256},
                          {"lease_id", s.lease_id},
                          {"lease_generation", s.lease_generation},
                          {"role", role},
                          {"result_manifest_document", std::move(manifest)},
                          {"result_sha256", s.result_sha256},
                          {"account_ref", account_ref},
                          {"device_key_fingerprint", device_key_fingerprint},
                          {"issued_unix", issued_unix}};
}

}  // namespace

std::optional<VerificationAdmission> VerificationAdmission::read(const base::Json& value) {
  const auto f = RecordFields::open(value, ADMISSION_KEYS);
  VerificationAdmission a;
  // The test of f comes first, so an empty result is never dereferenced. The two times are read
  // but not compared with each other; a caller that needs admission before expiry has to check it.
  if (!f || !read_u64((*f)[0], a.admitted_unix) || !read_u64((*f)[1], a.expires_unix))
    return std::nullopt;
  return a;
}

base::Json VerificationAdmission::to_json() const {
  return base::JsonObject{{"admitted_unix", admitted_unix}, {"expires_unix", expires_unix}};
}

// Succeeds only if all 33 fields read. It compares no format, digest or time, so a returned
// document is well typed but its texts have not been matched against the digests beside them.
std::optional<AssignmentDocument> AssignmentDocument::read(const base::Json& value) {
  // Keeps the assignment to its object form: an array is refused before the key table is applied.
  if (!value.is_object()) return std::nullopt;
  const auto f = RecordFields::open(value, ASSIGNMENT_KEYS);
  AssignmentDocument d;
  // The wire role is read as a recipient role and then mapped to the result role, so only names
  // known to the recipient enum get through.
  const auto role = [](const base::Json* v, CommonComputeResultRole& out) {
    runtime::CommonComputeRecipientRole read{};
    if (!read_enum(v, read)) return false;
    // Whatever is not Requester becomes Verifier. The mapping relies on the recipient enum having
    // just these two roles and must grow if that enum does.
    out = read == runtime::CommonComputeRecipientRole::Requester
              ? CommonComputeResultRole::Requester
              : CommonComputeResultRole::Verifier;
    return true;
  };
  // Evaluation stops at the first field that fails, and the half-filled d is then dropped. Fields
  // 21 to 25, the acceptance and attestation texts, are read as optional. Fields 26 to 29 must be
  // present but are kept as raw JSON, null included, so their content still has to be interpreted
  // by whoever uses them.
  if (!f || !read_text((*f)[0], d.format) || !read_u64((*f)[1], d.schema_version) ||
      !read_text((*f)[2], d.financial_scope) || !read_text((*f)[3], d.parent_job_id) ||
      !read_text((*f)[4], d.job_id) || !role((*f)[5], d.role) || !read_text((*f)[6], d.state) ||
      !read_text((*f)[7], d.work_partition_document) ||
      !read_text((*f)[8], d.work_partition_sha256) ||
      !read_text((*f)[9], d.execution_spec_document) ||
      !read_text((*f)[10], d.execution_spec_sha256) ||
      !read_text((*f)[11], d.lease_authority_document) ||
      !read_text((*f)[12], d.lease_authority_sha256) || !read_text((*f)[13], d.lease_id) ||
      !read_u64((*f)[14], d.lease_generation) || !read_u64((*f)[15], d.expires_unix) ||
      !read_text((*f)[16], d.completion_authority_document) ||
      !read_text((*f)[17], d.completion_authority_sha256) ||
      !read_text((*f)[18], d.result_manifest_document) ||
      !read_text((*f)[19], d.result_manifest_sha256) ||
      !read_text((*f)[20], d.provider_submission_document) ||
      !read_optional_text((*f)[21], d.acceptance_authority_document) ||
      !read_optional_text((*f)[22], d.acceptance_authority_sha256) ||
      !read_optional_text((*f)[23], d.acceptance_acknowledgement_document) ||
      !read_optional_text((*f)[24], d.requester_attestation_document) ||
      !read_optional_text((*f)[25], d.verifier_attestation_document) ||
      !read_any((*f)[26], d.verification_admission) || !read_any((*f)[27], d.runner_ready) ||
      !read_any((*f)[28], d.input_key_envelope_document) ||
      !read_any((*f)[29], d.input_key_envelope_request) ||
      !read_records((*f)[30], d.input_object_read_grants) ||
      !read_records((*f)[31], d.output_object_read_grants) ||
      !read_record((*f)[32], d.output_key_envelope_context))
    return std::nullopt;
  return d;
}

// Reads the payload of a completion receipt in object form only. The values are not judged here,
// so the result should pass completion_rules_hold before it is relied on.
std::optional<Completion> Completion::read(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto f = RecordFields::open(value, COMPLETION_KEYS);
  Completion c;
  // Each index is a position in COMPLETION_KEYS. The reader used must also fit the field's type: 3
  // and 4 are booleans, and the counts and times at 22 to 28 are unsigned integers.
  if (!f || !read_text((*f)[0], c.format) || !read_u64((*f)[1], c.schema_version) ||
      !read_text((*f)[2], c.financial_scope) || !read_bool((*f)[3], c.settlement_authorized) ||
      !read_bool((*f)[4], c.payouts_authorized) || !read_text((*f)[5], c.product_namespace) ||
      !read_text((*f)[6], c.workload_kind) || !read_text((*f)[7], c.parent_job_id) ||
      !read_text((*f)[8], c.job_id) || !read_text((*f)[9], c.work_partition_sha256) ||
      !read_text((*f)[10], c.execution_spec_sha256) || !read_text((*f)[11], c.lease_id) ||
      !read_u64((*f)[12], c.lease_generation) || !read_text((*f)[13], c.lease_authority_sha256) ||
      !read_u64((*f)[14], c.authority_epoch) || !read_text((*f)[15], c.authority_deployment_id) ||
      !read_text((*f)[16], c.provider_account_ref) ||
      !read_text((*f)[17], c.provider_device_key_fingerprint) ||
      !read_text((*f)[18], c.provider_submission_sha256) ||
      !read_text((*f)[19], c.result_manifest_sha256) ||
      !read_text((*f)[20], c.output_root_sha256) || !read_text((*f)[21], c.output_custody_sha256) ||
      !read_u64((*f)[22], c.output_object_count) ||
      !read_u64((*f)[23], c.output_ciphertext_bytes) || !read_u64((*f)[24], c.started_unix) ||
      !read_u64((*f)[25], c.completed_unix) || !read_u64((*f)[26], c.custody_completed_unix) ||
      !read_u64((*f)[27], c.issued_unix) || !read_u64((*f)[28], c.expires_unix) ||
      !read_text((*f)[29], c.outcome))
    return std::nullopt;
  return c;
}

// Writes all 30 members, including those still at their defaults, so the output has every key that
// read asks for.
base::Json Completion::to_json() const {
  return base::JsonObject{{"format", format},
                          {"schema_version", schema_version},
                          {"financial_scope", financial_scope},
                          {"settlement_authorized", settlement_authorized},
                          {"payouts_authorized", payouts_authorized},
                          {"product_namespace", product_namespace},
                          {"workload_kind", workload_kind},
                          {"parent_job_id", parent_job_id},
                          {"job_id", job_id},
                          {"work_partition_sha256", work_partition_sha256},
                          {"execution_spec_sha256", execution_spec_sha256},
                          {"lease_id", lease_id},
                          {"lease_generation", lease_generation},
                          {"lease_authority_sha256", lease_authority_sha256},
                          {"authority_epoch", authority_epoch},
                          {"authority_deployment_id", authority_deployment_id},
                          {"provider_account_ref", provider_account_ref},
                          {"provider_device_key_fingerprint", provider_device_key_fingerprint},
                          {"provider_submission_sha256", provider_submission_sha256},
                          {"result_manifest_sha256", result_manifest_sha256},
                          {"output_root_sha256", output_root_sha256},
                          {"output_custody_sha256", output_custody_sha256},
                          {"output_object_count", output_object_count},
                          {"output_ciphertext_bytes", output_ciphertext_bytes},
                          {"started_unix", started_unix},
                          {"completed_unix", completed_unix},
                          {"custody_completed_unix", custody_completed_unix},
                          {"issued_unix", issued_unix},
                          {"expires_unix", expires_unix},
                          {"outcome", outcome}};
}

// Digs the issue time out of a receipt without checking any signature. The value is therefore only
// a claim, usable for work that must happen before authentication; completion_rules_hold later
// requires the authenticated document to carry the same time. Anything malformed gives nullopt.
std::optional<std::uint64_t> pre_read_issued_unix(std::string_view receipt) {
  try {
    // The envelope must be canonical JSON and within MAX_RECEIPT_BYTES, which also limits the
    // payload text inside it.
    const base::Json envelope = runtime::parse_canonical_value(receipt, MAX_RECEIPT_BYTES);
    // The pointer refers into envelope, which therefore has to stay alive until the payload has
    // been decoded.
    const base::Json* payload =
        envelope.is_object() ? envelope.as_object().find("payload") : nullptr;
    if (!payload || !payload->is_string()) return std::nullopt;
    // The payload is a base64url string holding a second JSON document, so it is decoded under the
    // same size limit before being parsed.
    const std::optional<base::Bytes> decoded = common_compute_execution::decode_canonical_base64url(
        payload->as_string_view(), MAX_RECEIPT_BYTES, false);
    if (!decoded) return std::nullopt;
    // The string_view borrows the decoded bytes without copying them. This parse does not ask for
    // canonical form, unlike the one for the envelope.
    const base::Json document = base::parse_json(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    // A payload that is no object, or lacks the member, leaves this null, and read_u64 is relied
    // on to refuse it along with a value of the wrong type.
    const base::Json* issued =
        document.is_object() ? document.as_object().find("issued_unix") : nullptr;
    std::uint64_t out = 0;
    if (!runtime::detail::read_u64(issued, out)) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the receipt, so it is passed on instead of being
    // reported as a malformed document.
    throw;
  } catch (...) {
    // The parsers signal bad input by throwing; here that becomes the same empty result as a
    // missing member.
    return std::nullopt;
  }
}

// Judges a completion by its own fields, the pre-read issue time and the clock. The outcome is not
// looked at, so a completion that is no success can still pass; the acceptance check is what
// refuses one.
bool completion_rules_hold(const Completion& c, std::uint64_t issued, std::uint64_t now_unix) {
  // The times must run started <= completed <= custody <= issued <= now, with issued < expires.
  // For example 100, 200, 200, 250 with now 250 and expiry 251 holds, while expiry 250 fails.
  // Expiry is compared with the issue time and not with now_unix, so lapsing is for the caller to
  // decide. The times are compared directly, with no subtraction that could wrap around.
  return c.issued_unix == issued && c.issued_unix <= now_unix &&
         c.completed_unix <= c.custody_completed_unix &&
         c.custody_completed_unix <= c.issued_unix && c.issued_unix < c.expires_unix &&
         c.started_unix <= c.completed_unix && c.format == COMPLETION_FORMAT &&
         c.schema_version == 1 && c.financial_scope == "parent-only" && !c.settlement_authorized &&
         !c.payouts_authorized && c.product_namespace == "quarn" &&
         c.workload_kind == "quarn.localization" &&
         runtime::is_digest_text(c.output_custody_sha256);
}

// The caller must pass the manifest that statement.result_sha256 belongs to, because the two are
// written side by side without being compared.
base::Json provider_attestation_payload(const WorkChildStatement& statement,
                                        std::string_view result_manifest_document,
                                        std::string_view account_ref,
                                        std::string_view device_key_fingerprint,
                                        std::uint64_t issued_unix) {
  // The manifest goes in as one JSON string, not as a nested object, so the signature covers its
  // exact text.
  return statement_payload(statement, "provider", base::Json(result_manifest_document), account_ref,
                           device_key_fingerprint, issued_unix);
}

// The payload a requester or verifier signs about a result. It must be built from the same
// statement, account, key and issue time when signing and when checking, as any difference changes
// the signed content.
base::Json observation_attestation_payload(const WorkChildStatement& statement,
                                           CommonComputeResultRole role,
                                           std::string_view account_ref,
                                           std::string_view device_key_fingerprint,
                                           std::uint64_t issued_unix) {
  // An observer names the result by digest alone. The manifest member is still present, as null,
  // so the set of keys matches the provider's payload.
  return statement_payload(statement, role_text(role), base::Json(nullptr), account_ref,
                           device_key_fingerprint, issued_unix);
}

}  // namespace vellox_razod_agent::common_compute_result::child_consumer
