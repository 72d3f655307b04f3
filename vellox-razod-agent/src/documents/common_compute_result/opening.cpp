/*
 * Opens a fetched result for one recipient in two stages. open_result_key picks the recipient's
 * envelope and unwraps the output key; open_physical_result checks time and identity, calls it,
 * and then uses that key on each fetched object in manifest order. A failure throws, so the caller
 * gets either the full list of plaintexts or none. result_object_entry turns one opened object
 * into its JSON record.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/opening.hpp"

#include <algorithm>
#include <optional>

#include "base/hex.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"

namespace vellox_razod_agent::common_compute_result {
namespace {

namespace execution = common_compute_execution;
using E = CommonComputeExecutionError;

// Turns a missing value and a wrong length into the same empty result, so the caller needs a
// single test before using the array.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> exactly(const std::optional<base::Bytes>& bytes) {
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

SecretBytes open_result_key(CommonComputeResultRole role,
                            std::span<const CommonComputeResultKeyEnvelope> key_envelopes,
                            const CommonComputeKeyAgreement& key_agreement) {
  // Only the first envelope for the role is used; if it fails, a later one with the same role is
  // not tried.
  const auto envelope = std::find_if(
      key_envelopes.begin(), key_envelopes.end(),
      [&](const CommonComputeResultKeyEnvelope& e) { return e.role == recipient_role(role); });
  if (envelope == key_envelopes.end()) fail(E::CipherFailed);
  // The fields must decode to exact sizes: 32 bytes of public key, 12 of nonce, 48 of sealed key
  // (a 32-byte key and its 16-byte tag) and 32 of digest.
  const auto ephemeral = runtime::exact_base64url<32>(envelope->ephemeral_public_key);
  const auto nonce = runtime::exact_base64url<12>(envelope->nonce);
  const auto sealed = exactly<48>(
      common_compute_execution::decode_canonical_base64url(envelope->sealed_key, 48, false));
  // Hex is decoded only after the text passes the digest check; text that fails becomes an empty
  // value like the other malformed fields.
  const auto aad = runtime::is_digest_text(envelope->aad_sha256)
                       ? exactly<32>(base::hex_decode(envelope->aad_sha256))
                       : std::nullopt;
  // The dereferences below rely on this test, and on fail not returning.
  if (!ephemeral || !nonce || !sealed || !aad) fail(E::CipherFailed);
  try {
    // The digest enters as raw bytes, not as hex text. It is bound into the unwrap, so a
    // well-formed but different digest fails here as KeyAgreementFailed.
    return execution::unwrap_key(key_agreement, base::ByteView(*ephemeral), *aad,
                                 execution::OUTPUT_KEY_WRAP_INFO, *nonce, base::ByteView(*sealed));
  } catch (const execution::KeyWrapFailure&) {
    fail(E::KeyAgreementFailed);
  }
}

std::vector<CommonComputePlainResultObject> open_physical_result(
    const ResultOpening& opening, std::span<const CommonComputeFetchedResultObject> fetched,
    std::uint64_t now_unix, const CommonComputeDeviceSigner& signer,
    const CommonComputeKeyAgreement& key_agreement) {
  // The start is inclusive and the end exclusive: with a window of 100 to 200, times 100 and 199
  // pass while 99 and 200 are refused.
  if (now_unix < opening.not_before_unix || now_unix >= opening.end_unix) fail(E::BindingMismatch);
  // Comparing the identity first means that a key agreement with another fingerprint is never
  // asked to unwrap.
  if (signer.account_ref() != opening.identity.account_ref ||
      signer.device_key_fingerprint() != opening.identity.device_key_fingerprint ||
      key_agreement.key_fingerprint() != opening.identity.transport_key_fingerprint)
    fail(E::BindingMismatch);
  // The key is opened before the objects are counted, so a bad envelope is reported ahead of a
  // wrong count.
  const SecretBytes output_key =
      open_result_key(opening.role, opening.key_envelopes, key_agreement);
  // Equal counts make the shared index below valid for both lists.
  if (fetched.size() != opening.result_objects.size()) fail(E::InvalidInput);

  std::vector<CommonComputePlainResultObject> plain;
  plain.reserve(fetched.size());
  // Objects are paired by position, so the right objects in another order are refused by the id
  // check.
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    const CommonComputeFetchedResultObject& object = fetched[i];
    const CommonComputeEncryptedResultObject& expected = opening.result_objects[i];
    // Size before digest: a wrong length is refused before it is hashed.
    if (object.object_id != expected.object_id ||
        object.ciphertext.size() != expected.ciphertext_bytes ||
        runtime::sha256_hex(base::ByteView(object.ciphertext)) != expected.ciphertext_sha256 ||
        object.ciphertext.size() < execution::TAG_BYTES)
      fail(E::InvalidInput);
    const auto nonce = runtime::exact_base64url<12>(expected.nonce);
    if (!nonce) fail(E::InvalidInput);
    SecretBytes plaintext;
    try {
      plaintext =
          execution::decrypt_object(output_key.view(), *nonce, base::ByteView(object.ciphertext));
    } catch (const execution::KeyWrapFailure&) {
      fail(E::DecryptionFailed);
    }
    // The tag does not vouch for the size the manifest states, so it is compared separately.
    if (plaintext.size() != expected.plaintext_bytes) fail(E::DecryptionFailed);
    // Media type, id and role come from the manifest entry, not from the fetched side. The
    // plaintext is moved, leaving a single owner.
    plain.push_back({.plaintext = std::move(plaintext),
                     .media_type = expected.media_type,
                     .object_id = expected.object_id,
                     .role = expected.role});
  }
  return plain;
}

// Size and digest are computed from the plaintext held here, not copied from the manifest.
base::Json result_object_entry(const CommonComputePlainResultObject& object) {
  return base::JsonObject{{"media_type", object.media_type},
                          {"object_id", object.object_id},
                          {"plaintext_bytes", static_cast<std::uint64_t>(object.plaintext.size())},
                          {"plaintext_sha256", runtime::sha256_hex(object.plaintext.view())},
                          {"role", runtime::wire_json(object.role)}};
}

}  // namespace vellox_razod_agent::common_compute_result
