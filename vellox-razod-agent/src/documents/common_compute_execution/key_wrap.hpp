// The key wrap "x25519-hkdf-sha256-aes-256-gcm" and the object cipher "aes-256-gcm" of common
// compute: the one home of both, in both directions, for inputs, outputs and results alike.
//
// How callers use it:
// - Every envelope defines its own authenticated-data object and digest. The caller computes that
//   digest (32 bytes) and passes it here; it is the HKDF salt and the AES-GCM associated data of
//   the wrap, so an envelope cannot be moved to another job, lease, recipient or result.
// - The HKDF info is the envelope family's wrap tag with its zero byte (`domain_tag`), e.g.
//   INPUT_KEY_WRAP_INFO or OUTPUT_KEY_WRAP_INFO; a new family adds its own constant here.
// - Sender: `wrap_key` draws the ephemeral secret and the nonce (never all zero), refuses an
//   all-zero shared secret, and returns the ephemeral public key, the nonce and the 48-byte sealed
//   key (ciphertext then tag). `wrap_key_with` takes both secrets as given (vectors, tests).
// - Recipient: `unwrap_key` asks the holder of the transport private key (a
//   CommonComputeKeyAgreement) for the shared secret and opens the sealed key.
// - Objects: `encrypt_object` / `decrypt_object` with the job's content key, one nonce per object
//   and empty associated data; `NonceLedger` keeps the nonces of one job so that none is used
//   twice.
// - Failures throw KeyWrapFailure with a KeyWrapFault; each caller maps the fault to its own
//   error kind (the Parts differ: an opener reports a zero secret as a key-agreement failure, a
//   sealer as a wrap failure). Every secret intermediate is a SecretBytes, wiped when dropped on
//   success and on every failure path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/domain_tag.hpp"
#include "vellox-razod-agent/src/documents/common_compute_execution/secret.hpp"

namespace vellox_razod_agent::common_compute_execution {

inline constexpr std::string_view KEY_WRAP_ALGORITHM = "x25519-hkdf-sha256-aes-256-gcm";
inline constexpr std::string_view OBJECT_CIPHER = "aes-256-gcm";
inline constexpr std::string_view INPUT_KEY_WRAP_INFO =
    domain_tag("VELLOX-COMMON-COMPUTE-INPUT-KEY-WRAP-V1");
inline constexpr std::string_view OUTPUT_KEY_WRAP_INFO =
    domain_tag("VELLOX-COMMON-COMPUTE-OUTPUT-KEY-WRAP-V1");

inline constexpr std::size_t CONTENT_KEY_BYTES = 32;
inline constexpr std::size_t X25519_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::size_t SEALED_KEY_BYTES = CONTENT_KEY_BYTES + TAG_BYTES;

using Digest32 = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, NONCE_BYTES>;

enum class KeyWrapFault : std::uint8_t {
  RandomFailed,      // the entropy source failed or gave all zeros four times
  BadPublicKey,      // a peer key or content key of the wrong size
  AgreementFailed,   // X25519 or the key agreement failed
  ZeroSharedSecret,  // the agreement gave 32 zero bytes (a low-order peer point)
  DeriveFailed,      // HKDF failed
  CipherFailed,      // AES-256-GCM could not be set up or did not seal or open
};

class KeyWrapFailure : public std::exception {
 public:
  explicit KeyWrapFailure(KeyWrapFault fault) noexcept : fault_(fault) {}
  KeyWrapFault fault() const noexcept { return fault_; }
  const char* what() const noexcept override { return "key wrap failed"; }

