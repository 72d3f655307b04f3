/*
 * Hashes the input in one init, update and finalise pass over an OpenSSL digest context. The size
 * of the output buffer decides how many bytes are drawn, and the context is freed on return and on
 * throw alike.
 */
#include "base/shake256.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace base {

Bytes shake256(ByteView data, std::size_t length) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
  Bytes out(length);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) {
    throw std::runtime_error("SHAKE256 failed");
  }
  return out;
}

}  // namespace base
