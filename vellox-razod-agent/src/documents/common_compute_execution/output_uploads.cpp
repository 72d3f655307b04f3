/*
 * Checks what a finished run reports and signs its object uploads. A grant is parsed into a
 * record, matched to an encrypted output by object id and compared with it; a match yields a
 * device-signed statement as text and as base64url. Two separate checks hold the runner's metadata
 * against the job and against its own digest. One bad grant fails the whole call, so callers get
 * the complete set of statements or none.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/output_uploads.hpp"

#include <algorithm>
#include <set>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/documents.hpp"

namespace vellox_razod_agent::common_compute_execution {

namespace {

using E = CommonComputeExecutionError;
namespace detail = runtime::detail;

// read() takes the fields by position in this list: index 0 is ciphertext_bytes and index 4 is
// object_id. A key added here shifts the indices after it.
constexpr std::string_view GRANT_KEYS[] = {"ciphertext_bytes", "ciphertext_sha256",
                                           "grant_document", "grant_sha256", "object_id"};

const base::Json* member(const base::Json& object, std::string_view key) {
  return object.is_object() ? object.as_object().find(key) : nullptr;
}
bool text_is(const base::Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}
bool digest_member(const base::Json* value) {
  return value != nullptr && value->is_string() && runtime::is_digest_text(value->as_string_view());
}

}  // namespace

std::optional<CommonComputeOutputUploadGrant> CommonComputeOutputUploadGrant::read(
    const base::Json& value) {
  const std::optional<RecordFields> f = RecordFields::open(value, GRANT_KEYS);
  CommonComputeOutputUploadGrant g;
  if (!f || !detail::read_u64((*f)[0], g.ciphertext_bytes) ||
      !detail::read_text((*f)[1], g.ciphertext_sha256) ||
      !detail::read_text((*f)[2], g.grant_document) ||
      !detail::read_text((*f)[3], g.grant_sha256) || !detail::read_text((*f)[4], g.object_id)) {
    return std::nullopt;
  }
  return g;
}

base::Json CommonComputeOutputUploadGrant::to_json() const {
  return base::JsonObject{{"ciphertext_bytes", ciphertext_bytes},
                          {"ciphertext_sha256", ciphertext_sha256},
                          {"grant_document", grant_document},
                          {"grant_sha256", grant_sha256},
                          {"object_id", object_id}};
}

std::vector<CommonComputePreparedOutputUpload> prepare_physical_output_uploads(
    const provider_assignment::PhysicalExecutionContext& context,
    const std::vector<CommonComputeEncryptedOutput>& outputs, std::uint64_t completed_unix,
    const std::vector<CommonComputeOutputUploadGrant>& grants,
    const CommonComputeDeviceSigner& signer, std::uint64_t now_unix) {
  // The signer must be the account and device of this context. The time runs from completion up
  // to, but not including, the lease end: completed at 100 and expiring at 200, 100 and 199 pass
  // and 200 fails. Fewer grants than outputs are allowed; more could not name distinct outputs.
  if (signer.account_ref() != context.provider.account_ref ||
      signer.device_key_fingerprint() != context.provider.device_key_fingerprint ||
      now_unix < completed_unix || grants.empty() || now_unix >= context.lease_expires_unix ||
      grants.size() > outputs.size()) {
    fail(E::OutputUploadRejected);
  }
  validate_signer_identity(signer);
  std::set<std::string, std::less<>> granted;
  std::vector<CommonComputePreparedOutputUpload> prepared;
  prepared.reserve(grants.size());
  for (const CommonComputeOutputUploadGrant& grant : grants) {
    const auto output = std::find_if(outputs.begin(), outputs.end(),
                                     [&](const auto& o) { return o.object_id == grant.object_id; });
    // The order of the tests matters: `end()` is ruled out before the output is read, and an empty
    // document before its last character. The insert refuses a second grant for the same object.
    // The digest covers the grant text with its final newline, and the size limit applies before
    // hashing.
    if (output == outputs.end() || !granted.insert(grant.object_id).second ||
        grant.ciphertext_bytes != output->ciphertext_bytes ||
        grant.ciphertext_sha256 != output->ciphertext_sha256 ||
        !runtime::is_digest_text(grant.grant_sha256) || grant.grant_document.empty() ||
        grant.grant_document.back() != '\n' ||
        grant.grant_document.size() > MAX_GRANT_DOCUMENT_BYTES ||
        base::sha256_hex(base::as_bytes(grant.grant_document)) != grant.grant_sha256) {
      fail(E::OutputUploadRejected);
    }
    // Sizes and ids come from the context and the encrypted output. The grant enters through its
    // digest, which ties the statement to that exact grant text, while the job, lease and
    // generation tie it to this lease.
    const base::Json statement =
        base::JsonObject{{"account_ref", context.provider.account_ref},
                         {"ciphertext_bytes", output->ciphertext_bytes},
                         {"ciphertext_sha256", output->ciphertext_sha256},
                         {"device_key_fingerprint", context.provider.device_key_fingerprint},
                         {"format", "vellox-common-compute-object-upload"},
                         {"grant_sha256", grant.grant_sha256},
                         {"issued_unix", now_unix},
                         {"job_id", context.spec->job_id},
                         {"lease_generation", context.lease_generation},
                         {"lease_id", context.lease_id},
                         {"object_id", output->object_id},
                         {"role", "provider"},
                         {"schema_version", 1}};
    std::string signed_text =
        sign_device_payload(signer, OBJECT_UPLOAD_DOMAIN, statement, OBJECT_UPLOAD_PROOF_BYTES);
    std::string encoded = base::base64url_encode(base::as_bytes(signed_text));
    // Base64 turns 3 bytes into 4 characters, so the limit of 24576 characters is reached at 18432
    // bytes of signed text.
    if (encoded.size() > MAX_UPLOAD_PROOF_TEXT) fail(E::ServiceFailed);
    prepared.push_back({output->object_id, std::move(signed_text), std::move(encoded)});
  }
  // Duplicate ids were refused above, so the order of the result does not depend on the order of
  // the grants.
  std::stable_sort(prepared.begin(), prepared.end(),
                   [](const auto& a, const auto& b) { return a.object_id < b.object_id; });
  return prepared;
}

void validate_original_output_scope(const base::Json& metadata,
                                    const runtime::CommonComputeExecutionSpec& spec) {
  if (spec.schema_version != 3) return;
  const base::Json* version = member(metadata, "schema_version");
  // A missing member counts as a mismatch. The version must be an integer before it is converted,
  // and the job id and spec digest keep the metadata of another batch from passing.
  if (!text_is(member(metadata, "format"), "vellox-quarn-original-compute-result-v1") ||
      version == nullptr || !version->is_integer() || version->to_uint64() != 1u ||
      !text_is(member(metadata, "binding_scope"), "original-complete-batch") ||
      !text_is(member(metadata, "job_id"), spec.job_id) ||
      !text_is(member(metadata, "execution_spec_sha256"), spec.execution_spec_sha256)) {
    fail(E::InvalidResult);
  }
}

NaturalOutputBinding validate_natural_output_binding(const base::Json& metadata,
                                                     std::string_view expected_input_binding) {
  const base::Json* input = member(metadata, "input_workload_binding_sha256");
  const base::Json* output = member(metadata, "output_binding_sha256");
  const base::Json* outcome = member(metadata, "outcome");
  const base::Json* binding = member(metadata, "output_binding");
  if (!digest_member(input) || !digest_member(output) || outcome == nullptr ||
      !outcome->is_string() ||
      (outcome->as_string_view() != "SUCCESS" && outcome->as_string_view() != "RESIDUAL_OPEN" &&
       outcome->as_string_view() != "BLOCKED_DEPENDENCY") ||
      binding == nullptr || !binding->is_object()) {
    fail(E::InvalidResult);
  }
  // Computed from the `output_binding` object itself, so the digest the runner states is compared
  // and not taken as given.
  const std::string computed = runtime::sha256_hex(canonical_or(*binding, E::InvalidResult));
  // The input digest and the outcome stand both beside and inside the binding. Requiring the
  // copies to agree brings the outer values under the digest: an outer SUCCESS over a bound
  // RESIDUAL_OPEN is refused.
  if (expected_input_binding.size() != 64 || input->as_string_view() != expected_input_binding ||
      output->as_string_view() != computed ||
      !text_is(member(*binding, "input_workload_binding_sha256"), input->as_string_view()) ||
      !text_is(member(*binding, "outcome"), outcome->as_string_view())) {
    fail(E::InvalidResult);
  }
  return NaturalOutputBinding{.input_workload_binding_sha256 = std::string(input->as_string_view()),
                              .output_binding_sha256 = computed,
                              .outcome = std::string(outcome->as_string_view())};
}

}  // namespace vellox_razod_agent::common_compute_execution
