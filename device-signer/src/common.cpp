#include "device-signer/src/common.hpp"

#include "base/sha256.hpp"

namespace device_signer {

std::string fingerprint(base::ByteView public_key) { return base::sha256_hex(public_key); }

}  // namespace device_signer
