// Small cryptographic helpers over OpenSSL that several modules need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace base::crypto {

// Whether `given` equals `secret`. The time taken depends only on the length of `secret` (and on
// whether the lengths differ), never on where the two texts first differ.
bool constant_time_equal(std::string_view given, std::string_view secret) noexcept;

// `count` bytes from the system's cryptographically secure source; throws std::runtime_error when
// that source fails.
Bytes random_bytes(std::size_t count);

// A version 4 UUID from the same source, in its canonical lower-case text form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string random_uuid();

// HMAC-SHA-256 (RFC 2104) of `message` under `key`.
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message);

// Overwrites every byte with zero in a way the compiler may not drop as a dead store (a buffer
// that held a secret is wiped just before it goes away).
void secure_zero(std::span<std::uint8_t> bytes) noexcept;

inline void secure_zero(Bytes& bytes) noexcept { secure_zero(std::span<std::uint8_t>(bytes)); }

// X25519 (RFC 7748) over raw 32-byte keys.
inline constexpr std::size_t X25519_KEY_BYTES = 32;
// A new private key's raw 32 bytes from the system's secure source; throws std::runtime_error.
Bytes x25519_generate_private();
// The public key of a raw private key; nullopt when the bytes are not a 32-byte key.
std::optional<std::array<std::uint8_t, 32>> x25519_public_key(ByteView private_key);
// The raw shared secret of `private_key` and the peer's raw public key; throws
// std::invalid_argument for keys that are not 32 bytes, std::runtime_error when the agreement
// fails (OpenSSL refuses an all-zero result from a low-order peer point).
Bytes x25519_shared_secret(ByteView private_key, ByteView peer_public_key);

// Whether `point` is a P-256 public key in the 65-byte uncompressed SEC1 form (0x04, X, Y) that
// lies on the curve.
bool p256_public_point_valid(ByteView point);

// Whether `signature` is 64 bytes r then s (big-endian), each from 1 to the group order minus 1.
bool p256_signature_scalars_valid(ByteView signature);

// ECDSA P-256 over SHA-256 of `message` (FIPS 186; a high s is accepted) with a raw r-then-s
// signature, under the uncompressed `point`. False for every failure: a point off the curve,
// scalars out of range, wrong sizes.
bool p256_verify_raw(ByteView point, ByteView message, ByteView signature);

// HKDF-SHA256 (RFC 5869, extract then expand) of `input_key` with `salt` and `info`, filling
// `out` (1 to 8160 bytes). Throws std::runtime_error, `out` wiped.
void hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, std::span<std::uint8_t> out);

// AES-256-GCM with a 32-byte key, a 12-byte nonce and a 16-byte tag, in place over `buffer` (of
// any length; OpenSSL's int lengths are worked round). Encryption writes the tag. Decryption
// checks it and leaves the plaintext only when it matches. False for wrong sizes or any failure;
// the buffer (and on encryption the tag) is then wiped, so no partial plaintext survives.
inline constexpr std::size_t AES_256_GCM_KEY_BYTES = 32;
inline constexpr std::size_t AES_256_GCM_NONCE_BYTES = 12;
inline constexpr std::size_t AES_256_GCM_TAG_BYTES = 16;
bool aes_256_gcm_encrypt(ByteView key, ByteView nonce, ByteView aad, std::span<std::uint8_t> buffer,
                         std::span<std::uint8_t, AES_256_GCM_TAG_BYTES> tag) noexcept;
bool aes_256_gcm_decrypt(ByteView key, ByteView nonce, ByteView aad, std::span<std::uint8_t> buffer,
                         std::span<const std::uint8_t, AES_256_GCM_TAG_BYTES> tag) noexcept;

// Ed25519 (RFC 8032).
inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// Whether `encoded` is 32 bytes that decode to a point of the curve as RFC 8032 decodes them: a
// y coordinate below the field prime that has an x, and a clear sign bit when that x is 0.
bool ed25519_point_decodes(ByteView encoded);

// Whether `encoded` decodes (as above) to one of the eight points of small order.
bool ed25519_small_order(ByteView encoded);

// The public key of the Ed25519 private key whose 32-byte seed is `seed`, and a signature of
// `message` under it. Throw std::invalid_argument for a seed of another size.
std::array<std::uint8_t, 32> ed25519_public_key(ByteView seed);
std::array<std::uint8_t, 64> ed25519_sign(ByteView seed, ByteView message);

// Strict Ed25519 verification of `signature` over `message` under `public_key`: the scalar S
// below the group order, R and the key canonical curve points not of small order, and
// [S]B = R + [k]A exactly, without the cofactor. False for every failure, wrong sizes included.
bool ed25519_verify_strict(ByteView public_key, ByteView message, ByteView signature);
// Standard Ed25519 verification (RFC 8032, OpenSSL's check): S below the group order, the key a
// curve point, [S]B - [k]A encoding to R's bytes; small-order points are not refused. False for
// every failure, wrong sizes included.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace base::crypto
