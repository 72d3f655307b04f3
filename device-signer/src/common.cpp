/*
 * Adapts a text to the base library's byte-wise zeroing and names a public key by its hash; it
 * keeps no state.
 */
#include "device-signer/src/common.hpp"

#include <cstdint>
#include <span>

#include "base/crypto.hpp"
#include "base/sha256.hpp"

namespace device_signer {

void secure_zero(std::string& text) noexcept {
  base::crypto::secure_zero(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

std::string fingerprint(base::ByteView public_key) { return base::sha256_hex(public_key); }

}  // namespace device_signer
