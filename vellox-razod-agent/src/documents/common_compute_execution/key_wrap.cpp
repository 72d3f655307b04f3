/*
 * Wraps a 32-byte content key for one X25519 recipient and encrypts objects under that key with
 * AES-256-GCM. The sender combines an ephemeral secret with the recipient's public key, the
 * recipient its private key with the ephemeral public key; both put the shared secret through the
 * same HKDF step to reach one wrap key. Digest, info text and nonce must be equal on both sides or
 * the tag check fails. Errors leave as KeyWrapFailure, except that random sources and key
 * agreements answer false and their callers turn that into a fault.
 */
#include "vellox-razod-agent/src/documents/common_compute_execution/key_wrap.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base/crypto.hpp"
#include "base/sha256.hpp"

namespace vellox_razod_agent::common_compute_execution {

namespace crypto = base::crypto;

namespace {

// Limits both loops below. They nest in fresh_nonce, so one nonce costs at most 4 x 4 = 16 fills.
constexpr int RANDOM_DRAWS = 4;

class SystemRandom final : public CommonComputeRandom {
 public:
  bool fill(std::span<std::uint8_t> out) const noexcept override {
    if (out.empty()) return true;
    // RAND_bytes takes its length as an int, so a larger span would change its value in the cast.
    if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    // RAND_bytes reports failure as 0 or -1, so only 1 may count as success.
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  }
};

// Reads every byte with no early exit, so the time taken does not depend on where a secret's first
// non-zero byte is. An empty view counts as all zero.
bool all_zero(base::ByteView bytes) noexcept {
  std::uint8_t any = 0;
  for (const std::uint8_t byte : bytes) any |= byte;
  return any == 0;
}

// Being noreturn, it may end a function that has a return value.
[[noreturn]] void fault(KeyWrapFault kind) { throw KeyWrapFailure(kind); }

// The ephemeral public key and the shared secret of a sender's secret.
SecretBytes sender_secret(base::ByteView ephemeral_secret, base::ByteView recipient_public_key,
                          std::array<std::uint8_t, X25519_BYTES>& ephemeral_public) {
  // A wrong length of either key, the secret one included, is reported as BadPublicKey.
  if (ephemeral_secret.size() != X25519_BYTES || recipient_public_key.size() != X25519_BYTES) {
    fault(KeyWrapFault::BadPublicKey);
  }
  const std::optional<std::array<std::uint8_t, 32>> public_key =
      crypto::x25519_public_key(ephemeral_secret);
  if (!public_key) fault(KeyWrapFault::AgreementFailed);
  ephemeral_public = *public_key;
  base::Bytes raw;
  try {
    raw = crypto::x25519_shared_secret(ephemeral_secret, recipient_public_key);
  } catch (const std::exception&) {
    // OpenSSL refuses the all-zero result of a low-order point itself.
    fault(KeyWrapFault::ZeroSharedSecret);
  }
  // The plain copy is wiped right after copying, before the checks below can throw and leave it
  // behind.
  SecretBytes shared = SecretBytes::copy_of(raw);
  crypto::secure_zero(raw);
  if (shared.size() != X25519_BYTES) fault(KeyWrapFault::AgreementFailed);
  // Covers a zero result that comes back without an exception; such a secret would be the same for
  // everyone.
  if (all_zero(shared.view())) fault(KeyWrapFault::ZeroSharedSecret);
  return shared;
}

}  // namespace

const CommonComputeRandom& system_random() noexcept {
  // A function-local static is built once, even with several threads, and the reference stays
  // valid until the program ends.
  static const SystemRandom random;
  return random;
}

SecretBytes random_nonzero(std::size_t count, const CommonComputeRandom& random) {
  SecretBytes bytes(count);
  for (int draw = 0; draw < RANDOM_DRAWS; ++draw) {
    // A failing source is not asked again; only an all-zero draw is repeated. A count of zero ends
    // in RandomFailed, because an empty buffer counts as all zero.
    if (!random.fill(bytes.span())) break;
    if (!all_zero(bytes.view())) return bytes;
  }
  fault(KeyWrapFault::RandomFailed);
}

Nonce fresh_nonce(NonceLedger& ledger, const CommonComputeRandom& random) {
  for (int draw = 0; draw < RANDOM_DRAWS; ++draw) {
    const SecretBytes drawn = random_nonzero(NONCE_BYTES, random);
    Nonce nonce{};
    std::copy(drawn.data(), drawn.data() + NONCE_BYTES, nonce.begin());
    // Only a nonce the ledger accepts is handed out; a refused one is drawn again. Repeating a
    // nonce under one AES-GCM key would expose relations between plaintexts and allow forged tags.
    if (ledger.claim(nonce)) return nonce;
  }
  fault(KeyWrapFault::RandomFailed);
}

MemoryKeyAgreement::MemoryKeyAgreement(SecretBytes private_key) : private_(std::move(private_key)) {
  if (private_.size() != X25519_BYTES) fault(KeyWrapFault::BadPublicKey);
  const std::optional<std::array<std::uint8_t, 32>> public_key =
      crypto::x25519_public_key(private_.view());
  if (!public_key) fault(KeyWrapFault::AgreementFailed);
  public_ = *public_key;
}

std::string MemoryKeyAgreement::key_fingerprint() const { return base::sha256_hex(public_); }

// Reports failure by its result and does not throw for a bad peer key. A peer key of the wrong
// length returns before out is touched; a failed agreement zeroes out.
bool MemoryKeyAgreement::x25519_shared_secret(base::ByteView peer_public_key,
                                              std::span<std::uint8_t, X25519_BYTES> out) const {
  if (peer_public_key.size() != X25519_BYTES) return false;
  base::Bytes raw;
  try {
    raw = crypto::x25519_shared_secret(private_.view(), peer_public_key);
  } catch (const std::exception&) {
    crypto::secure_zero(out);
    return false;
  }
  // The size is checked before copying into the fixed 32-byte span, and raw is wiped whether or
  // not it fits.
  const bool sized = raw.size() == X25519_BYTES;
  if (sized) std::copy(raw.begin(), raw.end(), out.begin());
  crypto::secure_zero(raw);
  return sized;
}

SecretBytes derive_wrap_key(base::ByteView shared_secret, const Digest32& aad_digest,
                            std::string_view wrap_info) {
  SecretBytes key(CONTENT_KEY_BYTES);
  try {
    // The digest serves as the salt, which ties the wrap key to the authenticated data: a changed
    // payload leads to another key and the unwrap fails.
    crypto::hkdf_sha256(aad_digest, shared_secret, base::as_bytes(wrap_info), key.span());
  } catch (const std::exception&) {
    fault(KeyWrapFault::DeriveFailed);
  }
  return key;
}

// Does no drawing of its own, so equal arguments give an equal result. The caller must supply a
// fresh ephemeral secret and nonce for each wrap.
WrappedKey wrap_key_with(base::ByteView recipient_public_key, const Digest32& aad_digest,
                         std::string_view wrap_info, base::ByteView content_key,
                         base::ByteView ephemeral_secret, const Nonce& nonce) {
  if (content_key.size() != CONTENT_KEY_BYTES) fault(KeyWrapFault::BadPublicKey);
  WrappedKey wrapped;
  const SecretBytes shared =
      sender_secret(ephemeral_secret, recipient_public_key, wrapped.ephemeral_public_key);
  const SecretBytes wrap = derive_wrap_key(shared.view(), aad_digest, wrap_info);
  wrapped.nonce = nonce;
  // The content key is placed in the output and encrypted there: bytes 0 to 31 become ciphertext
  // and the remaining 16 hold the tag.
  std::copy(content_key.begin(), content_key.end(), wrapped.sealed_key.begin());
  const std::span<std::uint8_t> body(wrapped.sealed_key.data(), CONTENT_KEY_BYTES);
  const std::span<std::uint8_t, TAG_BYTES> tag(wrapped.sealed_key.data() + CONTENT_KEY_BYTES,
                                               TAG_BYTES);
  if (!crypto::aes_256_gcm_encrypt(wrap.view(), nonce, aad_digest, body, tag)) {
    fault(KeyWrapFault::CipherFailed);
  }
  return wrapped;
}

WrappedKey wrap_key(base::ByteView recipient_public_key, const Digest32& aad_digest,
                    std::string_view wrap_info, base::ByteView content_key,
                    const CommonComputeRandom& random) {
  // Checked first so that no randomness is drawn for a call that cannot succeed.
  if (recipient_public_key.size() != X25519_BYTES || content_key.size() != CONTENT_KEY_BYTES) {
    fault(KeyWrapFault::BadPublicKey);
  }
  // The ephemeral secret is drawn before the nonce; a source with fixed draws depends on this
  // order.
  const SecretBytes ephemeral = random_nonzero(X25519_BYTES, random);
  const SecretBytes drawn = random_nonzero(NONCE_BYTES, random);
  Nonce nonce{};
  std::copy(drawn.data(), drawn.data() + NONCE_BYTES, nonce.begin());
  return wrap_key_with(recipient_public_key, aad_digest, wrap_info, content_key, ephemeral.view(),
                       nonce);
}

SecretBytes unwrap_key(const CommonComputeKeyAgreement& agreement,
                       base::ByteView ephemeral_public_key, const Digest32& aad_digest,
                       std::string_view wrap_info, const Nonce& nonce, base::ByteView sealed_key) {
  if (ephemeral_public_key.size() != X25519_BYTES || sealed_key.size() != SEALED_KEY_BYTES) {
    fault(KeyWrapFault::BadPublicKey);
  }
  SecretBytes shared(X25519_BYTES);
  if (!agreement.x25519_shared_secret(ephemeral_public_key, std::span<std::uint8_t, X25519_BYTES>(
                                                                shared.data(), X25519_BYTES))) {
    fault(KeyWrapFault::AgreementFailed);
  }
  // An agreement may report success and still deliver zeros, so the result is checked here
  // whatever implementation is behind it.
  if (all_zero(shared.view())) fault(KeyWrapFault::ZeroSharedSecret);
  const SecretBytes wrap = derive_wrap_key(shared.view(), aad_digest, wrap_info);
  // Decryption runs in place on a secret copy, which leaves the caller's sealed key unchanged and
  // keeps the opened key out of ordinary buffers.
  SecretBytes key = SecretBytes::copy_of(sealed_key.first(CONTENT_KEY_BYTES));
  const std::span<const std::uint8_t, TAG_BYTES> tag(sealed_key.data() + CONTENT_KEY_BYTES,
                                                     TAG_BYTES);
  if (!crypto::aes_256_gcm_decrypt(wrap.view(), nonce, aad_digest, key.span(), tag)) {
    fault(KeyWrapFault::CipherFailed);
  }
  return key;
}

// The buffer holds plaintext on entry and ciphertext followed by the tag on return. The caller
// must have reserved room for the tag: 50 bytes of content need a capacity of at least 66.
void encrypt_object_in_place(base::ByteView content_key, const Nonce& nonce, base::Bytes& buffer) {
  const std::size_t length = buffer.size();
  // Without spare capacity the resize would move the data and leave an unwiped plaintext in the
  // freed block, so the buffer is wiped and refused instead.
  if (content_key.size() != CONTENT_KEY_BYTES || buffer.capacity() - length < TAG_BYTES) {
    crypto::secure_zero(buffer);
    fault(KeyWrapFault::CipherFailed);
  }
  buffer.resize(length + TAG_BYTES);  // within the capacity: the plaintext does not move
  const std::span<std::uint8_t> body(buffer.data(), length);
  const std::span<std::uint8_t, TAG_BYTES> tag(buffer.data() + length, TAG_BYTES);
  if (!crypto::aes_256_gcm_encrypt(content_key, nonce, {}, body, tag)) {
    fault(KeyWrapFault::CipherFailed);
  }
}

base::Bytes encrypt_object(base::ByteView content_key, const Nonce& nonce,
                           base::ByteView plaintext) {
  base::Bytes sealed;
  // Reserving before the assignment provides the spare 16 bytes that encrypt_object_in_place
  // insists on.
  sealed.reserve(plaintext.size() + TAG_BYTES);
  sealed.assign(plaintext.begin(), plaintext.end());
  encrypt_object_in_place(content_key, nonce, sealed);
  return sealed;
}

SecretBytes decrypt_object(base::ByteView content_key, const Nonce& nonce,
                           base::ByteView ciphertext_and_tag) {
  // Exactly 16 bytes are accepted: a tag alone is the encrypted form of an empty object.
  if (content_key.size() != CONTENT_KEY_BYTES || ciphertext_and_tag.size() < TAG_BYTES) {
    fault(KeyWrapFault::CipherFailed);
  }
  const std::size_t length = ciphertext_and_tag.size() - TAG_BYTES;
  SecretBytes plain = SecretBytes::copy_of(ciphertext_and_tag.first(length));
  const std::span<const std::uint8_t, TAG_BYTES> tag(ciphertext_and_tag.data() + length, TAG_BYTES);
  // The additional data is empty, as in encrypt_object_in_place; the two must stay alike or no tag
  // would match.
  if (!crypto::aes_256_gcm_decrypt(content_key, nonce, {}, plain.span(), tag)) {
    fault(KeyWrapFault::CipherFailed);
  }
  return plain;
}

}  // namespace vellox_razod_agent::common_compute_execution
