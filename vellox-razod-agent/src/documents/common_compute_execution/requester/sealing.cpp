/*
 * Seals two kinds of record with AES-256-GCM under keys derived by HKDF. A checkpoint wraps the
 * job's content key for the requester's own transport key by an ephemeral X25519 agreement, with
 * the rest of the record authenticated alongside. Result custody goes the other way round: the
 * content key yields the cipher, which seals a verified result and opens it later. Failures of the
 * lower layers are turned into this module's error kinds, while running out of memory passes
 * through.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/sealing.hpp"

#include <algorithm>
#include <array>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {
namespace {

namespace crypto = base::crypto;
using E = CommonComputeExecutionError;

// Combines the bytes without an early exit, so the time taken does not tell where a secret's first
// nonzero byte lies.
bool all_zero(base::ByteView bytes) {
  std::uint8_t any = 0;
  for (const std::uint8_t byte : bytes) any |= byte;
  return any == 0;
}

std::array<std::uint8_t, 32> digest_of(std::string_view text) {
  return base::sha256(base::as_bytes(text));
}

// HKDF-SHA256 of `input_key` with the SHA-256 of `salted_by` as salt, to a 32-byte key.
SecretBytes derive_key(std::string_view salted_by, base::ByteView input_key, std::string_view info,
                       E kind) {
  // The salt is a digest, so a salting text of whatever length becomes 32 bytes, and a change in
  // that text gives an unrelated key.
  SecretBytes key(32);
  const std::array<std::uint8_t, 32> salt = digest_of(salted_by);
  try {
    crypto::hkdf_sha256(salt, input_key, base::as_bytes(info), key.span());
  } catch (const std::exception&) {
    fail(kind);
  }
  return key;
}

SecretBytes draw(std::size_t count, const CommonComputeRandom& random) {
  try {
    // Translates the key wrapper's own failure, so callers see a single error type for a random
    // source that fails.
    return random_nonzero(count, random);
  } catch (const KeyWrapFailure&) {
    fail(E::CryptoFailed);
  }
}

std::string encode(base::ByteView bytes) { return base::base64url_encode(bytes); }

// Runs `action`; whatever a neighbouring reader throws becomes `kind`.
template <class F>
auto fold_failure_to(E kind, F&& action) -> decltype(action()) {
  try {
    return action();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail(kind);
  }
}

}  // namespace

// The authenticated data also salts the key, so a reader must rebuild it byte for byte to reach
// the same key.
SecretBytes checkpoint_key(std::string_view aad, base::ByteView shared_secret) {
  return derive_key(aad, shared_secret, checkpoint::KEY_INFO, E::BindingMismatch);
}

// A version 3 spec decides by itself. Otherwise the partition does: none gives 1, the current form
// gives 3, and the remaining form gives 2.
std::uint64_t checkpoint_schema_version(const runtime::CommonComputeExecutionSpec& spec,
                                        PartitionForm partition) {
  if (spec.schema_version == 3) return 3;
  if (partition == PartitionForm::None) return 1;
  return partition == PartitionForm::Current ? 3 : 2;
}

std::string write_checkpoint(const CheckpointSubject& subject, std::uint64_t schema_version,
                             const CommonComputeRandom& random) {
  // A new ephemeral secret for each checkpoint gives a new wrapping key, even when the same job is
  // written twice.
  const SecretBytes ephemeral = draw(X25519_BYTES, random);
  const std::optional<std::array<std::uint8_t, 32>> ephemeral_public =
      crypto::x25519_public_key(ephemeral.view());
  if (!ephemeral_public) fail(E::KeyAgreementFailed);
  SecretBytes shared;
  {
    base::Bytes raw;
    try {
      raw = crypto::x25519_shared_secret(ephemeral.view(),
                                         subject.spec.requester_transport_public_key);
    } catch (const std::exception&) {
      fail(E::KeyAgreementFailed);  // OpenSSL refuses the zero secret of a low-order point
    }
    // The raw secret is moved into a wiped holder and its plain buffer cleared at once, before a
    // later failure can leave it behind.
    shared = SecretBytes::copy_of(raw);
    crypto::secure_zero(raw);
  }
  if (shared.size() != X25519_BYTES || all_zero(shared.view())) fail(E::KeyAgreementFailed);

  checkpoint::Checkpoint record{
      .account_ref = std::string(subject.account_ref),
      .ephemeral_public_key = encode(*ephemeral_public),
      .execution_spec_document = std::string(subject.execution_spec_document),
      .format = std::string(checkpoint::FORMAT),
      .nonce = "",
      .schema_version = schema_version,
      .sealed_key = "",
      .work_partition_document =
          subject.work_partition_document
              ? std::optional<std::string>(std::string(*subject.work_partition_document))
              : std::nullopt};
  // The authenticated data must be fixed first because the key is derived from it; the nonce and
  // sealed key are filled in afterwards.
  const std::string aad = checkpoint::aad(record);
  const SecretBytes key = checkpoint_key(aad, shared.view());
  const SecretBytes nonce = draw(NONCE_BYTES, random);
  if (subject.content_key.size() != CONTENT_KEY_BYTES) fail(E::BindingMismatch);
  // One buffer holds the content key followed by its tag. The key is copied to the front and
  // encrypted in place.
  SecretBytes sealed(SEALED_KEY_BYTES);
  std::copy(subject.content_key.begin(), subject.content_key.end(), sealed.data());
  if (!crypto::aes_256_gcm_encrypt(key.view(), nonce.view(), base::as_bytes(aad),
                                   sealed.span().first(CONTENT_KEY_BYTES),
                                   sealed.span().subspan(CONTENT_KEY_BYTES).first<TAG_BYTES>()))
    fail(E::BindingMismatch);
  record.nonce = encode(nonce.view());
  record.sealed_key = encode(sealed.view());
  return fold_failure_to(E::BindingMismatch,
                         [&] { return runtime::canonical_json(record.to_json()); });
}

ResultCustodyCipher result_custody_cipher(std::string_view account_ref,
                                          const runtime::CommonComputeExecutionSpec& spec,
                                          base::ByteView content_key) {
  // The context names the account, the spec and the job. It serves as the salt and again as
  // authenticated data, so a record does not open under another job's context.
  std::string context =
      result_custody::context(account_ref, spec.execution_spec_sha256, spec.job_id);
  if (content_key.size() != CONTENT_KEY_BYTES) fail(E::InvalidInput);
  SecretBytes key = derive_key(context, content_key, result_custody::KEY_INFO, E::InvalidInput);
  return {.key = std::move(key), .context = std::move(context)};
}

base::Bytes seal_result_custody(const ResultCustodyCipher& cipher,
                                const result_custody::Checkpoint& record,
                                const CommonComputeRandom& random) {
  std::string text =
      fold_failure_to(E::InvalidInput, [&] { return runtime::canonical_json(record.to_json()); });
  SecretBytes plaintext = SecretBytes::copy_of(base::as_bytes(text));
  // The serialized text is a second plaintext copy outside the secret holder, so it is wiped as
  // soon as it has been copied.
  crypto::secure_zero(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  // The same size limit applies on opening, so a record that could not be read back is refused
  // before it is stored.
  if (plaintext.empty() || plaintext.size() > MAX_CHECKPOINT_BYTES) fail(E::InvalidInput);
  const SecretBytes nonce = draw(result_custody::NONCE_BYTES, random);
  std::array<std::uint8_t, TAG_BYTES> tag{};
  if (!crypto::aes_256_gcm_encrypt(cipher.key.view(), nonce.view(), base::as_bytes(cipher.context),
                                   plaintext.span(), tag))
    fail(E::InvalidInput);
  // The layout is nonce, ciphertext, tag. Opening cuts the record by these positions, so the two
  // functions must change together.
  base::Bytes sealed(nonce.data(), nonce.data() + nonce.size());
  sealed.insert(sealed.end(), plaintext.data(), plaintext.data() + plaintext.size());
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  return sealed;
}

OpenedResultCustody open_result_custody(const ResultCustodyCipher& cipher, base::ByteView sealed,
                                        std::uint64_t now_unix, bool job_has_partition,
                                        std::span<const std::string> authority_fingerprints) {
  constexpr std::size_t overhead = result_custody::NONCE_BYTES + TAG_BYTES;
  // The first test rules out an empty plaintext and also keeps the subtraction in the second from
  // wrapping around.
  if (sealed.size() <= overhead || sealed.size() - overhead > MAX_CHECKPOINT_BYTES)
    fail(E::InvalidInput);
  SecretBytes plaintext =
      SecretBytes::copy_of(sealed.subspan(result_custody::NONCE_BYTES, sealed.size() - overhead));
  std::array<std::uint8_t, TAG_BYTES> tag{};
  std::copy(sealed.end() - TAG_BYTES, sealed.end(), tag.begin());
  // Decrypts in place, and the parser sees the text only after the tag has been verified.
  if (!crypto::aes_256_gcm_decrypt(cipher.key.view(), sealed.first(result_custody::NONCE_BYTES),
                                   base::as_bytes(cipher.context), plaintext.span(), tag))
    fail(E::InvalidInput);
  result_custody::Checkpoint record = result_custody::parse(
      std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  // A verification time of zero or one later than the present is refused; the present second
  // itself is allowed.
  if (record.verified_unix < 1 || record.verified_unix > now_unix) fail(E::InvalidInput);
  OpenedResultCustody opened{.record = std::move(record), .authority = std::nullopt};
  // An authority must be recorded exactly when the job has a partition; one without the other is
  // refused.
  if (opened.record.authority_profile_sha256.has_value() != job_has_partition)
    fail(E::InvalidInput);
  if (opened.record.authority_profile_sha256) {
    const auto found = std::find(authority_fingerprints.begin(), authority_fingerprints.end(),
                                 *opened.record.authority_profile_sha256);
    if (found == authority_fingerprints.end()) fail(E::InvalidInput);
    // The position is returned, not the fingerprint, so the caller's fingerprints must be in the
    // same order as its authorities.
    opened.authority = static_cast<std::size_t>(found - authority_fingerprints.begin());
  }
  return opened;
}

}  // namespace vellox_razod_agent::common_compute_execution::requester
