// The requester's side of a job's inputs: staged plaintexts sealed under one fresh content key
// with one nonce each, bound into the execution spec proposal, the content key wrapped for each
// leased recipient, and device-signed upload proofs for the coordinator's input upload grants.
// Pure apart from the signer and the random source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/device_proof.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/input_key.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/key_wrap.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/common_compute_runtime.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {

inline constexpr std::size_t MAX_REQUESTER_INPUTS = 4096;
inline constexpr std::uint64_t MAX_REQUESTER_PLAINTEXT_BYTES = 67108848;
inline constexpr std::uint64_t MAX_REQUESTER_CIPHERTEXT_BYTES = 268435456;
inline constexpr std::size_t MAX_WORK_ASSIGNMENT_BYTES = 4194304;

// One staged input. Its plaintext is wiped whenever the record is dropped.
class CommonComputeRequesterInput {
 public:
  // Throws InvalidInput (the plaintext wiped first).
  static CommonComputeRequesterInput create(std::string object_id,
                                            common_compute_runtime::CommonComputeInputRole role,
                                            std::string media_type, base::Bytes plaintext);
  ~CommonComputeRequesterInput();
  CommonComputeRequesterInput(CommonComputeRequesterInput&&) noexcept = default;
  CommonComputeRequesterInput& operator=(CommonComputeRequesterInput&& other) noexcept;
  CommonComputeRequesterInput(const CommonComputeRequesterInput&) = delete;
  CommonComputeRequesterInput& operator=(const CommonComputeRequesterInput&) = delete;

  const std::string& object_id() const noexcept { return object_id_; }
  common_compute_runtime::CommonComputeInputRole role() const noexcept { return role_; }
  const std::string& media_type() const noexcept { return media_type_; }
  std::size_t plaintext_bytes() const noexcept { return plaintext_.size(); }

 private:
  friend struct CommonComputePreparedRequesterInputs;
  CommonComputeRequesterInput() = default;
  std::string object_id_;
  common_compute_runtime::CommonComputeInputRole role_{};
  std::string media_type_;
  base::Bytes plaintext_;  // room for the tag, so that it is sealed where it lies
};

struct CommonComputePreparedRequesterJob;

struct CommonComputePreparedRequesterInputs {
  std::vector<common_compute_runtime::CommonComputeEncryptedInput> encrypted_inputs;
  std::vector<CommonComputeFetchedInput> ciphertext_objects;
  std::string input_root_sha256;
  SecretBytes content_key;
  common_compute_runtime::CommonComputeProduct product{};

  // Throws InvalidInput, CryptoFailed or CipherFailed; every plaintext is wiped whatever the
  // outcome.
  static CommonComputePreparedRequesterInputs seal(
      common_compute_runtime::CommonComputeProduct product,
      std::vector<CommonComputeRequesterInput> inputs,
      const CommonComputeRandom& random = system_random());

  // Throws ServiceFailed or InvalidInput.
  static CommonComputePreparedRequesterJob bind_kind(CommonComputePreparedRequesterInputs inputs,
                                                     base::Json proposal,
                                                     const CommonComputeDeviceSigner& signer,
                                                     base::ByteView transport_public_key,
                                                     std::uint64_t now_unix, bool schema_v3);
};

struct CommonComputePreparedRequesterJob {
  CommonComputePreparedRequesterInputs inputs;
  std::string account_ref;
  std::string execution_spec_document;
  common_compute_runtime::CommonComputeExecutionSpec spec;
  std::optional<std::string> work_partition_document;
  std::optional<std::string> checkpoint_sha256;

  InputKeyEnvelopeJob envelope_job() const {
    return {.account_ref = account_ref, .spec = &spec, .content_key = inputs.content_key.view()};
  }
};

// The target of an envelope the coordinator asks for in a polled requester work assignment;
// nothing while it asks for none. Throws BindingMismatch.
std::optional<CommonComputeInputKeyTarget> input_key_target(
    const CommonComputePreparedRequesterJob& job, std::string_view document,
    std::uint64_t now_unix);

// The coordinator's permission to upload one input object (nested: object or positional form).
struct CommonComputeInputUploadGrant {
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string grant_document;
  std::string grant_sha256;
  std::string object_id;

  static std::optional<CommonComputeInputUploadGrant> read(const base::Json& value);
  base::Json to_json() const;
};

// What an upload is made under.
struct InputObjectBinding {
  std::string job_id;
  std::string object_id;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
};

struct CommonComputePreparedInputUpload {
  InputObjectBinding binding;
  std::string proof;
  std::string proof_base64url;
};

// Throws ServiceFailed or InvalidInput.
CommonComputePreparedInputUpload prepare_input_upload(const CommonComputePreparedRequesterJob& job,
                                                      const CommonComputeInputUploadGrant& grant,
                                                      const CommonComputeDeviceSigner& signer,
                                                      std::uint64_t now_unix);

}  // namespace vellox_razod_agent::common_compute_execution::requester
