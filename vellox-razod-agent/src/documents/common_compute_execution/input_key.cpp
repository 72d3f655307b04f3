/*
 * Seals the content key of a job's inputs to a provider's X25519 transport key, and on the other
 * side opens that envelope and the encrypted inputs. input_key_envelope fills a payload, hashes
 * its bindings into associated data, wraps the key and signs the result last. open_physical_inputs
 * goes the opposite way: it picks the requester, has open_input_key_for_recipient verify, compare
 * and unwrap, and passes the key to open_input_objects. Both directions take the associated data
 * from input_key_envelope_aad_sha256, so a change there alters sealing and opening together.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/input_key.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/documents.hpp"

namespace vellox_razod_agent::common_compute_execution {

namespace {

using E = CommonComputeExecutionError;
namespace detail = runtime::detail;

// The position in this table is the field index that read uses: "lease_id" is entry 12 and is read
// from (*f)[12]. A key inserted in the middle shifts every index after it.
constexpr std::string_view PAYLOAD_KEYS[] = {"aad_sha256",
                                             "account_ref",
                                             "algorithm",
                                             "device_key_fingerprint",
                                             "ephemeral_public_key",
                                             "execution_spec_sha256",
                                             "expires_unix",
                                             "format",
                                             "input_root_sha256",
                                             "issued_unix",
                                             "job_id",
                                             "lease_generation",
                                             "lease_id",
                                             "nonce",
                                             "provider_transport_key_fingerprint",
                                             "role",
                                             "schema_version",
                                             "sealed_key"};

// a + b, or the largest value when it does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  // A wrapped sum would be a small number and would turn the time comparisons round: UINT64_MAX -
  // 1 plus 5 would become 3, where this gives UINT64_MAX.
  std::uint64_t sum = 0;
  return base::add_overflows(a, b, sum) ? UINT64_MAX : sum;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exact_bytes(std::string_view text) {
  return runtime::exact_base64url<N>(text);
}

}  // namespace

// Checks shape and types only; the values are judged in open_input_key_for_recipient. The test of
// f has to stay first, since the later operands dereference it. One unreadable field drops the
// whole payload.
std::optional<InputKeyEnvelopePayload> InputKeyEnvelopePayload::read(const base::Json& value) {
  const std::optional<RecordFields> f = RecordFields::open(value, PAYLOAD_KEYS);
  InputKeyEnvelopePayload p;
  if (!f || !detail::read_text((*f)[0], p.aad_sha256) ||
      !detail::read_text((*f)[1], p.account_ref) || !detail::read_text((*f)[2], p.algorithm) ||
      !detail::read_text((*f)[3], p.device_key_fingerprint) ||
      !detail::read_text((*f)[4], p.ephemeral_public_key) ||
      !detail::read_text((*f)[5], p.execution_spec_sha256) ||
      !detail::read_u64((*f)[6], p.expires_unix) || !detail::read_text((*f)[7], p.format) ||
      !detail::read_text((*f)[8], p.input_root_sha256) ||
      !detail::read_u64((*f)[9], p.issued_unix) || !detail::read_text((*f)[10], p.job_id) ||
      !detail::read_u64((*f)[11], p.lease_generation) || !detail::read_text((*f)[12], p.lease_id) ||
      !detail::read_text((*f)[13], p.nonce) ||
      !detail::read_text((*f)[14], p.provider_transport_key_fingerprint) ||
      !detail::read_text((*f)[15], p.role) || !detail::read_u64((*f)[16], p.schema_version) ||
      !detail::read_text((*f)[17], p.sealed_key)) {
    return std::nullopt;
  }
  return p;
}

// The names have to match PAYLOAD_KEYS, or read would refuse what is written here.
base::Json InputKeyEnvelopePayload::to_json() const {
  return base::JsonObject{
      {"aad_sha256", aad_sha256},
      {"account_ref", account_ref},
      {"algorithm", algorithm},
      {"device_key_fingerprint", device_key_fingerprint},
      {"ephemeral_public_key", ephemeral_public_key},
      {"execution_spec_sha256", execution_spec_sha256},
      {"expires_unix", expires_unix},
      {"format", format},
      {"input_root_sha256", input_root_sha256},
      {"issued_unix", issued_unix},
      {"job_id", job_id},
      {"lease_generation", lease_generation},
      {"lease_id", lease_id},
      {"nonce", nonce},
      {"provider_transport_key_fingerprint", provider_transport_key_fingerprint},
      {"role", role},
      {"schema_version", schema_version},
      {"sealed_key", sealed_key}};
}

// Hashes the eleven members that tie the key to its job, lease and parties. The payload's own
// aad_sha256 cannot be among them, and the nonce, sealed key, times, format and schema version are
// left to the signature over the whole payload. ephemeral_public_key must be set before the call.
std::string input_key_envelope_aad_sha256(const InputKeyEnvelopePayload& payload) {
  const base::Json aad = base::JsonObject{
      {"account_ref", payload.account_ref},
      {"algorithm", KEY_WRAP_ALGORITHM},
      {"device_key_fingerprint", payload.device_key_fingerprint},
      {"ephemeral_public_key", payload.ephemeral_public_key},
      {"execution_spec_sha256", payload.execution_spec_sha256},
      {"input_root_sha256", payload.input_root_sha256},
      {"job_id", payload.job_id},
      {"lease_generation", payload.lease_generation},
      {"lease_id", payload.lease_id},
      {"provider_transport_key_fingerprint", payload.provider_transport_key_fingerprint},
      {"role", "requester"}};
  // The domain goes in before the canonical text, which includes its final line feed. Both sides
  // must hash exactly these bytes to reach the same digest.
  base::Sha256 digest;
  digest.update(base::as_bytes(INPUT_KEY_ENVELOPE_AAD_DOMAIN));
  digest.update(base::as_bytes(canonical_or(aad, E::InvalidDocument)));
  return digest.finish_hex();
}

// The context's spec and requester pointers must not be null. The error kind tells how far the
// envelope got: Rejected for the proof, InvalidDocument for its shape, BindingMismatch for a wrong
// job, party or time, and a kind chosen from the fault once unwrapping starts.
SecretBytes open_input_key_for_recipient(const InputKeyOpeningContext& context,
                                         const CommonComputeKeyAgreement& agreement,
                                         std::uint64_t now_unix) {
  const runtime::CommonComputeExecutionSpec& spec = *context.spec;
  const VerifiedDeviceProof proof =
      verify_device_proof(context.envelope_document, INPUT_KEY_ENVELOPE_DOMAIN,
                          INPUT_KEY_ENVELOPE_FORMAT, INPUT_KEY_ENVELOPE_PROOF_BYTES);
  const std::optional<InputKeyEnvelopePayload> read = InputKeyEnvelopePayload::read(proof.payload);
  if (!read) fail(E::InvalidDocument);
  const InputKeyEnvelopePayload& p = *read;
  const std::uint64_t now = now_unix;
  // The account and device named in the payload must be those of the verified proof and of the
  // expected requester, and the transport key must be the one this side holds. An issue time
  // slightly ahead of now is allowed, so expires_unix > now does not imply expires_unix >
  // issued_unix; that test comes before the subtraction to keep it from wrapping. Issued at 1000,
  // an envelope may expire at 1000 + INPUT_KEY_ENVELOPE_LIFETIME but not a second later, nor after
  // the lease or the spec.
  const bool bound =
      p.format == INPUT_KEY_ENVELOPE_FORMAT && p.schema_version == 1 &&
      p.algorithm == KEY_WRAP_ALGORITHM && p.role == "requester" &&
      p.account_ref == proof.account_ref &&
      p.device_key_fingerprint == proof.device_key_fingerprint &&
      p.account_ref == context.requester->account_ref &&
      p.device_key_fingerprint == context.requester->device_key_fingerprint &&
      p.device_key_fingerprint == spec.requester_device_key_fingerprint &&
      p.execution_spec_sha256 == spec.execution_spec_sha256 &&
      p.input_root_sha256 == spec.input_root_sha256 && p.job_id == spec.job_id &&
      p.lease_id == context.lease_id && p.lease_generation == context.lease_generation &&
      p.provider_transport_key_fingerprint == context.transport_key_fingerprint &&
      p.provider_transport_key_fingerprint == agreement.key_fingerprint() &&
      runtime::is_digest_text(p.aad_sha256) && runtime::valid_uuid(p.job_id) &&
      runtime::valid_uuid(p.lease_id) && p.issued_unix >= 1 &&
      p.issued_unix <= saturating_add(now, INPUT_KEY_ENVELOPE_CLOCK_SKEW) &&
      now <= saturating_add(p.issued_unix, INPUT_KEY_ENVELOPE_LIFETIME) && p.expires_unix > now &&
      p.expires_unix > p.issued_unix &&
      p.expires_unix - p.issued_unix <= INPUT_KEY_ENVELOPE_LIFETIME &&
      p.expires_unix <= context.lease_expires_unix && p.expires_unix <= spec.expires_unix;
  if (!bound) fail(E::BindingMismatch);
  const auto ephemeral = exact_bytes<32>(p.ephemeral_public_key);
  const auto nonce = exact_bytes<12>(p.nonce);
  const auto sealed = exact_bytes<48>(p.sealed_key);
  if (!ephemeral || !nonce || !sealed) fail(E::InvalidDocument);
  // Up to here aad_sha256 is only the sender's claim. Recomputing it from the bound fields makes
  // sure the unwrapping uses the values just checked.
  if (input_key_envelope_aad_sha256(p) != p.aad_sha256) fail(E::BindingMismatch);
  const std::optional<Digest32> aad = digest_bytes(p.aad_sha256);
  if (!aad) fail(E::InvalidDocument);
  try {
    return unwrap_key(agreement, *ephemeral, *aad, INPUT_KEY_WRAP_INFO, *nonce, *sealed);
  } catch (const KeyWrapFailure& failure) {
    const KeyWrapFault fault = failure.fault();
    // The public key in question comes from the envelope, so a bad one counts as a failed
    // agreement here. The remaining faults, raised with a usable key, become ValueMismatch.
    fail(fault == KeyWrapFault::AgreementFailed || fault == KeyWrapFault::ZeroSharedSecret ||
                 fault == KeyWrapFault::BadPublicKey
             ? E::KeyAgreementFailed
             : E::ValueMismatch);
  }
}

// Returns all the plaintexts in descriptor order or throws; there is no partial result.
std::vector<CommonComputePlainInput> open_input_objects(
    const std::vector<runtime::CommonComputeEncryptedInput>& descriptors,
    const std::vector<CommonComputeFetchedInput>& fetched, base::ByteView input_key) {
  // Objects are paired by position, so the counts must agree before fetched[i] is used. With
  // descriptors a, b and objects b, a the first pair already fails on its object_id.
  if (descriptors.size() != fetched.size()) fail(E::InvalidInput);
  if (input_key.size() != CONTENT_KEY_BYTES) fail(E::DecryptionFailed);
  std::vector<CommonComputePlainInput> plain;  // its plaintexts are wiped if a later one fails
  plain.reserve(descriptors.size());
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    const runtime::CommonComputeEncryptedInput& d = descriptors[i];
    const CommonComputeFetchedInput& f = fetched[i];
    // The length is compared before the hash, so an object of the wrong size is refused without
    // hashing it. The TAG_BYTES test is still needed, because a descriptor can itself state a
    // length too short to hold a tag.
    if (f.object_id != d.object_id || f.bytes.size() != d.ciphertext_bytes ||
        base::sha256_hex(f.bytes) != d.ciphertext_sha256 || f.bytes.size() < TAG_BYTES) {
      fail(E::InvalidInput);
    }
    const auto nonce = exact_bytes<12>(d.nonce);
    if (!nonce) fail(E::InvalidInput);
    SecretBytes text;
    try {
      text = decrypt_object(input_key, *nonce, f.bytes);
    } catch (const KeyWrapFailure&) {
      fail(E::DecryptionFailed);
    }
    // The descriptor's plaintext length can only be compared once the object is decrypted.
    if (text.size() != d.plaintext_bytes) fail(E::DecryptionFailed);
    plain.push_back(CommonComputePlainInput{.plaintext = std::move(text),
                                            .media_type = d.media_type,
                                            .object_id = d.object_id,
                                            .role = d.role});
  }
  return plain;
}

std::vector<CommonComputePlainInput> open_physical_inputs(
    const provider_assignment::PhysicalExecutionContext& context,
    const std::vector<CommonComputeFetchedInput>& fetched,
    const CommonComputeKeyAgreement& agreement, std::uint64_t now_unix) {
  // Takes the first recipient with the requester role; without one there is nobody to hold the
  // envelope's signer against.
  const auto requester = std::find_if(
      context.recipients.begin(), context.recipients.end(),
      [](const auto& r) { return r.role == runtime::CommonComputeRecipientRole::Requester; });
  if (requester == context.recipients.end()) fail(E::BindingMismatch);
  // The requester pointer refers into context.recipients, which outlives the call. The key stays
  // in this scope until the inputs are open.
  const SecretBytes key = open_input_key_for_recipient(
      InputKeyOpeningContext{
          .envelope_document = context.input_key_envelope_document,
          .spec = context.spec,
          .requester = &*requester,
          .lease_id = context.lease_id,
          .transport_key_fingerprint = context.provider.transport_key_fingerprint,
          .lease_generation = context.lease_generation,
          .lease_expires_unix = context.lease_expires_unix},
      agreement, now_unix);
  return open_input_objects(context.spec->inputs, fetched, key.view());
}

// Checks the signer, then the target, then the times, and draws random bytes only when these
// agree. The spec pointer of the job must not be null.
std::string input_key_envelope(const InputKeyEnvelopeJob& job,
                               const CommonComputeInputKeyTarget& target,
                               const CommonComputeDeviceSigner& signer, std::uint64_t now_unix,
                               const CommonComputeRandom& random) {
  validate_signer_identity(signer);
  const runtime::CommonComputeExecutionSpec& spec = *job.spec;
  // An all-zero X25519 public key yields an all-zero shared secret whatever the private key, so it
  // is refused before any wrapping.
  const bool zero_key = std::all_of(target.provider_transport_public_key.begin(),
                                    target.provider_transport_public_key.end(),
                                    [](std::uint8_t b) { return b == 0; });
  // Several of these are conditions the opening side tests again, so a mismatch shows here before
  // a key is sealed. The fingerprint must be the SHA-256 of the very key used for wrapping, and
  // the generation has to fit the canonical form's integer range.
  const bool fits =
      signer.account_ref() == job.account_ref &&
      signer.device_key_fingerprint() == spec.requester_device_key_fingerprint &&
      base::is_lower_hex(job.account_ref, 64) && runtime::valid_uuid(target.lease_id) &&
      runtime::valid_uuid(spec.job_id) && base::is_lower_hex(spec.execution_spec_sha256, 64) &&
      target.lease_generation != 0 && now_unix != 0 &&
      target.lease_generation <= runtime::MAX_CANONICAL_INTEGER && now_unix >= spec.created_unix &&
      target.expires_unix <= spec.expires_unix && !zero_key &&
      base::sha256_hex(target.provider_transport_public_key) ==
          target.provider_transport_key_fingerprint;
  if (!fits) fail(E::BindingMismatch);
  std::uint64_t latest = 0;
  // The addition also stores the latest permitted expiry. If it does not fit, the time counts as
  // expired, just like a target that has already ended.
  if (base::add_overflows(now_unix, INPUT_KEY_ENVELOPE_LIFETIME, latest) ||
      target.expires_unix <= now_unix) {
    fail(E::KeyTargetExpired);
  }
  if (job.content_key.size() != CONTENT_KEY_BYTES) fail(E::KeyWrapFailed);

  InputKeyEnvelopePayload p;
  p.account_ref = signer.account_ref();
  p.algorithm = KEY_WRAP_ALGORITHM;
  p.device_key_fingerprint = signer.device_key_fingerprint();
  p.execution_spec_sha256 = spec.execution_spec_sha256;
  // The earlier of the two ends wins. With now 1000 and a target running past 1000 +
  // INPUT_KEY_ENVELOPE_LIFETIME, the envelope stops at that sum, which the opener's lifetime test
  // still accepts.
  p.expires_unix = std::min(target.expires_unix, latest);
  p.format = INPUT_KEY_ENVELOPE_FORMAT;
  p.input_root_sha256 = spec.input_root_sha256;
  p.issued_unix = now_unix;
  p.job_id = spec.job_id;
  p.lease_generation = target.lease_generation;
  p.lease_id = target.lease_id;
  p.provider_transport_key_fingerprint = target.provider_transport_key_fingerprint;
  p.role = "requester";
  p.schema_version = 1;

  WrappedKey wrapped;
  {
    // The ephemeral private key is drawn anew for each envelope, and the inner block ends its life
    // before the payload is signed.
    SecretBytes ephemeral;
    try {
      ephemeral = random_nonzero(X25519_BYTES, random);
    } catch (const KeyWrapFailure&) {
      fail(E::CryptoFailed);
    }
    const std::optional<std::array<std::uint8_t, 32>> ephemeral_public =
        base::crypto::x25519_public_key(ephemeral.view());
    if (!ephemeral_public) fail(E::KeyAgreementFailed);
    // Has to come before the next step, because the associated data includes this public key.
    p.ephemeral_public_key = base::base64url_encode(*ephemeral_public);
    const std::string aad_text = input_key_envelope_aad_sha256(p);
    const std::optional<Digest32> aad = digest_bytes(aad_text);
    if (!aad) fail(E::InvalidDocument);
    p.aad_sha256 = aad_text;
    SecretBytes nonce_draw;
    try {
      nonce_draw = random_nonzero(NONCE_BYTES, random);
    } catch (const KeyWrapFailure&) {
      fail(E::CryptoFailed);
    }
    Nonce nonce{};
    std::copy(nonce_draw.data(), nonce_draw.data() + NONCE_BYTES, nonce.begin());
    try {
      // The opener passes the same associated data and INPUT_KEY_WRAP_INFO to unwrap_key; a
      // difference in either would make the sealed key impossible to open.
      wrapped = wrap_key_with(target.provider_transport_public_key, *aad, INPUT_KEY_WRAP_INFO,
                              job.content_key, ephemeral.view(), nonce);
    } catch (const KeyWrapFailure& failure) {
      // Unlike on the opening side, BadPublicKey falls under KeyWrapFailed here.
      fail(failure.fault() == KeyWrapFault::ZeroSharedSecret ||
                   failure.fault() == KeyWrapFault::AgreementFailed
               ? E::KeyAgreementFailed
               : E::KeyWrapFailed);
    }
  }
  p.nonce = base::base64url_encode(wrapped.nonce);
  p.sealed_key = base::base64url_encode(wrapped.sealed_key);
  // Signing comes last because the signature covers the whole payload, with the nonce and sealed
  // key set just above.
  return sign_device_payload(signer, INPUT_KEY_ENVELOPE_DOMAIN, p.to_json(),
                             INPUT_KEY_ENVELOPE_PROOF_BYTES);
}

}  // namespace vellox_razod_agent::common_compute_execution
