// The K2K superframe: a batch of byte ranges of several transport assets of one revision that a
// peer serves in one exchange. Its "K2SF" header is a fixed big-endian record closed by the SHA-256
// of everything before it; the requester sends it as its request body and the server echoes it in
// front of the ranges' bytes. Pure functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace vellox_razod_agent::k2k {

enum class K2kError : std::uint8_t {
  Header,             // "k2k_header"
  HeaderDigest,       // "k2k_header_digest"
  Digest,             // "k2k_digest"
  InvalidSuperframe,  // "k2k_invalid_superframe"
  InvalidRange,       // "k2k_invalid_range"
  Overflow,           // "k2k_overflow"
};
std::string_view code(K2kError error) noexcept;

// What the codec throws; what() is the code.
class K2kFailure : public std::runtime_error {
 public:
  explicit K2kFailure(K2kError error);
  K2kError code() const noexcept { return code_; }

 private:
  K2kError code_;
};

inline constexpr std::size_t MAX_SUPERFRAME_RANGES = 256;
inline constexpr std::uint64_t MAX_SUPERFRAME_BYTES = 67108864;  // 64 MiB
inline constexpr std::size_t SUPERFRAME_HEADER_FIXED_BYTES = 92;
inline constexpr std::size_t SUPERFRAME_RANGE_ENTRY_BYTES = 96;
inline constexpr std::uint16_t SUPERFRAME_FORMAT_VERSION = 2;
inline constexpr std::uint16_t SUPERFRAME_FORMAT_VARIANT = 1;

struct K2kRange {
  std::string transport_id;
  std::string sha256;
  std::uint64_t ordinal = 0;
  std::uint64_t asset_bytes = 0;
  std::uint64_t start = 0;  // inclusive
  std::uint64_t end = 0;    // exclusive

  friend bool operator==(const K2kRange&, const K2kRange&) = default;
};

struct K2kSuperframe {
  std::string revision_id;
  std::uint64_t sequence = 0;
  std::vector<K2kRange> ranges;
  std::uint64_t total_bytes = 0;

  friend bool operator==(const K2kSuperframe&, const K2kSuperframe&) = default;
};

// The length of a header of `ranges` entries: 92 + 96 × ranges.
constexpr std::size_t superframe_header_length(std::size_t ranges) noexcept {
  return SUPERFRAME_HEADER_FIXED_BYTES + SUPERFRAME_RANGE_ENTRY_BYTES * ranges;
}

// Throws the K2kFailure of the first broken rule.
void validate_superframe(const K2kSuperframe& superframe);
// The header bytes, validated first; throws the validation's K2kFailure.
base::Bytes encode_superframe_header(const K2kSuperframe& superframe);
// Exactly one header and nothing around it; throws K2kFailure.
K2kSuperframe decode_superframe_header(base::ByteView bytes);
// 64 lower-case hexadecimal digits of 32 bytes, high nibble first.
std::string hex_digest(base::ByteView digest32);

}  // namespace vellox_razod_agent::k2k
