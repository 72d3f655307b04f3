// SHAKE256, the extendable-output function: as many output bytes as the caller asks for.
#pragma once

#include <cstddef>

#include "base/bytes.hpp"

namespace base {

// The first `length` bytes of SHAKE256 over `data`. Throws std::runtime_error when the
// cryptography library fails.
Bytes shake256(ByteView data, std::size_t length);

}  // namespace base
