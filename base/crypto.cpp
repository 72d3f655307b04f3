/*
 * Wraps OpenSSL for random bytes, UUIDs, HMAC, HKDF, key agreement, signatures and AES-256-GCM,
 * and adds its own checks on Ed25519 point encodings. Signing, key generation and key derivation
 * throw on failure, while the verifiers answer false for malformed keys and signatures. OpenSSL
 * objects sit in unique_ptr owners, so early returns and exceptions release them. Both Ed25519
 * verifiers pass the public key through ed25519_point_decodes before OpenSSL sees it, and that
 * function reads field constants that are built once on first use. Both AES entry points share
 * gcm_run and wipe the buffer when it fails.
 */
#include "base/crypto.hpp"
#include "base/name_uuid.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "base/hex.hpp"

namespace base::crypto {

// The running time follows the secret's length and not the position of the first difference. For
// "abc" against "abcd" the lengths differ, so the secret is compared with itself, same_bytes is
// true, and same_length alone makes the answer false. Two empty texts are equal.
bool constant_time_equal(std::string_view given, std::string_view secret) noexcept {
  // A text of another length is compared with the secret itself, so that the work done stays
  // that of one full comparison of the secret.
  const bool same_length = given.size() == secret.size();
  const char* left = same_length ? given.data() : secret.data();
  const bool same_bytes = CRYPTO_memcmp(left, secret.data(), secret.size()) == 0;
  // The single & evaluates both operands, where && would branch on the first.
  return same_length & same_bytes;
}

Bytes random_bytes(std::size_t count) {
  Bytes bytes(count);
  // RAND_bytes takes an int, so a count above INT_MAX is refused before the cast could change it.
  // A count of 0 skips the call and gives an empty result.
  if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      (count != 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)) {
    throw std::runtime_error("the system's random source failed");
  }
  return bytes;
}

std::string random_uuid() {
  Bytes bytes = random_bytes(16);
  // Four bits of byte 6 and two of byte 8 are fixed, which leaves 122 random bits. A byte 6 of
  // 0xab becomes 0x4b, and a byte 8 of 0xff becomes 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0fU) | 0x40U);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3fU) | 0x80U);  // RFC 4122 variant
  const std::string hex = hex_encode(bytes);
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12, which with four hyphens gives 36
  // characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// The result depends on the two arguments alone, so the same namespace and name give the same UUID
// every time. The namespace must be in the 36-character form with lowercase digits; uppercase is
// refused with std::invalid_argument. The name may be empty or hold any bytes.
std::string name_uuid_v5(std::string_view namespace_uuid, std::string_view name) {
  bool valid = namespace_uuid.size() == 36;
  std::string compact;
  // The loop stops at the first wrong character and does not start when the length is wrong.
  // compact may then be incomplete or hold a bad character, but the throw below comes before it is
  // decoded.
  for (std::size_t at = 0; valid && at < namespace_uuid.size(); ++at) {
    const char c = namespace_uuid[at];
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      valid = c == '-';
    } else {
      valid = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      compact += c;
    }
  }
  if (!valid) throw std::invalid_argument("UUID namespace is invalid");
  // The hash runs over the 16 raw bytes of the namespace followed by the name, not over the
  // namespace's text form.
  Bytes input = hex_decode(compact);
  input.insert(input.end(), name.begin(), name.end());
  std::array<std::uint8_t, 20> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-1 failed");
  }
  // SHA-1 gives 20 bytes and a UUID holds 16, so the last four are dropped.
  Bytes bytes(digest.begin(), digest.begin() + 16);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0fU) | 0x50U);  // version 5
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3fU) | 0x80U);  // RFC 4122 variant
  const std::string hex = hex_encode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message) {
  std::array<std::uint8_t, 32> mac{};
  unsigned int length = 0;
  // The length test comes first, because HMAC takes the key length as an int and the cast must not
  // change it. The message length is passed as size_t and needs no such test.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
           mac.data(), &length) == nullptr ||
      length != mac.size()) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return mac;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void secure_zero(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

namespace {

// An empty deleter type adds no size to the unique_ptr, unlike the function pointer form used for
// some contexts below.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

}  // namespace

namespace {

// The seed is the 32-byte private key of RFC 8032, not the 64-byte form that has the public key
// appended. A wrong length is the caller's mistake and gives std::invalid_argument; a failure in
// OpenSSL gives std::runtime_error.
Pkey ed25519_key(ByteView seed) {
  if (seed.size() != 32) throw std::invalid_argument("an Ed25519 seed has 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) throw std::runtime_error("Ed25519 key cannot be made");
  return key;
}

}  // namespace

std::array<std::uint8_t, 32> ed25519_public_key(ByteView seed) {
  const Pkey key = ed25519_key(seed);
  std::array<std::uint8_t, 32> public_key{};
  // The length goes in as the room available and comes back as the bytes written, so it is checked
  // again after the call.
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    throw std::runtime_error("Ed25519 public key cannot be read");
  }
  return public_key;
}

std::array<std::uint8_t, 64> ed25519_sign(ByteView seed, ByteView message) {
  const Pkey key = ed25519_key(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  // The digest argument is null because Ed25519 does its own hashing. For the same reason the
  // message goes in whole, through the one-shot EVP_DigestSign. No randomness is involved: the
  // same seed and message give the same signature.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
          1 ||
      length != signature.size()) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return signature;
}

Bytes x25519_generate_private() {
  PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &raw) != 1) {
    throw std::runtime_error("X25519 key generation failed");
  }
  // From here the unique_ptr owns the generated key, so the throw below does not leak it.
  Pkey key(raw);
  Bytes private_key(X25519_KEY_BYTES);
  std::size_t length = private_key.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), private_key.data(), &length) != 1 ||
      length != X25519_KEY_BYTES) {
    // A failed export may have left part of the key in the buffer, so it is wiped before the
    // exception frees it.
    secure_zero(private_key);
    throw std::runtime_error("X25519 key generation failed");
  }
  return private_key;
}

