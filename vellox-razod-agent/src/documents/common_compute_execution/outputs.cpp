/*
 * Turns a runner's plain outputs into encrypted objects and seals their shared content key for a
 * recipient. The objects are checked, encrypted and sorted first; their root digest then goes into
 * the associated data of the key envelope, so an envelope can be made once the objects are final.
 * Object ids, the root and the envelope digest are SHA-256 values over canonical JSON, each with
 * its own domain string so that one cannot pass for another.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/outputs.hpp"

#include <algorithm>
#include <chrono>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/documents.hpp"

namespace vellox_razod_agent::common_compute_execution {

namespace {

using E = CommonComputeExecutionError;
using runtime::CommonComputeOutputRole;
using runtime::CommonComputeProduct;

constexpr std::string_view OBJECT_ID_DOMAIN = "vellox-common-compute-output-object-id-v1";
constexpr std::string_view OUTPUT_ROOT_DOMAIN = "vellox-common-compute-output-root-v1";
constexpr std::string_view OUTPUT_KEY_AAD_DOMAIN =
    "vellox-common-compute-output-key-envelope-aad-v1";

// Result metadata is accepted for both kinds of product. Quarn takes the other roles except
// inference output; the remaining products take inference output and metadata alone.
bool role_for_product(CommonComputeProduct product, CommonComputeOutputRole role) {
  if (product == CommonComputeProduct::Quarn)
    return role != CommonComputeOutputRole::InferenceOutput;
  return role == CommonComputeOutputRole::InferenceOutput ||
         role == CommonComputeOutputRole::ResultMetadata;
}

}  // namespace

EncryptedRunnerOutputs encrypt_runner_outputs(
    const provider_assignment::PhysicalExecutionContext& context,
    std::vector<CommonComputePlainOutput> outputs, const CommonComputeRandom& random) {
  const runtime::CommonComputeExecutionSpec& spec = *context.spec;
  if (outputs.empty() || outputs.size() > MAX_OUTPUTS) fail(E::InvalidResult);
  std::vector<CommonComputeOutputRole> roles;
  for (const CommonComputePlainOutput& output : outputs) roles.push_back(output.role);
  // The comparison works both ways: a required role that is absent fails, and so does a role the
  // spec does not ask for.
  if (runtime::value_set(roles) != runtime::value_set(spec.required_output_roles)) {
    fail(E::InvalidResult);
  }
  std::uint64_t total = 0;
  for (const CommonComputePlainOutput& output : outputs) {
    // The sum is checked for overflow as it grows, because a total that wrapped round to a small
    // number would pass the limit below.
    if (output.plaintext.empty() || output.plaintext.size() > MAX_OUTPUT_PLAINTEXT_BYTES ||
        !runtime::valid_media_type(output.media_type) ||
        !role_for_product(spec.product_namespace, output.role) ||
        base::add_overflows(total, std::uint64_t{output.plaintext.size()}, total)) {
      fail(E::InvalidResult);
    }
  }
  if (total > spec.limits.maximum_output_bytes) fail(E::InvalidResult);

  EncryptedRunnerOutputs result;
  try {
    // One content key serves the whole batch. If a later step fails, `result` is dropped and the
    // key is wiped with it.
    result.output_key = random_nonzero(CONTENT_KEY_BYTES, random);
  } catch (const KeyWrapFailure&) {
    fail(E::CryptoFailed);
  }
  // AES-GCM loses its protection when a nonce repeats under one key. The ledger spans the whole
  // loop because the outputs share their key.
  NonceLedger nonces;
  result.outputs.reserve(outputs.size());
  for (std::size_t index = 0; index < outputs.size(); ++index) {
    CommonComputePlainOutput& output = outputs[index];
    Nonce nonce{};
    try {
      nonce = fresh_nonce(nonces, random);
    } catch (const KeyWrapFailure&) {
      fail(E::CryptoFailed);
    }
    const std::string plaintext_sha256 = base::sha256_hex(output.plaintext.view());
    // The index is the position in the runner's list before the sort. Two outputs with the same
    // bytes, type and role at positions 0 and 1 therefore still get different ids, and reordering
    // the list changes the ids.
    const base::Json id_object = base::JsonObject{{"domain", OBJECT_ID_DOMAIN},
                                                  {"index", static_cast<std::uint64_t>(index)},
                                                  {"media_type", output.media_type},
                                                  {"plaintext_sha256", plaintext_sha256},
                                                  {"role", runtime::wire_json(output.role)}};
    CommonComputeEncryptedOutput encrypted;
    encrypted.object_id = runtime::sha256_hex(canonical_or(id_object, E::InvalidResult));
    try {
      encrypted.ciphertext =
          encrypt_object(result.output_key.view(), nonce, output.plaintext.view());
    } catch (const KeyWrapFailure&) {
      fail(E::CipherFailed);
    }
    encrypted.cipher = OBJECT_CIPHER;
    encrypted.ciphertext_sha256 = base::sha256_hex(encrypted.ciphertext);
    encrypted.media_type = output.media_type;
    encrypted.nonce = base::base64url_encode(nonce);
    encrypted.recipient_set_sha256 = context.recipient_set_sha256;
    // The ciphertext includes the 16-byte tag, so 100 bytes of plaintext are recorded as 116 here
    // and as 100 below.
    encrypted.ciphertext_bytes = encrypted.ciphertext.size();
    encrypted.plaintext_bytes = output.plaintext.size();
    encrypted.role = output.role;
    // This comes after the digest, the encryption and the recorded size, which all read the
    // plaintext. Releasing it inside the loop keeps finished plaintexts from staying in memory
    // until the batch ends.
    output.plaintext.release();
    result.outputs.push_back(std::move(encrypted));
  }
  std::stable_sort(result.outputs.begin(), result.outputs.end(),
                   [](const auto& a, const auto& b) { return a.object_id < b.object_id; });
  for (std::size_t i = 1; i < result.outputs.size(); ++i) {
    // After the sort equal ids would be neighbours, so comparing pairs finds a duplicate. Upload
    // grants are matched to outputs by id, which needs the ids to be unique.
    if (!(result.outputs[i - 1].object_id < result.outputs[i].object_id)) fail(E::InvalidResult);
  }
  return result;
}

base::Json output_object_document(const CommonComputeEncryptedOutput& output) {
  return base::JsonObject{{"cipher", output.cipher},
                          {"ciphertext_bytes", output.ciphertext_bytes},
                          {"ciphertext_sha256", output.ciphertext_sha256},
                          {"media_type", output.media_type},
                          {"nonce", output.nonce},
                          {"object_id", output.object_id},
                          {"plaintext_bytes", output.plaintext_bytes},
                          {"recipient_set_sha256", output.recipient_set_sha256},
                          {"role", runtime::wire_json(output.role)}};
}

base::Json output_objects_json(const std::vector<CommonComputeEncryptedOutput>& outputs) {
  base::JsonArray objects;
  objects.reserve(outputs.size());
  for (const CommonComputeEncryptedOutput& output : outputs) {
    objects.push_back(output_object_document(output));
  }
  return base::Json(std::move(objects));
}

// The digest depends on the order of the objects, so recomputing it needs the id order set by
// encrypt_runner_outputs. The ciphertext itself enters through its digest and size.
std::string output_root_sha256(const std::vector<CommonComputeEncryptedOutput>& outputs) {
  const base::Json root =
      base::JsonObject{{"domain", OUTPUT_ROOT_DOMAIN}, {"objects", output_objects_json(outputs)}};
  return runtime::sha256_hex(canonical_or(root, E::InvalidResult));
}

base::Json OutputKeyEnvelopeDocument::to_json() const {
  return base::JsonObject{
      {"aad_sha256", aad_sha256},
      {"algorithm", algorithm},
      {"ephemeral_public_key", ephemeral_public_key},
      {"nonce", nonce},
      {"recipient_account_ref", recipient_account_ref},
      {"recipient_device_key_fingerprint", recipient_device_key_fingerprint},
      {"recipient_transport_key_fingerprint", recipient_transport_key_fingerprint},
      {"role", role},
      {"schema_version", schema_version},
      {"sealed_key", sealed_key}};
}

base::Json output_key_envelopes_json(const std::vector<OutputKeyEnvelopeDocument>& envelopes) {
  base::JsonArray items;
  items.reserve(envelopes.size());
  for (const OutputKeyEnvelopeDocument& envelope : envelopes) items.push_back(envelope.to_json());
  return base::Json(std::move(items));
}

// The envelope's ephemeral key, recipient fields and role must be filled in before the call. The
// nonce and sealed key are left out because they may not exist yet: the sealed key depends on this
// digest. An opener has to rebuild the same object, since the digest is the salt and associated
// data of the wrap.
std::string output_key_envelope_aad_sha256(
    const provider_assignment::PhysicalExecutionContext& context,
    const OutputKeyEnvelopeDocument& envelope, std::string_view output_root_sha256,
    CommonComputeExecutionError kind) {
  const runtime::CommonComputeExecutionSpec& spec = *context.spec;
  const base::Json aad = base::JsonObject{
      {"algorithm", KEY_WRAP_ALGORITHM},
      {"domain", OUTPUT_KEY_AAD_DOMAIN},
      {"ephemeral_public_key", envelope.ephemeral_public_key},
      {"execution_spec_sha256", spec.execution_spec_sha256},
      {"input_root_sha256", spec.input_root_sha256},
      {"job_id", spec.job_id},
      {"lease_generation", context.lease_generation},
      {"lease_id", context.lease_id},
      {"output_contract_sha256", spec.output_contract_sha256},
      {"output_root_sha256", output_root_sha256},
      {"recipient_account_ref", envelope.recipient_account_ref},
      {"recipient_device_key_fingerprint", envelope.recipient_device_key_fingerprint},
      {"recipient_transport_key_fingerprint", envelope.recipient_transport_key_fingerprint},
      {"role", envelope.role}};
  return runtime::sha256_hex(canonical_or(aad, kind));
}

OutputKeyEnvelopeDocument seal_output_key(
    const provider_assignment::PhysicalExecutionContext& context,
    const runtime::CommonComputeRecipient& recipient, std::string_view output_root_sha256,
    base::ByteView output_key, const CommonComputeRandom& random) {
  const std::optional<std::array<std::uint8_t, 32>> transport =
      runtime::exact_base64url<32>(recipient.transport_public_key);
  // The key must decode to 32 bytes and hash to the stated fingerprint, so the content key is not
  // sealed to a key other than the one the envelope names.
  if (!transport || base::sha256_hex(*transport) != recipient.transport_key_fingerprint) {
    fail(E::KeyWrapFailed);
  }
  SecretBytes ephemeral;
  try {
    // The associated data contains the ephemeral public key, so the ephemeral secret must be drawn
    // before the digest can be computed. wrap_key takes the digest as input and draws its own
    // secret, which is why wrap_key_with is used below.
    ephemeral = random_nonzero(X25519_BYTES, random);
  } catch (const KeyWrapFailure&) {
    fail(E::CryptoFailed);
  }
  const std::optional<std::array<std::uint8_t, 32>> ephemeral_public =
      base::crypto::x25519_public_key(ephemeral.view());
  if (!ephemeral_public) fail(E::KeyWrapFailed);
  OutputKeyEnvelopeDocument envelope;
  envelope.algorithm = KEY_WRAP_ALGORITHM;
  envelope.ephemeral_public_key = base::base64url_encode(*ephemeral_public);
  envelope.recipient_account_ref = recipient.account_ref;
  envelope.recipient_device_key_fingerprint = recipient.device_key_fingerprint;
  envelope.recipient_transport_key_fingerprint = recipient.transport_key_fingerprint;
  envelope.role = runtime::wire_value(recipient.role);
  envelope.schema_version = 1;
  envelope.aad_sha256 =
      output_key_envelope_aad_sha256(context, envelope, output_root_sha256, E::KeyWrapFailed);
  const std::optional<Digest32> aad = digest_bytes(envelope.aad_sha256);
  if (!aad) fail(E::KeyWrapFailed);
  SecretBytes nonce_draw;
  try {
    // The nonce is not part of the associated data, so it can be drawn after the digest.
    nonce_draw = random_nonzero(NONCE_BYTES, random);
  } catch (const KeyWrapFailure&) {
    fail(E::CryptoFailed);
  }
  Nonce nonce{};
  std::copy(nonce_draw.data(), nonce_draw.data() + NONCE_BYTES, nonce.begin());
  WrappedKey wrapped;
  try {
    // A refused agreement or seal ends as KeyWrapFailed, while the failed draws above end as
    // CryptoFailed, so callers can tell them apart.
    wrapped =
        wrap_key_with(*transport, *aad, OUTPUT_KEY_WRAP_INFO, output_key, ephemeral.view(), nonce);
  } catch (const KeyWrapFailure&) {
    fail(E::KeyWrapFailed);
  }
  envelope.nonce = base::base64url_encode(wrapped.nonce);
  envelope.sealed_key = base::base64url_encode(wrapped.sealed_key);
  return envelope;
}

std::optional<std::uint64_t> SystemCommonComputeClock::now_unix() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A time before 1970 is negative and would become huge in the unsigned cast: -1 would turn into
  // 18446744073709551615. The conversion to seconds drops the fraction, so 1.9 seconds gives 1.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace vellox_razod_agent::common_compute_execution
