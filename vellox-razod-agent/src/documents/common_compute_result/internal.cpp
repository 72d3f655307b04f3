/*
 * Decodes base64url text and accepts it only in the spelling the encoder itself would write.
 */
#include "vellox-razod-agent/src/documents/common_compute_result/internal.hpp"

#include <stdexcept>

#include "base/base64.hpp"

namespace vellox_razod_agent::common_compute_result {

std::optional<base::Bytes> canonical_base64url(std::string_view text, std::size_t max_bytes) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return std::nullopt;
  }
  base::Bytes bytes;
  try {
    bytes = base::base64url_decode(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  // The round trip refuses text with stray trailing bits: `AB` could decode to one zero byte, but
  // that byte encodes as `AA`.
  if (bytes.size() > max_bytes || base::base64url_encode(bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace vellox_razod_agent::common_compute_result