// Derives the public half from the private bytes. A wrong length and a failure in OpenSSL both
// give nullopt, so the caller cannot tell them apart.
std::optional<std::array<std::uint8_t, 32>> x25519_public_key(ByteView private_key) {
  if (private_key.size() != X25519_KEY_BYTES) return std::nullopt;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  if (!key) return std::nullopt;
  std::array<std::uint8_t, 32> public_key{};
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    return std::nullopt;
  }
  return public_key;
}

// Gives the raw result of the key agreement; no hash or key derivation is applied here. Keys of
// the wrong length throw std::invalid_argument, and anything OpenSSL refuses throws
// std::runtime_error.
Bytes x25519_shared_secret(ByteView private_key, ByteView peer_public_key) {
  if (private_key.size() != X25519_KEY_BYTES || peer_public_key.size() != X25519_KEY_BYTES) {
    throw std::invalid_argument("X25519 keys are 32 bytes");
  }
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                        peer_public_key.size()));
  if (!own || !peer) throw std::runtime_error("X25519 key agreement failed");
  PkeyContext context(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::size_t length = 0;
  // The order matters: derivation is set up, then the peer is attached, then a call with a null
  // buffer asks for the length. The secret itself is written by the second derive call below.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), nullptr, &length) != 1 || length != X25519_KEY_BYTES) {
    throw std::runtime_error("X25519 key agreement failed");
  }
  Bytes secret(length);
  if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
    secure_zero(secret);
    throw std::runtime_error("X25519 key agreement failed");
  }
  return secret;
}

namespace {

// The checked P-256 public key of a 65-byte uncompressed point; empty when it is no such point.
Pkey p256_public_key(ByteView point) {
  // The leading 0x04 marks an uncompressed point, followed by 32 bytes each for x and y, which
  // makes 65. Compressed points are turned away here.
  if (point.size() != 65 || point[0] != 0x04) return nullptr;
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  // The array only points at group and at the caller's bytes, so both have to live until
  // EVP_PKEY_fromdata returns. The const_cast is there because the parameter type takes a mutable
  // pointer, although the import only reads. The size 0 lets OpenSSL measure the group name
  // itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  Pkey key(raw);
  PkeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // This asks OpenSSL to validate the public key as a point of the curve, so later users of the
  // key need no check of their own.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// The P-256 group order n, big-endian.
constexpr std::array<std::uint8_t, 32> P256_ORDER = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// 1 <= scalar < n for 32 big-endian bytes.
bool p256_scalar_in_range(ByteView scalar) {
  // Zero has to be ruled out separately, because the comparison with n below would accept it as
  // smaller.
  bool zero = true;
  for (const std::uint8_t byte : scalar) zero = zero && byte == 0;
  if (zero) return false;
  // For big-endian numbers of equal length, byte order is numeric order. n itself gives false,
  // since no byte is smaller, and n - 1, which ends in 0x50 instead of 0x51, gives true.
  return std::lexicographical_compare(scalar.begin(), scalar.end(), P256_ORDER.begin(),
                                      P256_ORDER.end());
}

}  // namespace

// Builds and checks the key as p256_verify_raw does, then discards it. A false can therefore also
// come from a failed allocation.
bool p256_public_point_valid(ByteView point) { return p256_public_key(point) != nullptr; }

bool p256_signature_scalars_valid(ByteView signature) {
  // The size test comes first, so that both halves exist before they are cut out.
  return signature.size() == 64 && p256_scalar_in_range(signature.subspan(0, 32)) &&
         p256_scalar_in_range(signature.subspan(32, 32));
}

// Takes the signature as r and s, 32 big-endian bytes each, and the message itself, which is
// hashed with SHA-256 here. OpenSSL's verification expects a DER signature, so the two numbers are
// packed into an ECDSA_SIG and encoded first. Every failure, OpenSSL's own included, gives false.
bool p256_verify_raw(ByteView point, ByteView message, ByteView signature) {
  if (!p256_signature_scalars_valid(signature)) return false;
  const Pkey key = p256_public_key(point);
  if (!key) return false;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(ECDSA_SIG_new(), &ECDSA_SIG_free);
  if (!parsed) return false;
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they still belong to this
  // function and are freed here; BN_free accepts null, so it does not matter which of them is
  // missing.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(parsed.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // Starting from a null pointer makes i2d_ECDSA_SIG allocate the buffer, which then has to be
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(parsed.get(), &der);
  if (der_length <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* bytes) { OPENSSL_free(bytes); });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  // The results are compared with 1, because OpenSSL may also return a negative value for an
  // error, and that would count as true.
  return context &&
         EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(der_length), message.data(),
                          message.size()) == 1;
}

