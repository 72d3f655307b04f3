/*
 * Rebuilds a requester job from its sealed checkpoint and its input objects, fetched again. The
 * checks run from the signer and the record through the spec, the partition, the identities and
 * the inputs, and the transport key is used only once these pass. The associated data, recomputed
 * from the record, ties the spec and the partition to the sealed content key, so a changed
 * document fails at the tag. Recovery for a result takes the same path with the spec's creation
 * time as the clock.
 */
#include <algorithm>
#include <array>

#include "base/crypto.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/sealing.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/internal.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {
namespace {

namespace crypto = base::crypto;
using E = CommonComputeExecutionError;

bool all_zero(base::ByteView bytes) {
  // The loop gathers all bytes and does not stop at the first nonzero one, so its length does not
  // depend on the secret. An empty view gives true.
  std::uint8_t any = 0;
  for (const std::uint8_t byte : bytes) any |= byte;
  return any == 0;
}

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

RecoveredCheckpoint recover_checkpoint(std::string_view bytes,
                                       std::vector<CommonComputeFetchedInput> fetched,
                                       const CommonComputeDeviceSigner& signer,
                                       const CommonComputeKeyAgreement& key_agreement,
                                       std::uint64_t now_unix,
                                       const CheckpointPartitionRules& partitions) {
  // The inputs are taken over: whatever happens, the caller fetches them again for a retry.
  std::vector<CommonComputeFetchedInput> inputs = std::move(fetched);
  validate_signer_identity(signer);
  checkpoint::Checkpoint record = checkpoint::parse(bytes);

  // The spec parser must be told which reading to use, so the spec's own version is looked up
  // first. A version 3 checkpoint may hold an older spec beside a current partition; that spec is
  // read in the ordinary mode.
  bool version_three_spec = false;
  if (record.schema_version == 3) {
    try {
      const base::Json spec_value =
          runtime::parse_canonical_value(record.execution_spec_document, MAX_CHECKPOINT_BYTES);
      const base::Json* version =
          spec_value.is_object() ? spec_value.as_object().find("schema_version") : nullptr;
      std::uint64_t value = 0;
      version_three_spec = runtime::detail::read_u64(version, value) && value == 3;
    } catch (const runtime::CommonComputeRuntimeFailure&) {
      // Not reported here: the full spec parser below judges the same document, and its failures
      // become InvalidInput.
      version_three_spec = false;
    }
  }
  runtime::CommonComputeExecutionSpec spec = fold_failure_to(E::InvalidInput, [&] {
    return runtime::parse_execution_spec_kind(record.execution_spec_document, now_unix,
                                              version_three_spec);
  });

  // The record keeps only a partition value, if there was one. The raw object also shows whether
  // the key was present, for example with null under it.
  const base::Json raw = fold_failure_to(E::BindingMismatch, [&] {
    return runtime::parse_canonical_value(bytes, MAX_CHECKPOINT_BYTES);
  });
  // as_object holds here because Checkpoint::read has already refused these bytes unless they form
  // an object.
  const bool partition_key = raw.as_object().contains("work_partition_document");
  if (record.format != checkpoint::FORMAT) fail(E::BindingMismatch);
  // Version 1 allows no partition key, version 2 needs a legacy partition, and version 3 takes a
  // current one, or none if the spec is itself version 3. A version 3 record with an older spec
  // and no partition is therefore refused.
  switch (record.schema_version) {
    case 1:
      if (partition_key) fail(E::BindingMismatch);
      break;
    case 2:
      if (!record.work_partition_document ||
          !partitions.legacy_binds(*record.work_partition_document, spec))
        fail(E::BindingMismatch);
      break;
    case 3:
      if (record.work_partition_document) {
        if (!partitions.current_binds(*record.work_partition_document, spec))
          fail(E::BindingMismatch);
      } else if (!version_three_spec || partition_key) {
        fail(E::BindingMismatch);
      }
      break;
    default:
      fail(E::BindingMismatch);
  }

  // The account is compared with the record, the two fingerprints with the spec, so a checkpoint
  // made for another device stops before any key agreement.
  if (signer.account_ref() != record.account_ref ||
      signer.device_key_fingerprint() != spec.requester_device_key_fingerprint ||
      key_agreement.key_fingerprint() != spec.requester_transport_key_fingerprint)
    fail(E::BindingMismatch);

  // Must come before the loop below, which uses one index for both lists.
  if (inputs.size() != spec.inputs.size()) fail(E::BindingMismatch);
  // Objects may arrive in any order. Sorting by id pairs them with spec.inputs by position, which
  // relies on the spec listing its ids in ascending order. If the spec has a and b and the caller
  // passes a twice, the second a meets b and is refused.
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const CommonComputeFetchedInput& a, const CommonComputeFetchedInput& b) {
                     return a.object_id < b.object_id;
                   });
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const runtime::CommonComputeEncryptedInput& expected = spec.inputs[i];
    total += inputs[i].bytes.size();
    // The cheap comparisons stand first, so an object that exceeds the total or has the wrong
    // length is refused without being hashed.
    if (total > MAX_FETCHED_INPUT_TOTAL || inputs[i].object_id != expected.object_id ||
        inputs[i].bytes.size() != expected.ciphertext_bytes ||
        runtime::sha256_hex(base::ByteView(inputs[i].bytes)) != expected.ciphertext_sha256)
      fail(E::InvalidInput);
  }

  const auto ephemeral = runtime::exact_base64url<32>(record.ephemeral_public_key);
  const auto nonce = runtime::exact_base64url<12>(record.nonce);
  const auto sealed = runtime::exact_base64url_bytes(record.sealed_key, SEALED_KEY_BYTES);
  if (!ephemeral || !nonce || !sealed) fail(E::BindingMismatch);

  SecretBytes shared(X25519_BYTES);
  // An all-zero X25519 result comes from a low-order public key and holds no secret, so it counts
  // as a failed agreement even if the call succeeds.
  if (!key_agreement.x25519_shared_secret(base::ByteView(*ephemeral),
                                          shared.span().first<X25519_BYTES>()) ||
      all_zero(shared.view()))
    fail(E::KeyAgreementFailed);

  // Built while the record is whole, since its documents are moved out at the end. The same string
  // goes into the key derivation and the tag check.
  const std::string aad = checkpoint::aad(record);
  const SecretBytes key = checkpoint_key(aad, shared.view());
  // Decryption works in place: this buffer starts as ciphertext and holds the content key once the
  // tag has matched.
  SecretBytes content_key = SecretBytes::copy_of(base::ByteView(*sealed).first(CONTENT_KEY_BYTES));
  std::array<std::uint8_t, TAG_BYTES> tag{};
  // Everything after the content key is the tag, so SEALED_KEY_BYTES has to equal
  // CONTENT_KEY_BYTES plus TAG_BYTES; a longer tail would run past the array.
  std::copy(sealed->begin() + CONTENT_KEY_BYTES, sealed->end(), tag.begin());
  if (!crypto::aes_256_gcm_decrypt(key.view(), base::ByteView(*nonce), base::as_bytes(aad),
                                   content_key.span(), tag))
    fail(E::BindingMismatch);

  RecoveredCheckpoint out{.account_ref = std::move(record.account_ref),
                          .execution_spec_document = std::move(record.execution_spec_document),
                          .spec = std::move(spec),
                          .work_partition_document = std::move(record.work_partition_document),
                          .ciphertext_objects = std::move(inputs),
                          .content_key = std::move(content_key),
                          .checkpoint_sha256 = runtime::sha256_hex(bytes)};
  return out;
}

