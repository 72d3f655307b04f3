#include "base/crypto.hpp"

#include <openssl/crypto.h>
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

Bytes random_bytes(std::size_t count) {
  Bytes bytes(count);
  if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      (count != 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)) {
    throw std::runtime_error("the system's random source failed");
  }
  return bytes;
}

}  // namespace base::crypto
