// Device proofs: the ECDSA P-256 envelope in which every statement a device makes in common
// compute travels (its payload as base64url text, the device's public key, its fingerprint and a
// signature over a domain tag and the canonical unsigned envelope), with the strict base64url and
// digest decoders the documents share. Pure apart from the calls into the signer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/domain_tag.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/errors.hpp"

namespace vellox_razod_agent::common_compute_execution {

inline constexpr std::string_view DEVICE_PROOF_ALGORITHM = "ecdsa-p256-sha256";
inline constexpr std::string_view DEVICE_PROOF_FORMAT = "vellox-common-compute-device-proof";

// The holder of the device key. The identity operations return the same values on every call.
class CommonComputeDeviceSigner {
 public:
  virtual ~CommonComputeDeviceSigner() = default;
  virtual std::string account_ref() const = 0;
  virtual std::string device_key_fingerprint() const = 0;
  // The uncompressed SEC1 point (0x04, X, Y); nothing when the signer cannot say.
  virtual std::optional<std::array<std::uint8_t, 65>> public_key_uncompressed() const = 0;
  // r then s over SHA-256 of exactly `message`; nothing when signing fails.
  virtual std::optional<std::array<std::uint8_t, 64>> sign_p256_sha256(
      base::ByteView message) const = 0;
};

// The envelope as read (shape only).
struct DeviceProofEnvelope {
  std::string algorithm;
  std::string device_key_fingerprint;
  std::string format;
  std::string payload;
  std::string public_key;
  std::uint64_t schema_version = 0;
  std::string signature;

  // From the object form only: a whole document given as an array has a second text and is
  // refused.
  static std::optional<DeviceProofEnvelope> read(const base::Json& value);
  base::Json to_json() const;
};

struct VerifiedDeviceProof {
  std::string account_ref;
  std::string device_key_fingerprint;
  base::Json payload;  // an object
};

// Well-formed and self-consistent signer identity. Throws ServiceFailed.
void validate_signer_identity(const CommonComputeDeviceSigner& signer);

// The canonical text of the signed envelope of `payload` under `domain` (the tag with its zero
// byte), at most `maximum_bytes` long. Throws ServiceFailed.
std::string sign_device_payload(const CommonComputeDeviceSigner& signer, std::string_view domain,
                                const base::Json& payload, std::size_t maximum_bytes);

// Checks an envelope as received. Throws Rejected.
VerifiedDeviceProof verify_device_proof(std::string_view document, std::string_view domain,
                                        std::string_view expected_payload_format,
                                        std::size_t maximum_bytes);

// Non-empty unpadded base64url of at most `maximum_bytes` bytes that encodes back to the same
// text; with `reject_all_zero` also not all zero bytes.
std::optional<base::Bytes> decode_canonical_base64url(std::string_view text,
                                                      std::size_t maximum_bytes,
                                                      bool reject_all_zero);

// 64 lower-case hex digits as their 32 bytes.
std::optional<std::array<std::uint8_t, 32>> digest_bytes(std::string_view text);

// The signing domains and their envelope limits.
inline constexpr std::string_view PROVIDER_HEARTBEAT_DOMAIN =
    domain_tag("VELLOX-COMMON-COMPUTE-PROVIDER-HEARTBEAT-V2");
inline constexpr std::string_view WORK_POLL_DOMAIN =
    domain_tag("VELLOX-COMMON-COMPUTE-WORK-POLL-V1");
inline constexpr std::string_view OBJECT_UPLOAD_DOMAIN =
    domain_tag("VELLOX-COMMON-COMPUTE-OBJECT-UPLOAD-V1");
inline constexpr std::string_view INPUT_KEY_ENVELOPE_DOMAIN =
    domain_tag("VELLOX-COMMON-COMPUTE-INPUT-KEY-ENVELOPE-V1");
inline constexpr std::string_view INPUT_OBJECT_UPLOAD_DOMAIN =
    domain_tag("VELLOX-COMMON-COMPUTE-INPUT-OBJECT-UPLOAD-V1");
inline constexpr std::string_view OBJECT_READ_DOMAIN =
    domain_tag("VELLOX-COMMON-COMPUTE-OBJECT-READ-V1");
inline constexpr std::string_view INPUT_OBJECT_READ_DOMAIN =
    domain_tag("VELLOX-COMMON-COMPUTE-INPUT-OBJECT-READ-V1");
inline constexpr std::string_view RESULT_ATTESTATION_DOMAIN =
    domain_tag("VELLOX-COMMON-COMPUTE-RESULT-ATTESTATION-V1");
inline constexpr std::string_view WORK_CHILD_RESULT_ATTESTATION_DOMAIN =
    domain_tag("VELLOX-COMMON-COMPUTE-WORK-CHILD-RESULT-ATTESTATION-V1");

inline constexpr std::size_t HEARTBEAT_PROOF_BYTES = 131072;
inline constexpr std::size_t WORK_POLL_PROOF_BYTES = 65536;
inline constexpr std::size_t OBJECT_UPLOAD_PROOF_BYTES = 16384;
inline constexpr std::size_t INPUT_KEY_ENVELOPE_PROOF_BYTES = 65536;
inline constexpr std::size_t INPUT_OBJECT_UPLOAD_PROOF_BYTES = 16384;
inline constexpr std::size_t READ_GRANT_PROOF_BYTES = 131072;
inline constexpr std::size_t RESULT_ATTESTATION_PROOF_BYTES = 4194304;

}  // namespace vellox_razod_agent::common_compute_execution
