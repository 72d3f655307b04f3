// A test signer: Ed25519 signatures made with OpenSSL from a fixed 32-byte seed, so that tests
// can sign documents the product verifies. Tests only.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace base::testing {

// Derives both halves of a key pair from a hex seed once, in the constructor; signing then only
// reads the private key, so one object can sign many messages, and equal seeds and messages give
// equal signatures.
class Ed25519TestKey {
 public:
  explicit Ed25519TestKey(std::string_view seed_hex) {
    const Bytes seed = hex_decode(seed_hex);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::size_t length = public_key_.size();
    // OpenSSL returns a null key for a seed that is not 32 bytes long, so the null test must come
    // first; `length` passes the buffer's capacity in.
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &length) != 1) {
      throw std::runtime_error("test Ed25519 key cannot be made");
    }
  }

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }

  std::array<std::uint8_t, 64> sign(ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    // The digest type stays null because Ed25519 hashes internally, and the message must go
    // through the one-shot call: OpenSSL offers no update and final steps for it.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
            1) {
      throw std::runtime_error("test Ed25519 signing failed");
    }
    return signature;
  }
  // Signs the characters' bytes as they stand, so "abc" signs three bytes with no terminator.
  std::array<std::uint8_t, 64> sign(std::string_view message) const {
    return sign(ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::array<std::uint8_t, 32> public_key_{};
};

}  // namespace base::testing
