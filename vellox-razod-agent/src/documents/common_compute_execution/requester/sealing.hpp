// Sealing and opening of the requester's two records: the checkpoint, whose content key is sealed
// to the requester transport key the spec names (X25519, HKDF-SHA256, AES-256-GCM over the
// checkpoint's associated data), and the result custody blob, encrypted whole under a key derived
// from the content key. The prepared requester job calls these with what it holds; its partition
// rules come in as a small interface so that this file knows no partition form. Keys, shared
// secrets and plaintexts live in SecretBytes, wiped on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/input_key.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/key_wrap.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/requester/checkpoint.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {

namespace runtime = vellox_razod_agent::common_compute_runtime;

inline constexpr std::uint64_t MAX_FETCHED_INPUT_TOTAL = 268435456;

// What a job's checkpoint is made of.
struct CheckpointSubject {
  std::string_view account_ref;
  std::string_view execution_spec_document;
  const runtime::CommonComputeExecutionSpec& spec;
  std::optional<std::string_view> work_partition_document;
  base::ByteView content_key;  // 32 bytes
};

// The form of a job's partition document, as the work partition reader tells it.
enum class PartitionForm : std::uint8_t { None, Legacy, Current };

// 3 for a version-3 spec; otherwise 1 without a partition, 3 for a current one, 2 else.
std::uint64_t checkpoint_schema_version(const runtime::CommonComputeExecutionSpec& spec,
                                        PartitionForm partition);

// The checkpoint key of `aad` and the shared secret. Throws BindingMismatch.
SecretBytes checkpoint_key(std::string_view aad, base::ByteView shared_secret);

// The checkpoint's canonical bytes, with a fresh ephemeral secret and nonce from `random`.
// Throws CryptoFailed (entropy), KeyAgreementFailed (a non-contributory shared secret) or
// BindingMismatch (derivation, cipher, encoding).
std::string write_checkpoint(const CheckpointSubject& subject, std::uint64_t schema_version,
                             const CommonComputeRandom& random = system_random());

// The work partition rules a recovery applies (the job's partition module implements them).
class CheckpointPartitionRules {
 public:
  virtual ~CheckpointPartitionRules() = default;
  // The document reads in the current form, its own schema version is 3, and it binds `spec`.
  virtual bool current_binds(std::string_view document,
                             const runtime::CommonComputeExecutionSpec& spec) const = 0;
  // The document reads as a legacy partition and, so wrapped, binds `spec`.
  virtual bool legacy_binds(std::string_view document,
                            const runtime::CommonComputeExecutionSpec& spec) const = 0;
};

// A job rebuilt from its checkpoint.
struct RecoveredCheckpoint {
  std::string account_ref;
  std::string execution_spec_document;
  runtime::CommonComputeExecutionSpec spec;
  std::optional<std::string> work_partition_document;
  std::vector<CommonComputeFetchedInput> ciphertext_objects;  // sorted by object id
  SecretBytes content_key;
  std::string checkpoint_sha256;
};

// Opens `bytes` in the order of the recovery: the signer's identity (its kind unchanged), the
// checkpoint (BindingMismatch), the spec at `now_unix` (InvalidInput), format and version rule
// (BindingMismatch), the device (BindingMismatch), the fetched inputs (count: BindingMismatch;
// each: InvalidInput), the key fields (BindingMismatch), the agreement (KeyAgreementFailed), the
// unseal (BindingMismatch). The fetched inputs are taken over whatever the outcome.
RecoveredCheckpoint recover_checkpoint(std::string_view bytes,
                                       std::vector<CommonComputeFetchedInput> fetched,
                                       const CommonComputeDeviceSigner& signer,
                                       const CommonComputeKeyAgreement& key_agreement,
                                       std::uint64_t now_unix,
                                       const CheckpointPartitionRules& partitions);

// The same, judged at the spec's own `created_unix`.
RecoveredCheckpoint recover_checkpoint_for_result(std::string_view bytes,
                                                  std::vector<CommonComputeFetchedInput> fetched,
                                                  const CommonComputeDeviceSigner& signer,
                                                  const CommonComputeKeyAgreement& key_agreement,
                                                  const CheckpointPartitionRules& partitions);

// The result custody cipher of one job: its key and its context (the associated data).
struct ResultCustodyCipher {
  SecretBytes key;
  std::string context;
};

// Throws InvalidInput.
ResultCustodyCipher result_custody_cipher(std::string_view account_ref,
                                          const runtime::CommonComputeExecutionSpec& spec,
                                          base::ByteView content_key);

// nonce, ciphertext, tag of the record's canonical text, with a fresh nonce. Throws InvalidInput
// (or CryptoFailed when the entropy source fails).
base::Bytes seal_result_custody(const ResultCustodyCipher& cipher,
                                const result_custody::Checkpoint& record,
                                const CommonComputeRandom& random = system_random());

struct OpenedResultCustody {
  result_custody::Checkpoint record;
  // The position in the caller's list of the authority it was verified under.
  std::optional<std::size_t> authority;
};

// Decrypts and reads a sealed record of a job (`job_has_partition` whether it has a work
// partition) at `now_unix`, looking its authority up by fingerprint (first match). Throws
// InvalidInput; the plaintext is wiped on every path.
OpenedResultCustody open_result_custody(const ResultCustodyCipher& cipher, base::ByteView sealed,
                                        std::uint64_t now_unix, bool job_has_partition,
                                        std::span<const std::string> authority_fingerprints);

}  // namespace vellox_razod_agent::common_compute_execution::requester
