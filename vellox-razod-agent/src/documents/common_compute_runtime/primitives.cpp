#include <string>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "vellox-razod-agent/src/documents/common_compute_runtime/records.hpp"

namespace vellox_razod_agent::common_compute_runtime {
namespace {

constexpr std::string_view ERROR_NAMES[] = {
    "InvalidCanonicalJson", "InvalidAssignment",      "InvalidExecutionSpec",
    "InvalidInputManifest", "InvalidInputRoot",       "InvalidMeasurement",
    "InvalidRecipientSet",  "InvalidRunnerIdentity",  "RunnerIdentityConflict",
    "RunnerNotInstalled",   "RunnerRevisionMismatch", "ModelProfileMismatch",
    "UnsupportedPlatform",
};

bool lower_hex_digit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool lower_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_alnum(char c) noexcept { return lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
bool base64url_char(char c) noexcept { return ascii_alnum(c) || c == '-' || c == '_'; }

bool media_type_part(std::string_view part) noexcept {
  if (part.empty() || part.size() > 64 || !lower_alnum(part.front())) return false;
  for (const char c : part) {
    if (!lower_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string_view debug_name(CommonComputeRuntimeError error) noexcept {
  return ERROR_NAMES[static_cast<std::size_t>(error)];
}

CommonComputeRuntimeFailure::CommonComputeRuntimeFailure(CommonComputeRuntimeError error)
    : std::runtime_error(std::string(debug_name(error))), code_(error) {}

void fail(CommonComputeRuntimeError error) { throw CommonComputeRuntimeFailure(error); }

std::string sha256_hex(base::ByteView bytes) { return base::sha256_hex(bytes); }

std::string sha256_hex(std::string_view text) {
  return base::sha256_hex(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool is_digest_text(std::string_view text) noexcept { return base::is_lower_hex(text, 64); }

std::optional<base::Bytes> exact_base64url_bytes(std::string_view text, std::size_t size) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (!base64url_char(c)) return std::nullopt;
  }
  base::Bytes bytes;
  try {
    // Refuses a length that leaves one character over and unused bits that are not zero, so
    // that the text it accepts is the one encoding of its bytes.
    bytes = base::base64url_decode(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  if (bytes.size() != size || base::base64url_encode(bytes) != text) return std::nullopt;
  bool all_zero = true;
  for (const std::uint8_t byte : bytes) all_zero = all_zero && byte == 0;
  if (all_zero) return std::nullopt;
  return bytes;
}

bool valid_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c < '1' || c > '5') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!lower_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

bool valid_media_type(std::string_view text) noexcept {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return media_type_part(text.substr(0, slash)) && media_type_part(text.substr(slash + 1));
}

bool valid_binding_token(std::string_view text) noexcept {
  if (text.empty() || text.size() > 256 || !ascii_alnum(text.front())) return false;
  for (const char c : text) {
    if (!ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != ':' && c != '@' && c != '_')
      return false;
  }
  return true;
}

}  // namespace vellox_razod_agent::common_compute_runtime
