// What the key broker agrees to sign, and the small codecs it shares: the canonical JSON form of
// signed documents and answers, strict unpadded base64url, the unsigned-integer rule for JSON
// numbers and lower-case hexadecimal. Pure computation on bytes: no keys, files or output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace device_signer::broker {

inline constexpr std::size_t MAX_MESSAGE_BYTES = 4194304;
inline constexpr std::size_t MAX_REQUESTER_PROOF_BYTES = 16384;
inline constexpr std::size_t MAX_PROVIDER_PROOF_BYTES = 3145728;
inline constexpr std::size_t MAX_RESULT_MANIFEST_BYTES = 2097152;
// The largest integer a canonical document may hold: 2^53 - 1.
inline constexpr std::uint64_t MAX_CANONICAL_INTEGER = 9007199254740991;

struct SigningDomain {
  std::string_view tag;             // followed by one 0x00 byte in a message
  std::string_view payload_format;  // the `format` the payload document must carry
};

// The kinds of common-compute document the device may sign, in the order they are tried.
inline constexpr std::array<SigningDomain, 9> COMMON_SIGNING_DOMAINS{{
    {"VELLOX-COMMON-COMPUTE-WORK-CHILD-RESULT-ATTESTATION-V1",
     "vellox-common-compute-work-child-result-attestation"},
    {"VELLOX-COMMON-COMPUTE-INPUT-OBJECT-UPLOAD-V1", "vellox-common-compute-input-object-upload"},
    {"VELLOX-COMMON-COMPUTE-INPUT-KEY-ENVELOPE-V1", "vellox-common-compute-input-key-envelope"},
    {"VELLOX-COMMON-COMPUTE-PROVIDER-HEARTBEAT-V2", "vellox-common-compute-provider-heartbeat"},
    {"VELLOX-COMMON-COMPUTE-WORK-POLL-V1", "vellox-common-compute-work-poll"},
    {"VELLOX-COMMON-COMPUTE-INPUT-OBJECT-READ-V1", "vellox-common-compute-input-object-read"},
    {"VELLOX-COMMON-COMPUTE-OBJECT-READ-V1", "vellox-common-compute-object-read"},
    {"VELLOX-COMMON-COMPUTE-RESULT-ATTESTATION-V1", "vellox-common-compute-result-attestation"},
    {"VELLOX-COMMON-COMPUTE-OBJECT-UPLOAD-V1", "vellox-common-compute-object-upload"},
}};

// Whether `message` (a domain tag, 0x00, a canonical device proof and its line feed) may be signed
// with the key whose fingerprint and base64url public point are given. Answers false for every
// refusal; throws base::JsonParseError only when a part that must be JSON is not JSON at all.
bool valid_common_signing_message(base::ByteView message, std::string_view expected_fingerprint,
                                  std::string_view expected_public_key);

// The further rules of a work-child result attestation payload; `proof_bytes` is the length of the
// device proof, its line feed included. Throws base::JsonParseError when the embedded manifest is
// not JSON.
bool valid_work_child_attestation(const base::Json& attestation, std::size_t proof_bytes,
                                  std::string_view fingerprint);

// The value of `bytes` when they are exactly the canonical text of that value followed by one line
// feed, within `maximum_bytes`; nullopt when they are JSON but not canonical. Throws
// base::JsonParseError when they are not JSON.
std::optional<base::Json> canonical_json_object(base::ByteView bytes, std::size_t maximum_bytes);

// Whether every part of `value` may appear in canonical JSON (no fractions, no negative or large
// numbers).
bool valid_canonical_json_value(const base::Json& value);

// The canonical text of `value` (no final line feed); nullopt when the value may not be written or
// its text would pass `maximum_bytes`, in which case writing stops at the bound.
std::optional<std::string> canonical_json_bytes(const base::Json& value, std::size_t maximum_bytes);

// Strict unpadded base64url: the bytes when `text` is the exact encoding of at most
// `maximum_bytes` bytes (and, with `require_nonzero`, not all zero); nullopt otherwise.
std::optional<base::Bytes> decode_base64url(std::string_view text, std::size_t maximum_bytes,
                                            bool require_nonzero);

// The value of an integer below 2^53 that was written as an integer; nullopt for anything else
// (absent, a boolean, a fraction, a negative or larger number).
std::optional<std::uint64_t> canonical_unsigned_integer(const base::Json* value);

// Whether `text` is a lower-case UUID of version 1 to 5 and variant 8, 9, a or b.
bool valid_uuid(std::string_view text);

}  // namespace device_signer::broker