RecoveredCheckpoint recover_checkpoint_for_result(std::string_view bytes,
                                                  std::vector<CommonComputeFetchedInput> fetched,
                                                  const CommonComputeDeviceSigner& signer,
                                                  const CommonComputeKeyAgreement& key_agreement,
                                                  const CheckpointPartitionRules& partitions) {
  std::vector<CommonComputeFetchedInput> inputs = std::move(fetched);
  const checkpoint::Checkpoint record = checkpoint::parse(bytes);
  // The time is needed before the spec can be parsed in full, so created_unix is taken from the
  // plain JSON. recover_checkpoint then reads and checks the whole record again, and only the time
  // is carried over from here.
  const base::Json spec_value = fold_failure_to(E::InvalidInput, [&] {
    return runtime::parse_canonical_value(record.execution_spec_document, MAX_CHECKPOINT_BYTES);
  });
  const base::Json* created =
      spec_value.is_object() ? spec_value.as_object().find("created_unix") : nullptr;
  std::uint64_t created_unix = 0;
  if (!runtime::detail::read_u64(created, created_unix)) fail(E::InvalidInput);
  return recover_checkpoint(bytes, std::move(inputs), signer, key_agreement, created_unix,
                            partitions);
}

}  // namespace vellox_razod_agent::common_compute_execution::requester