 private:
  KeyWrapFault fault_;
};

// Where random bytes come from. The system source is the operating system's; tests pass their
// own to fix vectors or to repeat a draw.
class CommonComputeRandom {
 public:
  virtual ~CommonComputeRandom() = default;
  // Fills `out`; false when the source fails.
  virtual bool fill(std::span<std::uint8_t> out) const noexcept = 0;
};
const CommonComputeRandom& system_random() noexcept;

// N bytes (12 or 32) that are not all zero: an all-zero draw is wiped and drawn again, four draws
// in all. Throws KeyWrapFailure(RandomFailed).
SecretBytes random_nonzero(std::size_t count, const CommonComputeRandom& random = system_random());

// The holder of a transport private key.
class CommonComputeKeyAgreement {
 public:
  virtual ~CommonComputeKeyAgreement() = default;
  // Lower-case hex SHA-256 of the 32-byte X25519 public key.
  virtual std::string key_fingerprint() const = 0;
  // Fills `out` with the X25519 shared secret of the private key and `peer_public_key`; false on
  // failure.
  virtual bool x25519_shared_secret(base::ByteView peer_public_key,
                                    std::span<std::uint8_t, X25519_BYTES> out) const = 0;
};

// A key agreement over a private key held in memory (the requester's own transport key, tests).
class MemoryKeyAgreement final : public CommonComputeKeyAgreement {
 public:
  // Throws KeyWrapFailure(BadPublicKey) for a key that is not 32 bytes.
  explicit MemoryKeyAgreement(SecretBytes private_key);
  std::string key_fingerprint() const override;
  bool x25519_shared_secret(base::ByteView peer_public_key,
                            std::span<std::uint8_t, X25519_BYTES> out) const override;
  const std::array<std::uint8_t, X25519_BYTES>& public_key() const noexcept { return public_; }

 private:
  SecretBytes private_;
  std::array<std::uint8_t, X25519_BYTES> public_{};
};

struct WrappedKey {
  std::array<std::uint8_t, X25519_BYTES> ephemeral_public_key{};
  Nonce nonce{};
  std::array<std::uint8_t, SEALED_KEY_BYTES> sealed_key{};
};

// Sender side: a fresh ephemeral secret and nonce from `random`.
WrappedKey wrap_key(base::ByteView recipient_public_key, const Digest32& aad_digest,
                    std::string_view wrap_info, base::ByteView content_key,
                    const CommonComputeRandom& random = system_random());
// The same with the ephemeral secret and the nonce given.
WrappedKey wrap_key_with(base::ByteView recipient_public_key, const Digest32& aad_digest,
                         std::string_view wrap_info, base::ByteView content_key,
                         base::ByteView ephemeral_secret, const Nonce& nonce);

// Recipient side: the 32-byte content key.
SecretBytes unwrap_key(const CommonComputeKeyAgreement& agreement,
                       base::ByteView ephemeral_public_key, const Digest32& aad_digest,
                       std::string_view wrap_info, const Nonce& nonce, base::ByteView sealed_key);

// The wrap key of a shared secret (HKDF-SHA256, salt the digest, info the wrap tag), for callers
// that derive it themselves.
SecretBytes derive_wrap_key(base::ByteView shared_secret, const Digest32& aad_digest,
                            std::string_view wrap_info);

// One object under the job's content key: the ciphertext followed by its 16-byte tag. The
// plaintext is copied once into the result and encrypted there. Throws KeyWrapFailure
// (CipherFailed).
base::Bytes encrypt_object(base::ByteView content_key, const Nonce& nonce,
                           base::ByteView plaintext);
// The same in the caller's buffer: `buffer` holds the plaintext and must have room for the tag
// (its capacity), so that no copy of the plaintext is left behind by a reallocation; the tag is
// appended. Throws KeyWrapFailure(CipherFailed), the buffer wiped.
void encrypt_object_in_place(base::ByteView content_key, const Nonce& nonce, base::Bytes& buffer);
// The plaintext of ciphertext-then-tag; throws KeyWrapFailure(CipherFailed) for a short object,
// a bad key or a tag that does not match (nothing of the plaintext survives).
SecretBytes decrypt_object(base::ByteView content_key, const Nonce& nonce,
                           base::ByteView ciphertext_and_tag);

// The nonces used under one content key. `claim` is false for a nonce seen before.
class NonceLedger {
 public:
  bool claim(const Nonce& nonce) { return nonces_.insert(nonce).second; }
  std::size_t size() const noexcept { return nonces_.size(); }

 private:
  std::set<Nonce> nonces_;
};

// A nonce never used before in `ledger`: a repeat is drawn again (four draws in all). Throws
// KeyWrapFailure(RandomFailed).
Nonce fresh_nonce(NonceLedger& ledger, const CommonComputeRandom& random = system_random());

}  // namespace vellox_razod_agent::common_compute_execution
