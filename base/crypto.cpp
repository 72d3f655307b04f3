#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

namespace base::crypto {

bool constant_time_equal(std::string_view given, std::string_view secret) noexcept {
  // A text of another length is compared with the secret itself, so that the work done stays
  // that of one full comparison of the secret.
  const bool same_length = given.size() == secret.size();
  const char* left = same_length ? given.data() : secret.data();
  const bool same_bytes = CRYPTO_memcmp(left, secret.data(), secret.size()) == 0;
  return same_length & same_bytes;
}

void secure_zero(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void secure_zero(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

Bytes random_bytes(std::size_t count) {
  Bytes bytes(count);
  if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      (count != 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)) {
    throw std::runtime_error("the system's random source failed");
  }
  return bytes;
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

}  // namespace base::crypto
