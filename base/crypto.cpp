#include "base/crypto.hpp"
#include "base/name_uuid.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <stdexcept>

#include "base/hex.hpp"

namespace base::crypto {

bool constant_time_equal(std::string_view given, std::string_view secret) noexcept {
  // A text of another length is compared with the secret itself, so that the work done stays
  // that of one full comparison of the secret.
  const bool same_length = given.size() == secret.size();
  const char* left = same_length ? given.data() : secret.data();
  const bool same_bytes = CRYPTO_memcmp(left, secret.data(), secret.size()) == 0;
  return same_length & same_bytes;
}

Bytes random_bytes(std::size_t count) {
  Bytes bytes(count);
  if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      (count != 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)) {
    throw std::runtime_error("the system's random source failed");
  }
  return bytes;
}

std::string random_uuid() {
  Bytes bytes = random_bytes(16);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0fU) | 0x40U);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3fU) | 0x80U);  // RFC 4122 variant
  const std::string hex = hex_encode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string name_uuid_v5(std::string_view namespace_uuid, std::string_view name) {
  bool valid = namespace_uuid.size() == 36;
  std::string compact;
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
  Bytes input = hex_decode(compact);
  input.insert(input.end(), name.begin(), name.end());
  std::array<std::uint8_t, 20> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-1 failed");
  }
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
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
           mac.data(), &length) == nullptr ||
      length != mac.size()) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return mac;
}

void secure_zero(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

}  // namespace

Bytes x25519_generate_private() {
  PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &raw) != 1) {
    throw std::runtime_error("X25519 key generation failed");
  }
  Pkey key(raw);
  Bytes private_key(X25519_KEY_BYTES);
  std::size_t length = private_key.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), private_key.data(), &length) != 1 ||
      length != X25519_KEY_BYTES) {
    secure_zero(private_key);
    throw std::runtime_error("X25519 key generation failed");
  }
  return private_key;
}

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

bool p256_public_point_valid(ByteView point) {
  if (point.size() != 65 || point[0] != 0x04) return false;
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return false;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return false;
  Pkey key(raw);
  PkeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  return check && EVP_PKEY_public_check(check.get()) == 1;
}

}  // namespace base::crypto
