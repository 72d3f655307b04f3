// What the result documents' files share and nobody else needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace vellox_razod_agent::common_compute_result {

// Non-empty unpadded base64url that decodes to at most `max_bytes` and writes back to the same
// text; the bytes, or nothing. All-zero bytes are allowed.
std::optional<base::Bytes> canonical_base64url(std::string_view text, std::size_t max_bytes);

inline bool canonical_base64url_of_size(std::string_view text, std::size_t size) {
  const std::optional<base::Bytes> bytes = canonical_base64url(text, size);
  return bytes && bytes->size() == size;
}

}  // namespace vellox_razod_agent::common_compute_result
