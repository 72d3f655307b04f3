/*
 * Prepares a requester's side of a compute job: it encrypts the inputs, binds them into an
 * execution spec, reads from a work assignment which provider key the content key may go to, and
 * signs upload proofs for the ciphertexts. Data runs from create through seal to bind_kind, whose
 * job is then given to input_key_target and prepare_input_upload. Plaintext stays in a single
 * buffer that is encrypted in place, and buffers given up earlier are zeroed first. Input from
 * outside is compared with the job's spec before it is used, and a mismatch ends the call through
 * fail with an error kind.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/requester.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/documents.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {

namespace {

using E = CommonComputeExecutionError;
using runtime::CommonComputeInputRole;
using runtime::CommonComputeProduct;
namespace detail = runtime::detail;

// The grant reader takes members by their position in this list, from 0 for ciphertext_bytes to 4
// for object_id, so a change of order here has to be made there too.
constexpr std::string_view GRANT_KEYS[] = {"ciphertext_bytes", "ciphertext_sha256",
                                           "grant_document", "grant_sha256", "object_id"};

constexpr std::string_view ASSIGNMENT_KEYS[] = {"accepted_measurement",
                                                "accepted_work_cu",
                                                "artifact_ref_sha256",
                                                "execution_spec_document",
                                                "execution_spec_sha256",
                                                "expires_unix",
                                                "format",
                                                "input_key_envelope_document",
                                                "input_key_envelope_request",
                                                "input_object_read_grants",
                                                "input_object_upload_grants",
                                                "job_id",
                                                "lease_generation",
                                                "lease_id",
                                                "object_read_grants",
                                                "output_key_envelope_context",
                                                "pipeline_revision_sha256",
                                                "product_namespace",
                                                "result_manifest_document",
                                                "result_sha256",
                                                "role",
                                                "runner_ready",
                                                "schema_version",
                                                "state",
                                                "workload_kind"};
// Positions in ASSIGNMENT_KEYS, name for name: JobId is 11, the place of "job_id". A key added to
// one list needs its partner at the same place in the other, or later fields would read their
// neighbour's value.
enum Field : std::size_t {
  AcceptedMeasurement,
  AcceptedWorkCu,
  ArtifactRef,
  SpecDocument,
  SpecSha256,
  ExpiresUnix,
  Format,
  EnvelopeDocument,
  EnvelopeRequest,
  InputReadGrants,
  InputUploadGrants,
  JobId,
  LeaseGeneration,
  LeaseId,
  ObjectReadGrants,
  OutputContext,
  PipelineRevision,
  ProductNamespace,
  ResultManifest,
  ResultSha256,
  Role,
  RunnerReady,
  SchemaVersion,
  State,
  WorkloadKind,
};
// Read by literal position in input_key_target: 0 algorithm, 1 spec digest, 2 expiry, 3 input
// root, 4 key fingerprint, 5 public key.
constexpr std::string_view REQUEST_KEYS[] = {"algorithm",
                                             "execution_spec_sha256",
                                             "expires_unix",
                                             "input_root_sha256",
                                             "provider_transport_key_fingerprint",
                                             "provider_transport_public_key"};
// The states an assignment may name at all. Only "leased" can lead to a key target; the others
// pass just while the assignment carries no envelope request.
constexpr std::string_view ASSIGNMENT_STATES[] = {
    "queued",       "leased",           "lease_prepared", "quorum_prepared",     "quorum_accepted",
    "result_ready", "release_prepared", "released",       "settlement_prepared", "settled"};

// A missing member counts as a mismatch, so callers can chain these tests without checking the
// pointer first.
bool is_text(const base::Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->as_string_view() == expected;
}
bool is_null(const base::Json* value) { return value != nullptr && value->is_null(); }
// Gives nothing for a missing or non-integer member. An empty optional compares unequal to any
// number, so a test such as version != 1u refuses that case as well.
std::optional<std::uint64_t> unsigned_of(const base::Json* value) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->to_uint64();
}
// A missing or null member is not an empty array: the array has to be there and have no elements.
bool empty_array(const base::Json* value) {
  return value != nullptr && value->is_array() && value->as_array().empty();
}

// Clears the whole capacity and not just the size, since bytes beyond the current end may still
// hold earlier content. The size stays as it was.
void wipe(base::Bytes& bytes) noexcept {
  base::crypto::secure_zero(std::span<std::uint8_t>(bytes.data(), bytes.capacity()));
}

}  // namespace

// ---- Inputs -------------------------------------------------------------------------------

CommonComputeRequesterInput CommonComputeRequesterInput::create(std::string object_id,
                                                                CommonComputeInputRole role,
                                                                std::string media_type,
                                                                base::Bytes plaintext) {
  // The plaintext was taken by value, so this buffer belongs to the call and is zeroed before the
  // failure. An empty plaintext is refused just like one above the limit.
  if (!base::is_lower_hex(object_id, 64) || !runtime::valid_media_type(media_type) ||
      plaintext.empty() || plaintext.size() > MAX_REQUESTER_PLAINTEXT_BYTES) {
    wipe(plaintext);
    fail(E::InvalidInput);
  }
  CommonComputeRequesterInput input;
  input.object_id_ = std::move(object_id);
  input.role_ = role;
  input.media_type_ = std::move(media_type);
  if (plaintext.capacity() < plaintext.size() + TAG_BYTES) {
    // Room for the tag now, so that sealing never moves the plaintext and leaves a copy.
    base::Bytes roomy;
    roomy.reserve(plaintext.size() + TAG_BYTES);
    roomy.assign(plaintext.begin(), plaintext.end());
    // Has to come before the move below, which releases the old buffer and leaves no way to reach
    // its bytes.
    wipe(plaintext);
    plaintext = std::move(roomy);
  }
  // Moved and not copied, because a copy need not keep the spare capacity reserved for the tag.
  input.plaintext_ = std::move(plaintext);
  return input;
}

// Also covers a seal that stops partway: inputs not yet encrypted are zeroed when their vector is
// destroyed.
CommonComputeRequesterInput::~CommonComputeRequesterInput() { wipe(plaintext_); }

CommonComputeRequesterInput& CommonComputeRequesterInput::operator=(
    CommonComputeRequesterInput&& other) noexcept {
  // Without this test, assigning an object to itself would wipe its own plaintext.
  if (this != &other) {
    // The move further down drops the present buffer, so its bytes are cleared first. Sorting the
    // inputs in seal can pass through here.
    wipe(plaintext_);
    object_id_ = std::move(other.object_id_);
    role_ = other.role_;
    media_type_ = std::move(other.media_type_);
    plaintext_ = std::move(other.plaintext_);
  }
  return *this;
}

CommonComputePreparedRequesterInputs CommonComputePreparedRequesterInputs::seal(
    CommonComputeProduct product, std::vector<CommonComputeRequesterInput> inputs,
    const CommonComputeRandom& random) {
  if (inputs.empty() || inputs.size() > MAX_REQUESTER_INPUTS) fail(E::InvalidInput);
  // Sorting puts equal ids side by side, so the duplicate test below only has to look at the
  // previous input. It also fixes the order of the encrypted inputs and of the ciphertexts.
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const auto& a, const auto& b) { return a.object_id_ < b.object_id_; });
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const CommonComputeRequesterInput& input = inputs[i];
    // Quarn takes any role but InferenceInput, while other products take only ContextMetadata and
    // InferenceInput. ContextMetadata is therefore allowed in both cases.
    const bool role_ok = product == CommonComputeProduct::Quarn
                             ? input.role_ != CommonComputeInputRole::InferenceInput
                             : input.role_ == CommonComputeInputRole::ContextMetadata ||
                                   input.role_ == CommonComputeInputRole::InferenceInput;
    // The limit applies to ciphertext, so a tag is counted for each input: two plaintexts of 10
    // bytes count as 20 plus two tags. The tag is subtracted from the limit here instead of being
    // added to the sum. Since total never passes the limit and create bounds each plaintext, the
    // addition stays small.
    if (!role_ok || total + input.plaintext_.size() > MAX_REQUESTER_CIPHERTEXT_BYTES - TAG_BYTES ||
        (i > 0 && inputs[i - 1].object_id_ == input.object_id_)) {
      fail(E::InvalidInput);
    }
    total += input.plaintext_.size() + TAG_BYTES;
  }
  CommonComputePreparedRequesterInputs prepared;
  prepared.product = product;
  // A single content key is drawn for the whole set. A failure of the random source is turned into
  // this module's own error kind.
  try {
    prepared.content_key = random_nonzero(CONTENT_KEY_BYTES, random);
  } catch (const KeyWrapFailure&) {
    fail(E::CryptoFailed);
  }
  prepared.encrypted_inputs.reserve(inputs.size());
  prepared.ciphertext_objects.reserve(inputs.size());
  // Lives across the loop, because the objects share one key and a nonce has to be unique among
  // all of them.
  NonceLedger nonces;
  for (CommonComputeRequesterInput& input : inputs) {
    Nonce nonce{};
    try {
      const SecretBytes drawn = random_nonzero(NONCE_BYTES, random);
      std::copy(drawn.data(), drawn.data() + NONCE_BYTES, nonce.begin());
    } catch (const KeyWrapFailure&) {
      fail(E::CryptoFailed);
    }
    // A nonce twice under one key would give away both plaintexts' difference.
    if (!nonces.claim(nonce)) fail(E::CryptoFailed);
    base::Bytes& buffer = input.plaintext_;
    // Taken before encryption, which makes the buffer longer by the tag. A plaintext of 1000 bytes
    // is recorded as plaintext_bytes 1000 and ciphertext_bytes 1000 + TAG_BYTES.
    const std::size_t length = buffer.size();
    try {
      encrypt_object_in_place(prepared.content_key.view(), nonce, buffer);  // room made at creation
    } catch (const KeyWrapFailure&) {
      fail(E::CipherFailed);
    }
    runtime::CommonComputeEncryptedInput document;
    document.cipher = OBJECT_CIPHER;
    document.ciphertext_bytes = buffer.size();
    // Covers the ciphertext with its tag, that is, the exact bytes to be uploaded.
    // prepare_input_upload later compares a grant's digest with this value as carried in the spec.
    document.ciphertext_sha256 = base::sha256_hex(buffer);
    document.media_type = input.media_type_;
    document.nonce = base::base64url_encode(nonce);
    document.object_id = input.object_id_;
    document.plaintext_bytes = length;
    document.role = input.role_;
    prepared.encrypted_inputs.push_back(document);
    prepared.ciphertext_objects.push_back({input.object_id_, std::move(buffer)});
    // A moved-from buffer has no promised content, so it is given a definite empty state.
    buffer.clear();
  }
  try {
    // Computed once the whole list is complete. bind_kind writes this value into the manifest, and
    // input_key_target expects a key request to name the spec's root.
    prepared.input_root_sha256 = runtime::input_root(prepared.encrypted_inputs);
  } catch (const runtime::CommonComputeRuntimeFailure&) {
    fail(E::InvalidInput);
  }
  return prepared;
}

CommonComputePreparedRequesterJob CommonComputePreparedRequesterInputs::bind_kind(
    CommonComputePreparedRequesterInputs inputs, base::Json proposal,
    const CommonComputeDeviceSigner& signer, base::ByteView transport_public_key,
    std::uint64_t now_unix, bool schema_v3) {
  // Comes before anything is taken from the signer, as its account and fingerprint are written
  // into the spec below.
  validate_signer_identity(signer);
  if (!proposal.is_object()) fail(E::InvalidInput);
  base::JsonObject& members = proposal.as_object();
  // These three members are derived here from the sealed inputs, the signer and the transport key.
  // A proposal that brings its own is refused, not silently overwritten.
  for (const char* reserved :
       {"input_manifest", "requester_device_key_fingerprint", "requester_transport"}) {
    if (members.contains(reserved)) fail(E::InvalidInput);
  }
  const std::optional<std::array<std::uint8_t, 65>> point = signer.public_key_uncompressed();
  // The fingerprint has to be the SHA-256 of the 65-byte uncompressed point, and the test for a
  // missing point must stay ahead of the digest that reads it. A transport key of 32 zero bytes is
  // refused, since X25519 with it gives no usable secret.
  if (!base::is_lower_hex(signer.account_ref(), 64) || !point ||
      base::sha256_hex(*point) != signer.device_key_fingerprint() ||
      transport_public_key.size() != X25519_BYTES ||
      std::all_of(transport_public_key.begin(), transport_public_key.end(),
                  [](std::uint8_t b) { return b == 0; })) {
    fail(E::InvalidInput);
  }
  base::JsonArray objects;
  // Keeps the order in which the inputs were sealed, the same list from which the root was
  // computed.
  for (const auto& input : inputs.encrypted_inputs) objects.push_back(input.to_json());
  members.insert_or_assign("input_manifest",
                           base::JsonObject{{"objects", base::Json(std::move(objects))},
                                            {"root_sha256", inputs.input_root_sha256}});
  members.insert_or_assign("requester_device_key_fingerprint", signer.device_key_fingerprint());
  members.insert_or_assign(
      "requester_transport",
      base::JsonObject{{"key_fingerprint", base::sha256_hex(transport_public_key)},
                       {"public_key", base::base64url_encode(transport_public_key)}});
  std::string document = canonical_or(proposal, E::InvalidInput);
  runtime::CommonComputeExecutionSpec spec;
  try {
    // The spec is read back from the canonical text and not assembled from the members, so the
    // job's spec and document cannot disagree. Faults in the rest of the proposal also come to
    // light here.
    spec = runtime::parse_execution_spec_kind(document, now_unix, schema_v3);
  } catch (const runtime::CommonComputeRuntimeFailure&) {
    fail(E::InvalidInput);
  }
  // seal chose the permitted roles by product, so the proposal must name that same product, or
  // inputs checked under one product's rules would end up in another's job.
  if (spec.product_namespace != inputs.product) fail(E::InvalidInput);
  // The inputs are moved only now, after their last use above. The job starts with neither a
  // partition nor a checkpoint digest.
  return CommonComputePreparedRequesterJob{.inputs = std::move(inputs),
                                           .account_ref = signer.account_ref(),
                                           .execution_spec_document = std::move(document),
                                           .spec = std::move(spec),
                                           .work_partition_document = std::nullopt,
                                           .checkpoint_sha256 = std::nullopt};
}

// ---- Envelope targets ---------------------------------------------------------------------

std::optional<CommonComputeInputKeyTarget> input_key_target(
    const CommonComputePreparedRequesterJob& job, std::string_view document,
    std::uint64_t now_unix) {
  // There are three outcomes: a BindingMismatch when the document does not fit the job, nothing
  // when it fits but asks for no key yet, and a target when a leased provider's request passes the
  // checks.
  const runtime::CommonComputeExecutionSpec& spec = job.spec;
  const std::optional<base::Json> value = canonical_value(document, MAX_WORK_ASSIGNMENT_BYTES);
  if (!value) fail(E::BindingMismatch);
  const std::optional<RecordFields> found = document_fields(*value, ASSIGNMENT_KEYS);
  // The presence of all members has to be settled here, because several fields below are followed
  // through their pointers without a null test.
  if (!found || !all_present(*found, std::size(ASSIGNMENT_KEYS))) fail(E::BindingMismatch);
  const RecordFields& f = *found;
  const std::optional<std::uint64_t> expires = unsigned_of(f[ExpiresUnix]);
  const std::optional<std::uint64_t> work = unsigned_of(f[AcceptedWorkCu]);
  const std::optional<std::uint64_t> version = unsigned_of(f[SchemaVersion]);
  const bool state_known =
      f[State]->is_string() && std::find(std::begin(ASSIGNMENT_STATES), std::end(ASSIGNMENT_STATES),
                                         f[State]->as_string_view()) != std::end(ASSIGNMENT_STATES);
  // Ties the assignment to this job by its ids, digests, product and workload. The expiry must
  // equal the spec's, and now must lie between 1 and one second before it: with an expiry of 1000,
  // 999 passes and 1000 is refused. The test for a missing expiry has to precede its use. The spec
  // document, envelope document and runner_ready have to be present as null.
  if (!is_text(f[Format], runtime::WORK_ASSIGNMENT_FORMAT) || version != 1u ||
      !is_text(f[Role], "requester") || !is_text(f[JobId], spec.job_id) ||
      !is_text(f[ArtifactRef], spec.artifact_ref_sha256) ||
      !is_text(f[SpecSha256], spec.execution_spec_sha256) ||
      !is_text(f[PipelineRevision], spec.pipeline_revision_sha256) ||
      !is_text(f[ProductNamespace], runtime::wire_value(spec.product_namespace)) ||
      !is_text(f[WorkloadKind], runtime::wire_value(spec.workload_kind)) || !expires ||
      *expires != spec.expires_unix || now_unix == 0 || now_unix >= *expires || !work ||
      *work > runtime::MAX_CANONICAL_INTEGER || !is_null(f[SpecDocument]) ||
      !is_null(f[EnvelopeDocument]) || !is_null(f[RunnerReady]) || !state_known ||
      !f[InputReadGrants]->is_array() || !f[InputUploadGrants]->is_array() ||
      !f[ObjectReadGrants]->is_array()) {
    fail(E::BindingMismatch);
  }
  const base::Json* request = f[EnvelopeRequest];
  // Not an error: the assignment belongs to the job but no key is being asked for. The checks
  // above have already run, so a foreign or expired assignment does not get this answer.
  if (request->is_null()) return std::nullopt;
  const std::optional<RecordFields> r = document_fields(*request, REQUEST_KEYS);
  // The request must name the job's own spec and input root, which ties the content key to the
  // inputs it encrypted. Input grants must still be empty arrays while a key is requested.
  if (!r || !all_present(*r, std::size(REQUEST_KEYS)) || !empty_array(f[InputReadGrants]) ||
      !empty_array(f[InputUploadGrants]) || !is_text((*r)[0], KEY_WRAP_ALGORITHM) ||
      !is_text((*r)[1], spec.execution_spec_sha256) || !is_text((*r)[3], spec.input_root_sha256)) {
    fail(E::BindingMismatch);
  }
  const std::string_view state = f[State]->as_string_view();
  if (state == "leased") {
    // A leased job has no result yet, so a measurement, output context, result or object grant
    // contradicts the state.
    if (!empty_array(f[ObjectReadGrants]) || !is_null(f[AcceptedMeasurement]) ||
        !is_null(f[OutputContext]) || !is_null(f[ResultManifest]) || !is_null(f[ResultSha256])) {
      fail(E::BindingMismatch);
    }
  } else {
    // The verifier's key is given only once its result assignment has been read and its first
    // verifier named; that reader is not part of this build, so the request is refused.
    fail(E::BindingMismatch);
  }
  CommonComputeInputKeyTarget target;
  if (f[LeaseId]->is_string()) target.lease_id = std::string(f[LeaseId]->as_string_view());
  // A missing or non-integer value becomes 0 here and in the next line, and the last check refuses
  // both: generation 0 directly, and expiry 0 because now_unix is at least 1 by this point.
  target.lease_generation = unsigned_of(f[LeaseGeneration]).value_or(0);
  target.expires_unix = unsigned_of((*r)[2]).value_or(0);
  if (!(*r)[5]->is_string() || !(*r)[4]->is_string()) fail(E::BindingMismatch);
  // The text has to decode to exactly 32 bytes. The fingerprint below is taken over these bytes
  // and not over the encoded text.
  const std::optional<std::array<std::uint8_t, 32>> key =
      runtime::exact_base64url<32>((*r)[5]->as_string_view());
  if (!key) fail(E::BindingMismatch);
  target.provider_transport_public_key = *key;
  target.provider_transport_key_fingerprint = std::string((*r)[4]->as_string_view());
  // The request may not outlive the assignment. With now at 900 and an assignment expiry of 1000,
  // request expiries from 901 to 1000 are accepted.
  if (!runtime::valid_uuid(target.lease_id) || target.lease_generation == 0 ||
      target.lease_generation > runtime::MAX_CANONICAL_INTEGER ||
      !(now_unix < target.expires_unix) || target.expires_unix > *expires ||
      base::sha256_hex(*key) != target.provider_transport_key_fingerprint) {
    fail(E::BindingMismatch);
  }
  return target;
}

// ---- Input uploads ------------------------------------------------------------------------

std::optional<CommonComputeInputUploadGrant> CommonComputeInputUploadGrant::read(
    const base::Json& value) {
  // Checks only that the members are there with the right types. Whether the values fit a job is
  // decided in prepare_input_upload. A partly filled grant is dropped when a later member fails.
  const std::optional<RecordFields> f = RecordFields::open(value, GRANT_KEYS);
  CommonComputeInputUploadGrant g;
  if (!f || !detail::read_u64((*f)[0], g.ciphertext_bytes) ||
      !detail::read_text((*f)[1], g.ciphertext_sha256) ||
      !detail::read_text((*f)[2], g.grant_document) ||
      !detail::read_text((*f)[3], g.grant_sha256) || !detail::read_text((*f)[4], g.object_id)) {
    return std::nullopt;
  }
  return g;
}

base::Json CommonComputeInputUploadGrant::to_json() const {
  // Writes the same five names that GRANT_KEYS lists, so the two have to change together for read
  // to accept this output.
  return base::JsonObject{{"ciphertext_bytes", ciphertext_bytes},
                          {"ciphertext_sha256", ciphertext_sha256},
                          {"grant_document", grant_document},
                          {"grant_sha256", grant_sha256},
                          {"object_id", object_id}};
}

CommonComputePreparedInputUpload prepare_input_upload(const CommonComputePreparedRequesterJob& job,
                                                      const CommonComputeInputUploadGrant& grant,
                                                      const CommonComputeDeviceSigner& signer,
                                                      std::uint64_t now_unix) {
  validate_signer_identity(signer);
  const runtime::CommonComputeExecutionSpec& spec = job.spec;
  const auto input = std::find_if(spec.inputs.begin(), spec.inputs.end(),
                                  [&](const auto& i) { return i.object_id == grant.object_id; });
  // The test for an unknown object must stay first, since later ones read through the iterator.
  // The signer has to be the account and device that the job was bound to, and now has to be at or
  // after creation and before expiry. The grant must match the sealed object in size and digest,
  // and its own digest must fit its document.
  if (input == spec.inputs.end() || signer.account_ref() != job.account_ref ||
      signer.device_key_fingerprint() != spec.requester_device_key_fingerprint ||
      now_unix < spec.created_unix || now_unix >= spec.expires_unix ||
      grant.ciphertext_bytes != input->ciphertext_bytes ||
      grant.ciphertext_sha256 != input->ciphertext_sha256 ||
      !runtime::is_digest_text(grant.grant_sha256) ||
      base::sha256_hex(base::as_bytes(grant.grant_document)) != grant.grant_sha256 ||
      !canonical_value(grant.grant_document, runtime::MAX_GRANT_DOCUMENT_BYTES)) {
    fail(E::InvalidInput);
  }
  // Object size and digest are taken from the spec, which the grant has just been shown to equal.
  // The caller's clock becomes the issue time, so a proof made later differs from this one.
  const base::Json payload =
      base::JsonObject{{"account_ref", job.account_ref},
                       {"ciphertext_bytes", input->ciphertext_bytes},
                       {"ciphertext_sha256", input->ciphertext_sha256},
                       {"device_key_fingerprint", signer.device_key_fingerprint()},
                       {"format", "vellox-common-compute-input-object-upload"},
                       {"grant_document", grant.grant_document},
                       {"grant_sha256", grant.grant_sha256},
                       {"issued_unix", now_unix},
                       {"job_id", spec.job_id},
                       {"object_id", input->object_id},
                       {"role", "requester"},
                       {"schema_version", 1}};
  std::string proof = sign_device_payload(signer, INPUT_OBJECT_UPLOAD_DOMAIN, payload,
                                          INPUT_OBJECT_UPLOAD_PROOF_BYTES);
  // Made from proof before proof is moved into the result at the end.
  std::string encoded = base::base64url_encode(base::as_bytes(proof));
  // The limit applies to the encoded text: 18432 proof bytes give exactly 24576 characters, and
  // one byte more is refused.
  if (encoded.size() > 24576) fail(E::InvalidInput);
  // An upload binding names a job, an object and a stored object of at most 64 MiB.
  if (!runtime::valid_uuid(spec.job_id) || grant.ciphertext_bytes < TAG_BYTES ||
      grant.ciphertext_bytes > MAX_REQUESTER_PLAINTEXT_BYTES + TAG_BYTES) {
    fail(E::InvalidInput);
  }
  // Carries the proof both as raw text and encoded, next to a binding that says which stored
  // object the upload is for.
  return CommonComputePreparedInputUpload{
      .binding = {.job_id = spec.job_id,
                  .object_id = input->object_id,
                  .ciphertext_bytes = grant.ciphertext_bytes,
                  .ciphertext_sha256 = input->ciphertext_sha256},
      .proof = std::move(proof),
      .proof_base64url = std::move(encoded)};
}

}  // namespace vellox_razod_agent::common_compute_execution::requester
