/*
 * Holds a requester's result in one of two forms, a plain assignment or a work-child assignment,
 * and sends opening and attestation to the matching code. parse chooses the form by whether a
 * partition document is given. A second route, open_ai_with_control, serves plain AI results and
 * asks a permission callback between its steps, so the work can be stopped midway.
 * attest_verified_ai_result then signs the acceptance of a verified result and reopens the signed
 * document before handing it out.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/requester_assignment.hpp"

#include <algorithm>

#include "base/crypto.hpp"

namespace vellox_razod_agent::common_compute_result {
namespace {

namespace execution = common_compute_execution;
using E = CommonComputeExecutionError;

// An empty callback counts as a refusal, so leaving out the control stops the work instead of
// running it unsupervised.
void check(const PermissionControl& control) {
  if (!control || !control()) fail(E::Interrupted);
}

// Gives an empty value for a missing input or another length, so that the later test covers both.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exactly(const std::optional<base::Bytes>& bytes) {
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// ORs every byte together without leaving early, so the running time does not depend on where a
// nonzero byte sits. An empty view counts as zero.
bool all_zero(base::ByteView bytes) {
  std::uint8_t any = 0;
  for (const std::uint8_t byte : bytes) any |= byte;
  return any == 0;
}

}  // namespace

// Without a partition document the text is parsed as a plain assignment and its own error reaches
// the caller. With one, it is parsed as a work-child assignment and is never retried as a plain
// one.
RequesterAssignment RequesterAssignment::parse(
    std::string_view document, std::uint64_t now_unix,
    const runtime::CommonComputeProviderIdentity& requester,
    const runtime::CommonComputeExecutionSpec& spec,
    std::optional<std::string_view> work_partition_document,
    std::span<const common_compute_work_child::CommonComputeWorkChildAuthority> authorities) {
  if (!work_partition_document)
    return RequesterAssignment(Form(CommonComputeResultAssignment::parse(
        document, now_unix, CommonComputeResultRole::Requester, requester, &spec)));
  // The partition is handed on by its digest, taken over the exact bytes given.
  const std::string partition_sha256 = runtime::sha256_hex(*work_partition_document);
  // The first authority that parses the document wins. If none does, or the list is empty, the
  // result is InvalidDocument and the separate reasons are dropped; exceptions of other types
  // still pass through.
  for (const auto& authority : authorities) {
    try {
      return RequesterAssignment(Form(child_consumer::parse_kind(
          document, now_unix, CommonComputeResultRole::Requester, requester,
          {.expected_spec = &spec, .expected_partition_sha256 = partition_sha256}, authority,
          true)));
    } catch (const CommonComputeExecutionFailure&) {
      // Another authority may vouch for it.
    }
  }
  fail(E::InvalidDocument);
}

// Wraps a record that is already parsed; nothing is checked here, and role, readiness and time
// wait until open.
RequesterAssignment RequesterAssignment::of_work_child(
    child_consumer::CommonComputeWorkChildResultAssignment record) {
  return RequesterAssignment(Form(std::move(record)));
}

// Both forms end in open_physical_result; they differ in how the reading window is built and in
// the extra conditions for a work child.
std::vector<CommonComputePlainResultObject> RequesterAssignment::open(
    std::span<const CommonComputeFetchedResultObject> fetched, std::uint64_t now_unix,
    const CommonComputeDeviceSigner& signer, const CommonComputeKeyAgreement& key_agreement) const {
  if (const CommonComputeResultAssignment* a = plain())
    return open_physical_result(ResultOpening::of(*a), fetched, now_unix, signer, key_agreement);
  const child_consumer::CommonComputeWorkChildResultAssignment& child = *work_child();
  // A work child has two lower bounds. With not_before 100 and completion 90, time 95 is Rejected
  // here; with not_before 100 and completion 110, time 105 passes here and then fails as
  // BindingMismatch in the opening.
  if (child.role != CommonComputeResultRole::Requester || !child.ready ||
      now_unix < child.not_before_unix)
    fail(E::Rejected);
  // The window ends at the deadline for a work child, where a plain assignment uses its expiry.
  // The opening only refers to the child's data, which this object keeps alive during the call.
  const ResultOpening opening{.identity = child.identity,
                              .key_envelopes = child.key_envelopes,
                              .result_objects = child.result_objects,
                              .not_before_unix = child.completed_unix,
                              .end_unix = child.deadline_unix,
                              .role = CommonComputeResultRole::Requester};
  return open_physical_result(opening, fetched, now_unix, signer, key_agreement);
}

CommonComputeAcceptedResult RequesterAssignment::reopen_observation(
    std::string_view attestation_document, const CommonComputeDeviceSigner& signer,
    std::uint64_t now_unix) const {
  if (const CommonComputeResultAssignment* a = plain())
    return reopen_result_acceptance(*a, attestation_document, signer, now_unix);
  return work_child()->reopen_observation(attestation_document, signer, now_unix);
}

// Does the work of open_result_key for the requester, but split into single steps so that the
// control can stop it between them. The secrets live in SecretBytes locals, which are released
// when a step throws.
SecretBytes open_ai_result_key(std::span<const CommonComputeResultKeyEnvelope> key_envelopes,
                               const CommonComputeKeyAgreement& key_agreement,
                               const PermissionControl& control) {
  check(control);
  const auto envelope = std::find_if(
      key_envelopes.begin(), key_envelopes.end(), [](const CommonComputeResultKeyEnvelope& e) {
        return e.role == runtime::CommonComputeRecipientRole::Requester;
      });
  if (envelope == key_envelopes.end()) fail(E::CipherFailed);
  // Only the first requester envelope is tried.
  const auto ephemeral = runtime::exact_base64url<32>(envelope->ephemeral_public_key);
  const auto nonce = runtime::exact_base64url<12>(envelope->nonce);
  const auto sealed =
      exactly<48>(execution::decode_canonical_base64url(envelope->sealed_key, 48, false));
  const auto aad = execution::digest_bytes(envelope->aad_sha256);
  // Malformed fields end as CipherFailed before the device's key is used; failures from the
  // agreement onward are KeyAgreementFailed.
  if (!ephemeral || !nonce || !sealed || !aad) fail(E::CipherFailed);
  check(control);
  // The buffer is sized beforehand, because the agreement writes the secret into it.
  SecretBytes shared(execution::X25519_BYTES);
  if (!key_agreement.x25519_shared_secret(base::ByteView(*ephemeral),
                                          shared.span().first<execution::X25519_BYTES>()))
    fail(E::KeyAgreementFailed);
  check(control);
  // X25519 yields an all-zero secret for low-order public keys. Such a secret does not depend on
  // the private key, so no wrap key may be derived from it.
  if (all_zero(shared.view())) fail(E::KeyAgreementFailed);
  SecretBytes wrap_key;
  try {
    wrap_key = execution::derive_wrap_key(shared.view(), *aad, execution::OUTPUT_KEY_WRAP_INFO);
  } catch (const execution::KeyWrapFailure&) {
    fail(E::KeyAgreementFailed);
  }
  check(control);
  // The cipher call below needs a key of exactly this size.
  if (wrap_key.size() != base::crypto::AES_256_GCM_KEY_BYTES) fail(E::KeyAgreementFailed);
  check(control);
  // The 48 sealed bytes split into 0 to 31, the encrypted key, and 32 to 47, the tag. The buffer
  // holds ciphertext until the decryption below replaces it in place, so it must not be used
  // before that succeeds.
  SecretBytes output_key = SecretBytes::copy_of(base::ByteView(*sealed).first(32));
  check(control);
  std::array<std::uint8_t, execution::TAG_BYTES> tag{};
  std::copy(sealed->begin() + 32, sealed->end(), tag.begin());
  if (!base::crypto::aes_256_gcm_decrypt(wrap_key.view(), base::ByteView(*nonce),
                                         base::ByteView(*aad), output_key.span(), tag))
    fail(E::KeyAgreementFailed);
  check(control);
  check(control);
  return output_key;
}

// Checks go from cheap to costly: kind of assignment, counts and sizes, time and identity, then
// the key, then each object. Stopping at some point throws Interrupted and returns none of the
// objects already decrypted.
std::vector<CommonComputePlainResultObject> RequesterAssignment::open_ai_with_control(
    std::span<const CommonComputeFetchedResultObject> fetched, std::uint64_t now_unix,
    const CommonComputeDeviceSigner& signer, const CommonComputeKeyAgreement& key_agreement,
    const PermissionControl& control) const {
  check(control);
  if (!plain()) fail(E::InvalidDocument);
  const CommonComputeResultAssignment& a = *plain();
  // Limits this route to requester results of schema 1 in the AI namespace without a workload
  // binding; a localization workload is refused even there.
  if (a.spec.product_namespace != runtime::CommonComputeProduct::Ai || a.spec.schema_version != 1 ||
      a.spec.workload_binding_sha256 || a.spec.workload_binding ||
      a.role != CommonComputeResultRole::Requester ||
      a.spec.workload_kind == runtime::CommonComputeWorkload::QuarnLocalization)
    fail(E::InvalidDocument);
  // The counts must agree before the loops index both lists with one counter. Unlike
  // open_physical_result, an empty result is refused.
  if (a.result_objects.size() != fetched.size() || fetched.empty() ||
      fetched.size() > MAX_AI_RESULT_OBJECTS)
    fail(E::InvalidInput);
  // Sizes are settled for the whole list before the key is opened, so an oversized result costs no
  // hashing or decryption.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    const std::uint64_t size = a.result_objects[i].ciphertext_bytes;
    // The running total is tested on each pass together with the object's own limit, so the loop
    // stops at the first object that goes over.
    total += size;
    if (size < MIN_AI_OBJECT_CIPHERTEXT || size > MAX_AI_OBJECT_CIPHERTEXT ||
        size != fetched[i].ciphertext.size() || total > MAX_AI_RESULT_CIPHERTEXT)
      fail(E::InvalidInput);
  }
  check(control);
  // Same half-open window and identity rules as open_physical_result, repeated because this route
  // does not go through it.
  if (now_unix < a.completed_unix || now_unix >= a.expires_unix ||
      signer.account_ref() != a.identity.account_ref ||
      signer.device_key_fingerprint() != a.identity.device_key_fingerprint ||
      key_agreement.key_fingerprint() != a.identity.transport_key_fingerprint)
    fail(E::BindingMismatch);
  check(control);
  const SecretBytes output_key = open_ai_result_key(a.key_envelopes, key_agreement, control);
  check(control);
  if (output_key.size() != base::crypto::AES_256_GCM_KEY_BYTES) fail(E::DecryptionFailed);
  check(control);
  // This local hides the plain() accessor from here on; the assignment was bound to a reference
  // above.
  std::vector<CommonComputePlainResultObject> plain;
  plain.reserve(fetched.size());
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    const CommonComputeEncryptedResultObject& object = a.result_objects[i];
    const CommonComputeFetchedResultObject& bytes = fetched[i];
    check(control);
    // The id is compared before the digest, so a misplaced object is refused without being hashed.
    if (bytes.object_id != object.object_id) fail(E::InvalidInput);
    if (runtime::sha256_hex(base::ByteView(bytes.ciphertext)) != object.ciphertext_sha256)
      fail(E::InvalidInput);
    check(control);
    const auto nonce = runtime::exact_base64url<12>(object.nonce);
    if (!nonce) fail(E::InvalidInput);
    check(control);
    // Relies on MIN_AI_OBJECT_CIPHERTEXT being no less than TAG_BYTES; with a smaller minimum this
    // unsigned subtraction could wrap.
    const std::size_t body = bytes.ciphertext.size() - execution::TAG_BYTES;
    // The body is copied without its tag and decrypted in place, which leaves the caller's fetched
    // bytes unchanged.
    SecretBytes plaintext = SecretBytes::copy_of(base::ByteView(bytes.ciphertext).first(body));
    check(control);
    std::array<std::uint8_t, execution::TAG_BYTES> tag{};
    std::copy(bytes.ciphertext.end() - execution::TAG_BYTES, bytes.ciphertext.end(), tag.begin());
    // No associated data is passed, so the tag covers the ciphertext only; the object is tied to
    // its manifest entry by the id and digest checks above.
    if (!base::crypto::aes_256_gcm_decrypt(output_key.view(), base::ByteView(*nonce), {},
                                           plaintext.span(), tag))
      fail(E::DecryptionFailed);
    check(control);
    // The decrypted size is the ciphertext less the tag, so 80 fetched bytes need a stated
    // plaintext size of 64.
    if (plaintext.size() != object.plaintext_bytes) fail(E::DecryptionFailed);
    plain.push_back({.plaintext = std::move(plaintext),
                     .media_type = object.media_type,
                     .object_id = object.object_id,
                     .role = object.role});
  }
  check(control);
  return plain;
}

// Signs the requester's acceptance of a result that a hold vouches for. The hold is asked again
// around each step, so losing it at any of these points ends in Interrupted and no document is
// returned.
CommonComputeAcceptedResult attest_verified_ai_result(const VerifiedAiResultHold& verified,
                                                      const CommonComputeDeviceSigner& signer,
                                                      const CommonComputeClock& clock,
                                                      std::uint64_t earliest_unix) {
  const auto require = [&] {
    if (!verified.require()) fail(E::Interrupted);
  };
  require();
  // Only the plain form can be attested here; a work-child assignment is refused as
  // InvalidDocument.
  const CommonComputeResultAssignment* a = verified.assignment().plain();
  if (!a) fail(E::InvalidDocument);
  if (a->role != CommonComputeResultRole::Requester ||
      a->spec.product_namespace != runtime::CommonComputeProduct::Ai)
    fail(E::BindingMismatch);
  if (signer.account_ref() != a->identity.account_ref ||
      signer.device_key_fingerprint() != a->identity.device_key_fingerprint)
    fail(E::BindingMismatch);
  require();
  // The time is read once and used for the window check, the signed payload and the reopening, so
  // the three cannot disagree.
  const std::optional<std::uint64_t> now = clock.now_unix();
  // A clock without a reading is refused like a time outside the window. The lower bound is the
  // later of earliest_unix and completion: with 120 and 100, time 110 is Rejected.
  if (!now || *now < earliest_unix || *now < a->completed_unix || *now >= a->expires_unix)
    fail(E::Rejected);
  require();
  std::string document = fold_failure(E::CryptoFailed, [&] {
    return execution::sign_device_payload(signer, execution::RESULT_ATTESTATION_DOMAIN,
                                          result_acceptance_payload(*a, *now),
                                          execution::RESULT_ATTESTATION_PROOF_BYTES);
  });
  require();
  // Reads the fresh document back with the same signer and time. The returned value is not needed;
  // the call matters because a failure throws before the document is released.
  verified.assignment().reopen_observation(document, signer, *now);
  require();
  // The digest has to be taken before the document is moved into the result, since a moved-from
  // string no longer holds the text.
  std::string digest = runtime::sha256_hex(document);
  return {.attestation_document = std::move(document),
          .attestation_sha256 = std::move(digest),
          .result_sha256 = a->result_sha256};
}

}  // namespace vellox_razod_agent::common_compute_result