// Runs both HKDF steps, extract and expand, and fills out completely or throws.
void hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, std::span<std::uint8_t> out) {
  PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::size_t length = out.size();
  // HKDF yields at most 255 blocks of 32 bytes, so 8160 bytes is the longest output. The chain
  // stops at the first failure, which puts the null test before every use of the context and the
  // initialisation before the settings that depend on it.
  if (out.empty() || out.size() > 255 * 32 || !context ||
      EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_CTX_hkdf_mode(context.get(), EVP_PKEY_HKDEF_MODE_EXTRACT_AND_EXPAND) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(context.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), input_key.data(),
                                 static_cast<int>(input_key.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(), info.data(), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(context.get(), out.data(), &length) != 1 || length != out.size()) {
    // Output that may be partly written is wiped, so a caller that catches the exception holds no
    // usable key bytes.
    secure_zero(out);
    throw std::runtime_error("HKDF-SHA256 failed");
  }
}

namespace {

// EVP_CIPHER_CTX_free also clears the key material held in the context, on early returns as well.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// OpenSSL takes int lengths: long buffers go through in pieces.
constexpr std::size_t GCM_PIECE = std::size_t{1} << 30;

// Encrypts or decrypts buffer in place. tag is written when encrypting and read when decrypting.
// After a false result the buffer may hold half-processed data, or plaintext whose tag did not
// match, so both callers wipe it.
bool gcm_run(bool encrypt, ByteView key, ByteView nonce, ByteView aad,
             std::span<std::uint8_t> buffer, std::span<std::uint8_t, AES_256_GCM_TAG_BYTES> tag) {
  // The limit on aad makes its later cast to int fit. Longer associated data is refused and not
  // split as the buffer is.
  if (key.size() != AES_256_GCM_KEY_BYTES || nonce.size() != AES_256_GCM_NONCE_BYTES ||
      aad.size() > GCM_PIECE) {
    return false;
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  int length = 0;
  // The cipher is chosen first, without key or nonce, because the nonce length can be set only
  // once the cipher is known. The second init then supplies the key and the nonce.
  if (init(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                          static_cast<int>(AES_256_GCM_NONCE_BYTES), nullptr) != 1 ||
      init(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return false;
  }
  // A null output pointer tells OpenSSL that these bytes are associated data, which is
  // authenticated but not encrypted. They have to go in before the first byte of the buffer.
  if (!aad.empty() &&
      update(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  // GCM turns each input byte into one output byte, so cutting the buffer changes nothing in the
  // result. A buffer of 2.5 GiB goes through as 1, 1 and 0.5 GiB. An empty one skips the loop, and
  // the tag then covers the associated data alone.
  for (std::size_t at = 0; at < buffer.size(); at += GCM_PIECE) {
    const int piece = static_cast<int>(std::min(GCM_PIECE, buffer.size() - at));
    if (update(context.get(), buffer.data() + at, &length, buffer.data() + at, piece) != 1 ||
        length != piece) {
      return false;
    }
  }
  // The tag exists only after the final step, which adds no bytes of its own in GCM.
  if (encrypt) {
    return EVP_EncryptFinal_ex(context.get(), nullptr, &length) == 1 && length == 0 &&
           EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG,
                               static_cast<int>(AES_256_GCM_TAG_BYTES), tag.data()) == 1;
  }
  std::array<std::uint8_t, 16> final_block{};
  // The expected tag has to be set before EVP_DecryptFinal_ex, because that call does the
  // comparison. Until it succeeds, the decrypted bytes in the buffer are not authenticated.
  return EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                             static_cast<int>(AES_256_GCM_TAG_BYTES), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(context.get(), final_block.data(), &length) == 1 && length == 0;
}

}  // namespace

// A failure costs the caller the plaintext: the buffer is wiped even when just the key or nonce
// length was wrong, so a retry needs its own copy.
bool aes_256_gcm_encrypt(ByteView key, ByteView nonce, ByteView aad, std::span<std::uint8_t> buffer,
                         std::span<std::uint8_t, AES_256_GCM_TAG_BYTES> tag) noexcept {
  if (gcm_run(true, key, nonce, aad, buffer, tag)) return true;
  secure_zero(buffer);
  secure_zero(tag);
  return false;
}

bool aes_256_gcm_decrypt(ByteView key, ByteView nonce, ByteView aad, std::span<std::uint8_t> buffer,
                         std::span<const std::uint8_t, AES_256_GCM_TAG_BYTES> tag) noexcept {
  // gcm_run takes one writable tag for both directions, so the caller's read-only tag is copied
  // first.
  std::array<std::uint8_t, AES_256_GCM_TAG_BYTES> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (gcm_run(false, key, nonce, aad, buffer, expected)) return true;
  // Plaintext that failed authentication must not reach the caller, so it is wiped before false is
  // returned.
  secure_zero(buffer);
  return false;
}

namespace {

// BN_free does not erase the number. These owners hold field constants and values computed from
// public keys and signatures, not secrets.
struct BnFree {
  void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};
struct BnContextFree {
  void operator()(BN_CTX* context) const noexcept { BN_CTX_free(context); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnContext = std::unique_ptr<BN_CTX, BnContextFree>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// The field prime 2^255 - 19 and the curve constant d = -121665/121666, made once and only read
// afterwards.
struct Ed25519Field {
  Bn p;
  Bn d;
  Ed25519Field() {
    BIGNUM* prime = nullptr;
    // Starting from a null pointer makes BN_hex2bn allocate the number, which p then owns.
    if (BN_hex2bn(&prime, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed") ==
        0) {
      throw std::runtime_error("cannot set up the Ed25519 field constants");
    }
    p.reset(prime);
    d.reset(BN_new());
    BnContext context(BN_CTX_new());
    Bn numerator(BN_new());
    Bn denominator(BN_new());
    // Division modulo p is multiplication by the inverse of 121666. The product lies between 1 and
    // p - 1, so subtracting it from p gives the negative value already in range.
    if (!d || !context || !numerator || !denominator || BN_set_word(numerator.get(), 121665) != 1 ||
        BN_set_word(denominator.get(), 121666) != 1 ||
        BN_mod_inverse(denominator.get(), denominator.get(), p.get(), context.get()) == nullptr ||
        BN_mod_mul(d.get(), numerator.get(), denominator.get(), p.get(), context.get()) != 1 ||
        BN_sub(d.get(), p.get(), d.get()) != 1) {
      throw std::runtime_error("cannot set up the Ed25519 field constants");
    }
  }
};

const Ed25519Field& ed25519_field() {
  // Initialisation of a local static is thread-safe. If the constructor throws, the exception
  // reaches the caller and the next call tries again.
  static const Ed25519Field field;
  return field;
}

// The y coordinates (sign bit clear) of the eight points of small order: 0 (order 4), 1 (the
// identity), p - 1 (order 2) and the two of order 8; each is its own canonical encoding.
constexpr std::array<std::array<std::uint8_t, 32>, 5> SMALL_ORDER_Y = {{
    {0x00},
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> GROUP_ORDER = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

bool below_group_order(ByteView scalar) {
  // The numbers are little-endian, so the scan starts at the most significant byte, index 31, and
  // the first difference decides. A scalar whose top byte is 0x0f is below at once, as the order
  // has 0x10 there. A scalar equal to the order falls through to false. The caller must pass at
  // least 32 bytes.
  for (std::size_t i = 32; i-- > 0;) {
    if (scalar[i] != GROUP_ORDER[i]) return scalar[i] < GROUP_ORDER[i];
  }
  return false;
}

}  // namespace

// Tells whether the bytes are the canonical encoding of a curve point, without computing x.
// Anything malformed gives false; an exception means that OpenSSL ran out of memory or failed in
// its arithmetic.
bool ed25519_point_decodes(ByteView encoded) {
  if (encoded.size() != ED25519_PUBLIC_KEY_BYTES) return false;
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
  // The top bit of the last byte carries the sign of x, and the other 255 bits are y. The bit has
  // to be cleared before y is read as a number.
  const bool sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  const Ed25519Field& field = ed25519_field();
  BnContext context(BN_CTX_new());
  Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  Bn u(BN_new());
  Bn v(BN_new());
  if (!context || !y || !u || !v) throw std::runtime_error("out of memory for Ed25519 decoding");
  // The 19 values from p to 2^255 - 1 fit into 255 bits but repeat smaller ones: p + 1 would be a
  // second spelling of y = 1. Refusing them leaves one encoding for each point.
  if (BN_cmp(y.get(), field.p.get()) >= 0) return false;
  // x^2 = (y^2 - 1) / (d y^2 + 1); d is not a square, so the denominator never vanishes and x
  // exists exactly when the numerator times the denominator is a square.
  if (BN_mod_sqr(u.get(), y.get(), field.p.get(), context.get()) != 1 ||
      BN_mod_mul(v.get(), u.get(), field.d.get(), field.p.get(), context.get()) != 1 ||
      BN_add_word(v.get(), 1) != 1 ||
      BN_mod_sub(u.get(), u.get(), BN_value_one(), field.p.get(), context.get()) != 1) {
    throw std::runtime_error("Ed25519 field arithmetic failed");
  }
  // The numerator is zero only for y = 1 and y = p - 1. For other points x and p - x are both
  // solutions and differ in parity, so either sign bit is valid.
  if (BN_is_zero(u.get())) return !sign;  // x is 0, whose only encoding has the sign bit clear
  // u * v equals (u / v) * v^2, so it is a square exactly when u / v is. This saves a modular
  // inversion.
  if (BN_mod_mul(u.get(), u.get(), v.get(), field.p.get(), context.get()) != 1) {
    throw std::runtime_error("Ed25519 field arithmetic failed");
  }
  // For a prime modulus this is the Legendre symbol: 1 for a square, -1 for a non-square, and -2
  // reports an error. It cannot be 0 here, as neither factor is zero modulo p.
  const int symbol = BN_kronecker(u.get(), field.p.get(), context.get());
  if (symbol == -2) throw std::runtime_error("Ed25519 field arithmetic failed");
  return symbol == 1;
}

// Bytes that do not decode also give false, so a false alone does not show that the point is
// usable. ed25519_verify_strict therefore asks ed25519_point_decodes as well.
bool ed25519_small_order(ByteView encoded) {
  if (!ed25519_point_decodes(encoded)) return false;
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
  // Points that differ only in the sign of x share one table entry. The y values 0 and the two of
  // order 8 stand for two points each, 1 and p - 1 for one each, which makes eight.
  y_bytes[31] &= 0x7f;
  return std::find(SMALL_ORDER_Y.begin(), SMALL_ORDER_Y.end(), y_bytes) != SMALL_ORDER_Y.end();
}

// Narrows what ed25519_verify accepts: S must be below the group order, and both R and the public
// key must be canonical and not of small order. Both functions end in the same OpenSSL call, so a
// signature accepted here is accepted there too.
bool ed25519_verify_strict(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != ED25519_PUBLIC_KEY_BYTES ||
      signature.size() != ED25519_SIGNATURE_BYTES) {
    return false;
  }
  const ByteView r = signature.first(32);
  const ByteView s = signature.subspan(32);
  // Adding the group order to S leaves the point [S]B unchanged, so without this bound one
  // signature could be written in more than one way.
  if (!below_group_order(s)) return false;
  if (!ed25519_point_decodes(r) || ed25519_small_order(r)) return false;
  if (!ed25519_point_decodes(public_key) || ed25519_small_order(public_key)) return false;
  // With R and A canonical, OpenSSL's check (the encoding of [S]B - [k]A equal to R's bytes) is
  // the cofactorless equation itself.
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdContext context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// Checks just the lengths and the encoding of the public key before handing over to OpenSSL.
// Unlike the strict form it makes no test of its own on R, on S or for small order.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != ED25519_PUBLIC_KEY_BYTES ||
      signature.size() != ED25519_SIGNATURE_BYTES || !ed25519_point_decodes(public_key)) {
    return false;
  }
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdContext context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace base::crypto
