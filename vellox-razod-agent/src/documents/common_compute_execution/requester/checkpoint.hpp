// The two sealed records a requester keeps of its own jobs across restarts: the requester
// checkpoint (the prepared job with its content key sealed to this device's requester transport
// key) and the result custody record (a verified result assignment, kept only encrypted under a
// key derived from the content key). Documents and their associated data only; sealing and
// opening are in sealing.hpp. Pure functions; failures throw CommonComputeExecutionFailure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/errors.hpp"

namespace vellox_razod_agent::common_compute_execution::requester {

inline constexpr std::size_t MAX_CHECKPOINT_BYTES = 4194304;

namespace checkpoint {

inline constexpr std::string_view FORMAT = "vellox-common-compute-requester-checkpoint";
// HKDF info of the checkpoint key: the tag and its zero byte.
inline constexpr std::string_view KEY_INFO{"VELLOX-COMMON-COMPUTE-REQUESTER-CHECKPOINT-V1\0", 46};

struct Checkpoint {
  std::string account_ref;
  std::string ephemeral_public_key;
  std::string execution_spec_document;
  std::string format;
  std::string nonce;
  std::uint64_t schema_version = 0;
  std::string sealed_key;
  std::optional<std::string> work_partition_document;

  // Members only; a checkpoint is stored and named by its digest, so only its object form is a
  // checkpoint (an array is refused).
  static std::optional<Checkpoint> read(const base::Json& value);
  base::Json to_json() const;  // an absent partition left out
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// Reads exact canonical bytes (1 to 4 MiB, final line feed). Throws BindingMismatch.
Checkpoint parse(std::string_view bytes);

// The canonical associated data of `checkpoint`: every member but the nonce and the sealed key,
// the format as the constant. Throws BindingMismatch.
std::string aad(const Checkpoint& checkpoint);

}  // namespace checkpoint

namespace result_custody {

inline constexpr std::string_view DOMAIN = "vellox-common-compute-requester-result-custody-v1";
inline constexpr std::string_view KEY_INFO{"VELLOX-COMMON-COMPUTE-REQUESTER-RESULT-CUSTODY-V1\0",
                                           50};
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::size_t MAX_SEALED_BYTES = MAX_CHECKPOINT_BYTES + NONCE_BYTES + TAG_BYTES;

struct Checkpoint {
  std::string assignment_document;
  std::uint64_t verified_unix = 0;
  std::optional<std::string> authority_profile_sha256;

  static std::optional<Checkpoint> read(const base::Json& value);  // object form only
  base::Json to_json() const;                                      // an absent fingerprint left out
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// Reads exact canonical bytes (1 to 4 MiB). Throws InvalidInput.
Checkpoint parse(std::string_view bytes);

// The custody context of one job, its associated data. Throws InvalidInput.
std::string context(std::string_view account_ref, std::string_view execution_spec_sha256,
                    std::string_view job_id);

}  // namespace result_custody

}  // namespace vellox_razod_agent::common_compute_execution::requester
