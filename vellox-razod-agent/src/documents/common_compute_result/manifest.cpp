/*
 * Turns the bytes of a result manifest into a document whose members agree with the caller's
 * expectation, and writes such documents back to JSON. The `read` methods settle shape and types
 * only; `parse_result_manifest` then chooses its rules from the scope and the spec kind and checks
 * bindings, identities, times, objects and envelopes in that order. Objects go before envelopes
 * because each envelope's hash covers the output root, which has been recomputed from the objects
 * by then. Nothing is kept between calls, and a mismatch ends the parse with an exception.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/manifest.hpp"

#include <limits>
#include <set>

#include "base/base64.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_result {
namespace {

using runtime::detail::read_enum;
using runtime::detail::read_optional;
using runtime::detail::read_optional_text;
using runtime::detail::read_record;
using runtime::detail::read_records;
using runtime::detail::read_text;
using runtime::detail::read_u64;
using runtime::detail::RecordFields;
using E = CommonComputeExecutionError;

// Readers take fields by position, so an index in `read` is an index into the matching table: 8 is
// `role` here. Inserting or moving a name means renumbering the reader as well.
constexpr std::string_view OBJECT_KEYS[] = {
    "cipher",    "ciphertext_bytes", "ciphertext_sha256",    "media_type", "nonce",
    "object_id", "plaintext_bytes",  "recipient_set_sha256", "role"};
constexpr std::string_view OUTPUT_MANIFEST_KEYS[] = {"objects", "root_sha256"};
constexpr std::string_view ENVELOPE_KEYS[] = {"aad_sha256",
                                              "algorithm",
                                              "ephemeral_public_key",
                                              "nonce",
                                              "recipient_account_ref",
                                              "recipient_device_key_fingerprint",
                                              "recipient_transport_key_fingerprint",
                                              "role",
                                              "schema_version",
                                              "sealed_key"};
// Covers the members of both scopes, so one reader serves original and work-child manifests.
// Positions 0 to 3 and 20 to 23 are the optional members; whether each may be present is settled
// later, in `parse_result_manifest`.
constexpr std::string_view MANIFEST_KEYS[] = {"accepted_measurement",
                                              "financial_scope",
                                              "parent_job_id",
                                              "work_partition_sha256",
                                              "completed_unix",
                                              "execution_spec_sha256",
                                              "expires_unix",
                                              "format",
                                              "input_root_sha256",
                                              "job_id",
                                              "lease_generation",
                                              "lease_id",
                                              "output_contract_sha256",
                                              "output_key_envelopes",
                                              "output_manifest",
                                              "pipeline_revision_sha256",
                                              "provider_device_key_fingerprint",
                                              "runner_revision_sha256",
                                              "schema_version",
                                              "started_unix",
                                              "workload_binding_sha256",
                                              "input_workload_binding_sha256",
                                              "output_binding_sha256",
                                              "outcome"};
// The members of a work-child manifest, none more and none less.
constexpr std::string_view WORK_CHILD_MANIFEST_KEYS[] = {"completed_unix",
                                                         "execution_spec_sha256",
                                                         "expires_unix",
                                                         "format",
                                                         "input_root_sha256",
                                                         "job_id",
                                                         "lease_generation",
                                                         "lease_id",
                                                         "output_contract_sha256",
                                                         "output_key_envelopes",
                                                         "output_manifest",
                                                         "pipeline_revision_sha256",
                                                         "provider_device_key_fingerprint",
                                                         "runner_revision_sha256",
                                                         "schema_version",
                                                         "started_unix",
                                                         "financial_scope",
                                                         "parent_job_id",
                                                         "work_partition_sha256",
                                                         "input_workload_binding_sha256",
                                                         "outcome",
                                                         "output_binding_sha256"};

// The sealed key decodes canonically to exactly 48 bytes (zero bytes allowed).
bool sealed_key_decodes(std::string_view text) {
  const std::optional<base::Bytes> bytes =
      common_compute_execution::decode_canonical_base64url(text, 48, false);
  return bytes && bytes->size() == 48;
}

// Compares the whole text with its case, so `success` or an empty text is not known.
bool outcome_known(std::string_view outcome) {
  return outcome == "SUCCESS" || outcome == "RESIDUAL_OPEN" || outcome == "BLOCKED_DEPENDENCY";
}

// Judges the manifest's measurement by itself before comparing it. A value beyond a ceiling
// therefore fails even when `expected` holds the same value, for example 1000000000001 input units
// on both sides.
void check_measurement(const std::optional<runtime::CommonComputeMeasurement>& measurement,
                       const runtime::CommonComputeMeasurement& expected) {
  // The presence test has to stay first, since everything after it dereferences the optional. A
  // value equal to its ceiling passes; 2592000000 ms is 30 days and 17592186044416 bytes is 2^44.
  if (!measurement || measurement->input_units > 1000000000000ULL ||
      measurement->output_units > 1000000000000ULL ||
      measurement->media_duration_ms > 2592000000ULL ||
      measurement->source_bytes > 17592186044416ULL)
    fail(E::ValueMismatch);
  // One nonzero counter is enough; only a measurement of nothing at all is refused.
  if (measurement->input_units == 0 && measurement->output_units == 0 &&
      measurement->media_duration_ms == 0 && measurement->source_bytes == 0)
    fail(E::ValueMismatch);
  if (!(*measurement == expected)) fail(E::ValueMismatch);
}

}  // namespace

// Returns nothing at the first member that does not fit, so a partly filled object never reaches
// the caller. Values are not judged here: an unexpected cipher name reads without complaint and is
// refused in `validate_output_objects`.
std::optional<CommonComputeEncryptedResultObject> CommonComputeEncryptedResultObject::read(
    const base::Json& value) {
  const auto f = RecordFields::open(value, OBJECT_KEYS);
  CommonComputeEncryptedResultObject o;
  // `!f` comes first because the remaining terms dereference it.
  if (!f || !read_text((*f)[0], o.cipher) || !read_u64((*f)[1], o.ciphertext_bytes) ||
      !read_text((*f)[2], o.ciphertext_sha256) || !read_text((*f)[3], o.media_type) ||
      !read_text((*f)[4], o.nonce) || !read_text((*f)[5], o.object_id) ||
      !read_u64((*f)[6], o.plaintext_bytes) || !read_text((*f)[7], o.recipient_set_sha256) ||
      !read_enum((*f)[8], o.role))
    return std::nullopt;
  return o;
}

// `output_root` hashes this form, so adding, dropping or renaming a member here changes the root
// and breaks agreement with whoever computed it from the old set.
base::Json CommonComputeEncryptedResultObject::to_json() const {
  return base::JsonObject{{"cipher", cipher},
                          {"ciphertext_bytes", ciphertext_bytes},
                          {"ciphertext_sha256", ciphertext_sha256},
                          {"media_type", media_type},
                          {"nonce", nonce},
                          {"object_id", object_id},
                          {"plaintext_bytes", plaintext_bytes},
                          {"recipient_set_sha256", recipient_set_sha256},
                          {"role", runtime::wire_json(role)}};
}

std::optional<OutputManifestDocument> OutputManifestDocument::read(const base::Json& value) {
  const auto f = RecordFields::open(value, OUTPUT_MANIFEST_KEYS);
  OutputManifestDocument m;
  if (!f || !read_records((*f)[0], m.objects) || !read_text((*f)[1], m.root_sha256))
    return std::nullopt;
  return m;
}

base::Json OutputManifestDocument::to_json() const {
  return base::JsonObject{{"objects", runtime::detail::records_json(objects)},
                          {"root_sha256", root_sha256}};
}

std::optional<OutputKeyEnvelopeDocument> OutputKeyEnvelopeDocument::read(const base::Json& value) {
  const auto f = RecordFields::open(value, ENVELOPE_KEYS);
  OutputKeyEnvelopeDocument e;
  if (!f || !read_text((*f)[0], e.aad_sha256) || !read_text((*f)[1], e.algorithm) ||
      !read_text((*f)[2], e.ephemeral_public_key) || !read_text((*f)[3], e.nonce) ||
      !read_text((*f)[4], e.recipient_account_ref) ||
      !read_text((*f)[5], e.recipient_device_key_fingerprint) ||
      !read_text((*f)[6], e.recipient_transport_key_fingerprint) || !read_enum((*f)[7], e.role) ||
      !read_u64((*f)[8], e.schema_version) || !read_text((*f)[9], e.sealed_key))
    return std::nullopt;
  return e;
}

// The envelope's `aad_sha256` is not a hash of this object. `output_key_envelope_aad_sha256`
// builds its own member list, so a change here does not reach it.
base::Json OutputKeyEnvelopeDocument::to_json() const {
  return base::JsonObject{
      {"aad_sha256", aad_sha256},
      {"algorithm", algorithm},
      {"ephemeral_public_key", ephemeral_public_key},
      {"nonce", nonce},
      {"recipient_account_ref", recipient_account_ref},
      {"recipient_device_key_fingerprint", recipient_device_key_fingerprint},
      {"recipient_transport_key_fingerprint", recipient_transport_key_fingerprint},
      {"role", runtime::wire_json(role)},
      {"schema_version", schema_version},
      {"sealed_key", sealed_key}};
}

// Once an envelope has passed `validate_key_envelopes` the two members left behind say nothing
// more, because that check admits a single value for each.
CommonComputeResultKeyEnvelope CommonComputeResultKeyEnvelope::of(
    const OutputKeyEnvelopeDocument& envelope) {
  return {.aad_sha256 = envelope.aad_sha256,
          .ephemeral_public_key = envelope.ephemeral_public_key,
          .nonce = envelope.nonce,
          .recipient_account_ref = envelope.recipient_account_ref,
          .recipient_device_key_fingerprint = envelope.recipient_device_key_fingerprint,
          .recipient_transport_key_fingerprint = envelope.recipient_transport_key_fingerprint,
          .role = envelope.role,
          .sealed_key = envelope.sealed_key};
}

std::optional<ResultManifestDocument> ResultManifestDocument::read(const base::Json& value) {
  // `parse_result_manifest` calls `value.as_object()` after a successful read and depends on this
  // test for it.
  if (!value.is_object()) return std::nullopt;
  const auto f = RecordFields::open(value, MANIFEST_KEYS);
  ResultManifestDocument d;
  if (!f ||
      !read_optional((*f)[0], d.accepted_measurement,
                     read_record<runtime::CommonComputeMeasurement>) ||
      !read_optional_text((*f)[1], d.financial_scope) ||
      !read_optional_text((*f)[2], d.parent_job_id) ||
      !read_optional_text((*f)[3], d.work_partition_sha256) ||
      !read_u64((*f)[4], d.completed_unix) || !read_text((*f)[5], d.execution_spec_sha256) ||
      !read_u64((*f)[6], d.expires_unix) || !read_text((*f)[7], d.format) ||
      !read_text((*f)[8], d.input_root_sha256) || !read_text((*f)[9], d.job_id) ||
      !read_u64((*f)[10], d.lease_generation) || !read_text((*f)[11], d.lease_id) ||
      !read_text((*f)[12], d.output_contract_sha256) ||
      !read_records((*f)[13], d.output_key_envelopes) ||
      !read_record((*f)[14], d.output_manifest) ||
      !read_text((*f)[15], d.pipeline_revision_sha256) ||
      !read_text((*f)[16], d.provider_device_key_fingerprint) ||
      !read_text((*f)[17], d.runner_revision_sha256) || !read_u64((*f)[18], d.schema_version) ||
      !read_u64((*f)[19], d.started_unix) ||
      !read_optional_text((*f)[20], d.workload_binding_sha256) ||
      !read_optional_text((*f)[21], d.input_workload_binding_sha256) ||
      !read_optional_text((*f)[22], d.output_binding_sha256) ||
      !read_optional_text((*f)[23], d.outcome))
    return std::nullopt;
  return d;
}

base::Json ResultManifestDocument::to_json() const {
  base::JsonObject out{
      {"completed_unix", completed_unix},
      {"execution_spec_sha256", execution_spec_sha256},
      {"expires_unix", expires_unix},
      {"format", format},
      {"input_root_sha256", input_root_sha256},
      {"job_id", job_id},
      {"lease_generation", lease_generation},
      {"lease_id", lease_id},
      {"output_contract_sha256", output_contract_sha256},
      {"output_key_envelopes", runtime::detail::records_json(output_key_envelopes)},
      {"output_manifest", output_manifest.to_json()},
      {"pipeline_revision_sha256", pipeline_revision_sha256},
      {"provider_device_key_fingerprint", provider_device_key_fingerprint},
      {"runner_revision_sha256", runner_revision_sha256},
      {"schema_version", schema_version},
      {"started_unix", started_unix}};
  // Optional members are added only when set, never as null. A manifest that was read with a null
  // member is thus written back without it, and its canonical bytes differ from those that were
  // read.
  if (accepted_measurement)
    out.insert_or_assign("accepted_measurement", accepted_measurement->to_json());
  const auto put = [&out](std::string_view key, const std::optional<std::string>& text) {
    if (text) out.insert_or_assign(key, *text);
  };
  put("financial_scope", financial_scope);
  put("parent_job_id", parent_job_id);
  put("work_partition_sha256", work_partition_sha256);
  put("workload_binding_sha256", workload_binding_sha256);
  put("input_workload_binding_sha256", input_workload_binding_sha256);
  put("output_binding_sha256", output_binding_sha256);
  put("outcome", outcome);
  return base::Json(std::move(out));
}

// Any binding that is not original-compute gives 2, without asking whether it is a batch. A caller
// that needs a batch binding must test `batch()` too, as the work-child branch below does.
std::uint64_t spec_kind(const runtime::CommonComputeExecutionSpec& spec) noexcept {
  if (!spec.workload_binding) return 1;
  return spec.workload_binding->original_compute() ? 3 : 2;
}

// The hash covers the domain text and the objects as listed, so the same objects in another order
// give another root. Order, count and contents are not checked here; an empty list is hashed like
// any other.
std::string output_root(std::span<const CommonComputeEncryptedResultObject> objects) {
  return fold_failure(E::InvalidResult, [&] {
    base::JsonArray list;
    list.reserve(objects.size());
    for (const CommonComputeEncryptedResultObject& object : objects)
      list.push_back(object.to_json());
    return runtime::sha256_hex(runtime::canonical_json(base::JsonObject{
        {"domain", OUTPUT_ROOT_DOMAIN}, {"objects", base::Json(std::move(list))}}));
  });
}

// Ties an envelope to one spec, lease, output root and recipient: if any of them differs, so does
// the hash, and an envelope taken over from another lease generation no longer matches. Exceptions
// leave this function as they are; `validate_key_envelopes` is where they become CipherFailed.
std::string output_key_envelope_aad_sha256(std::string_view ephemeral_public_key,
                                           const runtime::CommonComputeExecutionSpec& spec,
                                           std::string_view lease_id,
                                           std::uint64_t lease_generation,
                                           std::string_view output_root_sha256,
                                           const runtime::CommonComputeRecipient& recipient) {
  return runtime::sha256_hex(runtime::canonical_json(
      base::JsonObject{{"algorithm", KEY_WRAP_ALGORITHM},
                       {"domain", OUTPUT_KEY_ENVELOPE_AAD_DOMAIN},
                       {"ephemeral_public_key", ephemeral_public_key},
                       {"execution_spec_sha256", spec.execution_spec_sha256},
                       {"input_root_sha256", spec.input_root_sha256},
                       {"job_id", spec.job_id},
                       {"lease_generation", lease_generation},
                       {"lease_id", lease_id},
                       {"output_contract_sha256", spec.output_contract_sha256},
                       {"output_root_sha256", output_root_sha256},
                       {"recipient_account_ref", recipient.account_ref},
                       {"recipient_device_key_fingerprint", recipient.device_key_fingerprint},
                       {"recipient_transport_key_fingerprint", recipient.transport_key_fingerprint},
                       {"role", runtime::wire_json(recipient.role)}}));
}

// The root is recomputed last, over objects that have each passed their own checks.
// `recipient_set_sha256` comes from the caller, and every object must name that same set.
void validate_output_objects(const OutputManifestDocument& output_manifest,
                             const runtime::CommonComputeExecutionSpec& spec,
                             std::string_view recipient_set_sha256) {
  const auto& objects = output_manifest.objects;
  if (objects.empty() || objects.size() > MAX_RESULT_OBJECTS) fail(E::InvalidResult);
  // Each id must be strictly greater than the one before, which rules out duplicates and leaves
  // one valid order for a given set of objects. Comparing neighbours is enough for that, and a
  // single object skips the loop.
  for (std::size_t i = 1; i < objects.size(); ++i) {
    if (!(objects[i - 1].object_id < objects[i].object_id)) fail(E::InvalidResult);
  }
  std::set<std::string, std::less<>> nonces;
  std::vector<runtime::CommonComputeOutputRole> roles;
  std::uint64_t plaintext_total = 0;
  for (const CommonComputeEncryptedResultObject& object : objects) {
    // The order of the terms matters. A nonce enters the set only after its form has passed, and
    // the insertion itself reports a repeat, which GCM does not tolerate under one key. The
    // plaintext ceiling is tested before 16, the GCM tag length, is added, so that sum cannot
    // wrap: at most 67108848 + 16 = 67108864. The running total grows in the last term, once the
    // object's size is known to be in range.
    if (object.cipher != "aes-256-gcm" || !runtime::is_digest_text(object.object_id) ||
        !runtime::is_digest_text(object.ciphertext_sha256) ||
        object.recipient_set_sha256 != recipient_set_sha256 ||
        !runtime::valid_media_type(object.media_type) ||
        !runtime::exact_base64url_bytes(object.nonce, 12) || !nonces.insert(object.nonce).second ||
        object.plaintext_bytes < 1 || object.plaintext_bytes > MAX_RESULT_OBJECT_PLAINTEXT_BYTES ||
        object.ciphertext_bytes != object.plaintext_bytes + 16 ||
        !runtime::output_role_admitted(spec.product_namespace, object.role) ||
        !runtime::detail::add_size(plaintext_total, object.plaintext_bytes))
      fail(E::InvalidResult);
    roles.push_back(object.role);
  }
  // Compared as sets, so several objects may share a role, while a required role without an object
  // or a role nobody required fails. The next check receives the full list, repeats included.
  if (runtime::value_set(roles) != runtime::value_set(spec.required_output_roles))
    fail(E::InvalidResult);
  if (!runtime::complete_batch_output_roles_valid(spec, roles)) fail(E::InvalidResult);
  // Totals equal to a limit pass. 4096 objects at the size ceiling come to 274877841408 bytes,
  // just under 2^38, so with the present constants it is the spec's own limit that decides;
  // raising another ceiling would bring the fixed total into play.
  if (plaintext_total > MAX_RESULT_PLAINTEXT_TOTAL ||
      plaintext_total > spec.limits.maximum_output_bytes)
    fail(E::InvalidResult);
  // A root that is not digest text is refused before any hashing is done.
  if (!runtime::is_digest_text(output_manifest.root_sha256) ||
      output_root(objects) != output_manifest.root_sha256)
    fail(E::InvalidResult);
}

// Envelope i is checked against recipient i, so envelopes must stand in the order of
// `context.recipients`; the right two in reverse fail as soon as the recipients differ. The
// manifest's output root is used here as given, so `validate_output_objects` must have confirmed
// it first.
void validate_key_envelopes(const ResultManifestDocument& manifest,
                            const runtime::CommonComputeExecutionSpec& spec,
                            const runtime::OutputKeyEnvelopeContext& context) {
  const auto& envelopes = manifest.output_key_envelopes;
  // Both sizes are tested because the loop indexes both lists at 0 and 1.
  if (envelopes.size() != 2 || context.recipients.size() != 2) fail(E::CipherFailed);
  std::set<std::string, std::less<>> ephemeral_keys;
  std::set<std::string, std::less<>> nonces;
  for (std::size_t i = 0; i < 2; ++i) {
    const OutputKeyEnvelopeDocument& envelope = envelopes[i];
    const runtime::CommonComputeRecipient& recipient = context.recipients[i];
    // The two envelopes may share neither an ephemeral key nor a nonce: the second insertion of
    // the same text returns false and fails the check. Insertions come last, so only text of the
    // right form is stored. An X25519 public key is 32 bytes and the GCM nonce 12.
    if (envelope.algorithm != KEY_WRAP_ALGORITHM || envelope.schema_version != 1 ||
        envelope.role != recipient.role ||
        envelope.recipient_account_ref != recipient.account_ref ||
        envelope.recipient_device_key_fingerprint != recipient.device_key_fingerprint ||
        envelope.recipient_transport_key_fingerprint != recipient.transport_key_fingerprint ||
        !runtime::is_digest_text(envelope.aad_sha256) ||
        !runtime::exact_base64url_bytes(envelope.ephemeral_public_key, 32) ||
        !runtime::exact_base64url_bytes(envelope.nonce, 12) ||
        !sealed_key_decodes(envelope.sealed_key) ||
        !ephemeral_keys.insert(envelope.ephemeral_public_key).second ||
        !nonces.insert(envelope.nonce).second)
      fail(E::CipherFailed);
    std::string aad;
    // Follows the rule of `fold_failure`: running out of memory passes through, and anything else
    // thrown while the hash is built becomes CipherFailed.
    try {
      aad = output_key_envelope_aad_sha256(envelope.ephemeral_public_key, spec, context.lease_id,
                                           context.lease_generation,
                                           manifest.output_manifest.root_sha256, recipient);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      fail(E::CipherFailed);
    }
    // Lease, spec and recipient in the recomputed hash come from the caller; only the ephemeral
    // key and the output root are taken from the manifest. An envelope cannot pass by being
    // consistent with itself alone.
    if (aad != envelope.aad_sha256) fail(E::CipherFailed);
  }
}

// The order of the steps also decides which error is seen. In an original result a wrong
// measurement is reported as ValueMismatch even if the format or the times are wrong too, because
// it is checked before them.
ResultManifestDocument parse_result_manifest(std::string_view document,
                                             const ResultManifestExpectation& expected) {
  const runtime::CommonComputeExecutionSpec& spec = expected.spec;
  // Whatever the parser throws for bytes it does not accept becomes InvalidResult, so callers do
  // not meet the runtime's own error types.
  const base::Json value = fold_failure(E::InvalidResult, [&] {
    return runtime::parse_canonical_value(document, MAX_RESULT_MANIFEST_BYTES);
  });
  std::optional<ResultManifestDocument> read = ResultManifestDocument::read(value);
  if (!read) fail(E::InvalidResult);
  // Refers into `read`, which therefore has to live until the return.
  ResultManifestDocument& m = *read;
  const std::uint64_t kind = spec_kind(spec);

  // Set by the branch of the scope and compared once after it. An original result has its kind as
  // schema, 1 or 2; a work child has one less than its kind, so 2 gives 1 and 3 gives 2.
  std::string_view expected_format;
  std::uint64_t expected_schema = 0;
  if (const auto* original = std::get_if<OriginalResultScope>(&expected.scope)) {
    // An original-compute binding, kind 3, is accepted only for a work child.
    if (kind != 1 && kind != 2) fail(E::InvalidResult);
    const base::JsonObject& object = value.as_object();
    // Asks the JSON and not `m`, because a null member reads as none. Here the mere presence of
    // one of these names is refused, null or not.
    if (object.find("financial_scope") || object.find("parent_job_id") ||
        object.find("work_partition_sha256"))
      fail(E::InvalidResult);
    check_measurement(m.accepted_measurement, original->accepted_measurement);
    expected_format = RESULT_MANIFEST_FORMAT;
    expected_schema = kind;
  } else {
    const auto& child = std::get<WorkChildResultScope>(expected.scope);
    const base::JsonObject& object = value.as_object();
    // Equal size together with every name found means exactly this set of members.
    // `accepted_measurement` or `workload_binding_sha256` is thus refused here even when null.
    if (object.size() != std::size(WORK_CHILD_MANIFEST_KEYS)) fail(E::InvalidResult);
    for (const std::string_view key : WORK_CHILD_MANIFEST_KEYS) {
      if (!object.find(key)) fail(E::InvalidResult);
    }
    const auto* binding = spec.workload_binding ? &*spec.workload_binding : nullptr;
    // The kind alone does not settle this: 2 stands for every binding that is not
    // original-compute, and only a batch is admitted. A spec without a binding leaves the pointer
    // null and does not fit.
    const bool binding_fits =
        binding && ((kind == 3 && binding->original_compute()) || (kind == 2 && binding->batch()));
    // The manifest must repeat the caller's parent and partition, and an absent member equals no
    // text, so it fails too. The caller's own values are then checked for form, since equality
    // would also hold between two malformed texts. A job cannot be its own parent.
    if (m.accepted_measurement || m.financial_scope != "parent-only" ||
        m.parent_job_id != child.parent_job_id ||
        m.work_partition_sha256 != child.work_partition_sha256 ||
        !runtime::valid_uuid(child.parent_job_id) || child.parent_job_id == spec.job_id ||
        !runtime::is_digest_text(child.work_partition_sha256) ||
        spec.product_namespace != runtime::CommonComputeProduct::Quarn || !binding_fits)
      fail(E::InvalidResult);
    expected_format = WORK_CHILD_RESULT_MANIFEST_FORMAT;
    // `binding_fits` has left only 2 or 3, so the subtraction cannot wrap.
    expected_schema = kind - 1;
  }
  if (m.format != expected_format || m.schema_version != expected_schema) fail(E::InvalidResult);

  // A spec without a binding allows none of the four members; here a null counts as absent. With a
  // binding, the input binding must equal the spec's, and the spec's must be present, because two
  // empty optionals would compare equal. The output binding is checked only for digest form, the
  // outcome against the known texts. `workload_binding_sha256` may not be set for any kind.
  if (kind == 1) {
    if (m.workload_binding_sha256 || m.input_workload_binding_sha256 || m.output_binding_sha256 ||
        m.outcome)
      fail(E::InvalidResult);
  } else if (m.workload_binding_sha256 || !spec.workload_binding_sha256 ||
             m.input_workload_binding_sha256 != spec.workload_binding_sha256 ||
             !m.output_binding_sha256 || !runtime::is_digest_text(*m.output_binding_sha256) ||
             !m.outcome || !outcome_known(*m.outcome)) {
    fail(E::InvalidResult);
  }

  // Holds the manifest to this spec, lease and provider. Without it a well-formed manifest of
  // another job, or of an earlier generation of the same lease, could go on to the object checks.
  if (m.execution_spec_sha256 != spec.execution_spec_sha256 ||
      m.input_root_sha256 != spec.input_root_sha256 || m.job_id != spec.job_id ||
      m.lease_id != expected.lease_id || m.lease_generation != expected.lease_generation ||
      m.output_contract_sha256 != spec.output_contract_sha256 ||
      m.pipeline_revision_sha256 != spec.pipeline_revision_sha256 ||
      m.runner_revision_sha256 != spec.runner.revision_sha256 ||
      m.provider_device_key_fingerprint != expected.output_context.provider.device_key_fingerprint)
    fail(E::InvalidResult);

  // Completion may lie up to 60 seconds ahead of the reader's clock: at 1000, a completion at 1060
  // passes and 1061 fails. Near the top of the range the sum stops at the maximum; otherwise a
  // clock 10 below it would wrap to 49 and refuse nearly everything.
  const std::uint64_t latest = expected.now_unix > std::numeric_limits<std::uint64_t>::max() - 60
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : expected.now_unix + 60;
  // Completion before start is ruled out first, so the unsigned subtraction cannot wrap into a
  // huge runtime. With a limit of 60, a run from 100 to 160 passes and one to 161 fails. The
  // expiry must be the same in manifest, expectation and spec, and strictly later than now; an
  // expiry equal to now is already over.
  if (m.started_unix < spec.created_unix || m.completed_unix < m.started_unix ||
      m.completed_unix - m.started_unix > spec.limits.maximum_runtime_seconds ||
      m.completed_unix > latest || m.expires_unix != expected.expires_unix ||
      expected.expires_unix <= expected.now_unix || expected.expires_unix != spec.expires_unix)
    fail(E::InvalidResult);

  // Must run before the envelope check, which builds its hashes on the root confirmed here.
  validate_output_objects(m.output_manifest, spec, expected.output_context.recipient_set_sha256);
  validate_key_envelopes(m, spec, expected.output_context);
  // `m` is a reference, so without the move the whole document would be copied.
  return std::move(m);
}

}  // namespace vellox_razod_agent::common_compute_result
